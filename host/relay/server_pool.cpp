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
#include "tls_channel.h"

namespace {

// Keeps the list of database servers, checks them on threads of their own and picks one for each
// new connection. A checker looks up the name and, where checks are on, connects and exchanges
// EXCSAT; Counted turns the results into up or down. Choose reads those states and counts the
// connection, Target gives its address, Report takes the connect's outcome and Closed ends the
// count. States are not erased before the pool goes, so their indexes outlast a reload. mStop_
// guards stopping and waking, mList_ the list, mCount one server's counts and address; mStop_ is
// taken before either of the others.
double WallSeconds()
{
    struct timeval stNow;
    gettimeofday(&stNow, nullptr);
    return (double)stNow.tv_sec + stNow.tv_usec / 1e6;
}

/* A send that the server does not take before dEndMs fails. */
void SendBefore(QSOCKET tSocket, double dEndMs)
{
    // A zero timeval would mean no limit at all, so at least 1000 us are set even past the
    // deadline. With 2500.5 ms left this is 2500500 us: 2 s and 500500 us.
    const long long llLeftUs = std::max(1000LL, (long long)((dEndMs - NowMs()) * 1000));
    struct timeval stLimit = {(time_t)(llLeftUs / 1000000), (suseconds_t)(llLeftUs % 1000000)};
    (void)setsockopt((int)tSocket, SOL_SOCKET, SO_SNDTIMEO, &stLimit, sizeof stLimit);
}

// Errors of the relay's own memory or buffers; ReadReplyBefore passes them on through pbLocal so
// that CheckLoop does not count them against the server.
bool IsLocalErrno(int iErrno)
{
    return iErrno == ENOMEM || iErrno == ENOBUFS;
}

} // namespace

// Looks up each configured server before it returns but starts no checker; that is left to Start.
// A server whose port or name fails begins down, with the reason kept in sWhy.
ServerPool::ServerPool(const RelaySettings &stSet)
    : bCheckAlone_(!stSet.sMetrics.empty()), bLeast_(stSet.bBalanceLeast), iIntervalSec_(stSet.iCheckSec),
      iFall_(stSet.iFall), iRise_(stSet.iRise), iTimeoutSec_(stSet.iConnectSec)
{
    for (size_t i = 0; i < stSet.aServers.size(); ++i) {
        apState_.emplace_back(new State(stSet.aServers[i]));
        aOrder_.push_back(i);
    }
    /* Every name at once: the start waits for the slowest, not their sum. */
    std::vector<std::shared_ptr<NameLookup>> apLookup;
    for (const std::unique_ptr<State> &pstState : apState_)
        apLookup.push_back(NameLookup::Start(pstState->stServer.sHost));
    const int iTimeoutSec = iTimeoutSec_.load();
    // One deadline for the whole loop: with 5 s and three names that get no answer, the start
    // takes about 5 s, not 15.
    const double dEndMs = NowMs() + iTimeoutSec * 1000.0;
    for (size_t i = 0; i < apState_.size(); ++i) {
        State &stState = *apState_[i];
        const ServerAddr &stAddr = stState.stServer;
        std::string sWhy;
        bool bLocal = false;
        if (!PortNumber(stAddr.sPort, &stState.sPort, &sWhy)) {
            // Target takes a server as ready when address and port are both set, so nothing may
            // stay in the port after a failure.
            stState.sPort.clear();
        } else if (!apLookup[i]->Wait(dEndMs)) {
            sWhy = "the name '" + stAddr.sHost + "' has no answer from the resolver within " +
                   std::to_string(iTimeoutSec) + " s";
        } else if (!apLookup[i]->Found(&stState.sAddr, &sWhy, &bLocal)) {
            sWhy = "the name '" + stAddr.sHost + "' does not resolve: " + sWhy;
        }
        // An empty sWhy is the sign of success here. bLocal is not consulted, so a lookup that
        // failed for the relay's own shortage starts the server down as well.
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
    // The checkers use this object and its States, so they must be out before the members go;
    // destroying a joinable std::thread would end the program. After an earlier Stop nothing is
    // joinable and this returns quickly.
    Stop();
}

// The lock covers only the access to the vector, which a reload may grow and move. The State lies
// behind a unique_ptr, so the reference stays good after the unlock. The index is not checked.
ServerPool::State &ServerPool::At(size_t i) const
{
    std::lock_guard<std::mutex> stLock(mList_);
    return *apState_[i];
}

// A snapshot in configured order, so that callers can go through it without holding mList_. A
// reload may remove one of these servers meanwhile; its pointer still holds.
std::vector<ServerPool::State *> ServerPool::InForce() const
{
    std::lock_guard<std::mutex> stLock(mList_);
    std::vector<State *> apInForce;
    for (size_t i : aOrder_)
        apInForce.push_back(apState_[i].get());
    return apInForce;
}

// Served metrics make even a lone server worth checking; otherwise it takes two in force. This
// locks mList_, so it must not be called with that mutex held.
bool ServerPool::Checking() const
{
    if (bCheckAlone_)
        return true;
    std::lock_guard<std::mutex> stLock(mList_);
    return aOrder_.size() > 1;
}

ServerAddr ServerPool::Server(size_t i) const
{
    return At(i).stServer;
}

void ServerPool::Start()
{
    std::lock_guard<std::mutex> stLock(mStop_);
    // Until this is set a Reload changes the list but starts no thread.
    bStarted_ = true;
    StartCheckers();
}

/* One server is tried for every requester, as it is: there is no other
 * to turn to.  Its checks only tell its state; its name is looked up
 * again all the same, and a server given by its numbers needs no
 * checker at all until a reload brings others beside it. */
void ServerPool::StartCheckers()
{
    // The caller holds mStop_, which guards both flags. After a stop no checker may start, since
    // Stop has already gathered the threads it joins.
    if (bStop_ || !bStarted_)
        return;
    const bool bCheck = Checking();
    for (State *pstState : InForce()) {
        // A checker sets bDone under mStop_, which is held here, so one that is joinable and not
        // done will go on and needs no second thread beside it.
        if (pstState->tChecker.joinable() && !pstState->bDone)
            continue;
        if (!bCheck && IsDottedAddress(pstState->stServer.sHost)) {
            std::lock_guard<std::mutex> stLock(pstState->mCount);
            // Numbers already in hand leave a lone server's checker nothing to do. With either
            // missing, the checker starts after all.
            if (!pstState->sPort.empty() && !pstState->sAddr.empty())
                continue;
        }
        // Joining under mStop_ cannot deadlock, as the thread set bDone under that mutex and has
        // let go of it. Without the join, assigning to the joinable thread below would end the
        // program.
        if (pstState->tChecker.joinable())
            pstState->tChecker.join(); /* out already: it set bDone on its way */
        // Cleared before the thread starts, or Stop would take the new checker for one that is
        // already out.
        pstState->bDone = false;
        pstState->tChecker = std::thread([this, pstState] { CheckLoop(pstState); });
    }
}

// Puts stSet's servers in force and returns one line for each added or removed. Servers are
// matched by their HOST:PORT text, so a changed port is one server removed and another added.
// mStop_ is held from the list's change to the end, so no checker can decide to leave in between.
std::vector<std::string> ServerPool::Reload(const RelaySettings &stSet)
{
    // Checkers and Choose load these as they need them, so new values reach even a check under
    // way.
    bLeast_ = stSet.bBalanceLeast;
    iIntervalSec_ = stSet.iCheckSec;
    iFall_ = stSet.iFall;
    iRise_ = stSet.iRise;
    iTimeoutSec_ = stSet.iConnectSec;
    std::vector<std::string> aChanged;
    std::lock_guard<std::mutex> stStopLock(mStop_);
    std::vector<size_t> aOrder;
    std::vector<State *> apAdded, apRemoved;
    {
        std::lock_guard<std::mutex> stLock(mList_);
        // Marks the States the new list has claimed. A name given twice thus gets two States, as
        // the second search passes over the first one's.
        std::vector<bool> abTaken(apState_.size(), false);
        /* Each server of the new list is the one of that name in force,
         * else one of that name removed earlier (its connections and
         * counts are still the server's), else a new one. */
        const auto Find = [&](const std::string &sName, bool bRemoved) -> int {
            for (size_t i = 0; i < apState_.size(); ++i)
                if (!abTaken[i] && apState_[i]->bRemoved.load() == bRemoved &&
                    apState_[i]->stServer.Text() == sName)
                    return (int)i;
            return -1;
        };
        for (const ServerAddr &stAddr : stSet.aServers) {
            int iAt = Find(stAddr.Text(), false);
            // A server brought back keeps its up or down state, its counts and what SetAdmin set.
            // Clearing bRemoved lets a checker that has not left yet simply go on.
            if (iAt < 0 && (iAt = Find(stAddr.Text(), true)) >= 0) {
                apState_[(size_t)iAt]->bRemoved = false;
                apAdded.push_back(apState_[(size_t)iAt].get());
            }
            if (iAt < 0) {
                iAt = (int)apState_.size();
                apState_.emplace_back(new State(stAddr));
                // Grows along with apState_, or the index set below would lie past its end.
                abTaken.push_back(false);
                State &stNew = *apState_.back();
                stNew.bUp = false;
                // Lets Counted word the first rise as "is up" instead of "is up again".
                stNew.bAdded = true;
                stNew.sWhy = "not looked up yet";
                /* Numbers need no lookup: the module may be handed them at once. */
                std::string sWhy;
                if (IsDottedAddress(stAddr.sHost) && PortNumber(stAddr.sPort, &stNew.sPort, &sWhy))
                    stNew.sAddr = stAddr.sHost;
                apAdded.push_back(&stNew);
            }
            abTaken[(size_t)iAt] = true;
            aOrder.push_back((size_t)iAt);
        }
        /* Those kept look their names up again now (a reload is when an
         * operator expects a changed address to be seen); those added
         * make their first check as their checker starts. */
        for (size_t i : aOrder)
            if (std::find(apAdded.begin(), apAdded.end(), apState_[i].get()) == apAdded.end())
                apState_[i]->bResolveNow = true;
        // aOrder_ is still the old list here; whatever in it was not claimed is removed. The new
        // order may be stored only after this loop.
        for (size_t i : aOrder_)
            if (!abTaken[i]) {
                // The State itself stays, as open connections still refer to it by index and end
                // through Closed.
                apState_[i]->bRemoved = true;
                apRemoved.push_back(apState_[i].get());
                // Ends the checker's wait for the resolver early, so that it need not last until
                // the deadline.
                if (apState_[i]->pstLookup)
                    apState_[i]->pstLookup->Cancel();
            }
        aOrder_ = aOrder;
    }
    /* Alone and not checked, a new server is tried as the first one is
     * at the start: up, whatever it is. */
    if (!Checking())
        for (State *pstState : apAdded)
            pstState->bUp = true;
    for (State *pstState : apAdded) {
        const std::string sName = pstState->stServer.Text();
        aChanged.push_back("server " + sName + " added");
        Log(kInfo, "", "server-added",
            "reload: server " + sName + " added; " +
                (pstState->bUp ? std::string("up") : "new requesters go to it once its checks pass"),
            {Str("server", sName)});
    }
    for (State *pstState : apRemoved) {
        const std::string sName = pstState->stServer.Text();
        const int iOpen = pstState->iOpen.load();
        aChanged.push_back("server " + sName + " removed");
        Log(kInfo, "", "server-removed",
            "reload: server " + sName + " removed; it takes no new requester" +
                (iOpen > 0 ? ", its " + std::to_string(iOpen) + " open connections go on to their end" : ""),
            {Str("server", sName), Num("open", (unsigned long long)std::max(0, iOpen))});
    }
    // Wakes the checkers pausing between turns, which find bResolveNow or bRemoved set. They go on
    // once mStop_ is released at the return.
    cvStop_.notify_all();
    // Besides the added servers, this may start a checker for a kept one that had none while it
    // was alone.
    StartCheckers();
    return aChanged;
}

// Finds the server in force by its exact HOST:PORT text. Only new choices heed the state: checks
// and open connections go on. The names passed over are gathered for the message when none
// matches.
bool ServerPool::SetAdmin(const std::string &sServer, ServerAdmin eAdmin, std::string *psWhy)
{
    std::string sKnown;
    for (State *pstState : InForce()) {
        const std::string sName = pstState->stServer.Text();
        if (sName != sServer) {
            sKnown += (sKnown.empty() ? "" : ", ") + sName;
            continue;
        }
        // exchange gives the old value in the same step, so setting the same state again succeeds
        // without a log line.
        const int eWas = pstState->eAdmin.exchange(eAdmin);
        if (eWas != eAdmin) {
            // Indexed by eAdmin, so the texts must stand in the order of the enum's values.
            static const char *const kWords[] = {"back in service", "draining: it takes no new requester",
                                                 "disabled: it takes no new requester"};
            Log(kInfo, "", "server-admin", "server " + sName + " " + kWords[eAdmin],
                {Str("server", sName), Str("state", StateText(*pstState))});
        }
        return true;
    }
    *psWhy = "no server " + sServer + " in the configuration (" + (sKnown.empty() ? "none" : sKnown) + ")";
    return false;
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
    std::vector<State *> apAll;
    {
        std::lock_guard<std::mutex> stListLock(mList_);
        // Servers removed by a reload are included, as their checkers may still be on their way
        // out.
        for (const std::unique_ptr<State> &pstState : apState_)
            apAll.push_back(pstState.get());
    }
    // Resolve tests bStop_ and publishes its lookup under this same mutex, so a lookup is either
    // found here or given up there.
    for (State *pstState : apAll)
        if (pstState->pstLookup)
            pstState->pstLookup->Cancel();
    cvStop_.notify_all();
    // A server whose checker was not started has no joinable thread and counts as out.
    const auto AllOut = [&apAll] {
        for (State *pstState : apAll)
            if (pstState->tChecker.joinable() && !pstState->bDone)
                return false;
        return true;
    };
    // The wait in this loop releases mStop_, which a checker needs to set bDone. Holding it
    // throughout would keep the checkers from ever getting out.
    while (!AllOut()) {
        for (State *pstState : apAll)
            if (pstState->tChecker.joinable() && !pstState->bDone)
                InterruptConnect(pstState->tChecker.native_handle());
        (void)cvStop_.wait_for(stLock, std::chrono::milliseconds(kInterruptAgainMs), AllOut);
    }
    stLock.unlock();
    for (State *pstState : apAll)
        if (pstState->tChecker.joinable())
            pstState->tChecker.join();
}

bool ServerPool::Stopping()
{
    std::lock_guard<std::mutex> stLock(mStop_);
    return bStop_;
}

// The flags are tested before sleeping too, so a request raised while the check was running ends
// the pause at once instead of being lost.
void ServerPool::Pause(State &stState, int iMs)
{
    std::unique_lock<std::mutex> stLock(mStop_);
    cvStop_.wait_for(stLock, std::chrono::milliseconds(iMs),
                     [this, &stState] { return bStop_ || stState.bResolveNow || stState.bRemoved; });
    // Used up under the mutex that guards its setting, so one request brings one early turn.
    stState.bResolveNow = false;
}

// A checker in the middle of a turn meets the flag at its next Pause and then makes one more turn
// without waiting.
void ServerPool::ResolveAgain()
{
    std::lock_guard<std::mutex> stLock(mStop_);
    for (State *pstState : InForce())
        pstState->bResolveNow = true;
    cvStop_.notify_all();
}

/* A removed server's checker leaves at its next turn; the test and bDone
 * are made under mStop_, so that a reload that brings the server back
 * either finds its checker going on or knows it out. */
void ServerPool::CheckLoop(State *pstState)
{
    State &stState = *pstState;
    for (;;) {
        {
            std::lock_guard<std::mutex> stLock(mStop_);
            if (bStop_ || stState.bRemoved) {
                stState.bDone = true;
                cvStop_.notify_all();
                return;
            }
        }
        const std::string sName = stState.stServer.Text();
        // Asked anew each turn, since a reload can leave a server alone or bring others beside it.
        const bool bCheck = Checking();
        std::string sWhy;
        bool bLocal = false;
        bool bGood = false;
        // Without checks the turn only refreshes the address; up or down stays as it was.
        if (bCheck)
            bGood = CheckOne(stState, &sWhy, &bLocal);
        else
            (void)Resolve(stState, NowMs() + iTimeoutSec_.load() * 1000.0, &sWhy, &bLocal);
        if (Stopping() || stState.bRemoved)
            continue; /* cut short: it tells nothing of the server */
        // A shortage of the relay's own leaves the totals, the rows and the time of the last check
        // untouched.
        if (bCheck && !bLocal)
            Counted(stState, bGood, sWhy);
        else if (bCheck)
            Log(kWarn, "", "check-skipped",
                "server " + sName + " not checked: the relay is short of means (" + sWhy +
                    "); not counted against it",
                {Str("server", sName), Str("why", sWhy)});
        // The interval runs from the end of a turn: with 2 s set and a check of 0.5 s, turns begin
        // 2.5 s apart.
        Pause(stState, iIntervalSec_.load() * 1000);
    }
}

// The order of the tests decides: removed hides disabled or draining, and these hide up or down. A
// draining server whose checks fail still reads "draining".
std::string ServerPool::StateText(const State &stState)
{
    if (stState.bRemoved.load())
        return "removed";
    if (stState.eAdmin.load() == kAdminDisabled)
        return "disabled";
    if (stState.eAdmin.load() == kAdminDrain)
        return "draining";
    return stState.bUp.load() ? "up" : "down";
}

std::vector<ServerSample> ServerPool::Samples() const
{
    std::vector<const State *> apShown;
    {
        std::lock_guard<std::mutex> stLock(mList_);
        for (size_t i : aOrder_)
            apShown.push_back(apState_[i].get());
        // Removed servers follow those in force while they have open connections, so those stay
        // visible until the last one ends.
        for (const std::unique_ptr<State> &pstState : apState_)
            if (pstState->bRemoved.load() && pstState->iOpen.load() > 0)
                apShown.push_back(pstState.get());
    }
    std::vector<ServerSample> aSamples;
    // Read after mList_ is released, one atomic at a time, so a sample may mix values from just
    // before and just after a check.
    for (const State *pstState : apShown) {
        const State &stState = *pstState;
        ServerSample stSample;
        stSample.sName = stState.stServer.Text();
        stSample.bUp = stState.bUp.load();
        stSample.ulChecks = stState.ulChecks.load();
        stSample.ulFailed = stState.ulFailed.load();
        stSample.ulConnectFailed = stState.ulConnectFailed.load();
        stSample.dLastCheck = stState.dLastCheck.load();
        stSample.iOpen = stState.iOpen.load();
        stSample.sState = StateText(stState);
        aSamples.push_back(stSample);
    }
    return aSamples;
}

// Stricter than Choose about a lone server: Choose tries it even when it is down, while this tells
// false.
bool ServerPool::AnyUp() const
{
    for (const State *pstState : InForce())
        if (pstState->bUp.load() && pstState->eAdmin.load() == kAdminNormal)
            return true;
    return false;
}

// The counterpart of the count Choose adds: each index it returned needs exactly one call here,
// whether or not the connect succeeded.
void ServerPool::Closed(size_t i)
{
    State &stState = At(i);
    // fetch_sub gives the value before the subtraction, so 1 means this was the last connection.
    if (stState.iOpen.fetch_sub(1) == 1 && stState.bRemoved.load())
        Log(kInfo, "", "server-gone",
            "server " + stState.stServer.Text() + ": the last connection of the removed server ended",
            {Str("server", stState.stServer.Text())});
}

// Returns a server's index, already counted as one open connection, or -1 when none is left.
// aTried holds the indexes to pass over, so a requester can turn to the next server after a
// failure.
int ServerPool::Choose(const std::vector<size_t> &aTried)
{
    const auto Tried = [&aTried](size_t i) {
        return std::find(aTried.begin(), aTried.end(), i) != aTried.end();
    };
    // Makes comparing and counting one step; otherwise two requesters could see the same least
    // count and both take that server.
    std::lock_guard<std::mutex> stLock(mChoose_);
    std::vector<std::pair<size_t, State *>> aCandidates;
    {
        std::lock_guard<std::mutex> stListLock(mList_);
        for (size_t i : aOrder_)
            aCandidates.emplace_back(i, apState_[i].get());
    }
    const bool bAlone = aCandidates.size() == 1;
    const bool bLeast = bLeast_.load();
    int iBest = -1;
    State *pstBest = nullptr;
    for (const std::pair<size_t, State *> &stOne : aCandidates) {
        State &stState = *stOne.second;
        /* Alone, the server is tried whatever its checks say, once. */
        if ((!bAlone && !stState.bUp.load()) || stState.eAdmin.load() != kAdminNormal || Tried(stOne.first))
            continue;
        // The strict comparison keeps the earlier server on a tie: with 4, 2 and 2 open, the
        // second is taken. Without bLeast the first fit server ends the loop.
        if (pstBest == nullptr || (bLeast && stState.iOpen.load() < pstBest->iOpen.load())) {
            iBest = (int)stOne.first;
            pstBest = &stState;
            if (!bLeast)
                break;
        }
    }
    // Counted before the connect is made, so that the next Choose already sees it.
    if (pstBest != nullptr)
        pstBest->iOpen.fetch_add(1);
    return iBest;
}

// Gives either address and port or the reason there are none. A later failed lookup does not clear
// them, so the last known address goes on being given.
ServerTarget ServerPool::Target(size_t i) const
{
    const State &stState = At(i);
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

// The callers hold mCount and have seen the server up with its row of failures at iFall_, so one
// fall is logged once.
void ServerPool::MarkDown(State &stState, const std::string &sCount, const std::string &sWhy)
{
    const std::string sName = stState.stServer.Text();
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
    State &stState = At(i);
    std::lock_guard<std::mutex> stLock(stState.mCount);
    // Ends the row of failures but does not bring a down server up; that is left to the checks.
    if (eOutcome == kConnectGood) {
        stState.iConnectFailedInRow = 0;
        return;
    }
    stState.ulConnectFailed.fetch_add(1);
    ++stState.iConnectFailedInRow;
    // With iFall_ at 3, two failures, a good connect and two more failures leave the server up;
    // one more marks it down. The total in ulConnectFailed is not reset.
    if (stState.bUp && !stState.bRemoved && stState.iConnectFailedInRow >= iFall_.load())
        MarkDown(stState, std::to_string(stState.iConnectFailedInRow) + " failed connects of requesters", sWhy);
}

void ServerPool::Counted(State &stState, bool bGood, const std::string &sWhy)
{
    std::lock_guard<std::mutex> stLock(stState.mCount);
    stState.ulChecks.fetch_add(1);
    stState.ulFailed.fetch_add(bGood ? 0 : 1);
    stState.dLastCheck.store(WallSeconds());
    // Each result ends the other's row. With fall at 3, the run bad, bad, good, bad gives failed
    // rows of 1, 2, 0 and 1, and the server stays up.
    stState.iGoodInRow = bGood ? stState.iGoodInRow + 1 : 0;
    stState.iFailedInRow = bGood ? 0 : stState.iFailedInRow + 1;
    if (stState.bUp && stState.iFailedInRow >= iFall_.load()) {
        MarkDown(stState, std::to_string(stState.iFailedInRow) + " failed checks", sWhy);
    } else if (!stState.bUp && stState.iGoodInRow >= iRise_.load()) {
        const std::string sName = stState.stServer.Text();
        const bool bNew = stState.bAdded;
        stState.bAdded = false;
        stState.bUp = true;
        // Report goes on counting while the server is down; without this reset, one more failed
        // connect could take it down again at once.
        stState.iConnectFailedInRow = 0;
        Log(kInfo, "", "server-up",
            "server " + sName + " is up " + (bNew ? "" : "again ") + "after " +
                std::to_string(stState.iGoodInRow) + " good checks",
            {Str("server", sName)});
    }
}

/* The lookup is made on a thread of its own (see server_resolve.h), so
 * that this one leaves it at the deadline or at a stop. */
bool ServerPool::Resolve(State &stState, double dEndMs, std::string *psWhy, bool *pbLocal)
{
    const ServerAddr &stAddr = stState.stServer;
    std::string sPort;
    if (!PortNumber(stAddr.sPort, &sPort, psWhy))
        return false;
    std::shared_ptr<NameLookup> pstLookup = NameLookup::Start(stAddr.sHost);
    {
        std::lock_guard<std::mutex> stLock(mStop_);
        // Tested under the mutex that covers the publication below. Stop and Reload thus either
        // find the lookup to cancel or have set their flag before this test.
        if (bStop_ || stState.bRemoved)
            return false;
        stState.pstLookup = pstLookup;
    }
    const bool bAnswered = pstLookup->Wait(dEndMs);
    {
        std::lock_guard<std::mutex> stLock(mStop_);
        // The pool's reference ends here; the local pointer keeps the lookup alive for Found.
        stState.pstLookup.reset();
    }
    std::string sAddr;
    if (!bAnswered) {
        *psWhy = "the name '" + stAddr.sHost + "' has no answer from the resolver within " +
                 std::to_string(iTimeoutSec_.load()) + " s";
        return false;
    }
    if (!pstLookup->Found(&sAddr, psWhy, pbLocal)) {
        *psWhy = "the name '" + stAddr.sHost + "' does not resolve: " + *psWhy;
        return false;
    }
    std::lock_guard<std::mutex> stLock(stState.mCount);
    // The first address ever found is no change and is not logged.
    if (!stState.sAddr.empty() && stState.sAddr != sAddr)
        Log(kInfo, "", "server-address",
            "server " + stAddr.Text() + ": '" + stAddr.sHost + "' is " + sAddr + " now, " + stState.sAddr +
                " before",
            {Str("server", stAddr.Text()), Str("address", sAddr)});
    // Address and port change together under mCount, so Target cannot pair an old one with a new
    // one.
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
bool ReadReplyBefore(QSOCKET tSocket, PumpSource *pstIn, double dEndMs, int iTimeoutSec, Bytes *pacSeg,
                     std::string *psWhy, bool *pbLocal, F fnStopping)
{
    // The two length bytes come first, then the rest of the segment through the same loop. Each
    // receive asks only for what is still missing, so nothing past the segment is taken.
    pacSeg->assign(2, 0);
    size_t ulGot = 0, ulWant = 2;
    while (ulGot < ulWant) {
        // Worked out anew each round, so a server sending one byte at a time cannot stretch the
        // deadline.
        const double dLeftMs = dEndMs - NowMs();
        if (dLeftMs <= 0) {
            *psWhy = "no whole EXCSATRD within " + std::to_string(iTimeoutSec) + " s (" +
                     std::to_string(ulGot) + " bytes came)";
            return false;
        }
        struct pollfd stPoll = {(int)tSocket, pstIn != nullptr ? pstIn->Events() : (short)POLLIN, 0};
        // Bytes the TLS session already holds would not wake poll, so Pending is asked first.
        // Rounding up turns 0.4 ms into 1; a zero time-out would spin until the deadline.
        const int iReady = pstIn != nullptr && pstIn->Pending() ? 1 : poll(&stPoll, 1, (int)ceil(dLeftMs));
        if (iReady < 0 && errno == EINTR) {
            // Stop's signal makes poll return EINTR. On any other signal the wait goes on with the
            // time that is left.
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
        std::string sTlsWhy;
        const long lGot = pstIn != nullptr ? pstIn->Recv(pacSeg->data() + ulGot, ulWant - ulGot, &sTlsWhy)
                                           : (long)recv((int)tSocket, pacSeg->data() + ulGot, ulWant - ulGot, 0);
        // EAGAIN and EINTR from the TLS session are left to the common test further down, which
        // goes round again.
        if (lGot < 0 && pstIn != nullptr && errno != EAGAIN && errno != EINTR) {
            /* An alert is the server's own refusal (of the relay's
             * certificate, say), not a failure of TLS. */
            if (errno == ECONNABORTED)
                *psWhy = "no EXCSATRD: the server closed the connection with a TLS alert: " + sTlsWhy;
            else if (errno == ECONNRESET)
                *psWhy = "no EXCSATRD: the server closed the connection " + sTlsWhy;
            else
                *psWhy = "no EXCSATRD: TLS from the server failed: " + sTlsWhy;
            return false;
        }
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
            // High byte first: 0x00 0x5A is 90 bytes in all, of which 88 are still to come.
            ulWant = ((size_t)(*pacSeg)[0] << 8) | (*pacSeg)[1];
            // Six bytes is a DSS header alone. A length of 0 or 1 would also end the loop with
            // fewer bytes wanted than were already read.
            if (ulWant < 6) {
                *psWhy = "no EXCSATRD: a segment of " + std::to_string(ulWant) + " bytes";
                return false;
            }
            // Keeps the two length bytes in place, so the rest lands behind them and the parser
            // gets the whole segment.
            pacSeg->resize(ulWant);
        }
    }
    return true;
}

} // namespace

/* Its name looked up, the connect, EXCSAT through the module and its
 * EXCSATRD, all within the connect time-out. */
bool ServerPool::CheckOne(State &stState, std::string *psWhy, bool *pbLocal)
{
    const int iTimeoutSec = iTimeoutSec_.load();
    // Every step draws on this one deadline: of 5 s, a lookup of 1 s and a connect of 1.5 s leave
    // 2.5 s for the exchange.
    const double dEndMs = NowMs() + iTimeoutSec * 1000.0;
    if (!Resolve(stState, dEndMs, psWhy, pbLocal))
        return false;
    ServerTarget stTarget;
    {
        // Copied so that mCount is free during the connect, which may last seconds while Target
        // and Report need it.
        std::lock_guard<std::mutex> stLock(stState.mCount);
        stTarget.sHost = stState.sAddr;
        stTarget.sPort = stState.sPort;
    }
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
                                                     std::to_string(iTimeoutSec) + " s"
                                               : stTexts.sMsg + " /" + stTexts.sStep;
    } else if (std::shared_ptr<const TlsContext> pstTls = pstTls_ != nullptr ? pstTls_->Servers() : nullptr) {
        /* The same EXCSAT through a TLS session, with the relay's own
         * sends and receives. */
        TlsChannel stTls(pstTls, (int)pstConn->tSocket, false);
        std::string sTlsWhy;
        const Bytes acExcsat = ExcsatBytes("qelhost-relay", "check");
        Bytes acSeg;
        // Write takes whole seconds, so 2.3 s left becomes 3, and never less than 1. The handshake
        // and the read hold to dEndMs itself.
        const int iLeftSec = std::max(1, (int)ceil((dEndMs - NowMs()) / 1000.0));
        if (!stTls.Handshake(dEndMs, stState.stServer.sHost, &sTlsWhy, &bTimedOut)) {
            *psWhy = "TLS handshake failed: " + (bTimedOut ? "not done within " + std::to_string(iTimeoutSec) + " s"
                                                           : sTlsWhy);
        } else if (stTls.Write(acExcsat.data(), acExcsat.size(), iLeftSec, &sTlsWhy) != PumpOutlet::kSent) {
            *psWhy = "EXCSAT not sent over TLS" + (sTlsWhy.empty() ? std::string() : ": " + sTlsWhy);
        } else if (ReadReplyBefore(pstConn->tSocket, &stTls, dEndMs, iTimeoutSec, &acSeg, psWhy, pbLocal,
                                   [this] { return Stopping(); })) {
            ServerAttributes stAttr;
            // An accepted connect is not enough: the check is good only when the reply parses as
            // EXCSATRD. The attributes themselves are dropped.
            bGood = ParseExcsatrd(acSeg.data(), (QELINT32)acSeg.size(), &stAttr, psWhy);
        }
        if (bGood)
            stTls.Close();
    } else {
        // Set before the module's sends, which take no deadline of their own.
        SendBefore(pstConn->tSocket, dEndMs);
        Bytes acSeg;
        // The empty QSckSendp sends what the module has buffered; without it the wait for the
        // reply could run to the deadline.
        if ((iRc = SendExcsat(pstConn, "qelhost-relay", "check")) != QSCK_OK ||
            (iRc = g_stSck.QSckSendp(pstConn, nullptr, 0)) != QSCK_OK) {
            const FailureTexts stTexts = TakeFailure(pstConn);
            *pbLocal = IsLocalShortage(stTexts);
            *psWhy = "EXCSAT not sent: " + stTexts.sMsg + " /" + stTexts.sStep;
        } else if (ReadReplyBefore(pstConn->tSocket, nullptr, dEndMs, iTimeoutSec, &acSeg, psWhy, pbLocal,
                                   [this] { return Stopping(); })) {
            ServerAttributes stAttr;
            bGood = ParseExcsatrd(acSeg.data(), (QELINT32)acSeg.size(), &stAttr, psWhy);
        }
    }
    (void)g_stSck.QSckClose(nullptr, pstConn);
    return bGood;
}
