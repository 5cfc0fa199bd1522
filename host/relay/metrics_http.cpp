/*
 * The metrics endpoint.
 */
#include "metrics_http.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdlib.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

#ifdef QHST_HAVE_MHD
#include <microhttpd.h>
#endif

#ifdef QHST_HAVE_MHD
namespace {

// Serves two read-only pages over HTTP from a thread that libmicrohttpd runs. Start resolves the
// address and opens the daemon; each request then comes through Dispatch to Answer, which picks
// the page, calls one of the two functions given to the constructor and sends the result with
// Reply. Those functions therefore run on the library's thread, and what they use must outlive the
// daemon. Without the library, Start only reports that it is not there.
const char kMetricsType[] = "text/plain; version=0.0.4; charset=utf-8";

// The library hands back the pointer given at start as pvSelf. A null URL becomes an empty one,
// which matches neither page and gets a 404.
MHD_Result Dispatch(void *pvSelf, MHD_Connection *pstConn, const char *pzUrl, const char *pzMethod,
                    const char * /*pzVersion*/, const char * /*pzUpload*/, size_t * /*pulUpload*/,
                    void ** /*ppvState*/)
{
    MetricsHttp *pstSelf = static_cast<MetricsHttp *>(pvSelf);
    return pstSelf->Answer(pzUrl ? pzUrl : "", pzMethod ? pzMethod : "", pstConn) == MHD_YES ? MHD_YES
                                                                                           : MHD_NO;
}

int Reply(MHD_Connection *pstConn, unsigned uStatus, const std::string &sBody, const char *pzType,
          const char *pzAllow = nullptr)
{
    // The library may send the body after this function has returned, when sBody, often a
    // temporary, is gone; hence the copy.
    MHD_Response *pstResp =
        MHD_create_response_from_buffer(sBody.size(), (void *)sBody.data(), MHD_RESPMEM_MUST_COPY);
    if (pstResp == nullptr)
        return MHD_NO;
    MHD_add_response_header(pstResp, MHD_HTTP_HEADER_CONTENT_TYPE, pzType);
    MHD_add_response_header(pstResp, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    if (pzAllow)
        MHD_add_response_header(pstResp, MHD_HTTP_HEADER_ALLOW, pzAllow);
    const MHD_Result eRc = MHD_queue_response(pstConn, uStatus, pstResp);
    // Gives up only this function's reference; a queued response keeps its own until it has been
    // sent.
    MHD_destroy_response(pstResp);
    return eRc;
}

} // namespace
#endif

bool SplitMetricsAddr(const std::string &sAddr, std::string *psHost, int *piPort)
{
    const size_t ulColon = sAddr.rfind(':');
    const std::string sHost = ulColon == std::string::npos ? "127.0.0.1" : sAddr.substr(0, ulColon);
    const std::string sPort = ulColon == std::string::npos ? sAddr : sAddr.substr(ulColon + 1);
    // At most five digits reach atoi, so its result is at most 99999 and fits an int.
    if (sHost.empty() || sPort.empty() || sPort.size() > 5 ||
        sPort.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const int iPort = atoi(sPort.c_str());
    // Port 0 passes: the system then picks a free port, which Start looks up afterwards.
    if (iPort > 65535)
        return false;
    *psHost = sHost;
    *piPort = iPort;
    return true;
}

MetricsHttp::MetricsHttp(RenderFn fnRender, HealthyFn fnHealthy)
    : fnRender_(std::move(fnRender)), fnHealthy_(std::move(fnHealthy))
{
}

// The daemon holds a pointer to this object, so it has to end before the members go.
MetricsHttp::~MetricsHttp()
{
    Stop();
}

#ifndef QHST_HAVE_MHD
bool MetricsHttp::Start(const std::string &, std::string *psWhy)
{
    *psWhy = "this qelhost was built without libmicrohttpd";
    return false;
}

void MetricsHttp::Stop()
{
}

int MetricsHttp::Answer(const std::string &, const std::string &, void *)
{
    return 0;
}
#else
bool MetricsHttp::Start(const std::string &sAddr, std::string *psWhy)
{
    std::string sHost;
    int iPort = 0;
    if (!SplitMetricsAddr(sAddr, &sHost, &iPort)) {
        *psWhy = "\"" + sAddr + "\" is not [HOST:]PORT";
        return false;
    }
    struct addrinfo stHints;
    memset(&stHints, 0, sizeof stHints);
    // IPv4 alone is asked for, which is what makes the copy into a sockaddr_in below correct.
    stHints.ai_family = AF_INET;
    stHints.ai_socktype = SOCK_STREAM;
    struct addrinfo *pstFound = nullptr;
    const int iRc = getaddrinfo(sHost.c_str(), nullptr, &stHints, &pstFound);
    if (iRc != 0 || pstFound == nullptr) {
        *psWhy = "cannot resolve " + sHost + ": " + gai_strerror(iRc);
        return false;
    }
    struct sockaddr_in stAddr;
    memcpy(&stAddr, pstFound->ai_addr, sizeof stAddr);
    freeaddrinfo(pstFound);
    stAddr.sin_port = htons((uint16_t)iPort);
    // Cleared so that the message below does not report an error left by an earlier call.
    errno = 0;
    pstDaemon_ = MHD_start_daemon(
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL, 0, nullptr, nullptr, &Dispatch, this,
        MHD_OPTION_SOCK_ADDR, (struct sockaddr *)&stAddr, MHD_OPTION_CONNECTION_LIMIT,
        (unsigned)kMaxClients, MHD_OPTION_CONNECTION_TIMEOUT, (unsigned)kIdleSec, MHD_OPTION_END);
    if (pstDaemon_ == nullptr) {
        *psWhy = "cannot listen on " + sHost + " port " + std::to_string(iPort) +
                 (errno ? std::string(": ") + strerror(errno) : "");
        return false;
    }
    // Asks for the port really bound, which differs from iPort when that was 0.
    const union MHD_DaemonInfo *pstInfo = MHD_get_daemon_info(pstDaemon_, MHD_DAEMON_INFO_BIND_PORT);
    iPort_ = pstInfo ? pstInfo->port : iPort;
    char acAddr[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &stAddr.sin_addr, acAddr, sizeof acAddr);
    sWhere_ = std::string(acAddr) + ":" + std::to_string(iPort_);
    return true;
}

void MetricsHttp::Stop()
{
    if (pstDaemon_ != nullptr)
        MHD_stop_daemon(pstDaemon_);
    // Makes a second Stop, such as the destructor's after an explicit one, do nothing.
    pstDaemon_ = nullptr;
}

int MetricsHttp::Answer(const std::string &sUrl, const std::string &sMethod, void *pvConnection)
{
    MHD_Connection *pstConn = static_cast<MHD_Connection *>(pvConnection);
    const char kText[] = "text/plain; charset=utf-8";
    // The path is tested before the method: a POST to an unknown path gets 404, one to /metrics
    // 405 with an Allow header.
    if (sUrl != "/metrics" && sUrl != "/healthz")
        return Reply(pstConn, MHD_HTTP_NOT_FOUND, "not found: /metrics and /healthz are served\n", kText);
    if (sMethod != "GET" && sMethod != "HEAD")
        return Reply(pstConn, MHD_HTTP_METHOD_NOT_ALLOWED, "only GET and HEAD\n", kText, "GET, HEAD");
    if (sUrl == "/healthz") {
        const bool bUp = fnHealthy_();
        return Reply(pstConn, bUp ? MHD_HTTP_OK : MHD_HTTP_SERVICE_UNAVAILABLE,
                     bUp ? "ok\n" : "no server is up\n", kText);
    }
    // HEAD takes the same way as GET; the library leaves out the body.
    return Reply(pstConn, MHD_HTTP_OK, fnRender_(), kMetricsType);
}
#endif
