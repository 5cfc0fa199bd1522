/*
 * The database servers the relay may relay to, and what it knows of
 * their health.
 *
 * Active checks: each server has a checker thread of its own, which
 * every check interval makes the exchange `qelhost ping` makes (EXCSAT,
 * answered by EXCSATRD) within one deadline, the connect time-out, from
 * the lookup of its name to the last byte of the reply; a server that
 * drips its reply or never answers holds only its own checks.  --fall
 * failed checks in a row mark a server down, --rise good ones up again.
 *
 * Passive checks: the connects of real requesters are reported
 * (Report): --fall failed connects in a row (refused, reset or not
 * answered within the connect time-out) mark the server down as well,
 * and a good one sets that count back to nothing.  Only the active checks
 * bring a server back up.  A failure of the relay's own (out of
 * descriptors, buffers or memory) is neither a good nor a failed result,
 * for either kind of check.  Each change of state is one line of the log.
 *
 * Names: a server's name is looked up by the pool, at the start (every
 * server at once, within the connect time-out), at each check and when
 * ResolveAgain asks; the module is handed only the numbers Target()
 * gives, so that no connect waits for the resolver.  A name that does not
 * resolve at the start is told and the server marked down; its checks
 * look it up again, and it comes up once they pass.  A name that stops
 * resolving later fails the check and keeps the last address found.
 *
 * A server starts up.  With one server there is nothing to choose: every
 * requester tries it, and it is checked only when the metrics are
 * served, for its state to be told (its name is still looked up again
 * every check interval).
 *
 * Which server a new requester goes to: with `first`, the first that is
 * up (the others stand by); with `least`, the one that is up with the
 * fewest relayed connections open, a connect still under way counted as
 * one, so that a crowd arriving at once is spread before any connect has
 * been answered.  When the connect to it fails, the next one is chosen
 * in the same way from those not tried yet; a server that is down is
 * never tried; connections already open stay where they are.
 *
 * A server an operator drains, or disables, takes no new requester
 * either (SetAdmin); it is still checked, and its open connections go
 * on.  Ending those of a disabled server is the registry's part.
 *
 * A reload (Reload) hands the pool the servers, the checks and the
 * balance anew.  A server is known by its "HOST:PORT" as configured: one
 * that stays keeps its index, state and counts; one that goes is marked
 * removed, takes no new requester, its checker ends, and its open
 * connections go on to their end (it leaves Samples() once none is
 * open); one that comes is appended, down until its checks pass, with a
 * checker of its own.  A changed address is thus a removal and an
 * addition.  An index handed out stays good for the pool's life: no
 * server is ever erased, so a connection may keep its server's index
 * from its connect to its end whatever the reloads in between.
 */
#ifndef QHST_RELAY_SERVER_POOL_H
#define QHST_RELAY_SERVER_POOL_H

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "relay_metrics.h"
#include "relay_settings.h"
#include "server_connect.h"
#include "server_resolve.h"

/* What the module is handed for a server: numbers only. */
struct ServerTarget {
    std::string sHost; /* a dotted IPv4 address; empty: its name has not resolved */
    std::string sPort; /* the port's number */
    std::string sWhy;  /* why sHost is empty */
};

/* What an operator asks of a server. */
enum ServerAdmin { kAdminNormal, kAdminDrain, kAdminDisabled };

class TlsStore;

class ServerPool {
  public:
    /* Looks every server's name up (see above): up to the connect
     * time-out. */
    explicit ServerPool(const RelaySettings &stSet);
    ~ServerPool();
    ServerPool(const ServerPool &) = delete;
    ServerPool &operator=(const ServerPool &) = delete;

    /* The TLS the servers speak (tls_context.h), which the checks speak
     * too; before Start.  Null or none in it: plaintext. */
    void UseTls(TlsStore *pstTls) { pstTls_ = pstTls; }
    /* Starts the checks, a thread per server.  Stop cuts every check
     * under way short and joins the threads. */
    void Start();
    void Stop();
    /* The next server to try for a new requester, an index into
     * Server(): of those up and not in aTried, the one the balance gives
     * (with one server, that one whatever its state, once).  It counts as
     * a connection open to that server from here on, the choice and the
     * count made in one step; Closed() gives it back when the connect
     * fails or the connection ends.  -1: none is left to try. */
    int Choose(const std::vector<size_t> &aTried);
    /* Server i as configured (its index from Choose). */
    ServerAddr Server(size_t i) const;
    /* The servers of stSet (in its order), its checks, its balance and its
     * connect time-out from now on (see above); a line for each server
     * added or removed; the servers kept look their names up again at
     * once.  What changed, in words ("server A:1 added", ...). */
    std::vector<std::string> Reload(const RelaySettings &stSet);
    /* Server sServer ("HOST:PORT" as configured) drained, disabled or
     * back to normal; false with the reason when no such server is in
     * the configuration. */
    bool SetAdmin(const std::string &sServer, ServerAdmin eAdmin, std::string *psWhy);
    /* Where the connect to server i goes. */
    ServerTarget Target(size_t i) const;
    /* The outcome of a requester's connect to server i (sWhy: the failure
     * in words), for the passive checks. */
    void Report(size_t i, ConnectOutcome eOutcome, const std::string &sWhy);
    /* Every name is looked up again now, each by its server's checker
     * (a reload). */
    void ResolveAgain();
    void Closed(size_t i);
    bool Up(size_t i) const { return At(i).bUp.load(); }
    int Open(size_t i) const { return At(i).iOpen.load(); }
    /* Whether a new requester has a server to go to: one up, neither
     * removed, drained nor disabled. */
    bool AnyUp() const;
    /* Each server's state, checks and open connections, for a scrape: the
     * configured ones in their order, then those removed that still have
     * connections open. */
    std::vector<ServerSample> Samples() const;

  private:
    struct State {
        explicit State(const ServerAddr &stAddr) : stServer(stAddr) {}
        const ServerAddr stServer;
        std::atomic<bool> bUp{true};
        std::atomic<int> eAdmin{kAdminNormal};
        std::atomic<bool> bRemoved{false}; /* set and cleared under the pool's mStop_ too */
        std::atomic<int> iOpen{0};
        std::atomic<uint64_t> ulChecks{0};
        std::atomic<uint64_t> ulFailed{0};          /* checks that failed */
        std::atomic<uint64_t> ulConnectFailed{0};   /* requesters' connects that failed */
        std::atomic<double> dLastCheck{0};          /* when the last ended, seconds since the epoch */
        mutable std::mutex mCount; /* the counts below, the address, and each change of bUp */
        int iFailedInRow = 0;
        int iGoodInRow = 0;
        int iConnectFailedInRow = 0;
        bool bAdded = false; /* added by a reload, and not up since */
        std::string sAddr; /* the last address found; empty: none yet */
        std::string sPort; /* the port's number; empty: none */
        std::string sWhy;  /* why there is no address or port */
        /* Guarded by the pool's mStop_. */
        std::shared_ptr<NameLookup> pstLookup; /* under way, for a stop to cut */
        bool bResolveNow = false;
        bool bDone = false; /* its checker is out */
        std::thread tChecker;
    };
    /* Server i's state; it lives as long as the pool. */
    State &At(size_t i) const;
    /* The servers in force, in their order (removed ones left out). */
    std::vector<State *> InForce() const;
    /* Whether the checks are made (more than one server in force, or the
     * metrics served), else the names only looked up. */
    bool Checking() const;
    /* Under mStop_: a checker for each server in force that has none. */
    void StartCheckers();
    void CheckLoop(State *pstState);
    bool Stopping();
    /* Waits iMs, or less when stopped, removed or asked to look up again. */
    void Pause(State &stState, int iMs);
    /* Looks the server's name (and a service name) up before dEndMs. */
    bool Resolve(State &stState, double dEndMs, std::string *psWhy, bool *pbLocal);
    bool CheckOne(State &stState, std::string *psWhy, bool *pbLocal);
    void Counted(State &stState, bool bGood, const std::string &sWhy);
    /* Under the state's mCount. */
    void MarkDown(State &stState, const std::string &sCount, const std::string &sWhy);
    static std::string StateText(const State &stState);

    TlsStore *pstTls_ = nullptr;
    const bool bCheckAlone_; /* check a single server too */
    std::atomic<bool> bLeast_;
    std::atomic<int> iIntervalSec_, iFall_, iRise_, iTimeoutSec_;
    mutable std::mutex mList_; /* apState_ and aOrder_; after mStop_ where both are held */
    std::vector<std::unique_ptr<State>> apState_; /* by index, never erased */
    std::vector<size_t> aOrder_;                  /* the servers in force, as configured */
    std::mutex mChoose_; /* two requesters never see the same counts */
    std::mutex mStop_;
    std::condition_variable cvStop_;
    bool bStop_ = false;
    bool bStarted_ = false; /* Start() was called: reloads start checkers */
};

#endif /* QHST_RELAY_SERVER_POOL_H */
