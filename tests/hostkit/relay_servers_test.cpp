/*
 * The relay in front of several servers: each checked with EXCSAT, the
 * requesters sent to one that is up, the next one tried when a connect
 * fails; with --balance least, spread by their open connections.
 */
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "relay_kit.h"

namespace hostkit {
namespace {

/* A server that answers every chain and counts the requesters' EXCSATs
 * (the tests' own, EXTNAM "QEL"), not the relay's checks. */
struct CountingServer {
    std::atomic<int> iServed{0};
    std::unique_ptr<RawServer> pstServer;
    int iPort = 0;
    void Start(int iAtPort = 0)
    {
        pstServer.reset(new RawServer(
            [this](int iFd) {
                for (Bytes acSeg; ReadSegment(iFd, &acSeg, 60000);) {
                    const Bytes acOurs = Excsat();
                    if (acSeg == acOurs)
                        ++iServed;
                    if (!WriteAll(iFd, Dss(0x02, Get16(acSeg, 4), Ddm(0x1443, Ddm(0x1147, {0xC4, 0xC2})))))
                        return;
                }
            },
            64, iAtPort));
        iPort = pstServer->Port();
    }
    void Kill() { pstServer.reset(); }
};

/* An EXCSAT answered by EXCSATRD, a server's answer, not the relay's refusal. */
bool Served(int iFd)
{
    Bytes acReply;
    return Exchange(iFd, &acReply) && acReply.size() >= 10 && Get16(acReply, 8) == 0x1443;
}

/* A requester's whole visit: true when it was served. */
bool Visit(int iPort)
{
    const int iFd = ConnectLoopback(iPort);
    const bool bServed = iFd >= 0 && Served(iFd);
    close(iFd);
    return bServed;
}

/* With `first`: every requester goes to the first server; it dies, and
 * the requesters meanwhile are served by the second through the retry;
 * it is marked down within check-interval x fall (and a check); started
 * again, it is marked up and new requesters go back to it. */
TEST(RelayServersTest, FirstFailsOverAndComesBack)
{
    CountingServer stA, stB;
    stA.Start();
    stB.Start();
    const std::string sA = "127.0.0.1:" + std::to_string(stA.iPort);
    RelayRun stRelay(stA.iPort,
                     {"--server", "127.0.0.1:" + std::to_string(stB.iPort), "--check-interval", "1",
                      "--fall", "2", "--rise", "1"});
    ASSERT_NE(0, stRelay.Port()) << stRelay.Stop(SIGKILL).sOut;
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(Visit(stRelay.Port()));
    EXPECT_EQ(5, stA.iServed.load());
    EXPECT_EQ(0, stB.iServed.load());

    const int iPortA = stA.iPort;
    stA.Kill();
    const long long llKilled = SteadyMs();
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(Visit(stRelay.Port())) << "a requester was lost while the first server was away";
    EXPECT_EQ(3, stB.iServed.load());
    EXPECT_NE("", stRelay.WaitFor((" relay: server " + sA + " is down after 2 failed (checks|connects of requesters): ").c_str()));
    const long long llDownMs = SteadyMs() - llKilled;
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(Visit(stRelay.Port()));
    EXPECT_EQ(6, stB.iServed.load());

    stA.Start(iPortA);
    ASSERT_EQ(iPortA, stA.iPort);
    const long long llStarted = SteadyMs();
    EXPECT_NE("", stRelay.WaitFor((" relay: server " + sA + " is up again after 1 good checks$").c_str()));
    const long long llUpMs = SteadyMs() - llStarted;
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(Visit(stRelay.Port()));
    EXPECT_EQ(5 + 3, stA.iServed.load()) << "the requesters did not return to the first server";
    EXPECT_EQ(6, stB.iServed.load());
    printf("the first server killed: marked down after %lld ms (bound %d ms); started again: up "
           "after %lld ms\n",
           llDownMs, 1000 * 2 + 1000 + 1000, llUpMs);
    EXPECT_LE(llDownMs, 1000 * 2 + 1000 + 1000); /* check-interval x fall, a check, slack */
    const RunResult stRun = stRelay.Stop(SIGTERM);
    EXPECT_EQ(0, stRun.iExit) << stRun.sOut;
    if (HasFailure())
        printf("%s\n", stRun.sOut.c_str());
}

/* With `least`: twenty requesters open at once are spread evenly. */
TEST(RelayServersTest, LeastSplitsOpenConnections)
{
    CountingServer stA, stB;
    stA.Start();
    stB.Start();
    RelayRun stRelay(stA.iPort, {"--server", "127.0.0.1:" + std::to_string(stB.iPort), "--balance",
                                 "least"});
    ASSERT_NE(0, stRelay.Port()) << stRelay.Stop(SIGKILL).sOut;
    std::vector<int> aiFds;
    for (int i = 0; i < 20; ++i) {
        aiFds.push_back(ConnectLoopback(stRelay.Port()));
        EXPECT_TRUE(aiFds.back() >= 0 && Served(aiFds.back()));
    }
    printf("least: %d and %d of 20\n", stA.iServed.load(), stB.iServed.load());
    EXPECT_EQ(20, stA.iServed.load() + stB.iServed.load());
    EXPECT_EQ(10, stA.iServed.load());
    for (int iFd : aiFds)
        close(iFd);
}

/* With `least`, a connect still under way counts as open: while the
 * first server leaves a requester's connect unanswered, the next
 * requester goes to the second at once instead of queueing behind it
 * until the connect time-out. */
TEST(RelayServersTest, LeastCountsAConnectUnderWay)
{
    /* The first server answers the relay's first check and accepts
     * nothing after it.  A backlog of 0 holds one connection; the test's
     * own fills it, and the server's system drops every SYN after. */
    RawListener stA;
    ASSERT_NE(0, stA.iPort);
    ASSERT_EQ(0, listen(stA.iFd, 0));
    std::thread stCheck([&stA] {
        struct pollfd stPoll = {stA.iFd, POLLIN, 0};
        if (poll(&stPoll, 1, 20000) != 1)
            return;
        const int iFd = accept4(stA.iFd, nullptr, nullptr, SOCK_CLOEXEC);
        Bytes acSeg;
        if (iFd >= 0 && ReadSegment(iFd, &acSeg, 20000) &&
            WriteAll(iFd, Dss(0x02, Get16(acSeg, 4), Ddm(0x1443, Ddm(0x1147, {0xC4, 0xC2})))))
            (void)ReadSegment(iFd, &acSeg, 20000); /* until the relay closes it */
        if (iFd >= 0)
            close(iFd);
    });
    CountingServer stB;
    stB.Start();
    RelayRun stRelay(stA.iPort, {"--server", "127.0.0.1:" + std::to_string(stB.iPort), "--balance", "least",
                                 "--check-interval", "3600", "--connect-timeout", "30", "--drain", "0"});
    stCheck.join();
    ASSERT_NE(0, stRelay.Port()) << stRelay.Stop(SIGKILL).sOut;
    const int iFill = ConnectLoopback(stA.iPort);
    ASSERT_GE(iFill, 0);

    const long long llStart = SteadyMs();
    int aiFds[2];
    for (int &iFd : aiFds) {
        iFd = ConnectLoopback(stRelay.Port());
        EXPECT_TRUE(iFd >= 0 && WriteAll(iFd, Excsat()));
    }
    /* One is answered by the second server; the other still waits on the
     * first.  Counting only connections already answered, both would wait
     * there for the 30 s of the connect time-out. */
    struct pollfd astPoll[2] = {{aiFds[0], POLLIN, 0}, {aiFds[1], POLLIN, 0}};
    ASSERT_EQ(1, poll(astPoll, 2, 20000)) << "no requester answered within 20 s";
    const long long llServedMs = SteadyMs() - llStart;
    const int iServed = (astPoll[0].revents & POLLIN) ? 0 : 1;
    Bytes acReply;
    EXPECT_TRUE(ReadSegment(aiFds[iServed], &acReply, 1000) && acReply.size() >= 10 &&
                Get16(acReply, 8) == 0x1443);
    EXPECT_EQ(1, stB.iServed.load());
    printf("the second requester served by the second server after %lld ms, the first's connect "
           "still under way\n",
           llServedMs);
    const RunResult stRun = stRelay.Stop(SIGTERM);
    EXPECT_EQ(0, stRun.iExit) << stRun.sOut;
    for (int iFd : aiFds)
        close(iFd);
    close(iFill);
    if (HasFailure())
        printf("%s\n", stRun.sOut.c_str());
}

/* Whether a socket of this machine is connecting to 127.0.0.1 at iPort
 * (SYN_SENT in /proc/net/tcp, ports in hexadecimal). */
bool ConnectingTo(int iPort)
{
    FILE *pstTcp = fopen("/proc/net/tcp", "r");
    if (!pstTcp)
        return false;
    char acLine[512];
    char acWanted[32];
    snprintf(acWanted, sizeof acWanted, "0100007F:%04X", iPort);
    bool bFound = false;
    while (!bFound && fgets(acLine, sizeof acLine, pstTcp)) {
        char acLocal[64], acRemote[64];
        unsigned uState = 0;
        bFound = sscanf(acLine, " %*d: %63s %63s %x", acLocal, acRemote, &uState) == 3 &&
                 std::string(acRemote) == acWanted && uState == 0x02;
    }
    fclose(pstTcp);
    return bFound;
}

/* A stop does not wait for a check under way: neither for a server that
 * takes the check's connection and never answers its EXCSAT, nor for one
 * that leaves its connect unanswered (its accept queue is full).  Either
 * holds the check for the connect time-out, here 20 s. */
TEST(RelayServersTest, StopCutsACheckShort)
{
    for (const bool bMute : {true, false}) {
        SCOPED_TRACE(bMute ? "a server that never answers" : "a server whose queue is full");
        std::unique_ptr<RawServer> pstMute;
        RawListener stFull;
        int iFill = -1, iPort = 0;
        if (bMute) {
            pstMute.reset(new RawServer([](int iFd) {
                for (Bytes acSeg; ReadSegment(iFd, &acSeg, 60000);) {
                }
            }));
            iPort = pstMute->Port();
        } else {
            ASSERT_EQ(0, listen(stFull.iFd, 0));
            iFill = ConnectLoopback(stFull.iPort);
            ASSERT_GE(iFill, 0);
            iPort = stFull.iPort;
        }
        CountingServer stGood;
        stGood.Start();
        RelayRun stRelay(stGood.iPort, {"--server", "127.0.0.1:" + std::to_string(iPort), "--check-interval",
                                        "1", "--connect-timeout", "20", "--drain", "0"});
        ASSERT_NE(0, stRelay.Port()) << stRelay.Stop(SIGKILL).sOut;
        /* The first server's check is made, and the second's begun. */
        if (bMute) {
            for (const long long llEnd = SteadyMs() + 10000; pstMute->Accepted() == 0 && SteadyMs() < llEnd;)
                usleep(10 * 1000);
            ASSERT_NE(0, pstMute->Accepted()) << "the relay never checked the mute server";
        } else {
            for (const long long llEnd = SteadyMs() + 10000; !ConnectingTo(iPort) && SteadyMs() < llEnd;)
                usleep(10 * 1000);
            ASSERT_TRUE(ConnectingTo(iPort)) << "the relay never began a check of the full server";
        }
        const long long llStop = SteadyMs();
        const RunResult stRun = stRelay.Stop(SIGTERM);
        const long long llStopMs = SteadyMs() - llStop;
        printf("%s: stopped in %lld ms\n", bMute ? "mute server" : "full queue", llStopMs);
        EXPECT_EQ(0, stRun.iExit) << stRun.sOut;
        EXPECT_LT(llStopMs, 5000) << "the stop waited for the check";
        EXPECT_EQ(std::string::npos, stRun.sOut.find(" is down after ")) << stRun.sOut;
        if (iFill >= 0)
            close(iFill);
    }
}

/* No server up and none answering: the requester is refused, not held. */
TEST(RelayServersTest, NoServerAnsweringRefusesTheRequester)
{
    const int iA = ClosedPort(), iB = ClosedPort();
    RelayRun stRelay(iA, {"--server", "127.0.0.1:" + std::to_string(iB)});
    ASSERT_NE(0, stRelay.Port()) << stRelay.Stop(SIGKILL).sOut;
    const int iFd = ConnectLoopback(stRelay.Port());
    Bytes acReply;
    EXPECT_TRUE(iFd >= 0 && WriteAll(iFd, Excsat()) && ReadSegment(iFd, &acReply, 10000));
    EXPECT_EQ(0x1254u, acReply.size() >= 10 ? Get16(acReply, 8) : 0u) << "no refusal (CMDCHKRM)";
    close(iFd);
    EXPECT_NE("", stRelay.WaitFor(" relay: conn ended .*; no connection to the server$"));
}

} // namespace
} // namespace hostkit
