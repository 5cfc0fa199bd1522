/*
 * A connect with a time-out, on the module's blocking connect.
 */
#include "server_connect.h"

#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "qhst_mod.h"
#include "qhst_xfer.h"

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
    *pbTimedOut = false;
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
        stWhen.it_value.tv_sec = iSeconds;
        /* Once more each 100 ms after that: a signal that lands just
         * before the system call begins is not lost. */
        stWhen.it_interval.tv_nsec = 100 * 1000 * 1000;
        (void)timer_settime(tTimer, 0, &stWhen, nullptr);
    }
    const double dEndMs = NowMs() + iSeconds * 1000.0;
    const QELINT32 iRc = g_stSck.QSckCnnct(pstConn, pzLocal, pzHost, pstInfo);
    if (bTimer)
        (void)timer_delete(tTimer);
    *pbTimedOut = iRc != QSCK_OK && NowMs() >= dEndMs;
    return iRc;
}

void InterruptConnect(pthread_t tThread)
{
    (void)pthread_kill(tThread, ConnectSignal());
}
