/*
 * The first-use start-up, seen from a process in which nothing has
 * connected or accepted yet.  The first-use flag lives as long as the
 * process, so every test here needs a process of its own (as ctest runs
 * them); run directly, only the first test of the run is meaningful and
 * the later ones say so and are skipped.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fault/fault.h"
#include "qsck_ver.h"
#include "support/peer.h"
#include "support/wait.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

const char kFreshProcess[] =
    "the first-use start-up has already run in this process; run each test alone";

/* True for the first test of the process only. */
bool FirstInProcess()
{
    static bool bUsed = false;
    bool bFirst = !bUsed;
    bUsed = true;
    return bFirst;
}

/* A refused connect: it runs the start-up and fails fast, so it shows
 * whether the start-up had finished by the time the call returned. */
QELINT32 ConnectRefused(SckConnEnv *pstEnv, int iPort)
{
    ProtoExtraInfo stInfo = peer::InfoWithPort(iPort);
    return QSckCnnct(pstEnv, "LOCAL", "127.0.0.1", &stInfo);
}

/* The listening sockets of this process.  The test makes none of its own
 * while the callers run, so these are the ones the module made. */
std::vector<int> Listeners()
{
    std::vector<int> aiFds;
    for (int iFd = 3; iFd < 1024; ++iFd) {
        int iListening = 0;
        socklen_t ulLen = sizeof iListening;
        if (getsockopt(iFd, SOL_SOCKET, SO_ACCEPTCONN, &iListening, &ulLen) == 0 && iListening)
            aiFds.push_back(iFd);
    }
    return aiFds;
}

/* The port of the first listener the module makes, or -1 after iTimeoutMs.
 * It is looked for among the descriptors, not in the endpoint: only the
 * callers touch the endpoint while they run, and a caller stuck in the
 * master section must not keep the test waiting too. */
int WaitForListenerPort(int iTimeoutMs)
{
    const auto tDeadline = steady_clock::now() + milliseconds(iTimeoutMs);
    for (;;) {
        std::vector<int> aiFds = Listeners();
        if (!aiFds.empty()) {
            struct sockaddr_in stAddr;
            socklen_t ulLen = sizeof stAddr;
            if (getsockname(aiFds[0], (struct sockaddr *)&stAddr, &ulLen) == 0)
                return ntohs(stAddr.sin_port);
        }
        if (steady_clock::now() >= tDeadline)
            return -1;
        std::this_thread::sleep_for(milliseconds(2));
    }
}

/* The way out when the test has failed and not every accept got its
 * connection: threads blocked in accept wake up when their listener is
 * shut.  A broken module may have made more than the one listener the
 * endpoint shows, so every listening socket of the process is shut; if some
 * caller is still stuck after that, the process ends rather than hang. */
void UnblockAccepts(const std::atomic<int> &iDone, int iWant)
{
    ADD_FAILURE() << "only " << iDone.load() << " of " << iWant << " callers returned";
    for (int iFd : Listeners())
        shutdown(iFd, SHUT_RDWR);
    if (!waiting::ForCount(iDone, iWant, 10000)) {
        fprintf(stderr, "callers still blocked after their listeners were shut\n");
        fflush(nullptr);
        _exit(1);
    }
}

struct Caller {
    bool bAccept = false;
    SckConnEnv stEnv{};
    ProtoExtraInfo stInfo{};
    char acRemote[64] = {};
    QELINT32 iResult = 0;
    int iStartupsSeen = -1; /* finished start-ups when its own call returned */
};

/* Many first calls released at once, connects and accepts mixed, with the
 * creation of the section slowed down: exactly one caller runs the
 * start-up, and none returns before it has finished. */
TEST(FirstUse, ConcurrentFirstCallsRunStartupOnceAndWait)
{
    if (!FirstInProcess())
        GTEST_SKIP() << kFreshProcess;
    fault::Scope stFaults;
    fault::Delay(fault::kQelCritSectInit, 100);

    const int iCallers = 32;
    const int iClosed = peer::ClosedPort();
    SckProtoEnv stProto{};
    std::vector<Caller> astCallers(iCallers);
    std::atomic<int> iReady{0};
    std::atomic<bool> bGo{false};
    std::atomic<int> iDone{0};
    std::vector<std::thread> astThreads;
    for (int i = 0; i < iCallers; ++i) {
        Caller &stCaller = astCallers[i];
        stCaller.bAccept = (i % 2) == 1;
        stCaller.stInfo = stCaller.bAccept ? peer::InfoWithPort("65536") : peer::InfoWithPort(iClosed);
        astThreads.emplace_back([&stCaller, &stProto, &iReady, &bGo, &iDone] {
            ++iReady;
            while (!bGo.load())
                std::this_thread::yield();
            if (stCaller.bAccept)
                stCaller.iResult = QSckAccpt(&stProto, &stCaller.stEnv, "LOCAL", stCaller.acRemote,
                                             &stCaller.stInfo);
            else
                stCaller.iResult = QSckCnnct(&stCaller.stEnv, "LOCAL", "127.0.0.1", &stCaller.stInfo);
            stCaller.iStartupsSeen = fault::Returns(fault::kQelCritSectInit);
            ++iDone;
        });
    }
    const bool bAllReady = waiting::ForCount(iReady, iCallers, 10000);
    bGo = true;
    EXPECT_TRUE(bAllReady);

    /* One raw client for every accepting caller, once the listener exists. */
    std::vector<int> aiClients;
    const int iPort = WaitForListenerPort(10000);
    EXPECT_GT(iPort, 0) << "no listener was made";
    if (iPort > 0)
        for (int i = 0; i < iCallers / 2; ++i)
            aiClients.push_back(peer::ConnectRaw(iPort));
    if (!waiting::ForCount(iDone, iCallers, 10000))
        UnblockAccepts(iDone, iCallers);
    for (std::thread &stThread : astThreads)
        stThread.join();

    EXPECT_EQ(fault::Calls(fault::kQelCritSectInit), 1);
    EXPECT_EQ(fault::Returns(fault::kQelCritSectInit), 1);
    EXPECT_EQ(Listeners(), std::vector<int>{(int)stProto.tListen}) << "one listener for all";
    for (int i = 0; i < iCallers; ++i) {
        Caller &stCaller = astCallers[i];
        SCOPED_TRACE("caller " + std::to_string(i) + (stCaller.bAccept ? " accept" : " connect"));
        EXPECT_EQ(stCaller.iStartupsSeen, 1) << "returned before the start-up had finished";
        if (stCaller.bAccept) {
            EXPECT_EQ(stCaller.iResult, 0);
        } else {
            EXPECT_EQ(stCaller.iResult, QSCK_FAILED);
            EXPECT_EQ(peer::Errors(&stCaller.stEnv).first, "Connection refused.");
        }
        QSckClose(nullptr, &stCaller.stEnv);
    }
    for (int iFd : aiClients) {
        EXPECT_GE(iFd, 0);
        if (iFd >= 0)
            close(iFd);
    }
    QSckClose(&stProto, nullptr);
}

/* An accept alone as the first call runs the start-up too, before it
 * enters the master section. */
TEST(FirstUse, AcceptAsFirstCallRunsStartup)
{
    if (!FirstInProcess())
        GTEST_SKIP() << kFreshProcess;
    fault::Scope stFaults;
    SckProtoEnv stProto{};
    peer::Conn stConn;
    stConn.info = peer::InfoWithPort("65536");
    char acRemote[64] = {};
    QELINT32 iResult = -2;
    std::atomic<int> iDone{0};
    std::thread stServer([&] {
        iResult = QSckAccpt(&stProto, &stConn.env, "LOCAL", acRemote, &stConn.info);
        ++iDone;
    });
    const int iPort = WaitForListenerPort(10000);
    const int iClient = iPort > 0 ? peer::ConnectRaw(iPort) : -1;
    if (!waiting::ForCount(iDone, 1, 10000))
        UnblockAccepts(iDone, 1);
    stServer.join();

    EXPECT_GE(iClient, 0);
    EXPECT_EQ(iResult, 0);
    EXPECT_EQ(fault::Calls(fault::kQelCritSectInit), 1);
    if (iClient >= 0)
        close(iClient);
    QSckClose(&stProto, nullptr);
}

TEST(FirstUse, ConnectsInSequenceRunStartupOnce)
{
    if (!FirstInProcess())
        GTEST_SKIP() << kFreshProcess;
    fault::Scope stFaults;
    const int iClosed = peer::ClosedPort();
    SckConnEnv stEnv{};

    EXPECT_EQ(ConnectRefused(&stEnv, iClosed), QSCK_FAILED);
    EXPECT_EQ(fault::Calls(fault::kQelCritSectInit), 1);
    EXPECT_EQ(ConnectRefused(&stEnv, iClosed), QSCK_FAILED);
    EXPECT_EQ(fault::Calls(fault::kQelCritSectInit), 1);
}

/* The host's own start-up does not count as the first use. */
TEST(FirstUse, ExplicitStartupLeavesFirstUsePending)
{
    if (!FirstInProcess())
        GTEST_SKIP() << kFreshProcess;
    fault::Scope stFaults;
    const int iClosed = peer::ClosedPort();
    SckConnEnv stEnv{};

    EXPECT_EQ(QSckStartup(), 1);
    EXPECT_EQ(fault::Calls(fault::kQelCritSectInit), 1);
    EXPECT_EQ(ConnectRefused(&stEnv, iClosed), QSCK_FAILED);
    EXPECT_EQ(fault::Calls(fault::kQelCritSectInit), 2);
    EXPECT_EQ(ConnectRefused(&stEnv, iClosed), QSCK_FAILED);
    EXPECT_EQ(fault::Calls(fault::kQelCritSectInit), 2);
}

/* A failed implicit start-up is seen by no one: the connect goes on to its
 * own result, and the start-up is not tried again. */
TEST(FirstUse, FailedImplicitStartupIsIgnored)
{
    if (!FirstInProcess())
        GTEST_SKIP() << kFreshProcess;
    fault::Scope stFaults;
    fault::Fail(fault::kQelCritSectInit, 1, 0, 0);
    const int iClosed = peer::ClosedPort();
    SckConnEnv stEnv{};

    EXPECT_EQ(ConnectRefused(&stEnv, iClosed), QSCK_FAILED);
    EXPECT_EQ(peer::Errors(&stEnv), std::make_pair(std::string("Connection refused."),
                                                   std::string("  Connect")));
    EXPECT_EQ(ConnectRefused(&stEnv, iClosed), QSCK_FAILED);
    EXPECT_EQ(fault::Calls(fault::kQelCritSectInit), 1);
}

} // namespace
