/*
 * Every hold the relay allows ends within its bound: each case holds a
 * connection the way a broken or hostile peer would and measures, as a
 * user would, how long until the relay lets go.  Also what the relay
 * holds while it waits: its CPU and its descriptors.
 */
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "relay_kit.h"

using namespace hostkit;

namespace {

const int kSlackMs = 1500; /* a bound's allowance for a busy machine */

/* Sends the bytes one at a time, iEveryMs apart, until the peer closes;
 * the milliseconds from the first byte to the close, or -1. */
long long Drip(int iFd, const Bytes &acBytes, int iEveryMs, long long llFrom = 0)
{
    const long long llStart = llFrom ? llFrom : SteadyMs();
    for (uint8_t cByte : acBytes) {
        if (!WriteAll(iFd, {cByte}))
            return SteadyMs() - llStart;
        if (MsUntilClosed(iFd, iEveryMs) >= 0)
            return SteadyMs() - llStart;
    }
    return MsUntilClosed(iFd, 20000) < 0 ? -1 : SteadyMs() - llStart;
}

/* A listener whose queue is full: a SYN to it goes unanswered, so a
 * connect to it waits as long as the system lets it. */
struct FullListener {
    RawListener stListen;
    std::vector<int> aiFillers;
    FullListener()
    {
        (void)listen(stListen.iFd, 0);
        struct sockaddr_in stAddr = {};
        stAddr.sin_family = AF_INET;
        stAddr.sin_port = htons((uint16_t)stListen.iPort);
        stAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (int i = 0; i < 4; ++i) {
            const int iFd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            (void)connect(iFd, (struct sockaddr *)&stAddr, sizeof stAddr);
            aiFillers.push_back(iFd);
        }
        SleepMs(200);
    }
    ~FullListener()
    {
        for (int iFd : aiFillers)
            close(iFd);
    }
};

/* The server a case needs, and what it saw. */
struct HoldServer {
    std::atomic<long long> llLastWrite{0}; /* the flooding server's last progress */
    std::atomic<long long> llWriteFailed{0};
};

struct HoldCase {
    const char *pzName;
    std::vector<std::string> aOptions;
    enum Server { kAnswers, kStallsInsideReply, kFloods, kFullQueue } eServer;
    /* Holds the relay at iPort; the milliseconds from the hold's start to
     * its end as the case measures it, or -1. */
    std::function<long long(RelayRun &, HoldServer &)> fnHold;
    long long llBoundMs;
    const char *pzEnd; /* the connection's end in the relay's line */
};

std::ostream &operator<<(std::ostream &stOut, const HoldCase &stCase)
{
    return stOut << stCase.pzName;
}

class HoldTest : public ::testing::TestWithParam<HoldCase> {};

long long OpenChain(RelayRun &stRelay, HoldServer &)
{
    const int iFd = ConnectLoopback(stRelay.Port());
    if (iFd < 0 || !WriteAll(iFd, Excsat(0x41)))
        return -1;
    const long long llMs = MsUntilClosed(iFd, 20000);
    close(iFd);
    return llMs;
}

long long DripFirstDss(RelayRun &stRelay, HoldServer &)
{
    const long long llConnected = SteadyMs();
    const int iFd = ConnectLoopback(stRelay.Port());
    const long long llMs = iFd < 0 ? -1 : Drip(iFd, Excsat(), 400, llConnected);
    close(iFd);
    return llMs;
}

long long DripInsideDss(RelayRun &stRelay, HoldServer &)
{
    const int iFd = ConnectLoopback(stRelay.Port());
    const long long llMs = iFd >= 0 && Exchange(iFd) ? Drip(iFd, Excsat(0x01, 2), 400) : -1;
    close(iFd);
    return llMs;
}

long long DripInsideContinuation(RelayRun &stRelay, HoldServer &)
{
    const int iFd = ConnectLoopback(stRelay.Port());
    if (iFd < 0 || !Exchange(iFd))
        return -1;
    /* A continued DSS's first piece, whole; then its continuation piece
     * a byte at a time. */
    Bytes acFirst = Dss(0x03, 2, Bytes(32767 - 6, 0x5A));
    acFirst[0] |= 0x80;
    long long llMs = -1;
    if (WriteAll(iFd, acFirst)) {
        Bytes acPiece{0x00, 0x40};
        acPiece.resize(0x40, 0x5A);
        llMs = Drip(iFd, acPiece, 400);
    }
    close(iFd);
    return llMs;
}

long long RequestThenWait(RelayRun &stRelay, HoldServer &)
{
    const int iFd = ConnectLoopback(stRelay.Port());
    const long long llStart = SteadyMs();
    const long long llMs = iFd >= 0 && WriteAll(iFd, Excsat()) && MsUntilClosed(iFd, 20000) >= 0
                               ? SteadyMs() - llStart
                               : -1;
    close(iFd);
    return llMs;
}

/* The requester asks and never reads: the server's flood stops moving
 * once the buffers on the way are full, and the relay must let go of the
 * server within the send time-out of that. */
long long NeverReads(RelayRun &stRelay, HoldServer &stServer)
{
    const int iFd = ConnectLoopback(stRelay.Port());
    if (iFd < 0 || !WriteAll(iFd, Excsat()))
        return -1;
    const long long llEnd = SteadyMs() + 20000;
    while (stServer.llWriteFailed == 0 && SteadyMs() < llEnd)
        SleepMs(20);
    close(iFd);
    return stServer.llWriteFailed ? stServer.llWriteFailed - stServer.llLastWrite : -1;
}

long long StopWithConnectsPending(RelayRun &stRelay, HoldServer &)
{
    std::vector<int> aiFds;
    for (int i = 0; i < 3; ++i) {
        aiFds.push_back(ConnectLoopback(stRelay.Port()));
        if (aiFds.back() < 0 || !WriteAll(aiFds.back(), Excsat()))
            return -1;
    }
    SleepMs(500); /* the relay's connects under way */
    const long long llStart = SteadyMs();
    const RunResult stRun = stRelay.Stop(SIGTERM);
    const long long llMs = SteadyMs() - llStart;
    for (int iFd : aiFds)
        close(iFd);
    return stRun.iExit == 0 ? llMs : -1;
}

void ServeCase(HoldCase::Server eServer, HoldServer *pstSaw, int iFd)
{
    Bytes acSeg;
    switch (eServer) {
    case HoldCase::kAnswers:
        AnswerEveryChain(iFd);
        return;
    case HoldCase::kStallsInsideReply:
        if (ReadSegment(iFd, &acSeg) && WriteAll(iFd, {0x00, 0x14, 0xD0, 0x02, 0x00}))
            WaitForClose(iFd, 20000);
        return;
    case HoldCase::kFloods: {
        if (!ReadSegment(iFd, &acSeg))
            return;
        struct timeval stLimit = {0, 100 * 1000};
        (void)setsockopt(iFd, SOL_SOCKET, SO_SNDTIMEO, &stLimit, sizeof stLimit);
        const Bytes acReply = Dss(0x03, 1, Ddm(0x241B, Bytes(30000, 0x5A)));
        const long long llEnd = SteadyMs() + 20000;
        for (size_t ulAt = 0; SteadyMs() < llEnd;) {
            const ssize_t lPut = send(iFd, acReply.data() + ulAt, acReply.size() - ulAt, MSG_NOSIGNAL);
            if (lPut > 0) {
                pstSaw->llLastWrite = SteadyMs();
                ulAt = (ulAt + (size_t)lPut) % acReply.size();
            } else if (lPut < 0 && errno != EAGAIN) {
                pstSaw->llWriteFailed = SteadyMs();
                return;
            }
        }
        return;
    }
    case HoldCase::kFullQueue:
        return;
    }
}

TEST_P(HoldTest, EndsWithinItsBound)
{
    const HoldCase &stCase = GetParam();
    HoldServer stSaw;
    std::unique_ptr<FullListener> pstFull;
    std::unique_ptr<RawServer> pstServer;
    int iServerPort = 0;
    if (stCase.eServer == HoldCase::kFullQueue) {
        pstFull.reset(new FullListener);
        iServerPort = pstFull->stListen.iPort;
    } else {
        const HoldCase::Server eServer = stCase.eServer;
        pstServer.reset(new RawServer([eServer, &stSaw](int iFd) { ServeCase(eServer, &stSaw, iFd); }));
        iServerPort = pstServer->Port();
    }
    RelayRun stRelay(iServerPort, stCase.aOptions);
    ASSERT_NE(0, stRelay.Port()) << stRelay.Stop(SIGKILL).sOut;
    const long long llMs = stCase.fnHold(stRelay, stSaw);
    printf("%s: let go after %lld ms (bound %lld ms)\n", stCase.pzName, llMs, stCase.llBoundMs);
    RecordProperty("held_ms", std::to_string(llMs));
    EXPECT_GE(llMs, 0) << "the relay held on";
    EXPECT_LE(llMs, stCase.llBoundMs + kSlackMs);
    if (stCase.pzEnd[0] != '\0') {
        EXPECT_NE("", stRelay.WaitFor(stCase.pzEnd, 10000)) << stRelay.Stop(SIGKILL).sOut;
    }
}

const std::vector<std::string> kShort{"--handshake-timeout", "30", "--stall-timeout", "2",
                                      "--send-timeout", "2"};

INSTANTIATE_TEST_SUITE_P(
    Relay, HoldTest,
    ::testing::Values(
        HoldCase{"OpenChain", kShort, HoldCase::kAnswers, OpenChain, 2000,
                 "; dropped: the requester left a chain open for 2 s \\(the stall time-out\\)$"},
        HoldCase{"DripFirstDss", {"--handshake-timeout", "2", "--stall-timeout", "30"},
                 HoldCase::kAnswers, DripFirstDss, 2000,
                 "; dropped: no complete DSS within the 2 s handshake time-out$"},
        HoldCase{"DripInsideDss", kShort, HoldCase::kAnswers, DripInsideDss, 2000,
                 "; dropped: the requester stalled inside a DSS for 2 s$"},
        HoldCase{"DripInsideContinuation", kShort, HoldCase::kAnswers, DripInsideContinuation,
                 2000, "; dropped: the requester stalled inside a DSS for 2 s$"},
        HoldCase{"ServerStallsInsideDss", kShort, HoldCase::kStallsInsideReply, RequestThenWait,
                 2000, "; dropped: the server stalled inside a DSS for 2 s$"},
        HoldCase{"RequesterNeverReads", kShort, HoldCase::kFloods, NeverReads, 2000,
                 "; dropped: the requester took no bytes for 2 s \\(the send time-out\\)$"},
        HoldCase{"ServerQueueFull", {"--connect-timeout", "1"}, HoldCase::kFullQueue,
                 RequestThenWait, 1000,
                 "; no connection to the server: 127\\.0\\.0\\.1 port [0-9]+ did not answer "
                 "within 1 s \\(the connect time-out\\)$"},
        HoldCase{"StopWithConnectsPending", {"--connect-timeout", "60", "--drain", "1"},
                 HoldCase::kFullQueue, StopWithConnectsPending, 1000 + 1000, ""}),
    [](const ::testing::TestParamInfo<HoldCase> &stInfo) { return stInfo.param.pzName; });

/* A connection that holds one byte of a length field costs the relay
 * nothing while it waits: no waiting loop spins. */
TEST(RelayWaitTest, TwoHundredHalfLengthsCostNoCpu)
{
    RawServer stServer(AnswerEveryChain);
    RelayRun stRelay(stServer.Port(), {});
    ASSERT_NE(0, stRelay.Port()) << stRelay.Stop(SIGKILL).sOut;
    std::vector<int> aiFds;
    for (int i = 0; i < 200; ++i) {
        const int iFd = ConnectLoopback(stRelay.Port());
        ASSERT_GE(iFd, 0);
        aiFds.push_back(iFd);
        /* Half of them inside their first DSS, half after it. */
        ASSERT_TRUE(i % 2 == 0 || Exchange(iFd));
        ASSERT_TRUE(WriteAll(iFd, {0x00}));
    }
    SleepMs(500);
    const double dBefore = CpuSeconds(stRelay.Pid());
    SleepMs(5000);
    const double dUsed = CpuSeconds(stRelay.Pid()) - dBefore;
    printf("200 connections holding one length byte: %.2f s of CPU in 5 s\n", dUsed);
    EXPECT_GE(dBefore, 0);
    EXPECT_LT(dUsed, 0.1);
    for (int iFd : aiFds)
        EXPECT_EQ(-1, MsUntilClosed(iFd, 0)) << "the relay dropped a waiting connection";
    for (int iFd : aiFds)
        close(iFd);
}

/* Descriptors: what a relayed pair or a served connection opens is
 * closed again when it ends. */
struct FdCase {
    const char *pzName;
    bool bRelay; /* the relay in front of a raw server, or `qelhost serve` */
};

std::ostream &operator<<(std::ostream &stOut, const FdCase &stCase)
{
    return stOut << stCase.pzName;
}

class DescriptorTest : public ::testing::TestWithParam<FdCase> {};

TEST_P(DescriptorTest, EveryConnectionGivesBackItsDescriptors)
{
    RawServer stServer(AnswerEveryChain);
    std::unique_ptr<RelayRun> pstRelay;
    std::unique_ptr<Background> pstServe;
    int iPort = 0;
    pid_t iPid = -1;
    if (GetParam().bRelay) {
        pstRelay.reset(new RelayRun(stServer.Port(), {}));
        iPort = pstRelay->Port();
        iPid = pstRelay->Pid();
    } else {
        pstServe.reset(new Background({"serve", "0"}));
        const std::string sPort = pstServe->WaitFor("^serve: [0-9]+ workers in QSckAccpt on port ([0-9]+);");
        iPort = sPort.empty() ? 0 : std::stoi(sPort);
        iPid = pstServe->Pid();
    }
    ASSERT_NE(0, iPort);
    /* One connection first, so that whatever the first use opens once
     * (the services database, say) is open before the count. */
    auto fnOne = [&] {
        const int iFd = ConnectLoopback(iPort);
        Bytes acReply;
        const bool bOk = iFd >= 0 && WriteAll(iFd, Excsat()) && ReadSegment(iFd, &acReply, 10000);
        close(iFd);
        return bOk;
    };
    ASSERT_TRUE(fnOne());
    SleepMs(300);
    const int iBefore = OpenDescriptors(iPid);
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(fnOne());
    int iAfter = -1;
    for (long long llEnd = SteadyMs() + 5000; SteadyMs() < llEnd && iAfter != iBefore; SleepMs(100))
        iAfter = OpenDescriptors(iPid);
    EXPECT_GT(iBefore, 0);
    EXPECT_EQ(iBefore, iAfter) << "descriptors before and after 10 connections";
}

INSTANTIATE_TEST_SUITE_P(Host, DescriptorTest,
                         ::testing::Values(FdCase{"Relay", true}, FdCase{"Serve", false}),
                         [](const ::testing::TestParamInfo<FdCase> &stInfo) {
                             return stInfo.param.pzName;
                         });

/* Two descriptors a relayed connection: the relay raises its soft limit
 * for what --max-connections allows. */
TEST(RelayLimitTest, DescriptorLimitHoldsTwoAConnection)
{
    struct rlimit stOwn;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &stOwn));
    const rlim_t ulWant = 2 * 500 + 64;
    if (stOwn.rlim_max != RLIM_INFINITY && stOwn.rlim_max < ulWant)
        GTEST_SKIP() << "the hard descriptor limit (" << stOwn.rlim_max << ") is below " << ulWant;
    struct rlimit stLow = stOwn;
    stLow.rlim_cur = 256; /* the relay inherits it */
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &stLow));
    RawServer stServer(AnswerEveryChain);
    RelayRun stRelay(stServer.Port(), {"--max-connections", "500"});
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &stOwn));
    ASSERT_NE(0, stRelay.Port());
    std::ifstream stLimits("/proc/" + std::to_string(stRelay.Pid()) + "/limits");
    std::string sLine;
    long long llSoft = -1;
    while (std::getline(stLimits, sLine))
        if (sLine.rfind("Max open files", 0) == 0)
            llSoft = std::stoll(sLine.substr(26));
    EXPECT_GE(llSoft, (long long)ulWant);
}

/* A peer outside --allow is closed at once. */
TEST(RelayAllowTest, RefusedPeerIsClosedAtOnce)
{
    RawServer stServer(AnswerEveryChain);
    RelayRun stRelay(stServer.Port(), {"--allow", "127.0.0.2/32"});
    ASSERT_NE(0, stRelay.Port());
    const int iFd = ConnectLoopback(stRelay.Port());
    ASSERT_GE(iFd, 0);
    const long long llMs = MsUntilClosed(iFd, 5000);
    close(iFd);
    EXPECT_GE(llMs, 0) << "the refused peer stayed open";
    EXPECT_LT(llMs, 2000);
    EXPECT_NE("", stRelay.WaitFor(" relay: refused 127\\.0\\.0\\.1 port [0-9]+: not in the admitted "
                                  "ranges \\(127\\.0\\.0\\.2/32\\)$"));
    EXPECT_EQ(0, stServer.Accepted()) << "a refused peer reached the server";
}

} // namespace
