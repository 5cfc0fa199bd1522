/*
 * Admission: in an accepting worker, the peer's address is checked, a
 * thread is taken for the connection and it is given a place in the
 * registry (relayed, or refused in a DRDA reply at the connection
 * limit), then handed to its thread, and the worker goes back to
 * accepting.  What is refused is closed at once, with a line that says
 * why.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <new>

#include "qhst_xfer.h"
#include "refusal.h"
#include "relay.h"
#include "relay_conn.h"
#include "relay_log.h"

namespace {

const int kAcceptRetryMs = 50;

/* The most a connection accepted at the start waits for the start's
 * lines to be told before its own. */
const int kAnnounceWaitMs = 2000;

/* Requesters refused by the connection limit that are told so in a DRDA
 * reply at once; past it, a refused requester is closed at once. */
const int kRefusalsAtOnce = 16;

/* A requester that finds the relay out of threads or memory: how long its
 * first DSS is waited for, on the accepting worker, to answer it, and the
 * room it is read into. */
const int kShortRefusalMs = 1000;
const size_t kShortRefusalRoom = 4096;

typedef unsigned long long Count;

/* "127.0.0.1 port 40312", and the address in host order. */
std::string PeerOf(QSOCKET tSocket, uint32_t *pulAddr)
{
    struct sockaddr_in stAddr;
    socklen_t ulLen = sizeof stAddr;
    memset(&stAddr, 0, sizeof stAddr);
    *pulAddr = 0;
    if (getpeername((int)tSocket, (struct sockaddr *)&stAddr, &ulLen) != 0 || stAddr.sin_family != AF_INET)
        return "an unknown peer";
    char acAddr[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &stAddr.sin_addr, acAddr, sizeof acAddr);
    *pulAddr = ntohl(stAddr.sin_addr.s_addr);
    return std::string(acAddr) + " port " + std::to_string(ntohs(stAddr.sin_port));
}

/* The requester's first segment, whole in acRoom by dUntilMs, and in
 * *pulHave every byte that came with it; its length, or 0. */
size_t ReadFirstSegment(int iFd, uint8_t *acRoom, size_t ulRoom, double dUntilMs, size_t *pulHave)
{
    size_t &ulHave = *pulHave;
    ulHave = 0;
    while (NowMs() < dUntilMs) {
        if (ulHave >= 2) {
            const size_t ulLen = ((size_t)acRoom[0] << 8) | acRoom[1];
            if (ulLen < 2 || ulLen > ulRoom)
                return 0;
            if (ulHave >= ulLen)
                return ulLen;
        }
        struct pollfd stPoll = {iFd, POLLIN, 0};
        const int iReady = poll(&stPoll, 1, (int)(dUntilMs - NowMs()) + 1);
        if (iReady < 0 && errno == EINTR)
            continue;
        if (iReady <= 0)
            return 0;
        const ssize_t lGot = recv(iFd, acRoom + ulHave, ulRoom - ulHave, MSG_DONTWAIT);
        if (lGot > 0)
            ulHave += (size_t)lGot;
        else if (!(lGot < 0 && (errno == EINTR || errno == EAGAIN)))
            return 0;
    }
    return 0;
}

} // namespace

void Relay::Announced()
{
    std::lock_guard<std::mutex> stLock(mAnnounce_);
    bAnnounced_ = true;
    bAnnouncedSeen_ = true;
    cvAnnounce_.notify_all();
}

void Relay::Handle(HostConn *pstRequester)
{
    /* A requester queued while the relay started (a restart under socket
     * activation, say) is told of after the start's own lines. */
    if (!bAnnouncedSeen_.load(std::memory_order_acquire)) {
        std::unique_lock<std::mutex> stLock(mAnnounce_);
        cvAnnounce_.wait_for(stLock, std::chrono::milliseconds(kAnnounceWaitMs), [this] { return bAnnounced_; });
    }
    /* Whoever closes it, and even when the relay is killed, the close is
     * a reset: no TIME_WAIT stays on the listener's port to keep a relay
     * started again from binding it. */
    struct linger stLinger = {1, 0};
    (void)setsockopt((int)pstRequester->stConn.tSocket, SOL_SOCKET, SO_LINGER, &stLinger, sizeof stLinger);
    uint32_t ulAddr = 0;
    const std::string sPeer = PeerOf(pstRequester->stConn.tSocket, &ulAddr);
    const std::string sToken = pstRequester->stInfo.pCrrTkn;
    std::shared_ptr<const RelaySettings> pstSet = Settings();
    if (!Allowed(*pstSet, sToken, sPeer, ulAddr))
        return;
    int iError = 0;
    ThreadPool::Worker *pstWorker = stThreads_.Take(&iError);
    if (pstWorker == nullptr) {
        RefuseShort(pstRequester, sPeer, std::string("no thread for it: ") + strerror(iError));
        return;
    }
    ConnContext stCtx;
    stCtx.pstServers = pstServers_.get();
    stCtx.pstTrace = &stTrace_;
    stCtx.pstMetrics = pstMetrics_.get();
    stCtx.pstThreads = &stThreads_;
    stCtx.pstBuffers = &stBuffers_;
    stCtx.pstRegistry = &stRegistry_;
    stCtx.pstTls = &stTls_;
    stCtx.fnEnded = [this](const RelayedConn &stConn) { Ended(stConn); };
    uint8_t *pcBuffer = stBuffers_.Take();
    RelayConn *pstConn =
        pcBuffer != nullptr ? new (std::nothrow) RelayConn(stCtx, pstSet, pstRequester, sPeer) : nullptr;
    if (pstConn == nullptr) {
        stThreads_.Give(pstWorker);
        stBuffers_.Give(pcBuffer);
        RefuseShort(pstRequester, sPeer, pcBuffer == nullptr ? "no memory for its receive buffer" : "no memory for it");
        return;
    }
    int iRelayed = 0;
    const ConnRegistry::Place ePlace =
        Stopping() ? ConnRegistry::kClosing
                   : stRegistry_.Add(pstConn, pstSet->iMaxConns, kRefusalsAtOnce, &iRelayed);
    const std::string sLimit =
        std::to_string(iRelayed) + " connections are open, the most --max-connections allows";
    switch (ePlace) {
    case ConnRegistry::kRelayed:
        if (!pstConn->TellsAdmission())
            Log(kInfo, sToken, "admitted", "conn admitted from " + sPeer, {Str("peer", sPeer)});
        stTotals_.Opened();
        pstConn->Start(pstWorker, pcBuffer, "");
        return;
    case ConnRegistry::kRefusing:
        LogPeer(kPeerLimit, kWarn, sToken, "refused", "refused " + sPeer + ": " + sLimit,
                {Str("peer", sPeer), Str("end", "limit")});
        CountRefused((int)kEndRefused);
        pstConn->Start(pstWorker, pcBuffer, "relay: " + std::to_string(iRelayed) + " connections are open, the most it allows");
        return;
    case ConnRegistry::kFull:
        LogPeer(kPeerLimit, kWarn, sToken, "refused", "refused " + sPeer + ": " + sLimit,
                {Str("peer", sPeer), Str("end", "limit")});
        CountRefused((int)kEndRefused);
        break;
    case ConnRegistry::kClosing:
        LogPeer(kPeerLimit, kWarn, sToken, "refused", "refused " + sPeer + ": the relay is stopping",
            {Str("peer", sPeer), Str("end", "limit")});
        CountRefused((int)kEndRefused);
        break;
    }
    stThreads_.Give(pstWorker);
    stBuffers_.Give(pcBuffer);
    delete pstConn; /* closes the requester's socket */
}

/* Out of threads or memory: the requester is told so in a DRDA reply,
 * from this worker, which then pauses before it accepts again, so that a
 * relay short of resources slows its intake instead of cutting
 * connections.  Its lines are held to their kind's limit. */
void Relay::RefuseShort(HostConn *pstRequester, const std::string &sPeer, const std::string &sWhy)
{
    CountRefused((int)kEndFailed);
    uint8_t acFirst[kShortRefusalRoom];
    const int iFd = (int)pstRequester->stConn.tSocket;
    size_t ulHave = 0;
    const size_t ulLen = ReadFirstSegment(iFd, acFirst, sizeof acFirst, NowMs() + kShortRefusalMs, &ulHave);
    bool bTold = false;
    const std::vector<uint8_t> acReply =
        ulLen >= 6 && acFirst[2] == 0xD0
            ? RefusalFor(kRefusedLimit, acFirst, ulHave, "relay: out of resources, try again later")
            : std::vector<uint8_t>();
    if (!acReply.empty()) {
        bTold = g_stSck.QSckSendp(&pstRequester->stConn, acReply.data(), (QELINT32)acReply.size()) == QSCK_OK &&
                g_stSck.QSckSendp(&pstRequester->stConn, nullptr, 0) == QSCK_OK;
        if (!bTold)
            (void)TakeFailure(&pstRequester->stConn);
    }
    LogPeer(kPeerAcceptFailed, kWarn, pstRequester->stInfo.pCrrTkn, "refused",
            "refused " + sPeer + ": " + sWhy + (bTold ? "; told in a DRDA reply" : "") + "; accepting again shortly",
            {Str("peer", sPeer), Str("end", "resources")});
    usleep(kAcceptRetryMs * 1000);
}

void Relay::CountRefused(int iEndSlot)
{
    if (pstMetrics_)
        MetricShard::Add(pstMetrics_->Shard()->aulEnded[iEndSlot]);
    stTotals_.Refused();
}

/* A failed accept leaves the listener open: out of descriptors, say,
 * the relay waits a little and accepts again, and tells of it at most
 * once a second. */
bool Relay::KeepAccepting(SckConnEnv *pstConn)
{
    const FailureTexts stTexts = TakeFailure(pstConn);
    uint64_t ulCount = 0;
    {
        std::lock_guard<std::mutex> stLock(mAcceptFailed_);
        ++ulAcceptFailed_;
        if (NowMs() >= dAcceptFailedShown_ + 1000) {
            dAcceptFailedShown_ = NowMs();
            ulCount = ulAcceptFailed_;
            ulAcceptFailed_ = 0;
        }
    }
    if (ulCount != 0)
        Log(kWarn, "", "accept-failed",
            "QSckAccpt failed (" + stTexts.sMsg + " / " + stTexts.sStep + "), " + std::to_string((Count)ulCount) +
                " times since the last such line; accepting again",
            {Str("text", stTexts.sMsg), Str("step", stTexts.sStep), Num("times", (Count)ulCount)});
    usleep(kAcceptRetryMs * 1000);
    return true;
}

bool Relay::Allowed(const RelaySettings &stSet, const std::string &sToken, const std::string &sPeer,
                    uint32_t ulAddr)
{
    for (const PeerRange &stRange : stSet.aAllow)
        if (ulAddr != 0 && stRange.Holds(ulAddr))
            return true;
    std::string sRanges;
    for (const PeerRange &stRange : stSet.aAllow)
        sRanges += (sRanges.empty() ? "" : ", ") + RangeText(stRange);
    LogPeer(kPeerAllow, kWarn, sToken, "refused", "refused " + sPeer + ": not in the admitted ranges (" + sRanges + ")",
        {Str("peer", sPeer), Str("end", "allow")});
    CountRefused(QHST_END_ALLOW);
    return false;
}
