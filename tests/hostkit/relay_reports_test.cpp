/*
 * What the relay reports of itself, as a user reads it: each way a
 * connection ends under its own code with its DSSs counted, and in the
 * totals of the stopped line; every time-out in the settings line with
 * its own value; continued DSSs in the metrics; what a reload cannot
 * change told as kept; the trace opened again under its name on SIGHUP.
 */
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "relay_kit.h"

namespace hostkit {
namespace {

std::string ReadText(const std::string &sPath)
{
    std::ifstream stIn(sPath);
    std::stringstream stAll;
    stAll << stIn.rdbuf();
    return stAll.str();
}

void WriteText(const std::string &sPath, const std::string &sText)
{
    std::ofstream(sPath, std::ios::trunc) << sText;
}

/* A path of the test's own in /tmp; the file and its rotated copy are
 * removed at the end. */
struct TempPath {
    std::string sPath;
    TempPath()
    {
        char acPath[] = "/tmp/qelhost-reports.XXXXXX";
        const int iFd = mkstemp(acPath);
        if (iFd >= 0)
            close(iFd);
        sPath = acPath;
    }
    ~TempPath()
    {
        unlink(sPath.c_str());
        unlink((sPath + ".1").c_str());
    }
};

/* The first group of pzPattern in sText, or "". */
std::string Find(const std::string &sText, const char *pzPattern)
{
    std::smatch stMatch;
    return std::regex_search(sText, stMatch, std::regex(pzPattern)) ? stMatch[1].str() : "";
}

long Lines(const std::string &sText)
{
    return (long)std::count(sText.begin(), sText.end(), '\n');
}

/* ---- how connections end --------------------------------------------------- */

struct EndCase {
    const char *pzName;
    std::vector<std::string> aOptions;
    bool bFloods; /* the server floods after its first reply */
    /* Brings the connection at iPort towards its end; the requester's
     * socket, closed once the relay has stopped. */
    std::function<int(int iPort)> fnDrive;
    bool bEndsBeforeStop; /* else the drain's end closes it */
    const char *pzEnd;    /* the end's code */
    const char *pzDss;    /* "DSSs to the server/to the requester", or "" for any */
    int iTimedOut, iAtDrain;
};

std::ostream &operator<<(std::ostream &stOut, const EndCase &stCase)
{
    return stOut << stCase.pzName;
}

class EndCodeTest : public ::testing::TestWithParam<EndCase> {};

/* The server floods a requester that never reads. */
void Flood(int iFd)
{
    Bytes acSeg;
    if (!ReadSegment(iFd, &acSeg))
        return;
    struct timeval stLimit = {0, 100 * 1000};
    (void)setsockopt(iFd, SOL_SOCKET, SO_SNDTIMEO, &stLimit, sizeof stLimit);
    const Bytes acReply = Dss(0x03, 1, Ddm(0x241B, Bytes(30000, 0x5A)));
    for (const long long llEnd = SteadyMs() + 20000; SteadyMs() < llEnd;) {
        const ssize_t lPut = send(iFd, acReply.data(), acReply.size(), MSG_NOSIGNAL);
        if (lPut < 0 && errno != EAGAIN)
            return;
    }
}

/* The ended line in JSON, its code and counts; the stopped line's
 * totals. */
TEST_P(EndCodeTest, IsCodedCountedAndTotalled)
{
    const EndCase &stCase = GetParam();
    const bool bFloods = stCase.bFloods;
    RawServer stServer([bFloods](int iFd) { bFloods ? Flood(iFd) : AnswerEveryChain(iFd); });
    std::vector<std::string> aOptions{"--log-format", "json", "--drain", "1"};
    aOptions.insert(aOptions.end(), stCase.aOptions.begin(), stCase.aOptions.end());
    RelayRun stRelay(stServer.Port(), aOptions);
    ASSERT_NE(0, stRelay.Port()) << stRelay.Stop(SIGKILL).sOut;
    const int iFd = stCase.fnDrive(stRelay.Port());
    EXPECT_GE(iFd, 0);
    if (stCase.bEndsBeforeStop) {
        EXPECT_NE("", stRelay.WaitFor("\"event\":\"ended\"", 20000)) << "the connection did not end";
    }
    const RunResult stDone = stRelay.Stop(SIGTERM);
    close(iFd);
    const std::string sEnded = Find(stDone.sOut, "(\\{[^\\n]*\"event\":\"ended\"[^\\n]*\\})");
    ASSERT_NE("", sEnded) << stDone.sOut;
    EXPECT_EQ(stCase.pzEnd, Find(sEnded, "\"end\":\"([a-z-]+)\"")) << sEnded;
    if (*stCase.pzDss != '\0') {
        EXPECT_EQ(stCase.pzDss, Find(sEnded, "\"dss_to_server\":([0-9]+),") + "/" +
                                    Find(sEnded, "\"dss_to_requester\":([0-9]+),"))
            << sEnded;
    }
    const std::string sTotals =
        Find(stDone.sOut, "\"event\":\"stopped\"[^\\n]*(\"timed_out\":[0-9]+,\"closed_at_drain\":[0-9]+)");
    EXPECT_EQ("\"timed_out\":" + std::to_string(stCase.iTimedOut) +
                  ",\"closed_at_drain\":" + std::to_string(stCase.iAtDrain),
              sTotals)
        << stDone.sOut;
}

/* A chain of two requests, answered by one reply. */
int ChainThenClose(int iPort)
{
    const int iFd = ConnectLoopback(iPort);
    Bytes acReply;
    if (iFd >= 0 && WriteAll(iFd, Cat({Excsat(0x41, 1), Excsat(0x01, 2)})) && ReadSegment(iFd, &acReply))
        (void)shutdown(iFd, SHUT_WR);
    return iFd;
}

int SilentRequester(int iPort)
{
    return ConnectLoopback(iPort);
}

int ExchangeOnce(int iPort)
{
    const int iFd = ConnectLoopback(iPort);
    if (iFd >= 0)
        (void)Exchange(iFd);
    return iFd;
}

int AskAndNeverRead(int iPort)
{
    const int iFd = ConnectLoopback(iPort);
    if (iFd >= 0)
        (void)WriteAll(iFd, Excsat());
    return iFd;
}

INSTANTIATE_TEST_SUITE_P(
    Relay, EndCodeTest,
    ::testing::Values(
        EndCase{"ClosedByTheRequester", {}, false, ChainThenClose, true, "requester", "2/1", 0, 0},
        EndCase{"Handshake", {"--handshake-timeout", "1"}, false, SilentRequester, true, "handshake-timeout",
                "0/0", 1, 0},
        EndCase{"Idle", {"--idle-timeout", "1"}, false, ExchangeOnce, true, "idle-timeout", "1/1", 1, 0},
        EndCase{"SendTimeOut", {"--send-timeout", "1"}, true, AskAndNeverRead, true, "send-timeout", "", 1, 0},
        EndCase{"DrainsEnd", {}, false, ExchangeOnce, false, "stopped", "1/1", 0, 1}),
    [](const ::testing::TestParamInfo<EndCase> &stInfo) { return stInfo.param.pzName; });

/* ---- the settings line -------------------------------------------------------- */

/* Each time-out given a value of its own shows that value. */
TEST(RelaySettingsLineTest, NamesEveryTimeOutWithItsOwnValue)
{
    RawServer stServer(AnswerEveryChain);
    RelayRun stRelay(stServer.Port(), {"--handshake-timeout", "3", "--stall-timeout", "4", "--idle-timeout", "5",
                                       "--send-timeout", "6", "--connect-timeout", "7"});
    ASSERT_NE(0, stRelay.Port()) << stRelay.Stop(SIGKILL).sOut;
    const std::string sTimeOuts = stRelay.WaitFor(" relay: admits .*; time-outs: ([^;]*);");
    for (const char *pzEach : {"handshake 3 s", "stall 4 s", "idle 5 s", "send 6 s", "connect 7 s"})
        EXPECT_TRUE(std::regex_search(sTimeOuts, std::regex(std::string("(^|, )") + pzEach + "(,|$)")))
            << pzEach << " in: " << sTimeOuts;
}

/* ---- continued DSSs in the metrics ------------------------------------------- */


/* A request, then a continued DSS to the server, each answered by one
 * plain reply: one continued DSS to the server, none back. */
TEST(RelayMetricsCountTest, OnlyDsssThatContinueAreCountedContinued)
{
    Bytes acLob = Dss(0x03, 2, Bytes(32767 - 6, 0x5A));
    acLob[0] |= 0x80;
    acLob.insert(acLob.end(), {0x00, 0x0A, 1, 2, 3, 4, 5, 6, 7, 8});
    /* The relay's health checks, with the metrics on, are answered too. */
    RawServer stServer([&acLob](int iFd) {
        Bytes acSeg, acGot(acLob.size());
        if (!ReadSegment(iFd, &acSeg) || !WriteAll(iFd, Dss(0x02, Get16(acSeg, 4), Ddm(0x1443, {}))) ||
            acSeg != Excsat())
            return;
        if (ReadExact(iFd, acGot.data(), acGot.size()) && WriteAll(iFd, Dss(0x02, 2, Ddm(0x1443, {}))))
            WaitForClose(iFd);
    });
    RelayRun stRelay(stServer.Port(), {"--metrics", "127.0.0.1:0"});
    ASSERT_NE(0, stRelay.Port()) << stRelay.Stop(SIGKILL).sOut;
    const std::string sMetrics = stRelay.WaitFor("metrics on http://127\\.0\\.0\\.1:([0-9]+)/metrics");
    ASSERT_NE("", sMetrics);
    const int iFd = ConnectLoopback(stRelay.Port());
    ASSERT_GE(iFd, 0);
    Bytes acReply;
    EXPECT_TRUE(Exchange(iFd));
    EXPECT_TRUE(WriteAll(iFd, acLob) && ReadSegment(iFd, &acReply));
    close(iFd);
    EXPECT_NE("", stRelay.WaitFor(" relay: conn ended .*; closed by the requester$"));
    const std::string sScrape = ScrapeMetrics(std::stoi(sMetrics));
    EXPECT_EQ("1", Find(sScrape, "\nqelhost_relay_dss_continued_total\\{direction=\"to_server\"\\} ([0-9]+)\n"))
        << sScrape;
    EXPECT_EQ("0", Find(sScrape, "\nqelhost_relay_dss_continued_total\\{direction=\"to_requester\"\\} ([0-9]+)\n"))
        << sScrape;
}

/* ---- a reload --------------------------------------------------------------------- */

struct KeptCase {
    const char *pzName;
    const char *pzLine; /* the line added to the configuration file */
    const char *pzKept; /* how the reload names it */
};

std::ostream &operator<<(std::ostream &stOut, const KeptCase &stCase)
{
    return stOut << stCase.pzName;
}

class ReloadKeepsTest : public ::testing::TestWithParam<KeptCase> {};

/* A setting only a restart takes, changed in the file: the reload says
 * so, naming it, and the relay goes on serving. */
TEST_P(ReloadKeepsTest, TellsWhatNeedsARestart)
{
    RawServer stServer(AnswerEveryChain);
    TempPath stFile, stTrace;
    const std::string sBase = "listen = 0\nserver = 127.0.0.1:" + std::to_string(stServer.Port()) + "\n";
    WriteText(stFile.sPath, sBase);
    RelayRun stRelay(0, {"--config", stFile.sPath});
    ASSERT_NE(0, stRelay.Port()) << stRelay.Stop(SIGKILL).sOut;
    std::string sLine = GetParam().pzLine;
    const size_t ulAt = sLine.find("TRACE");
    if (ulAt != std::string::npos)
        sLine.replace(ulAt, 5, stTrace.sPath);
    WriteText(stFile.sPath, sBase + sLine + "\n");
    kill(stRelay.Pid(), SIGHUP);
    EXPECT_NE("", stRelay.WaitFor(" relay: reloaded: ")) << "no reload";
    EXPECT_EQ(GetParam().pzKept,
              stRelay.WaitFor(" relay: reload: (.*) changed; a restart takes that, kept as it was$", 1000));
    const int iFd = ConnectLoopback(stRelay.Port());
    EXPECT_TRUE(iFd >= 0 && Exchange(iFd));
    close(iFd);
}

INSTANTIATE_TEST_SUITE_P(
    Relay, ReloadKeepsTest,
    ::testing::Values(KeptCase{"Trace", "trace = TRACE", "the trace's file"},
                      KeptCase{"NoDelay", "no-nodelay = true", "TCP_NODELAY"},
                      KeptCase{"Workers", "workers = 2", "the workers"},
                      KeptCase{"Metrics", "metrics = 127.0.0.1:0", "the metrics' address"},
                      KeptCase{"Port", "listen = 1", "the port"}),
    [](const ::testing::TestParamInfo<KeptCase> &stInfo) { return stInfo.param.pzName; });

/* --trace FILE renamed away and SIGHUP: the DSSs after it are traced in
 * a new FILE, those before stay in the renamed one. */
TEST(RelayTraceFileTest, IsOpenedAgainOnSighup)
{
    RawServer stServer(AnswerEveryChain);
    TempPath stTrace;
    const std::string sOld = stTrace.sPath + ".1";
    RelayRun stRelay(stServer.Port(), {"--trace", stTrace.sPath});
    ASSERT_NE(0, stRelay.Port()) << stRelay.Stop(SIGKILL).sOut;
    const int iFd = ConnectLoopback(stRelay.Port());
    ASSERT_GE(iFd, 0);
    EXPECT_TRUE(Exchange(iFd));
    for (int i = 0; i < 50 && Lines(ReadText(stTrace.sPath)) < 2; ++i)
        SleepMs(100);
    ASSERT_EQ(0, rename(stTrace.sPath.c_str(), sOld.c_str()));
    kill(stRelay.Pid(), SIGHUP);
    EXPECT_NE("", stRelay.WaitFor(" relay: reloaded: "));
    EXPECT_TRUE(Exchange(iFd));
    for (int i = 0; i < 50 && Lines(ReadText(stTrace.sPath)) < 2; ++i)
        SleepMs(100);
    close(iFd);
    const std::string sNew = ReadText(stTrace.sPath);
    EXPECT_EQ(2, Lines(sNew)) << "the new trace file:\n" << sNew;
    EXPECT_EQ(2, Lines(ReadText(sOld))) << "the renamed trace file:\n" << ReadText(sOld);
    EXPECT_NE(std::string::npos, sNew.find(" r>s request corr=1 ")) << sNew;
}

} // namespace
} // namespace hostkit
