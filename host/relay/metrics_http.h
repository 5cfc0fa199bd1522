/*
 * The relay's metrics endpoint, served by libmicrohttpd on a thread of
 * its own:
 *
 *   GET /metrics   200, the Prometheus text format
 *   GET /healthz   200 "ok" while at least one server is up, else 503
 *
 * HEAD is answered as GET; any other method 405, any other path 404.
 * What a client may hold is bounded: at most kMaxClients connections at
 * once, each closed after kIdleSec without a request, and a request's
 * header within the library's 32 KB per connection.
 */
#ifndef QHST_RELAY_METRICS_HTTP_H
#define QHST_RELAY_METRICS_HTTP_H

#include <functional>
#include <string>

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
     * the reason. */
    bool Start(const std::string &sAddr, std::string *psWhy);
    /* The port listened on (the system's pick for port 0). */
    int Port() const { return iPort_; }
    /* "127.0.0.1:9187" */
    const std::string &Where() const { return sWhere_; }
    void Stop();

    static const int kMaxClients = 16;
    static const int kIdleSec = 10;

    /* For the library's callback. */
    int Answer(const std::string &sUrl, const std::string &sMethod, void *pvConnection);

  private:
    RenderFn fnRender_;
    HealthyFn fnHealthy_;
    MHD_Daemon *pstDaemon_ = nullptr;
    int iPort_ = 0;
    std::string sWhere_;
};

/* "HOST:PORT" or "PORT" as the host and port; false when it is neither,
 * or the port is no number from 0 to 65535. */
bool SplitMetricsAddr(const std::string &sAddr, std::string *psHost, int *piPort);

#endif /* QHST_RELAY_METRICS_HTTP_H */
