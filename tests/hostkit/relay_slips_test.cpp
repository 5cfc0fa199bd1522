/*
 * What a user sees of the relay in cases its other tests pass by: the
 * memory it holds after requesters that no server could serve, how its
 * metrics count a requester refused for want of a thread, how long a
 * check of a server that never answers may take, the trace's bound, the
 * reload line of each time-out, and the JSON log's control characters.
 */
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_text.h"
#include "relay_kit.h"

namespace hostkit {
namespace {

/* The writable private memory a process has mapped that no file backs,
 * in KiB; -1 when it cannot be read.  Address space only reserved (a
 * thread's malloc arena, guard pages) is not counted. */
long long WritableKib(pid_t iPid)
{
    std::ifstream stMaps("/proc/" + std::to_string(iPid) + "/maps");
    if (!stMaps)
        return -1;
    unsigned long long ullKib = 0;
    for (std::string sLine; std::getline(stMaps, sLine);) {
        unsigned long long ullFrom = 0, ullTo = 0, ullOffset = 0, ullInode = 0;
        char acPerms[8] = {0}, acDev[16] = {0};
        if (sscanf(sLine.c_str(), "%llx-%llx %7s %llx %15s %llu", &ullFrom, &ullTo, acPerms, &ullOffset, acDev,
                   &ullInode) == 6 &&
            strncmp(acPerms, "rw", 2) == 0 && acPerms[3] == 'p' && ullInode == 0)
            ullKib += (ullTo - ullFrom) >> 10;
    }
    return (long long)ullKib;
}

/* One requester whose first DSS finds no server: it is told so and
 * closed.  True when it was closed within 10 s. */
bool OneUnserved(int iRelayPort)
{
    const int iFd = ConnectLoopback(iRelayPort);
    if (iFd < 0)
        return false;
    const bool bClosed = WriteAll(iFd, Excsat()) && WaitForClose(iFd, 10000);
    close(iFd);
    return bClosed;
}

/* Every requester takes a receive buffer for the server's direction
 * before the server is tried; one that no server serves gives it back.
 * After a warm-up, two hundred such requesters in turn leave the relay's
 * writable memory where it was (each buffer kept would be 64 KiB more). */
TEST(RelayMemoryTest, RequestersNoServerServedLeaveNoBufferBehind)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the checker's allocator keeps what is freed; its leak check at the relay's exit stands in";
#endif
    const int kWarmUp = 20, kMany = 200;
    RelayRun stRelay(ClosedPort(), {"--connect-timeout", "2"});
    ASSERT_NE(0, stRelay.Port()) << stRelay.Stop(SIGKILL).sOut;
    for (int i = 0; i < kWarmUp; ++i)
        ASSERT_TRUE(OneUnserved(stRelay.Port())) << "requester " << i << " was not closed";
    EXPECT_NE("", stRelay.WaitFor(" relay: conn ended .*no connection to the server"));
    const long long llBefore = WritableKib(stRelay.Pid());
    ASSERT_GT(llBefore, 0);
    for (int i = 0; i < kMany; ++i)
        ASSERT_TRUE(OneUnserved(stRelay.Port())) << "requester " << kWarmUp + i << " was not closed";
    SleepMs(200);
    const long long llAfter = WritableKib(stRelay.Pid());
    EXPECT_LT(llAfter - llBefore, 8 * 1024) /* a buffer kept each: 12.5 MiB */
        << "writable memory grew from " << llBefore << " KiB to " << llAfter << " KiB over " << kMany
        << " requesters no server served";
    const RunResult stDone = stRelay.Stop(SIGTERM);
    EXPECT_EQ(0, stDone.iExit) << stDone.sOut;
}


/* The value of one series of a scrape, -1 when it is not there. */
double Series(const std::string &sScrape, const std::string &sName)
{
    const std::string sLine = "\n" + sName + " ";
    const size_t ulAt = ("\n" + sScrape).find(sLine);
    return ulAt == std::string::npos ? -1 : strtod(sScrape.c_str() + ulAt + sLine.size() - 1, nullptr);
}

/* A requester refused because no thread could be had (the tests' preload
 * fails every new thread while its file says so) is a failure of the
 * relay's, not the connection limit's: the metrics count it under
 * end="failed" and nothing under end="limit". */
TEST(RelayShortageCountTest, ARefusalForWantOfAThreadIsCountedFailed)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the preload replaces pthread_create, which the sanitizer's runtime must intercept itself";
#endif
    char acDir[] = "/tmp/qelhost-slips.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(acDir));
    const std::string sShort = std::string(acDir) + "/short";
    RawServer stServer(AnswerEveryChain);
    std::unique_ptr<RelayRun> pstRelay;
    {
        const PreloadEnv stEnv(QHST_RESOURCE_PRELOAD, {{"QHST_SHORT_FILE", sShort}});
        pstRelay.reset(new RelayRun(stServer.Port(), {"--metrics", "127.0.0.1:0"}));
    }
    RelayRun &stRelay = *pstRelay;
    ASSERT_NE(0, stRelay.Port()) << stRelay.Stop(SIGKILL).sOut;
    const std::string sPort = stRelay.WaitFor("metrics on http://127\\.0\\.0\\.1:([0-9]+)/metrics");
    ASSERT_NE("", sPort) << stRelay.Stop(SIGKILL).sOut;
    std::ofstream(sShort) << "threads";
    const int iFd = ConnectLoopback(stRelay.Port());
    Bytes acReply;
    EXPECT_TRUE(iFd >= 0 && Exchange(iFd, &acReply)) << "no refusal in a DRDA reply";
    if (iFd >= 0)
        close(iFd);
    EXPECT_NE("", stRelay.WaitFor(" relay: refused .*: no thread for it: "));
    unlink(sShort.c_str());
    const std::string sScrape = ScrapeMetrics(std::stoi(sPort));
    EXPECT_EQ(1, Series(sScrape, "qelhost_relay_connections_ended_total{end=\"failed\"}")) << sScrape;
    EXPECT_EQ(0, Series(sScrape, "qelhost_relay_connections_ended_total{end=\"limit\"}")) << sScrape;
    const RunResult stDone = stRelay.Stop(SIGTERM);
    EXPECT_EQ(0, stDone.iExit) << stDone.sOut;
    rmdir(acDir);
}

/* A check is bounded by the connect time-out, not by the interval
 * between checks: with checks every 30 s, a server that takes the
 * connect and the EXCSAT and never answers is marked down (--fall 1)
 * about a second after the start, its first check cut at 1 s. */
TEST(RelayCheckBoundTest, AMuteServersCheckEndsAtTheConnectTimeOutNotTheInterval)
{
    RawServer stMute([](int iFd) {
        for (Bytes acSeg; ReadSegment(iFd, &acSeg, 60000);) {
        }
    });
    RawServer stOther(AnswerEveryChain);
    const long long llStart = SteadyMs();
    RelayRun stRelay(stMute.Port(), {"--server", "127.0.0.1:" + std::to_string(stOther.Port()), "--check-interval",
                                     "30", "--connect-timeout", "1", "--fall", "1", "--drain", "0"});
    ASSERT_NE(0, stRelay.Port()) << stRelay.Stop(SIGKILL).sOut;
    const std::string sWhy = stRelay.WaitFor(
        (" relay: server 127\\.0\\.0\\.1:" + std::to_string(stMute.Port()) + " is down after 1 failed checks: (.*)$").c_str(),
        15000);
    const long long llDownMs = SteadyMs() - llStart;
    EXPECT_EQ("no whole EXCSATRD within 1 s (0 bytes came)", sWhy);
    EXPECT_LE(llDownMs, 4000) << "the check waited for more than its time-out";
    const RunResult stDone = stRelay.Stop(SIGTERM);
    EXPECT_EQ(0, stDone.iExit) << stDone.sOut;
}

/* The trace of one EXCSAT and its reply through a relay started with
 * sMaxSize as --trace-max-size ("" for none), as the stopped relay left
 * it. */
std::string TraceOfOneExchange(const std::string &sMaxSize)
{
    RawServer stServer(AnswerEveryChain);
    std::vector<std::string> aOptions;
    if (!sMaxSize.empty())
        aOptions = {"--trace-max-size", sMaxSize};
    RelayRun stRelay(stServer.Port(), aOptions, true);
    EXPECT_NE(0, stRelay.Port()) << stRelay.Stop(SIGKILL).sOut;
    const int iFd = ConnectLoopback(stRelay.Port());
    EXPECT_TRUE(iFd >= 0 && Exchange(iFd));
    if (iFd >= 0)
        close(iFd);
    EXPECT_NE("", stRelay.WaitFor(" relay: conn ended "));
    EXPECT_EQ(0, stRelay.Stop(SIGTERM).iExit);
    return stRelay.Trace();
}

/* The trace never holds more than --trace-max-size: with the bound one
 * byte short of the request's and the reply's lines, the reply's line,
 * whose end falls just past the bound, is left out whole. */
TEST(RelayTraceBoundTest, ALineEndingOneBytePastTheBoundIsLeftOut)
{
    const std::string sFree = TraceOfOneExchange("");
    const size_t ulFirst = sFree.find('\n');
    ASSERT_NE(std::string::npos, ulFirst) << sFree;
    const size_t ulSecond = sFree.find('\n', ulFirst + 1);
    ASSERT_NE(std::string::npos, ulSecond) << sFree;
    const size_t ulBound = ulSecond; /* the two lines, less one byte */
    const std::string sBound = TraceOfOneExchange(std::to_string(ulBound));
    EXPECT_LE(sBound.size(), ulBound) << sBound;
    /* Times and tokens differ from run to run; the lines' widths do not. */
    EXPECT_EQ(ulFirst + 1, sBound.size()) << "the first line alone fits the bound: " << sBound;
    EXPECT_EQ(1, std::count(sBound.begin(), sBound.end(), '\n')) << sBound;
    EXPECT_NE(std::string::npos, sBound.find(" r>s request ")) << sBound;
}

/* Each time-out changed alone on SIGHUP is named as applied: the
 * configuration gains one time-out at each reload, so that each reload
 * changes that one only. */
TEST(RelayReloadTimeOutTest, EachTimeOutChangedAloneIsNamedApplied)
{
    /* The key, its new value, and its word in the reloaded line. */
    const char *const kKeys[][3] = {{"handshake-timeout", "7", "handshake"}, {"stall-timeout", "9", "stall"},
                                    {"idle-timeout", "11", "idle"},          {"send-timeout", "13", "send"},
                                    {"connect-timeout", "4", "connect"}};
    RawServer stServer(AnswerEveryChain);
    char acDir[] = "/tmp/qelhost-slips.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(acDir));
    const std::string sConf = std::string(acDir) + "/relay.conf";
    std::string sText = "listen = 0\nserver = 127.0.0.1:" + std::to_string(stServer.Port()) + "\n";
    std::ofstream(sConf, std::ios::trunc) << sText;
    RelayRun stRelay(0, {"--config", sConf});
    ASSERT_NE(0, stRelay.Port()) << stRelay.Stop(SIGKILL).sOut;
    for (const auto &aKey : kKeys) {
        sText += std::string(aKey[0]) + " = " + aKey[1] + "\n";
        std::ofstream(sConf, std::ios::trunc) << sText;
        kill(stRelay.Pid(), SIGHUP);
        /* This reload is done once its reloaded line shows the value. */
        const std::string sInForce = std::string(" relay: reloaded: .*[ ,]") + aKey[2] + " " + aKey[1] + " s[,;]";
        EXPECT_NE("", stRelay.WaitFor(sInForce.c_str(), 5000)) << aKey[0] << " is not in force";
    }
    const RunResult stDone = stRelay.Stop(SIGTERM);
    EXPECT_EQ(0, stDone.iExit) << stDone.sOut;
    /* Each reloaded line comes right after the line that names what that
     * reload applied. */
    const std::vector<std::string> aLines = stDone.Lines();
    size_t ulReload = 0;
    for (size_t i = 0; i < aLines.size(); ++i) {
        if (aLines[i].find(" relay: reloaded: ") == std::string::npos)
            continue;
        ASSERT_LT(ulReload, sizeof kKeys / sizeof kKeys[0]) << stDone.sOut;
        const std::string sBefore = i > 0 ? aLines[i - 1] : "";
        EXPECT_NE(std::string::npos, sBefore.find(" relay: reload: the time-outs applied"))
            << kKeys[ulReload][0] << " changed alone; the line before the reloaded one: " << sBefore;
        ++ulReload;
    }
    EXPECT_EQ(sizeof kKeys / sizeof kKeys[0], ulReload) << stDone.sOut;
    unlink(sConf.c_str());
    rmdir(acDir);
}

/* No control character reaches the JSON log raw, which a JSON reader
 * refuses: every byte below 0x20, and 0x7F, is written as \u00XX. */
TEST(RelayJsonEscapeTest, EveryControlByteIsEscaped)
{
    std::vector<int> aiBytes;
    for (int c = 0; c < 0x20; ++c)
        aiBytes.push_back(c);
    aiBytes.push_back(0x7F);
    for (int c : aiBytes) {
        char acWant[16];
        snprintf(acWant, sizeof acWant, "\"a\\u%04xb\"", c);
        EXPECT_EQ(acWant, JsonQuoted(std::string("a") + (char)c + "b")) << "byte " << c;
    }
}

} // namespace
} // namespace hostkit
