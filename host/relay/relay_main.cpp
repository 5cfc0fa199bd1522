/*
 * The relay command: settings from the command line, the descriptor
 * limit, the stop signals, the progress line and the drain.
 */
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>

#include "qhst_cmd.h"
#include "qhst_xfer.h"
#include "relay.h"
#include "relay_log.h"
#include "server_connect.h"

namespace {

const int kRelayWorkers = 4;
const int kProgressSec = 10;
const int kTidyMs = 1000;
const int kSpareDescriptors = 64; /* beyond two a connection: listener, trace, output */

typedef unsigned long long Count; /* for printf */

} // namespace

/* Until SIGINT or SIGTERM (blocked in every thread, taken here), or until
 * the relay stops by itself, with a progress line every kProgressSec
 * seconds in which something moved.  The signal's number, or 0. */
static int WaitForStop(Relay *pstRelay, const sigset_t *pstSignals)
{
    const struct timespec stTick = {0, 200 * 1000 * 1000};
    double dNext = NowMs() + kProgressSec * 1000.0, dTidy = NowMs() + kTidyMs;
    uint64_t ulShown = 0; /* DSSs both ways at the last progress line */
    while (!pstRelay->Failed()) {
        const int iSig = sigtimedwait(pstSignals, nullptr, &stTick);
        if (iSig > 0)
            return iSig;
        if (NowMs() >= dTidy) {
            pstRelay->Tidy();
            dTidy = NowMs() + kTidyMs;
        }
        if (NowMs() < dNext)
            continue;
        dNext = NowMs() + kProgressSec * 1000.0;
        const RelayTotals stNow = pstRelay->Totals();
        const uint64_t ulSegs =
            stNow.astWay[kToServer].ulSegments + stNow.astWay[kToRequester].ulSegments;
        if (ulSegs == ulShown)
            continue;
        ulShown = ulSegs;
        printf("relay: %llu connections open, %llu ended; %s\n", (Count)stNow.ulOpen,
               (Count)stNow.ulEnded, TotalsText(stNow.astWay).c_str());
    }
    return 0;
}

/* Two descriptors a relayed connection: the soft limit is raised towards
 * what --max-connections needs, as far as the hard limit lets it. */
static void RaiseDescriptorLimit(int iMaxConns)
{
    struct rlimit stLimit;
    if (getrlimit(RLIMIT_NOFILE, &stLimit) != 0)
        return;
    const rlim_t ulWant = (rlim_t)iMaxConns * 2 + kSpareDescriptors;
    if (stLimit.rlim_cur < ulWant && stLimit.rlim_cur != RLIM_INFINITY) {
        stLimit.rlim_cur = stLimit.rlim_max == RLIM_INFINITY ? ulWant : std::min(ulWant, stLimit.rlim_max);
        (void)setrlimit(RLIMIT_NOFILE, &stLimit);
        (void)getrlimit(RLIMIT_NOFILE, &stLimit);
    }
    if (stLimit.rlim_cur < ulWant)
        printf("relay: %llu descriptors (ulimit -n) hold fewer than the %d connections "
               "--max-connections allows; accepts fail while they are used up\n",
               (Count)stLimit.rlim_cur, iMaxConns);
}

int RunRelay(const Options &stOpt)
{
    /* Blocked before any thread starts, so that they all inherit the mask
     * and only this thread takes the stop signals. */
    sigset_t stSignals;
    sigemptyset(&stSignals);
    sigaddset(&stSignals, SIGINT);
    sigaddset(&stSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stSignals, nullptr);

    printf("relay: module \"%s\" from %s\n", ModuleVersion().c_str(), stOpt.sLib.c_str());
    RelaySettings stSet;
    stSet.sPort = stOpt.sListenPort;
    stSet.sServerHost = stOpt.sHost;
    stSet.sServerPort = stOpt.sPort;
    stSet.iWorkers = stOpt.iWorkers ? stOpt.iWorkers : kRelayWorkers;
    stSet.bNoDelay = stOpt.bRelayNoDelay;
    stSet.iMaxConns = stOpt.iMaxConns;
    stSet.iHandshakeSec = stOpt.iHandshakeSec;
    stSet.iStallSec = stOpt.iStallSec;
    stSet.iIdleSec = stOpt.iIdleSec;
    stSet.iSendSec = stOpt.iSendSec;
    stSet.iConnectSec = stOpt.iConnectSec;
    stSet.sTrace = stOpt.sTrace;
    for (const std::string &sAllow : stOpt.aAllow) {
        PeerRange stRange;
        if (ParsePeerRange(sAllow, &stRange)) /* checked with the options */
            stSet.aAllow.push_back(stRange);
    }
    RaiseDescriptorLimit(stSet.iMaxConns);
    if (!PrepareConnectInterrupt()) {
        fprintf(stderr, "qelhost: relay: no handler for the connect's time-out: %s\n",
                strerror(errno));
        return QHST_EXIT_FAILED;
    }
    Relay stRelay(stSet, ReportRelayed);
    std::string sWhy;
    if (!stRelay.OpenTrace(&sWhy)) {
        fprintf(stderr, "qelhost: relay: cannot write the trace: %s\n", sWhy.c_str());
        return QHST_EXIT_FAILED;
    }
    const int iPort = stRelay.Start();
    if (iPort == 0)
        return QHST_EXIT_FAILED;
    std::string sRanges;
    for (const std::string &sAllow : stOpt.aAllow)
        sRanges += (sRanges.empty() ? "" : ", ") + sAllow;
    printf("relay: %d workers in QSckAccpt on port %d, relaying to %s port %s; stop with Ctrl-C\n",
           stSet.iWorkers, iPort, stSet.sServerHost.c_str(), stSet.sServerPort.c_str());
    printf("relay: admits %s; at most %d connections; time-outs: handshake %d s, stall %d s, "
           "idle %s, send %d s, connect %d s; TCP_NODELAY %s; trace %s\n",
           sRanges.empty() ? "127.0.0.0/8" : sRanges.c_str(), stSet.iMaxConns, stSet.iHandshakeSec,
           stSet.iStallSec, stSet.iIdleSec ? (std::to_string(stSet.iIdleSec) + " s").c_str() : "none",
           stSet.iSendSec, stSet.iConnectSec, stSet.bNoDelay ? "on" : "off",
           stSet.sTrace.empty() ? "off" : stSet.sTrace.c_str());
    const int iSig = WaitForStop(&stRelay, &stSignals);
    int iClosed = 0;
    if (iSig != 0) {
        stRelay.StopAccepting();
        const RelayTotals stNow = stRelay.Totals();
        printf("relay: signal %d: no longer accepting; %llu connections open, waiting up to %d s "
               "for them to end\n",
               iSig, (Count)stNow.ulOpen, stOpt.iDrainSec);
        if (!stRelay.WaitForNone(stOpt.iDrainSec * 1000)) {
            iClosed = stRelay.CloseAll();
            printf("relay: closed %d connections still open after %d s\n", iClosed, stOpt.iDrainSec);
        }
    }
    stRelay.Stop();
    stRelay.Join();
    (void)stRelay.CloseAll();
    const RelayTotals stAll = stRelay.Totals();
    printf("relay: stopped%s after %llu connections (%llu refused, %llu dropped by a time-out, %d "
           "closed at the drain's end); %s\n",
           iSig ? (std::string(" by signal ") + std::to_string(iSig)).c_str() : " by a failure",
           (Count)stAll.ulEnded, (Count)stAll.ulRefused, (Count)stAll.ulTimedOut, iClosed,
           TotalsText(stAll.astWay).c_str());
    return stRelay.Failed() ? QHST_EXIT_FAILED : QHST_EXIT_OK;
}
