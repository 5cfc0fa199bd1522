/*
 * The relay's metrics endpoint as a scraper meets it, against raw
 * servers whose replies the tests choose: what each DSS adds, the time
 * a request waits for its replies, SQL failures by SQLSTATE class, the
 * ends of connections, the servers' health, and an endpoint that answers
 * only what it serves.
 */
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "relay_kit.h"

namespace hostkit {
namespace {

struct HttpAnswer {
    int iStatus = 0; /* 0: no answer */
    std::string sHead;
    std::string sBody;
};

/* One request on a connection of its own (HTTP/1.0: the server closes
 * after its answer), read within 10 s. */
HttpAnswer Http(int iPort, const std::string &sRequest)
{
    HttpAnswer stAnswer;
    const int iFd = ConnectLoopback(iPort);
    if (iFd < 0)
        return stAnswer;
    std::string sAll;
    if (WriteAll(iFd, Bytes(sRequest.begin(), sRequest.end()))) {
        const long long llEnd = SteadyMs() + 10000;
        char acBuf[8192];
        for (;;) {
            struct pollfd stPoll = {iFd, POLLIN, 0};
            const long long llLeft = llEnd - SteadyMs();
            if (llLeft <= 0 || poll(&stPoll, 1, (int)llLeft) <= 0)
                break;
            const ssize_t lGot = recv(iFd, acBuf, sizeof acBuf, 0);
            if (lGot <= 0)
                break;
            sAll.append(acBuf, (size_t)lGot);
        }
    }
    close(iFd);
    const size_t ulEnd = sAll.find("\r\n\r\n");
    if (ulEnd == std::string::npos || sscanf(sAll.c_str(), "HTTP/1.%*d %d", &stAnswer.iStatus) != 1)
        return stAnswer;
    stAnswer.sHead = sAll.substr(0, ulEnd);
    stAnswer.sBody = sAll.substr(ulEnd + 4);
    return stAnswer;
}

HttpAnswer Get(int iPort, const std::string &sPath)
{
    return Http(iPort, "GET " + sPath + " HTTP/1.0\r\n\r\n");
}



Bytes Excsatrd(unsigned uCorr)
{
    return Dss(0x02, uCorr, Ddm(0x1443, Ddm(0x1147, {0xC4, 0xC2})));
}

/* A server that answers each chain, after iDelayMs, with the DSSs fnReply
 * gives for the chain's last correlation id.  The relay's health checks
 * (an EXCSAT other than the tests' own) are answered with EXCSATRD. */
std::unique_ptr<RawServer> ReplyingServer(int iDelayMs, std::function<Bytes(unsigned)> fnReply)
{
    return std::unique_ptr<RawServer>(new RawServer([iDelayMs, fnReply](int iFd) {
        for (Bytes acSeg; ReadSegment(iFd, &acSeg, 60000);) {
            if ((acSeg[3] & 0x40) != 0)
                continue; /* the chain goes on */
            const bool bCheck = Get16(acSeg, 8) == 0x1041 && acSeg != Excsat(acSeg[3], Get16(acSeg, 4));
            SleepMs(bCheck ? 0 : iDelayMs);
            if (!WriteAll(iFd, bCheck ? Excsatrd(Get16(acSeg, 4)) : fnReply(Get16(acSeg, 4))))
                return;
        }
    }));
}

/* Three EXCSATs, each answered 120 ms later: counted by command and
 * reply message, each timed once, between 0.1 s and 0.5 s; the bytes and
 * DSSs each way as they crossed. */
TEST(RelayMetricsTest, RequestsAreCountedAndTimedToTheirLastReply)
{
    std::unique_ptr<RawServer> pstServer = ReplyingServer(120, Excsatrd);
    MetricsRelay stRelay(pstServer->Port(), {});
    ASSERT_NE(0, stRelay.iMetricsPort) << stRelay.pstRelay->Stop(SIGKILL).sOut;
    const int iFd = ConnectLoopback(stRelay.pstRelay->Port());
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(Exchange(iFd));
    close(iFd);
    const std::string sScrape = stRelay.ScrapeAfterEnds(1);
    const double dUp = (double)Excsat().size() * 3, dDown = (double)Excsatrd(1).size() * 3;
    const struct {
        const char *pzSeries;
        double dWant;
    } kWant[] = {
        {"qelhost_relay_requests_total{command=\"EXCSAT\"}", 3},
        {"qelhost_relay_replies_total{message=\"EXCSATRD\"}", 3},
        {"qelhost_relay_request_duration_seconds_count{command=\"EXCSAT\"}", 3},
        {"qelhost_relay_request_duration_seconds_bucket{command=\"EXCSAT\",le=\"0.1\"}", 0},
        {"qelhost_relay_request_duration_seconds_bucket{command=\"EXCSAT\",le=\"0.5\"}", 3},
        {"qelhost_relay_bytes_total{direction=\"to_server\"}", dUp},
        {"qelhost_relay_bytes_total{direction=\"to_requester\"}", dDown},
        {"qelhost_relay_dss_total{direction=\"to_server\",type=\"request\"}", 3},
        {"qelhost_relay_dss_total{direction=\"to_requester\",type=\"reply\"}", 3},
        {"qelhost_relay_connections_ended_total{end=\"requester\"}", 1},
        {"qelhost_relay_connections_open", 0},
    };
    for (const auto &stWant : kWant)
        EXPECT_EQ(stWant.dWant, MetricValue(sScrape, stWant.pzSeries)) << stWant.pzSeries << "\n" << sScrape;
    const double dSum = MetricValue(sScrape, "qelhost_relay_request_duration_seconds_sum{command=\"EXCSAT\"}");
    EXPECT_GE(dSum, 0.36);
    EXPECT_LT(dSum, 1.5);
}

/* A chain of two requests answered in one reply chain, the first with
 * its own reply: both timed; a reply to no request the relay saw times
 * nothing. */
TEST(RelayMetricsTest, AChainOfRequestsIsTimedRequestByRequest)
{
    std::unique_ptr<RawServer> pstServer = ReplyingServer(0, [](unsigned uCorr) {
        return Cat({Dss(0x42, uCorr - 1, Ddm(0x1443, {})), Dss(0x42, uCorr, Ddm(0x1443, {})),
                    Dss(0x02, 99, Ddm(0x1443, {}))});
    });
    MetricsRelay stRelay(pstServer->Port(), {});
    ASSERT_NE(0, stRelay.iMetricsPort) << stRelay.pstRelay->Stop(SIGKILL).sOut;
    const int iFd = ConnectLoopback(stRelay.pstRelay->Port());
    ASSERT_TRUE(WriteAll(iFd, Cat({Excsat(0x41, 1), Excsat(0x01, 2)})));
    Bytes acSeg;
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(ReadSegment(iFd, &acSeg));
    close(iFd);
    const std::string sScrape = stRelay.ScrapeAfterEnds(1);
    EXPECT_EQ(2, MetricValue(sScrape, "qelhost_relay_requests_total{command=\"EXCSAT\"}")) << sScrape;
    EXPECT_EQ(2, MetricValue(sScrape, "qelhost_relay_request_duration_seconds_count{command=\"EXCSAT\"}"));
    EXPECT_EQ(3, MetricValue(sScrape, "qelhost_relay_replies_total{message=\"EXCSATRD\"}"));
}

/* SQLCAs in object DSSs: a failure is counted under its SQLSTATE's class,
 * read in ASCII or in EBCDIC; success, warnings, no data, a blank
 * SQLSTATE and a null SQLCA are not failures.  The message tokens that
 * follow are never a label. */
TEST(RelayMetricsTest, SqlFailuresAreCountedBySqlstateClass)
{
    const Bytes kEbcdic08001 = {0xF0, 0xF8, 0xF0, 0xF0, 0xF1};
    const std::vector<Bytes> kStates = {
        {'4', '2', 'X', '0', '5'}, kEbcdic08001,           {'4', '2', '8', '0', '3'},
        {'0', '1', '0', '0', '3'}, {'0', '2', '0', '0', '0'}, {' ', ' ', ' ', ' ', ' '},
        {'0', '0', '0', '0', '0'},
    };
    std::atomic<size_t> ulNext{0};
    auto fnCard = [&](unsigned uCorr) {
        const size_t i = ulNext++;
        const std::string sTokens = "SECRET_TABLE";
        const Bytes acTokens(sTokens.begin(), sTokens.end());
        /* The null indicator, SQLCODE -20001, the SQLSTATE; or a null SQLCA. */
        const Bytes acCa = i < kStates.size()
                               ? Cat({Bytes{0x00, 0xFF, 0xFF, 0xB1, 0xDF}, kStates[i], acTokens})
                               : Cat({Bytes{0xFF}, acTokens});
        return Cat({Dss(0x52, uCorr, Ddm(0x2213, Ddm(0x1149, {0x00, 0x08}))), Dss(0x03, uCorr, Ddm(0x2408, acCa))});
    };
    std::unique_ptr<RawServer> pstServer = ReplyingServer(0, fnCard);
    MetricsRelay stRelay(pstServer->Port(), {});
    ASSERT_NE(0, stRelay.iMetricsPort) << stRelay.pstRelay->Stop(SIGKILL).sOut;
    const int iFd = ConnectLoopback(stRelay.pstRelay->Port());
    Bytes acSeg;
    for (size_t i = 0; i <= kStates.size(); ++i) {
        ASSERT_TRUE(WriteAll(iFd, Excsat(0x01, 1)));
        ASSERT_TRUE(ReadSegment(iFd, &acSeg));
        ASSERT_TRUE(ReadSegment(iFd, &acSeg));
    }
    close(iFd);
    const std::string sScrape = stRelay.ScrapeAfterEnds(1);
    EXPECT_EQ(2, MetricValue(sScrape, "qelhost_relay_sql_failures_total{class=\"42\"}")) << sScrape;
    EXPECT_EQ(1, MetricValue(sScrape, "qelhost_relay_sql_failures_total{class=\"08\"}"));
    const std::regex kFailure("\nqelhost_relay_sql_failures_total\\{");
    EXPECT_EQ(2, std::distance(std::sregex_iterator(sScrape.begin(), sScrape.end(), kFailure),
                               std::sregex_iterator()));
    EXPECT_EQ(kStates.size() + 1, MetricValue(sScrape, "qelhost_relay_replies_total{message=\"SQLERRRM\"}"));
    EXPECT_EQ(std::string::npos, sScrape.find("SECRET")) << sScrape;
}

/* How connections end, each under its own label: the limit's refusal,
 * bytes that are no DSS, a peer outside --allow.  Each on a relay of its
 * own: a connection is still counted against the limit for a moment
 * after its ended line, so a requester right after it could be refused. */
TEST(RelayMetricsTest, EndsAreCountedByHowTheyEnded)
{
    RawServer stServer(AnswerEveryChain);
    {
        MetricsRelay stRelay(stServer.Port(), {"--max-connections", "1"});
        ASSERT_NE(0, stRelay.iMetricsPort) << stRelay.pstRelay->Stop(SIGKILL).sOut;
        const int iHeld = ConnectLoopback(stRelay.pstRelay->Port());
        ASSERT_TRUE(Exchange(iHeld));
        const int iRefused = ConnectLoopback(stRelay.pstRelay->Port());
        Bytes acReply;
        ASSERT_TRUE(Exchange(iRefused, &acReply)); /* the refusal, a DRDA reply */
        close(iRefused);
        close(iHeld);
        const std::string sScrape = stRelay.ScrapeAfterEnds(2); /* the refused one and the held one */
        EXPECT_EQ(1, MetricValue(sScrape, "qelhost_relay_connections_ended_total{end=\"limit\"}")) << sScrape;
        EXPECT_EQ(1, MetricValue(sScrape, "qelhost_relay_connections_ended_total{end=\"requester\"}"));
        EXPECT_EQ(0, MetricValue(sScrape, "qelhost_relay_connections_ended_total{end=\"allow\"}"));
    }
    {
        MetricsRelay stRelay(stServer.Port(), {});
        ASSERT_NE(0, stRelay.iMetricsPort) << stRelay.pstRelay->Stop(SIGKILL).sOut;
        const int iHttp = ConnectLoopback(stRelay.pstRelay->Port());
        ASSERT_TRUE(WriteAll(iHttp, Bytes{'G', 'E', 'T', ' ', '/', ' ', 'H'}));
        EXPECT_GE(MsUntilClosed(iHttp, 5000), 0);
        close(iHttp);
        const std::string sScrape = stRelay.ScrapeAfterEnds(1);
        EXPECT_EQ(1, MetricValue(sScrape, "qelhost_relay_connections_ended_total{end=\"not-drda\"}")) << sScrape;
    }
    MetricsRelay stRelay(stServer.Port(), {"--allow", "192.0.2.0/24"});
    ASSERT_NE(0, stRelay.iMetricsPort) << stRelay.pstRelay->Stop(SIGKILL).sOut;
    const int iFd = ConnectLoopback(stRelay.pstRelay->Port());
    EXPECT_GE(MsUntilClosed(iFd, 5000), 0);
    close(iFd);
    EXPECT_NE("", stRelay.pstRelay->WaitFor("(refused 127\\.0\\.0\\.1 port [0-9]+: not in the admitted ranges)"));
    const std::string sScrape = stRelay.Scrape();
    EXPECT_EQ(1, MetricValue(sScrape, "qelhost_relay_connections_ended_total{end=\"allow\"}")) << sScrape;
    EXPECT_EQ(0, MetricValue(sScrape, "qelhost_relay_connections_open"));
}

/* A server that answers the checks with EXCSATRD until it is stopped. */
struct CheckedServer {
    std::unique_ptr<RawServer> pstServer;
    explicit CheckedServer(bool bAnswers)
        : pstServer(bAnswers ? ReplyingServer(0, Excsatrd)
                             : std::unique_ptr<RawServer>(new RawServer([](int) {})))
    {
    }
    int Port() const { return pstServer->Port(); }
};

/* Polls /metrics until sSeries has dWant, within iLimitMs; its scrape. */
std::string WaitForValue(const MetricsRelay &stRelay, const std::string &sSeries, double dWant,
                         int iLimitMs = 10000)
{
    std::string sScrape;
    for (const long long llEnd = SteadyMs() + iLimitMs; SteadyMs() < llEnd; SleepMs(100)) {
        sScrape = stRelay.Scrape();
        if (MetricValue(sScrape, sSeries) == dWant)
            break;
    }
    return sScrape;
}

/* /healthz is 200 while a server is up, 503 once none is; each server's
 * state, checks and failed checks are told under its own label.  A
 * single server is checked too, when the metrics are served. */
TEST(RelayMetricsTest, HealthTellsWhetherAnyServerIsUp)
{
    CheckedServer stGood(true), stMute(false);
    const std::string sGood = "127.0.0.1:" + std::to_string(stGood.Port());
    const std::string sMute = "127.0.0.1:" + std::to_string(stMute.Port());
    MetricsRelay stRelay(stGood.Port(), {"--server", sMute, "--check-interval", "1", "--fall", "1",
                                         "--rise", "1", "--connect-timeout", "1"});
    ASSERT_NE(0, stRelay.iMetricsPort) << stRelay.pstRelay->Stop(SIGKILL).sOut;
    WaitForValue(stRelay, "qelhost_relay_server_checks_total{server=\"" + sGood + "\"}", 1);
    std::string sScrape =
        WaitForValue(stRelay, "qelhost_relay_server_up{server=\"" + sMute + "\"}", 0);
    EXPECT_EQ(0, MetricValue(sScrape, "qelhost_relay_server_up{server=\"" + sMute + "\"}")) << sScrape;
    EXPECT_EQ(1, MetricValue(sScrape, "qelhost_relay_server_up{server=\"" + sGood + "\"}"));
    EXPECT_GE(MetricValue(sScrape, "qelhost_relay_server_checks_failed_total{server=\"" + sMute + "\"}"), 1);
    EXPECT_EQ(0, MetricValue(sScrape, "qelhost_relay_server_checks_failed_total{server=\"" + sGood + "\"}"));
    EXPECT_GE(MetricValue(sScrape, "qelhost_relay_server_checks_total{server=\"" + sGood + "\"}"), 1);
    EXPECT_GT(MetricValue(sScrape, "qelhost_relay_server_last_check_timestamp_seconds{server=\"" + sGood + "\"}"),
              (double)time(nullptr) - 60);
    HttpAnswer stHealth = Get(stRelay.iMetricsPort, "/healthz");
    EXPECT_EQ(200, stHealth.iStatus);
    EXPECT_EQ("ok\n", stHealth.sBody);
    stGood.pstServer.reset();
    WaitForValue(stRelay, "qelhost_relay_server_up{server=\"" + sGood + "\"}", 0);
    stHealth = Get(stRelay.iMetricsPort, "/healthz");
    EXPECT_EQ(503, stHealth.iStatus) << stHealth.sHead;
    EXPECT_EQ("no server is up\n", stHealth.sBody);

    /* One server alone. */
    CheckedServer stAlone(true);
    MetricsRelay stSingle(stAlone.Port(), {"--check-interval", "1"});
    ASSERT_NE(0, stSingle.iMetricsPort) << stSingle.pstRelay->Stop(SIGKILL).sOut;
    const std::string sAlone = "127.0.0.1:" + std::to_string(stAlone.Port());
    sScrape = WaitForValue(stSingle, "qelhost_relay_server_checks_total{server=\"" + sAlone + "\"}", 1);
    EXPECT_EQ(1, MetricValue(sScrape, "qelhost_relay_server_up{server=\"" + sAlone + "\"}")) << sScrape;
}

/* Only GET and HEAD of the two paths; bytes that are no HTTP are
 * answered or closed, and the endpoint serves on; a client that stops
 * inside its request is closed after the idle time (10 s) and holds up
 * no one meanwhile. */
TEST(RelayMetricsTest, TheEndpointServesOnlyItsPaths)
{
    RawServer stServer(AnswerEveryChain);
    MetricsRelay stRelay(stServer.Port(), {});
    ASSERT_NE(0, stRelay.iMetricsPort) << stRelay.pstRelay->Stop(SIGKILL).sOut;
    const int iStalled = ConnectLoopback(stRelay.iMetricsPort);
    ASSERT_TRUE(WriteAll(iStalled, Bytes{'G', 'E', 'T', ' ', '/', 'm'}));
    const long long llStalled = SteadyMs();
    const struct {
        const char *pzRequest;
        int iStatus;
        const char *pzHeadHas;
    } kCases[] = {
        {"GET /metrics HTTP/1.0\r\n\r\n", 200, "text/plain; version=0.0.4"},
        {"HEAD /metrics HTTP/1.0\r\n\r\n", 200, "text/plain; version=0.0.4"},
        {"GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 200, "text/plain"},
        {"GET /metrics/../etc HTTP/1.0\r\n\r\n", 404, ""},
        {"GET / HTTP/1.0\r\n\r\n", 404, ""},
        {"POST /metrics HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc", 405, "Allow: GET, HEAD"},
        {"DELETE /healthz HTTP/1.0\r\n\r\n", 405, ""},
    };
    for (const auto &stCase : kCases) {
        const HttpAnswer stAnswer = Http(stRelay.iMetricsPort, stCase.pzRequest);
        EXPECT_EQ(stCase.iStatus, stAnswer.iStatus) << stCase.pzRequest;
        EXPECT_NE(std::string::npos, stAnswer.sHead.find(stCase.pzHeadHas)) << stAnswer.sHead;
    }
    EXPECT_EQ("", Http(stRelay.iMetricsPort, "HEAD /metrics HTTP/1.0\r\n\r\n").sBody);
    const std::string kJunk[] = {std::string("\x00\x33\xd0\x01\x00\x01\r\n\r\n", 10), "GET\r\n\r\n",
                                 "GET /metrics HTTP/9.9\r\n\r\n", std::string(40000, 'A') + "\r\n\r\n"};
    for (const std::string &sJunk : kJunk)
        EXPECT_NE(200, Http(stRelay.iMetricsPort, sJunk).iStatus);
    EXPECT_EQ(200, Get(stRelay.iMetricsPort, "/metrics").iStatus);
    const long long llClosed = MsUntilClosed(iStalled, 15000);
    close(iStalled);
    ASSERT_GE(llClosed, 0);
    EXPECT_LT(SteadyMs() - llStalled, 10000 + 3000);
    EXPECT_GE(SteadyMs() - llStalled, 10000 - 1000);
}

/* A bad address is a usage error; a port that is taken, a failure at
 * the start, before any requester is accepted. */
TEST(RelayMetricsTest, TheAddressIsCheckedAtTheStart)
{
    const struct {
        const char *pzAddr;
        int iExit;
        const char *pzSays;
    } kCases[] = {
        {"abc", 2, "--metrics 'abc' is not [ADDRESS:]PORT"},
        {"70000", 2, "is not [ADDRESS:]PORT"},
        {"127.0.0.1:", 2, "is not [ADDRESS:]PORT"},
        {":9100", 2, "is not [ADDRESS:]PORT"},
    };
    for (const auto &stCase : kCases) {
        const RunResult stRun = RunHost({"relay", "--metrics", stCase.pzAddr, "0", "127.0.0.1", "1"});
        EXPECT_EQ(stCase.iExit, stRun.iExit) << stCase.pzAddr << "\n" << stRun.sOut;
        EXPECT_NE(std::string::npos, stRun.sOut.find(stCase.pzSays)) << stRun.sOut;
    }
    RawListener stTaken;
    const RunResult stRun = RunHost(
        {"relay", "--metrics", "127.0.0.1:" + std::to_string(stTaken.iPort), "0", "127.0.0.1", "1"});
    EXPECT_EQ(1, stRun.iExit) << stRun.sOut;
    EXPECT_NE(std::string::npos, stRun.sOut.find("cannot serve the metrics: cannot listen on 127.0.0.1 port"))
        << stRun.sOut;
    EXPECT_EQ(std::string::npos, stRun.sOut.find("workers in QSckAccpt")) << stRun.sOut;
}

} // namespace
} // namespace hostkit
