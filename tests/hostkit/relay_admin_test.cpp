/*
 * The relay's admin socket, as an operator uses it: what it shows of the
 * servers, the connections and the settings; a server drained, disabled
 * and enabled again; a connection killed; a reload; who may use the
 * socket; clients that try to hold it; and `qelhost relay-admin`.
 */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "relay_kit.h"

namespace hostkit {
namespace {

/* A client of the admin socket: commands sent as lines, each answer read
 * to the empty line that ends it. */
class AdminClient {
  public:
    explicit AdminClient(const std::string &sPath)
    {
        struct sockaddr_un stAddr;
        memset(&stAddr, 0, sizeof stAddr);
        stAddr.sun_family = AF_UNIX;
        snprintf(stAddr.sun_path, sizeof stAddr.sun_path, "%s", sPath.c_str());
        iFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (iFd_ >= 0 && connect(iFd_, (struct sockaddr *)&stAddr, sizeof stAddr) != 0) {
            close(iFd_);
            iFd_ = -1;
        }
    }
    ~AdminClient()
    {
        if (iFd_ >= 0)
            close(iFd_);
    }
    int Fd() const { return iFd_; }
    bool Send(const std::string &sBytes)
    {
        return iFd_ >= 0 && send(iFd_, sBytes.data(), sBytes.size(), MSG_NOSIGNAL) == (ssize_t)sBytes.size();
    }
    /* The next answer, without its empty line; "" when none came whole
     * within iLimitMs. */
    std::string Read(int iLimitMs = 5000)
    {
        const long long llEnd = SteadyMs() + iLimitMs;
        for (;;) {
            const size_t ulEnd = sHeld_.find("\n\n");
            if (ulEnd != std::string::npos) {
                const std::string sAnswer = sHeld_.substr(0, ulEnd + 1);
                sHeld_.erase(0, ulEnd + 2);
                return sAnswer;
            }
            struct pollfd stPoll = {iFd_, POLLIN, 0};
            const long long llLeft = llEnd - SteadyMs();
            if (iFd_ < 0 || llLeft <= 0 || poll(&stPoll, 1, (int)llLeft) <= 0)
                return "";
            char acBuf[8192];
            const ssize_t lGot = recv(iFd_, acBuf, sizeof acBuf, 0);
            if (lGot <= 0)
                return "";
            sHeld_.append(acBuf, (size_t)lGot);
        }
    }
    std::string Ask(const std::string &sCommand, int iLimitMs = 5000)
    {
        return Send(sCommand + "\n") ? Read(iLimitMs) : "";
    }

  private:
    int iFd_ = -1;
    std::string sHeld_;
};

/* An answer's lines, each split at its blanks. */
std::vector<std::vector<std::string>> Rows(const std::string &sAnswer)
{
    std::vector<std::vector<std::string>> aRows;
    std::istringstream stLines(sAnswer);
    for (std::string sLine; std::getline(stLines, sLine);) {
        std::istringstream stWords(sLine);
        aRows.emplace_back();
        for (std::string sWord; stWords >> sWord;)
            aRows.back().push_back(sWord);
    }
    return aRows;
}

/* The row whose column iCol is sValue; empty when there is none. */
std::vector<std::string> RowWith(const std::string &sAnswer, size_t iCol, const std::string &sValue)
{
    for (const std::vector<std::string> &aRow : Rows(sAnswer))
        if (aRow.size() > iCol && aRow[iCol] == sValue)
            return aRow;
    return {};
}

/* "127.0.0.1:PORT" of the local end of iFd, as the relay sees its peer. */
std::string LocalEnd(int iFd)
{
    struct sockaddr_in stAddr;
    socklen_t ulLen = sizeof stAddr;
    if (getsockname(iFd, (struct sockaddr *)&stAddr, &ulLen) != 0)
        return "";
    return "127.0.0.1:" + std::to_string(ntohs(stAddr.sin_port));
}

/* A server that answers every chain and counts the tests' own EXCSATs,
 * not the relay's checks. */
struct CountingServer {
    std::atomic<int> iServed{0};
    std::unique_ptr<RawServer> pstServer;
    std::string sAddr;
    void Start()
    {
        pstServer.reset(new RawServer([this](int iFd) {
            for (Bytes acSeg; ReadSegment(iFd, &acSeg, 60000);) {
                if (acSeg == Excsat())
                    ++iServed;
                if (!WriteAll(iFd, Dss(0x02, Get16(acSeg, 4), Ddm(0x1443, Ddm(0x1147, {0xC4, 0xC2})))))
                    return;
            }
        }));
        sAddr = "127.0.0.1:" + std::to_string(pstServer->Port());
    }
};

/* A requester's whole visit: true when a server answered it. */
bool Visit(int iPort)
{
    const int iFd = ConnectLoopback(iPort);
    Bytes acReply;
    const bool bServed = iFd >= 0 && Exchange(iFd, &acReply) && acReply.size() >= 10 && Get16(acReply, 8) == 0x1443;
    if (iFd >= 0)
        close(iFd);
    return bServed;
}


/* Two servers, A first, and a relay in front of both with its admin
 * socket in a folder of the test's own. */
class RelayAdminTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        char acDir[] = "/tmp/qelhost-admin.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(acDir));
        sDir_ = acDir;
        sPath_ = sDir_ + "/admin.sock";
        stA_.Start();
        stB_.Start();
    }
    void TearDown() override
    {
        pstRelay_.reset();
        for (const char *pzName : {"/admin.sock", "/relay.conf", "/file"})
            (void)unlink((sDir_ + pzName).c_str());
        (void)rmdir(sDir_.c_str());
    }
    /* The relay with the admin socket, both servers and aMore. */
    void StartRelay(std::vector<std::string> aMore = {})
    {
        std::vector<std::string> aOptions = {"--admin-socket", sPath_, "--server", stB_.sAddr, "--check-interval", "1"};
        aOptions.insert(aOptions.end(), aMore.begin(), aMore.end());
        pstRelay_.reset(new RelayRun(stA_.pstServer->Port(), aOptions));
        ASSERT_NE(0, pstRelay_->Port()) << pstRelay_->Stop(SIGKILL).sOut;
    }
    std::string Ask(const std::string &sCommand)
    {
        AdminClient stClient(sPath_);
        return stClient.Ask(sCommand);
    }

    std::string sDir_, sPath_;
    CountingServer stA_, stB_;
    std::unique_ptr<RelayRun> pstRelay_;
};

/* What an operator sees: the socket private to its owner; each open
 * connection with its peer, its server and the bytes each way exactly;
 * the servers with their state and open connections; the settings as a
 * configuration file spells them; the commands; an unknown one refused;
 * two commands sent at once answered in turn. */
TEST_F(RelayAdminTest, ShowsConnectionsServersAndSettings)
{
    StartRelay({"--drain", "3"});
    struct stat stFile;
    ASSERT_EQ(0, lstat(sPath_.c_str(), &stFile));
    EXPECT_TRUE(S_ISSOCK(stFile.st_mode));
    EXPECT_EQ(0600u, stFile.st_mode & 07777);

    const int iFd = ConnectLoopback(pstRelay_->Port());
    Bytes acReply;
    ASSERT_TRUE(Exchange(iFd, &acReply));
    const std::string sConns = Ask("show connections");
    ASSERT_FALSE(Rows(sConns).empty()) << sConns;
    EXPECT_EQ((std::vector<std::string>{"TOKEN", "PEER", "SERVER", "AGE", "TO-SERVER", "TO-REQUESTER"}),
              Rows(sConns)[0]);
    const std::vector<std::string> aConn = RowWith(sConns, 1, LocalEnd(iFd));
    ASSERT_EQ(6u, aConn.size()) << sConns;
    EXPECT_EQ(stA_.sAddr, aConn[2]);
    EXPECT_LT(-0.01, atof(aConn[3].c_str()));
    EXPECT_EQ(std::to_string(Excsat().size()), aConn[4]);
    EXPECT_EQ(std::to_string(acReply.size()), aConn[5]);

    const std::string sServers = Ask("show servers");
    const std::vector<std::string> aA = RowWith(sServers, 0, stA_.sAddr), aB = RowWith(sServers, 0, stB_.sAddr);
    ASSERT_EQ(6u, aA.size()) << sServers;
    ASSERT_EQ(6u, aB.size()) << sServers;
    EXPECT_EQ("up", aA[1]);
    EXPECT_EQ("1", aA[2]);
    EXPECT_EQ("0", aB[2]);

    const std::string sSettings = Ask("show settings");
    for (const std::string &sLine : std::vector<std::string>{"server = " + stA_.sAddr, "server = " + stB_.sAddr, "drain = 3",
                                     "admin-socket = " + sPath_, "check-interval = 1", "balance = first"})
        EXPECT_NE(std::string::npos, ("\n" + sSettings).find("\n" + sLine + "\n")) << sLine << "\n" << sSettings;
    std::istringstream stLines(sSettings);
    for (std::string sLine; std::getline(stLines, sLine);)
        EXPECT_TRUE(sLine[0] == '#' || sLine.find(" = ") != std::string::npos) << sLine;

    EXPECT_NE(std::string::npos, Ask("help").find("kill connection TOKEN"));
    EXPECT_EQ("error: unknown command \"show everything\"; \"help\" lists the commands\n", Ask("show everything"));
    AdminClient stBoth(sPath_);
    ASSERT_TRUE(stBoth.Send("show servers\nhelp\n"));
    EXPECT_EQ("SERVER", Rows(stBoth.Read())[0][0]);
    EXPECT_EQ("commands:\n", stBoth.Read().substr(0, 10));
    close(iFd);
}

/* A drained server takes no new requester and keeps the one it has; the
 * metrics show the state; enabled, it takes requesters again. */
TEST_F(RelayAdminTest, DrainKeepsOpenConnectionsAndSendsNewOnesElsewhere)
{
    StartRelay({"--metrics", "127.0.0.1:0"});
    const std::string sMetricsPort = pstRelay_->WaitFor("metrics on http://127\\.0\\.0\\.1:([0-9]+)/metrics");
    ASSERT_NE("", sMetricsPort);
    const int iFd = ConnectLoopback(pstRelay_->Port());
    ASSERT_TRUE(Exchange(iFd));
    ASSERT_EQ(1, stA_.iServed.load());

    EXPECT_EQ("server " + stA_.sAddr + " draining: no new connections; 1 open go on\n",
              Ask("drain server " + stA_.sAddr));
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(Visit(pstRelay_->Port()));
    EXPECT_EQ(3, stB_.iServed.load());
    EXPECT_TRUE(Exchange(iFd)) << "the drained server's open connection was cut";
    EXPECT_EQ(2, stA_.iServed.load());
    const std::vector<std::string> aA = RowWith(Ask("show servers"), 0, stA_.sAddr);
    ASSERT_EQ(6u, aA.size());
    EXPECT_EQ("draining", aA[1]);
    EXPECT_EQ("1", aA[2]);
    const std::string sScrape = ScrapeMetrics(std::stoi(sMetricsPort));
    EXPECT_NE(std::string::npos,
              sScrape.find("qelhost_relay_server_state{server=\"" + stA_.sAddr + "\",state=\"draining\"} 1\n"))
        << sScrape;

    EXPECT_EQ("server " + stA_.sAddr + " enabled\n", Ask("enable server " + stA_.sAddr));
    EXPECT_TRUE(Visit(pstRelay_->Port()));
    EXPECT_EQ(3, stA_.iServed.load());
    EXPECT_EQ(0u, Ask("drain server 127.0.0.1:1").find("error: no server 127.0.0.1:1 in the configuration"));
    close(iFd);
}

/* A disabled server's open connection goes on until --drain has passed,
 * then ends, told as the admin's doing; new requesters go elsewhere. */
TEST_F(RelayAdminTest, DisableEndsItsConnectionsAfterTheDrain)
{
    StartRelay({"--drain", "2"});
    const int iFd = ConnectLoopback(pstRelay_->Port());
    ASSERT_TRUE(Exchange(iFd));
    const long long llDisabled = SteadyMs();
    EXPECT_EQ("server " + stA_.sAddr + " disabled: no new connections; 1 open end within 2 s\n",
              Ask("disable server " + stA_.sAddr));
    EXPECT_TRUE(Visit(pstRelay_->Port()));
    EXPECT_EQ(1, stB_.iServed.load());
    EXPECT_TRUE(Exchange(iFd)) << "ended before the drain was over";
    EXPECT_LE(0, MsUntilClosed(iFd, 6000));
    const long long llEndedMs = SteadyMs() - llDisabled;
    EXPECT_LE(1900, llEndedMs);
    EXPECT_GE(4000, llEndedMs);
    EXPECT_NE("", pstRelay_->WaitFor(("conn ended after .* to 127\\.0\\.0\\.1 port [0-9]+: .*; ended by the admin: "
                                      "its server " + stA_.sAddr + " is disabled$").c_str()));
    const std::vector<std::string> aA = RowWith(Ask("show servers"), 0, stA_.sAddr);
    ASSERT_EQ(6u, aA.size());
    EXPECT_EQ("disabled", aA[1]);
    EXPECT_EQ("0", aA[2]);
    close(iFd);
}

/* A connection killed by its token: its requester sees the end at once,
 * the log says who ended it, the other connection goes on. */
TEST_F(RelayAdminTest, KillEndsOneConnection)
{
    StartRelay();
    const int iKilled = ConnectLoopback(pstRelay_->Port()), iOther = ConnectLoopback(pstRelay_->Port());
    ASSERT_TRUE(Exchange(iKilled));
    ASSERT_TRUE(Exchange(iOther));
    const std::vector<std::string> aRow = RowWith(Ask("show connections"), 1, LocalEnd(iKilled));
    ASSERT_EQ(6u, aRow.size());
    const std::string sToken = aRow[0];
    EXPECT_EQ("connection " + sToken + " killed\n", Ask("kill connection " + sToken));
    const long long llMs = MsUntilClosed(iKilled, 3000);
    EXPECT_LE(0, llMs);
    EXPECT_GE(1000, llMs);
    EXPECT_NE("", pstRelay_->WaitFor((" " + sToken + " relay: conn ended after .*; killed by the admin$").c_str()));
    EXPECT_TRUE(Exchange(iOther));
    EXPECT_EQ(0u, Ask("kill connection " + sToken).find("error: no open connection has the token"));
    EXPECT_EQ(6u, RowWith(Ask("show connections"), 1, LocalEnd(iOther)).size());
    close(iKilled);
    close(iOther);
}

/* `reload` answers with what the reload did, as SIGHUP's would; one that
 * cannot read the file says where it is wrong. */
TEST_F(RelayAdminTest, ReloadAnswersWhatItDid)
{
    const std::string sConf = sDir_ + "/relay.conf";
    auto fnWrite = [&sConf](const std::string &sText) { std::ofstream(sConf) << sText; };
    const std::string sBase = "listen = 0\nserver = " + stA_.sAddr + "\nadmin-socket = " + sPath_ + "\n";
    fnWrite(sBase + "drain = 3\n");
    pstRelay_.reset(new RelayRun(0, {"--config", sConf}));
    ASSERT_NE(0, pstRelay_->Port());
    fnWrite(sBase + "drain = 4\n");
    const std::string sReloaded = Ask("reload");
    EXPECT_EQ(0u, sReloaded.find("reloaded\n")) << sReloaded;
    EXPECT_NE(std::string::npos, sReloaded.find("applied: the drain (4 s)")) << sReloaded;
    EXPECT_NE(std::string::npos, Ask("show settings").find("\ndrain = 4\n"));

    fnWrite(sBase + "drain = soon\n");
    const RunResult stRun = RunHost({"relay-admin", sPath_, "reload"});
    EXPECT_EQ(1, stRun.iExit);
    EXPECT_EQ(0u, stRun.sOut.find("error: reload failed: ")) << stRun.sOut;
    EXPECT_NE(std::string::npos, stRun.sOut.find(sConf + ":4: ")) << stRun.sOut;
    EXPECT_NE(std::string::npos, Ask("show settings").find("\ndrain = 4\n"));
}

/* Another uid is kept out by the socket's mode; with the mode opened up
 * by mistake, by the relay's check of the peer, which tells it so and
 * logs it. */
TEST_F(RelayAdminTest, AnotherUidIsRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to run a client as another uid (65534)";
    StartRelay();
    /* The child: 0 when the connect was refused (bMode) or the relay's
     * answer refuses it, else a code that says what happened. */
    auto fnAsOther = [this](bool bMode) {
        const pid_t iPid = fork();
        if (iPid == 0) {
            if (setgid(65534) != 0 || setuid(65534) != 0)
                _exit(10);
            struct sockaddr_un stAddr;
            memset(&stAddr, 0, sizeof stAddr);
            stAddr.sun_family = AF_UNIX;
            memcpy(stAddr.sun_path, sPath_.c_str(), sPath_.size());
            const int iFd = socket(AF_UNIX, SOCK_STREAM, 0);
            const int iRc = connect(iFd, (struct sockaddr *)&stAddr, sizeof stAddr);
            if (bMode)
                _exit(iRc != 0 && errno == EACCES ? 0 : 11);
            if (iRc != 0)
                _exit(12);
            (void)!write(iFd, "help\n", 5);
            char acBuf[256] = {0};
            const char kWant[] = "error: uid 65534 may not use this socket";
            size_t ulGot = 0;
            for (ssize_t lRead; ulGot < sizeof acBuf - 1 && (lRead = read(iFd, acBuf + ulGot, sizeof acBuf - 1 - ulGot)) > 0;)
                ulGot += (size_t)lRead;
            _exit(memcmp(acBuf, kWant, sizeof kWant - 1) == 0 ? 0 : 13);
        }
        int iStatus = -1;
        (void)waitpid(iPid, &iStatus, 0);
        return WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1;
    };
    ASSERT_EQ(0, chmod(sDir_.c_str(), 0711)); /* the folder is no longer what keeps it out */
    EXPECT_EQ(0, fnAsOther(true));
    ASSERT_EQ(0, chmod(sPath_.c_str(), 0666));
    EXPECT_EQ(0, fnAsOther(false));
    EXPECT_NE("", pstRelay_->WaitFor("admin socket: refused uid 65534 \\(pid [0-9]+\\): only uid 0 and root may use it"));
    EXPECT_EQ("commands:\n", Ask("help").substr(0, 10));
}

/* Clients that hold the socket get nowhere: a line that never ends is
 * closed after its time, one that runs past the bound at once, a crowd
 * of silent clients makes room for a new one; meanwhile the socket
 * answers others and the relay relays. */
TEST_F(RelayAdminTest, ClientsThatHoldTheSocketStallNothing)
{
    StartRelay();
    std::vector<std::unique_ptr<AdminClient>> apSilent;
    for (int i = 0; i < 40; ++i)
        apSilent.emplace_back(new AdminClient(sPath_));
    AdminClient stPartial(sPath_);
    ASSERT_TRUE(stPartial.Send("show serv"));
    const long long llPartialFrom = SteadyMs();
    AdminClient stLong(sPath_);
    const std::string sMega(1 << 20, 'x');
    size_t ulSent = 0;
    for (ssize_t lSent; ulSent < sMega.size() &&
                        (lSent = send(stLong.Fd(), sMega.data() + ulSent, sMega.size() - ulSent, MSG_NOSIGNAL)) > 0;)
        ulSent += (size_t)lSent;
    EXPECT_LT(ulSent, sMega.size()) << "a line of 1 MiB was taken whole";
    EXPECT_TRUE(WaitForClose(stLong.Fd(), 3000));

    const long long llAsked = SteadyMs();
    EXPECT_EQ("SERVER", Rows(Ask("show servers"))[0].at(0));
    EXPECT_GE(1000, SteadyMs() - llAsked);
    EXPECT_TRUE(Visit(pstRelay_->Port()));
    EXPECT_EQ("error: closed to make room for a newer client\n", apSilent[0]->Read(1000));

    EXPECT_EQ("error: no whole line within 10 s; closing\n", stPartial.Read(15000));
    const long long llPartialMs = SteadyMs() - llPartialFrom;
    EXPECT_LE(9900, llPartialMs);
    EXPECT_GE(12000, llPartialMs);
    EXPECT_TRUE(WaitForClose(stPartial.Fd(), 1000));
}

/* The socket's file: at the start one left by a relay that was killed is
 * replaced, while one another relay serves, or a file of another kind,
 * makes the start fail and is left as it is; removed while the relay
 * runs, it is made again; a stop removes the relay's own. */
TEST_F(RelayAdminTest, TheSocketFileAtTheStart)
{
    const std::string sFile = sDir_ + "/file";
    std::ofstream(sFile) << "keep me\n";
    const std::string sServerPort = std::to_string(stA_.pstServer->Port());
    RunResult stRun = RunHost({"relay", "--admin-socket", sFile, "0", "127.0.0.1", sServerPort}, 20000);
    EXPECT_EQ(1, stRun.iExit);
    EXPECT_NE(std::string::npos,
              stRun.sOut.find("cannot serve the admin socket: " + sFile + " exists and is not a socket")) << stRun.sOut;
    std::ifstream stKept(sFile);
    EXPECT_EQ("keep me", std::string(std::istreambuf_iterator<char>(stKept), {}).substr(0, 7));

    {
        /* What a killed relay leaves: a socket file nobody serves. */
        const int iFd = socket(AF_UNIX, SOCK_STREAM, 0);
        struct sockaddr_un stAddr;
        memset(&stAddr, 0, sizeof stAddr);
        stAddr.sun_family = AF_UNIX;
        memcpy(stAddr.sun_path, sPath_.c_str(), sPath_.size());
        ASSERT_EQ(0, bind(iFd, (struct sockaddr *)&stAddr, sizeof stAddr));
        close(iFd);
    }
    StartRelay();
    EXPECT_EQ("commands:\n", Ask("help").substr(0, 10));

    stRun = RunHost({"relay", "--admin-socket", sPath_, "0", "127.0.0.1", sServerPort}, 20000);
    EXPECT_EQ(1, stRun.iExit);
    EXPECT_NE(std::string::npos, stRun.sOut.find("another process serves the socket " + sPath_)) << stRun.sOut;
    EXPECT_EQ("commands:\n", Ask("help").substr(0, 10)) << "the first relay's socket was taken";

    /* Removed (as a successor that took the path over and failed leaves
     * it): made again. */
    ASSERT_EQ(0, unlink(sPath_.c_str()));
    std::string sHelp;
    for (const long long llEnd = SteadyMs() + 3000; sHelp.empty() && SteadyMs() < llEnd; SleepMs(100))
        sHelp = Ask("help");
    EXPECT_EQ("commands:\n", sHelp.substr(0, 10)) << "the socket file was not made again";

    EXPECT_EQ(0, pstRelay_->Stop(SIGTERM).iExit);
    struct stat stGone;
    EXPECT_NE(0, lstat(sPath_.c_str(), &stGone)) << "the socket file stayed after the stop";
}

/* relay-admin: the answer on the output, exit 0; an error answer, exit
 * 1; no relay there, exit 1 with the reason on the error stream; a
 * command line that is wrong, exit 2. */
TEST_F(RelayAdminTest, RelayAdminExitStatus)
{
    StartRelay();
    const struct {
        std::vector<std::string> aArgs;
        int iExit;
        std::string sOutStart, sErrHas;
    } kCases[] = {
        {{"relay-admin", sPath_, "show", "servers"}, 0, "SERVER ", ""},
        {{"relay-admin", sPath_, "enable", "server", stA_.sAddr}, 0, "server " + stA_.sAddr + " enabled\n", ""},
        {{"relay-admin", sPath_, "show", "nothing"}, 1, "error: unknown command \"show nothing\"", ""},
        {{"relay-admin", sDir_ + "/none.sock", "help"}, 1, "", "relay-admin: cannot connect to " + sDir_ + "/none.sock"},
        {{"relay-admin", sPath_}, 2, "", "too few operands"},
        {{"relay-admin", sPath_, "show\nservers"}, 2, "", "COMMAND is one line"},
    };
    for (const auto &stCase : kCases) {
        const RunResult stRun = RunHostApart(stCase.aArgs);
        EXPECT_EQ(stCase.iExit, stRun.iExit) << stCase.aArgs.back() << ": " << stRun.sOut << stRun.sErr;
        EXPECT_EQ(0u, stRun.sOut.find(stCase.sOutStart)) << stRun.sOut;
        EXPECT_NE(std::string::npos, stRun.sErr.find(stCase.sErrHas)) << stRun.sErr;
        if (stCase.iExit == 0) {
            EXPECT_NE("\n\n", stRun.sOut.substr(stRun.sOut.size() - 2)) << "the answer's empty line was printed";
        }
    }
}

} // namespace
} // namespace hostkit
