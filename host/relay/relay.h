/*
 * The relay of the sample host: a DRDA gateway on the module.  Several
 * workers wait in QSckAccpt on one endpoint; each connection they accept
 * is checked (the peer's address, the number open) and handed to a thread
 * of its own, and the workers go back to accepting.  That thread reads
 * the requester's first DSS within the handshake time-out, only then
 * connects to the server, and from there each direction of the pair has
 * a thread of its own that moves its DSSs until either side ends
 * (relay_move.h).
 *
 * Files: relay_admit.cpp admits connections and starts them,
 * relay_conn.cpp is a connection's life, relay_move.cpp moves the DSSs of
 * one direction, server_connect.cpp bounds the connect, relay_log.cpp
 * words what the relay tells, relay_main.cpp is the command.
 */
#ifndef QHST_RELAY_RELAY_H
#define QHST_RELAY_RELAY_H

#include <pthread.h>
#include <stdint.h>

#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qhst_pool.h"
#include "relay_metrics.h"
#include "relay_settings.h"
#include "server_pool.h"
#include "trace_file.h"

/* The two directions of a relayed connection. */
enum RelayWay { kToServer = 0, kToRequester = 1 };

/* Makes the close that follows a reset, which leaves no TIME_WAIT. */
void ResetOnClose(QSOCKET tSocket);
/* Wakes the threads in a receive from (or a send to) the requester's
 * socket without sending it a FIN: a requester that answered a FIN with
 * its own before the relay's close would leave the relay's side of the
 * connection in TIME_WAIT, reset or not.  A send is woken only where
 * bytes wait for the requester (it does not read, so it cannot answer). */
void WakeRequesterSide(QSOCKET tSocket);

/* The side a direction reads from, and the one it sends to: "requester"
 * or "server". */
const char *FromSide(RelayWay eWay);
const char *ToSide(RelayWay eWay);

/* Why a relayed connection ended. */
enum RelayEnd {
    kEndRequester, /* closed, or reset, by the requester */
    kEndServer,    /* closed, or reset, by the server */
    kEndHandshake, /* no whole first DSS within the handshake time-out */
    kEndStall,     /* a segment begun and not complete within the stall time-out */
    kEndChain,     /* a chain left open, its next DSS not begun within the stall time-out */
    kEndIdle,      /* nothing between chains for the idle time-out */
    kEndSend,      /* a side took no byte for the send time-out */
    kEndConnect,   /* the connect to the server not done within the connect time-out */
    kEndNoServer,  /* the server refused the connect, or could not be reached */
    kEndRefused,   /* refused by the connection limit, after its first DSS was answered */
    kEndStopped,   /* stopped by the relay */
    kEndBadBytes,  /* bytes that are no DSS */
    kEndFailed,    /* a system call or a send failed otherwise */
};
/* Whether the end was one of the time-outs. */
bool IsTimeOut(RelayEnd eEnd);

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

struct RelayConn;

class Relay : public AcceptPool {
  public:
    typedef std::function<void(const RelayedConn &)> DoneFn;

    Relay(const RelaySettings &stSet, DoneFn fnDone);
    ~Relay() override;

    /* The settings new connections take; a reload replaces them, and a
     * connection keeps those it started with. */
    std::shared_ptr<const RelaySettings> Settings() const;
    /* Settings read again (SIGHUP): the admitted ranges, the connection
     * limit and the time-outs, for connections from now on.  What needs a
     * restart (the ports, the server, the workers, the trace's file) is
     * kept, and told as ignored. */
    void Reload(const RelaySettings &stNew);
    TraceFile &Trace() { return stTrace_; }
    ServerPool &Servers() { return *pstServers_; }
    /* The metrics, counted only when they are served; null otherwise. */
    RelayMetrics *Metrics() { return pstMetrics_.get(); }
    /* Starts the servers' health checks. */
    void StartChecks();
    /* Opens the trace file, when one is asked for; false with the reason. */
    bool OpenTrace(std::string *psWhy);
    RelayTotals Totals() const;
    /* Joins the threads of connections that have ended, and pushes the
     * trace out; called now and then by the thread that waits. */
    void Tidy();
    /* Waits until no connection is open or iWaitMs have passed; true when
     * none is. */
    bool WaitForNone(int iWaitMs);
    /* Ends every open connection at once (both of its sockets are shut
     * down, a connect under way is interrupted) and waits for their
     * threads.  The number ended. */
    int CloseAll();

    /* For a connection's own threads (relay_conn.cpp). */
    /* The server's socket is open: a stop from now on shuts it down too.
     * False when the connection has been stopped already. */
    bool Register(RelayConn *pstConn, int iSlot, QSOCKET tSocket);
    /* The connection's thread is about to connect (bIn) or has connected;
     * a stop interrupts the connect.  False when stopped already. */
    bool MarkConnecting(RelayConn *pstConn, bool bIn);
    /* Both connections released: the figures merged and told, the thread
     * left to be joined, the record deleted. */
    void Finish(RelayConn *pstConn, bool bOwnThread);

  private:
    void Handle(HostConn *pstRequester) override;
    bool KeepAccepting(SckConnEnv *pstConn) override;
    bool Admit(const HostConn &stRequester, const RelaySettings &stSet, const std::string &sPeer,
               uint32_t ulAddr);
    /* A peer refused, by --allow or by the limit (iEndSlot). */
    void Refuse(int iEndSlot);
    void StartConn(RelayConn *pstConn);
    void ShutConn(RelayConn *pstConn);

    mutable std::mutex mSet_; /* guards pstSet_ */
    std::shared_ptr<const RelaySettings> pstSet_;
    DoneFn fnDone_;
    std::unique_ptr<ServerPool> pstServers_;
    std::unique_ptr<RelayMetrics> pstMetrics_;
    TraceFile stTrace_;
    mutable std::mutex mTotals_; /* guards stTotals_ */
    RelayTotals stTotals_;
    std::mutex mConns_; /* guards the five below and every connection's stop fields */
    int iRefusing_ = 0; /* connections in aConns_ being refused, not relayed */
    std::condition_variable cvConns_;
    std::list<RelayConn *> aConns_; /* open connections */
    std::vector<pthread_t> aEnded_; /* threads to join */
    bool bClosing_ = false;         /* CloseAll has begun */
    std::mutex mAcceptFailed_;      /* guards the two below */
    double dAcceptFailedShown_ = 0; /* when a failed accept was last printed */
    uint64_t ulAcceptFailed_ = 0;   /* failed accepts not yet printed */
};

#endif /* QHST_RELAY_RELAY_H */
