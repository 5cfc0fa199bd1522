/*
 * The relay's connections: the list of those open, their stop, their
 * figures.
 */
#include "relay.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "qhst_xfer.h"
#include "relay_conn.h"
#include "relay_log.h"
#include "server_connect.h"

namespace {

const char *const kSideName[2] = {"requester", "server"};

/* How long a requester is given to take the last bytes sent to it. */
const int kDeliverMs = 500;

} // namespace

void ResetOnClose(QSOCKET tSocket)
{
    struct linger stLinger = {1, 0};
    (void)setsockopt((int)tSocket, SOL_SOCKET, SO_LINGER, &stLinger, sizeof stLinger);
}

/* The requester's socket, before its release (a close that is a reset,
 * set at its admission): where the server ended the connection, what the
 * requester must still read (the server's last replies, a refusal) is
 * given up to kDeliverMs to be taken first.  A dropped or stopped
 * requester gets the reset at once. */
void DeliverLastBytes(QSOCKET tSocket, RelayEnd eEnd)
{
    if (!QSCK_IS_SOCKET(tSocket) ||
        (eEnd != kEndServer && eEnd != kEndNoServer && eEnd != kEndConnect && eEnd != kEndRefused))
        return;
    int iUnsent = 0;
    for (double dEnd = NowMs() + kDeliverMs;
         ioctl((int)tSocket, SIOCOUTQ, &iUnsent) == 0 && iUnsent > 0 && NowMs() < dEnd;)
        usleep(5 * 1000);
}

void WakeRequesterSide(QSOCKET tSocket)
{
    int iUnsent = 0;
    (void)shutdown((int)tSocket, SHUT_RD);
    if (ioctl((int)tSocket, SIOCOUTQ, &iUnsent) == 0 && iUnsent > 0)
        (void)shutdown((int)tSocket, SHUT_WR);
}

const char *FromSide(RelayWay eWay)
{
    return kSideName[eWay];
}

const char *ToSide(RelayWay eWay)
{
    return kSideName[1 - eWay];
}

void RelayFlow::Add(const RelayFlow &stOther)
{
    ulSegments += stOther.ulSegments;
    ulBytes += stOther.ulBytes;
    ulChains += stOther.ulChains;
    ulLargest = std::max(ulLargest, stOther.ulLargest);
    ulContinued += stOther.ulContinued;
}

namespace {

/* Without --allow, loopback only. */
std::shared_ptr<const RelaySettings> WithDefaults(const RelaySettings &stSet)
{
    std::shared_ptr<RelaySettings> pstSet = std::make_shared<RelaySettings>(stSet);
    if (pstSet->aAllow.empty()) {
        PeerRange stLoopback;
        (void)ParsePeerRange("127.0.0.0/8", &stLoopback);
        pstSet->aAllow.push_back(stLoopback);
    }
    return pstSet;
}

} // namespace

Relay::Relay(const RelaySettings &stSet, DoneFn fnDone)
    : AcceptPool(stSet.sPort, stSet.iWorkers), pstSet_(WithDefaults(stSet)), fnDone_(std::move(fnDone)),
      pstServers_(new ServerPool(*pstSet_)),
      pstMetrics_(stSet.sMetrics.empty() ? nullptr : new RelayMetrics)
{
}

void Relay::StartChecks()
{
    pstServers_->Start();
}

std::shared_ptr<const RelaySettings> Relay::Settings() const
{
    std::lock_guard<std::mutex> stLock(mSet_);
    return pstSet_;
}

void Relay::Reload(const RelaySettings &stNew)
{
    std::shared_ptr<const RelaySettings> pstOld = Settings();
    RelaySettings stKept = stNew;
    std::string sIgnored;
    auto fnKeep = [&](bool bSame, const char *pzWhat) {
        if (!bSame)
            sIgnored += std::string(sIgnored.empty() ? "" : ", ") + pzWhat;
    };
    fnKeep(stNew.sPort == pstOld->sPort, "the port");
    bool bSameServers = stNew.aServers.size() == pstOld->aServers.size();
    for (size_t i = 0; bSameServers && i < stNew.aServers.size(); ++i)
        bSameServers = stNew.aServers[i].Text() == pstOld->aServers[i].Text();
    fnKeep(bSameServers && stNew.iCheckSec == pstOld->iCheckSec && stNew.iFall == pstOld->iFall &&
               stNew.iRise == pstOld->iRise && stNew.bBalanceLeast == pstOld->bBalanceLeast,
           "the servers or their checks");
    fnKeep(stNew.iWorkers == pstOld->iWorkers, "the workers");
    fnKeep(stNew.sTrace == pstOld->sTrace, "the trace's file");
    fnKeep(stNew.bNoDelay == pstOld->bNoDelay, "TCP_NODELAY");
    fnKeep(stNew.sMetrics == pstOld->sMetrics, "the metrics' address");
    stKept.sPort = pstOld->sPort;
    stKept.sServerHost = pstOld->sServerHost;
    stKept.sServerPort = pstOld->sServerPort;
    stKept.aServers = pstOld->aServers;
    stKept.iCheckSec = pstOld->iCheckSec;
    stKept.iFall = pstOld->iFall;
    stKept.iRise = pstOld->iRise;
    stKept.bBalanceLeast = pstOld->bBalanceLeast;
    stKept.iWorkers = pstOld->iWorkers;
    stKept.sTrace = pstOld->sTrace;
    stKept.bNoDelay = pstOld->bNoDelay;
    stKept.sMetrics = pstOld->sMetrics;
    if (!sIgnored.empty())
        Log(kWarn, "", "reload-ignored",
            "reload: " + sIgnored + " changed; a restart takes that, kept as it was",
            {Str("ignored", sIgnored)});
    std::shared_ptr<const RelaySettings> pstNew = WithDefaults(stKept);
    {
        std::lock_guard<std::mutex> stLock(mSet_);
        pstSet_ = pstNew;
    }
}

Relay::~Relay()
{
    pstServers_->Stop();
    StopAccepting();
    Join();
    (void)CloseAll();
    Tidy();
    stTrace_.Close();
}

bool Relay::OpenTrace(std::string *psWhy)
{
    const std::string sTrace = Settings()->sTrace;
    return sTrace.empty() || stTrace_.Open(sTrace, psWhy);
}

RelayTotals Relay::Totals() const
{
    std::lock_guard<std::mutex> stLock(mTotals_);
    return stTotals_;
}

void Relay::Tidy()
{
    std::vector<pthread_t> aEnded;
    {
        std::lock_guard<std::mutex> stLock(mConns_);
        aEnded.swap(aEnded_);
    }
    for (pthread_t tThread : aEnded)
        pthread_join(tThread, nullptr);
    stTrace_.Flush();
}

bool Relay::WaitForNone(int iWaitMs)
{
    std::unique_lock<std::mutex> stLock(mConns_);
    return cvConns_.wait_for(stLock, std::chrono::milliseconds(iWaitMs),
                             [this] { return aConns_.empty(); });
}

int Relay::CloseAll()
{
    int iCount = 0;
    {
        std::unique_lock<std::mutex> stLock(mConns_);
        bClosing_ = true;
        for (RelayConn *pstConn : aConns_)
            ShutConn(pstConn);
        iCount = (int)aConns_.size();
        while (!cvConns_.wait_for(stLock, std::chrono::milliseconds(kInterruptAgainMs),
                                  [this] { return aConns_.empty(); }))
            for (RelayConn *pstConn : aConns_)
                if (pstConn->bConnecting)
                    InterruptConnect(pstConn->tMain);
    }
    Tidy();
    return iCount;
}

/* Under mConns_. */
void Relay::ShutConn(RelayConn *pstConn)
{
    pstConn->bShut = true;
    if (QSCK_IS_SOCKET(pstConn->atLive[0]))
        WakeRequesterSide(pstConn->atLive[0]);
    if (QSCK_IS_SOCKET(pstConn->atLive[1]))
        (void)shutdown((int)pstConn->atLive[1], SHUT_RDWR);
    if (pstConn->bConnecting)
        InterruptConnect(pstConn->tMain);
}

bool Relay::Register(RelayConn *pstConn, int iSlot, QSOCKET tSocket)
{
    std::lock_guard<std::mutex> stLock(mConns_);
    pstConn->atLive[iSlot] = tSocket;
    return !pstConn->bShut;
}

bool Relay::MarkConnecting(RelayConn *pstConn, bool bIn)
{
    std::lock_guard<std::mutex> stLock(mConns_);
    pstConn->bConnecting = bIn;
    pstConn->tMain = pthread_self();
    return !pstConn->bShut;
}

void Relay::Finish(RelayConn *pstConn, bool bOwnThread)
{
    {
        std::lock_guard<std::mutex> stLock(mConns_);
        pstConn->atLive[0] = pstConn->atLive[1] = QSCK_NO_SOCKET;
    }
    const RelayEnd eEnd = pstConn->EndCause();
    if (pstConn->iServer >= 0)
        pstServers_->Closed((size_t)pstConn->iServer);
    DeliverLastBytes(pstConn->stRequester.stConn.tSocket, eEnd);
    (void)g_stSck.QSckClose(nullptr, &pstConn->stServer.stConn);
    (void)g_stSck.QSckClose(nullptr, &pstConn->stRequester.stConn);
    RelayedConn stDone;
    stDone.sToken = pstConn->sToken;
    stDone.sPeer = pstConn->sPeer;
    if (pstConn->iServer >= 0) {
        const ServerAddr &stAddr = pstServers_->Servers()[(size_t)pstConn->iServer];
        stDone.sServer = stAddr.sHost + " port " + stAddr.sPort;
    }
    stDone.dSeconds = (NowMs() - pstConn->dAcceptedMs) / 1000.0;
    stDone.eEnd = eEnd;
    stDone.sEnd = pstConn->EndText();
    for (int i = 0; i < 2; ++i)
        stDone.astWay[i] = pstConn->astPump[i].Flow();
    if (pstConn->bRefusing) {
        Log(kInfo, stDone.sToken, "refusal",
            stDone.eEnd == kEndRefused ? "refusal told to the requester in a DRDA reply"
                                       : "refusal not told: " + stDone.sEnd,
            {Str("why", stDone.sEnd)});
    } else {
        if (MetricShard *pstShard = pstConn->apstShard[kToServer]) {
            MetricShard::Add(pstShard->aulEnded[eEnd]);
            MetricShard::Add(pstShard->ulClosed);
        }
        {
            std::lock_guard<std::mutex> stLock(mTotals_);
            --stTotals_.ulOpen;
            ++stTotals_.ulEnded;
            stTotals_.ulTimedOut += IsTimeOut(stDone.eEnd) ? 1 : 0;
            for (int i = 0; i < 2; ++i)
                stTotals_.astWay[i].Add(stDone.astWay[i]);
        }
        fnDone_(stDone);
    }
    {
        std::lock_guard<std::mutex> stLock(mConns_);
        iRefusing_ -= pstConn->bRefusing ? 1 : 0;
        aConns_.remove(pstConn);
        if (bOwnThread)
            aEnded_.push_back(pthread_self());
        cvConns_.notify_all();
    }
    delete pstConn;
}
