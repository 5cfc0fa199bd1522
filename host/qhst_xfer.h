/*
 * What the requesting and the serving side of the sample host share: the
 * segments they exchange, sending in small pieces, round-trip figures and
 * the host-side socket settings.
 *
 * A sample segment: its 2-byte length (most significant byte first,
 * counting itself), the requester's number (2 bytes), the segment's
 * sequence number on its connection (4 bytes), then a byte pattern drawn
 * from the sequence number, so that an echo can be checked byte by byte.
 */
#ifndef QHST_XFER_H
#define QHST_XFER_H

#include <stdint.h>

#include <string>
#include <vector>

#include "qelsock.h"

#define QHST_MIN_SEGMENT 8 /* length, requester number, sequence number */

typedef std::vector<QELUINT8> Bytes;

/* A sample segment of iSize bytes (QHST_MIN_SEGMENT to QSCK_MAX_SEGMENT). */
Bytes MakeSegment(QELINT32 iSize, QELUINT16 usRequester, QELUINT32 ulSeq);

/* The requester number a sample segment carries (0 when it is too short). */
QELUINT16 RequesterOf(const QELUINT8 *pcSeg, QELINT32 iLen);

/* Hands iLen bytes to QSckSendp: the first iFirst bytes (2 for a segment's
 * length field) as a piece of their own, the rest in pieces of at most
 * iPiece bytes.  0, or the module's failure result. */
QELINT32 SendPieces(SckConnEnv *pstConn, const QELUINT8 *pcData, QELINT32 iLen, QELINT32 iFirst,
                    QELINT32 iPiece);

/* Minimum, mean and maximum of round trips, in milliseconds. */
struct RttStats {
    double dMinMs = 0;
    double dMaxMs = 0;
    double dSumMs = 0;
    uint64_t ulCount = 0;
    void Add(double dMs);
    void Merge(const RttStats &stOther);
    double MeanMs() const { return ulCount ? dSumMs / (double)ulCount : 0; }
    /* "min 0.041 avg 0.080 max 0.412 ms" */
    std::string Text() const;
};

/* Milliseconds on a steady clock. */
double NowMs();

/* 1 when iFd is ready for sEvents (poll's) by dEndMs on the NowMs() clock
 * (0: no bound), 0 once that has passed, -1 when poll fails (errno).  An
 * interrupted wait goes on to the same end. */
int PollUntil(int iFd, short sEvents, double dEndMs);

/* The host-side remedy for the delayed-acknowledgement stall: small
 * flushes behind a larger unacknowledged one go out at once.  False (with
 * a message printed) when the system refused it. */
bool SetNoDelay(QSOCKET tSocket);

/* Receive and send time-outs on the connection's descriptor: the module
 * waits without limit, a host that must not hang sets them itself. */
bool SetWaitLimit(QSOCKET tSocket, int iSeconds);

/* A receive time-out alone, for a host that waits for the first byte with
 * poll and bounds only the wait inside a segment. */
bool SetReceiveLimit(QSOCKET tSocket, int iSeconds);

#endif /* QHST_XFER_H */
