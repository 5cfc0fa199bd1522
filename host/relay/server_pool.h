/*
 * The database servers the relay may relay to, each checked every
 * check interval with a DRDA exchange through the module (EXCSAT,
 * answered by EXCSATRD within the connect time-out), as `qelhost ping`
 * does.  --fall failed checks in a row mark a server down, --rise good
 * ones up again; each change is logged.  A server starts up.  With one
 * server there is nothing to choose: every requester tries it, and it is
 * checked only when the metrics are served, for its state to be told.
 *
 * Which server a new requester goes to: with `first`, the first that is
 * up (the others stand by); with `least`, the one that is up with the
 * fewest relayed connections open, a connect still under way counted as
 * one, so that a crowd arriving at once is spread before any connect has
 * been answered.  When the connect to it fails, the next one is chosen
 * in the same way from those not tried yet; connections already open
 * stay where they are.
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

class ServerPool {
  public:
    explicit ServerPool(const RelaySettings &stSet);
    ~ServerPool();
    ServerPool(const ServerPool &) = delete;
    ServerPool &operator=(const ServerPool &) = delete;

    /* Starts the checks, on a thread of the pool's own.  Stop cuts a
     * check under way short and joins the thread. */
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
        std::atomic<uint64_t> ulFailed{0};   /* checks that failed */
        std::atomic<double> dLastCheck{0};   /* when the last ended, seconds since the epoch */
        int iFailedInRow = 0; /* the checker's own */
        int iGoodInRow = 0;
    };
    void CheckAll();
    bool Stopping();
    bool CheckOne(const ServerAddr &stServer, std::string *psWhy) const;

    const std::vector<ServerAddr> aServers_;
    const bool bLeast_;
    const bool bCheckAlone_; /* check a single server too */
    const int iIntervalSec_, iFall_, iRise_, iTimeoutSec_;
    std::vector<std::unique_ptr<State>> apState_;
    std::mutex mChoose_; /* two requesters never see the same counts */
    std::mutex mStop_;
    std::condition_variable cvStop_;
    bool bStop_ = false;
    bool bCheckerDone_ = false; /* the checker's thread is out */
    std::thread tChecker_;
};

#endif /* QHST_RELAY_SERVER_POOL_H */
