/*
 * The relay command: settings from the command line and the
 * configuration file, the log, the system's limits, the start-up, the
 * signals (SIGHUP reloads; SIGINT and SIGTERM drain and stop, a second
 * one cuts the drain short; SIGUSR2 hands over to a successor,
 * listen_fds.h), the progress line and the totals.
 */
#include <errno.h>
#include <netdb.h>
#include <signal.h>
#include <stdlib.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "listen_fds.h"
#include "metrics_http.h"
#include "qhst_cmd.h"
#include "qhst_xfer.h"
#include "relay.h"
#include "relay_log.h"
#include "server_connect.h"
#include "settings_store.h"

namespace {

const int kRelayWorkers = 4;
const int kProgressSec = 10;
const int kTidyMs = 1000;
const int kListenerWaitMs = 10000; /* a port still taken after this: exit 1 */
/* How long connections closed by a stop are given to end. */
const int kCloseWaitMs = 1000;

typedef unsigned long long Count;

RelaySettings SettingsOf(const Options &stOpt)
{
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
    stSet.iMinRate = stOpt.iMinRate;
    stSet.iSendSec = stOpt.iSendSec;
    stSet.iConnectSec = stOpt.iConnectSec;
    stSet.sTrace = stOpt.sTrace;
    stSet.ulTraceMaxSize = stOpt.ullTraceMaxSize;
    stSet.sMetrics = stOpt.sMetrics;
    for (const std::string &sServer : stOpt.aServers) {
        ServerAddr stAddr;
        if (ParseServerAddr(sServer, &stAddr)) /* checked with the options */
            stSet.aServers.push_back(stAddr);
    }
    stSet.iCheckSec = stOpt.iCheckSec;
    stSet.iFall = stOpt.iFall;
    stSet.iRise = stOpt.iRise;
    stSet.bBalanceLeast = stOpt.bBalanceLeast;
    stSet.iDrainSec = stOpt.iDrainSec;
    stSet.sLogFile = stOpt.sLogFile;
    stSet.bLogJson = stOpt.bLogJson;
    stSet.sAdminSocket = stOpt.sAdminSocket;
    stSet.sTlsCert = stOpt.sTlsCert;
    stSet.sTlsKey = stOpt.sTlsKey;
    stSet.sTlsClientCa = stOpt.sTlsClientCa;
    stSet.bTlsOptional = stOpt.bTlsOptional;
    stSet.eServerTls = (ServerTls)stOpt.iServerTls;
    stSet.sServerTlsCa = stOpt.sServerTlsCa;
    stSet.sServerTlsCert = stOpt.sServerTlsCert;
    stSet.sServerTlsKey = stOpt.sServerTlsKey;
    for (const std::string &sAllow : stOpt.aAllow) {
        PeerRange stRange;
        if (ParsePeerRange(sAllow, &stRange)) /* checked with the options */
            stSet.aAllow.push_back(stRange);
    }
    return stSet;
}

/* SIGHUP: the command line and its configuration file read again, and
 * what of them can change applied (settings_store.h); the log and the
 * trace opened again under their names.  The "reloaded" line tells the
 * settings in force after it. */
void Reload(Relay *pstRelay)
{
    Options stNew;
    std::string sWhy;
    if (!ReloadOptions(&stNew, &sWhy)) {
        Log(kError, "", "reload-failed", "reload: " + sWhy + "; the settings stay as they were",
            {Str("why", sWhy)});
        if (RelayMetrics *pstMetrics = pstRelay->Metrics())
            pstMetrics->CountReload(false, (double)time(nullptr));
        pstRelay->ReloadFailed(sWhy);
        return;
    }
    if (RelayMetrics *pstMetrics = pstRelay->Metrics())
        pstMetrics->CountReload(true, (double)time(nullptr));
    (void)pstRelay->Reload(SettingsOf(stNew));
    if (!pstRelay->Trace().Reopen(&sWhy))
        Log(kError, "", "reopen-failed", "reload: the trace stays where it was: " + sWhy);
    Log(kInfo, "", "reloaded", "reloaded: " + SettingsText(*pstRelay->Settings()));
}

/* Waits for the listener, which a port still taken (a previous relay's
 * connections closing) delays: a stop signal ends the wait at once.  The
 * port, or 0 with *piSig the signal, or 0 when kListenerWaitMs passed. */
int WaitForListener(Relay *pstRelay, const sigset_t *pstSignals, int *piSig)
{
    const struct timespec stTick = {0, 20 * 1000 * 1000};
    for (const double dEnd = NowMs() + kListenerWaitMs; NowMs() < dEnd && !pstRelay->Failed();) {
        const int iPort = pstRelay->ListenerPort();
        if (iPort != 0)
            return iPort;
        const int iSig = sigtimedwait(pstSignals, nullptr, &stTick);
        if (iSig == SIGINT || iSig == SIGTERM) {
            *piSig = iSig;
            return 0;
        }
    }
    return 0;
}

/* What a hand-over needs: the program line as it was at the start, the
 * metrics endpoint whose listener goes along, and the successor. */
struct HandOver {
    ProgramLine stLine;
    std::string sNoLine; /* why the program line could not be read */
    MetricsHttp *pstMetrics = nullptr;
    Successor stNext;
};

/* SIGUSR2: a successor started on this relay's listeners.  The listener
 * is shared from here on, so that no stop of this relay shuts it down. */
void StartSuccessor(Relay *pstRelay, HandOver *pstHand)
{
    if (pstHand->stNext.Current() == Successor::kWaiting) {
        Log(kWarn, "", "handover-busy",
            "SIGUSR2: successor pid " + std::to_string((long)pstHand->stNext.Pid()) +
                " is still starting; this signal is let go",
            {Num("pid", (Count)pstHand->stNext.Pid())});
        return;
    }
    std::string sWhy = pstHand->sNoLine;
    pstRelay->ShareListener();
    if (sWhy.empty() && pstHand->stNext.Start(pstHand->stLine, pstRelay->ListenerFd(),
                                              pstHand->pstMetrics->ListenFd(), &sWhy)) {
        Log(kInfo, "", "successor", "successor started pid " + std::to_string((long)pstHand->stNext.Pid()) +
                                        " (" + pstHand->stLine.sPath + ")",
            {Num("pid", (Count)pstHand->stNext.Pid()), Str("program", pstHand->stLine.sPath)});
        return;
    }
    Log(kError, "", "successor-failed", "successor failed: " + sWhy + "; still serving", {Str("why", sWhy)});
}

/* A successor being started: SIGUSR2 once it accepts, 0 meanwhile; a
 * failed one is told and this relay goes on. */
int PollSuccessor(HandOver *pstHand)
{
    std::string sWhy;
    const pid_t iPid = pstHand->stNext.Pid();
    switch (pstHand->stNext.Poll(&sWhy)) {
    case Successor::kAccepting:
        return SIGUSR2;
    case Successor::kFailed:
        Log(kError, "", "successor-failed",
            "successor failed: pid " + std::to_string((long)iPid) + " " + sWhy + "; still serving",
            {Num("pid", (Count)iPid), Str("why", sWhy)});
        return 0;
    default:
        return 0;
    }
}

/* Until SIGINT or SIGTERM (blocked in every thread, taken here), a
 * successor that accepts (SIGUSR2), or until the relay stops by itself,
 * with a progress line every kProgressSec seconds in which something
 * moved.  The signal's number, or 0. */
int WaitForStop(Relay *pstRelay, const sigset_t *pstSignals, HandOver *pstHand)
{
    const struct timespec stTick = {0, 200 * 1000 * 1000};
    const struct timespec stHandTick = {0, 10 * 1000 * 1000};
    double dNext = NowMs() + kProgressSec * 1000.0, dTidy = NowMs() + kTidyMs;
    uint64_t ulShown = 0; /* DSSs both ways at the last progress line */
    while (!pstRelay->Failed()) {
        const bool bHanding = pstHand->stNext.Current() == Successor::kWaiting;
        const int iSig = sigtimedwait(pstSignals, nullptr, bHanding ? &stHandTick : &stTick);
        if (iSig == SIGHUP)
            Reload(pstRelay);
        else if (iSig == SIGUSR2)
            StartSuccessor(pstRelay, pstHand);
        else if (iSig > 0)
            return iSig;
        if (pstHand->stNext.Current() == Successor::kWaiting && PollSuccessor(pstHand) == SIGUSR2)
            return SIGUSR2;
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
        Log(kInfo, "", "progress",
            std::to_string((Count)stNow.ulOpen) + " connections open, " +
                std::to_string((Count)stNow.ulEnded) + " ended; " + TotalsText(stNow.astWay),
            {Num("open", (Count)stNow.ulOpen), Num("ended", (Count)stNow.ulEnded)});
    }
    return 0;
}

/* A stop signal repeated within this time of the first is the same stop
 * delivered twice: timeout(1) sends what it is given both to its child
 * and to its process group, and a supervisor may signal the process and
 * its group alike.  Only a later one cuts the drain short. */
constexpr double kRepeatMs = 1000.0;

/* The drain's wait: until no connection is open (0), iDrainSec have
 * passed (-1) or a second SIGINT or SIGTERM comes (its number), which
 * ends it at once.  A SIGHUP meanwhile is let go: the relay is stopping. */
int WaitForDrain(Relay *pstRelay, int iDrainSec, const sigset_t *pstSignals)
{
    const long kTickNs = 20 * 1000 * 1000;
    const double dStart = NowMs();
    const double dEnd = dStart + iDrainSec * 1000.0;
    while (!pstRelay->WaitForNone(0)) {
        const double dLeftMs = dEnd - NowMs();
        if (dLeftMs <= 0)
            return -1;
        /* The rest in nanoseconds only once it is below the tick: a long
         * does not hold 30 s of them on a 32-bit target. */
        const long lNs = dLeftMs * 1e6 < (double)kTickNs ? (long)(dLeftMs * 1e6) + 1 : kTickNs;
        const struct timespec stTick = {0, lNs};
        const int iSig = sigtimedwait(pstSignals, nullptr, &stTick);
        if ((iSig == SIGINT || iSig == SIGTERM) && NowMs() - dStart >= kRepeatMs)
            return iSig;
    }
    return 0;
}

/* The drain, the stop and the totals; the exit status. */
int Stop(Relay *pstRelay, int iSig, int iDrainSec, const sigset_t *pstSignals)
{
    size_t ulClosed = 0, ulLeft = 0;
    if (iSig != 0) {
        pstRelay->StopAccepting();
        const RelayTotals stNow = pstRelay->Totals();
        const std::string sOpen = std::to_string((Count)stNow.ulOpen) + " connections open, waiting up to " +
                                  std::to_string(iDrainSec) + " s for them to end";
        if (iSig == SIGUSR2)
            Log(kInfo, "", "handed-over", "successor accepting; no longer accepting, draining: " + sOpen,
                {Num("open", (Count)stNow.ulOpen)});
        else
            Log(kInfo, "", "draining", "signal " + std::to_string(iSig) + ": no longer accepting; " + sOpen,
                {Num("signal", (Count)iSig), Num("open", (Count)stNow.ulOpen)});
        const int iEnd = WaitForDrain(pstRelay, iDrainSec, pstSignals);
        if (iEnd != 0) {
            ulClosed = pstRelay->CloseAll(kCloseWaitMs, &ulLeft);
            const int iClosed = (int)ulClosed;
            Log(kInfo, "", "drain-ended",
                "closed " + std::to_string(iClosed) + " connections still open " +
                    (iEnd < 0 ? "after " + std::to_string(iDrainSec) + " s"
                              : "at a second signal " + std::to_string(iEnd)),
                {Num("closed", (Count)iClosed), Num("signal", (Count)(iEnd < 0 ? 0 : iEnd))});
        }
    }
    pstRelay->Stop();
    pstRelay->Join();
    (void)pstRelay->CloseAll(kCloseWaitMs, &ulLeft);
    const int iClosed = (int)ulClosed;
    const RelayTotals stAll = pstRelay->Totals();
    LogHeldBack();
    Log(kInfo, "", "stopped",
        std::string("stopped") + (iSig ? " by signal " + std::to_string(iSig) : " by a failure") +
            " after " + std::to_string((Count)stAll.ulEnded) + " connections (" +
            std::to_string((Count)stAll.ulRefused) + " refused, " +
            std::to_string((Count)stAll.ulTimedOut) + " dropped by a time-out, " +
            std::to_string(iClosed) + " closed at the drain's end); " + TotalsText(stAll.astWay),
        {Num("connections", (Count)stAll.ulEnded), Num("refused", (Count)stAll.ulRefused),
         Num("timed_out", (Count)stAll.ulTimedOut), Num("closed_at_drain", (Count)iClosed)});
    const int iExit = pstRelay->Failed() ? QHST_EXIT_FAILED : QHST_EXIT_OK;
    if (ulLeft != 0) {
        /* A stop ends within its bound whatever is still in flight: the
         * process goes without waiting for those threads. */
        Log(kError, "", "stop-cut",
            std::to_string((Count)ulLeft) + " connections had not ended " + std::to_string(kCloseWaitMs) +
                " ms after they were closed; exiting without them",
            {Num("left", (Count)ulLeft)});
        (void)FlushLog(kLogFlushMs);
        _exit(iExit);
    }
    return iExit;
}

/* The requesters' listener given at the start taken by the relay: its
 * port must be the one PORT names, unless PORT is 0. */
bool TakeGivenListener(Relay *pstRelay, const std::string &sPort, int iFd, std::string *psWhy)
{
    const int iHas = ListenerPortOf(iFd);
    int iWant = 0;
    if (!sPort.empty() && sPort.find_first_not_of("0123456789") == std::string::npos) {
        iWant = atoi(sPort.c_str());
    } else {
        const struct servent *pstServ = getservbyname(sPort.c_str(), "tcp");
        if (pstServ == nullptr) {
            *psWhy = "the port \"" + sPort + "\" is no number and no service of /etc/services";
            return false;
        }
        iWant = ntohs((uint16_t)pstServ->s_port);
    }
    if (iWant != 0 && iWant != iHas) {
        *psWhy = "the listener given (descriptor " + std::to_string(iFd) + ") is on port " + std::to_string(iHas) +
                 ", not on port " + std::to_string(iWant) + " as PORT says";
        return false;
    }
    return pstRelay->UseListener(iFd, psWhy);
}

} // namespace

int RunRelay(const Options &stOpt)
{
    /* --check: every setting has been read and checked as a start reads
     * it (the file, the servers' addresses, the ranges, the paths of the
     * log and the trace as paths), and a bad one was a usage error with
     * its file and line; nothing is opened, no name looked up. */
    if (stOpt.bCheckOnly) {
        TlsStore stTls;
        std::string sTlsWhy;
        if (!stTls.Load(SettingsOf(stOpt), &sTlsWhy)) {
            fprintf(stderr, "qelhost: TLS: %s\n", sTlsWhy.c_str());
            return QHST_EXIT_USAGE;
        }
        printf("configuration is valid\n");
        return QHST_EXIT_OK;
    }
    /* Blocked before any thread starts, so that they all inherit the mask
     * and only this thread takes the stop and reload signals. */
    sigset_t stSignals;
    sigemptyset(&stSignals);
    sigaddset(&stSignals, SIGINT);
    sigaddset(&stSignals, SIGTERM);
    sigaddset(&stSignals, SIGHUP);
    sigaddset(&stSignals, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &stSignals, nullptr);
    /* A reader of the log's pipe that has gone makes a write fail, never
     * the relay die; and every way out below writes the log's last lines,
     * waiting for them a bounded time. */
    signal(SIGPIPE, SIG_IGN);
    const LogFlushAtEnd stFlushAtEnd(kLogFlushMs);

    std::string sWhy;
    if (!OpenLog(stOpt.sLogFile, stOpt.bLogJson, &sWhy)) {
        fprintf(stderr, "qelhost: relay: cannot write the log: %s\n", sWhy.c_str());
        return QHST_EXIT_FAILED;
    }
    Log(kInfo, "", "start",
        "module \"" + ModuleVersion() + "\" from " + stOpt.sLib +
            (stOpt.sConfig.empty() ? "" : "; settings from " + stOpt.sConfig),
        {Str("module", ModuleVersion())});
    /* Taken before anything else opens a descriptor, and the variables
     * removed, so that no other part of the relay sees them. */
    InheritedFds stFds;
    if (!TakeInheritedFds(&stFds, &sWhy)) {
        Log(kError, "", "failure", "cannot take the listeners given: " + sWhy);
        return QHST_EXIT_USAGE;
    }
    HandOver stHand;
    if (!ReadProgramLine(&stHand.stLine, &stHand.sNoLine) && stHand.sNoLine.empty())
        stHand.sNoLine = "the program's path is not known";
    RelaySettings stSet = SettingsOf(stOpt);
    stSet.iMaxConns = FitToSystem(stSet.iMaxConns, 0);
    if (!PrepareConnectInterrupt()) {
        Log(kError, "", "failure", std::string("no handler for the connect's time-out: ") + strerror(errno));
        return QHST_EXIT_FAILED;
    }
    Relay stRelay(stSet, LogEnded);
    if (stFds.iRelay >= 0) {
        if (!TakeGivenListener(&stRelay, stSet.sPort, stFds.iRelay, &sWhy)) {
            Log(kError, "", "failure", "cannot take the listener given: " + sWhy);
            return QHST_EXIT_USAGE;
        }
        const std::string sFrom = stFds.iReady >= 0 ? "hand-over" : "socket activation";
        Log(kInfo, "", "inherited",
            "listener inherited (" + sFrom + "): descriptor " + std::to_string(stFds.iRelay) + ", port " +
                std::to_string(ListenerPortOf(stFds.iRelay)),
            {Str("from", sFrom), Num("port", (Count)ListenerPortOf(stFds.iRelay))});
    }
    if (!stRelay.LoadTls(&sWhy)) {
        Log(kError, "", "failure", "cannot start TLS: " + sWhy);
        return QHST_EXIT_USAGE;
    }
    stRelay.Trace().SetMaxSize(stSet.ulTraceMaxSize);
    if (!stRelay.OpenTrace(&sWhy)) {
        Log(kError, "", "failure", "cannot write the trace: " + sWhy);
        return QHST_EXIT_FAILED;
    }
    if (!stRelay.OpenAdmin(&sWhy, stFds.iReady >= 0)) { /* a successor takes the path over */
        Log(kError, "", "failure", "cannot serve the admin socket: " + sWhy);
        return QHST_EXIT_FAILED;
    }
    MetricsHttp stMetrics([&stRelay] { return stRelay.Metrics()->Render(stRelay.Servers().Samples()) + stRelay.Tls().Render(); },
                          [&stRelay] { return stRelay.Servers().AnyUp(); });
    stHand.pstMetrics = &stMetrics;
    if (stFds.iMetrics >= 0 && stSet.sMetrics.empty()) {
        Log(kWarn, "", "metrics-unused", "a metrics listener was given, but no --metrics: it is closed");
        (void)close(stFds.iMetrics);
    }
    if (!stSet.sMetrics.empty()) {
        if (!stMetrics.Start(stSet.sMetrics, &sWhy, stFds.iMetrics)) {
            Log(kError, "", "failure", "cannot serve the metrics: " + sWhy);
            return QHST_EXIT_FAILED;
        }
    }
    stRelay.StartWorkers();
    int iSig = 0;
    const int iPort = WaitForListener(&stRelay, &stSignals, &iSig);
    if (iPort == 0 && iSig == 0) {
        Log(kError, "", "failure", "no listener after " + std::to_string(kListenerWaitMs) + " ms");
        stRelay.Announced();
        stRelay.Stop();
        stRelay.Join();
        stMetrics.Stop();
        return QHST_EXIT_FAILED;
    }
    if (iPort != 0) {
        /* Every server, in the order given. */
        std::string sTo, sServers;
        for (const ServerAddr &stAddr : stSet.aServers) {
            sTo += (sTo.empty() ? "" : ", ") + stAddr.sHost + " port " + stAddr.sPort;
            sServers += (sServers.empty() ? "" : ",") + stAddr.Text();
        }
        Log(kInfo, "", "listening",
            std::to_string(stSet.iWorkers) + " workers in QSckAccpt on port " + std::to_string(iPort) +
                ", relaying to " + sTo + "; stop with Ctrl-C",
            {Num("port", (Count)iPort), Str("server", stSet.sServerHost + ":" + stSet.sServerPort),
             Str("servers", sServers)});
        Log(kInfo, "", "settings", SettingsText(*stRelay.Settings()));
        if (!stSet.sMetrics.empty())
            Log(kInfo, "", "metrics",
                "metrics on http://" + stMetrics.Where() + "/metrics, health on /healthz",
                {Str("metrics", stMetrics.Where()), Num("metrics_port", (Count)stMetrics.Port())});
        stRelay.Announced();
        stRelay.StartChecks();
        /* The service manager hears that the service is ready from its
         * first relay; a successor tells its predecessor instead, which,
         * as the main process, names the successor as the new one. */
        if (stFds.iReady >= 0)
            TellPredecessor(&stFds.iReady);
        else
            (void)NotifyServiceManager("READY=1");
        iSig = WaitForStop(&stRelay, &stSignals, &stHand);
    }
    stRelay.Announced(); /* a stop before the listener: no worker waits on it */
    if (iSig == SIGUSR2) {
        stMetrics.StopAccepting(); /* the successor answers from here on */
        if (!NotifyServiceManager("MAINPID=" + std::to_string((long)stHand.stNext.Pid())))
            Log(kWarn, "", "notify-failed",
                "the service manager could not be told that pid " + std::to_string((long)stHand.stNext.Pid()) +
                    " is the main process now: " + strerror(errno));
    }
    const int iExit = Stop(&stRelay, iSig, stRelay.Settings()->iDrainSec, &stSignals);
    stMetrics.Stop();
    return iExit;
}
