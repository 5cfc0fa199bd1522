/*
 * Restarts and hand-overs that refuse no one.  The test holds the
 * listeners as a service manager's socket unit does and starts relay
 * after relay on them (LISTEN_FDS, LISTEN_PID, LISTEN_FDNAMES), then has
 * the relay hand over to successors (SIGUSR2), while requesters connect,
 * exchange and close in a loop, a session stays open on each relay and
 * the metrics endpoint is scraped in a loop.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "relay_kit.h"

extern char **environ;

using namespace hostkit;

namespace {

/* A listener as a socket unit makes one: loopback, the system's backlog. */
struct Held {
    int iFd = -1;
    int iPort = 0;
    Held()
    {
        iFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in stAddr;
        memset(&stAddr, 0, sizeof stAddr);
        stAddr.sin_family = AF_INET;
        stAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t ulLen = sizeof stAddr;
        if (iFd >= 0 && bind(iFd, (struct sockaddr *)&stAddr, sizeof stAddr) == 0 &&
            listen(iFd, SOMAXCONN) == 0 && getsockname(iFd, (struct sockaddr *)&stAddr, &ulLen) == 0)
            iPort = ntohs(stAddr.sin_port);
    }
    ~Held()
    {
        if (iFd >= 0)
            close(iFd);
    }
};

/* A server of a few threads, each serving one connection at a time with
 * a reply to every chain: a loop of short connections costs it no new
 * thread. */
class PooledServer {
  public:
    PooledServer()
    {
        for (int i = 0; i < 8; ++i)
            aThreads_.emplace_back([this] {
                for (;;) {
                    const int iFd = accept4(stListen_.iFd, nullptr, nullptr, SOCK_CLOEXEC);
                    if (iFd < 0)
                        return;
                    {
                        std::lock_guard<std::mutex> stLock(mLive_);
                        if (bStop_) {
                            close(iFd);
                            return;
                        }
                        aiLive_.push_back(iFd);
                    }
                    AnswerEveryChain(iFd);
                    std::lock_guard<std::mutex> stLock(mLive_);
                    aiLive_.erase(std::find(aiLive_.begin(), aiLive_.end(), iFd));
                    close(iFd);
                }
            });
    }
    ~PooledServer()
    {
        {
            std::lock_guard<std::mutex> stLock(mLive_);
            bStop_ = true;
            for (int iFd : aiLive_)
                shutdown(iFd, SHUT_RDWR);
        }
        shutdown(stListen_.iFd, SHUT_RDWR);
        for (std::thread &stThread : aThreads_)
            stThread.join();
    }
    int Port() const { return stListen_.iPort; }

  private:
    Held stListen_;
    std::mutex mLive_;
    std::vector<int> aiLive_;
    bool bStop_ = false;
    std::vector<std::thread> aThreads_;
};

/* The relay's output, every relay's appended to one file. */
class SharedLog {
  public:
    SharedLog()
    {
        char acPath[] = "/tmp/qelhost-restart.XXXXXX";
        const int iFd = mkstemp(acPath);
        if (iFd >= 0)
            close(iFd);
        sPath_ = acPath;
    }
    ~SharedLog() { unlink(sPath_.c_str()); }
    const std::string &Path() const { return sPath_; }
    std::string Text(size_t ulFrom = 0) const
    {
        std::ifstream stIn(sPath_);
        stIn.seekg((std::streamoff)ulFrom);
        return std::string((std::istreambuf_iterator<char>(stIn)), std::istreambuf_iterator<char>());
    }
    /* The first line from *pulFrom on that matches pzPattern (its first
     * group when it has one), *pulFrom moved past it; "" after iLimitMs. */
    std::string WaitFor(const char *pzPattern, size_t *pulFrom, int iLimitMs = 20000)
    {
        const std::regex stRe(pzPattern);
        for (const long long llEnd = SteadyMs() + iLimitMs; SteadyMs() < llEnd; SleepMs(20)) {
            const std::string sAll = Text(*pulFrom);
            for (size_t ulAt = 0, ulEnd; (ulEnd = sAll.find('\n', ulAt)) != std::string::npos;
                 ulAt = ulEnd + 1) {
                std::smatch stMatch;
                const std::string sLine = sAll.substr(ulAt, ulEnd - ulAt);
                if (std::regex_search(sLine, stMatch, stRe)) {
                    *pulFrom += ulEnd + 1;
                    return stMatch.size() > 1 ? stMatch[1].str() : sLine;
                }
            }
        }
        return "";
    }

  private:
    std::string sPath_;
};

/* `qelhost relay ARGS` with its output appended to the log and the
 * descriptors given as a service manager gives them: aiGiven[i] becomes
 * 3 + i, named by sNames; iForPid 0: LISTEN_PID is the relay's own.  No
 * descriptors: none given, no variables set. */
pid_t StartGiven(const std::vector<std::string> &aArgs, const std::vector<int> &aiGiven, const std::string &sNames,
                 const std::string &sLog, pid_t iForPid = 0)
{
    std::vector<std::string> aArgv{QHST_PROGRAM, "relay"};
    aArgv.insert(aArgv.end(), aArgs.begin(), aArgs.end());
    std::vector<std::string> aEnv;
    for (char **ppzVar = environ; *ppzVar != nullptr; ++ppzVar)
        if (strncmp(*ppzVar, "LISTEN_", 7) != 0)
            aEnv.push_back(*ppzVar);
    if (!aiGiven.empty()) {
        aEnv.push_back("LISTEN_FDS=" + std::to_string(aiGiven.size()));
        aEnv.push_back("LISTEN_FDNAMES=" + sNames);
    }
    std::string sPidVar = "LISTEN_PID=" + std::to_string(iForPid) + std::string(16, '\0');
    std::vector<char *> apArgv, apEnv;
    for (std::string &sArg : aArgv)
        apArgv.push_back(&sArg[0]);
    apArgv.push_back(nullptr);
    for (std::string &sVar : aEnv)
        apEnv.push_back(&sVar[0]);
    if (!aiGiven.empty())
        apEnv.push_back(&sPidVar[0]);
    apEnv.push_back(nullptr);
    const int iLog = open(sLog.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    const pid_t iPid = fork();
    if (iPid == 0) {
        if (iForPid == 0 && !aiGiven.empty()) {
            /* The child's own pid, written without the allocator. */
            char acDigits[16];
            int iLen = 0;
            for (unsigned long ulPid = (unsigned long)getpid(); ulPid != 0; ulPid /= 10)
                acDigits[iLen++] = (char)('0' + ulPid % 10);
            char *pcAt = &sPidVar[strlen("LISTEN_PID=")];
            while (iLen > 0)
                *pcAt++ = acDigits[--iLen];
            *pcAt = '\0';
        }
        int aiHigh[4];
        for (size_t i = 0; i < aiGiven.size() && i < 4; ++i)
            aiHigh[i] = fcntl(aiGiven[i], F_DUPFD_CLOEXEC, 20);
        for (size_t i = 0; i < aiGiven.size() && i < 4; ++i)
            dup2(aiHigh[i], 3 + (int)i);
        dup2(iLog, 1);
        dup2(iLog, 2);
        execve(apArgv[0], apArgv.data(), apEnv.data());
        _exit(127);
    }
    close(iLog);
    return iPid;
}

/* The exit status of a relay that is this process's child (or became
 * it, an orphaned successor), or -1 when it ran past iLimitMs. */
int WaitExit(pid_t iPid, int iLimitMs = 20000)
{
    int iStatus = 0;
    for (const long long llEnd = SteadyMs() + iLimitMs; SteadyMs() < llEnd; SleepMs(10)) {
        const pid_t iGot = waitpid(iPid, &iStatus, WNOHANG);
        if (iGot == iPid)
            return WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : 128 + WTERMSIG(iStatus);
        if (iGot < 0)
            return -2;
    }
    kill(iPid, SIGKILL);
    waitpid(iPid, &iStatus, 0);
    return -1;
}

/* One HTTP GET of /metrics answered 200 within 15 s. */
bool Scrape(int iPort)
{
    const int iFd = ConnectLoopback(iPort);
    if (iFd < 0)
        return false;
    const std::string sGet = "GET /metrics HTTP/1.0\r\n\r\n";
    bool bOk = WriteAll(iFd, Bytes(sGet.begin(), sGet.end()));
    Bytes acHead(12);
    bOk = bOk && ReadExact(iFd, acHead.data(), acHead.size(), 15000) &&
          std::string(acHead.begin(), acHead.end()).find(" 200") != std::string::npos;
    close(iFd);
    return bOk;
}

/* Orphaned successors become this process's children, so that their
 * exits are seen and reaped here. */
struct Subreaper {
    Subreaper() { prctl(PR_SET_CHILD_SUBREAPER, 1); }
    ~Subreaper() { prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

/* Requesters in a loop: connect, one exchange, close. */
class Load {
  public:
    Load(int iRelayPort, int iMetricsPort)
    {
        for (int i = 0; i < 4; ++i)
            aThreads_.emplace_back([this, iRelayPort] {
                while (!bStop_) {
                    const int iFd = ConnectLoopback(iRelayPort);
                    if (iFd < 0) {
                        ++iRefused_;
                        SleepMs(20);
                        continue;
                    }
                    ++(Exchange(iFd) ? iDone_ : iFailed_);
                    close(iFd);
                    SleepMs(5);
                }
            });
        aThreads_.emplace_back([this, iMetricsPort] {
            while (!bStop_) {
                ++(Scrape(iMetricsPort) ? iScraped_ : iScrapeFailed_);
                SleepMs(50);
            }
        });
    }
    ~Load() { Stop(); }
    void Stop()
    {
        bStop_ = true;
        for (std::thread &stThread : aThreads_)
            stThread.join();
        aThreads_.clear();
    }
    int Done() const { return iDone_; }
    std::string Text() const
    {
        return std::to_string(iDone_) + " exchanges, " + std::to_string(iRefused_) + " connects refused, " +
               std::to_string(iFailed_) + " exchanges failed; " + std::to_string(iScraped_) + " scrapes, " +
               std::to_string(iScrapeFailed_) + " failed";
    }
    bool Clean() const { return iRefused_ == 0 && iFailed_ == 0 && iScrapeFailed_ == 0 && iScraped_ > 0; }

  private:
    std::atomic<bool> bStop_{false};
    std::atomic<int> iDone_{0}, iRefused_{0}, iFailed_{0}, iScraped_{0}, iScrapeFailed_{0};
    std::vector<std::thread> aThreads_;
};

/* A session on the relay now accepting; it must be answered. */
int OpenSession(int iPort)
{
    const int iFd = ConnectLoopback(iPort);
    if (iFd >= 0 && !Exchange(iFd)) {
        close(iFd);
        return -1;
    }
    return iFd;
}

/* The session left open on a relay that is draining: answered, then
 * closed when the drain ends. */
void EndSession(int iFd, const std::string &sWhen)
{
    ASSERT_GE(iFd, 0) << sWhen;
    EXPECT_TRUE(Exchange(iFd)) << "the open session was not answered during the drain, " << sWhen;
    EXPECT_GE(MsUntilClosed(iFd, 15000), 0) << "the open session stayed open past the drain, " << sWhen;
    close(iFd);
}

TEST(RelayRestart, SocketActivatedRestartsAndHandOversRefuseNoOne)
{
    Subreaper stReaper;
    PooledServer stServer;
    Held stRelayFd, stMetricsFd;
    ASSERT_NE(stRelayFd.iPort, 0);
    ASSERT_NE(stMetricsFd.iPort, 0);
    SharedLog stLog;
    const std::vector<std::string> aArgs{"--drain", "2", "--metrics", "127.0.0.1:" + std::to_string(stMetricsFd.iPort),
                                         std::to_string(stRelayFd.iPort), "127.0.0.1",
                                         std::to_string(stServer.Port())};
    const std::vector<int> aiGiven{stRelayFd.iFd, stMetricsFd.iFd};
    size_t ulAt = 0;
    pid_t iPid = StartGiven(aArgs, aiGiven, "relay:metrics", stLog.Path());
    ASSERT_NE(stLog.WaitFor("listener inherited \\(socket activation\\)", &ulAt), "") << stLog.Text();
    Load stLoad(stRelayFd.iPort, stMetricsFd.iPort);

    for (int iRestart = 1; iRestart <= 5; ++iRestart) {
        const std::string sWhen = "restart " + std::to_string(iRestart);
        const int iSession = OpenSession(stRelayFd.iPort);
        ASSERT_GE(iSession, 0) << sWhen << "\n" << stLog.Text();
        kill(iPid, SIGTERM);
        ASSERT_NE(stLog.WaitFor("no longer accepting", &ulAt), "") << sWhen << "\n" << stLog.Text();
        EndSession(iSession, sWhen);
        ASSERT_EQ(WaitExit(iPid), 0) << sWhen << "\n" << stLog.Text();
        /* Connects meanwhile wait on the held listener's queue. */
        iPid = StartGiven(aArgs, aiGiven, "relay:metrics", stLog.Path());
        ASSERT_NE(stLog.WaitFor("listener inherited \\(socket activation\\)", &ulAt), "") << sWhen << "\n"
                                                                                          << stLog.Text();
    }
    for (int iHand = 1; iHand <= 3; ++iHand) {
        const std::string sWhen = "hand-over " + std::to_string(iHand);
        const int iSession = OpenSession(stRelayFd.iPort);
        ASSERT_GE(iSession, 0) << sWhen << "\n" << stLog.Text();
        kill(iPid, SIGUSR2);
        const std::string sNext = stLog.WaitFor("successor started pid ([0-9]+)", &ulAt);
        ASSERT_NE(sNext, "") << sWhen << "\n" << stLog.Text();
        ASSERT_NE(stLog.WaitFor("successor accepting; no longer accepting, draining", &ulAt), "")
            << sWhen << "\n" << stLog.Text();
        EndSession(iSession, sWhen);
        ASSERT_EQ(WaitExit(iPid), 0) << sWhen << "\n" << stLog.Text();
        iPid = (pid_t)std::stol(sNext);
    }
    /* Load on the last successor too before it stops. */
    const int iDone = stLoad.Done();
    for (const long long llEnd = SteadyMs() + 10000; stLoad.Done() < iDone + 8 && SteadyMs() < llEnd;)
        SleepMs(10);
    stLoad.Stop();
    kill(iPid, SIGTERM);
    EXPECT_EQ(WaitExit(iPid), 0) << stLog.Text();
    EXPECT_TRUE(stLoad.Clean()) << stLoad.Text() << "\n" << stLog.Text();
    EXPECT_GE(stLoad.Done(), iDone + 8) << stLoad.Text();
    std::cout << "[ load     ] " << stLoad.Text() << std::endl;
    /* The held listener outlives every relay: it still queues a connect. */
    const int iFd = ConnectLoopback(stRelayFd.iPort);
    EXPECT_GE(iFd, 0) << "the relays shut the shared listener down";
    if (iFd >= 0)
        close(iFd);
}

} // namespace

namespace {

/* A datagram socket in place of the service manager's ($NOTIFY_SOCKET
 * while it lives). */
class NotifyPeer {
  public:
    NotifyPeer()
    {
        sPath_ = "/tmp/qelhost-notify." + std::to_string((long)getpid());
        unlink(sPath_.c_str());
        iFd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un stAddr;
        memset(&stAddr, 0, sizeof stAddr);
        stAddr.sun_family = AF_UNIX;
        strncpy(stAddr.sun_path, sPath_.c_str(), sizeof stAddr.sun_path - 1);
        if (iFd_ >= 0 && bind(iFd_, (struct sockaddr *)&stAddr, sizeof stAddr) == 0)
            setenv("NOTIFY_SOCKET", sPath_.c_str(), 1);
    }
    ~NotifyPeer()
    {
        unsetenv("NOTIFY_SOCKET");
        close(iFd_);
        unlink(sPath_.c_str());
    }
    /* The next message, or "" after iLimitMs. */
    std::string Next(int iLimitMs = 10000)
    {
        struct pollfd stPoll = {iFd_, POLLIN, 0};
        char acMsg[512];
        if (poll(&stPoll, 1, iLimitMs) != 1)
            return "";
        const ssize_t lGot = recv(iFd_, acMsg, sizeof acMsg, 0);
        return lGot > 0 ? std::string(acMsg, (size_t)lGot) : "";
    }

  private:
    std::string sPath_;
    int iFd_ = -1;
};

/* A successor that cannot start (its configuration file broken since)
 * is told and ended, and the relay goes on serving on the listener it
 * made itself; mended, a second SIGUSR2 hands over, and the predecessor
 * exits once its drain is over.  The service manager hears from the
 * first relay that it is ready, then from it that the successor is the
 * main process, and nothing from the successor itself. */
TEST(RelayRestart, FailedSuccessorLeavesTheRelayServing)
{
    Subreaper stReaper;
    PooledServer stServer;
    SharedLog stLog;
    NotifyPeer stManager;
    const std::string sConf = stLog.Path() + ".conf";
    const std::string sGood = "listen = 0\nserver = 127.0.0.1:" + std::to_string(stServer.Port()) + "\ndrain = 1\n";
    {
        std::ofstream(sConf) << sGood;
    }
    size_t ulAt = 0;
    const pid_t iPid = StartGiven({"--config", sConf}, {}, "", stLog.Path());
    const std::string sPort = stLog.WaitFor("workers in QSckAccpt on port ([0-9]+)", &ulAt);
    ASSERT_NE(sPort, "") << stLog.Text();
    const int iPort = std::stoi(sPort);
    EXPECT_EQ(stManager.Next(), "READY=1");
    const int iSession = OpenSession(iPort);
    ASSERT_GE(iSession, 0);

    {
        std::ofstream(sConf) << sGood << "no-such-setting = 1\n";
    }
    kill(iPid, SIGUSR2);
    EXPECT_NE(stLog.WaitFor("successor failed: pid [0-9]+ exited with status 2 before it accepted; still serving",
                            &ulAt),
              "")
        << stLog.Text();
    EXPECT_TRUE(Exchange(iSession)) << "the open session was not answered after the failed hand-over";
    const int iAfter = OpenSession(iPort);
    EXPECT_GE(iAfter, 0) << "a new connect was not served after the failed hand-over\n" << stLog.Text();
    if (iAfter >= 0)
        close(iAfter);

    {
        std::ofstream(sConf) << sGood;
    }
    kill(iPid, SIGUSR2);
    const std::string sNext = stLog.WaitFor("successor started pid ([0-9]+)", &ulAt);
    ASSERT_NE(sNext, "") << stLog.Text();
    EXPECT_NE(stLog.WaitFor("listener inherited \\(hand-over\\)", &ulAt), "") << stLog.Text();

    EXPECT_NE(stLog.WaitFor("successor accepting; no longer accepting, draining: 1 connections open", &ulAt), "")
        << stLog.Text();
    /* Only from the predecessor, the main process until then. */
    EXPECT_EQ(stManager.Next(), "MAINPID=" + sNext);
    EndSession(iSession, "after the second SIGUSR2");
    EXPECT_EQ(WaitExit(iPid), 0) << stLog.Text();
    const int iOnNext = OpenSession(iPort);
    EXPECT_GE(iOnNext, 0) << "the successor does not serve the port\n" << stLog.Text();
    if (iOnNext >= 0)
        close(iOnNext);
    const pid_t iNext = (pid_t)std::stol(sNext);
    EXPECT_EQ(stManager.Next(200), "") << "the successor, not the main process, notified";
    kill(iNext, SIGTERM);
    EXPECT_EQ(WaitExit(iNext), 0) << stLog.Text();
    unlink(sConf.c_str());
}

/* Descriptors given at the start that the relay must not take. */
struct GivenCase {
    const char *pzName;
    bool bListening; /* the descriptor given listens; else a bare socket */
    bool bOtherPort; /* PORT names a port other than the listener's */
    pid_t iForPid;   /* LISTEN_PID; 0: the relay's own */
    int iExit;       /* -1: it starts (and is stopped) */
    const char *pzLine;
};

class GivenTest : public ::testing::TestWithParam<GivenCase> {};

TEST_P(GivenTest, IsTakenOnlyWhenItIsTheRelays)
{
    const GivenCase &stCase = GetParam();
    Held stHeld;
    ASSERT_NE(stHeld.iPort, 0);
    const int iBare = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    SharedLog stLog;
    const std::string sPort = stCase.bOtherPort ? std::to_string(ClosedPort()) : std::to_string(stHeld.iPort);
    const pid_t iPid = StartGiven({sPort, "127.0.0.1", std::to_string(ClosedPort())},
                                  {stCase.bListening ? stHeld.iFd : iBare}, "relay", stLog.Path(), stCase.iForPid);
    close(iBare);
    size_t ulAt = 0;
    const std::string sLine = stLog.WaitFor(stCase.pzLine, &ulAt);
    EXPECT_NE(sLine, "") << stLog.Text();
    if (stCase.iExit < 0)
        kill(iPid, SIGTERM);
    EXPECT_EQ(WaitExit(iPid), stCase.iExit < 0 ? 0 : stCase.iExit) << stLog.Text();
    if (stCase.iForPid != 0) {
        EXPECT_EQ(stLog.Text().find("inherited"), std::string::npos) << stLog.Text();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Relay, GivenTest,
    ::testing::Values(GivenCase{"OtherPort", true, true, 0, 2,
                                "cannot take the listener given: .* is on port [0-9]+, not on port [0-9]+ as PORT says"},
                      GivenCase{"NotListening", false, false, 0, 2, "descriptor 3 .*is no listening socket"},
                      /* For another process: left alone, the relay makes its own listener on PORT. */
                      GivenCase{"ForAnotherPid", true, true, 1, -1, "workers in QSckAccpt on port [0-9]+"}),
    [](const ::testing::TestParamInfo<GivenCase> &stInfo) { return std::string(stInfo.param.pzName); });

/* A requester that connects the moment the listener is there, as one
 * queued for a relay started again does, is accepted at once; the
 * start's own lines still come first, and the listening line names
 * every server. */
TEST(RelayRestart, RequestersAtTheStartAreToldAfterItsLines)
{
    PooledServer stFirst, stSecond;
    const std::string sFirst = "127.0.0.1:" + std::to_string(stFirst.Port());
    const std::string sSecond = "127.0.0.1:" + std::to_string(stSecond.Port());
    for (int iRound = 0; iRound < 5; ++iRound) {
        SCOPED_TRACE("round " + std::to_string(iRound));
        const int iPort = ClosedPort();
        SharedLog stLog;
        const pid_t iPid = StartGiven({"--log-format", "json", "--server", sFirst, "--server", sSecond,
                                       std::to_string(iPort)},
                                      {}, "", stLog.Path());
        ASSERT_GT(iPid, 0);
        /* Connects until the listener takes one, then an EXCSAT answered. */
        int iFd = -1;
        for (const long long llEnd = SteadyMs() + 10000; iFd < 0 && SteadyMs() < llEnd;)
            iFd = ConnectLoopback(iPort);
        ASSERT_GE(iFd, 0) << stLog.Text();
        Bytes acReply;
        EXPECT_TRUE(WriteAll(iFd, Excsat()) && ReadSegment(iFd, &acReply, 10000)) << stLog.Text();
        close(iFd);
        size_t ulAt = 0;
        EXPECT_NE(stLog.WaitFor("\"event\":\"ended\"", &ulAt), "") << stLog.Text();
        kill(iPid, SIGTERM);
        EXPECT_EQ(WaitExit(iPid), 0) << stLog.Text();
        const std::string sAll = stLog.Text();
        const size_t ulListening = sAll.find("\"event\":\"listening\"");
        const size_t ulAdmitted = sAll.find("\"event\":\"admitted\"");
        ASSERT_NE(ulListening, std::string::npos) << sAll;
        ASSERT_NE(ulAdmitted, std::string::npos) << sAll;
        EXPECT_LT(ulListening, ulAdmitted) << "a connection was told of before the relay said it listens:\n" << sAll;
        EXPECT_NE(sAll.find("relaying to 127.0.0.1 port " + std::to_string(stFirst.Port()) + ", 127.0.0.1 port " +
                            std::to_string(stSecond.Port()) + "; stop with Ctrl-C"),
                  std::string::npos)
            << sAll;
        EXPECT_NE(sAll.find("\"servers\":\"" + sFirst + "," + sSecond + "\""), std::string::npos) << sAll;
    }
}

} // namespace
