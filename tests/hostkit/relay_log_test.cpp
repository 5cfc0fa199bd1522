/*
 * The relay's log as a user's log shipper meets it: a reader of the
 * error stream that goes away or stops reading holds up neither
 * admissions nor a stop, a flood of refused peers gives a bounded number
 * of lines, every JSON line parses as JSON of valid UTF-8 whatever the
 * text it carries, and the trace stops at its size.
 */
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "relay_log_kit.h"

namespace hostkit {
namespace {

TEST(RelayLogJsonReaderTest, TakesJsonAndRefusesWhatIsNot)
{
    const struct {
        const char *pzLine;
        bool bOk;
    } aCases[] = {
        {"{\"a\":\"x\\u00e9\\\\\",\"n\":-1.5e3,\"z\":null,\"o\":{\"k\":[1,\"t\"]}}", true},
        {"{\"a\":\"\xc3\xa9\"}", true},
        {"{\"a\":\"\xff\"}", false},        /* no UTF-8 */
        {"{\"a\":\"\xc0\xaf\"}", false},    /* overlong */
        {"{\"a\":\"\x01\"}", false},        /* a raw control byte */
        {"{\"a\":\"\\x41\"}", false},       /* no such escape */
        {"{\"a\":1,}", false},
        {"{\"a\":01}", false},
        {"{\"a\":1,\"a\":2}", false},
        {"{\"a\":nan}", false},
        {"{\"a\":1} x", false},
    };
    for (const auto &stCase : aCases)
        EXPECT_EQ(stCase.bOk, JsonLine(stCase.pzLine).Ok()) << stCase.pzLine;
    EXPECT_EQ("x\xc3\xa9\\", JsonLine(aCases[0].pzLine)["a"]);
}

TEST(RelayLogWriterTest, ReaderOfTheLogGoneLeavesTheRelayRelaying)
{
    RawServer stServer(AnswerEveryChain);
    const int iMetrics = ClosedPort();
    PipedRelay stRelay({"--metrics", "127.0.0.1:" + std::to_string(iMetrics), "0", "127.0.0.1",
                        std::to_string(stServer.Port())});
    ASSERT_NE(0, stRelay.Port()) << stRelay.Out();
    ASSERT_TRUE(Served(stRelay.Port()));
    stRelay.CloseReader();
    /* Each of these makes lines that meet a pipe with no reader. */
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(Served(stRelay.Port())) << "requester " << i << " after the reader went";
    EXPECT_TRUE(stRelay.Running());
    double dLost = -1;
    for (const long long llEnd = SteadyMs() + 5000; SteadyMs() < llEnd && dLost <= 0; SleepMs(50))
        dLost = ScrapeValue(iMetrics, "qelhost_relay_log_lines_lost_total");
    EXPECT_GT(dLost, 0) << "the lines lost are counted";
    EXPECT_EQ(0, stRelay.Stop(SIGTERM, 10000, false));
}

TEST(RelayLogWriterTest, SigpipeDoesNotStopTheRelay)
{
    RawServer stServer(AnswerEveryChain);
    PipedRelay stRelay({"0", "127.0.0.1", std::to_string(stServer.Port())});
    ASSERT_NE(0, stRelay.Port()) << stRelay.Out();
    ASSERT_EQ(0, kill(stRelay.Pid(), SIGPIPE));
    SleepMs(200);
    EXPECT_TRUE(stRelay.Running());
    EXPECT_TRUE(Served(stRelay.Port()));
    EXPECT_EQ(0, stRelay.Stop(SIGTERM, 10000));
    EXPECT_NE(std::string::npos, stRelay.Out().find("relay: stopped by signal 15")) << stRelay.Out();
}

/* A pipe of one page that nobody reads fills with a few lines; the
 * relay admits and serves on, and stops in the time its log's last
 * lines are given; read again, the log tells what it lost. */
TEST(RelayLogWriterTest, UnreadLogHoldsUpNeitherAdmissionsNorTheStop)
{
    RawServer stServer(AnswerEveryChain);
    PipedRelay stRelay({"0", "127.0.0.1", std::to_string(stServer.Port())}, 4096);
    ASSERT_NE(0, stRelay.Port()) << stRelay.Out();
    const long long llStart = SteadyMs();
    int iServed = 0;
    for (int i = 0; i < 60 && iServed == i; ++i)
        iServed += Served(stRelay.Port()) ? 1 : 0;
    EXPECT_EQ(60, iServed);
    EXPECT_LT(SteadyMs() - llStart, 20000);
    /* Stopped while the pipe is still full: the exit waits for the log a
     * bounded time only. */
    const long long llStop = SteadyMs();
    EXPECT_EQ(0, stRelay.Stop(SIGTERM, 10000, false));
    EXPECT_LT(SteadyMs() - llStop, 8000);
}

TEST(RelayLogWriterTest, LogReadAgainTellsTheLinesLostThenStops)
{
    /* No server: each requester costs the relay three lines (admitted, the
     * failed connect, ended) and this test no thread. */
    PipedRelay stRelay({"--log-format", "json", "0", "127.0.0.1", std::to_string(ClosedPort())}, 4096);
    ASSERT_NE(0, stRelay.Port()) << stRelay.Out();
    /* Lines enough to fill the log's queue behind the full pipe. */
    for (int i = 0; i < 600; ++i) {
        const int iFd = ConnectLoopback(stRelay.Port());
        ASSERT_GE(iFd, 0) << i;
        ASSERT_TRUE(WriteAll(iFd, Excsat())) << i;
        ASSERT_TRUE(WaitForClose(iFd, 10000)) << i;
        close(iFd);
    }
    stRelay.ReadFor(500); /* the writer's blocked write goes on, then the count */
    ASSERT_EQ(0, stRelay.Stop(SIGTERM, 10000));
    int iBad = 0;
    const std::vector<JsonLine> aLost = JsonLines(stRelay.Out(), "lines-lost", &iBad);
    EXPECT_EQ(0, iBad);
    ASSERT_FALSE(aLost.empty()) << stRelay.Out();
    EXPECT_GT(atoi(aLost[0]["lost"].c_str()), 0);
    EXPECT_NE(std::string::npos, aLost[0]["msg"].find(" log lines lost: ")) << aLost[0]["msg"];
    EXPECT_EQ(1u, JsonLines(stRelay.Out(), "stopped", &iBad).size()) << stRelay.Out();
}

/* Text from a configuration file's name with control bytes, a quote, a
 * backslash and a byte that is no UTF-8, in each form of the log. */
TEST(RelayLogWriterTest, WhatALineCarriesIsEscapedInEachForm)
{
    RawServer stServer(AnswerEveryChain);
    char acDir[] = "/tmp/qelhost-log.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(acDir));
    const std::string sName = std::string("a\x01" "b\x1b[31m\xff" "c\"d\\e\xc3\xa9.conf");
    const std::string sPath = std::string(acDir) + "/" + sName;
    {
        std::ofstream stOut(sPath);
        stOut << "listen = 0\nserver = 127.0.0.1:" << stServer.Port() << "\n";
    }
    const struct {
        const char *pzForm;
        std::string sWant; /* in the start line, as the reader decodes it */
    } aCases[] = {
        {"json", "a\x01" "b\x1b[31m\xef\xbf\xbd" "c\"d\\e\xc3\xa9.conf"},
        {"text", "a\\x01b\\x1b[31m\\xffc\"d\\e\xc3\xa9.conf"},
    };
    for (const auto &stCase : aCases) {
        SCOPED_TRACE(stCase.pzForm);
        PipedRelay stRelay({"--log-format", stCase.pzForm, "--config", sPath});
        ASSERT_NE(0, stRelay.Port()) << stRelay.Out();
        ASSERT_TRUE(Served(stRelay.Port()));
        ASSERT_EQ(0, stRelay.Stop(SIGTERM, 10000));
        std::string sStart;
        if (std::string(stCase.pzForm) == "json") {
            int iBad = 0;
            const std::vector<JsonLine> aStart = JsonLines(stRelay.Out(), "start", &iBad);
            EXPECT_EQ(0, iBad);
            ASSERT_EQ(1u, aStart.size());
            sStart = aStart[0]["msg"];
        } else {
            for (const std::string &sLine : LinesOf(stRelay.Out())) {
                for (unsigned char c : sLine)
                    EXPECT_TRUE(c >= 0x20 && c != 0x7F) << "a raw control byte in: " << sLine;
                if (sLine.find("settings from") != std::string::npos)
                    sStart = sLine;
            }
        }
        EXPECT_NE(std::string::npos, sStart.find(stCase.sWant)) << sStart;
    }
    unlink(sPath.c_str());
    rmdir(acDir);
}

TEST(RelayLogWriterTest, TraceStopsAtItsMaxSize)
{
    RawServer stServer(AnswerEveryChain);
    const int kMax = 3000;
    RelayRun stRelay(stServer.Port(), {"--trace-max-size", std::to_string(kMax)}, true);
    ASSERT_NE(0, stRelay.Port());
    for (int i = 0; i < 40; ++i)
        ASSERT_TRUE(Served(stRelay.Port())) << i;
    EXPECT_NE("", stRelay.WaitFor("trace stopped: .* holds 3000 bytes, the most --trace-max-size allows"));
    std::string sTrace;
    for (const long long llEnd = SteadyMs() + 5000; SteadyMs() < llEnd && sTrace.empty(); SleepMs(50))
        sTrace = stRelay.Trace(); /* the writer's round */
    EXPECT_LE(sTrace.size(), (size_t)kMax);
    EXPECT_GT(sTrace.size(), (size_t)kMax / 2);
    ASSERT_FALSE(sTrace.empty());
    EXPECT_EQ('\n', sTrace.back()) << "whole lines only";
    EXPECT_TRUE(Served(stRelay.Port()));
    EXPECT_EQ(sTrace.size(), stRelay.Trace().size()) << "nothing traced after the stop";
    EXPECT_EQ(0, stRelay.Stop().iExit);
}

TEST(RelayLogWriterTest, TraceMaxSizeTakesOnlySizes)
{
    RawServer stServer(AnswerEveryChain);
    for (const char *pzGood : {"0", "4096", "1k", "512M", "2G"}) {
        RelayRun stRelay(stServer.Port(), {"--trace-max-size", pzGood}, true);
        EXPECT_NE(0, stRelay.Port()) << pzGood;
        EXPECT_EQ(0, stRelay.Stop().iExit) << pzGood;
    }
    for (const char *pzBad : {"", "12x", "K", "-1", "1.5G", "99999999999G", "1KB"}) {
        const RunResult stRun = RunHost({"relay", "--trace-max-size", pzBad, "0", "127.0.0.1", "1"});
        EXPECT_EQ(2, stRun.iExit) << pzBad << ": " << stRun.sOut;
        EXPECT_NE(std::string::npos, stRun.sOut.find("--trace-max-size")) << stRun.sOut;
    }
}

} // namespace
} // namespace hostkit
