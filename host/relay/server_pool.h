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

class ServerPool {
  public:
    /* Looks every server's name up (see above): up to the connect
     * time-out. */
    explicit ServerPool(const RelaySettings &stSet);
    ~ServerPool();
    ServerPool(const ServerPool &) = delete;
    ServerPool &operator=(const ServerPool &) = delete;

    /* Starts the checks, a thread per server.  Stop cuts every check
     * under way short and joins the threads. */
    void Start();
    void Stop();
    /* The next server to try for a new requester, an index into
     * Servers(): of those up and not in aTried, the one the balance gives
     * (with one server, that one whatever its state, once).  It counts as
     * a connection open to that server from here on, the choice and the
     * count made in one step; Closed() gives it back when the connect
     * fails or the connection ends.  -1: none is left to try. */
    int Choose(const std::vector<size_t> &aTried);
    const std::vector<ServerAddr> &Servers() const { return aServers_; }
    /* Where the connect to server i goes. */
    ServerTarget Target(size_t i) const;
    /* The outcome of a requester's connect to server i (sWhy: the failure
     * in words), for the passive checks. */
    void Report(size_t i, ConnectOutcome eOutcome, const std::string &sWhy);
    /* Every name is looked up again now, each by its server's checker
     * (a reload). */
    void ResolveAgain();
    void Closed(size_t i) { apState_[i]->iOpen.fetch_sub(1); }
    bool Up(size_t i) const { return apState_[i]->bUp.load(); }
    int Open(size_t i) const { return apState_[i]->iOpen.load(); }
    /* Whether any server is up. */
    bool AnyUp() const;
    /* Each server's state, checks and open connections, for a scrape. */
    std::vector<ServerSample> Samples() const;

  private:
    struct State {
        std::atomic<bool> bUp{true};
        std::atomic<int> iOpen{0};
        std::atomic<uint64_t> ulChecks{0};
        std::atomic<uint64_t> ulFailed{0};          /* checks that failed */
        std::atomic<uint64_t> ulConnectFailed{0};   /* requesters' connects that failed */
        std::atomic<double> dLastCheck{0};          /* when the last ended, seconds since the epoch */
        mutable std::mutex mCount; /* the counts below, the address, and each change of bUp */
        int iFailedInRow = 0;
        int iGoodInRow = 0;
        int iConnectFailedInRow = 0;
        std::string sAddr; /* the last address found; empty: none yet */
        std::string sPort; /* the port's number; empty: none */
        std::string sWhy;  /* why there is no address or port */
        /* Guarded by the pool's mStop_. */
        std::shared_ptr<NameLookup> pstLookup; /* under way, for a stop to cut */
        bool bResolveNow = false;
        bool bDone = false; /* its checker is out */
        std::thread tChecker;
    };
    void CheckLoop(size_t i, bool bCheck);
    bool Stopping();
    /* Waits iMs, or less when stopped or asked to look up again. */
    void Pause(size_t i, int iMs);
    /* Looks server i's name (and a service name) up before dEndMs. */
    bool Resolve(size_t i, double dEndMs, std::string *psWhy, bool *pbLocal);
    bool CheckOne(size_t i, std::string *psWhy, bool *pbLocal);
    void Counted(size_t i, bool bGood, const std::string &sWhy);
    /* Under the state's mCount. */
    void MarkDown(size_t i, const std::string &sCount, const std::string &sWhy);

    const std::vector<ServerAddr> aServers_;
    const bool bLeast_;
    const bool bCheckAlone_; /* check a single server too */
    const int iIntervalSec_, iFall_, iRise_, iTimeoutSec_;
    std::vector<std::unique_ptr<State>> apState_;
    std::mutex mChoose_; /* two requesters never see the same counts */
    std::mutex mStop_;
    std::condition_variable cvStop_;
    bool bStop_ = false;
};

#endif /* QHST_RELAY_SERVER_POOL_H */
