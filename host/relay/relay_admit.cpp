/*
 * Admission: in an accepting worker, the peer's address is checked and
 * the connection counted against the limit, then handed to a thread of
 * its own.  What is refused is closed at once, with a line that says why.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "qhst_xfer.h"
#include "relay.h"
#include "relay_conn.h"
#include "relay_log.h"

namespace {

const int kAcceptRetryMs = 50;

/* Requesters refused by the connection limit that are told so in a DRDA
 * reply at once; past it, a refused requester is closed at once. */
const int kRefusalsAtOnce = 16;

/* The connection's own thread: the first DSS, the connect and the
 * requester's direction.  A small stack lets a 32-bit relay hold the
 * default thousand connections, two threads each. */
const size_t kConnStack = 256u << 10;

typedef unsigned long long Count; /* for printf */

/* "127.0.0.1 port 40312", and the address in host order. */
std::string PeerOf(QSOCKET tSocket, uint32_t *pulAddr)
{
    struct sockaddr_in stAddr;
    socklen_t ulLen = sizeof stAddr;
    memset(&stAddr, 0, sizeof stAddr);
    *pulAddr = 0;
    if (getpeername((int)tSocket, (struct sockaddr *)&stAddr, &ulLen) != 0 ||
        stAddr.sin_family != AF_INET)
        return "an unknown peer";
    char acAddr[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &stAddr.sin_addr, acAddr, sizeof acAddr);
    *pulAddr = ntohl(stAddr.sin_addr.s_addr);
    return std::string(acAddr) + " port " + std::to_string(ntohs(stAddr.sin_port));
}

} // namespace

void Relay::Handle(HostConn *pstRequester)
{
    /* Whoever closes it, and even when the relay is killed, the close is
     * a reset: no TIME_WAIT stays on the listener's port to keep a relay
     * started again from binding it. */
    ResetOnClose(pstRequester->stConn.tSocket);
    uint32_t ulAddr = 0;
    const std::string sPeer = PeerOf(pstRequester->stConn.tSocket, &ulAddr);
    std::shared_ptr<const RelaySettings> pstSet = Settings();
    if (!Admit(*pstRequester, *pstSet, sPeer, ulAddr))
        return;
    RelayConn *pstConn = new RelayConn(this, pstSet);
    pstConn->stRequester.stConn = pstRequester->stConn;
    pstConn->stRequester.stInfo = pstRequester->stInfo;
    memset(&pstRequester->stConn, 0, sizeof pstRequester->stConn);
    pstConn->sPeer = sPeer;
    pstConn->sToken = pstConn->stRequester.stInfo.pCrrTkn;
    pstConn->dAcceptedMs = NowMs();
    pstConn->atLive[0] = pstConn->stRequester.stConn.tSocket;

    std::string sWhy;
    {
        std::lock_guard<std::mutex> stLock(mConns_);
        const int iRelayed = (int)aConns_.size() - iRefusing_;
        if (bClosing_ || Stopping()) {
            sWhy = "the relay is stopping";
        } else if (iRelayed >= pstSet->iMaxConns) {
            sWhy = std::to_string(iRelayed) + " connections are open, the most --max-connections allows";
            if (iRefusing_ < kRefusalsAtOnce) {
                ++iRefusing_;
                pstConn->bRefusing = true;
                pstConn->sRefusal = "relay: " + std::to_string(iRelayed) +
                                    " connections are open, the most it allows";
                aConns_.push_back(pstConn);
            }
        } else {
            aConns_.push_back(pstConn);
        }
    }
    if (pstConn->bRefusing) {
        Log(kWarn, pstConn->sToken, "refused", "refused " + sPeer + ": " + sWhy,
            {Str("peer", sPeer), Str("end", "limit")});
        Refuse((int)kEndRefused);
        StartConn(pstConn);
        return;
    }
    if (sWhy.empty()) {
        Log(kInfo, pstConn->sToken, "admitted", "conn admitted from " + sPeer, {Str("peer", sPeer)});
        StartConn(pstConn);
        return;
    }
    Log(kWarn, pstConn->sToken, "refused", "refused " + sPeer + ": " + sWhy,
        {Str("peer", sPeer), Str("end", "limit")});
    Refuse((int)kEndRefused);
    (void)g_stSck.QSckClose(nullptr, &pstConn->stRequester.stConn);
    delete pstConn;
}

void Relay::Refuse(int iEndSlot)
{
    if (pstMetrics_)
        MetricShard::Add(pstMetrics_->Shard()->aulEnded[iEndSlot]);
    std::lock_guard<std::mutex> stLock(mTotals_);
    ++stTotals_.ulRefused;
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
            "QSckAccpt failed (" + stTexts.sMsg + " / " + stTexts.sStep + "), " +
                std::to_string((Count)ulCount) + " times since the last such line; accepting again",
            {Str("text", stTexts.sMsg), Str("step", stTexts.sStep), Num("times", (Count)ulCount)});
    usleep(kAcceptRetryMs * 1000);
    return true;
}

bool Relay::Admit(const HostConn &stRequester, const RelaySettings &stSet, const std::string &sPeer,
                  uint32_t ulAddr)
{
    for (const PeerRange &stRange : stSet.aAllow)
        if (ulAddr != 0 && stRange.Holds(ulAddr))
            return true;
    std::string sRanges;
    for (const PeerRange &stRange : stSet.aAllow)
        sRanges += (sRanges.empty() ? "" : ", ") + RangeText(stRange);
    Log(kWarn, stRequester.stInfo.pCrrTkn, "refused",
        "refused " + sPeer + ": not in the admitted ranges (" + sRanges + ")",
        {Str("peer", sPeer), Str("end", "allow")});
    Refuse(QHST_END_ALLOW);
    return false;
}

void Relay::StartConn(RelayConn *pstConn)
{
    if (!pstConn->bRefusing) {
        if (MetricShard *pstShard = pstConn->apstShard[kToServer])
            MetricShard::Add(pstShard->ulOpened);
        std::lock_guard<std::mutex> stLock(mTotals_);
        ++stTotals_.ulOpen;
    }
    pthread_t tThread;
    const int iRc = StartThread(RelayConnMain, pstConn, kConnStack, &tThread);
    if (iRc == 0)
        return;
    pstConn->End(kEndFailed, std::string("no thread for it: ") + strerror(iRc));
    Finish(pstConn, false);
}
