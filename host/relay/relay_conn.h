/*
 * A relayed connection: the requester's socket (moved out of the
 * accepting worker's records), the server's, the two pumps that move DSSs
 * between them, and how the connection ended.
 *
 * Its life, on a pooled thread (Start): the requester's first DSS within
 * the handshake time-out; then the second thread and both buffers taken,
 * so that a shortage is told to the requester in a DRDA reply before any
 * server is involved; the connect to the server within the connect
 * time-out; then the server's pump on the second thread while this one
 * runs the requester's.  The first pump to end tells why and shuts both
 * sockets down, which ends the other; once both are done, the figures
 * are told and the registry lets the connection go.
 */
#ifndef QHST_RELAY_RELAY_CONN_H
#define QHST_RELAY_RELAY_CONN_H

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "conn_registry.h"
#include "dss_pump.h"
#include "peer_socket.h"
#include "relay_metrics.h"
#include "relay_settings.h"
#include "thread_pool.h"
#include "tls_channel.h"

class ServerPool;
class TraceFile;
class BufferPool;
class ConnTotals;

/* What a connection uses of the relay, which outlives it. */
struct ConnContext {
    ServerPool *pstServers = nullptr;
    TraceFile *pstTrace = nullptr;
    RelayMetrics *pstMetrics = nullptr; /* null: no metrics counted */
    ThreadPool *pstThreads = nullptr;
    BufferPool *pstBuffers = nullptr;
    ConnRegistry *pstRegistry = nullptr;
    TlsStore *pstTls = nullptr; /* the TLS contexts in force; null: none */
    /* A relayed connection has ended: its figures, to count and tell. */
    std::function<void(const RelayedConn &)> fnEnded;
};

class RelayConn : public RegistryEntry {
  public:
    /* The accepted connection's records are moved in. */
    RelayConn(const ConnContext &stCtx, std::shared_ptr<const RelaySettings> pstSet, HostConn *pstAccepted,
              const std::string &sPeer);
    ~RelayConn() override;

    /* Runs its life on pstWorker, once the registry holds it; the
     * registry deletes it at the end.  sRefusal empty: to be relayed;
     * else refused by the connection limit, with that text, once its
     * first DSS is read. */
    void Start(ThreadPool::Worker *pstWorker, uint8_t *pcFirstBuffer, const std::string &sRefusal);
    void Stop() override;
    void StopFor(const std::string &sWhy) override;
    void Snapshot(ConnSnapshot *pstOut) const override;
    const std::string &Token() const { return sToken_; }
    /* Whether the connection tells its own admission, once it knows how
     * the requester speaks (on a port that takes TLS). */
    bool TellsAdmission() const { return pstListenTls_ != nullptr; }

  private:
    class Outlet;
    static void LifeMain(void *pvConn);
    static void BackMain(void *pvConn);
    void Serve();
    void Finish();
    bool OpenServer();
    bool ConnectTo(size_t i, bool *pbTimedOut, bool *pbStopped, std::string *psFailed);
    bool TellRefusal(int iCause, const std::string &sWhy);
    bool TellRefusalFrom(const uint8_t *pcFirst, size_t ulLen, int iCause, const std::string &sWhy);
    bool OpenRequester(double dEndMs);
    int SniffRequester(double dEndMs);
    bool ServerHandshake(size_t i, const std::string &sServer, std::string *psFailed, bool *pbStopped);
    bool MarkConnecting(bool bIn);
    /* iFrom: the pump that tells it, by its RelayWay; -1: neither. */
    void End(RelayEnd eEnd, const std::string &sWhy, int iFrom = -1);
    PumpWiring Wiring(RelayWay eWay);

    const ConnContext stCtx_;
    const std::shared_ptr<const RelaySettings> pstSet_; /* as when it was admitted */
    const RelaySettings &stSet_;
    const std::string sPeer_;  /* "127.0.0.1 port 40312" */
    const std::string sToken_; /* the requester's correlation token */
    std::string sRefusal_;
    const double dAcceptedMs_;
    std::atomic<double> dLastMoveMs_{0}; /* when a DSS last crossed, either way */
    /* Bytes each outlet has taken, by RelayWay; read by a listing while
     * the pumps run. */
    std::atomic<uint64_t> aulMoved_[2] = {{0}, {0}};
    /* Each direction's metrics, by RelayWay (the requester's also counts
     * the connection itself); null: no metrics counted. */
    MetricShard *apstShard_[2] = {nullptr, nullptr};
    RequestClock stClock_; /* its requests waiting for replies */
    std::unique_ptr<Outlet> apOut_[2]; /* by RelayWay: the side each pump sends to */
    /* The TLS sessions over each socket, by the side: null where it
     * speaks plaintext.  Made by this connection's life before the pumps
     * run, dropped after they are done. */
    const std::shared_ptr<const TlsContext> pstListenTls_; /* as when it was admitted */
    std::unique_ptr<TlsChannel> pstRequesterTls_;
    std::unique_ptr<TlsChannel> pstServerTls_;
    std::vector<uint8_t> acOpening_; /* the requester's first bytes, for a late refusal */
    bool bPlainRefused_ = false; /* plaintext on a TLS-only port: refused once its first DSS is read */
    std::unique_ptr<DssPump> apPump_[2];
    int iServer_ = -1; /* the pool's server it is relayed to, once connected */
    ThreadPool::Worker *pstBack_ = nullptr;
    uint8_t *pcBackBuffer_ = nullptr; /* the server's pump's, taken before its connect */

    /* What a stop reaches, guarded by mParts_. */
    mutable std::mutex mParts_;
    /* The sockets: the pumps' threads use them without the lock, as only
     * this connection's life changes them, before the pumps run (the
     * server's connect) and after they are done (their release). */
    std::unique_ptr<PeerSocket> pstRequester_;
    std::unique_ptr<PeerSocket> pstServer_; /* the server's socket, or a connect's under way */
    bool bConnecting_ = false;              /* the life's thread is in the server's connect */
    pthread_t tLife_{};
    bool bShut_ = false; /* stopped by the relay */
    std::string sShutWhy_ = "stopped by the relay"; /* the end's words when it is */
    std::string sServerName_; /* "HOST:PORT" as configured, once connected */

    std::mutex mEnd_; /* guards the end and the back pump's state */
    std::condition_variable cvBackDone_;
    bool bBackDone_ = false;
    bool bEnded_ = false;
    bool bDeferred_ = false; /* ended, the server's pump to complete it */
    RelayEnd eEnd_ = kEndStopped;
    std::string sEnd_;
};

#endif /* QHST_RELAY_RELAY_CONN_H */
