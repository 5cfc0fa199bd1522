/*
 * The relay of the sample host: a DRDA gateway on the module.  Several
 * workers wait in QSckAccpt on one endpoint; each connection they accept
 * is checked (the peer's address, the number open) and handed to a
 * thread of its own, and the workers go back to accepting.  That thread
 * reads the requester's first DSS within the handshake time-out, only
 * then connects to the server, and from there moves every DSS of both
 * directions until either side ends.
 *
 * A DSS goes on to the other side as it came; the bytes a side is handed
 * wait in the module's send buffer until the DSS that ends a chain (its
 * format byte without the 0x40 bit) has gone after them, and then go out
 * at once.  An ordinary DSS is read with QSckRecvp.  A continued DSS (its
 * first length byte has the 0x80 bit) is longer than its 16-bit length
 * says: the relay sees the bit in the two bytes it peeks at before it
 * reads, and reads the DSS and its continuation pieces from the socket
 * itself, handing them on through QSckSendp as they come.
 */
#ifndef QHST_RELAY_H
#define QHST_RELAY_H

#include <pthread.h>
#include <stdint.h>

#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "qhst_mod.h"
#include "qhst_pool.h"
#include "qhst_trace.h"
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
    uint64_t ulSegments = 0; /* DSSs, a continued one counted once */
    uint64_t ulBytes = 0;
    uint64_t ulChains = 0;    /* chains completed, each sent on at once */
    uint64_t ulLargest = 0;   /* bytes of the largest DSS */
    uint64_t ulContinued = 0; /* DSSs that continued past their first piece */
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
    bool bNoDelay = true;
    int iMaxConns = 1000;
    int iHandshakeSec = 30;
    int iIdleSec = 0; /* 0: never */
    std::vector<PeerRange> aAllow; /* empty: 127.0.0.0/8 */
    std::string sTrace;            /* empty: no trace */
};

/* Running figures of all connections. */
struct RelayTotals {
    uint64_t ulOpen = 0;    /* connections being relayed */
    uint64_t ulEnded = 0;   /* connections told */
    uint64_t ulRefused = 0; /* closed at once: a peer not allowed, or too many open */
    uint64_t ulTimedOut = 0; /* dropped by a time-out */
    RelayFlow astWay[2];
};

class Relay : public AcceptPool {
  public:
    typedef std::function<void(const RelayedConn &)> DoneFn;

    Relay(const RelaySettings &stSet, DoneFn fnDone);
    ~Relay() override;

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
     * down) and waits for their threads.  The number ended. */
    int CloseAll();

  private:
    struct Conn;
    void Handle(HostConn *pstRequester) override;
    bool KeepAccepting(SckConnEnv *pstConn) override;
    bool Admit(const HostConn &stRequester, const std::string &sPeer, uint32_t ulAddr);
    void StartConn(Conn *pstConn);
    static void *ConnMain(void *pvConn);
    void Serve(Conn *pstConn);
    bool OpenServer(Conn *pstConn);
    void Pump(Conn *pstConn);
    bool MoveOne(Conn *pstConn, RelayWay eWay);
    bool ReadFirst(Conn *pstConn);
    bool Pass(Conn *pstConn, RelayWay eWay, QELINT32 iLen);
    bool PassContinued(Conn *pstConn, RelayWay eWay, QELINT32 iFirstLen);
    bool SendOn(Conn *pstConn, RelayWay eWay, const QELUINT8 *pcData, QELINT32 iLen);
    bool SendFailed(Conn *pstConn, RelayWay eWay, QELINT32 iRc);
    bool EndOfDss(Conn *pstConn, RelayWay eWay, QELUINT8 cFormat, uint64_t ulLen, bool bContinued);
    bool ReadRaw(Conn *pstConn, RelayWay eWay, QELUINT8 *pcTo, size_t ulLen, double dDeadlineMs,
                 bool bDssStart = false);
    void Finish(Conn *pstConn, bool bOwnThread);
    void ShutConn(Conn *pstConn);

    RelaySettings stSet_;
    DoneFn fnDone_;
    TraceFile stTrace_;
    mutable std::mutex mTotals_; /* guards stTotals_ */
    RelayTotals stTotals_;
    std::mutex mConns_; /* guards the four below */
    std::condition_variable cvConns_;
    std::list<Conn *> aConns_;       /* open connections */
    std::vector<pthread_t> aEnded_;  /* threads to join */
    bool bClosing_ = false;          /* CloseAll has begun */
    std::mutex mAcceptFailed_;       /* guards the two below */
    double dAcceptFailedShown_ = 0;  /* when a failed accept was last printed */
    uint64_t ulAcceptFailed_ = 0;    /* failed accepts not yet printed */
};

#endif /* QHST_RELAY_H */
