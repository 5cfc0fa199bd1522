/*
 * The relay's metrics endpoint, served by libmicrohttpd on a thread of
 * its own:
 *
 *   GET /metrics   200, the Prometheus text format
 *   GET /healthz   200 "ok" while at least one server is up, else 503
 *
 * HEAD is answered as GET; any other method 405, any other path 404.
 * Every answer closes its connection.
 *
 * What a client may hold is bounded as a whole, not by its silences: a
 * connection lives at most kRequestSec from its accept to its answer
 * sent, however its bytes trickle in or out; at most kMaxPerAddress
 * connections from one address are open at once (one more is closed as
 * soon as it is accepted), and kMaxClients from all addresses together;
 * a request's header stays within the library's 32 KB per connection.
 * So a client that holds all it may keeps another address from nothing,
 * and gives back what it holds within kRequestSec.
 *
 * The listener may be one the relay was given (socket activation, or a
 * predecessor's in a hand-over), which other processes hold too: the
 * library is then handed it, and before the endpoint stops it stops
 * accepting on it and closes only its own descriptor, so that the socket
 * stays open, and its queue kept, for the others.
 *
 * The library's time-out counts only silences, and it has no call that
 * closes a connection from outside, so a second thread of the endpoint
 * keeps each connection's end and, when it is due, shuts the socket
 * down; the library, finding it closed, releases it.
 */
#ifndef QHST_RELAY_METRICS_HTTP_H
#define QHST_RELAY_METRICS_HTTP_H

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct MHD_Connection;
struct MHD_Daemon;

class MetricsHttp {
  public:
    typedef std::function<std::string()> RenderFn;
    typedef std::function<bool()> HealthyFn;

    MetricsHttp(RenderFn fnRender, HealthyFn fnHealthy);
    ~MetricsHttp();
    MetricsHttp(const MetricsHttp &) = delete;
    MetricsHttp &operator=(const MetricsHttp &) = delete;

    /* Listens on sAddr, "HOST:PORT" or "PORT" (on 127.0.0.1); false with
     * the reason.  iListenFd, unless it is -1, is a listener the process
     * holds, bound where sAddr says (its port may be 0: any); it is
     * served instead of making one. */
    bool Start(const std::string &sAddr, std::string *psWhy, int iListenFd = -1);
    /* The listening socket's descriptor, or -1. */
    int ListenFd() const;
    /* No new connection taken, those open answered; the listener is not
     * shut down, only this process's descriptor of it closed. */
    void StopAccepting();
    /* The port listened on (the system's pick for port 0). */
    int Port() const { return iPort_; }
    /* "127.0.0.1:9187" */
    const std::string &Where() const { return sWhere_; }
    /* No new connection taken; the requests under way answered, for up
     * to kFinishMs (a scrape accepted just before a successor took the
     * listener over is not cut); then the rest closed. */
    void Stop();

    static const int kMaxClients = 64;
    static const int kMaxPerAddress = 8;
    static const int kRequestSec = 10;
    static constexpr int kFinishMs = 500;

    /* For the library's callbacks, on its thread. */
    int Answer(const std::string &sUrl, const std::string &sMethod, void *pvConnection);
    void Opened(MHD_Connection *pstConn);
    void Closed(MHD_Connection *pstConn);

  private:
    /* A connection open now, and when its time is up. */
    struct Held {
        MHD_Connection *pstConn;
        int iFd;
        long long llEndMs;
        bool bShut; /* its socket is shut down: the library closes it next */
    };

    /* The cutting thread: shuts down each connection whose time is up. */
    void Cut();
    bool StartOn(int iListenFd, int iPort, std::string *psWhy);
    bool StartCutter(std::string *psWhy);

    RenderFn fnRender_;
    HealthyFn fnHealthy_;
    MHD_Daemon *pstDaemon_ = nullptr;
    int iPort_ = 0;
    std::string sWhere_;
    bool bShared_ = false;   /* the listener was given: others hold it too */
    bool bQuiesced_ = false; /* no longer accepting on it */
    /* The library tells of a connection's close before it closes the
     * descriptor, and under mHeld_: a descriptor in aHeld_ is still the
     * connection's, and shutting it down cannot touch another's. */
    std::mutex mHeld_;
    std::condition_variable cvHeld_;
    std::vector<Held> aHeld_;
    bool bStopping_ = false;
    std::thread stCutter_;
};

/* "HOST:PORT" or "PORT" as the host and port; false when it is neither,
 * or the port is no number from 0 to 65535. */
bool SplitMetricsAddr(const std::string &sAddr, std::string *psHost, int *piPort);

#endif /* QHST_RELAY_METRICS_HTTP_H */
