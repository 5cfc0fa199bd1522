/*
 * Accepting workers on one endpoint, shared by the serving commands of
 * the sample host.
 */
#include "qhst_pool.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>

#include "qhst_note.h"
#include "qhst_xfer.h"

namespace {

/* A value whose low 16 bits are zero passes the module's zero test and
 * binds port 0: the system picks a free port. */
const char *const kAnyPort = "65536";

const int kListenerWaitMs = 10000;

int PortOf(QSOCKET tSocket)
{
    struct sockaddr_in stAddr;
    socklen_t ulLen = sizeof stAddr;
    if (getsockname((int)tSocket, (struct sockaddr *)&stAddr, &ulLen) != 0)
        return 0;
    return ntohs(stAddr.sin_port);
}

/* Interrupts an accept; nothing else to do. */
void OnWake(int)
{
}

} // namespace

int AcceptPool::WakeSignal()
{
    return SIGRTMIN + 1;
}

bool AcceptPool::UseListener(int iFd, std::string *psWhy)
{
    int iListening = 0, iType = 0, iDomain = 0;
    socklen_t ulLen = sizeof iListening;
    if (getsockopt(iFd, SOL_SOCKET, SO_ACCEPTCONN, &iListening, &ulLen) != 0) {
        *psWhy = "descriptor " + std::to_string(iFd) + " is no socket: " + strerror(errno);
        return false;
    }
    ulLen = sizeof iType;
    (void)getsockopt(iFd, SOL_SOCKET, SO_TYPE, &iType, &ulLen);
    ulLen = sizeof iDomain;
    (void)getsockopt(iFd, SOL_SOCKET, SO_DOMAIN, &iDomain, &ulLen);
    if (!iListening || iType != SOCK_STREAM || iDomain != AF_INET) {
        *psWhy = "descriptor " + std::to_string(iFd) + " is no listening TCP/IPv4 socket";
        return false;
    }
    /* The module's accept waits; a listener made non-blocking by whoever
     * made it would have every accept fail at once. */
    const int iFlags = fcntl(iFd, F_GETFL);
    if (iFlags >= 0 && (iFlags & O_NONBLOCK) != 0)
        (void)fcntl(iFd, F_SETFL, iFlags & ~O_NONBLOCK);
    (void)fcntl(iFd, F_SETFD, FD_CLOEXEC);
    /* The record as the module leaves it once it has made a listener: its
     * first QSckAccpt finds one and accepts on it. */
    g_stSck.GetSem();
    stProto_.tListen = (QSOCKET)iFd;
    stProto_.iAccptCnt = 1;
    g_stSck.RelSem();
    ShareListener();
    return true;
}

void AcceptPool::ShareListener()
{
    struct sigaction stAction;
    memset(&stAction, 0, sizeof stAction);
    stAction.sa_handler = OnWake;
    sigemptyset(&stAction.sa_mask);
    stAction.sa_flags = 0; /* no SA_RESTART: the accept must come back */
    (void)sigaction(WakeSignal(), &stAction, nullptr);
    bShared_ = true;
}

int AcceptPool::ListenerFd()
{
    g_stSck.GetSem();
    const QSOCKET tListen = stProto_.iAccptCnt != 0 ? stProto_.tListen : QSCK_NO_SOCKET;
    g_stSck.RelSem();
    return QSCK_IS_SOCKET(tListen) ? (int)tListen : -1;
}

AcceptPool::AcceptPool(const std::string &sPort, int iWorkers) : sPort_(sPort), iWorkers_(iWorkers)
{
}

AcceptPool::~AcceptPool()
{
    Stop();
    Join();
}

int AcceptPool::Start()
{
    StartWorkers();
    return WaitForListener();
}

void AcceptPool::StartWorkers()
{
    for (int i = 0; i < iWorkers_; ++i) {
        ++iRunning_;
        aWorkers_.emplace_back([this] {
            Work();
            --iRunning_;
        });
    }
}

/* The first QSckAccpt makes the listener under the master section; the
 * host looks at the shared record under the same section. */
int AcceptPool::ListenerPort()
{
    g_stSck.GetSem();
    const bool bUp = stProto_.iAccptCnt != 0;
    const QSOCKET tListen = stProto_.tListen;
    g_stSck.RelSem();
    return bUp ? PortOf(tListen) : 0;
}

int AcceptPool::WaitForListener()
{
    const double dEnd = NowMs() + kListenerWaitMs;
    while (!bStopping_ && NowMs() < dEnd) {
        const int iPort = ListenerPort();
        if (iPort != 0)
            return iPort;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!bStopping_)
        g_pfnHostNote("no-listener", ("no listener after " + std::to_string(kListenerWaitMs) + " ms").c_str());
    return 0;
}

void AcceptPool::Stop()
{
    bStopping_ = true;
    WakeAll();
}

void AcceptPool::StopAccepting()
{
    if (!bShared_) {
        bStopping_ = true;
        WakeAccepting();
        return;
    }
    bNoAccept_ = true;
    const double dEnd = NowMs() + kLeaveAcceptMs;
    while (iRunning_ > 0 && NowMs() < dEnd) {
        WakeAccepting();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void AcceptPool::WakeAccepting()
{
    if (bShared_) {
        std::lock_guard<std::mutex> stLock(mAccepting_);
        for (pthread_t hWorker : aAccepting_)
            (void)pthread_kill(hWorker, WakeSignal());
        return;
    }
    g_stSck.GetSem();
    const QSOCKET tListen = stProto_.iAccptCnt != 0 ? stProto_.tListen : QSCK_NO_SOCKET;
    g_stSck.RelSem();
    if (QSCK_IS_SOCKET(tListen))
        (void)shutdown((int)tListen, SHUT_RDWR);
}

void AcceptPool::WakeAll()
{
    WakeAccepting();
    std::lock_guard<std::mutex> stLock(mLive_);
    for (QSOCKET tSocket : aLive_)
        (void)shutdown((int)tSocket, SHUT_RDWR);
}

void AcceptPool::Join()
{
    /* Woken again until all are out: a worker may have entered accept,
     * or made a new listener, after the first wake-up. */
    while (iRunning_ > 0) {
        WakeAll();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (std::thread &stWorker : aWorkers_)
        stWorker.join();
    aWorkers_.clear();
    (void)g_stSck.QSckClose(&stProto_, nullptr);
}

void AcceptPool::Work()
{
    const std::string sTpName = sPort_ == "0" ? kAnyPort : sPort_;
    const pthread_t hSelf = pthread_self();
    while (!bStopping_) {
        HostConn stHost(sTpName);
        char acRemote[64]; /* receives a copy of the local name */
        {
            /* Listed before the flag is read, so that a stop that finds
             * this worker not listed finds it gone or sees it leave. */
            std::lock_guard<std::mutex> stLock(mAccepting_);
            if (bNoAccept_)
                return;
            aAccepting_.push_back(hSelf);
        }
        QELINT32 iRc = g_stSck.QSckAccpt(&stProto_, &stHost.stConn, g_pzLocalName, acRemote,
                                         &stHost.stInfo);
        {
            std::lock_guard<std::mutex> stLock(mAccepting_);
            aAccepting_.erase(std::find(aAccepting_.begin(), aAccepting_.end(), hSelf));
        }
        if (iRc == QSCK_FAILED && bNoAccept_ && !bStopping_) {
            (void)TakeFailure(&stHost.stConn); /* the wake-up's own failure */
            return;
        }
        if (iRc == QSCK_FAILED && !bStopping_ && KeepAccepting(&stHost.stConn))
            continue;
        if (iRc == QSCK_FAILED) {
            Fail(&stHost.stConn, iRc);
            return;
        }
        if (iRc == QSCK_OK)
            Handle(&stHost);
        else
            g_pfnHostNote("no-peer-address", "accepted a connection without a readable peer address; closed");
        (void)g_stSck.QSckClose(nullptr, &stHost.stConn);
    }
}

/* The first failure that is not of the host's own making stops the pool;
 * those the stop causes in the other workers are quiet. */
void AcceptPool::Fail(SckConnEnv *pstConn, QELINT32 iResult)
{
    if (bStopping_.exchange(true)) {
        (void)TakeFailure(pstConn);
        return;
    }
    bFailed_ = true;
    const std::string sWhat = "QSckAccpt on port " + sPort_ + " failed";
    if (g_pfnHostNote == HostNoteToStderr) {
        PrintFailure(sWhat, iResult, pstConn);
    } else {
        const FailureTexts stTexts = TakeFailure(pstConn);
        g_pfnHostNote("accept-failed", (sWhat + " (result " + std::to_string((int)iResult) + "): \"" +
                                        stTexts.sMsg + "\" \"" + stTexts.sStep + "\"")
                                           .c_str());
    }
    WakeAll();
}

bool AcceptPool::KeepAccepting(SckConnEnv *)
{
    return false;
}

bool AcceptPool::Track(QSOCKET tSocket)
{
    std::lock_guard<std::mutex> stLock(mLive_);
    if (bStopping_)
        return false;
    aLive_.push_back(tSocket);
    return true;
}

void AcceptPool::Untrack(QSOCKET tSocket)
{
    std::lock_guard<std::mutex> stLock(mLive_);
    auto it = std::find(aLive_.begin(), aLive_.end(), tSocket);
    if (it != aLive_.end())
        aLive_.erase(it);
}
