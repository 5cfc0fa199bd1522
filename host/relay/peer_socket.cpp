/*
 * The handle of one peer's connection.
 */
#include "peer_socket.h"

#include <linux/sockios.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "qhst_xfer.h"

PeerSocket::PeerSocket(const std::string &sPort) : stHost_(sPort)
{
}

PeerSocket::PeerSocket(HostConn *pstAccepted) : stHost_("")
{
    stHost_.stConn = pstAccepted->stConn;
    stHost_.stInfo = pstAccepted->stInfo;
    memset(&pstAccepted->stConn, 0, sizeof pstAccepted->stConn);
    iFd_ = QSCK_IS_SOCKET(stHost_.stConn.tSocket) ? (int)stHost_.stConn.tSocket : -1;
}

PeerSocket::~PeerSocket()
{
    {
        std::lock_guard<std::mutex> stLock(mLock_);
        iFd_ = -1;
    }
    /* A connect that failed without texts leaves its record open too:
     * releasing a zeroed record does nothing. */
    (void)g_stSck.QSckClose(nullptr, &stHost_.stConn);
}

int PeerSocket::Fd() const
{
    return QSCK_IS_SOCKET(stHost_.stConn.tSocket) ? (int)stHost_.stConn.tSocket : -1;
}

bool PeerSocket::Arm()
{
    std::lock_guard<std::mutex> stLock(mLock_);
    iFd_ = Fd();
    if (bShut_ && iFd_ >= 0)
        (void)shutdown(iFd_, SHUT_RDWR);
    return !bShut_;
}

void PeerSocket::Shutdown()
{
    std::lock_guard<std::mutex> stLock(mLock_);
    bShut_ = true;
    if (iFd_ >= 0)
        (void)shutdown(iFd_, SHUT_RDWR);
}

void PeerSocket::WakeReceive()
{
    std::lock_guard<std::mutex> stLock(mLock_);
    bShut_ = true;
    if (iFd_ < 0)
        return;
    int iUnsent = 0;
    (void)shutdown(iFd_, SHUT_RD);
    if (ioctl(iFd_, SIOCOUTQ, &iUnsent) == 0 && iUnsent > 0)
        (void)shutdown(iFd_, SHUT_WR);
}

void PeerSocket::DeliverQueued(int iWaitMs)
{
    int iUnsent = 0;
    for (double dEnd = NowMs() + iWaitMs;
         Fd() >= 0 && ioctl(Fd(), SIOCOUTQ, &iUnsent) == 0 && iUnsent > 0 && NowMs() < dEnd;)
        usleep(5 * 1000);
}
