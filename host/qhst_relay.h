/*
 * The relay of the sample host: one endpoint on which several workers
 * wait in QSckAccpt, and for each requester a worker accepts, one
 * connection to a DRDA server.  Whole segments (one DSS each) go across
 * in both directions; the bytes a side is handed wait in the module's
 * send buffer until the DSS that ends a chain (its format byte without
 * the 0x40 bit) has gone after them, and then go out at once.
 *
 * A DSS whose length has the high bit set continues in further pieces
 * that carry no DSS header; the module reads it as one segment of that
 * length, so the relay cannot follow it and ends the connection.
 */
#ifndef QHST_RELAY_H
#define QHST_RELAY_H

#include <stdint.h>

#include <functional>
#include <mutex>
#include <string>

#include "qhst_mod.h"
#include "qhst_pool.h"
#include "qhst_xfer.h"

/* IPv4 addresses whose first iBits bits are those of ulNet (host order). */
struct PeerRange {
    uint32_t ulNet = 0;
    int iBits = 32;
    bool Holds(uint32_t ulAddr) const
    {
        return iBits == 0 || ((ulAddr ^ ulNet) >> (32 - iBits)) == 0;
    }
};

/* "192.0.2.0/24", or one address ("192.0.2.7", as /32).  False when the
 * text is neither; bits beyond the prefix must be zero. */
bool ParsePeerRange(const std::string &sText, PeerRange *pstRange);

/* The two directions of a relayed connection. */
enum RelayWay { kToServer = 0, kToRequester = 1 };

/* What one direction of a connection moved. */
struct RelayFlow {
    uint64_t ulSegments = 0;
    uint64_t ulBytes = 0;
    uint64_t ulChains = 0; /* chains completed, each sent on at once */
    uint64_t ulLargest = 0; /* bytes of the largest segment */
};

/* What one relayed connection moved, told when it ends. */
struct RelayedConn {
    std::string sToken;   /* the token the module gave the requester's connection */
    RelayFlow astWay[2];  /* by RelayWay */
    std::string sEnd;     /* why it ended */
};

struct RelaySettings {
    std::string sPort = "0"; /* where requesters connect; "0": the system picks */
    std::string sServerHost;
    std::string sServerPort;
    int iWorkers = 4;
    bool bNoDelay = false;
};

/* Running figures of all connections, for progress lines. */
struct RelayTotals {
    uint64_t ulOpen = 0;   /* connections being relayed */
    uint64_t ulEnded = 0;  /* connections told */
    RelayFlow astWay[2];
};

class Relay : public AcceptPool {
  public:
    typedef std::function<void(const RelayedConn &)> DoneFn;

    Relay(const RelaySettings &stSet, DoneFn fnDone);
    ~Relay() override;

    RelayTotals Totals() const;

  private:
    struct Pair;
    void Handle(HostConn *pstRequester) override;
    void Pump(Pair *pstPair, RelayedConn *pstDone);
    bool Move(Pair *pstPair, RelayWay eWay, Bytes *pacSeg, RelayedConn *pstDone);
    static void Tally(RelayFlow *pstFlow, QELINT32 iLen, bool bChainEnd);

    RelaySettings stSet_;
    DoneFn fnDone_;
    mutable std::mutex mTotals_; /* guards stTotals_ */
    RelayTotals stTotals_;
};

#endif /* QHST_RELAY_H */
