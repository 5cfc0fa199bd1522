/*
 * What relayed connections moved: the two directions of a connection,
 * the figures of each, and those told when a connection ends.
 */
#ifndef QHST_RELAY_RELAY_FLOW_H
#define QHST_RELAY_RELAY_FLOW_H

#include <stdint.h>

#include <mutex>
#include <string>

#include "relay_end.h"

/* The two directions of a relayed connection. */
enum RelayWay { kToServer = 0, kToRequester = 1 };

/* The side a direction reads from, and the one it sends to: "requester"
 * or "server". */
const char *FromSide(RelayWay eWay);
const char *ToSide(RelayWay eWay);

/* What one direction of a connection moved. */
struct RelayFlow {
    uint64_t ulSegments = 0; /* DSSs, a continued one counted once */
    uint64_t ulBytes = 0;
    uint64_t ulChains = 0;    /* chains completed, each sent on at once */
    uint64_t ulLargest = 0;   /* bytes of the largest DSS */
    uint64_t ulContinued = 0; /* DSSs that continued past their first piece */
    void Add(const RelayFlow &stOther);
};

/* What one relayed connection moved, told when it ends. */
struct RelayedConn {
    std::string sToken;  /* the token the module gave the requester's connection */
    std::string sPeer;   /* "127.0.0.1 port 40312" */
    std::string sServer; /* "127.0.0.1 port 1527"; empty: never connected */
    double dSeconds = 0; /* from the accept to the end */
    RelayFlow astWay[2]; /* by RelayWay */
    RelayEnd eEnd = kEndStopped;
    std::string sEnd; /* why it ended, in words */
};

/* Running figures of the connections; the flows are those of the
 * connections that have ended. */
struct RelayTotals {
    uint64_t ulOpen = 0;     /* connections being relayed */
    uint64_t ulEnded = 0;    /* connections told */
    uint64_t ulRefused = 0;  /* closed at once: a peer not allowed, or too many open */
    uint64_t ulTimedOut = 0; /* dropped by a time-out */
    RelayFlow astWay[2];
};

/* The running figures, kept as connections open, end and are refused. */
class ConnTotals {
  public:
    void Opened();
    void Refused();
    void Ended(const RelayedConn &stConn);
    RelayTotals Read() const;

  private:
    mutable std::mutex mLock_; /* guards stTotals_ */
    RelayTotals stTotals_;
};

#endif /* QHST_RELAY_RELAY_FLOW_H */
