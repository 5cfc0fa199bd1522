/*
 * The four commands of the sample host: demo, serve, request and ping.
 */
#include "qhst_cmd.h"

#include <signal.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "qhst_drda.h"
#include "qhst_mod.h"
#include "qhst_req.h"
#include "qhst_srv.h"

namespace {

// The demo gives each worker one requester. kDemoTurns equals the cycle length in DemoTurnSizes,
// so a connection goes through each of the 20 sizes once. The serve and ping values are fallbacks
// for options that are zero.
const int kDemoWorkers = 4;
const int kDemoRequesters = 4;
const int kDemoTurns = 20;
const int kDemoWaitMs = 10000;
const int kServeWorkers = 4;
const int kServeProgressMs = 5000;
const int kPingWaitSec = 10;

typedef unsigned long long Count; /* for printf */

/* ---- demo ---------------------------------------------------------------- */

/* The serving side's view of each demo connection, by requester number. */
class DemoBook {
  public:
    // Called by the endpoint's workers, hence the lock. A second connection with the same
    // requester number replaces the first, so the map's size counts different requesters, not
    // connections.
    void Add(const ServedConn &stConn)
    {
        std::lock_guard<std::mutex> stLock(mBook_);
        aByRequester_[stConn.usRequester] = stConn;
        cvAdded_.notify_all();
    }
    /* True when iCount connections have been told within iWaitMs. */
    bool WaitFor(size_t ulCount, int iWaitMs)
    {
        // The condition is tested before the first wait and after each wake-up, so connections
        // added before the call count and a spurious wake-up does no harm. After iWaitMs the
        // result is false if some are still missing.
        std::unique_lock<std::mutex> stLock(mBook_);
        return cvAdded_.wait_for(stLock, std::chrono::milliseconds(iWaitMs),
                                 [&] { return aByRequester_.size() >= ulCount; });
    }
    // Null if no worker has told of this requester. The pointer leads into the map and is used
    // after the lock is gone. Adding other requesters does not move the entry, but a repeated
    // number would overwrite it, so RunDemo reads the book only after the endpoint has been
    // joined.
    const ServedConn *Find(QELUINT16 usRequester) const
    {
        std::lock_guard<std::mutex> stLock(mBook_);
        auto it = aByRequester_.find(usRequester);
        return it == aByRequester_.end() ? nullptr : &it->second;
    }

  private:
    mutable std::mutex mBook_;
    std::condition_variable cvAdded_;
    std::map<QELUINT16, ServedConn> aByRequester_;
};

/* One segment a turn, from 40 to 29129 bytes: each request leaves in one
 * send when the requester turns to receive, and each echo in one send
 * when the worker does.  (Several segments a turn would make the worker
 * flush once per echo, twice in a row towards a requester that sends
 * nothing in between: the second flush would wait for the requester's
 * delayed acknowledgement.) */
std::vector<QELINT32> DemoTurnSizes(int iTurn)
{
    // Turn 0 gives 40 bytes, turn 1 gives 1571 and turn 19 gives 40 + 1531 * 19 = 29129; turn 20
    // would start again at 40. Twenty turns in a row add up to 291690 bytes.
    return {40 + 1531 * (iTurn % 20)};
}

// iRequester counts from 1 and becomes the key under which DemoBook files the connection, so it
// has to match the number that ReportDemo looks up. sHost is not set and keeps RequestPlan's
// default.
RequestPlan DemoPlan(int iPort, int iRequester, bool bNoDelay)
{
    RequestPlan stPlan;
    stPlan.sPort = std::to_string(iPort);
    stPlan.usRequester = (QELUINT16)iRequester;
    stPlan.iTurns = kDemoTurns;
    stPlan.fnTurnSizes = DemoTurnSizes;
    stPlan.iPiece = 50;
    stPlan.bNoDelay = bNoDelay;
    return stPlan;
}

/* One line per connection; true when both ends agree on everything. */
bool ReportDemoConn(int iRequester, const RequestResult &stRes, const ServedConn *pstSrv)
{
    const std::string sSrvToken = pstSrv ? pstSrv->sToken : "(none)";
    // The test of pstSrv has to stand before its members are read, since it is null when no worker
    // told of the connection. Such a line shows "(none)" and zero counts and ends in MISMATCH. An
    // empty sEnd means that the worker saw the peer close.
    const bool bOk = stRes.bOk && pstSrv && pstSrv->sEnd.empty() && sSrvToken == stRes.sToken &&
                     pstSrv->ulBytes == stRes.ulBytesOut && pstSrv->ulSegments == stRes.ulSegsOut;
    printf("conn %d: requester %s server %s, sent %llu bytes in %llu segments, echoed %llu bytes "
           "in %llu segments, rtt %s%s\n",
           iRequester, stRes.sToken.c_str(), sSrvToken.c_str(), (Count)stRes.ulBytesOut,
           (Count)stRes.ulSegsOut, (Count)(pstSrv ? pstSrv->ulBytes : 0),
           (Count)(pstSrv ? pstSrv->ulSegments : 0), stRes.stRtt.Text().c_str(),
           bOk ? "" : " MISMATCH");
    return bOk;
}

bool ReportDemo(const std::vector<RequestResult> &aRes, const DemoBook &stBook)
{
    int iOk = 0, iEqual = 0;
    uint64_t ulBytes = 0, ulSegs = 0;
    RttStats stAll;
    for (size_t i = 0; i < aRes.size(); ++i) {
        // Result i belongs to requester i + 1, the numbering that RunDemo gives to DemoPlan.
        const ServedConn *pstSrv = stBook.Find((QELUINT16)(i + 1));
        iOk += ReportDemoConn((int)i + 1, aRes[i], pstSrv);
        // Counted apart from iOk, so that the summary tells differing tokens from other failures.
        // The test for an empty token keeps a requester that never got one from counting as equal.
        iEqual += pstSrv && !aRes[i].sToken.empty() && pstSrv->sToken == aRes[i].sToken;
        ulBytes += aRes[i].ulBytesOut;
        ulSegs += aRes[i].ulSegsOut;
        stAll.Merge(aRes[i].stRtt);
    }
    const bool bOk = iOk == (int)aRes.size();
    printf("demo: %d connections, %d with equal tokens, %llu bytes and %llu segments each way in "
           "%llu turns, rtt %s: %s\n",
           (int)aRes.size(), iEqual, (Count)ulBytes, (Count)ulSegs, (Count)stAll.ulCount,
           stAll.Text().c_str(), bOk ? "ok" : "FAILED");
    return bOk;
}

/* ---- serve --------------------------------------------------------------- */

struct ServeTotals {
    // Atomic because workers may finish connections at the same time. Each counter is exact by
    // itself, but the three belong together only when no worker adds any more, which is why
    // RunServe reads them after Join.
    std::atomic<uint64_t> ulConns{0}, ulSegs{0}, ulBytes{0};
};

void ReportServed(const ServedConn &stConn, ServeTotals *pstTotals)
{
    pstTotals->ulConns += 1;
    pstTotals->ulSegs += stConn.ulSegments;
    pstTotals->ulBytes += stConn.ulBytes;
    // One printf for the whole line, so that lines of different workers do not mix. The text built
    // for "ended:" is a temporary that lives until the call is over.
    printf("serve: conn %s: %llu segments, %llu bytes echoed, %s\n", stConn.sToken.c_str(),
           (Count)stConn.ulSegments, (Count)stConn.ulBytes,
           stConn.sEnd.empty() ? "closed by the peer" : ("ended: " + stConn.sEnd).c_str());
}

/* A line every kServeProgressMs while segments move, so that a long
 * connection is seen before it ends. */
void ShowServeProgress(const Endpoint &stEp, uint64_t *pulShown, double *pdNext)
{
    // The next time is set even when there is nothing to print, so an idle server is looked at
    // once per interval and stays silent. The segment count last shown is kept by the caller
    // between calls.
    if (NowMs() < *pdNext)
        return;
    *pdNext = NowMs() + kServeProgressMs;
    const EndpointProgress stNow = stEp.Progress();
    if (stNow.ulSegments == *pulShown)
        return;
    *pulShown = stNow.ulSegments;
    printf("serve: %d connections open, %llu segments, %llu bytes echoed so far\n", stNow.iOpen,
           (Count)stNow.ulSegments, (Count)stNow.ulBytes);
}

/* Until SIGINT or SIGTERM (blocked in every thread, taken here), or until
 * the endpoint stops by itself.  The signal's number, or 0. */
int WaitForStop(const Endpoint &stEp, const sigset_t *pstSignals)
{
    const struct timespec stTick = {0, 200 * 1000 * 1000};
    uint64_t ulShown = 0;
    double dNext = NowMs() + kServeProgressMs;
    // sigtimedwait takes a pending signal or gives up after 200 ms with a negative result. Each
    // round then shows progress and asks Failed again, so an endpoint that stops by itself is
    // noticed within about one tick.
    while (!stEp.Failed()) {
        const int iSig = sigtimedwait(pstSignals, nullptr, &stTick);
        if (iSig > 0)
            return iSig;
        ShowServeProgress(stEp, &ulShown, &dNext);
    }
    return 0;
}

/* ---- ping ---------------------------------------------------------------- */

std::string LocalHostName()
{
    // The buffer starts as zeros and its last byte is kept from gethostname, so the name ends in a
    // null even if it was cut without one.
    char acName[256] = {0};
    if (gethostname(acName, sizeof acName - 1) != 0)
        return "localhost";
    return acName;
}

void PrintAttributes(const Options &stOpt, QELINT32 iLen, double dMs,
                     const ServerAttributes &stAttr)
{
    // Returns a string by value; each c_str() below stays good because the temporary lives until
    // its printf is done.
    auto Shown = [](const std::string &s) { return s.empty() ? std::string("(not sent)") : s; };
    printf("ping: %s port %s answered EXCSATRD (%d bytes) in %.3f ms\n", stOpt.sHost.c_str(),
           stOpt.sPort.c_str(), (int)iLen, dMs);
    printf("  server class name: %s\n", Shown(stAttr.sClass).c_str());
    printf("  release level:     %s\n", Shown(stAttr.sRelease).c_str());
    printf("  server name:       %s\n", Shown(stAttr.sSrvName).c_str());
    printf("  external name:     %s\n", Shown(stAttr.sExtName).c_str());
    printf("  manager levels:    %s\n", MgrLevelsText(stAttr).c_str());
}

/* Sends the request and reads the reply segment; false after a failure,
 * which is printed. */
bool ExchangeAttributes(HostConn *pstHost, const Options &stOpt, Bytes *pacSeg, QELINT32 *piLen)
{
    // The connection is left open on success and failure alike; RunPing closes it in both cases.
    // The steps run in a fixed order: the wait limit needs the socket that QSckCnnct made, and it
    // has to be set before the receive that it bounds.
    SckConnEnv *pstConn = &pstHost->stConn;
    const std::string sWhere = stOpt.sHost + " port " + stOpt.sPort;
    QELINT32 iRc = g_stSck.QSckCnnct(pstConn, g_pzLocalName, stOpt.sHost.c_str(), &pstHost->stInfo);
    if (iRc != QSCK_OK) {
        PrintFailure("QSckCnnct to " + sWhere + " failed", iRc, pstConn);
        return false;
    }
    (void)SetWaitLimit(pstConn->tSocket, stOpt.iWaitSec ? stOpt.iWaitSec : kPingWaitSec);
    iRc = SendExcsat(pstConn, "qelhost-" + std::to_string(getpid()), LocalHostName());
    if (iRc != QSCK_OK) {
        PrintFailure("QSckSendp of EXCSAT to " + sWhere + " failed", iRc, pstConn);
        return false;
    }
    // Success is QSCK_SEGMENT_READ here, not QSCK_OK as for the two calls above. No buffer size
    // goes with the call, so *pacSeg must have room for the largest segment.
    iRc = g_stSck.QSckRecvp(pstConn, pacSeg->data(), piLen);
    if (iRc != QSCK_SEGMENT_READ) {
        PrintFailure("QSckRecvp of the reply from " + sWhere + " failed", iRc, pstConn);
        return false;
    }
    return true;
}

} // namespace

int RunDemo(const Options &stOpt)
{
    printf("demo: module \"%s\" from %s\n", ModuleVersion().c_str(), stOpt.sLib.c_str());
    // Declared before the endpoint and so destroyed after it, because the endpoint's callback
    // holds a reference to the book.
    DemoBook stBook;
    EndpointSettings stSet;
    stSet.iWorkers = kDemoWorkers;
    stSet.bNoDelay = stOpt.bNoDelay;
    Endpoint stEp(stSet, [&stBook](const ServedConn &stConn) { stBook.Add(stConn); });
    const int iPort = stEp.Start();
    // Start gives the port that is in use, or 0 after a failure; the requesters need the real
    // number to connect.
    if (iPort == 0)
        return QHST_EXIT_FAILED;
    printf("demo: %d workers in QSckAccpt on one endpoint at port %d, %d requesters\n",
           kDemoWorkers, iPort, kDemoRequesters);

    // Given its full size before the threads start: each one writes only its own element, and the
    // vector never moves them. The lambda takes i by value, since the loop changes it while the
    // threads run.
    std::vector<RequestResult> aRes(kDemoRequesters);
    std::vector<std::thread> aRequesters;
    for (int i = 0; i < kDemoRequesters; ++i)
        aRequesters.emplace_back(
            [&aRes, i, iPort, &stOpt] { aRes[i] = RunRequester(DemoPlan(iPort, i + 1, stOpt.bNoDelay)); });
    for (std::thread &stThread : aRequesters)
        stThread.join();
    /* A worker tells of its connection once it has seen the requester close. */
    (void)stBook.WaitFor(kDemoRequesters, kDemoWaitMs);
    // Stopped only after the wait above, so that workers still finishing can add their
    // connections. If the wait ran out, a missing connection shows up as a mismatch in the report.
    // Join comes before the report because the report reads the book without holding its lock.
    stEp.Stop();
    stEp.Join();
    return ReportDemo(aRes, stBook) ? QHST_EXIT_OK : QHST_EXIT_FAILED;
}

int RunServe(const Options &stOpt)
{
    /* Blocked before the workers start, so that they inherit the mask and
     * only this thread takes the stop signals. */
    sigset_t stSignals;
    sigemptyset(&stSignals);
    sigaddset(&stSignals, SIGINT);
    sigaddset(&stSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stSignals, nullptr);

    printf("serve: module \"%s\" from %s\n", ModuleVersion().c_str(), stOpt.sLib.c_str());
    // Stands before the endpoint, as the book does in RunDemo, so that the totals outlive the
    // callback that refers to them.
    ServeTotals stTotals;
    EndpointSettings stSet;
    stSet.sPort = stOpt.sPort;
    // --workers accepts 1 to 64, so a zero can only mean that it was not given; kServeWorkers then
    // applies.
    stSet.iWorkers = stOpt.iWorkers ? stOpt.iWorkers : kServeWorkers;
    stSet.bNoDelay = stOpt.bNoDelay;
    Endpoint stEp(stSet, [&stTotals](const ServedConn &stConn) { ReportServed(stConn, &stTotals); });
    const int iPort = stEp.Start();
    if (iPort == 0)
        return QHST_EXIT_FAILED;
    printf("serve: %d workers in QSckAccpt on port %d; stop with Ctrl-C\n", stSet.iWorkers, iPort);
    // The signal's number, or 0 if the endpoint stopped by itself; the closing line says which.
    // Stop and Join run either way, so the totals are final when they are printed.
    const int iSig = WaitForStop(stEp, &stSignals);
    stEp.Stop();
    stEp.Join();
    printf("serve: stopped%s after %llu connections, %llu segments, %llu bytes echoed\n",
           iSig ? (std::string(" by signal ") + std::to_string(iSig)).c_str() : " by a failure",
           (Count)stTotals.ulConns.load(), (Count)stTotals.ulSegs.load(),
           (Count)stTotals.ulBytes.load());
    // Goes by the endpoint's state, not by the signal: a server stopped with Ctrl-C still exits
    // with 1 if its endpoint has failed by then.
    return stEp.Failed() ? QHST_EXIT_FAILED : QHST_EXIT_OK;
}

int RunRequest(const Options &stOpt)
{
    RequestPlan stPlan;
    stPlan.sHost = stOpt.sHost;
    stPlan.sPort = stOpt.sPort;
    // Only the low 16 bits of the process id are kept: 70000 becomes 4464. It helps to tell
    // requesters apart but is not guaranteed to be unique.
    stPlan.usRequester = (QELUINT16)getpid();
    stPlan.iTurns = stOpt.iCount;
    const QELINT32 iSize = stOpt.iSize;
    // One segment of SIZE bytes in each turn, whatever the turn's number. iSize is captured by
    // value, so the function does not depend on this frame.
    stPlan.fnTurnSizes = [iSize](int) { return std::vector<QELINT32>{iSize}; };
    stPlan.bNoDelay = stOpt.bNoDelay;
    stPlan.bProgress = true;
    const RequestResult stRes = RunRequester(stPlan);
    // Without a token there is no connection to report on, so the summary is left out. A run that
    // failed later has one, and its partial counts are printed before the exit with 1.
    if (stRes.sToken.empty())
        return QHST_EXIT_FAILED;
    printf("request: %s port %s, token %s: %llu requests of %d bytes, %llu bytes and %llu "
           "segments each way, rtt %s%s\n",
           stOpt.sHost.c_str(), stOpt.sPort.c_str(), stRes.sToken.c_str(), (Count)stRes.stRtt.ulCount,
           iSize, (Count)stRes.ulBytesIn, (Count)stRes.ulSegsIn, stRes.stRtt.Text().c_str(),
           stRes.bOk ? "" : " (stopped by a failure)");
    return stRes.bOk ? QHST_EXIT_OK : QHST_EXIT_FAILED;
}

int RunPing(const Options &stOpt)
{
    HostConn stHost(stOpt.sPort);
    // As large as a segment can be, because QSckRecvp is not told the buffer's size.
    Bytes acSeg(QSCK_MAX_SEGMENT);
    QELINT32 iLen = 0;
    // Taken before the connect, so the time printed covers connecting, sending the request and
    // waiting for the reply, not the round trip alone.
    const double dStart = NowMs();
    bool bOk = ExchangeAttributes(&stHost, stOpt, &acSeg, &iLen);
    const double dMs = NowMs() - dStart;
    (void)g_stSck.QSckClose(nullptr, &stHost.stConn);
    if (!bOk)
        return QHST_EXIT_FAILED;
    ServerAttributes stAttr;
    std::string sWhy;
    // Works on the bytes in acSeg, so it does not matter that the connection is closed by now. A
    // reply that cannot be read as the expected answer counts as a failure, with the parser's
    // reason on the error stream.
    if (!ParseExcsatrd(acSeg.data(), iLen, &stAttr, &sWhy)) {
        fprintf(stderr, "qelhost: %s port %s: %s\n", stOpt.sHost.c_str(), stOpt.sPort.c_str(),
                sWhy.c_str());
        return QHST_EXIT_FAILED;
    }
    PrintAttributes(stOpt, iLen, dMs, stAttr);
    return QHST_EXIT_OK;
}
