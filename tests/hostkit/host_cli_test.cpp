/*
 * The sample host's commands, run as a user runs them: demo, serve with
 * request against it, the usage errors, and the failures a host engineer
 * meets first (nothing listening, a port in use, no module).
 */
#include <signal.h>

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host_run.h"

namespace hostkit {
namespace {

const char kToken[] = "([0-9A-F]{8}\\.[0-9A-F]{4})";

/* ---- demo ---------------------------------------------------------------- */

class DemoTest : public ::testing::TestWithParam<bool> {};

/* Both ends of each connection name the same token, and the serving side
 * echoed exactly what the requester sent. */
TEST_P(DemoTest, BothEndsAgreeOnEveryConnection)
{
    std::vector<std::string> aArgs{"demo"};
    if (GetParam())
        aArgs.push_back("--nodelay");
    const RunResult stRun = RunHost(aArgs);
    ASSERT_EQ(0, stRun.iExit) << stRun.sOut;

    const std::regex stConn(std::string("^conn ([1-4]): requester ") + kToken + " server \\2, " +
                            "sent ([0-9]+) bytes in ([0-9]+) segments, " +
                            "echoed \\3 bytes in \\4 segments, rtt min [0-9.]+ avg [0-9.]+ max " +
                            "[0-9.]+ ms$");
    std::vector<std::string> aConns, aTokens;
    for (const std::string &sLine : stRun.Lines()) {
        std::smatch stMatch;
        if (std::regex_match(sLine, stMatch, stConn)) {
            aConns.push_back(stMatch[1]);
            aTokens.push_back(stMatch[2]);
            EXPECT_EQ("20", stMatch[4].str()) << sLine; /* 20 turns of one segment */
        }
    }
    EXPECT_EQ((std::vector<std::string>{"1", "2", "3", "4"}), aConns) << stRun.sOut;
    for (const std::string &sToken : aTokens)
        EXPECT_EQ(0u, sToken.rfind("7F000001.", 0)) << "requester on 127.0.0.1: " << sToken;
    EXPECT_TRUE(std::regex_search(stRun.sOut,
                                  std::regex("\ndemo: 4 connections, 4 with equal tokens, [0-9]+ "
                                             "bytes and 80 segments each way in 80 turns, rtt "
                                             "[^\n]*: ok\n")))
        << stRun.sOut;
}

INSTANTIATE_TEST_SUITE_P(Plain, DemoTest, ::testing::Values(false));
INSTANTIATE_TEST_SUITE_P(NoDelay, DemoTest, ::testing::Values(true));

/* ---- serve and request ----------------------------------------------------- */

struct RequestCase {
    const char *pzHost;
    int iCount;
    int iSize;
};

class ServeRequestTest : public ::testing::TestWithParam<bool> {
  protected:
    std::vector<std::string> With(std::vector<std::string> aArgs) const
    {
        if (GetParam())
            aArgs.insert(aArgs.begin() + 1, "--nodelay");
        return aArgs;
    }
};

/* Requests of one byte-sized turn, of a turn that fills more than the
 * module's buffer, and by host name, against one server in another
 * process; the server reports each connection under the token the
 * requester got, and stops cleanly on SIGTERM. */
TEST_P(ServeRequestTest, RequestsAreEchoedAndBothSidesAgree)
{
    Background stServe(With({"serve", "--workers", "3", "0"}));
    const std::string sPort = stServe.WaitFor("serve: 3 workers in QSckAccpt on port ([0-9]+);");
    ASSERT_FALSE(sPort.empty()) << stServe.Stop(SIGKILL).sOut;

    const RequestCase astCases[] = {
        {"127.0.0.1", 25, 3000}, {"127.0.0.1", 4, 40000}, {"localhost", 3, 8}};
    std::vector<std::string> aTokens;
    for (const RequestCase &stCase : astCases) {
        const std::string sCount = std::to_string(stCase.iCount);
        const std::string sSize = std::to_string(stCase.iSize);
        const RunResult stRun = RunHost(With({"request", stCase.pzHost, sPort, sCount, sSize}));
        ASSERT_EQ(0, stRun.iExit) << stRun.sOut;
        const std::string sBytes = std::to_string((long long)stCase.iCount * stCase.iSize);
        std::smatch stMatch;
        ASSERT_TRUE(std::regex_search(
            stRun.sOut, stMatch,
            std::regex(std::string("request: ") + stCase.pzHost + " port " + sPort + ", token " +
                       kToken + ": " + sCount + " requests of " + sSize + " bytes, " + sBytes +
                       " bytes and " + sCount + " segments each way, rtt min ")))
            << stRun.sOut;
        aTokens.push_back(stMatch[1]);
    }

    const RunResult stDone = stServe.Stop(SIGTERM);
    EXPECT_EQ(0, stDone.iExit) << stDone.sOut;
    long long llSegs = 0, llBytes = 0;
    for (size_t i = 0; i < aTokens.size(); ++i) {
        llSegs += astCases[i].iCount;
        llBytes += (long long)astCases[i].iCount * astCases[i].iSize;
        const std::string sBytes = std::to_string((long long)astCases[i].iCount * astCases[i].iSize);
        EXPECT_TRUE(stDone.HasLine("serve: conn " + aTokens[i] + ": " +
                                   std::to_string(astCases[i].iCount) + " segments, " + sBytes +
                                   " bytes echoed, closed by the peer"))
            << aTokens[i] << "\n" << stDone.sOut;
    }
    EXPECT_TRUE(stDone.HasLine("serve: stopped by signal 15 after 3 connections, " +
                               std::to_string(llSegs) + " segments, " + std::to_string(llBytes) +
                               " bytes echoed"))
        << stDone.sOut;
}

INSTANTIATE_TEST_SUITE_P(Plain, ServeRequestTest, ::testing::Values(false));
INSTANTIATE_TEST_SUITE_P(NoDelay, ServeRequestTest, ::testing::Values(true));

/* A port of zeros asks for a port of the system's choice, as 0 does
 * (the module itself would look "00" up as a service and fail). */
TEST(ServeTest, PortOfZerosLetsTheSystemPick)
{
    Background stServe({"serve", "--workers", "1", "000"});
    const std::string sPort = stServe.WaitFor("serve: 1 workers in QSckAccpt on port ([0-9]+);");
    const RunResult stDone = stServe.Stop(SIGTERM);
    EXPECT_NE("", sPort) << stDone.sOut;
    EXPECT_NE("0", sPort) << stDone.sOut;
    EXPECT_EQ(0, stDone.iExit) << stDone.sOut;
}

/* A requester that gets back something else than it sent says so. */
TEST(RequestTest, ReplyThatDiffersFailsTheRun)
{
    RawPeer stPeer([](int iFd) {
        Bytes acSeg;
        if (ReadSegment(iFd, &acSeg)) {
            acSeg.back() ^= 0xFF;
            WriteAll(iFd, acSeg);
            WaitForClose(iFd);
        }
    });
    const RunResult stRun = RunHost({"request", "127.0.0.1", std::to_string(stPeer.Port()), "3", "100"});
    EXPECT_EQ(1, stRun.iExit) << stRun.sOut;
    EXPECT_NE(std::string::npos, stRun.sOut.find("reply 1 on 7F000001.")) << stRun.sOut;
    EXPECT_NE(std::string::npos, stRun.sOut.find("differs from its request")) << stRun.sOut;
    EXPECT_NE(std::string::npos, stRun.sOut.find("(stopped by a failure)")) << stRun.sOut;
}

/* A server that goes away mid-run: the module's texts for it. */
TEST(RequestTest, ServerThatClosesGivesTheModulesTexts)
{
    RawPeer stPeer([](int iFd) {
        Bytes acSeg;
        /* One echo; the second request is read too, so that the close is a
         * clean end of the connection and not a reset for unread bytes. */
        if (ReadSegment(iFd, &acSeg) && WriteAll(iFd, acSeg))
            ReadSegment(iFd, &acSeg);
    });
    const RunResult stRun = RunHost({"request", "127.0.0.1", std::to_string(stPeer.Port()), "5", "64"});
    EXPECT_EQ(1, stRun.iExit) << stRun.sOut;
    EXPECT_TRUE(stRun.HasLine("Connection reset by peer.")) << stRun.sOut;
    EXPECT_TRUE(stRun.HasLine("  Recv")) << stRun.sOut;
}

/* ---- failures a host engineer meets first ---------------------------------- */

TEST(FailureTest, RequestToClosedPortPrintsBothTexts)
{
    const RunResult stRun = RunHost({"request", "127.0.0.1", std::to_string(ClosedPort())});
    EXPECT_EQ(1, stRun.iExit) << stRun.sOut;
    EXPECT_TRUE(stRun.HasLine("Connection refused.")) << stRun.sOut;
    EXPECT_TRUE(stRun.HasLine("  Connect")) << stRun.sOut;
    EXPECT_NE(std::string::npos, stRun.sOut.find("QSckCnnct to 127.0.0.1 port ")) << stRun.sOut;
}

TEST(FailureTest, ServeOnPortInUsePrintsBothTexts)
{
    RawListener stTaken;
    ASSERT_NE(0, stTaken.iPort);
    const RunResult stRun = RunHost({"serve", std::to_string(stTaken.iPort)});
    EXPECT_EQ(1, stRun.iExit) << stRun.sOut;
    EXPECT_TRUE(stRun.HasLine("Address already in use.")) << stRun.sOut;
    EXPECT_TRUE(stRun.HasLine("  Bind")) << stRun.sOut;
}

TEST(FailureTest, ModuleThatCannotBeLoaded)
{
    const RunResult stRun = RunHost({"--lib", "/nonexistent/libqelsock.so.6", "demo"});
    EXPECT_EQ(1, stRun.iExit) << stRun.sOut;
    EXPECT_NE(std::string::npos, stRun.sOut.find("cannot load the module")) << stRun.sOut;
}

/* ---- usage --------------------------------------------------------------- */

class UsageTest : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(UsageTest, ExitsWithTwoAndPrintsUsage)
{
    const RunResult stRun = RunHost(GetParam());
    EXPECT_EQ(2, stRun.iExit) << stRun.sOut;
    EXPECT_NE(std::string::npos, stRun.sOut.find("usage: qelhost")) << stRun.sOut;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UsageTest,
    ::testing::Values(std::vector<std::string>{}, std::vector<std::string>{"bogus"},
                      std::vector<std::string>{"--bogus", "demo"},
                      std::vector<std::string>{"demo", "extra"},
                      std::vector<std::string>{"demo", "--workers", "2"},
                      std::vector<std::string>{"serve"},
                      std::vector<std::string>{"serve", "70000"},
                      std::vector<std::string>{"serve", "--workers", "0", "0"},
                      std::vector<std::string>{"serve", "--wait", "3", "0"},
                      std::vector<std::string>{"request", "127.0.0.1"},
                      std::vector<std::string>{"request", "127.0.0.1", "0"},
                      std::vector<std::string>{"request", "127.0.0.1", "4000", "10"},
                      std::vector<std::string>{"request", "127.0.0.1", "4000", "0", "100"},
                      std::vector<std::string>{"request", "127.0.0.1", "4000", "10", "7"},
                      std::vector<std::string>{"request", "127.0.0.1", "4000", "10", "65536"},
                      std::vector<std::string>{"ping", "127.0.0.1"},
                      std::vector<std::string>{"ping", "--nodelay", "127.0.0.1", "446"},
                      std::vector<std::string>{"ping", "--wait", "0", "127.0.0.1", "446"},
                      std::vector<std::string>{"--lib"}));

TEST(UsageTest, HelpIsNoError)
{
    const RunResult stRun = RunHost({"--help"});
    EXPECT_EQ(0, stRun.iExit) << stRun.sOut;
    EXPECT_EQ(0u, stRun.sOut.rfind("usage: qelhost", 0)) << stRun.sOut;
}

} // namespace
} // namespace hostkit
