/*
 * The lines a peer causes, held to their kind's limit, and the trace a
 * connection may make, held to what it moved: both as the relay's
 * admission and its pump call them.
 */
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "relay_log_kit.h"

namespace hostkit {
namespace {

/* Peers outside --allow connecting as fast as they can: the relay's
 * lines of them stay within the limit, and every refusal is told, each
 * in its own line or in the count of a "more like this" line. */
TEST(RelayPeerLinesTest, FloodOfRefusedPeersGivesBoundedLines)
{
    RawServer stServer(AnswerEveryChain);
    PipedRelay stRelay({"--log-format", "json", "--allow", "127.0.0.2", "0", "127.0.0.1",
                        std::to_string(stServer.Port())});
    ASSERT_NE(0, stRelay.Port()) << stRelay.Out();
    const int kConnects = 400;
    const long long llStart = SteadyMs();
    int iTurnedAway = 0;
    for (int i = 0; i < kConnects; ++i) {
        /* A busy machine can turn a connect away now and then, or let the
         * relay's reset overtake the connect's own end (then the relay
         * counted it); the lines are what is measured, so it is tried
         * again, within a bound. */
        int iFd = ConnectLoopback(stRelay.Port());
        for (const long long llEnd = SteadyMs() + 5000; iFd < 0 && SteadyMs() < llEnd; SleepMs(10)) {
            ++iTurnedAway;
            iFd = ConnectLoopback(stRelay.Port());
        }
        ASSERT_GE(iFd, 0) << "connect " << i;
        (void)WaitForClose(iFd, 5000);
        close(iFd);
    }
    const double dSec = (SteadyMs() - llStart) / 1000.0;
    stRelay.ReadFor(1500); /* the count of the last held back */
    ASSERT_EQ(0, stRelay.Stop(SIGTERM, 10000));
    int iBad = 0;
    const std::vector<JsonLine> aRefused = JsonLines(stRelay.Out(), "refused", &iBad);
    const std::vector<JsonLine> aHeld = JsonLines(stRelay.Out(), "held-back", &iBad);
    const std::vector<JsonLine> aStopped = JsonLines(stRelay.Out(), "stopped", &iBad);
    EXPECT_EQ(0, iBad);
    ASSERT_EQ(1u, aStopped.size());
    long lHeld = 0;
    for (const JsonLine &stLine : aHeld) {
        EXPECT_EQ("allow", stLine["kind"]);
        lHeld += atol(stLine["more"].c_str());
    }
    EXPECT_FALSE(aHeld.empty());
    /* A burst of 20, then 5 a second, and a second's slack. */
    EXPECT_LE((double)aRefused.size(), 20 + 5 * (dSec + 1)) << dSec << " s";
    EXPECT_EQ(atol(aStopped[0]["refused"].c_str()), (long)aRefused.size() + lHeld);
    EXPECT_GE(atol(aStopped[0]["refused"].c_str()), (long)kConnects);
    EXPECT_LE(atol(aStopped[0]["refused"].c_str()), (long)(kConnects + iTurnedAway));
}

/* Requests of 10 bytes each, a whole stream of them at once: the trace
 * of the requester's direction stays within its bound of what it moved,
 * and what it could not hold is counted. */
TEST(RelayPeerLinesTest, TraceOfTinyDssesIsBoundByTheirBytes)
{
    RawServer stServer(AnswerEveryChain);
    const int iMetrics = ClosedPort();
    RelayRun stRelay(stServer.Port(), {"--metrics", "127.0.0.1:" + std::to_string(iMetrics)}, true);
    ASSERT_NE(0, stRelay.Port());
    const int kDsses = 20000;
    Bytes acAll;
    for (int i = 0; i < kDsses; ++i) {
        const Bytes acDss = Dss(0x01, 1 + i % 0x7FFF, Ddm(0x200E, {})); /* RDBCMM */
        acAll.insert(acAll.end(), acDss.begin(), acDss.end());
    }
    ASSERT_EQ(10u * kDsses, acAll.size());
    const int iFd = ConnectLoopback(stRelay.Port());
    ASSERT_GE(iFd, 0);
    ASSERT_TRUE(WriteAll(iFd, acAll));
    Bytes acReply;
    for (int i = 0; i < kDsses; ++i)
        ASSERT_TRUE(ReadSegment(iFd, &acReply, 10000)) << i;
    close(iFd);
    EXPECT_NE("", stRelay.WaitFor("conn ended after"));
    EXPECT_EQ(0, stRelay.Stop().iExit);
    uint64_t ulTraced = 0;
    for (const std::string &sLine : LinesOf(stRelay.Trace()))
        if (sLine.find(" r>s ") != std::string::npos)
            ulTraced += sLine.size() + 1;
    EXPECT_LE(ulTraced, 4u * 10 * kDsses + (64u << 10));
    EXPECT_GT(ulTraced, 3u * 10 * kDsses) << "the bound, not a trace cut short";
}

} // namespace
} // namespace hostkit
