/*
 * The servers' health checks, their names and the choice of a server.
 */
#include "server_pool.h"

#include <errno.h>
#include <math.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "qhst_drda.h"
#include "qhst_mod.h"
#include "qhst_xfer.h"
#include "relay_log.h"

namespace {

double WallSeconds()
{
    struct timeval stNow;
    gettimeofday(&stNow, nullptr);
    return (double)stNow.tv_sec + stNow.tv_usec / 1e6;
}

/* A send that the server does not take before dEndMs fails. */
void SendBefore(QSOCKET tSocket, double dEndMs)
{
    const long long llLeftUs = std::max(1000LL, (long long)((dEndMs - NowMs()) * 1000));
    struct timeval stLimit = {(time_t)(llLeftUs / 1000000), (suseconds_t)(llLeftUs % 1000000)};
    (void)setsockopt((int)tSocket, SOL_SOCKET, SO_SNDTIMEO, &stLimit, sizeof stLimit);
}

bool IsLocalErrno(int iErrno)
{
    return iErrno == ENOMEM || iErrno == ENOBUFS;
}

} // namespace

ServerPool::ServerPool(const RelaySettings &stSet)
    : aServers_(stSet.aServers), bLeast_(stSet.bBalanceLeast), bCheckAlone_(!stSet.sMetrics.empty()),
      iIntervalSec_(stSet.iCheckSec),
      iFall_(stSet.iFall), iRise_(stSet.iRise), iTimeoutSec_(stSet.iConnectSec)
{
    for (size_t i = 0; i < aServers_.size(); ++i)
        apState_.emplace_back(new State);
    /* Every name at once: the start waits for the slowest, not their sum. */
    std::vector<std::shared_ptr<NameLookup>> apLookup;
    for (const ServerAddr &stAddr : aServers_)
        apLookup.push_back(NameLookup::Start(stAddr.sHost));
    const double dEndMs = NowMs() + iTimeoutSec_ * 1000.0;
    for (size_t i = 0; i < aServers_.size(); ++i) {
        State &stState = *apState_[i];
        const ServerAddr &stAddr = aServers_[i];
        std::string sWhy;
        bool bLocal = false;
        if (!PortNumber(stAddr.sPort, &stState.sPort, &sWhy)) {
            stState.sPort.clear();
        } else if (!apLookup[i]->Wait(dEndMs)) {
            sWhy = "the name '" + stAddr.sHost + "' has no answer from the resolver within " +
                   std::to_string(iTimeoutSec_) + " s";
        } else if (!apLookup[i]->Found(&stState.sAddr, &sWhy, &bLocal)) {
            sWhy = "the name '" + stAddr.sHost + "' does not resolve: " + sWhy;
        }
        if (sWhy.empty())
            continue;
        stState.sWhy = sWhy;
        stState.bUp = false;
        Log(kWarn, "", "server-down",
            "server " + stAddr.Text() + " is down from the start: " + sWhy +
                "; its checks look it up again",
            {Str("server", stAddr.Text()), Str("why", sWhy)});
    }
}

ServerPool::~ServerPool()
{
    Stop();
}

void ServerPool::Start()
{
    std::lock_guard<std::mutex> stLock(mStop_);
    for (size_t i = 0; i < aServers_.size(); ++i) {
        /* One server is tried for every requester, as it is: there is no
         * other to turn to.  Its checks only tell its state; its name is
         * looked up again all the same. */
        const bool bCheck = aServers_.size() > 1 || bCheckAlone_;
        if (!bCheck && IsDottedAddress(aServers_[i].sHost) && !apState_[i]->sPort.empty())
            continue;
        apState_[i]->tChecker = std::thread([this, i, bCheck] { CheckLoop(i, bCheck); });
    }
}

/* Checks under way are cut short, or a stop would wait for a mute
 * server's answer, up to the connect time-out: a lookup is cancelled,
 * and the signal makes a connect or a wait for the reply return.  It is
 * sent again until each thread is out, as one landing just before the
 * call would be lost. */
void ServerPool::Stop()
{
    std::unique_lock<std::mutex> stLock(mStop_);
    bStop_ = true;
    for (const std::unique_ptr<State> &pstState : apState_)
        if (pstState->pstLookup)
            pstState->pstLookup->Cancel();
    cvStop_.notify_all();
    const auto AllOut = [this] {
        for (const std::unique_ptr<State> &pstState : apState_)
            if (pstState->tChecker.joinable() && !pstState->bDone)
                return false;
        return true;
    };
    while (!AllOut()) {
        for (const std::unique_ptr<State> &pstState : apState_)
            if (pstState->tChecker.joinable() && !pstState->bDone)
                InterruptConnect(pstState->tChecker.native_handle());
        (void)cvStop_.wait_for(stLock, std::chrono::milliseconds(kInterruptAgainMs), AllOut);
    }
    stLock.unlock();
    for (const std::unique_ptr<State> &pstState : apState_)
        if (pstState->tChecker.joinable())
            pstState->tChecker.join();
}

bool ServerPool::Stopping()
{
    std::lock_guard<std::mutex> stLock(mStop_);
    return bStop_;
}

void ServerPool::Pause(size_t i, int iMs)
{
    State &stState = *apState_[i];
    std::unique_lock<std::mutex> stLock(mStop_);
    cvStop_.wait_for(stLock, std::chrono::milliseconds(iMs),
                     [this, &stState] { return bStop_ || stState.bResolveNow; });
    stState.bResolveNow = false;
}

void ServerPool::ResolveAgain()
{
    std::lock_guard<std::mutex> stLock(mStop_);
    for (const std::unique_ptr<State> &pstState : apState_)
        pstState->bResolveNow = true;
    cvStop_.notify_all();
}

void ServerPool::CheckLoop(size_t i, bool bCheck)
{
    while (!Stopping()) {
        std::string sWhy;
        bool bLocal = false;
        bool bGood = false;
        if (bCheck)
            bGood = CheckOne(i, &sWhy, &bLocal);
        else
            (void)Resolve(i, NowMs() + iTimeoutSec_ * 1000.0, &sWhy, &bLocal);
        if (Stopping())
            break; /* cut short: it tells nothing of the server */
        if (bCheck && !bLocal)
            Counted(i, bGood, sWhy);
        else if (bCheck)
            Log(kWarn, "", "check-skipped",
                "server " + aServers_[i].Text() + " not checked: the relay is short of means (" + sWhy +
                    "); not counted against it",
                {Str("server", aServers_[i].Text()), Str("why", sWhy)});
        Pause(i, iIntervalSec_ * 1000);
    }
    std::lock_guard<std::mutex> stLock(mStop_);
    apState_[i]->bDone = true;
    cvStop_.notify_all();
}

std::vector<ServerSample> ServerPool::Samples() const
{
    std::vector<ServerSample> aSamples;
    for (size_t i = 0; i < aServers_.size(); ++i) {
        const State &stState = *apState_[i];
        ServerSample stSample;
        stSample.sName = aServers_[i].Text();
        stSample.bUp = stState.bUp.load();
        stSample.ulChecks = stState.ulChecks.load();
        stSample.ulFailed = stState.ulFailed.load();
        stSample.ulConnectFailed = stState.ulConnectFailed.load();
        stSample.dLastCheck = stState.dLastCheck.load();
        stSample.iOpen = stState.iOpen.load();
        aSamples.push_back(stSample);
    }
    return aSamples;
}

bool ServerPool::AnyUp() const
{
    for (const std::unique_ptr<State> &pstState : apState_)
        if (pstState->bUp.load())
            return true;
    return false;
}

int ServerPool::Choose(const std::vector<size_t> &aTried)
{
    const auto Tried = [&aTried](size_t i) {
        return std::find(aTried.begin(), aTried.end(), i) != aTried.end();
    };
    if (aServers_.size() == 1) {
        if (!aTried.empty())
            return -1;
        apState_[0]->iOpen.fetch_add(1);
        return 0;
    }
    std::lock_guard<std::mutex> stLock(mChoose_);
    int iBest = -1;
    for (size_t i = 0; i < aServers_.size(); ++i) {
        if (!apState_[i]->bUp.load() || Tried(i))
            continue;
        if (iBest < 0) {
            iBest = (int)i;
            if (!bLeast_)
                break;
        } else if (Open(i) < Open((size_t)iBest)) {
            iBest = (int)i;
        }
    }
    if (iBest >= 0)
        apState_[(size_t)iBest]->iOpen.fetch_add(1);
    return iBest;
}

ServerTarget ServerPool::Target(size_t i) const
{
    const State &stState = *apState_[i];
    std::lock_guard<std::mutex> stLock(stState.mCount);
    ServerTarget stTarget;
    if (!stState.sAddr.empty() && !stState.sPort.empty()) {
        stTarget.sHost = stState.sAddr;
        stTarget.sPort = stState.sPort;
    } else {
        stTarget.sWhy = stState.sWhy;
    }
    return stTarget;
}

void ServerPool::MarkDown(size_t i, const std::string &sCount, const std::string &sWhy)
{
    State &stState = *apState_[i];
    const std::string sName = aServers_[i].Text();
    stState.bUp = false;
    /* Up again only through as many good checks in a row as --rise asks
     * from now on, and with a clean count of requesters' failures. */
    stState.iGoodInRow = 0;
    stState.iConnectFailedInRow = 0;
    Log(kWarn, "", "server-down", "server " + sName + " is down after " + sCount + ": " + sWhy,
        {Str("server", sName), Str("why", sWhy)});
}

void ServerPool::Report(size_t i, ConnectOutcome eOutcome, const std::string &sWhy)
{
    if (eOutcome == kConnectLocalShortage)
        return;
    State &stState = *apState_[i];
    std::lock_guard<std::mutex> stLock(stState.mCount);
    if (eOutcome == kConnectGood) {
        stState.iConnectFailedInRow = 0;
        return;
    }
    stState.ulConnectFailed.fetch_add(1);
    ++stState.iConnectFailedInRow;
    if (stState.bUp && stState.iConnectFailedInRow >= iFall_)
        MarkDown(i, std::to_string(stState.iConnectFailedInRow) + " failed connects of requesters", sWhy);
}

void ServerPool::Counted(size_t i, bool bGood, const std::string &sWhy)
{
    State &stState = *apState_[i];
    std::lock_guard<std::mutex> stLock(stState.mCount);
    stState.ulChecks.fetch_add(1);
    stState.ulFailed.fetch_add(bGood ? 0 : 1);
    stState.dLastCheck.store(WallSeconds());
    stState.iGoodInRow = bGood ? stState.iGoodInRow + 1 : 0;
    stState.iFailedInRow = bGood ? 0 : stState.iFailedInRow + 1;
    if (stState.bUp && stState.iFailedInRow >= iFall_) {
        MarkDown(i, std::to_string(stState.iFailedInRow) + " failed checks", sWhy);
    } else if (!stState.bUp && stState.iGoodInRow >= iRise_) {
        const std::string sName = aServers_[i].Text();
        stState.bUp = true;
        stState.iConnectFailedInRow = 0;
        Log(kInfo, "", "server-up",
            "server " + sName + " is up again after " + std::to_string(stState.iGoodInRow) + " good checks",
            {Str("server", sName)});
    }
}

/* The lookup is made on a thread of its own (see server_resolve.h), so
 * that this one leaves it at the deadline or at a stop. */
bool ServerPool::Resolve(size_t i, double dEndMs, std::string *psWhy, bool *pbLocal)
{
    State &stState = *apState_[i];
    const ServerAddr &stAddr = aServers_[i];
    std::string sPort;
    if (!PortNumber(stAddr.sPort, &sPort, psWhy))
        return false;
    std::shared_ptr<NameLookup> pstLookup = NameLookup::Start(stAddr.sHost);
    {
        std::lock_guard<std::mutex> stLock(mStop_);
        if (bStop_)
            return false;
        stState.pstLookup = pstLookup;
    }
    const bool bAnswered = pstLookup->Wait(dEndMs);
    {
        std::lock_guard<std::mutex> stLock(mStop_);
        stState.pstLookup.reset();
    }
    std::string sAddr;
    if (!bAnswered) {
        *psWhy = "the name '" + stAddr.sHost + "' has no answer from the resolver within " +
                 std::to_string(iTimeoutSec_) + " s";
        return false;
    }
    if (!pstLookup->Found(&sAddr, psWhy, pbLocal)) {
        *psWhy = "the name '" + stAddr.sHost + "' does not resolve: " + *psWhy;
        return false;
    }
    std::lock_guard<std::mutex> stLock(stState.mCount);
    if (!stState.sAddr.empty() && stState.sAddr != sAddr)
        Log(kInfo, "", "server-address",
            "server " + stAddr.Text() + ": '" + stAddr.sHost + "' is " + sAddr + " now, " + stState.sAddr +
                " before",
            {Str("server", stAddr.Text()), Str("address", sAddr)});
    stState.sAddr = sAddr;
    stState.sPort = sPort;
    stState.sWhy.clear();
    return true;
}

namespace {

/* One segment (its length counts itself) from tSocket before dEndMs,
 * read with the relay's own poll and receive, so that the deadline bounds
 * it whole however the bytes come.  fnStopping ends it when a signal
 * has woken the wait for a stop. */
template <typename F>
bool ReadReplyBefore(QSOCKET tSocket, double dEndMs, int iTimeoutSec, Bytes *pacSeg, std::string *psWhy,
                     bool *pbLocal, F fnStopping)
{
    pacSeg->assign(2, 0);
    size_t ulGot = 0, ulWant = 2;
    while (ulGot < ulWant) {
        const double dLeftMs = dEndMs - NowMs();
        if (dLeftMs <= 0) {
            *psWhy = "no whole EXCSATRD within " + std::to_string(iTimeoutSec) + " s (" +
                     std::to_string(ulGot) + " bytes came)";
            return false;
        }
        struct pollfd stPoll = {(int)tSocket, POLLIN, 0};
        const int iReady = poll(&stPoll, 1, (int)ceil(dLeftMs));
        if (iReady < 0 && errno == EINTR) {
            if (fnStopping())
                return false;
            continue;
        }
        if (iReady < 0) {
            *pbLocal = IsLocalErrno(errno);
            *psWhy = std::string("no EXCSATRD: ") + strerror(errno);
            return false;
        }
        if (iReady == 0)
            continue;
        const ssize_t lGot = recv((int)tSocket, pacSeg->data() + ulGot, ulWant - ulGot, 0);
        if (lGot == 0) {
            *psWhy = "no EXCSATRD: the server closed the connection";
            return false;
        }
        if (lGot < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            *pbLocal = IsLocalErrno(errno);
            *psWhy = std::string("no EXCSATRD: ") + strerror(errno);
            return false;
        }
        ulGot += (size_t)lGot;
        if (ulWant == 2 && ulGot == 2) {
            ulWant = ((size_t)(*pacSeg)[0] << 8) | (*pacSeg)[1];
            if (ulWant < 6) {
                *psWhy = "no EXCSATRD: a segment of " + std::to_string(ulWant) + " bytes";
                return false;
            }
            pacSeg->resize(ulWant);
        }
    }
    return true;
}

} // namespace

/* Its name looked up, the connect, EXCSAT through the module and its
 * EXCSATRD, all within the connect time-out. */
bool ServerPool::CheckOne(size_t i, std::string *psWhy, bool *pbLocal)
{
    const double dEndMs = NowMs() + iTimeoutSec_ * 1000.0;
    if (!Resolve(i, dEndMs, psWhy, pbLocal))
        return false;
    const ServerTarget stTarget = Target(i);
    HostConn stHost(stTarget.sPort);
    SckConnEnv *pstConn = &stHost.stConn;
    bool bTimedOut = false;
    QELINT32 iRc = ConnectBefore(pstConn, g_pzLocalName, stTarget.sHost.c_str(), &stHost.stInfo, dEndMs,
                                 &bTimedOut);
    bool bGood = false;
    if (iRc != QSCK_OK) {
        const FailureTexts stTexts = TakeFailure(pstConn);
        const ConnectOutcome eOutcome = ClassifyConnect(iRc, stTexts, bTimedOut);
        *pbLocal = eOutcome == kConnectLocalShortage;
        *psWhy = eOutcome == kConnectTimedOut ? "no answer to the connect within " +
                                                     std::to_string(iTimeoutSec_) + " s"
                                               : stTexts.sMsg + " /" + stTexts.sStep;
    } else {
        SendBefore(pstConn->tSocket, dEndMs);
        Bytes acSeg;
        if ((iRc = SendExcsat(pstConn, "qelhost-relay", "check")) != QSCK_OK ||
            (iRc = g_stSck.QSckSendp(pstConn, nullptr, 0)) != QSCK_OK) {
            const FailureTexts stTexts = TakeFailure(pstConn);
            *pbLocal = IsLocalShortage(stTexts);
            *psWhy = "EXCSAT not sent: " + stTexts.sMsg + " /" + stTexts.sStep;
        } else if (ReadReplyBefore(pstConn->tSocket, dEndMs, iTimeoutSec_, &acSeg, psWhy, pbLocal,
                                   [this] { return Stopping(); })) {
            ServerAttributes stAttr;
            bGood = ParseExcsatrd(acSeg.data(), (QELINT32)acSeg.size(), &stAttr, psWhy);
        }
    }
    (void)g_stSck.QSckClose(nullptr, pstConn);
    return bGood;
}
