/*
 * A relayed connection: the requester's records (moved out of the
 * accepting worker's), the server's, the two directions that move DSSs
 * between them, and how the connection ended.
 *
 * Its life, on a thread of its own (RelayConnMain): the requester's first
 * DSS within the handshake time-out; the connect to the server within
 * the connect time-out; then a second thread for the server's direction
 * while this one moves the requester's.  The first direction to end tells
 * why and shuts both sockets down, which ends the other; once both
 * threads are done, both connections are released.
 */
#ifndef QHST_RELAY_RELAY_CONN_H
#define QHST_RELAY_RELAY_CONN_H

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <string>

#include "qhst_mod.h"
#include "relay.h"
#include "relay_move.h"

struct RelayConn {
    RelayConn(Relay *pstRelayIn, std::shared_ptr<const RelaySettings> pstSetIn);

    Relay *const pstRelay;
    const std::shared_ptr<const RelaySettings> pstSet; /* as when it was admitted */
    const RelaySettings &stSet;
    HostConn stRequester{""};
    HostConn stServer;
    std::string sPeer;  /* "127.0.0.1 port 40312" */
    std::string sToken; /* the requester's correlation token */
    double dAcceptedMs = 0;
    std::atomic<double> dLastMoveMs{0}; /* when a DSS last crossed, either way */
    /* Each direction's metrics, by RelayWay (the requester's also counts
     * the connection itself); null: no metrics counted. */
    MetricShard *const apstShard[2];
    RequestClock stClock;               /* its requests waiting for replies */
    DssPump astPump[2];                 /* by RelayWay */

    /* Guarded by the relay's mConns_: what a stop reaches. */
    QSOCKET atLive[2] = {QSCK_NO_SOCKET, QSCK_NO_SOCKET}; /* requester, server */
    bool bConnecting = false; /* tMain is in the server's connect */
    pthread_t tMain{};
    std::atomic<bool> bShut{false}; /* stopped by the relay */
    /* Set at admission: refused by the connection limit, the connection
     * only reads the first DSS and answers it with a refusal. */
    bool bRefusing = false;
    int iServer = -1; /* the pool's server it is relayed to, once connected */
    std::string sRefusal; /* the refusal's text */

    SckConnEnv *From(RelayWay eWay)
    {
        return eWay == kToServer ? &stRequester.stConn : &stServer.stConn;
    }
    SckConnEnv *To(RelayWay eWay) { return eWay == kToServer ? &stServer.stConn : &stRequester.stConn; }

    /* The first end told wins; both sockets are then shut down, so that
     * the other direction sees it.  A connection the relay stopped ends
     * as stopped, whatever its threads saw after that. */
    void End(RelayEnd eEnd, const std::string &sWhy);
    RelayEnd EndCause();
    std::string EndText();

  private:
    std::mutex mEnd_;
    bool bEnded_ = false;
    RelayEnd eEnd_ = kEndStopped;
    std::string sEnd_;
};

/* The thread of a connection, from its first DSS to its release. */
void *RelayConnMain(void *pvConn);

/* A thread with a stack of ulStack bytes (4 MB under the sanitizers,
 * which need more); 0, or the error number. */
int StartThread(void *(*pfnMain)(void *), void *pvArg, size_t ulStack, pthread_t *ptThread);

#endif /* QHST_RELAY_RELAY_CONN_H */
