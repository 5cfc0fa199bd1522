/*
 * The relay's view of its servers' health: each server's check bounded
 * whole and made apart from the others', requesters' connects counted as
 * checks too, the relay's own shortage never held against a server, and
 * servers' names looked up by the relay rather than at each connect.
 */
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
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

namespace hostkit {
namespace {

/* How a server meets a relay's check or a requester. */
enum Manner {
    kAnswers, /* an EXCSATRD at once */
    kDrips,   /* the EXCSATRD a byte at a time, one every kDripMs */
    kMute,    /* reads, never answers */
    kResets,  /* closes the connection with a reset */
};
const int kDripMs = 2500;

Bytes Excsatrd(unsigned uCorr)
{
    return Dss(0x02, uCorr, Ddm(0x1443, Ddm(0x1147, {0xC4, 0xC2})));
}

/* A server on loopback that meets the relay's checks (any EXCSAT but the
 * tests' own) one way and the requesters (the tests' EXCSAT) another,
 * and counts the requesters it answered. */
struct Server {
    std::atomic<int> iServed{0};
    std::unique_ptr<RawServer> pstServer;
    int iPort = 0;
    void Start(Manner eChecks, Manner eRequesters = kAnswers, int iAtPort = 0)
    {
        pstServer.reset(new RawServer(
            [this, eChecks, eRequesters](int iFd) {
                for (Bytes acSeg; ReadSegment(iFd, &acSeg, 60000);) {
                    const bool bRequester = acSeg == Excsat();
                    const Manner eManner = bRequester ? eRequesters : eChecks;
                    const Bytes acReply = Excsatrd(Get16(acSeg, 4));
                    if (eManner == kMute)
                        continue;
                    if (eManner == kResets) {
                        struct linger stLinger = {1, 0};
                        (void)setsockopt(iFd, SOL_SOCKET, SO_LINGER, &stLinger, sizeof stLinger);
                        return;
                    }
                    if (eManner == kDrips) {
                        for (size_t i = 0; i < acReply.size(); ++i) {
                            struct pollfd stPoll = {iFd, POLLIN, 0};
                            if (poll(&stPoll, 1, kDripMs) != 0 || !WriteAll(iFd, Bytes(1, acReply[i])))
                                return; /* closed, or shut down by the test */
                        }
                        continue;
                    }
                    /* Counted before the reply goes, so that a requester that
                     * has it finds it counted. */
                    iServed += bRequester ? 1 : 0;
                    if (!WriteAll(iFd, acReply))
                        return;
                }
            },
            64, iAtPort));
        iPort = pstServer->Port();
    }
    void Kill() { pstServer.reset(); }
    std::string Name(const char *pzHost = "127.0.0.1") const
    {
        return std::string(pzHost) + ":" + std::to_string(iPort);
    }
};

/* An EXCSAT through the relay answered by a server's EXCSATRD. */
bool Visit(int iRelayPort)
{
    const int iFd = ConnectLoopback(iRelayPort);
    Bytes acReply;
    const bool bServed = iFd >= 0 && Exchange(iFd, &acReply) && acReply.size() >= 10 &&
                         Get16(acReply, 8) == 0x1443;
    if (iFd >= 0)
        close(iFd);
    return bServed;
}

/* Lines of sOut matching sPattern (ECMAScript, anywhere in the line). */
int CountLines(const std::string &sOut, const std::string &sPattern)
{
    const std::regex stPattern(sPattern);
    std::istringstream stIn(sOut);
    int iCount = 0;
    for (std::string sLine; std::getline(stIn, sLine);)
        iCount += std::regex_search(sLine, stPattern) ? 1 : 0;
    return iCount;
}

std::string Quoted(const std::string &sText)
{
    return std::regex_replace(sText, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

/* A server whose check is slow (its reply dripped, or never sent) is
 * marked down within fall x (interval + time-out), its check cut at the
 * time-out whatever the bytes do; and it holds up no other server's
 * check: the second server, killed, is marked down after its own fall x
 * interval.  Each server changes state once, in one line. */
TEST(RelayChecksTest, ASlowServerHoldsOnlyItsOwnCheck)
{
    for (const Manner eSlow : {kDrips, kMute}) {
        SCOPED_TRACE(eSlow == kDrips ? "a server that drips its reply" : "a mute server");
        Server stSlow, stOther;
        stSlow.Start(eSlow);
        stOther.Start(kAnswers);
        const int iIntervalMs = 1000, iTimeoutMs = 3000, iFall = 2;
        const long long llStart = SteadyMs();
        RelayRun stRelay(stSlow.iPort, {"--server", stOther.Name(), "--check-interval", "1", "--connect-timeout",
                                        "3", "--fall", "2", "--rise", "1", "--drain", "0"});
        ASSERT_NE(0, stRelay.Port()) << stRelay.Stop(SIGKILL).sOut;
        const std::string sDown = " relay: server " + Quoted(stSlow.Name()) + " is down after 2 failed checks: ";
        EXPECT_NE("", stRelay.WaitFor(sDown.c_str(), 20000));
        const long long llSlowMs = SteadyMs() - llStart;

        stOther.Kill();
        const long long llKilled = SteadyMs();
        const std::string sOtherDown = " relay: server " + Quoted(stOther.Name()) + " is down after 2 failed checks: ";
        EXPECT_NE("", stRelay.WaitFor(sOtherDown.c_str(), 20000));
        const long long llOtherMs = SteadyMs() - llKilled;
        SleepMs(2 * iIntervalMs); /* more failed checks, no more lines */
        const RunResult stRun = stRelay.Stop(SIGTERM);
        printf("%s: marked down after %lld ms (bound %d ms); the other, killed, after %lld ms (bound %d ms)\n",
               eSlow == kDrips ? "drip" : "mute", llSlowMs, iFall * (iIntervalMs + iTimeoutMs) + 1000,
               llOtherMs, iFall * iIntervalMs + 1500);
        EXPECT_LE(llSlowMs, iFall * (iIntervalMs + iTimeoutMs) + 1000);
        EXPECT_LE(llOtherMs, iFall * iIntervalMs + 1500) << "the slow server's check held the other's";
        EXPECT_EQ(1, CountLines(stRun.sOut, sDown)) << stRun.sOut;
        EXPECT_EQ(1, CountLines(stRun.sOut, sOtherDown)) << stRun.sOut;
        EXPECT_EQ(0, stRun.iExit);
    }
}

/* A server marked down is not tried while another is up: the first
 * server fails its checks but would serve a requester, and once it is
 * marked down every requester goes to the second. */
TEST(RelayChecksTest, AServerMarkedDownIsNotTried)
{
    Server stA, stB;
    stA.Start(kResets, kAnswers);
    stB.Start(kAnswers);
    RelayRun stRelay(stA.iPort, {"--server", stB.Name(), "--check-interval", "1", "--fall", "1", "--rise", "5"});
    ASSERT_NE(0, stRelay.Port()) << stRelay.Stop(SIGKILL).sOut;
    EXPECT_NE("", stRelay.WaitFor((" relay: server " + Quoted(stA.Name()) + " is down after 1 failed checks: ").c_str()));
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(Visit(stRelay.Port()));
    EXPECT_EQ(0, stA.iServed.load()) << "a server marked down was tried first";
    EXPECT_EQ(5, stB.iServed.load());
    EXPECT_EQ(0, stRelay.Stop(SIGTERM).iExit);
}

/* Value of one series in a scrape of the relay's metrics; -1: none. */
double Scraped(int iMetricsPort, const std::string &sSeries)
{
    const int iFd = ConnectLoopback(iMetricsPort);
    std::string sAll;
    if (iFd >= 0 && WriteAll(iFd, Cat({{'G', 'E', 'T', ' ', '/', 'm', 'e', 't', 'r', 'i', 'c', 's', ' '},
                                       {'H', 'T', 'T', 'P', '/', '1', '.', '0', '\r', '\n', '\r', '\n'}}))) {
        char acBuf[8192];
        for (ssize_t lGot; (lGot = recv(iFd, acBuf, sizeof acBuf, 0)) > 0;)
            sAll.append(acBuf, (size_t)lGot);
    }
    if (iFd >= 0)
        close(iFd);
    const size_t ulAt = sAll.find("\n" + sSeries + " ");
    return ulAt == std::string::npos ? -1 : strtod(sAll.c_str() + ulAt + sSeries.size() + 2, nullptr);
}

/* A server that passes its checks but fails real requesters (its
 * listener gone after its one check, or resetting every session before
 * its first reply) is marked down by the requesters' connects alone,
 * after --fall of them; from then on requesters go to the other server
 * without trying it.  A failed connect that another server then serves
 * is told at info and counted. */
TEST(RelayChecksTest, RequestersFailingMarkAServerDown)
{
    for (const bool bSessions : {false, true}) {
        SCOPED_TRACE(bSessions ? "sessions reset" : "connects refused");
        Server stA, stB;
        stA.Start(kAnswers, bSessions ? kResets : kAnswers);
        stB.Start(kAnswers);
        const std::string sA = stA.Name();
        RelayRun stRelay(stA.iPort, {"--server", stB.Name(), "--check-interval", "3600", "--fall", "2",
                                     "--metrics", "127.0.0.1:0"});
        ASSERT_NE(0, stRelay.Port()) << stRelay.Stop(SIGKILL).sOut;
        const std::string sMetrics = stRelay.WaitFor("metrics on http://127\\.0\\.0\\.1:([0-9]+)/metrics");
        ASSERT_NE("", sMetrics);
        /* Its one check passed. */
        for (const long long llEnd = SteadyMs() + 5000;
             Scraped(std::stoi(sMetrics), "qelhost_relay_server_checks_total{server=\"" + sA + "\"}") < 1 &&
             SteadyMs() < llEnd;)
            SleepMs(10);
        if (!bSessions)
            stA.Kill();
        /* A reset session reaches its requester; a refused connect is
         * served by the other server. */
        for (int i = 0; i < 2; ++i)
            EXPECT_EQ(!bSessions, Visit(stRelay.Port()));
        EXPECT_NE("", stRelay.WaitFor((" relay: server " + Quoted(sA) +
                                       " is down after 2 failed connects of requesters: ").c_str()));
        for (int i = 0; i < 3; ++i)
            EXPECT_TRUE(Visit(stRelay.Port()));
        EXPECT_EQ((bSessions ? 3 : 5), stB.iServed.load());
        EXPECT_EQ(2, Scraped(std::stoi(sMetrics), "qelhost_relay_server_connect_failures_total{server=\"" + sA + "\"}"))
            << "a server marked down was still tried";
        EXPECT_EQ(0, Scraped(std::stoi(sMetrics), "qelhost_relay_server_up{server=\"" + sA + "\"}"));
        const RunResult stRun = stRelay.Stop(SIGTERM);
        EXPECT_EQ(bSessions ? 0 : 2, CountLines(stRun.sOut, " info 7F[0-9A-F.]+ relay: QSckCnnct to 127\\.0\\.0\\.1 port " +
                                                             std::to_string(stA.iPort) + " failed .*; served by "))
            << stRun.sOut;
        EXPECT_EQ(0, stRun.iExit);
        if (HasFailure())
            printf("%s\n", stRun.sOut.c_str());
    }
}

/* The relay out of descriptors (its limit lowered to what it holds):
 * every check fails to make its socket, and that is the relay's
 * shortage, told as such, not a server's failure. */
TEST(RelayChecksTest, OutOfDescriptorsMarksNoServerDown)
{
    Server stA, stB;
    stA.Start(kAnswers);
    stB.Start(kAnswers);
    RelayRun stRelay(stA.iPort, {"--server", stB.Name(), "--check-interval", "1", "--fall", "1",
                                 "--connect-timeout", "1"});
    ASSERT_NE(0, stRelay.Port()) << stRelay.Stop(SIGKILL).sOut;
    SleepMs(300); /* the first checks made */
    struct rlimit stWas;
    ASSERT_EQ(0, prlimit(stRelay.Pid(), RLIMIT_NOFILE, nullptr, &stWas));
    struct rlimit stShort = stWas;
    stShort.rlim_cur = (rlim_t)OpenDescriptors(stRelay.Pid());
    ASSERT_EQ(0, prlimit(stRelay.Pid(), RLIMIT_NOFILE, &stShort, nullptr));
    EXPECT_NE("", stRelay.WaitFor(" relay: server .* not checked: the relay is short of means \\(Socket Returned 24\\.", 5000));
    SleepMs(3000); /* three checks of each */
    ASSERT_EQ(0, prlimit(stRelay.Pid(), RLIMIT_NOFILE, &stWas, nullptr));
    EXPECT_TRUE(Visit(stRelay.Port()));
    const RunResult stRun = stRelay.Stop(SIGTERM);
    EXPECT_EQ(0, CountLines(stRun.sOut, " is down after ")) << stRun.sOut;
    EXPECT_EQ(1, stA.iServed.load());
}

/* The sample host started with the lookup preload of the tests, which
 * logs and steers its lookups from a folder of its own. */
class LookupFolder {
  public:
    LookupFolder()
    {
        char acDir[] = "/tmp/qelhost-lookup.XXXXXX";
        sDir_ = mkdtemp(acDir) ? acDir : "";
    }
    ~LookupFolder()
    {
        for (const char *pzFile : {"log", "fail", "delay"})
            unlink((sDir_ + "/" + pzFile).c_str());
        rmdir(sDir_.c_str());
    }
    void Write(const char *pzFile, const std::string &sText) const
    {
        std::ofstream(sDir_ + "/" + pzFile) << sText;
    }
    void Remove(const char *pzFile) const { unlink((sDir_ + "/" + pzFile).c_str()); }
    /* Lookups logged so far by the given call. */
    int Count(const std::string &sCall) const
    {
        std::ifstream stLog(sDir_ + "/log");
        int iCount = 0;
        for (std::string sLine; std::getline(stLog, sLine);)
            iCount += sLine.compare(0, sCall.size() + 1, sCall + " ") == 0 ? 1 : 0;
        return iCount;
    }
    /* The relay, started with the preload in its environment. */
    std::unique_ptr<RelayRun> Relay(int iServerPort, const std::vector<std::string> &aOptions) const
    {
        const PreloadEnv stEnv(QHST_LOOKUP_PRELOAD, {{"QHST_LOOKUP_DIR", sDir_}});
        return std::unique_ptr<RelayRun>(new RelayRun(iServerPort, aOptions));
    }

  private:
    std::string sDir_;
};

/* A name that finds nothing at the start, or whose lookup outlasts the
 * connect time-out: the relay starts all the same, says so plainly, and
 * marks that server down; the others serve.  Once the name resolves, the
 * checks find it and the server comes up. */
TEST(RelayChecksTest, ANameThatDoesNotResolveAtTheStartMarksItsServerDown)
{
    struct Case {
        const char *pzFile, *pzText, *pzWhy;
    };
    const Case kCases[] = {
        {"fail", "localhost\n", "the name 'localhost' does not resolve: "},
        {"delay", "20000\n", "the name 'localhost' has no answer from the resolver within 1 s"},
    };
    for (const Case &stCase : kCases) {
        SCOPED_TRACE(stCase.pzFile);
        LookupFolder stLookups;
        stLookups.Write(stCase.pzFile, stCase.pzText);
        Server stNamed, stOther;
        stNamed.Start(kAnswers);
        stOther.Start(kAnswers);
        std::unique_ptr<RelayRun> pstRelay =
            stLookups.Relay(0, {"--server", stNamed.Name("localhost"), "--server", stOther.Name(), "--check-interval",
                                "1", "--connect-timeout", "1", "--rise", "1", "--drain", "0", "0"});
        ASSERT_NE(0, pstRelay->Port()) << pstRelay->Stop(SIGKILL).sOut;
        for (int i = 0; i < 3; ++i)
            EXPECT_TRUE(Visit(pstRelay->Port()));
        EXPECT_EQ(3, stOther.iServed.load());
        stLookups.Remove(stCase.pzFile);
        EXPECT_NE("", pstRelay->WaitFor((" relay: server " + Quoted(stNamed.Name("localhost")) +
                                         " is up again after 1 good checks$").c_str()));
        const RunResult stRun = pstRelay->Stop(SIGTERM);
        EXPECT_EQ(1, CountLines(stRun.sOut, " warn - relay: server " + Quoted(stNamed.Name("localhost")) +
                                                " is down from the start: " + Quoted(stCase.pzWhy)))
            << stRun.sOut;
        EXPECT_EQ(0, stRun.iExit);
    }
}

/* No requester's connect waits for the resolver: the relay looks each
 * name up at the start and at each check, and hands the module an
 * address, which it never looks up. */
TEST(RelayChecksTest, NoLookupAtARequestersConnect)
{
    LookupFolder stLookups;
    Server stA, stB;
    stA.Start(kAnswers);
    stB.Start(kAnswers);
    std::unique_ptr<RelayRun> pstRelay = stLookups.Relay(
        0, {"--server", stA.Name("localhost"), "--server", stB.Name("localhost"), "--check-interval", "3600",
            "--balance", "least", "0"});
    ASSERT_NE(0, pstRelay->Port()) << pstRelay->Stop(SIGKILL).sOut;
    /* The start's two lookups and the first check's two. */
    for (const long long llEnd = SteadyMs() + 5000; stLookups.Count("getaddrinfo") < 4 && SteadyMs() < llEnd;)
        SleepMs(10);
    EXPECT_EQ(4, stLookups.Count("getaddrinfo"));
    for (int i = 0; i < 10; ++i)
        EXPECT_TRUE(Visit(pstRelay->Port()));
    EXPECT_EQ(10, stA.iServed.load() + stB.iServed.load());
    EXPECT_EQ(4, stLookups.Count("getaddrinfo")) << "a lookup at a requester's connect";
    EXPECT_EQ(0, stLookups.Count("gethostbyname_r")) << "the module was handed a name";
    EXPECT_EQ(0, pstRelay->Stop(SIGTERM).iExit);
}

} // namespace
} // namespace hostkit
