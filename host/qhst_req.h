/*
 * The requesting side of the sample host: one connection, a number of
 * turns, each turn one or more segments sent in small pieces and then the
 * same number of reply segments read one at a time, as an echo server
 * returns them.
 */
#ifndef QHST_REQ_H
#define QHST_REQ_H

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "qhst_xfer.h"

struct RequestPlan {
    std::string sHost = "127.0.0.1";
    std::string sPort;
    QELUINT16 usRequester = 0; /* carried in every segment */
    int iTurns = 1;
    /* The sizes of the segments of a turn (each QHST_MIN_SEGMENT to
     * QSCK_MAX_SEGMENT; their sum small enough that both ends' socket
     * buffers hold a turn, as a request and its reply stream do). */
    std::function<std::vector<QELINT32>(int iTurn)> fnTurnSizes;
    QELINT32 iPiece = 64; /* bytes handed to QSckSendp at a time */
    bool bNoDelay = false;
    bool bProgress = false; /* a line on the error stream every second */
};

struct RequestResult {
    bool bOk = false; /* connected, and every reply equal to its request */
    std::string sToken;
    uint64_t ulSegsOut = 0, ulBytesOut = 0;
    uint64_t ulSegsIn = 0, ulBytesIn = 0;
    RttStats stRtt; /* per turn: first piece handed over to last reply read */
};

/* Connects, runs the turns, closes.  Failures are printed with the
 * module's texts and end the run early. */
RequestResult RunRequester(const RequestPlan &stPlan);

#endif /* QHST_REQ_H */
