#include "support/peer.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace peer {

namespace {

struct sockaddr_in Loopback(int iPort)
{
    struct sockaddr_in stAddr;
    memset(&stAddr, 0, sizeof stAddr);
    stAddr.sin_family = AF_INET;
    stAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    stAddr.sin_port = htons((uint16_t)iPort);
    return stAddr;
}

int BoundPort(int iFd)
{
    struct sockaddr_in stAddr;
    socklen_t ulLen = sizeof stAddr;
    if (getsockname(iFd, (struct sockaddr *)&stAddr, &ulLen) != 0)
        return -1;
    return ntohs(stAddr.sin_port);
}

bool WaitReadable(int iFd, int iTimeoutMs)
{
    struct pollfd stPoll = {iFd, POLLIN, 0};
    int iRc;
    do
        iRc = poll(&stPoll, 1, iTimeoutMs);
    while (iRc < 0 && errno == EINTR);
    // A hang-up or socket error also makes poll return 1, so true means that the next accept or
    // recv has something to report, not that data is there.
    return iRc > 0;
}

long long NowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

} // namespace

Listener::Listener()
{
    iFd_ = socket(AF_INET, SOCK_STREAM, 0);
    // Port 0 lets the system choose, so the real number is known only after bind and is read back
    // with BoundPort.
    struct sockaddr_in stAddr = Loopback(0);
    if (iFd_ < 0 || bind(iFd_, (struct sockaddr *)&stAddr, sizeof stAddr) != 0 ||
        listen(iFd_, SOMAXCONN) != 0) {
        perror("test listener");
        abort();
    }
    iPort_ = BoundPort(iFd_);
}

Listener::~Listener() { Close(); }

void Listener::Close()
{
    if (iFd_ >= 0)
        close(iFd_);
    // Makes a second Close harmless: the destructor calls it again, and by then the old number may
    // belong to another descriptor.
    iFd_ = -1;
}

int Listener::Accept(int iTimeoutMs)
{
    if (!WaitReadable(iFd_, iTimeoutMs))
        return -1;
    return accept(iFd_, nullptr, nullptr);
}

FixedPortLock::FixedPortLock(int iPort)
{
    const std::string sPath = "/tmp/qelsock-test-port-" + std::to_string(iPort) + ".lock";
    // The file itself stays behind; what excludes other processes is the flock on this open
    // descriptor, which also goes away if the process dies.
    iFd_ = open(sPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (iFd_ >= 0)
        while (flock(iFd_, LOCK_EX) != 0 && errno == EINTR) {
        }
}

FixedPortLock::~FixedPortLock()
{
    if (iFd_ >= 0)
        close(iFd_); /* releases the lock */
}

int ClosedPort()
{
    Listener stOnce;
    return stOnce.Port();
}

int ConnectRaw(int iPort)
{
    int iFd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in stAddr = Loopback(iPort);
    if (connect(iFd, (struct sockaddr *)&stAddr, sizeof stAddr) != 0) {
        close(iFd);
        return -1;
    }
    return iFd;
}

bool ReadExact(int iFd, void *pvBuf, size_t ulLen, int iTimeoutMs)
{
    char *pc = static_cast<char *>(pvBuf);
    long long llDeadline = NowMs() + iTimeoutMs;
    while (ulLen > 0) {
        // The time left is worked out again for each round, so many small pieces share one
        // time-out instead of getting a new one each.
        long long llLeft = llDeadline - NowMs();
        if (llLeft <= 0 || !WaitReadable(iFd, (int)llLeft))
            return false;
        ssize_t l = recv(iFd, pc, ulLen, 0);
        if (l < 0 && errno == EINTR)
            continue;
        if (l <= 0)
            return false;
        pc += l;
        ulLen -= (size_t)l;
    }
    return true;
}

bool WriteAll(int iFd, const void *pvBuf, size_t ulLen)
{
    const char *pc = static_cast<const char *>(pvBuf);
    while (ulLen > 0) {
        // With MSG_NOSIGNAL a vanished peer makes this return false instead of raising SIGPIPE in
        // the test process.
        ssize_t l = send(iFd, pc, ulLen, MSG_NOSIGNAL);
        if (l < 0 && errno == EINTR)
            continue;
        if (l <= 0)
            return false;
        pc += l;
        ulLen -= (size_t)l;
    }
    return true;
}

size_t Drain(int iFd, int iWaitMs)
{
    size_t ulTotal = 0;
    char acBuf[65536];
    long long llDeadline = NowMs() + iWaitMs;
    for (;;) {
        long long llLeft = llDeadline - NowMs();
        if (llLeft <= 0 || !WaitReadable(iFd, (int)llLeft))
            return ulTotal;
        ssize_t l = recv(iFd, acBuf, sizeof acBuf, MSG_DONTWAIT);
        // End of stream or an error stops the count early. A result of 0 therefore means that
        // nothing arrived, not that the connection is still open.
        if (l <= 0)
            return ulTotal;
        ulTotal += (size_t)l;
    }
}

ProtoExtraInfo InfoWithPort(const char *pzTpName)
{
    ProtoExtraInfo stInfo;
    memset(&stInfo, 0, sizeof stInfo);
    // Copies no terminator. A shorter text is followed by the zeros set above; one that fills the
    // field leaves no zero in it.
    memcpy(stInfo.ebTpName, pzTpName, strnlen(pzTpName, sizeof stInfo.ebTpName));
    return stInfo;
}

ProtoExtraInfo InfoWithPort(int iPort)
{
    return InfoWithPort(std::to_string(iPort).c_str());
}

std::string TokenOf(const struct sockaddr_in &stAddr)
{
    char acTok[32];
    snprintf(acTok, sizeof acTok, "%8.8X.%4.4X", ntohl(stAddr.sin_addr.s_addr),
             ntohs(stAddr.sin_port));
    return acTok;
}

std::string LocalToken(int iFd)
{
    struct sockaddr_in stAddr;
    socklen_t ulLen = sizeof stAddr;
    getsockname(iFd, (struct sockaddr *)&stAddr, &ulLen);
    return TokenOf(stAddr);
}

std::string PeerToken(int iFd)
{
    struct sockaddr_in stAddr;
    socklen_t ulLen = sizeof stAddr;
    getpeername(iFd, (struct sockaddr *)&stAddr, &ulLen);
    return TokenOf(stAddr);
}

int ListenerPort(const SckProtoEnv &stProto)
{
    return BoundPort((int)stProto.tListen);
}

int WaitForListener(const SckProtoEnv &stProto, int iTimeoutMs)
{
    long long llDeadline = NowMs() + iTimeoutMs;
    for (;;) {
        GetSem();
        // The descriptor is looked at only when the count is 1; before that the port stays -1 and
        // the loop goes on. The section is left before sleeping, so the accepting thread can get
        // in.
        int iPort = stProto.iAccptCnt == 1 ? ListenerPort(stProto) : -1;
        RelSem();
        if (iPort > 0 || NowMs() >= llDeadline)
            return iPort;
        usleep(2000);
    }
}

std::pair<std::string, std::string> Errors(SckConnEnv *pstEnv)
{
    char acErr1[QSCK_HOLD_SIZE], acErr2[QSCK_HOLD_SIZE];
    QSckError(pstEnv, acErr1, acErr2);
    return {acErr1, acErr2};
}

bool IsOpen(int iFd)
{
    return fcntl(iFd, F_GETFD) != -1;
}

std::string Segment(size_t ulLen, unsigned uSeed)
{
    std::string s(ulLen, '\0');
    // The length goes in front as two bytes, high byte first, and counts itself: 300 gives 01 2C
    // followed by 298 body bytes.
    if (ulLen >= 1)
        s[0] = (char)((ulLen >> 8) & 0xFF);
    if (ulLen >= 2)
        s[1] = (char)(ulLen & 0xFF);
    // Length and seed together start a shift-and-xor generator, so the same arguments give the
    // same bytes again.
    uint32_t u = 2463534242u ^ (uSeed * 2654435761u) ^ (uint32_t)ulLen;
    for (size_t i = 2; i < ulLen; ++i) {
        u ^= u << 13;
        u ^= u >> 17;
        u ^= u << 5;
        s[i] = (char)u;
    }
    return s;
}

} // namespace peer
