/*
 * What the relay lets an operator see beyond its DSSs, against raw
 * servers whose replies the tests choose: a login a server refuses (in
 * the log, with the user id and never the password, and in the metrics
 * by reason), each server's requests, bytes and ends, the build, the
 * reloads, the process's own figures, and chained requests each timed
 * to its own reply.
 */
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "relay_kit.h"

#ifndef QHST_VERSION
#error "QHST_VERSION is the build's version"
#endif

namespace hostkit {
namespace {




Bytes Reply(unsigned uCorr, unsigned uCp, uint8_t cFormat = 0x02)
{
    return Dss(cFormat, uCorr, Ddm(uCp, Ddm(0x1149, {0x00, 0x00})));
}

/* A server that answers each DSS of a chain with fnReply(the DSS) once
 * the chain is whole; the relay's own health checks (an EXCSAT other
 * than the tests') get an EXCSATRD. */
std::unique_ptr<RawServer> ChainServer(std::function<void(int iFd, const std::vector<Bytes> &)> fnAnswer)
{
    return std::unique_ptr<RawServer>(new RawServer([fnAnswer](int iFd) {
        std::vector<Bytes> aChain;
        for (Bytes acSeg; ReadSegment(iFd, &acSeg, 60000);) {
            aChain.push_back(acSeg);
            if ((acSeg[3] & 0x40) != 0)
                continue;
            const bool bCheck = aChain.size() == 1 && Get16(acSeg, 8) == 0x1041 &&
                                acSeg != Excsat(acSeg[3], Get16(acSeg, 4));
            if (bCheck) {
                if (!WriteAll(iFd, Reply(Get16(acSeg, 4), 0x1443)))
                    return;
            } else {
                fnAnswer(iFd, aChain);
            }
            aChain.clear();
        }
    }));
}

/* "GWUSER" in EBCDIC, as a requester may send a user id. */
const Bytes kEbcdicUser = {0xC7, 0xE6, 0xE4, 0xE2, 0xC5, 0xD9};
const char kPassword[] = "PWSECRET";

Bytes Secchk(unsigned uCorr, const Bytes &acUser)
{
    return Dss(0x01, uCorr,
               Ddm(0x106E, Cat({Ddm(0x11A2, {0x00, 0x03}), Ddm(0x11A0, acUser),
                                Ddm(0x11A1, Bytes(kPassword, kPassword + sizeof kPassword - 1))})));
}

Bytes Secchkrm(unsigned uCorr, uint8_t ucCode)
{
    return Dss(0x02, uCorr, Ddm(0x1219, Cat({Ddm(0x1149, {0x00, 0x08}), Ddm(0x11A4, {ucCode})})));
}

/* A login the server refuses, for each way a user id comes and each
 * reason: a warn line naming the user and the peer, never the password,
 * and the count under its reason; a login it accepts is neither. */
TEST(RelaySeenTest, AFailedLoginIsLoggedAndCountedByReason)
{
    struct Case {
        Bytes acUser;
        uint8_t ucCode;
        const char *pzUser, *pzReason, *pzWords;
    };
    const std::vector<Case> kCases = {
        {kEbcdicUser, 0x0F, "GWUSER", "password-invalid", "the password is invalid"},
        {{'d', 'b', 'a', '_', '2'}, 0x13, "dba_2", "user-invalid", "the user id is invalid"},
        {{'o', 'l', 'd'}, 0x0E, "old", "password-expired", "the password has expired"},
        {{'x'}, 0x42, "x", "other", "the security check failed"},
    };
    std::atomic<int> iCode{0};
    std::unique_ptr<RawServer> pstServer = ChainServer([&iCode](int iFd, const std::vector<Bytes> &aChain) {
        const Bytes &acLast = aChain.back();
        const bool bSecchk = Get16(acLast, 8) == 0x106E;
        WriteAll(iFd, bSecchk ? Secchkrm(Get16(acLast, 4), (uint8_t)iCode.load()) : Reply(Get16(acLast, 4), 0x1443));
    });
    MetricsRelay stRelay(pstServer->Port(), {});
    ASSERT_NE(0, stRelay.iMetricsPort) << stRelay.pstRelay->Stop(SIGKILL).sOut;
    /* A good login first: no line, no count. */
    std::vector<Case> aAll = {{kEbcdicUser, 0x00, "", "", ""}};
    aAll.insert(aAll.end(), kCases.begin(), kCases.end());
    for (const Case &stCase : aAll) {
        iCode = stCase.ucCode;
        const int iFd = ConnectLoopback(stRelay.pstRelay->Port());
        ASSERT_TRUE(Exchange(iFd));
        Bytes acReply;
        ASSERT_TRUE(WriteAll(iFd, Secchk(2, stCase.acUser)) && ReadSegment(iFd, &acReply, 10000));
        close(iFd);
        if (stCase.ucCode == 0) {
            (void)stRelay.ScrapeAfterEnds(1);
            continue;
        }
        char acCode[8];
        snprintf(acCode, sizeof acCode, "0x%02X", stCase.ucCode);
        const std::string sLine = stRelay.pstRelay->WaitFor(
            (std::string("(warn [0-9A-F.]+ relay: login failed for user \"") + stCase.pzUser +
             "\" from 127\\.0\\.0\\.1 port [0-9]+ at 127\\.0\\.0\\.1 port [0-9]+: " + stCase.pzWords +
             " \\(security check code " + acCode + "\\))")
                .c_str());
        EXPECT_NE("", sLine) << stCase.pzReason;
    }
    const std::string sScrape = ScrapeMetrics(stRelay.iMetricsPort);
    for (const Case &stCase : kCases)
        EXPECT_EQ(1, MetricValue(sScrape, std::string("qelhost_relay_logins_failed_total{reason=\"") + stCase.pzReason + "\"}"))
            << stCase.pzReason << "\n" << sScrape;
    EXPECT_EQ(0, MetricValue(sScrape, "qelhost_relay_logins_failed_total{reason=\"user-revoked\"}"));
    const RunResult stRun = stRelay.pstRelay->Stop();
    EXPECT_EQ(std::string::npos, stRun.sOut.find(kPassword)) << stRun.sOut;
    EXPECT_EQ(std::string::npos, stRun.sOut.find("login failed for user \"\"")) << stRun.sOut;
}

/* Two servers and --balance least: the first connection goes to the
 * first, the second (while the first is open) to the second; each
 * server's requests, bytes each way and ends are its own connection's. */
TEST(RelaySeenTest, EachServerHasItsOwnFigures)
{
    auto fnExcsatrd = [](int iFd, const std::vector<Bytes> &aChain) {
        for (const Bytes &acOne : aChain)
            if (!WriteAll(iFd, Reply(Get16(acOne, 4), 0x1443)))
                return;
    };
    std::unique_ptr<RawServer> pstOne = ChainServer(fnExcsatrd), pstTwo = ChainServer(fnExcsatrd);
    const std::string sOne = "127.0.0.1:" + std::to_string(pstOne->Port());
    const std::string sTwo = "127.0.0.1:" + std::to_string(pstTwo->Port());
    MetricsRelay stRelay(pstOne->Port(), {"--server", sTwo, "--balance", "least"});
    ASSERT_NE(0, stRelay.iMetricsPort) << stRelay.pstRelay->Stop(SIGKILL).sOut;
    const int iFirst = ConnectLoopback(stRelay.pstRelay->Port());
    ASSERT_TRUE(Exchange(iFirst));
    const int iSecond = ConnectLoopback(stRelay.pstRelay->Port());
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(Exchange(iSecond));
    close(iFirst);
    close(iSecond);
    const std::string sScrape = stRelay.ScrapeAfterEnds(2);
    const double dUp = (double)Excsat().size(), dDown = (double)Reply(1, 0x1443).size();
    const struct {
        std::string sSeries;
        double dWant;
    } kWant[] = {
        {"qelhost_relay_server_requests_total{server=\"" + sOne + "\"}", 1},
        {"qelhost_relay_server_requests_total{server=\"" + sTwo + "\"}", 3},
        {"qelhost_relay_server_bytes_total{server=\"" + sOne + "\",direction=\"to_server\"}", dUp},
        {"qelhost_relay_server_bytes_total{server=\"" + sOne + "\",direction=\"to_requester\"}", dDown},
        {"qelhost_relay_server_bytes_total{server=\"" + sTwo + "\",direction=\"to_server\"}", 3 * dUp},
        {"qelhost_relay_server_bytes_total{server=\"" + sTwo + "\",direction=\"to_requester\"}", 3 * dDown},
        {"qelhost_relay_server_connections_ended_total{server=\"" + sOne + "\",end=\"requester\"}", 1},
        {"qelhost_relay_server_connections_ended_total{server=\"" + sTwo + "\",end=\"requester\"}", 1},
        {"qelhost_relay_server_connections_ended_total{server=\"" + sTwo + "\",end=\"server\"}", 0},
    };
    for (const auto &stWant : kWant)
        EXPECT_EQ(stWant.dWant, MetricValue(sScrape, stWant.sSeries)) << stWant.sSeries << "\n" << sScrape;
}

/* The build, the reloads that read their file and the one that did not,
 * and the process's figures beside what /proc tells the test. */
TEST(RelaySeenTest, BuildReloadsAndTheProcessAreThere)
{
    std::unique_ptr<RawServer> pstServer = ChainServer([](int, const std::vector<Bytes> &) {});
    char acConfig[] = "/tmp/qel-seen-XXXXXX";
    const int iConfig = mkstemp(acConfig);
    ASSERT_GE(iConfig, 0);
    close(iConfig);
    const std::string sConfig = acConfig;
    std::ofstream(sConfig) << "drain = 3\n";
    MetricsRelay stRelay(pstServer->Port(), {"--config", sConfig});
    ASSERT_NE(0, stRelay.iMetricsPort) << stRelay.pstRelay->Stop(SIGKILL).sOut;
    ASSERT_GT(stRelay.pstRelay->Pid(), 0); /* never a signal to a group */
    const double dBefore = (double)time(nullptr);
    kill(stRelay.pstRelay->Pid(), SIGHUP);
    EXPECT_NE("", stRelay.pstRelay->WaitFor("(reloaded: )"));
    std::ofstream(sConfig) << "drain = many\n";
    kill(stRelay.pstRelay->Pid(), SIGHUP);
    EXPECT_NE("", stRelay.pstRelay->WaitFor("(reload: .*the settings stay as they were)"));
    const std::string sScrape = ScrapeMetrics(stRelay.iMetricsPort);
    const int iFds = OpenDescriptors(stRelay.pstRelay->Pid());
    unlink(sConfig.c_str());
    EXPECT_EQ(1, MetricValue(sScrape, "qelhost_relay_build_info{version=\"" QHST_VERSION "\"}")) << sScrape;
    EXPECT_EQ(1, MetricValue(sScrape, "qelhost_relay_reloads_total{result=\"success\"}"));
    EXPECT_EQ(1, MetricValue(sScrape, "qelhost_relay_reloads_total{result=\"failure\"}"));
    for (const char *pzResult : {"success", "failure"}) {
        const double dAt = MetricValue(sScrape, std::string("qelhost_relay_last_reload_timestamp_seconds{result=\"") +
                                              pzResult + "\"}");
        EXPECT_GE(dAt, dBefore - 1) << pzResult;
        EXPECT_LE(dAt, (double)time(nullptr) + 1) << pzResult;
    }
    /* The scrape's own connection may be open or closed when the test
     * counts: one either way. */
    EXPECT_NEAR(iFds, MetricValue(sScrape, "process_open_fds"), 2) << sScrape;
    EXPECT_GT(MetricValue(sScrape, "process_max_fds"), MetricValue(sScrape, "process_open_fds"));
    int iThreads = 0;
    std::ifstream stStatus("/proc/" + std::to_string(stRelay.pstRelay->Pid()) + "/status");
    for (std::string sLine; std::getline(stStatus, sLine);)
        if (sLine.compare(0, 8, "Threads:") == 0)
            iThreads = atoi(sLine.c_str() + 8);
    EXPECT_NEAR(iThreads, MetricValue(sScrape, "process_threads"), 3);
    EXPECT_GT(MetricValue(sScrape, "process_resident_memory_bytes"), 1 << 20);
    EXPECT_LT(MetricValue(sScrape, "process_resident_memory_bytes"), 1 << 30);
    EXPECT_GE(MetricValue(sScrape, "process_virtual_memory_bytes"), MetricValue(sScrape, "process_resident_memory_bytes"));
    EXPECT_GE(MetricValue(sScrape, "process_cpu_seconds_total"), 0);
    EXPECT_NEAR(dBefore, MetricValue(sScrape, "process_start_time_seconds"), 60);
}

/* EXCSAT chained to ACCSEC, the server answering the EXCSAT at once and
 * the ACCSEC 300 ms later: each is timed to its own reply. */
TEST(RelaySeenTest, ChainedRequestsAreTimedEachToItsOwnReply)
{
    std::unique_ptr<RawServer> pstServer = ChainServer([](int iFd, const std::vector<Bytes> &aChain) {
        if (aChain.size() != 2)
            return;
        if (WriteAll(iFd, Reply(Get16(aChain[0], 4), 0x1443, 0x42))) {
            SleepMs(300);
            WriteAll(iFd, Reply(Get16(aChain[1], 4), 0x14AC));
        }
    });
    MetricsRelay stRelay(pstServer->Port(), {});
    ASSERT_NE(0, stRelay.iMetricsPort) << stRelay.pstRelay->Stop(SIGKILL).sOut;
    const int iFd = ConnectLoopback(stRelay.pstRelay->Port());
    ASSERT_TRUE(WriteAll(iFd, Cat({Excsat(0x41, 1), Dss(0x01, 2, Ddm(0x106D, Ddm(0x11A2, {0x00, 0x03})))})));
    Bytes acSeg;
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(ReadSegment(iFd, &acSeg, 10000));
    close(iFd);
    const std::string sScrape = stRelay.ScrapeAfterEnds(1);
    const double dExcsat = MetricValue(sScrape, "qelhost_relay_request_duration_seconds_sum{command=\"EXCSAT\"}");
    const double dAccsec = MetricValue(sScrape, "qelhost_relay_request_duration_seconds_sum{command=\"ACCSEC\"}");
    EXPECT_GE(dExcsat, 0) << sScrape;
    EXPECT_LT(dExcsat, 0.2) << sScrape;
    EXPECT_GE(dAccsec, 0.3) << sScrape;
    EXPECT_LT(dAccsec, 2) << sScrape;
}

} // namespace
} // namespace hostkit
