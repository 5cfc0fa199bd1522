/*
 * The relay as a service: started again on its port at once whatever
 * ended its connections, its settings from a configuration file and
 * read again on SIGHUP under load, its log in both forms and rotated.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "relay_kit.h"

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
    std::ofstream(sPath, std::ios::trunc) << sText;
}

std::string ReadText(const std::string &sPath)
{
    std::ifstream stIn(sPath);
    std::stringstream stAll;
    stAll << stIn.rdbuf();
    return stAll.str();
}

/* A file of the test's own in /tmp, removed at the end. */
struct TempFile {
    std::string sPath;
    TempFile()
    {
        char acPath[] = "/tmp/qelhost-relay.XXXXXX";
        const int iFd = mkstemp(acPath);
        if (iFd >= 0)
            close(iFd);
        sPath = acPath;
    }
    ~TempFile()
    {
        unlink(sPath.c_str());
        unlink((sPath + ".1").c_str());
    }
};

/* ---- restart ------------------------------------------------------------ */

struct RestartCase {
    const char *pzName;
    std::vector<std::string> aOptions;
    bool bServerCloses; /* the server closes after its first reply */
    /* Brings the connection to its end (or leaves it open for the stop);
     * the line that tells its end, or "" when it stays open. */
    std::function<const char *(int iPort)> fnEnd;
    int iSignal; /* how the relay is stopped */
};

std::ostream &operator<<(std::ostream &stOut, const RestartCase &stCase)
{
    return stOut << stCase.pzName;
}

class RestartTest : public ::testing::TestWithParam<RestartCase> {};

int g_iOpen = -1; /* a connection a case leaves open over the stop */

/* A relay stopped, or killed, and started again on its port at once,
 * listens within a second, whatever ended its connections. */
TEST_P(RestartTest, ListensAgainWithinASecond)
{
    const RestartCase &stCase = GetParam();
    const bool bServerCloses = stCase.bServerCloses;
    RawServer stServer([bServerCloses](int iFd) {
        if (!bServerCloses) {
            AnswerEveryChain(iFd);
            return;
        }
        Bytes acSeg;
        if (ReadSegment(iFd, &acSeg))
            (void)WriteAll(iFd, Dss(0x02, 1, Ddm(0x1443, {})));
    });
    int iPort = 0;
    {
        RelayRun stFirst(stServer.Port(), stCase.aOptions);
        ASSERT_NE(0, stFirst.Port()) << stFirst.Stop(SIGKILL).sOut;
        iPort = stFirst.Port();
        const char *pzEnd = stCase.fnEnd(iPort);
        if (pzEnd[0] != '\0') {
            EXPECT_NE("", stFirst.WaitFor(pzEnd, 10000)) << pzEnd;
        }
        const RunResult stRun = stFirst.Stop(stCase.iSignal);
        if (stCase.iSignal == SIGTERM) {
            EXPECT_EQ(0, stRun.iExit) << stRun.sOut;
        }
    }
    RelayRun stAgain(stServer.Port(), {}, false, std::to_string(iPort));
    if (g_iOpen >= 0)
        close(g_iOpen);
    g_iOpen = -1;
    ASSERT_EQ(iPort, stAgain.Port()) << stAgain.Stop(SIGKILL).sOut;
    printf("%s: listening again on port %d after %lld ms\n", stCase.pzName, iPort, stAgain.StartMs());
    EXPECT_LE(stAgain.StartMs(), 1000);
    const int iFd = ConnectLoopback(iPort);
    EXPECT_TRUE(iFd >= 0 && Exchange(iFd)) << "the relay started again does not serve";
    close(iFd);
}

const char *ByRequester(int iPort)
{
    const int iFd = ConnectLoopback(iPort);
    (void)Exchange(iFd);
    close(iFd);
    return "; closed by the requester$";
}

/* The requester closes as soon as the relay lets go of it, as a driver
 * does: a FIN from the relay answered that way would leave the relay's
 * side in TIME_WAIT. */
void CloseWhenLetGo(int iFd)
{
    (void)WaitForClose(iFd, 10000);
    close(iFd);
}

const char *ByServer(int iPort)
{
    const int iFd = ConnectLoopback(iPort);
    (void)Exchange(iFd);
    CloseWhenLetGo(iFd);
    return "; closed by the server$";
}

const char *Silent(int iPort)
{
    CloseWhenLetGo(ConnectLoopback(iPort));
    return "; dropped: no complete DSS within the 1 s handshake time-out$";
}

const char *Stalled(int iPort)
{
    const int iFd = ConnectLoopback(iPort);
    (void)Exchange(iFd);
    (void)WriteAll(iFd, {0x00, 0x20, 0xD0});
    CloseWhenLetGo(iFd);
    return "; dropped: the requester stalled inside a DSS for 1 s$";
}

const char *Idle(int iPort)
{
    const int iFd = ConnectLoopback(iPort);
    (void)Exchange(iFd);
    CloseWhenLetGo(iFd);
    return "; dropped: idle between chains for 1 s \\(the idle time-out\\)$";
}

const char *LeftOpen(int iPort)
{
    g_iOpen = ConnectLoopback(iPort);
    (void)Exchange(g_iOpen);
    return "";
}

INSTANTIATE_TEST_SUITE_P(
    Relay, RestartTest,
    ::testing::Values(RestartCase{"ClosedByRequester", {}, false, ByRequester, SIGTERM},
                      RestartCase{"ClosedByServer", {}, true, ByServer, SIGTERM},
                      RestartCase{"HandshakeTimeOut", {"--handshake-timeout", "1"}, false, Silent, SIGTERM},
                      RestartCase{"StallTimeOut", {"--stall-timeout", "1"}, false, Stalled, SIGTERM},
                      RestartCase{"IdleTimeOut", {"--idle-timeout", "1"}, false, Idle, SIGTERM},
                      RestartCase{"DrainEnded", {"--drain", "1"}, false, LeftOpen, SIGTERM},
                      RestartCase{"Killed", {}, false, LeftOpen, SIGKILL}),
    [](const ::testing::TestParamInfo<RestartCase> &stInfo) { return stInfo.param.pzName; });

/* A port still taken: the relay waits for it, and SIGTERM ends the wait
 * at once. */
TEST(RelayStartTest, WaitForATakenPortEndsAtOnceOnSigterm)
{
    RawListener stTaken; /* listening: the relay's bind fails until it goes */
    ASSERT_NE(0, stTaken.iPort);
    RawServer stServer(AnswerEveryChain);
    Background stRelay({"relay", std::to_string(stTaken.iPort), "127.0.0.1",
                        std::to_string(stServer.Port())});
    EXPECT_NE("", stRelay.WaitFor(" relay: QSckAccpt failed \\(Address already in use\\. /   Bind\\)", 5000));
    const auto tStart = std::chrono::steady_clock::now();
    const RunResult stRun = stRelay.Stop(SIGTERM);
    const long long llMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - tStart)
                               .count();
    EXPECT_EQ(0, stRun.iExit) << stRun.sOut;
    EXPECT_LT(llMs, 1000) << stRun.sOut;
}

/* ---- the configuration file --------------------------------------------- */

struct ConfigCase {
    const char *pzName;
    const char *pzText;
    const char *pzWhy; /* after "FILE:" in the one line on the error stream */
};

std::ostream &operator<<(std::ostream &stOut, const ConfigCase &stCase)
{
    return stOut << stCase.pzName;
}

class ConfigTest : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(ConfigTest, BadLineIsRefusedWithItsNumber)
{
    TempFile stFile;
    WriteText(stFile.sPath, GetParam().pzText);
    const RunResult stRun = RunHostApart({"relay", "--config", stFile.sPath});
    EXPECT_EQ(2, stRun.iExit) << stRun.sOut << stRun.sErr;
    EXPECT_EQ("", stRun.sOut);
    EXPECT_NE(std::string::npos, stRun.sErr.find(stFile.sPath + ":" + GetParam().pzWhy)) << stRun.sErr;
}

INSTANTIATE_TEST_SUITE_P(
    Relay, ConfigTest,
    ::testing::Values(
        ConfigCase{"UnknownName", "listen = 0\n# a comment\nmax-conections = 5\n",
                   "3: unknown setting 'max-conections'"},
        ConfigCase{"BadNumber", "server = 127.0.0.1:1527\nstall-timeout = 0\n",
                   "2: --stall-timeout '0' is not a number in 1-3600"},
        ConfigCase{"BadRange", "allow = 127.0.0.1/33\n", "1: --allow '127.0.0.1/33' is no IPv4"},
        ConfigCase{"FlagNotBoolean", "\n\nno-nodelay = yes\n", "3: no-nodelay is true or false"},
        ConfigCase{"NoEquals", "listen 1527\n", "1: no \"name = value\""},
        ConfigCase{"ServerWithoutPort", "listen = 0\nserver = localhost\n",
                   "2: server 'localhost' is not HOST:PORT"}),
    [](const ::testing::TestParamInfo<ConfigCase> &stInfo) { return stInfo.param.pzName; });

/* The file names everything, operands included; the command line wins. */
TEST(RelayConfigTest, FileSetsAndCommandLineWins)
{
    RawServer stServer(AnswerEveryChain);
    TempFile stFile;
    WriteText(stFile.sPath, "# the relay of the tests\nlisten = 0\nserver = 127.0.0.1:" +
                                std::to_string(stServer.Port()) +
                                "\nmax-connections = 5   # a comment after a value\n"
                                "allow = 127.0.0.2/32\nallow = 127.0.0.3\nidle-timeout = 7\n");
    RelayRun stRelay(0, {"--config", stFile.sPath, "--max-connections", "9"});
    ASSERT_NE(0, stRelay.Port()) << stRelay.Stop(SIGKILL).sOut;
    EXPECT_NE("", stRelay.WaitFor(" relay: admits 127\\.0\\.0\\.2/32, 127\\.0\\.0\\.3/32; at most 9 "
                                  "connections; time-outs: handshake 30 s, stall 30 s, idle 7 s,"));
    const int iFd = ConnectFrom("127.0.0.2", stRelay.Port());
    EXPECT_TRUE(iFd >= 0 && Exchange(iFd));
    close(iFd);
}

/* ---- reload ---------------------------------------------------------------- */

/* SIGHUP under load: no open connection is lost, the new admitted ranges
 * hold for the next requesters, what needs a restart is told as ignored
 * and a file that does not read keeps the settings as they were. */
TEST(RelayReloadTest, UnderLoadLosesNoConnection)
{
    RawServer stServer(AnswerEveryChain);
    TempFile stFile;
    const std::string sServer = "server = 127.0.0.1:" + std::to_string(stServer.Port()) + "\n";
    WriteText(stFile.sPath, "listen = 0\n" + sServer + "allow = 127.0.0.0/8\n");
    RelayRun stRelay(0, {"--config", stFile.sPath});
    ASSERT_NE(0, stRelay.Port()) << stRelay.Stop(SIGKILL).sOut;
    const int iPort = stRelay.Port();
    std::atomic<bool> bStop{false};
    std::atomic<int> iExchanges{0}, iLost{0};
    std::vector<std::thread> aLoad;
    for (int i = 0; i < 8; ++i)
        aLoad.emplace_back([&] {
            const int iFd = ConnectLoopback(iPort);
            while (!bStop && iFd >= 0 && Exchange(iFd))
                ++iExchanges;
            iLost += bStop ? 0 : 1;
            close(iFd);
        });
    SleepMs(300);
    /* Twice the same file, then one that does not read, then new ranges
     * and a change of the workers. */
    for (int i = 0; i < 2; ++i) {
        kill(stRelay.Pid(), SIGHUP);
        EXPECT_NE("", stRelay.WaitFor(" relay: reloaded: admits 127\\.0\\.0\\.0/8;"));
    }
    WriteText(stFile.sPath, "listen = 0\n" + sServer + "allow = 127.0.0.300\n");
    kill(stRelay.Pid(), SIGHUP);
    EXPECT_NE("", stRelay.WaitFor(" relay: reload: .*:3: --allow '127\\.0\\.0\\.300' is no IPv4 .*; "
                                  "the settings stay as they were$"));
    WriteText(stFile.sPath, "listen = 0\n" + sServer + "allow = 127.0.0.2/32\nworkers = 2\n");
    kill(stRelay.Pid(), SIGHUP);
    EXPECT_NE("", stRelay.WaitFor(" relay: reload: the workers changed; a restart takes that, kept "
                                  "as it was$"));
    EXPECT_NE("", stRelay.WaitFor(" relay: reloaded: admits 127\\.0\\.0\\.2/32;"));
    SleepMs(300);
    const int iRefused = ConnectLoopback(iPort);
    EXPECT_GE(MsUntilClosed(iRefused, 3000), 0) << "127.0.0.1 is no longer admitted";
    close(iRefused);
    const int iAdmitted = ConnectFrom("127.0.0.2", iPort);
    EXPECT_TRUE(iAdmitted >= 0 && Exchange(iAdmitted)) << "127.0.0.2 is admitted now";
    close(iAdmitted);
    bStop = true;
    for (std::thread &stThread : aLoad)
        stThread.join();
    printf("%d exchanges on 8 connections across 4 reloads, %d connections lost\n",
           iExchanges.load(), iLost.load());
    EXPECT_EQ(0, iLost.load());
    EXPECT_GT(iExchanges.load(), 100);
}

/* ---- the log ---------------------------------------------------------------- */

/* Every line in the form asked for, text or JSON, from the start to the
 * totals, with a connection's lines under its token. */
struct FormatCase {
    const char *pzName;
    std::vector<std::string> aOptions;
    const char *pzLine;  /* every line */
    const char *pzEnded; /* the line of the connection that ended */
};

std::ostream &operator<<(std::ostream &stOut, const FormatCase &stCase)
{
    return stOut << stCase.pzName;
}

class LogFormatTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(LogFormatTest, EveryLineHasTimeLevelAndToken)
{
    RawServer stServer(AnswerEveryChain);
    RelayRun stRelay(stServer.Port(), GetParam().aOptions);
    ASSERT_NE(0, stRelay.Port()) << stRelay.Stop(SIGKILL).sOut;
    const int iFd = ConnectLoopback(stRelay.Port());
    EXPECT_TRUE(iFd >= 0 && Exchange(iFd));
    close(iFd);
    EXPECT_NE("", stRelay.WaitFor(GetParam().pzEnded));
    const RunResult stRun = stRelay.Stop(SIGTERM);
    const std::regex stLine(GetParam().pzLine);
    int iLines = 0;
    for (const std::string &sLine : stRun.Lines()) {
        EXPECT_TRUE(std::regex_match(sLine, stLine)) << sLine;
        ++iLines;
    }
    EXPECT_GE(iLines, 6) << stRun.sOut;
}

INSTANTIATE_TEST_SUITE_P(
    Relay, LogFormatTest,
    ::testing::Values(
        FormatCase{"Text",
                   {},
                   "^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}Z (info|warn|error) "
                   "(-|7F000001\\.[0-9A-F]{4}) relay: [^\\n]+$",
                   " info 7F000001\\.[0-9A-F]{4} relay: conn ended after [0-9.]+ s, from 127\\.0\\.0\\.1 "
                   "port [0-9]+ to 127\\.0\\.0\\.1 port [0-9]+: requester to server 1 segments .*; closed by the "
                   "requester$"},
        FormatCase{"Json",
                   {"--log-format", "json"},
                   "^\\{\"time\":\"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}\\.[0-9]{6}Z\",\"level\":\"(info|warn|"
                   "error)\",\"token\":(null|\"7F000001\\.[0-9A-F]{4}\"),\"event\":\"[a-z-]+\",\"msg\":\"("
                   "[^\"\\\\]|\\\\.)*\"(,\"[a-z_]+\":(\"([^\"\\\\]|\\\\.)*\"|[0-9.]+))*\\}$",
                   "\"event\":\"ended\",.*\"end\":\"requester\",\"dss_to_server\":1,"}),
    [](const ::testing::TestParamInfo<FormatCase> &stInfo) { return stInfo.param.pzName; });

/* --log-file is appended to, and SIGHUP opens it again under its name:
 * lines after a rotation go to the new file. */
TEST(RelayLogTest, LogFileIsOpenedAgainOnSighup)
{
    RawServer stServer(AnswerEveryChain);
    TempFile stLog;
    WriteText(stLog.sPath, "an earlier line\n");
    Background stRelay({"relay", "--log-file", stLog.sPath, "0", "127.0.0.1",
                        std::to_string(stServer.Port())});
    std::string sPort;
    for (int i = 0; i < 100 && sPort.empty(); ++i, SleepMs(50)) {
        std::smatch stMatch;
        const std::string sText = ReadText(stLog.sPath);
        if (std::regex_search(sText, stMatch, std::regex("workers in QSckAccpt on port ([0-9]+),")))
            sPort = stMatch[1];
    }
    ASSERT_NE("", sPort);
    ASSERT_EQ(0, rename(stLog.sPath.c_str(), (stLog.sPath + ".1").c_str()));
    kill(stRelay.Pid(), SIGHUP);
    SleepMs(500);
    const int iFd = ConnectLoopback(std::stoi(sPort));
    EXPECT_TRUE(iFd >= 0 && Exchange(iFd));
    close(iFd);
    const RunResult stRun = stRelay.Stop(SIGTERM);
    EXPECT_EQ(0, stRun.iExit) << stRun.sOut;
    const std::string sOld = ReadText(stLog.sPath + ".1"), sNew = ReadText(stLog.sPath);
    EXPECT_EQ(0u, sOld.rfind("an earlier line\n", 0)) << sOld;
    EXPECT_NE(std::string::npos, sNew.find(" relay: reloaded: ")) << sNew;
    EXPECT_NE(std::string::npos, sNew.find(" relay: conn admitted from 127.0.0.1")) << sNew;
    EXPECT_NE(std::string::npos, sNew.find(" relay: stopped by signal 15 ")) << sNew;
    EXPECT_EQ(std::string::npos, sOld.find(" relay: conn admitted")) << sOld;
}

} // namespace
} // namespace hostkit
