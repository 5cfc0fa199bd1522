/*
 * The relay's servers as a reload changes them, and the check of a
 * configuration before it is used: `relay --check` reads every setting
 * and opens nothing; SIGHUP adds servers (they take requesters once their
 * checks pass), removes them (their open connections go on to their end,
 * then they leave the metrics), and changes the balance and the checks;
 * a file with a bad line changes nothing.
 */
#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "relay_kit.h"
#include "relay_log_kit.h"

namespace hostkit {
namespace {

void WriteText(const std::string &sPath, const std::string &sText)
{
    std::ofstream(sPath, std::ios::trunc | std::ios::binary) << sText;
}

/* A folder of its own for a test's files, removed with what it holds. */
struct TempDir {
    std::string sPath;
    TempDir()
    {
        char acPath[] = "/tmp/qelhost-servers.XXXXXX";
        sPath = mkdtemp(acPath) ? acPath : "";
    }
    ~TempDir()
    {
        if (!sPath.empty())
            (void)system(("rm -rf '" + sPath + "'").c_str());
    }
    /* The names in it, sorted. */
    std::vector<std::string> Names() const
    {
        std::vector<std::string> aNames;
        if (DIR *pstDir = opendir(sPath.c_str())) {
            while (const struct dirent *pstEnt = readdir(pstDir))
                if (std::string(pstEnt->d_name) != "." && std::string(pstEnt->d_name) != "..")
                    aNames.push_back(pstEnt->d_name);
            closedir(pstDir);
        }
        std::sort(aNames.begin(), aNames.end());
        return aNames;
    }
};

std::string RegexQuoted(const std::string &sText)
{
    return std::regex_replace(sText, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

int CountMatches(const std::string &sOut, const std::string &sPattern)
{
    const std::regex stPattern(sPattern);
    int iCount = 0;
    for (const std::string &sLine : LinesOf(sOut))
        iCount += std::regex_search(sLine, stPattern) ? 1 : 0;
    return iCount;
}

/* A server that answers every chain and counts the requesters' EXCSATs
 * (the tests' own), not the relay's checks; the count is made before the
 * reply goes, so that a requester that has its reply finds it counted. */
struct CountingServer {
    std::atomic<int> iServed{0};
    std::unique_ptr<RawServer> pstServer;
    int iPort = 0;
    CountingServer()
    {
        pstServer.reset(new RawServer([this](int iFd) {
            for (Bytes acSeg; ReadSegment(iFd, &acSeg, 60000);) {
                if (acSeg == Excsat())
                    ++iServed;
                if (!WriteAll(iFd, Dss(0x02, Get16(acSeg, 4), Ddm(0x1443, Ddm(0x1147, {0xC4, 0xC2})))))
                    return;
            }
        }));
        iPort = pstServer->Port();
    }
    void Kill() { pstServer.reset(); }
    std::string Name() const { return "127.0.0.1:" + std::to_string(iPort); }
};

/* An EXCSAT answered by a server's EXCSATRD (not the relay's refusal). */
bool Served(int iFd)
{
    Bytes acReply;
    return iFd >= 0 && Exchange(iFd, &acReply) && acReply.size() >= 10 && Get16(acReply, 8) == 0x1443;
}

/* A requester's whole visit: true when it was served. */
bool Visit(int iPort)
{
    const int iFd = ConnectLoopback(iPort);
    const bool bServed = Served(iFd);
    if (iFd >= 0)
        close(iFd);
    return bServed;
}

/* A relay run from a configuration file of the test's, which the test
 * rewrites and reloads. */
class ServersReloadTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_NE("", stDir_.sPath); }
    /* listen = 0, one server line each, then sRest. */
    void Configure(const std::vector<std::string> &aServers, const std::string &sRest)
    {
        std::string sText = "listen = 0\n";
        for (const std::string &sServer : aServers)
            sText += "server = " + sServer + "\n";
        WriteText(sPath_, sText + sRest);
    }
    void Start()
    {
        pstRelay_.reset(new RelayRun(0, {"--config", sPath_, "--drain", "2"}));
        ASSERT_NE(0, pstRelay_->Port()) << pstRelay_->Stop(SIGKILL).sOut;
    }
    /* SIGHUP, and the "reloaded" line that ends the reload. */
    std::string Reload()
    {
        kill(pstRelay_->Pid(), SIGHUP);
        return pstRelay_->WaitFor(" relay: (reloaded: .*)$");
    }
    RunResult StopRelay()
    {
        const RunResult stRun = pstRelay_->Stop(SIGTERM);
        EXPECT_EQ(0, stRun.iExit);
        if (HasFailure())
            printf("%s\n", stRun.sOut.c_str());
        return stRun;
    }

    TempDir stDir_;
    const std::string sPath_ = stDir_.sPath + "/relay.conf";
    std::unique_ptr<RelayRun> pstRelay_;
};

/* A server added by a reload is checked at once and takes no requester
 * until its checks pass; then, first in the new list, it takes them all. */
TEST_F(ServersReloadTest, AnAddedServerTakesRequestersOnceItsChecksPass)
{
    CountingServer stA, stB;
    Configure({stA.Name()}, "check-interval = 1\nrise = 2\n");
    Start();
    EXPECT_TRUE(Visit(pstRelay_->Port()));
    Configure({stB.Name(), stA.Name()}, "check-interval = 1\nrise = 2\n");
    kill(pstRelay_->Pid(), SIGHUP);
    EXPECT_NE("", pstRelay_->WaitFor((" relay: reload: server " + RegexQuoted(stB.Name()) +
                                      " added; new requesters go to it once its checks pass$")
                                         .c_str()));
    EXPECT_NE("", pstRelay_->WaitFor((" relay: reloaded: .*; servers " + RegexQuoted(stB.Name()) + ", " +
                                      RegexQuoted(stA.Name()) + " \\(first up; checks every 1 s")
                                         .c_str()));
    /* Its second check is a second away: until then the first server serves. */
    EXPECT_TRUE(Visit(pstRelay_->Port()));
    EXPECT_EQ(0, stB.iServed.load()) << "a server not yet checked took a requester";
    EXPECT_NE("", pstRelay_->WaitFor(
                      (" relay: server " + RegexQuoted(stB.Name()) + " is up after 2 good checks$").c_str()));
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(Visit(pstRelay_->Port()));
    EXPECT_EQ(3, stB.iServed.load());
    EXPECT_EQ(2, stA.iServed.load());
    StopRelay();
}

/* A removed server takes no new requester, but a session open on it goes
 * on (answered by it) to its own end; it is shown as removed while that
 * session lasts and leaves the metrics after. */
TEST_F(ServersReloadTest, ARemovedServerDrainsItsOpenSessionThenLeavesTheMetrics)
{
    CountingServer stA, stB;
    Configure({stA.Name(), stB.Name()}, "metrics = 127.0.0.1:0\ncheck-interval = 1\n");
    Start();
    const std::string sMetrics = pstRelay_->WaitFor("metrics on http://127\\.0\\.0\\.1:([0-9]+)/metrics");
    ASSERT_NE("", sMetrics);
    const int iMetrics = std::stoi(sMetrics);
    const int iHeld = ConnectLoopback(pstRelay_->Port());
    ASSERT_TRUE(Served(iHeld));
    ASSERT_EQ(1, stA.iServed.load());

    Configure({stB.Name()}, "metrics = 127.0.0.1:0\ncheck-interval = 1\n");
    kill(pstRelay_->Pid(), SIGHUP);
    EXPECT_NE("", pstRelay_->WaitFor((" relay: reload: server " + RegexQuoted(stA.Name()) +
                                      " removed; it takes no new requester, its 1 open connections go on "
                                      "to their end$")
                                         .c_str()));
    EXPECT_NE("", pstRelay_->WaitFor(" relay: reloaded: "));
    const std::string sStateA = "qelhost_relay_server_state{server=\"" + stA.Name() + "\",state=";
    EXPECT_EQ(1, ScrapeValue(iMetrics, sStateA + "\"removed\"}"));
    EXPECT_EQ(0, ScrapeValue(iMetrics, sStateA + "\"up\"}"));
    EXPECT_EQ(1, ScrapeValue(iMetrics, "qelhost_relay_server_connections_open{server=\"" + stA.Name() + "\"}"));

    EXPECT_TRUE(Served(iHeld)) << "the open session was cut by the reload";
    EXPECT_EQ(2, stA.iServed.load()) << "the open session left its server";
    for (int i = 0; i < 2; ++i)
        EXPECT_TRUE(Visit(pstRelay_->Port()));
    EXPECT_EQ(2, stB.iServed.load()) << "a new requester went to the removed server";

    close(iHeld);
    EXPECT_NE("", pstRelay_->WaitFor(" relay: conn ended .*; closed by the requester"));
    EXPECT_NE("", pstRelay_->WaitFor((" relay: server " + RegexQuoted(stA.Name()) +
                                      ": the last connection of the removed server ended$")
                                         .c_str()));
    EXPECT_EQ(-1, ScrapeValue(iMetrics, sStateA + "\"removed\"}"));
    EXPECT_EQ(-1, ScrapeValue(iMetrics, "qelhost_relay_server_up{server=\"" + stA.Name() + "\"}"));
    EXPECT_EQ(1, ScrapeValue(iMetrics, "qelhost_relay_server_state{server=\"" + stB.Name() + "\",state=\"up\"}"));
    const RunResult stRun = StopRelay();
    EXPECT_EQ(0, CountMatches(stRun.sOut, "stopped by the relay")) << "a connection was ended by the relay";
}

/* From first to least: sessions opened after the reload go to the idle
 * server until the two hold as many each; with first they all went to
 * the first one. */
TEST_F(ServersReloadTest, BalanceFromFirstToLeastSplitsNewSessions)
{
    CountingServer stA, stB;
    Configure({stA.Name(), stB.Name()}, "balance = first\n");
    Start();
    std::vector<int> aiHeld;
    for (int i = 0; i < 4; ++i) {
        aiHeld.push_back(ConnectLoopback(pstRelay_->Port()));
        EXPECT_TRUE(Served(aiHeld.back()));
    }
    EXPECT_EQ(4, stA.iServed.load());
    Configure({stA.Name(), stB.Name()}, "balance = least\n");
    EXPECT_NE(std::string::npos, Reload().find("(least connections;"));
    for (int i = 0; i < 4; ++i) {
        aiHeld.push_back(ConnectLoopback(pstRelay_->Port()));
        EXPECT_TRUE(Served(aiHeld.back()));
    }
    EXPECT_EQ(4, stA.iServed.load());
    EXPECT_EQ(4, stB.iServed.load());
    for (int iFd : aiHeld)
        close(iFd);
    StopRelay();
}

/* The checks' interval and fall as a reload sets them: from one check an
 * hour, a server killed after the reload is found down by the next check
 * within a second, after one failure. */
TEST_F(ServersReloadTest, ChecksTakeTheReloadedIntervalAndFall)
{
    CountingServer stA, stB;
    Configure({stA.Name(), stB.Name()}, "check-interval = 3600\nfall = 3\n");
    Start();
    Configure({stA.Name(), stB.Name()}, "check-interval = 1\nfall = 1\n");
    EXPECT_NE(std::string::npos, Reload().find("checks every 1 s, down after 1, up after 2"));
    const std::string sA = stA.Name();
    SleepMs(200); /* the reload's own check of each server, made at once, passes */
    stA.Kill();
    const long long llKilled = SteadyMs();
    EXPECT_NE("", pstRelay_->WaitFor((" relay: server " + RegexQuoted(sA) + " is down after 1 failed checks: ").c_str(),
                                     5000));
    const long long llDownMs = SteadyMs() - llKilled;
    printf("killed after a reload to 1 s and fall 1: down after %lld ms\n", llDownMs);
    EXPECT_LE(llDownMs, 2500);
    EXPECT_TRUE(Visit(pstRelay_->Port()));
    EXPECT_EQ(1, stB.iServed.load());
    StopRelay();
}

/* A reload of a file with a bad line changes nothing: the servers, the
 * balance and the checks stay, and no server is added or removed. */
TEST_F(ServersReloadTest, AFileWithABadLineChangesNoServer)
{
    CountingServer stA, stB;
    Configure({stA.Name(), stB.Name()}, "");
    Start();
    Configure({stB.Name()}, "balance = least\nfall = many\n");
    kill(pstRelay_->Pid(), SIGHUP);
    EXPECT_NE("", pstRelay_->WaitFor((" error - relay: reload: relay: " + RegexQuoted(sPath_) +
                                      ":4: --fall 'many' is not a number in 1-100; the settings stay as they were$")
                                         .c_str()));
    for (int i = 0; i < 2; ++i)
        EXPECT_TRUE(Visit(pstRelay_->Port()));
    EXPECT_EQ(2, stA.iServed.load()) << "the first server no longer takes the requesters";
    const RunResult stRun = StopRelay();
    EXPECT_EQ(0, CountMatches(stRun.sOut, " removed; it takes no new requester| added; ")) << stRun.sOut;
}

/* ---- relay --check ------------------------------------------------------- */

/* The sample host with the lookup preload of the tests (it logs every
 * lookup to DIR/log) and the error stream apart. */
RunResult RunWithLookups(const std::vector<std::string> &aArgs, const std::string &sLookupDir)
{
    const PreloadEnv stEnv(QHST_LOOKUP_PRELOAD, {{"QHST_LOOKUP_DIR", sLookupDir}});
    return RunHostApart(aArgs, 10000);
}

/* A valid file: exit 0 and the one line, at once, while the test itself
 * holds the listen port and the metrics port (a relay that listened would
 * fail), with no file made where the log and the trace go, no connect to
 * either server and no name looked up (one is "localhost"). */
TEST(RelayCheckTest, AValidFileIsCheckedWithNothingOpened)
{
    TempDir stDir, stLookups;
    ASSERT_NE("", stDir.sPath);
    RawListener stListen, stMetricsPort;
    RawServer stA(AnswerEveryChain), stB(AnswerEveryChain);
    ASSERT_NE(0, stListen.iPort);
    const std::string sPath = stDir.sPath + "/relay.conf";
    WriteText(sPath, "listen = " + std::to_string(stListen.iPort) + "\nserver = localhost:" +
                         std::to_string(stA.Port()) + "\nserver = 127.0.0.1:" + std::to_string(stB.Port()) +
                         "\nallow = 127.0.0.0/8\nallow = 127.0.0.2\nlog-file = " + stDir.sPath +
                         "/relay.log\nlog-format = json\ntrace = " + stDir.sPath + "/relay.trace\nmetrics = 127.0.0.1:" +
                         std::to_string(stMetricsPort.iPort) + "\nbalance = least\ncheck-interval = 5\n");
    const long long llStart = SteadyMs();
    const RunResult stRun = RunWithLookups({"relay", "--check", "--config", sPath}, stLookups.sPath);
    const long long llMs = SteadyMs() - llStart;
    EXPECT_EQ(0, stRun.iExit) << stRun.sOut << stRun.sErr;
    EXPECT_EQ("configuration is valid\n", stRun.sOut);
    EXPECT_EQ("", stRun.sErr);
    EXPECT_LT(llMs, 3000);
    EXPECT_EQ(std::vector<std::string>{"relay.conf"}, stDir.Names()) << "a file was made";
    EXPECT_EQ(std::vector<std::string>{}, stLookups.Names()) << "a name was looked up";
    SleepMs(100);
    EXPECT_EQ(0, stA.Accepted() + stB.Accepted()) << "a server was connected to";
    /* The options of the command line are checked with the file's. */
    const RunResult stBad = RunHostApart({"relay", "--check", "--config", sPath, "--server", "localhost:0"});
    EXPECT_EQ(2, stBad.iExit);
    EXPECT_NE(std::string::npos, stBad.sErr.find("--server 'localhost:0': port 0 is out of range 1-65535"))
        << stBad.sErr;
}

/* A bad third line, and what the check says of it after "FILE:3: ". */
struct BadLineCase {
    const char *pzName;
    const char *pzLine; /* "DIR" stands for the test's folder */
    const char *pzWhy;  /* a regular expression */
};

std::ostream &operator<<(std::ostream &stOut, const BadLineCase &stCase)
{
    return stOut << stCase.pzName;
}

class BadLineTest : public ::testing::TestWithParam<BadLineCase> {};

/* Exit 2 and the file and line on the error stream, and nothing made. */
TEST_P(BadLineTest, IsNamedWithItsFileAndLine)
{
    TempDir stDir;
    ASSERT_NE("", stDir.sPath);
    const std::string sPath = stDir.sPath + "/relay.conf";
    const std::string sLine = std::regex_replace(GetParam().pzLine, std::regex("DIR"), stDir.sPath);
    WriteText(sPath, "listen = 0\nserver = 127.0.0.1:1527\n" + sLine + "\n");
    const RunResult stRun = RunHostApart({"relay", "--check", "--config", sPath}, 10000);
    EXPECT_EQ(2, stRun.iExit) << stRun.sOut << stRun.sErr;
    EXPECT_EQ("", stRun.sOut);
    const std::string sWhy = std::regex_replace(GetParam().pzWhy, std::regex("DIR"), RegexQuoted(stDir.sPath));
    EXPECT_TRUE(std::regex_search(stRun.sErr, std::regex("^qelhost: relay: " + RegexQuoted(sPath) + ":3: " +
                                                         sWhy + "; see 'qelhost --help'\n$")))
        << stRun.sErr;
    EXPECT_EQ(std::vector<std::string>{"relay.conf"}, stDir.Names()) << "a file or folder was made";
}

INSTANTIATE_TEST_SUITE_P(
    RelayCheckTest, BadLineTest,
    ::testing::Values(
        BadLineCase{"Number", "max-connections = lots", "--max-connections 'lots' is not a number in 1-100000"},
        BadLineCase{"UnknownName", "max-conections = 5", "unknown setting 'max-conections'"},
        BadLineCase{"ServerAddress", "server = 127.0.0.300:1527",
                    "--server '127\\.0\\.0\\.300:1527': host '127\\.0\\.0\\.300' is no IPv4 address \\(four numbers of 0 to 255\\)"},
        BadLineCase{"ServerName", "server = db host:1527",
                    "--server 'db host:1527': host 'db host' is neither an IPv4 address nor a host name"},
        BadLineCase{"ServerPort", "server = localhost:70000", "--server 'localhost:70000': port 70000 is out of range 1-65535"},
        BadLineCase{"AllowRange", "allow = 127.0.0.1/33", "--allow '127\\.0\\.0\\.1/33' is no IPv4 address range \\(ADDRESS/BITS, BITS 0-32, or one ADDRESS\\)"},
        BadLineCase{"LogFolderMissing", "log-file = DIR/logs/relay.log",
                    "--log-file 'DIR/logs/relay\\.log': its folder 'DIR/logs': No such file or directory"},
        BadLineCase{"TraceIsAFolder", "trace = DIR", "--trace 'DIR': a folder, not a file"},
        BadLineCase{"MetricsHost", "metrics = local_host!:9187",
                    "--metrics 'local_host!:9187': host 'local_host!' is neither an IPv4 address nor a host name"}),
    [](const ::testing::TestParamInfo<BadLineCase> &stInfo) { return std::string(stInfo.param.pzName); });

} // namespace
} // namespace hostkit
