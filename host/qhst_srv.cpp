/*
 * The serving side of the sample host.
 *
 * Stopping: the module leaves it to the host to wake threads that wait in
 * accept or in a receive.  The endpoint shuts the listening socket down
 * (on Linux every accept waiting on it then fails) and every connection
 * being served (its receive then sees the end of the stream); the workers
 * take the failures that follow as their signal to end.
 */
#include "qhst_srv.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>

#include "qhst_mod.h"
#include "qhst_xfer.h"

namespace {

/* A value whose low 16 bits are zero passes the module's zero test and
 * binds port 0: the system picks a free port. */
const char *const kAnyPort = "65536";

const int kListenerWaitMs = 10000;

int PortOf(QSOCKET tSocket)
{
    struct sockaddr_in stAddr;
    socklen_t ulLen = sizeof stAddr;
    if (getsockname((int)tSocket, (struct sockaddr *)&stAddr, &ulLen) != 0)
        return 0;
    return ntohs(stAddr.sin_port);
}

/* How a connection ended, from its failure texts; empty when the peer
 * closed it, which is how a requester says goodbye. */
std::string EndOf(SckConnEnv *pstConn)
{
    FailureTexts stTexts = TakeFailure(pstConn);
    if (stTexts.sMsg == "Connection reset by peer." && stTexts.sStep == "  Recv")
        return "";
    return stTexts.sMsg + " (" + stTexts.sStep.substr(std::min<size_t>(2, stTexts.sStep.size())) +
           ")";
}

} // namespace

Endpoint::Endpoint(const EndpointSettings &stSet, DoneFn fnDone)
    : stSet_(stSet), fnDone_(std::move(fnDone))
{
}

Endpoint::~Endpoint()
{
    Stop();
    Join();
}

int Endpoint::Start()
{
    for (int i = 0; i < stSet_.iWorkers; ++i) {
        ++iRunning_;
        aWorkers_.emplace_back([this] {
            Work();
            --iRunning_;
        });
    }
    return WaitForListener();
}

/* The first QSckAccpt makes the listener under the master section; the
 * host looks at the shared record under the same section. */
int Endpoint::WaitForListener()
{
    const double dEnd = NowMs() + kListenerWaitMs;
    while (!bStopping_ && NowMs() < dEnd) {
        g_stSck.GetSem();
        const bool bUp = stProto_.iAccptCnt != 0;
        const QSOCKET tListen = stProto_.tListen;
        g_stSck.RelSem();
        if (bUp)
            return PortOf(tListen);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!bStopping_)
        fprintf(stderr, "qelhost: no listener after %d ms\n", kListenerWaitMs);
    return 0;
}

void Endpoint::Stop()
{
    bStopping_ = true;
    WakeAll();
}

void Endpoint::WakeAll()
{
    g_stSck.GetSem();
    const QSOCKET tListen = stProto_.iAccptCnt != 0 ? stProto_.tListen : QSCK_NO_SOCKET;
    g_stSck.RelSem();
    if (QSCK_IS_SOCKET(tListen))
        (void)shutdown((int)tListen, SHUT_RDWR);
    std::lock_guard<std::mutex> stLock(mLive_);
    for (QSOCKET tSocket : aLive_)
        (void)shutdown((int)tSocket, SHUT_RDWR);
}

void Endpoint::Join()
{
    /* Woken again until all are out: a worker may have entered accept,
     * or made a new listener, after the first wake-up. */
    while (iRunning_ > 0) {
        WakeAll();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (std::thread &stWorker : aWorkers_)
        stWorker.join();
    aWorkers_.clear();
    (void)g_stSck.QSckClose(&stProto_, nullptr);
}

void Endpoint::Work()
{
    const std::string sTpName = stSet_.sPort == "0" ? kAnyPort : stSet_.sPort;
    while (!bStopping_) {
        HostConn stHost(sTpName);
        char acRemote[64]; /* receives a copy of the local name */
        QELINT32 iRc = g_stSck.QSckAccpt(&stProto_, &stHost.stConn, g_pzLocalName, acRemote,
                                         &stHost.stInfo);
        if (iRc == QSCK_FAILED) {
            Fail(&stHost.stConn, iRc);
            return;
        }
        if (iRc == QSCK_OK)
            ServeOne(&stHost);
        else
            fprintf(stderr, "qelhost: accepted a connection without a readable peer address; "
                            "closed\n");
        (void)g_stSck.QSckClose(nullptr, &stHost.stConn);
    }
}

/* The first failure that is not of the host's own making stops the
 * endpoint; those the stop causes in the other workers are quiet. */
void Endpoint::Fail(SckConnEnv *pstConn, QELINT32 iResult)
{
    if (bStopping_.exchange(true)) {
        (void)TakeFailure(pstConn);
        return;
    }
    bFailed_ = true;
    PrintFailure("QSckAccpt on port " + stSet_.sPort + " failed", iResult, pstConn);
    WakeAll();
}

void Endpoint::ServeOne(HostConn *pstHost)
{
    SckConnEnv *pstConn = &pstHost->stConn;
    if (stSet_.bNoDelay)
        (void)SetNoDelay(pstConn->tSocket);
    if (!Track(pstConn->tSocket))
        return;
    ServedConn stDone{pstHost->stInfo.pCrrTkn, 0, 0, 0, ""};
    ++iOpen_;
    Serve(pstConn, &stDone);
    --iOpen_;
    Untrack(pstConn->tSocket);
    fnDone_(stDone);
}

/* Echoes every segment as it came, handed back in pieces no larger than
 * the module's buffer; the next QSckRecvp pushes the echo out. */
void Endpoint::Serve(SckConnEnv *pstConn, ServedConn *pstDone)
{
    Bytes acSeg(QSCK_MAX_SEGMENT);
    for (;;) {
        QELINT32 iLen = 0;
        if (g_stSck.QSckRecvp(pstConn, acSeg.data(), &iLen) != QSCK_SEGMENT_READ) {
            pstDone->sEnd = EndOf(pstConn);
            return;
        }
        if (iLen < 2) {
            pstDone->sEnd = "a segment length of " + std::to_string(iLen) + ", below its own 2 bytes";
            return;
        }
        if (pstDone->ulSegments == 0)
            pstDone->usRequester = RequesterOf(acSeg.data(), iLen);
        if (SendPieces(pstConn, acSeg.data(), iLen, 0, QSCK_PKT_SIZE) != QSCK_OK) {
            pstDone->sEnd = EndOf(pstConn);
            return;
        }
        pstDone->ulSegments += 1;
        pstDone->ulBytes += (uint64_t)iLen;
        ulSegments_ += 1;
        ulBytes_ += (uint64_t)iLen;
    }
}

EndpointProgress Endpoint::Progress() const
{
    EndpointProgress stNow;
    stNow.iOpen = iOpen_;
    stNow.ulSegments = ulSegments_;
    stNow.ulBytes = ulBytes_;
    return stNow;
}

/* Registers a connection so that a stop can wake it; false when the
 * endpoint is already stopping. */
bool Endpoint::Track(QSOCKET tSocket)
{
    std::lock_guard<std::mutex> stLock(mLive_);
    if (bStopping_)
        return false;
    aLive_.push_back(tSocket);
    return true;
}

/* Before the connection is released, so that a stop never shuts down a
 * descriptor that has been closed and reused. */
void Endpoint::Untrack(QSOCKET tSocket)
{
    std::lock_guard<std::mutex> stLock(mLive_);
    aLive_.erase(std::find(aLive_.begin(), aLive_.end(), tSocket));
}
