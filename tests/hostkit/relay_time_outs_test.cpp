/*
 * The relay's time-outs as they touch the server's side: a server that
 * sends keeps a connection from being dropped as idle, a server that
 * takes no bytes is dropped within the send time-out, and the socket to
 * the server carries the same options as the requester's.
 */
#include <errno.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "relay_kit.h"

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif
#ifndef SYS_pidfd_getfd
#define SYS_pidfd_getfd 438
#endif

namespace hostkit {
namespace {

const int kSlackMs = 1500; /* a bound's allowance for a busy machine */

Bytes Reply(unsigned uCorr)
{
    return Dss(0x02, uCorr, Ddm(0x1443, Ddm(0x1147, {0xC4, 0xC2})));
}

/* The idle time-out counts the time nothing crosses either way: eight
 * DSSs the server sends on its own, 500 ms apart, keep a connection with
 * a 2 s idle time-out open for 4 s; once they stop, it is dropped 2 s
 * after the last one. */
TEST(RelayIdleTest, DsssFromTheServerKeepItFromIdling)
{
    const int kSent = 8;
    RawPeer stServer([](int iFd) {
        Bytes acSeg;
        if (!ReadSegment(iFd, &acSeg) || !WriteAll(iFd, Reply(1)))
            return;
        for (int i = 0; i < kSent; ++i) {
            SleepMs(500);
            if (!WriteAll(iFd, Reply(1)))
                return;
        }
        WaitForClose(iFd, 20000);
    });
    RelayRun stRelay(stServer.Port(), {"--idle-timeout", "2"});
    ASSERT_NE(0, stRelay.Port()) << stRelay.Stop(SIGKILL).sOut;
    const int iFd = ConnectLoopback(stRelay.Port());
    ASSERT_GE(iFd, 0);
    ASSERT_TRUE(Exchange(iFd));
    int iGot = 0;
    for (Bytes acSeg; iGot < kSent && ReadSegment(iFd, &acSeg, 3000);)
        ++iGot;
    const long long llMs = MsUntilClosed(iFd, 10000);
    close(iFd);
    EXPECT_EQ(kSent, iGot) << "the connection was dropped while the server was sending";
    EXPECT_GE(llMs, 2000 - 500) << "dropped before the idle time had passed";
    EXPECT_LE(llMs, 2000 + kSlackMs);
    EXPECT_NE("", stRelay.WaitFor(" relay: conn ended .*; dropped: idle between chains for 2 s "
                                  "\\(the idle time-out\\)$"));
}

/* A server that reads no more after its first exchange, while the
 * requester floods it: once the buffers on the way are full, the relay
 * drops the connection as the send time-out, naming the server.  After
 * the server's window has closed the system still takes a few bytes now
 * and then (a send that takes some starts the time-out again), so the
 * bound is a few send time-outs; a socket without one holds on for ever. */
TEST(RelaySendTimeOutTest, ServerThatTakesNoBytesIsDroppedWithinIt)
{
    std::atomic<bool> bDone{false};
    RawServer stServer([&bDone](int iFd) {
        Bytes acSeg;
        if (!ReadSegment(iFd, &acSeg) || !WriteAll(iFd, Reply(1)))
            return;
        for (const long long llEnd = SteadyMs() + 30000; !bDone && SteadyMs() < llEnd;)
            SleepMs(20);
    });
    RelayRun stRelay(stServer.Port(), {"--send-timeout", "2", "--drain", "1"});
    ASSERT_NE(0, stRelay.Port()) << stRelay.Stop(SIGKILL).sOut;
    const int iFd = ConnectLoopback(stRelay.Port());
    ASSERT_GE(iFd, 0);
    ASSERT_TRUE(Exchange(iFd));
    struct timeval stLimit = {0, 100 * 1000};
    (void)setsockopt(iFd, SOL_SOCKET, SO_SNDTIMEO, &stLimit, sizeof stLimit);
    const Bytes acDss = Dss(0x03, 2, Ddm(0x146C, Bytes(30000, 0x5A)));
    long long llLastPut = SteadyMs(), llFailed = 0;
    for (size_t ulAt = 0; llFailed == 0 && SteadyMs() < llLastPut + 20000;) {
        const ssize_t lPut = send(iFd, acDss.data() + ulAt, acDss.size() - ulAt, MSG_NOSIGNAL);
        if (lPut > 0) {
            llLastPut = SteadyMs();
            ulAt = (ulAt + (size_t)lPut) % acDss.size();
        } else if (lPut < 0 && errno != EAGAIN) {
            llFailed = SteadyMs();
        }
    }
    close(iFd);
    bDone = true;
    printf("the relay let go %lld ms after the requester's last bytes\n", llFailed ? llFailed - llLastPut : -1);
    EXPECT_NE(0, llFailed) << "the relay held on to a server that takes nothing";
    EXPECT_LE(llFailed - llLastPut, 4 * 2000 + kSlackMs);
    EXPECT_NE("", stRelay.WaitFor(" relay: conn ended .*; dropped: the server took no bytes for 2 s "
                                  "\\(the send time-out\\)$"));
}

/* ---- the options of both sockets of a pair ------------------------------ */

/* A copy of the relay's socket whose peer is 127.0.0.1 at iPeerPort,
 * taken from the running process as a debugger would (pidfd_getfd), or
 * -1 with *psWhy. */
int TakeSocket(pid_t iPid, int iPeerPort, std::string *psWhy)
{
    const int iPidFd = (int)syscall(SYS_pidfd_open, iPid, 0);
    if (iPidFd < 0) {
        *psWhy = std::string("pidfd_open: ") + strerror(errno);
        return -1;
    }
    int iFound = -1;
    *psWhy = "no socket of the relay has the peer port " + std::to_string(iPeerPort);
    DIR *pstDir = opendir(("/proc/" + std::to_string(iPid) + "/fd").c_str());
    while (pstDir != nullptr && iFound < 0) {
        const struct dirent *pstEntry = readdir(pstDir);
        if (pstEntry == nullptr)
            break;
        if (pstEntry->d_name[0] == '.')
            continue;
        const int iFd = (int)syscall(SYS_pidfd_getfd, iPidFd, atoi(pstEntry->d_name), 0);
        if (iFd < 0) {
            *psWhy = std::string("pidfd_getfd: ") + strerror(errno);
            continue;
        }
        struct sockaddr_in stPeer;
        socklen_t ulLen = sizeof stPeer;
        if (getpeername(iFd, (struct sockaddr *)&stPeer, &ulLen) == 0 && stPeer.sin_family == AF_INET &&
            ntohs(stPeer.sin_port) == iPeerPort)
            iFound = iFd;
        else
            close(iFd);
    }
    if (pstDir != nullptr)
        closedir(pstDir);
    close(iPidFd);
    return iFound;
}

int LocalPort(int iFd)
{
    struct sockaddr_in stAddr;
    socklen_t ulLen = sizeof stAddr;
    return getsockname(iFd, (struct sockaddr *)&stAddr, &ulLen) == 0 ? ntohs(stAddr.sin_port) : 0;
}

struct OptionCase {
    const char *pzName;
    std::vector<std::string> aOptions;
    int iNoDelay; /* TCP_NODELAY as the relay must leave it */
};

std::ostream &operator<<(std::ostream &stOut, const OptionCase &stCase)
{
    return stOut << stCase.pzName;
}

class PairOptionTest : public ::testing::TestWithParam<OptionCase> {};

/* Both sockets of a relayed pair, read in the running relay after an
 * exchange: TCP_NODELAY as asked (so that a turn sent in two pieces
 * waits for no delayed acknowledgement) and the send time-out. */
TEST_P(PairOptionTest, BothSocketsCarryNoDelayAndTheSendTimeOut)
{
    RawServer stServer(AnswerEveryChain);
    std::vector<std::string> aOptions = GetParam().aOptions;
    aOptions.insert(aOptions.end(), {"--send-timeout", "7"});
    RelayRun stRelay(stServer.Port(), aOptions);
    ASSERT_NE(0, stRelay.Port()) << stRelay.Stop(SIGKILL).sOut;
    const int iFd = ConnectLoopback(stRelay.Port());
    ASSERT_GE(iFd, 0);
    ASSERT_TRUE(Exchange(iFd));
    const struct {
        const char *pzSide;
        int iPeerPort;
    } astSides[] = {{"requester", LocalPort(iFd)}, {"server", stServer.Port()}};
    for (const auto &stSide : astSides) {
        std::string sWhy;
        const int iCopy = TakeSocket(stRelay.Pid(), stSide.iPeerPort, &sWhy);
        if (iCopy < 0 && sWhy.rfind("pidfd", 0) == 0)
            GTEST_SKIP() << "the relay's sockets cannot be read here: " << sWhy;
        ASSERT_GE(iCopy, 0) << stSide.pzSide << ": " << sWhy;
        int iNoDelay = -1;
        socklen_t ulLen = sizeof iNoDelay;
        EXPECT_EQ(0, getsockopt(iCopy, IPPROTO_TCP, TCP_NODELAY, &iNoDelay, &ulLen));
        EXPECT_EQ(GetParam().iNoDelay, iNoDelay != 0 ? 1 : 0) << "TCP_NODELAY on the " << stSide.pzSide << "'s socket";
        struct timeval stLimit = {0, 0};
        ulLen = sizeof stLimit;
        EXPECT_EQ(0, getsockopt(iCopy, SOL_SOCKET, SO_SNDTIMEO, &stLimit, &ulLen));
        EXPECT_EQ(7, (int)stLimit.tv_sec) << "the send time-out on the " << stSide.pzSide << "'s socket";
        close(iCopy);
    }
    EXPECT_TRUE(Exchange(iFd)) << "the pair did not survive the look";
    close(iFd);
}

INSTANTIATE_TEST_SUITE_P(Relay, PairOptionTest,
                         ::testing::Values(OptionCase{"Default", {}, 1},
                                           OptionCase{"NoNoDelay", {"--no-nodelay"}, 0}),
                         [](const ::testing::TestParamInfo<OptionCase> &stInfo) { return stInfo.param.pzName; });

} // namespace
} // namespace hostkit
