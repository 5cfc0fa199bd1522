/*
 * A connect with a time-out, on the module's blocking connect.
 */
#include "server_connect.h"

#include <errno.h>
#include <math.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "qhst_mod.h"
#include "qhst_xfer.h"

#include <algorithm>

namespace {

int ConnectSignal()
{
    return SIGRTMIN;
}

/* Does nothing: its only work is to make the system call return EINTR. */
void OnConnectSignal(int)
{
}

} // namespace

bool PrepareConnectInterrupt()
{
    struct sigaction stAction;
    memset(&stAction, 0, sizeof stAction);
    stAction.sa_handler = OnConnectSignal;
    sigemptyset(&stAction.sa_mask);
    stAction.sa_flags = 0; /* no SA_RESTART: the connect must come back */
    return sigaction(ConnectSignal(), &stAction, nullptr) == 0;
}

QELINT32 ConnectWithin(SckConnEnv *pstConn, const char *pzLocal, const char *pzHost,
                       ProtoExtraInfo *pstInfo, int iSeconds, bool *pbTimedOut)
{
    return ConnectBefore(pstConn, pzLocal, pzHost, pstInfo, NowMs() + iSeconds * 1000.0, pbTimedOut);
}

QELINT32 ConnectBefore(SckConnEnv *pstConn, const char *pzLocal, const char *pzHost,
                       ProtoExtraInfo *pstInfo, double dEndMs, bool *pbTimedOut)
{
    *pbTimedOut = false;
    /* Rounded up, so that the signal never comes before dEndMs (the
     * time-out is told by the clock), and at least a millisecond: a zero
     * value would disarm the timer. */
    const long long llLeftMs = std::max(1LL, (long long)ceil(dEndMs - NowMs()));
    struct sigevent stEvent;
    memset(&stEvent, 0, sizeof stEvent);
    stEvent.sigev_notify = SIGEV_THREAD_ID;
    stEvent.sigev_signo = ConnectSignal();
    stEvent._sigev_un._tid = (pid_t)syscall(SYS_gettid);
    timer_t tTimer;
    const bool bTimer = timer_create(CLOCK_MONOTONIC, &stEvent, &tTimer) == 0;
    if (bTimer) {
        struct itimerspec stWhen;
        memset(&stWhen, 0, sizeof stWhen);
        stWhen.it_value.tv_sec = (time_t)(llLeftMs / 1000);
        stWhen.it_value.tv_nsec = (long)(llLeftMs % 1000) * 1000 * 1000;
        /* Once more each 100 ms after that: a signal that lands just
         * before the system call begins is not lost. */
        stWhen.it_interval.tv_nsec = 100 * 1000 * 1000;
        (void)timer_settime(tTimer, 0, &stWhen, nullptr);
    }
    const QELINT32 iRc = g_stSck.QSckCnnct(pstConn, pzLocal, pzHost, pstInfo);
    if (bTimer)
        (void)timer_delete(tTimer);
    *pbTimedOut = iRc != QSCK_OK && NowMs() >= dEndMs;
    return iRc;
}

bool IsLocalShortage(const FailureTexts &stTexts)
{
    /* The module words an error it has no text of its own for as "STEP
     * Returned N."; the others by its fixed texts. */
    static const int kNumbered[] = {EMFILE, ENFILE, ENOMEM, ENOBUFS};
    static const char *const kTexts[] = {"No buffer space available.", "Can not assign requested address."};
    for (const char *pzText : kTexts)
        if (stTexts.sMsg == pzText)
            return true;
    const size_t ulAt = stTexts.sMsg.rfind(" Returned ");
    if (ulAt == std::string::npos)
        return false;
    int iErrno = 0;
    char cEnd = 0;
    if (sscanf(stTexts.sMsg.c_str() + ulAt, " Returned %d%c", &iErrno, &cEnd) != 2 || cEnd != '.')
        return false;
    for (int iNumbered : kNumbered)
        if (iErrno == iNumbered)
            return true;
    return false;
}

ConnectOutcome ClassifyConnect(QELINT32 iRc, const FailureTexts &stTexts, bool bTimedOut)
{
    if (iRc == QSCK_OK)
        return kConnectGood;
    /* Connected, but without a readable local address: the relay's trouble. */
    if (iRc == QSCK_NO_TEXT)
        return kConnectLocalShortage;
    if (IsLocalShortage(stTexts))
        return kConnectLocalShortage;
    return bTimedOut ? kConnectTimedOut : kConnectRefused;
}

void InterruptConnect(pthread_t tThread)
{
    (void)pthread_kill(tThread, ConnectSignal());
}
