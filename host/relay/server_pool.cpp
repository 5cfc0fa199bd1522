/*
 * The servers' health checks and the choice of a server.
 */
#include "server_pool.h"

#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "qhst_drda.h"
#include "qhst_mod.h"
#include "qhst_xfer.h"
#include "relay_log.h"
#include "server_connect.h"

namespace {

// Runs one thread that probes the servers in turn and keeps for each an up flag, check counts and
// a count of open connections. CheckAll feeds the results of CheckOne into the flag, and Choose
// picks among the servers whose flag is up. The flag and the counts are atomics, so they are read
// without a lock; one mutex serializes choices, another guards the stop handshake. An index
// returned by Choose has already raised that server's open count, so the caller owes one Closed
// for it.
double WallSeconds()
{
    struct timeval stNow;
    gettimeofday(&stNow, nullptr);
    return (double)stNow.tv_sec + stNow.tv_usec / 1e6;
}

} // namespace

ServerPool::ServerPool(const RelaySettings &stSet)
    : aServers_(stSet.aServers), bLeast_(stSet.bBalanceLeast), bCheckAlone_(!stSet.sMetrics.empty()),
      iIntervalSec_(stSet.iCheckSec),
      iFall_(stSet.iFall), iRise_(stSet.iRise), iTimeoutSec_(stSet.iConnectSec)
{
    // State holds atomics, which can be neither copied nor moved, so the vector keeps pointers.
    // Index i means the same server here and in aServers_.
    for (size_t i = 0; i < aServers_.size(); ++i)
        apState_.emplace_back(new State);
}

ServerPool::~ServerPool()
{
    Stop();
}

void ServerPool::Start()
{
    /* One server is tried for every requester, as it is: there is no
     * other to turn to.  Its checks only tell its state. */
    if (aServers_.empty() || (aServers_.size() == 1 && !bCheckAlone_))
        return;
    // The first round runs at once, before any wait. The lock is dropped around CheckAll because
    // Stopping takes the same mutex, and so that Stop can set its flag during a check.
    tChecker_ = std::thread([this] {
        std::unique_lock<std::mutex> stLock(mStop_);
        while (!bStop_) {
            stLock.unlock();
            CheckAll();
            stLock.lock();
            cvStop_.wait_for(stLock, std::chrono::seconds(iIntervalSec_), [this] { return bStop_; });
        }
        // Set under the lock, so Stop cannot miss it between testing the flag and going to sleep.
        bCheckerDone_ = true;
        stLock.unlock();
        cvStop_.notify_all();
    });
}

/* A check under way is cut short, or a stop would wait for a mute
 * server's answer, up to the connect time-out twice over: the signal
 * makes its connect or receive return.  It is sent again until the
 * thread is out, as one landing just before the call would be lost. */
void ServerPool::Stop()
{
    std::unique_lock<std::mutex> stLock(mStop_);
    bStop_ = true;
    cvStop_.notify_all();
    if (!tChecker_.joinable())
        return;
    // The checker cannot finish before bStop_ is set, and the lock is held since then, so the
    // first signal finds a live thread. The wait releases the lock, which the checker needs to see
    // the flag and to report itself out.
    do
        InterruptConnect(tChecker_.native_handle());
    while (!cvStop_.wait_for(stLock, std::chrono::milliseconds(kInterruptAgainMs),
                             [this] { return bCheckerDone_; }));
    stLock.unlock();
    tChecker_.join();
}

bool ServerPool::Stopping()
{
    std::lock_guard<std::mutex> stLock(mStop_);
    return bStop_;
}

// Takes no lock: each value is read on its own, so a sample taken during an update may count a
// check whose failure is not yet added.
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
    // With one server its flag is ignored; a non-empty aTried means it has had its one attempt.
    if (aServers_.size() == 1) {
        if (!aTried.empty())
            return -1;
        apState_[0]->iOpen.fetch_add(1);
        return 0;
    }
    // Held until the count is raised. With two servers at 3 open each under least, the first
    // requester takes server 0 and makes it 4, so the next one takes server 1.
    std::lock_guard<std::mutex> stLock(mChoose_);
    int iBest = -1;
    for (size_t i = 0; i < aServers_.size(); ++i) {
        if (!apState_[i]->bUp.load() || Tried(i))
            continue;
        // The first candidate ends the search unless bLeast_ is set. The comparison below is
        // strict, so equal counts go to the server listed earlier.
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

void ServerPool::CheckAll()
{
    for (size_t i = 0; i < aServers_.size(); ++i) {
        std::string sWhy;
        const bool bGood = CheckOne(aServers_[i], &sWhy);
        if (Stopping())
            return; /* cut short: it tells nothing of the server */
        State &stState = *apState_[i];
        stState.ulChecks.fetch_add(1);
        stState.ulFailed.fetch_add(bGood ? 0 : 1);
        stState.dLastCheck.store(WallSeconds());
        // Either result resets the opposite run. With iFall_ at 3, two failures, a good check and
        // another failure leave the run at 1, and the server stays up.
        stState.iGoodInRow = bGood ? stState.iGoodInRow + 1 : 0;
        stState.iFailedInRow = bGood ? 0 : stState.iFailedInRow + 1;
        const std::string sName = aServers_[i].Text();
        // A change needs both the current state and a full run, so a server that stays down is
        // logged once, not at every further failure.
        if (stState.bUp && stState.iFailedInRow >= iFall_) {
            stState.bUp = false;
            Log(kWarn, "", "server-down",
                "server " + sName + " is down after " + std::to_string(stState.iFailedInRow) +
                    " failed checks: " + sWhy,
                {Str("server", sName), Str("why", sWhy)});
        } else if (!stState.bUp && stState.iGoodInRow >= iRise_) {
            stState.bUp = true;
            Log(kInfo, "", "server-up",
                "server " + sName + " is up again after " + std::to_string(stState.iGoodInRow) +
                    " good checks",
                {Str("server", sName)});
        }
    }
}

/* EXCSAT through the module, answered by EXCSATRD within the time-out. */
bool ServerPool::CheckOne(const ServerAddr &stServer, std::string *psWhy) const
{
    HostConn stHost(stServer.sPort);
    SckConnEnv *pstConn = &stHost.stConn;
    bool bTimedOut = false;
    QELINT32 iRc = ConnectWithin(pstConn, g_pzLocalName, stServer.sHost.c_str(), &stHost.stInfo,
                                 iTimeoutSec_, &bTimedOut);
    Bytes acSeg(QSCK_MAX_SEGMENT);
    QELINT32 iLen = 0;
    bool bGood = false;
    // Each step runs only if the one before it succeeded, and the first failure supplies the
    // reason. The receive gets its own limit, as the connect's time-out no longer covers it.
    if (iRc != QSCK_OK) {
        const FailureTexts stTexts = TakeFailure(pstConn);
        *psWhy = bTimedOut ? "no answer to the connect" : stTexts.sMsg + " /" + stTexts.sStep;
    } else if (!SetWaitLimit(pstConn->tSocket, iTimeoutSec_) ||
               (iRc = SendExcsat(pstConn, "qelhost-relay", "check")) != QSCK_OK ||
               (iRc = g_stSck.QSckRecvp(pstConn, acSeg.data(), &iLen)) != QSCK_SEGMENT_READ) {
        const FailureTexts stTexts = TakeFailure(pstConn);
        *psWhy = "no EXCSATRD: " + stTexts.sMsg + " /" + stTexts.sStep;
    } else {
        ServerAttributes stAttr;
        bGood = ParseExcsatrd(acSeg.data(), iLen, &stAttr, psWhy);
    }
    (void)g_stSck.QSckClose(nullptr, pstConn);
    // Reached on every path, after the close, so a failed check gives up its connection too.
    return bGood;
}
