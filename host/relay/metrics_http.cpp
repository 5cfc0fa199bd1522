/*
 * The metrics endpoint.
 */
#include "metrics_http.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <system_error>

#ifdef QHST_HAVE_MHD
#include <microhttpd.h>
#endif

#ifdef QHST_HAVE_MHD
namespace {

// Serves the metrics and the health state over HTTP on libmicrohttpd's polling thread, while a
// second thread shuts down connections whose time is up. Start binds an address or adopts a
// listener, then launches that thread. The library's notifications keep aHeld_ current under
// mHeld_, and Cut sleeps on cvHeld_ until the next end is due. Requests pass through Dispatch to
// Answer, which calls the owner's two functions on the library's thread. Stop ends accepting
// first, then the cutting thread, then the daemon.
const char kMetricsType[] = "text/plain; version=0.0.4; charset=utf-8";

// Answer returns a plain int because the header only forward-declares the library's types; the
// result is turned back into MHD_Result here. MHD_NO makes the library drop the connection.
MHD_Result Dispatch(void *pvSelf, MHD_Connection *pstConn, const char *pzUrl, const char *pzMethod,
                    const char * /*pzVersion*/, const char * /*pzUpload*/, size_t * /*pulUpload*/,
                    void ** /*ppvState*/)
{
    MetricsHttp *pstSelf = static_cast<MetricsHttp *>(pvSelf);
    return pstSelf->Answer(pzUrl ? pzUrl : "", pzMethod ? pzMethod : "", pstConn) == MHD_YES ? MHD_YES
                                                                                           : MHD_NO;
}

void Notify(void *pvSelf, MHD_Connection *pstConn, void ** /*ppvSocket*/,
            MHD_ConnectionNotificationCode eWhat)
{
    MetricsHttp *pstSelf = static_cast<MetricsHttp *>(pvSelf);
    if (eWhat == MHD_CONNECTION_NOTIFY_STARTED)
        pstSelf->Opened(pstConn);
    else if (eWhat == MHD_CONNECTION_NOTIFY_CLOSED)
        pstSelf->Closed(pstConn);
}

// A steady clock, so that setting the system's time neither shortens nor extends a connection's
// life.
long long SteadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int Reply(MHD_Connection *pstConn, unsigned uStatus, const std::string &sBody, const char *pzType,
          const char *pzAllow = nullptr)
{
    // The body is copied because it may be a temporary, such as the text fnRender_ returns, which
    // is gone before the library has sent it.
    MHD_Response *pstResp =
        MHD_create_response_from_buffer(sBody.size(), (void *)sBody.data(), MHD_RESPMEM_MUST_COPY);
    if (pstResp == nullptr)
        return MHD_NO;
    MHD_add_response_header(pstResp, MHD_HTTP_HEADER_CONTENT_TYPE, pzType);
    MHD_add_response_header(pstResp, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    /* One request a connection: its time runs from its accept. */
    MHD_add_response_header(pstResp, MHD_HTTP_HEADER_CONNECTION, "close");
    if (pzAllow)
        MHD_add_response_header(pstResp, MHD_HTTP_HEADER_ALLOW, pzAllow);
    const MHD_Result eRc = MHD_queue_response(pstConn, uStatus, pstResp);
    // Gives up this function's own reference; a queued response is kept by the library until it is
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
    // At most five digits keep atoi within range: 99999 still converts, and the next test refuses
    // it.
    if (sHost.empty() || sPort.empty() || sPort.size() > 5 ||
        sPort.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const int iPort = atoi(sPort.c_str());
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

MetricsHttp::~MetricsHttp()
{
    Stop();
}

#ifndef QHST_HAVE_MHD
bool MetricsHttp::Start(const std::string &, std::string *psWhy, int)
{
    *psWhy = "this qelhost was built without libmicrohttpd";
    return false;
}

int MetricsHttp::ListenFd() const
{
    return -1;
}

void MetricsHttp::StopAccepting()
{
}

void MetricsHttp::Stop()
{
}

int MetricsHttp::Answer(const std::string &, const std::string &, void *)
{
    return 0;
}

void MetricsHttp::Opened(MHD_Connection *)
{
}

void MetricsHttp::Closed(MHD_Connection *)
{
}
#else
bool MetricsHttp::Start(const std::string &sAddr, std::string *psWhy, int iListenFd)
{
    std::string sHost;
    int iPort = 0;
    // Parsed even when a listener is given, because StartOn compares the port.
    if (!SplitMetricsAddr(sAddr, &sHost, &iPort)) {
        *psWhy = "\"" + sAddr + "\" is not [HOST:]PORT";
        return false;
    }
    if (iListenFd >= 0)
        return StartOn(iListenFd, iPort, psWhy);
    struct addrinfo stHints;
    memset(&stHints, 0, sizeof stHints);
    // Asking for IPv4 only is what allows the first result to be copied into a sockaddr_in below.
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
    /* The library's time-out on silence stays, beneath the bound on the
     * whole. */
    errno = 0;
    // errno was cleared just before, so the message below adds a system reason only if one was
    // left. The daemon may accept before the cutting thread exists; Opened then just records the
    // connection, and Cut finds it when it starts.
    pstDaemon_ = MHD_start_daemon(
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL | MHD_USE_ITC, 0, nullptr, nullptr, &Dispatch, this,
        MHD_OPTION_SOCK_ADDR, (struct sockaddr *)&stAddr, MHD_OPTION_CONNECTION_LIMIT,
        (unsigned)kMaxClients, MHD_OPTION_PER_IP_CONNECTION_LIMIT, (unsigned)kMaxPerAddress,
        MHD_OPTION_CONNECTION_TIMEOUT, (unsigned)kRequestSec, MHD_OPTION_NOTIFY_CONNECTION, &Notify,
        this, MHD_OPTION_END);
    if (pstDaemon_ == nullptr) {
        *psWhy = "cannot listen on " + sHost + " port " + std::to_string(iPort) +
                 (errno ? std::string(": ") + strerror(errno) : "");
        return false;
    }
    // With port 0 the system picks the port, so the real one is asked for.
    const union MHD_DaemonInfo *pstInfo = MHD_get_daemon_info(pstDaemon_, MHD_DAEMON_INFO_BIND_PORT);
    iPort_ = pstInfo ? pstInfo->port : iPort;
    char acAddr[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &stAddr.sin_addr, acAddr, sizeof acAddr);
    sWhere_ = std::string(acAddr) + ":" + std::to_string(iPort_);
    return StartCutter(psWhy);
}

/* A listener the process was given: its port must be the one asked for,
 * unless that is 0. */
bool MetricsHttp::StartOn(int iListenFd, int iPort, std::string *psWhy)
{
    struct sockaddr_in stAddr;
    socklen_t ulLen = sizeof stAddr;
    memset(&stAddr, 0, sizeof stAddr);
    // The address is read as a sockaddr_in, so a socket of another family is refused before its
    // port is looked at.
    if (getsockname(iListenFd, (struct sockaddr *)&stAddr, &ulLen) != 0 || stAddr.sin_family != AF_INET) {
        *psWhy = "the metrics listener given (descriptor " + std::to_string(iListenFd) + ") is no TCP/IPv4 socket";
        return false;
    }
    const int iHas = ntohs(stAddr.sin_port);
    if (iPort != 0 && iPort != iHas) {
        *psWhy = "the metrics listener given is on port " + std::to_string(iHas) + ", not on port " +
                 std::to_string(iPort) + " as --metrics says";
        return false;
    }
    pstDaemon_ = MHD_start_daemon(
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL | MHD_USE_ITC, 0, nullptr, nullptr, &Dispatch, this,
        MHD_OPTION_LISTEN_SOCKET, (MHD_socket)iListenFd, MHD_OPTION_CONNECTION_LIMIT, (unsigned)kMaxClients,
        MHD_OPTION_PER_IP_CONNECTION_LIMIT, (unsigned)kMaxPerAddress, MHD_OPTION_CONNECTION_TIMEOUT,
        (unsigned)kRequestSec, MHD_OPTION_NOTIFY_CONNECTION, &Notify, this, MHD_OPTION_END);
    if (pstDaemon_ == nullptr) {
        *psWhy = "cannot serve the metrics on the listener given (port " + std::to_string(iHas) + ")";
        return false;
    }
    bShared_ = true;
    iPort_ = iHas;
    char acAddr[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &stAddr.sin_addr, acAddr, sizeof acAddr);
    sWhere_ = std::string(acAddr) + ":" + std::to_string(iPort_);
    return StartCutter(psWhy);
}

bool MetricsHttp::StartCutter(std::string *psWhy)
{
    // No lock is needed, since the only thread that reads it does not exist yet.
    bStopping_ = false;
    try {
        stCutter_ = std::thread(&MetricsHttp::Cut, this);
    } catch (const std::system_error &stErr) {
        *psWhy = std::string("cannot start the endpoint's thread: ") + stErr.what();
        // The daemon is already running here, so it has to be taken down again; Stop skips the
        // join because the thread never started.
        Stop();
        return false;
    }
    return true;
}

int MetricsHttp::ListenFd() const
{
    if (pstDaemon_ == nullptr)
        return -1;
    const union MHD_DaemonInfo *pstInfo = MHD_get_daemon_info(pstDaemon_, MHD_DAEMON_INFO_LISTEN_FD);
    return pstInfo ? (int)pstInfo->listen_fd : -1;
}

void MetricsHttp::StopAccepting()
{
    if (pstDaemon_ == nullptr || bQuiesced_)
        return;
    // Quiescing hands the descriptor back, and the library will no longer close it, so it is
    // closed here. A close, unlike a shutdown, leaves the socket listening for other holders.
    // bQuiesced_ keeps a later Stop from closing the same number again, when it may belong to
    // something else.
    const MHD_socket iFd = MHD_quiesce_daemon(pstDaemon_);
    bQuiesced_ = true;
    if (iFd != MHD_INVALID_SOCKET)
        (void)close(iFd);
}

void MetricsHttp::Stop()
{
    /* A listener others hold is given back without the library's own
     * stop touching it; either way no connection is taken from here on,
     * and those taken are given a moment to be answered. */
    StopAccepting();
    {
        std::unique_lock<std::mutex> stLock(mHeld_);
        // Returns at once when nothing is open. The wait releases mHeld_, which Closed needs to
        // remove entries, and the cutting thread still enforces its limits meanwhile.
        cvHeld_.wait_for(stLock, std::chrono::milliseconds(kFinishMs), [this] { return aHeld_.empty(); });
    }
    if (stCutter_.joinable()) {
        {
            std::lock_guard<std::mutex> stLock(mHeld_);
            // Set under the mutex, so that Cut cannot miss it between testing the flag and going
            // to sleep.
            bStopping_ = true;
        }
        cvHeld_.notify_all();
        // Joined without the mutex, which Cut must take again to wake and leave its loop.
        stCutter_.join();
    }
    // Connections still open are closed here, and the library reports each to Closed, so mHeld_
    // must not be held. The pointer is cleared afterwards, which lets the destructor call Stop
    // again after an explicit one.
    if (pstDaemon_ != nullptr)
        MHD_stop_daemon(pstDaemon_);
    pstDaemon_ = nullptr;
}

void MetricsHttp::Opened(MHD_Connection *pstConn)
{
    const union MHD_ConnectionInfo *pstInfo =
        MHD_get_connection_info(pstConn, MHD_CONNECTION_INFO_CONNECTION_FD);
    std::lock_guard<std::mutex> stLock(mHeld_);
    // All get the same allowance and are appended as they come, so aHeld_ stays ordered by end:
    // one opened at 5000 ms ends at 15000. Without a descriptor the entry holds -1, which Cut
    // passes over.
    aHeld_.push_back({pstConn, pstInfo ? (int)pstInfo->connect_fd : -1,
                      SteadyMs() + kRequestSec * 1000LL, false});
    // With nothing due, Cut waits without a time limit and would not notice the new end otherwise.
    cvHeld_.notify_one();
}

void MetricsHttp::Closed(MHD_Connection *pstConn)
{
    std::lock_guard<std::mutex> stLock(mHeld_);
    for (size_t i = 0; i < aHeld_.size(); ++i)
        if (aHeld_[i].pstConn == pstConn) {
            // Erasing keeps the rest in order, which Cut relies on; moving the last entry into the
            // gap would not.
            aHeld_.erase(aHeld_.begin() + (long)i);
            break;
        }
    cvHeld_.notify_all(); /* a stop may wait for the last */
}

/* Connections end in the order they were accepted, all kRequestSec after
 * it: the first one not yet shut down is the next due. */
void MetricsHttp::Cut()
{
    std::unique_lock<std::mutex> stLock(mHeld_);
    while (!bStopping_) {
        const long long llNowMs = SteadyMs();
        long long llNextMs = -1;
        for (Held &stHeld : aHeld_) {
            // An entry already shut down stays until Closed removes it. Its end is past, so
            // counting it again would keep the loop from sleeping.
            if (stHeld.bShut || stHeld.iFd < 0)
                continue;
            if (stHeld.llEndMs > llNowMs) {
                llNextMs = stHeld.llEndMs;
                break;
            }
            // Shut down but not closed: the descriptor is the library's, and closing it here would
            // free its number for reuse while the library still uses it.
            shutdown(stHeld.iFd, SHUT_RDWR);
            stHeld.bShut = true;
        }
        // Both waits release mHeld_, and every wake-up works out the next end afresh, so a
        // spurious one does no harm. At 12000 ms with an end at 15000, it sleeps 3000 ms.
        if (llNextMs < 0)
            cvHeld_.wait(stLock);
        else
            cvHeld_.wait_for(stLock, std::chrono::milliseconds(llNextMs - llNowMs));
    }
}

int MetricsHttp::Answer(const std::string &sUrl, const std::string &sMethod, void *pvConnection)
{
    MHD_Connection *pstConn = static_cast<MHD_Connection *>(pvConnection);
    const char kText[] = "text/plain; charset=utf-8";
    // The path is judged before the method, so a POST to an unknown path gets 404, not 405.
    if (sUrl != "/metrics" && sUrl != "/healthz")
        return Reply(pstConn, MHD_HTTP_NOT_FOUND, "not found: /metrics and /healthz are served\n", kText);
    if (sMethod != "GET" && sMethod != "HEAD")
        return Reply(pstConn, MHD_HTTP_METHOD_NOT_ALLOWED, "only GET and HEAD\n", kText, "GET, HEAD");
    if (sUrl == "/healthz") {
        const bool bUp = fnHealthy_();
        return Reply(pstConn, bUp ? MHD_HTTP_OK : MHD_HTTP_SERVICE_UNAVAILABLE,
                     bUp ? "ok\n" : "no server is up\n", kText);
    }
    // HEAD renders the full text too, and the library sends only the headers, with the length a
    // GET would have.
    return Reply(pstConn, MHD_HTTP_OK, fnRender_(), kMetricsType);
}
#endif
