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

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qhst_mod.h"
#include "qhst_xfer.h"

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

class Relay {
  public:
    typedef std::function<void(const RelayedConn &)> DoneFn;

    Relay(const RelaySettings &stSet, DoneFn fnDone);
    ~Relay();
    Relay(const Relay &) = delete;
    Relay &operator=(const Relay &) = delete;

    /* Starts the workers and waits until the listener exists.  The port
     * it listens on, or 0 when making it failed (the texts are printed). */
    int Start();
    /* Wakes every worker, in accept or in a connection; they end. */
    void Stop();
    /* Waits for the workers, then releases the endpoint's listener. */
    void Join();
    /* Whether a worker stopped the relay because QSckAccpt failed. */
    bool Failed() const { return bFailed_; }
    RelayTotals Totals() const;

  private:
    struct Pair;
    int WaitForListener();
    void WakeAll();
    void Work();
    void Fail(SckConnEnv *pstConn, QELINT32 iResult);
    void RelayOne(HostConn *pstRequester);
    void Pump(Pair *pstPair, RelayedConn *pstDone);
    bool Move(Pair *pstPair, RelayWay eWay, Bytes *pacSeg, RelayedConn *pstDone);
    bool Track(QSOCKET tSocket);
    void Untrack(QSOCKET tSocket);
    static void Tally(RelayFlow *pstFlow, QELINT32 iLen, bool bChainEnd);

    RelaySettings stSet_;
    DoneFn fnDone_;
    SckProtoEnv stProto_{}; /* shared by all workers, read under the master section */
    std::vector<std::thread> aWorkers_;
    std::atomic<bool> bStopping_{false};
    std::atomic<bool> bFailed_{false};
    std::atomic<int> iRunning_{0}; /* workers not yet ended */
    mutable std::mutex mLive_;     /* guards aLive_ and stTotals_ */
    std::vector<QSOCKET> aLive_;   /* both sockets of every connection being relayed */
    RelayTotals stTotals_;
};

#endif /* QHST_RELAY_H */
