/*
 * The sample host's commands, run as a user runs them: demo, serve with
 * request against it, the failures a host engineer meets first (nothing
 * listening, a port in use, no module), and the command line itself:
 * usage errors, help and version.  The relay's own are in relay_*_test.cpp.
 */
#include <dlfcn.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host_run.h"

namespace hostkit {
namespace {

// The parentheses make the token a capture group, so it takes a number in every pattern it is
// pasted into. Groups after it, and back references to them, shift if a group is added or removed
// here.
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

    // The groups are the connection number, the requester's token, and the bytes and segments
    // sent. The back references do the comparing: \2 lets the line match only if the server names
    // the same token, \3 and \4 only if the echo has the same counts. A line on which the two ends
    // disagree therefore does not match at all, and shows up below as a missing connection.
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
            // Four connections of 20 segments give the 80 segments that the summary line is
            // checked for below.
            EXPECT_EQ("20", stMatch[4].str()) << sLine; /* 20 turns of one segment */
        }
    }
    // Comparing the whole list catches a connection that is missing, doubled or out of order. It
    // also keeps the token loop below from passing unnoticed on an empty list.
    EXPECT_EQ((std::vector<std::string>{"1", "2", "3", "4"}), aConns) << stRun.sOut;
    // rfind with position 0 can match only at the start, so this is a prefix test. The first eight
    // digits are the address in hex: 7F.00.00.01 is 127.0.0.1.
    for (const std::string &sToken : aTokens)
        EXPECT_EQ(0u, sToken.rfind("7F000001.", 0)) << "requester on 127.0.0.1: " << sToken;
    // This searches the whole output rather than single lines, because the pattern holds the line
    // breaks on both sides. The summary must follow an earlier line and end in "ok"; [^\n]* keeps
    // the round-trip figures within that one line.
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
    // One run of the request command: iCount turns of iSize bytes each, all on one connection and
    // so under one token.
    const char *pzHost;
    int iCount;
    int iSize;
};

// The parameter says whether both the server and the requesters run with --nodelay.
class ServeRequestTest : public ::testing::TestWithParam<bool> {
  protected:
    // Puts --nodelay right behind the command word, so aArgs must hold at least the command.
    // {"serve", "--workers", "3", "0"} becomes serve --nodelay --workers 3 0.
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
    // The port was given as 0, so the real one is known only from this line. Waiting for it also
    // keeps the first request from running before the server has announced that it is accepting.
    const std::string sPort = stServe.WaitFor("serve: 3 workers in QSckAccpt on port ([0-9]+);");
    // The text after << is evaluated only when the assertion fails, so the server is killed here
    // only in that case, to get at its output.
    ASSERT_FALSE(sPort.empty()) << stServe.Stop(SIGKILL).sOut;

    // The order matters: the token of run i is stored at index i and checked against astCases[i]
    // after the server has stopped. Size 8 is the smallest that request accepts.
    const RequestCase astCases[] = {
        {"127.0.0.1", 25, 3000}, {"127.0.0.1", 4, 40000}, {"localhost", 3, 8}};
    std::vector<std::string> aTokens;
    for (const RequestCase &stCase : astCases) {
        const std::string sCount = std::to_string(stCase.iCount);
        const std::string sSize = std::to_string(stCase.iSize);
        // RunHost returns only when the requester has ended, so the three connections come one
        // after another, although the server has three workers.
        const RunResult stRun = RunHost(With({"request", stCase.pzHost, sPort, sCount, sSize}));
        ASSERT_EQ(0, stRun.iExit) << stRun.sOut;
        // The cast comes before the multiplication, so the product is formed in 64 bits. The three
        // cases give 75000, 160000 and 24 bytes.
        const std::string sBytes = std::to_string((long long)stCase.iCount * stCase.iSize);
        std::smatch stMatch;
        // The token is the only group in this pattern, hence stMatch[1] below. The pattern stops
        // after "rtt min " because the times differ from run to run.
        ASSERT_TRUE(std::regex_search(
            stRun.sOut, stMatch,
            std::regex(std::string("request: ") + stCase.pzHost + " port " + sPort + ", token " +
                       kToken + ": " + sCount + " requests of " + sSize + " bytes, " + sBytes +
                       " bytes and " + sCount + " segments each way, rtt min ")))
            << stRun.sOut;
        aTokens.push_back(stMatch[1]);
    }

    // Stop returns everything the server wrote since its start, including what WaitFor has already
    // read, so the lines for all three connections can be looked up in it.
    const RunResult stDone = stServe.Stop(SIGTERM);
    EXPECT_EQ(0, stDone.iExit) << stDone.sOut;
    // The totals are added up from the cases, not from the output: 25 + 4 + 3 = 32 segments and
    // 75000 + 160000 + 24 = 235024 bytes.
    long long llSegs = 0, llBytes = 0;
    for (size_t i = 0; i < aTokens.size(); ++i) {
        llSegs += astCases[i].iCount;
        llBytes += (long long)astCases[i].iCount * astCases[i].iSize;
        const std::string sBytes = std::to_string((long long)astCases[i].iCount * astCases[i].iSize);
        // HasLine compares whole lines, so token, counts and the reason for the end must all be
        // right on the same line.
        EXPECT_TRUE(stDone.HasLine("serve: conn " + aTokens[i] + ": " +
                                   std::to_string(astCases[i].iCount) + " segments, " + sBytes +
                                   " bytes echoed, closed by the peer"))
            << aTokens[i] << "\n" << stDone.sOut;
    }
    // Signal 15 is SIGTERM, the one sent by Stop above; the two must change together.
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
    // The server is stopped before anything is checked, so a failure message can show its complete
    // output, even when no port was found.
    const RunResult stDone = stServe.Stop(SIGTERM);
    // An empty port means the line never came; "0" would mean that the server printed the port it
    // was asked for instead of the one it got.
    EXPECT_NE("", sPort) << stDone.sOut;
    EXPECT_NE("0", sPort) << stDone.sOut;
    EXPECT_EQ(0, stDone.iExit) << stDone.sOut;
}

/* A requester that gets back something else than it sent says so. */
TEST(RequestTest, ReplyThatDiffersFailsTheRun)
{
    // Only the last byte is changed. The length at the front stays right, so the requester
    // receives a complete segment and can fail only on its content. The peer then waits for the
    // requester to close, so that an early close cannot be the cause of the failure.
    RawPeer stPeer([](int iFd) {
        Bytes acSeg;
        if (ReadSegment(iFd, &acSeg)) {
            acSeg.back() ^= 0xFF;
            WriteAll(iFd, acSeg);
            WaitForClose(iFd);
        }
    });
    // Three turns are asked for although the first reply is already wrong, so the run has
    // something left to stop short of.
    const RunResult stRun = RunHost({"request", "127.0.0.1", std::to_string(stPeer.Port()), "3", "100"});
    EXPECT_EQ(1, stRun.iExit) << stRun.sOut;
    // Replies are counted from 1. Only the address half of the token is checked, as the rest is
    // not known beforehand.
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
    // Five turns are asked for but only one is answered, so the requester is waiting for its
    // second reply when the connection ends.
    const RunResult stRun = RunHost({"request", "127.0.0.1", std::to_string(stPeer.Port()), "5", "64"});
    EXPECT_EQ(1, stRun.iExit) << stRun.sOut;
    // The module gives this text for an orderly end of the connection too, not just for a reset.
    EXPECT_TRUE(stRun.HasLine("Connection reset by peer.")) << stRun.sOut;
    EXPECT_TRUE(stRun.HasLine("  Recv")) << stRun.sOut;
}

/* ---- failures a host engineer meets first ---------------------------------- */

TEST(FailureTest, RequestToClosedPortPrintsBothTexts)
{
    const RunResult stRun = RunHost({"request", "127.0.0.1", std::to_string(ClosedPort())});
    EXPECT_EQ(1, stRun.iExit) << stRun.sOut;
    // The failure is reported on two lines, the reason and then the call that failed. The two
    // leading blanks belong to the second line, because HasLine compares it whole.
    EXPECT_TRUE(stRun.HasLine("Connection refused.")) << stRun.sOut;
    EXPECT_TRUE(stRun.HasLine("  Connect")) << stRun.sOut;
    EXPECT_NE(std::string::npos, stRun.sOut.find("QSckCnnct to 127.0.0.1 port ")) << stRun.sOut;
}

TEST(FailureTest, ServeOnPortInUsePrintsBothTexts)
{
    // The listener holds its port until the end of the test, so it must stay in scope while the
    // host runs.
    RawListener stTaken;
    // iPort is 0 when the listener could not be set up. Going on with 0 would let serve pick a
    // free port and run until the time limit instead of failing to bind.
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

/* ---- the command line ----------------------------------------------------- */

struct UsageCase {
    // The arguments after the program name; an empty list runs the host with none.
    std::vector<std::string> aArgs;
    const char *pzWhy; /* what the one line must say before "; see ..." */
};

class UsageTest : public ::testing::TestWithParam<UsageCase> {};

/* Exit 2, nothing on the output stream, and one line on the error stream
 * that names what is wrong and where help is. */
TEST_P(UsageTest, OneLineOnTheErrorStreamAndExitTwo)
{
    const UsageCase &stCase = GetParam();
    // The streams are kept apart here, since the test is about which of the two the message goes
    // to.
    const RunResult stRun = RunHostApart(stCase.aArgs);
    EXPECT_EQ(2, stRun.iExit) << stRun.sOut << stRun.sErr;
    EXPECT_EQ("", stRun.sOut);
    // Comparing the whole stream, line end included, also rules out a second line.
    EXPECT_EQ(std::string("qelhost: ") + stCase.pzWhy + "; see 'qelhost --help'\n", stRun.sErr);
}

const UsageCase kUsageCases[] = {
    {{}, "no command (demo, serve, request, ping or relay)"},
    {{"bogus"}, "unknown command 'bogus'"},
    {{"--bogus", "demo"}, "unknown option '--bogus'"},
    {{"demo", "extra"}, "demo: too many operands (1); it takes no operands"},
    {{"demo", "--workers", "2"}, "demo: --workers is not an option of demo"},
    {{"serve"}, "serve: too few operands (0); it takes PORT"},
    {{"serve", "99999"}, "serve: port 99999 is out of range 0-65535"},
    {{"serve", "4294967297"}, "serve: port 4294967297 is out of range 0-65535"},
    {{"serve", "a b"},
     "serve: port 'a b' is neither a number in 0-65535 nor a service name (a letter, then up "
     "to 62 characters, no blanks)"},
    {{"serve", "--workers", "0", "0"}, "serve: --workers '0' is not a number in 1-64"},
    {{"serve", "--workers=65", "0"}, "serve: --workers '65' is not a number in 1-64"},
    {{"serve", "0", "--workers"}, "--workers needs a number"},
    {{"serve", "--wait", "3", "0"}, "serve: --wait is not an option of serve"},
    /* Without "--" a leading dash is an option; after it, an operand. */
    {{"serve", "-1"}, "unknown option '-1'"},
    {{"serve", "--", "-1"},
     "serve: port '-1' is neither a number in 0-65535 nor a service name (a letter, then up "
     "to 62 characters, no blanks)"},
    {{"--", "--help"}, "unknown command '--help'"},
    {{"request", "127.0.0.1"}, "request: too few operands (1); it takes HOST PORT [COUNT SIZE]"},
    {{"request", "127.0.0.1", "0"}, "request: port 0 is out of range 1-65535"},
    {{"request", "127.0.0.1", "65536"}, "request: port 65536 is out of range 1-65535"},
    {{"request", "127.0.0.1", "4000", "10"}, "request: COUNT needs a SIZE after it"},
    {{"request", "127.0.0.1", "4000", "0", "100"}, "request: COUNT '0' is not a number in 1-2147483647"},
    {{"request", "127.0.0.1", "4000", "10", "7"}, "request: SIZE '7' is not a number in 8-65535"},
    {{"request", "127.0.0.1", "4000", "10", "65536"}, "request: SIZE '65536' is not a number in 8-65535"},
    {{"ping", "127.0.0.1"}, "ping: too few operands (1); it takes HOST PORT"},
    {{"ping", "--nodelay", "127.0.0.1", "446"}, "ping: --nodelay is not an option of ping"},
    {{"ping", "--wait", "0", "127.0.0.1", "446"}, "ping: --wait '0' is not a number in 1-3600"},
    {{"ping", "--nodelay=1", "127.0.0.1", "446"}, "--nodelay takes no value"},
    {{"relay", "0", "127.0.0.1"},
     "relay: too few operands (2); it takes PORT HOST SERVERPORT, or --config with listen and "
     "server in it"},
    {{"relay"}, "relay: too few operands (0); it takes PORT HOST SERVERPORT, or --config with listen "
                "and server in it"},
    {{"relay", "--config", "/nonexistent/relay.conf"},
     "relay: /nonexistent/relay.conf: No such file or directory"},
    {{"relay", "--log-format", "xml", "0", "127.0.0.1", "1527"},
     "relay: --log-format 'xml' is neither text nor json"},
    {{"relay", "70000", "127.0.0.1", "1527"}, "relay: port 70000 is out of range 0-65535"},
    {{"relay", "0", "127.0.0.1", "0"}, "relay: server port 0 is out of range 1-65535"},
    {{"relay", "--max-connections", "0", "0", "127.0.0.1", "1527"},
     "relay: --max-connections '0' is not a number in 1-100000"},
    {{"relay", "--handshake-timeout", "0", "0", "127.0.0.1", "1527"},
     "relay: --handshake-timeout '0' is not a number in 1-3600"},
    {{"relay", "--idle-timeout", "-1", "0", "127.0.0.1", "1527"}, "relay: --idle-timeout '-1' is not a number in 0-86400"},
    {{"relay", "--drain", "x", "0", "127.0.0.1", "1527"}, "relay: --drain 'x' is not a number in 0-3600"},
    {{"relay", "--allow", "10.0.0.1/8", "0", "127.0.0.1", "1527"},
     "relay: --allow '10.0.0.1/8' is no IPv4 address range (ADDRESS/BITS, BITS 0-32, or one "
     "ADDRESS)"},
    {{"relay", "--allow", "10.0.0.0/33", "0", "127.0.0.1", "1527"},
     "relay: --allow '10.0.0.0/33' is no IPv4 address range (ADDRESS/BITS, BITS 0-32, or one "
     "ADDRESS)"},
    {{"relay", "--trace=", "0", "127.0.0.1", "1527"}, "relay: --trace needs a value"},
    {{"demo", "--no-nodelay"}, "demo: --no-nodelay is not an option of demo"},
    {{"--lib"}, "--lib needs a value"},
};

// No name generator is given, so the cases are named by their index; a row put in the middle
// renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Cases, UsageTest, ::testing::ValuesIn(kUsageCases));

/* Help is asked for, not an error: on the output stream, exit 0, wherever
 * it stands; it names every command with its operands, and every option. */
TEST(HelpTest, ListsEveryCommandAndOption)
{
    // The last one has a command before --help and lacks that command's operands, so help must win
    // over the usage check.
    const std::vector<std::vector<std::string>> aAsks{{"--help"}, {"-h"}, {"relay", "--help"}};
    for (const std::vector<std::string> &aArgs : aAsks) {
        const RunResult stRun = RunHostApart(aArgs);
        EXPECT_EQ(0, stRun.iExit) << aArgs[0];
        EXPECT_EQ("", stRun.sErr);
        EXPECT_EQ(0u, stRun.sOut.rfind("usage: qelhost ", 0)) << stRun.sOut;
        // These are whole lines of the help text, so changing a command's operands or their layout
        // means changing them here too.
        for (const char *pzCommand :
             {"  demo [--nodelay]", "  serve [--nodelay] [--workers N] PORT",
              "  request [--nodelay] HOST PORT [COUNT SIZE]", "  ping [--wait S] HOST PORT",
              "  relay [--workers N] [RELAY OPTIONS] PORT HOST SERVERPORT"})
            EXPECT_TRUE(stRun.HasLine(pzCommand)) << pzCommand << "\n" << stRun.sOut;
        // The line break and two blanks before, and the two blanks after, tie the match to the
        // option's own entry. Without them --nodelay would also be found in the command lines
        // above.
        for (const char *pzOption :
             {"--lib FILE", "--nodelay", "--workers N", "--wait S", "--help, -h", "--version",
              "--max-connections N", "--handshake-timeout S", "--idle-timeout S", "--drain S",
              "--allow CIDR", "--trace FILE", "--no-nodelay"})
            EXPECT_TRUE(std::regex_search(stRun.sOut,
                                          std::regex(std::string("\n  ") + pzOption + "  ")))
                << pzOption << "\n" << stRun.sOut;
    }
}

/* The module's own version text, read here from the library itself. */
std::string ModuleText()
{
    // The library is loaded into the test process itself, so the expected text does not come
    // through the host being tested.
    void *pvLib = dlopen(QHST_MODULE, RTLD_NOW | RTLD_LOCAL);
    if (pvLib == nullptr)
        return "";
    typedef void (*GetVerFn)(char *, int32_t);
    GetVerFn pfnGetVer = reinterpret_cast<GetVerFn>(dlsym(pvLib, "GetVer"));
    // The call is told 33 bytes while the buffer has 64, all zero, so a text that fills the 33 is
    // still terminated.
    char acVer[64] = {0};
    // Without the symbol the buffer stays empty, and the caller sees the same "" as for a library
    // that does not load.
    if (pfnGetVer)
        pfnGetVer(acVer, 33);
    // The text is already in the local buffer, so the library can go before the string is made
    // from it.
    dlclose(pvLib);
    return acVer;
}

TEST(VersionTest, NamesTheProgramAndTheModule)
{
    const std::string sModule = ModuleText();
    // An empty text would turn the comparison below into one against a blank version, so the test
    // stops here.
    ASSERT_NE("", sModule);
    const RunResult stRun = RunHostApart({"--version"});
    EXPECT_EQ(0, stRun.iExit) << stRun.sOut << stRun.sErr;
    EXPECT_EQ("", stRun.sErr);
    EXPECT_EQ(std::string("qelhost ") + QHST_VERSION + "\nmodule: " + sModule + " (" +
                  "libqelsock.so.6)\n",
              stRun.sOut);
}

TEST(VersionTest, ModuleThatCannotBeLoadedFails)
{
    const RunResult stRun = RunHostApart({"--lib", "/nonexistent/libqelsock.so.6", "--version"});
    EXPECT_EQ(1, stRun.iExit) << stRun.sOut << stRun.sErr;
    // The program's own version is still printed when the module cannot be loaded; only the module
    // line is missing, and the exit status is 1.
    EXPECT_EQ(std::string("qelhost ") + QHST_VERSION + "\n", stRun.sOut);
    // Only the start of the message is compared; what follows the path is left open.
    EXPECT_EQ(0u, stRun.sErr.rfind("qelhost: cannot load the module: /nonexistent/libqelsock.so.6: ", 0))
        << stRun.sErr;
}

} // namespace
} // namespace hostkit
