/*
 * The relay of the sample host: a DRDA gateway on the module.  Several
 * workers wait in QSckAccpt on one endpoint; each connection they accept
 * is admitted or refused (the peer's address, the number open) and handed
 * to a pooled thread, and the workers go back to accepting.  That thread
 * reads the requester's first DSS within the handshake time-out, only
 * then connects to the server, and from there each direction of the pair
 * has a pump on a thread of its own that moves its DSSs until either side
 * ends (dss_pump.h).
 *
 * Who owns what: Relay admits (relay_admit.cpp) and owns what outlives a
 * connection: the settings in force, the servers and their checks, the
 * trace, the metrics, the totals, the threads, the buffers and the
 * registry of connections (conn_registry.h), which owns each connection
 * (relay_conn.h) from its admission to its end.  Each socket has one
 * owner (peer_socket.h).  relay_main.cpp is the command: the start, the
 * signals, the drain and the stop.
 */
#ifndef QHST_RELAY_RELAY_H
#define QHST_RELAY_RELAY_H

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "admin_socket.h"
#include "conn_registry.h"
#include "pump_buffer.h"
#include "qhst_pool.h"
#include "relay_flow.h"
#include "relay_metrics.h"
#include "relay_settings.h"
#include "server_pool.h"
#include "settings_store.h"
#include "thread_pool.h"
#include "tls_context.h"
#include "trace_file.h"

class Relay : public AcceptPool {
  public:
    typedef std::function<void(const RelayedConn &)> DoneFn;

    Relay(const RelaySettings &stSet, DoneFn fnDone);
    ~Relay() override;

    /* The settings new connections take; a reload replaces them, and a
     * connection keeps those it started with. */
    std::shared_ptr<const RelaySettings> Settings() const;
    /* Settings read again (SIGHUP): what the store (settings_store.h)
     * applies is for connections from now on; the pool takes the servers,
     * their checks and the balance in force (server_pool.h), and looks
     * every name up again. */
    ReloadOutcome Reload(const RelaySettings &stNew);
    TraceFile &Trace() { return stTrace_; }
    ServerPool &Servers() { return *pstServers_; }
    /* The metrics, counted only when they are served; null otherwise. */
    RelayMetrics *Metrics() { return pstMetrics_.get(); }
    /* Starts the servers' health checks. */
    void StartChecks();
    /* The start's lines (listening, the settings) are in the log: the
     * workers, which wait for this before they tell of a connection,
     * go on.  Connections accepted before it wait at most a moment. */
    void Announced();
    /* The TLS contexts the settings ask for (tls_context.h), made before
     * any connection; false with the reason. */
    bool LoadTls(std::string *psWhy);
    TlsStore &Tls() { return stTls_; }
    /* Opens the trace file, when one is asked for; false with the reason. */
    bool OpenTrace(std::string *psWhy);
    RelayTotals Totals() const { return stTotals_.Read(); }
    /* Pushes the trace out, and gives memory that connections no longer
     * use back to the system; called now and then by the thread that
     * waits. */
    void Tidy();
    /* Waits until no connection is open or iWaitMs have passed; true when
     * none is. */
    bool WaitForNone(int iWaitMs);
    /* Ends every open connection (both of its sockets are shut down, a
     * connect under way is interrupted) and waits for them, at most
     * iWaitMs.  The number ended; *pulLeft: those that had not ended by
     * then. */
    size_t CloseAll(int iWaitMs, size_t *pulLeft);
    /* The admin socket (admin_socket.h) at the settings' admin-socket
     * path, when one is given, with the commands of relay_admin.cpp;
     * false with the reason.  bTakeOver: a socket another relay still
     * serves at that path is replaced (a successor's).  It is served
     * until the relay goes, through the drain. */
    bool OpenAdmin(std::string *psWhy, bool bTakeOver = false);
    /* A reload that failed before it changed anything (the file could
     * not be read), for the admin's `reload` to answer with. */
    void ReloadFailed(const std::string &sWhy);

  private:
    void Handle(HostConn *pstRequester) override;
    bool KeepAccepting(SckConnEnv *pstConn) override;
    bool Allowed(const RelaySettings &stSet, const std::string &sToken, const std::string &sPeer,
                 uint32_t ulAddr);
    void RefuseShort(HostConn *pstRequester, const std::string &sPeer, const std::string &sWhy);
    void Ended(const RelayedConn &stConn);
    /* A peer refused, by --allow or by the limit (iEndSlot). */
    void CountRefused(int iEndSlot);
    /* The admin socket's commands (relay_admin.cpp), on its thread. */
    AdminAnswer AdminCommand(const std::string &sCommand);
    AdminAnswer AdminReload();
    std::string AdminServer(const std::string &sVerb, const std::string &sServer);
    std::string ShowServers() const;
    std::string ShowConnections() const;
    std::string ShowSettings() const;
    std::string ShowTls() const;
    /* Ends the open connections of servers disabled --drain seconds ago. */
    void AdminTick();
    /* What a reload did, for the admin's `reload`. */
    void Reloaded(const std::string &sText);

    ConnTotals stTotals_;
    SettingsStore stStore_;
    TlsStore stTls_;
    DoneFn fnDone_;
    std::unique_ptr<ServerPool> pstServers_;
    std::unique_ptr<RelayMetrics> pstMetrics_;
    TraceFile stTrace_;
    BufferPool stBuffers_;
    ConnRegistry stRegistry_;
    std::mutex mReloaded_;   /* guards the two below */
    uint64_t ulReloads_ = 0; /* reloads done or failed */
    std::string sReloaded_;  /* the admin's answer of the last one */
    /* Servers disabled from the admin socket: when their open
     * connections are ended, and when they were last looked for since
     * (0: not yet).  The admin thread's own. */
    std::map<std::string, std::pair<double, double>> mapDisabledEndMs_;
    std::unique_ptr<AdminSocket> pstAdmin_; /* its thread uses all the above: stopped first */
    ThreadPool stThreads_; /* last: its threads are out before what they use goes */
    size_t ulOpenAtTrim_ = 0; /* connections open when memory was last given back */
    std::mutex mAnnounce_; /* guards bAnnounced_ */
    std::condition_variable cvAnnounce_;
    bool bAnnounced_ = false;
    std::atomic<bool> bAnnouncedSeen_{false}; /* the same, read without the lock once true */
    std::mutex mAcceptFailed_;      /* guards the two below */
    double dAcceptFailedShown_ = 0; /* when a failed accept was last printed */
    uint64_t ulAcceptFailed_ = 0;   /* failed accepts not yet printed */
};

#endif /* QHST_RELAY_RELAY_H */
