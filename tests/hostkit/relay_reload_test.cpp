/*
 * The relay's settings as it holds them: a configuration file that is no
 * regular file, or holds what no text does, is refused at the start and
 * changes nothing on SIGHUP; what a reload applies takes effect and the
 * "reloaded" line tells what is in force; the system's limits lower the
 * connection limit, with the limit named; a second stop signal ends the
 * drain at once.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "relay_kit.h"
#include "relay_limits.h"

namespace hostkit {
namespace {

/* A connection to iPort from the loopback address pzFrom, or -1. */
int ConnectFrom(const char *pzFrom, int iPort)
{
    const int iFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in stAddr = {};
    stAddr.sin_family = AF_INET;
    inet_pton(AF_INET, pzFrom, &stAddr.sin_addr);
    if (iFd < 0 || bind(iFd, (struct sockaddr *)&stAddr, sizeof stAddr) != 0) {
        if (iFd >= 0)
            close(iFd);
        return -1;
    }
    stAddr.sin_port = htons((uint16_t)iPort);
    inet_pton(AF_INET, "127.0.0.1", &stAddr.sin_addr);
    if (connect(iFd, (struct sockaddr *)&stAddr, sizeof stAddr) != 0) {
        close(iFd);
        return -1;
    }
    return iFd;
}

void WriteText(const std::string &sPath, const std::string &sText)
{
    std::ofstream(sPath, std::ios::trunc | std::ios::binary) << sText;
}

std::string ReadText(const std::string &sPath)
{
    std::ifstream stIn(sPath, std::ios::binary);
    std::stringstream stAll;
    stAll << stIn.rdbuf();
    return stAll.str();
}

/* A folder of its own for a test's files, removed with what it holds. */
struct TempDir {
    std::string sPath;
    TempDir()
    {
        char acPath[] = "/tmp/qelhost-reload.XXXXXX";
        sPath = mkdtemp(acPath) ? acPath : "";
    }
    ~TempDir()
    {
        if (!sPath.empty())
            (void)system(("rm -rf '" + sPath + "'").c_str());
    }
};

/* Waits up to iLimitMs for a line matching pzPattern in the file. */
bool FileHasLine(const std::string &sPath, const char *pzPattern, int iLimitMs = 10000)
{
    const std::regex stPattern(pzPattern);
    for (const long long llEnd = SteadyMs() + iLimitMs; SteadyMs() < llEnd; SleepMs(20)) {
        std::istringstream stIn(ReadText(sPath));
        for (std::string sLine; std::getline(stIn, sLine);)
            if (std::regex_search(sLine, stPattern))
                return true;
    }
    return false;
}

/* The milliseconds a stop by iSignal takes, its result in *pstRun. */
long long TimedStop(RelayRun *pstRelay, int iSignal, RunResult *pstRun)
{
    const long long llStart = SteadyMs();
    *pstRun = pstRelay->Stop(iSignal);
    return SteadyMs() - llStart;
}

/* ---- a file that is no configuration file --------------------------------- */

/* What the configuration path is turned into, and what the relay must
 * say of it (after "PATH"). */
struct BadFileCase {
    const char *pzName;
    void (*pfnMake)(const std::string &sPath);
    const char *pzWhy; /* a regular expression */
};

std::ostream &operator<<(std::ostream &stOut, const BadFileCase &stCase)
{
    return stOut << stCase.pzName;
}

void MakeDirectory(const std::string &sPath)
{
    unlink(sPath.c_str());
    ASSERT_EQ(0, mkdir(sPath.c_str(), 0700));
}

/* Nothing ever writes to it: a relay that opens it and waits is stuck. */
void MakeFifo(const std::string &sPath)
{
    unlink(sPath.c_str());
    ASSERT_EQ(0, mkfifo(sPath.c_str(), 0600));
}

void MakeNulByte(const std::string &sPath)
{
    WriteText(sPath, std::string("listen = 0\nidle\0-timeout = 5\n", 29));
}

/* Bytes a terminal acts on, and bytes that are no UTF-8, in a name. */
void MakeControlBytes(const std::string &sPath)
{
    WriteText(sPath, "listen = 0\nmax\x1b[2J\xff-connections = 5\n");
}

void MakeUnreadable(const std::string &sPath)
{
    ASSERT_EQ(0, chmod(sPath.c_str(), 0));
}

class BadFileTest : public ::testing::TestWithParam<BadFileCase> {
  protected:
    void SetUp() override
    {
        if (std::string(GetParam().pzName) == "NoPermission" && geteuid() == 0)
            GTEST_SKIP() << "root reads a file of mode 000: no permission can be taken from it";
        ASSERT_NE("", stDir.sPath);
    }
    TempDir stDir;
    const std::string sPath = stDir.sPath + "/relay.conf";
};

/* At the start: exit 2, the reason on the error stream, and no wait. */
TEST_P(BadFileTest, IsRefusedAtTheStartWithTheReason)
{
    WriteText(sPath, "listen = 0\nserver = 127.0.0.1:1527\n");
    GetParam().pfnMake(sPath);
    const RunResult stRun = RunHostApart({"relay", "--config", sPath}, 5000);
    EXPECT_EQ(2, stRun.iExit) << stRun.sOut << stRun.sErr;
    EXPECT_TRUE(std::regex_search(stRun.sErr, std::regex("^qelhost: relay: " + sPath + GetParam().pzWhy)))
        << stRun.sErr;
}

/* On SIGHUP: the reason in the reload-failed line, every setting as it
 * was (127.0.0.2 alone admitted, at most 2 connections), and a SIGTERM
 * after it still stops the relay at once. */
TEST_P(BadFileTest, ChangesNothingOnReloadAndTheStopStaysPrompt)
{
    RawServer stServer(AnswerEveryChain);
    WriteText(sPath, "listen = 0\nserver = 127.0.0.1:" + std::to_string(stServer.Port()) +
                         "\nallow = 127.0.0.2/32\nmax-connections = 2\n");
    RelayRun stRelay(0, {"--config", sPath});
    ASSERT_NE(0, stRelay.Port()) << stRelay.Stop(SIGKILL).sOut;
    GetParam().pfnMake(sPath);
    kill(stRelay.Pid(), SIGHUP);
    EXPECT_NE("", stRelay.WaitFor(("error - relay: reload: relay: " + sPath + GetParam().pzWhy +
                                   ".*; the settings stay as they were$")
                                      .c_str(),
                                  3000));
    const int iRefused = ConnectLoopback(stRelay.Port());
    EXPECT_GE(MsUntilClosed(iRefused, 3000), 0) << "127.0.0.1 was admitted: the ranges changed";
    close(iRefused);
    int aiHeld[2];
    for (int &iFd : aiHeld) {
        iFd = ConnectFrom("127.0.0.2", stRelay.Port());
        EXPECT_TRUE(iFd >= 0 && Exchange(iFd));
    }
    /* Past the limit a requester is told so in a reply to its first DSS. */
    const int iThird = ConnectFrom("127.0.0.2", stRelay.Port());
    EXPECT_TRUE(iThird >= 0 && Exchange(iThird));
    EXPECT_GE(MsUntilClosed(iThird, 3000), 0) << "a third connection was held: the limit changed";
    for (int iFd : {aiHeld[0], aiHeld[1], iThird})
        close(iFd);
    RunResult stRun;
    const long long llMs = TimedStop(&stRelay, SIGTERM, &stRun);
    EXPECT_EQ(0, stRun.iExit) << stRun.sOut;
    EXPECT_LT(llMs, 1500) << stRun.sOut;
    EXPECT_EQ(std::string::npos, stRun.sOut.find("relay: reloaded:")) << stRun.sOut;
}

INSTANTIATE_TEST_SUITE_P(
    Relay, BadFileTest,
    ::testing::Values(
        BadFileCase{"Directory", MakeDirectory, ": not a regular file but a directory"},
        BadFileCase{"Fifo", MakeFifo, ": not a regular file but a FIFO"},
        BadFileCase{"NulByte", MakeNulByte, ":2: a NUL byte at column 5"},
        BadFileCase{"ControlBytes", MakeControlBytes,
                    ":2: unknown setting 'max\\\\x1B\\[2J\\\\xFF-connections'"},
        BadFileCase{"NoPermission", MakeUnreadable, ": Permission denied"}),
    [](const ::testing::TestParamInfo<BadFileCase> &stInfo) { return stInfo.param.pzName; });

/* ---- what a reload applies -------------------------------------------------- */

/* The drain, the log's file and its form change on SIGHUP: the lines from
 * there on go to the new file as JSON, and the stop that follows waits
 * the new drain for a connection left open, not the old one. */
TEST(RelayReloadApplyTest, DrainAndLogTakeEffect)
{
    RawServer stServer(AnswerEveryChain);
    TempDir stDir;
    const std::string sConf = stDir.sPath + "/relay.conf", sLog = stDir.sPath + "/relay.log";
    const std::string sHead = "listen = 0\nserver = 127.0.0.1:" + std::to_string(stServer.Port()) + "\n";
    WriteText(sConf, sHead + "drain = 30\n");
    RelayRun stRelay(0, {"--config", sConf});
    ASSERT_NE(0, stRelay.Port()) << stRelay.Stop(SIGKILL).sOut;
    WriteText(sConf, sHead + "drain = 1\nlog-file = " + sLog + "\nlog-format = json\n");
    kill(stRelay.Pid(), SIGHUP);
    EXPECT_TRUE(FileHasLine(sLog, "^\\{.*\"event\":\"reloaded\",\"msg\":\"reloaded: admits 127\\.0\\.0\\.0/8;"
                                  ".*; drain 1 s; log [^ ]*relay\\.log as json\"\\}$"))
        << ReadText(sLog);
    const int iFd = ConnectLoopback(stRelay.Port());
    ASSERT_TRUE(iFd >= 0 && Exchange(iFd));
    RunResult stRun;
    const long long llMs = TimedStop(&stRelay, SIGTERM, &stRun);
    close(iFd);
    EXPECT_EQ(0, stRun.iExit);
    EXPECT_GE(llMs, 900);
    EXPECT_LT(llMs, 2500) << "the drain of 30 s is still in force";
    const std::string sLines = ReadText(sLog);
    EXPECT_NE(std::string::npos, sLines.find("\"msg\":\"closed 1 connections still open after 1 s\""))
        << sLines;
    EXPECT_EQ(std::string::npos, stRun.sOut.find("closed 1 connections")) << "the old log kept lines";
}

/* A reload asks for a log that cannot be opened, more workers and fewer
 * connections: the log and the workers are kept, each named with its
 * reason, the limit is applied from the next connection on, and the
 * "reloaded" line tells exactly that. */
TEST(RelayReloadApplyTest, ReloadedLineTellsWhatIsInForce)
{
    RawServer stServer(AnswerEveryChain);
    TempDir stDir;
    const std::string sConf = stDir.sPath + "/relay.conf";
    const std::string sHead = "listen = 0\nserver = 127.0.0.1:" + std::to_string(stServer.Port()) + "\n";
    WriteText(sConf, sHead + "max-connections = 5\n");
    RelayRun stRelay(0, {"--config", sConf});
    ASSERT_NE(0, stRelay.Port()) << stRelay.Stop(SIGKILL).sOut;
    int aiHeld[2];
    for (int &iFd : aiHeld) {
        iFd = ConnectLoopback(stRelay.Port());
        EXPECT_TRUE(iFd >= 0 && Exchange(iFd));
    }
    WriteText(sConf, sHead + "max-connections = 2\nworkers = 3\nlog-format = json\nlog-file = " +
                         stDir.sPath + "/no/such/folder/relay.log\n");
    kill(stRelay.Pid(), SIGHUP);
    EXPECT_NE("", stRelay.WaitFor(" relay: reload: the workers changed; a restart takes that, kept as it was$"));
    EXPECT_NE("", stRelay.WaitFor(" error - relay: reload: the log's file and form stay as they were: "
                                  "[^ ]*/no/such/folder/relay\\.log: No such file or directory$"));
    EXPECT_NE("", stRelay.WaitFor(" relay: reload: the connection limit \\(2\\) applied$"));
    EXPECT_NE("", stRelay.WaitFor(" info - relay: reloaded: admits 127\\.0\\.0\\.0/8; at most 2 connections;"
                                  ".*; log on stderr as text$"));
    const int iThird = ConnectLoopback(stRelay.Port());
    EXPECT_TRUE(iThird >= 0 && Exchange(iThird));
    EXPECT_GE(MsUntilClosed(iThird, 3000), 0) << "the third connection was held past a limit of 2";
    EXPECT_NE("", stRelay.WaitFor(" relay: refused 127\\.0\\.0\\.1 port [0-9]+: 2 connections are open, "
                                  "the most --max-connections allows$"));
    for (int iFd : {aiHeld[0], aiHeld[1], iThird})
        close(iFd);
}

/* ---- the stop ----------------------------------------------------------------- */

/* A second SIGTERM or SIGINT during a drain of 30 s closes the connection
 * a raw requester holds open and ends the relay at once; the same signal
 * repeated at once, as timeout(1) sends it to its child and to its group,
 * is one stop and leaves the drain going. */
TEST(RelayStopTest, SecondSignalEndsTheDrainAtOnce)
{
    for (int iSecond : {SIGTERM, SIGINT}) {
        RawServer stServer(AnswerEveryChain);
        RelayRun stRelay(stServer.Port(), {"--drain", "30"});
        ASSERT_NE(0, stRelay.Port()) << stRelay.Stop(SIGKILL).sOut;
        const int iFd = ConnectLoopback(stRelay.Port());
        ASSERT_TRUE(iFd >= 0 && Exchange(iFd));
        kill(stRelay.Pid(), SIGTERM);
        kill(stRelay.Pid(), iSecond);
        /* Both pending at once, the lower number is taken first. */
        ASSERT_NE("", stRelay.WaitFor(": no longer accepting; 1 connections open"));
        EXPECT_EQ(-1, MsUntilClosed(iFd, 300)) << "a repeat at once closed the held connection";
        SleepMs(800);
        RunResult stRun;
        const long long llMs = TimedStop(&stRelay, iSecond, &stRun);
        EXPECT_GE(MsUntilClosed(iFd, 1000), 0) << "the held connection stayed open";
        close(iFd);
        EXPECT_EQ(0, stRun.iExit) << stRun.sOut;
        /* The drain is 30 s: a second signal that is not taken shows as
         * the kit's kill after 20 s.  What follows the close (the log's
         * last lines, the checks' stop) takes up to a second under the
         * thread checker. */
        EXPECT_LT(llMs, 1500) << stRun.sOut;
        EXPECT_NE(std::string::npos, stRun.sOut.find("relay: closed 1 connections still open at a second "
                                                     "signal " + std::to_string(iSecond)))
            << stRun.sOut;
    }
}

/* ---- the system's limits -------------------------------------------------------- */

struct FitCase {
    const char *pzName;
    int iWanted;
    SystemLimits stLimits;
    int iHeld;           /* what FitConnections leaves */
    const char *pzLimit; /* the limit named; "" for none */
};

std::ostream &operator<<(std::ostream &stOut, const FitCase &stCase)
{
    return stOut << stCase.pzName;
}

/* A roomy 64-bit machine, changed by fnChange. */
template <typename Fn> SystemLimits Limits(Fn fnChange)
{
    SystemLimits stLim;
    stLim.ulPidMax = 4194304;
    stLim.ulThreadsMax = 1000000;
    stLim.ulMachineThreads = 500;
    stLim.ulMapMax = 1000000;
    stLim.ulMapsUsed = 300;
    stLim.ulAddressMax = 1ull << 47;
    stLim.ulAddressUsed = 200ull << 20;
    stLim.ulThreadStack = 256u << 10;
    fnChange(&stLim);
    return stLim;
}

class FitConnectionsTest : public ::testing::TestWithParam<FitCase> {};

TEST_P(FitConnectionsTest, HoldsWhatTheLimitsAllow)
{
    const FitCase &stCase = GetParam();
    const ConnectionFit stFit = FitConnections(stCase.iWanted, stCase.stLimits);
    EXPECT_EQ(stCase.iHeld, stFit.iMaxConns);
    EXPECT_EQ(stCase.pzLimit, stFit.sLimit);
    EXPECT_EQ(stFit.sLimit.empty(), stFit.sWhy.empty()) << stFit.sWhy;
}

/* (limit - used - spare) / cost, the open connections added back. */
INSTANTIATE_TEST_SUITE_P(
    Cases, FitConnectionsTest,
    ::testing::Values(
        FitCase{"roomy_64_bit", 100000, Limits([](SystemLimits *) {}), 100000, ""},
        FitCase{"default_pid_max", 100000, Limits([](SystemLimits *p) { p->ulPidMax = 32768; }),
                (32768 - 500 - 32) / 2, "the process ids (kernel.pid_max)"},
        FitCase{"low_threads_max", 100000, Limits([](SystemLimits *p) { p->ulThreadsMax = 10532; }),
                5000, "the machine's thread limit (kernel.threads-max)"},
        FitCase{"default_max_map_count", 100000, Limits([](SystemLimits *p) { p->ulMapMax = 65530; }),
                (65530 - 300 - 256) / 4, "the memory maps (vm.max_map_count)"},
        FitCase{"address_space_32_bit", 100000,
                Limits([](SystemLimits *p) {
                    p->ulAddressMax = 3ull << 30;
                    p->ulAddressUsed = 100ull << 20;
                }),
                (int)(((3ull << 30) - (100ull << 20) - (64ull << 20)) / (2 * (262144 + 4096) + 131072)),
                "the address space"},
        FitCase{"address_space_with_sanitizer_stacks", 100000,
                Limits([](SystemLimits *p) { p->ulThreadStack = 4u << 20; }),
                100000, ""},
        FitCase{"low_nproc", 1000,
                Limits([](SystemLimits *p) {
                    p->ulUserThreadMax = 300;
                    p->ulUserThreads = 100;
                }),
                84, "the thread limit (ulimit -u)"},
        FitCase{"open_connections_count_back", 1000,
                Limits([](SystemLimits *p) {
                    p->ulUserThreadMax = 300;
                    p->ulUserThreads = 200; /* 100 of them the 50 open connections' */
                    p->ulOpenConns = 50;
                }),
                50 + (300 - 200 - 32) / 2, "the thread limit (ulimit -u)"},
        FitCase{"least_of_several_binds", 100000,
                Limits([](SystemLimits *p) {
                    p->ulPidMax = 32768;
                    p->ulMapMax = 65530;
                    p->ulUserThreadMax = 20000;
                }),
                (20000 - 0 - 32) / 2, "the thread limit (ulimit -u)"},
        FitCase{"nothing_left_still_one", 1000,
                Limits([](SystemLimits *p) {
                    p->ulUserThreadMax = 10;
                    p->ulUserThreads = 50;
                }),
                1, "the thread limit (ulimit -u)"},
        FitCase{"wanted_below_every_limit", 10, Limits([](SystemLimits *p) { p->ulPidMax = 32768; }), 10,
                ""},
        FitCase{"open_count_saturates", 1000,
                Limits([](SystemLimits *p) {
                    p->ulPidMax = 32768;
                    p->ulOpenConns = UINT64_MAX - 1;
                }),
                1000, ""},
        FitCase{"cost_saturates", 1000, Limits([](SystemLimits *p) { p->ulThreadStack = UINT64_MAX; }), 1,
                "the address space"},
        FitCase{"descriptors_do_not_bind", 1000, Limits([](SystemLimits *p) { p->ulDescriptors = 40; }),
                1000, ""}),
    [](const ::testing::TestParamInfo<FitCase> &stInfo) { return stInfo.param.pzName; });

TEST(FitConnectionsTextTest, NamesTheLimitAndItsFigures)
{
    SystemLimits stLim;
    stLim.ulPidMax = 32768;
    stLim.ulMachineThreads = 500;
    const ConnectionFit stFit = FitConnections(100000, stLim);
    EXPECT_EQ("--max-connections 100000 lowered to 16118: the process ids (kernel.pid_max) holds no more "
              "(32768 ids, 500 threads running on the machine, 32 kept spare, 2 a connection)",
              LoweredText(100000, stFit));
    stLim.ulDescriptors = 40;
    EXPECT_EQ("40 descriptors (ulimit -n) hold fewer than the 16118 connections --max-connections "
              "allows; accepts fail while they are used up",
              DescriptorsShort(stFit.iMaxConns, stLim));
    stLim.ulDescriptors = DescriptorsWanted(stFit.iMaxConns);
    EXPECT_EQ("", DescriptorsShort(stFit.iMaxConns, stLim));
}

/* The relay started under a thread limit of 100 (ulimit -u) by a user it
 * binds (root is free of it: the child becomes nobody first) lowers
 * --max-connections and says by which limit, and still relays. */
TEST(RelayLimitsTest, LowThreadLimitLowersTheConnectionLimit)
{
    RawServer stServer(AnswerEveryChain);
    const uid_t uNobody = 65534;
    if (geteuid() != 0 && getuid() == uNobody)
        GTEST_SKIP() << "the tests run as the user the child would become";
    int aiPipe[2];
    ASSERT_EQ(0, pipe2(aiPipe, O_CLOEXEC));
    const std::string sServerPort = std::to_string(stServer.Port());
    const pid_t iPid = fork();
    ASSERT_GE(iPid, 0);
    if (iPid == 0) {
        struct rlimit stLow = {100, 100};
        dup2(aiPipe[1], 1);
        dup2(aiPipe[1], 2);
        if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(uNobody) != 0 || setuid(uNobody) != 0))
            _exit(120);
        if (setrlimit(RLIMIT_NPROC, &stLow) != 0)
            _exit(121);
        execl(QHST_PROGRAM, QHST_PROGRAM, "relay", "0", "127.0.0.1", sServerPort.c_str(), (char *)nullptr);
        _exit(122);
    }
    close(aiPipe[1]);
    std::string sOut, sPort;
    const std::regex stLowered("warn - relay: --max-connections 1000 lowered to ([0-9]+): the thread limit "
                               "\\(ulimit -u\\) holds no more \\(100 threads, [0-9]+ of this user's running, "
                               "32 kept spare, 2 a connection\\)"),
        stPort("workers in QSckAccpt on port ([0-9]+),");
    std::smatch stLine, stPortLine;
    /* Up to the settings line, which follows the one with the port. */
    for (const long long llEnd = SteadyMs() + 10000;
         SteadyMs() < llEnd && sOut.find(" connections; time-outs: ") == std::string::npos;) {
        struct pollfd stPoll = {aiPipe[0], POLLIN, 0};
        if (poll(&stPoll, 1, 100) <= 0)
            continue;
        char acBuf[4096];
        const ssize_t lRead = read(aiPipe[0], acBuf, sizeof acBuf);
        if (lRead <= 0)
            break;
        sOut.append(acBuf, (size_t)lRead);
    }
    if (std::regex_search(sOut, stPortLine, stPort))
        sPort = stPortLine[1];
    EXPECT_TRUE(std::regex_search(sOut, stLine, stLowered)) << sOut;
    if (!stLine.empty()) {
        const int iHeld = std::stoi(stLine[1]);
        EXPECT_GE(iHeld, 1);
        EXPECT_LE(iHeld, 34);
        EXPECT_NE(std::string::npos, sOut.find("; at most " + std::to_string(iHeld) + " connections;")) << sOut;
    }
    if (!sPort.empty()) {
        const int iFd = ConnectLoopback(std::stoi(sPort));
        EXPECT_TRUE(iFd >= 0 && Exchange(iFd)) << "the relay under the thread limit relays";
        close(iFd);
    }
    ASSERT_GT(iPid, 0) << "no child";
    kill(iPid, SIGTERM);
    int iStatus = 0;
    waitpid(iPid, &iStatus, 0);
    close(aiPipe[0]);
    EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0) << iStatus << "\n" << sOut;
}

} // namespace
} // namespace hostkit
