/*
 * Serving side: QSckAccpt and the endpoint's shared listener, on real
 * loopback sockets.  Every QSckAccpt runs on a thread of its own (Acceptor),
 * so a call that blocks where it should return is freed and reported
 * instead of hanging the program.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <grp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fault.h"
#include "support/peer.h"

namespace {

constexpr int kWaitMs = 10000;
constexpr QSOCKET kAllOnes = 0xFFFFFFFFu;
const char kLocalName[] = "DBSERVER";

using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point tStart)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - tStart).count();
}

/* Holds threads until Open, so that they start their calls together. */
class Gate {
  public:
    void Wait()
    {
        std::unique_lock<std::mutex> stLock(mtx_);
        cv_.wait(stLock, [this] { return bOpen_; });
    }
    void Open()
    {
        std::lock_guard<std::mutex> stLock(mtx_);
        bOpen_ = true;
        cv_.notify_all();
    }

  private:
    std::mutex mtx_;
    std::condition_variable cv_;
    bool bOpen_ = false;
};

/* The master section taken without blocking: a section that a failed call
 * left held must show as a failure, not as a hang.  The runtime's word is
 * 0 when free and 1 when owned; RelSem gives it back the runtime's way. */
bool TryEnterMaster(int iMs)
{
    Clock::time_point tStart = Clock::now();
    for (;;) {
        QELCRITSECT iFree = 0;
        if (__atomic_compare_exchange_n(&stMasterSem, &iFree, 1, false, __ATOMIC_ACQUIRE,
                                        __ATOMIC_RELAXED))
            return true;
        if (MsSince(tStart) >= iMs)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

bool MasterFree()
{
    return __atomic_load_n(&stMasterSem, __ATOMIC_ACQUIRE) == 0;
}

/* The endpoint as the module left it, read under the master section: the
 * listener is made under it while other threads are running. */
bool Snapshot(const SckProtoEnv &stProto, SckProtoEnv *pstCopy)
{
    if (!TryEnterMaster(kWaitMs))
        return false;
    *pstCopy = stProto;
    RelSem();
    return true;
}

/* The port of the endpoint's listener once it exists, or -1. */
int WaitListening(const SckProtoEnv &stProto, int iMs = kWaitMs)
{
    Clock::time_point tStart = Clock::now();
    SckProtoEnv stNow;
    while (MsSince(tStart) < iMs) {
        if (Snapshot(stProto, &stNow) && stNow.iAccptCnt == 1)
            return peer::ListenerPort(stNow);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return -1;
}

/* Whether a bind to the wildcard address at iPort succeeds now, as the
 * listener's bind would (ports held in the closing wait count as taken). */
bool PortFree(int iPort)
{
    int iFd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in stAddr;
    memset(&stAddr, 0, sizeof stAddr);
    stAddr.sin_family = AF_INET;
    stAddr.sin_addr.s_addr = htonl(INADDR_ANY);
    stAddr.sin_port = htons((uint16_t)iPort);
    bool bFree = bind(iFd, (struct sockaddr *)&stAddr, sizeof stAddr) == 0;
    close(iFd);
    return bFree;
}

/* A port nobody holds: the system picks one for a scratch socket that is
 * closed again at once.  Each test takes its own: a port is never reused. */
int FreePort()
{
    int iFd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in stAddr;
    memset(&stAddr, 0, sizeof stAddr);
    stAddr.sin_family = AF_INET;
    socklen_t ulLen = sizeof stAddr;
    int iPort = -1;
    if (bind(iFd, (struct sockaddr *)&stAddr, sizeof stAddr) == 0 &&
        getsockname(iFd, (struct sockaddr *)&stAddr, &ulLen) == 0)
        iPort = ntohs(stAddr.sin_port);
    close(iFd);
    return iPort;
}

/* The iNth TCP service of the services database (in file order) whose port
 * lies above the privileged ports and below the system's own picks and is
 * free; false when there are not that many. */
bool FreeService(int iNth, std::string *psName, int *piPort)
{
    std::ifstream stFile("/etc/services");
    std::set<int> setSeen;
    std::string sLine;
    while (std::getline(stFile, sLine)) {
        char acName[64];
        int iPort = 0;
        char acProto[8];
        if (sscanf(sLine.c_str(), "%63s %d/%7s", acName, &iPort, acProto) != 3 ||
            strcmp(acProto, "tcp") != 0 || acName[0] == '#')
            continue;
        if (iPort < 1024 || iPort >= 32768 || !setSeen.insert(iPort).second || !PortFree(iPort))
            continue;
        if (iNth-- == 0) {
            *psName = acName;
            *piPort = iPort;
            return true;
        }
    }
    return false;
}

/* A raw client that connects from the loopback address pzSource. */
int ConnectFrom(const char *pzSource, int iPort)
{
    int iFd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in stAddr;
    memset(&stAddr, 0, sizeof stAddr);
    stAddr.sin_family = AF_INET;
    stAddr.sin_addr.s_addr = inet_addr(pzSource);
    if (bind(iFd, (struct sockaddr *)&stAddr, sizeof stAddr) != 0) {
        close(iFd);
        return -1;
    }
    stAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    stAddr.sin_port = htons((uint16_t)iPort);
    if (connect(iFd, (struct sockaddr *)&stAddr, sizeof stAddr) != 0) {
        close(iFd);
        return -1;
    }
    return iFd;
}

/* The module's transfers block without limit; in a test they must not. */
void BoundWaits(QSOCKET tSocket)
{
    struct timeval stTime = {kWaitMs / 1000, 0};
    setsockopt((int)tSocket, SOL_SOCKET, SO_RCVTIMEO, &stTime, sizeof stTime);
    setsockopt((int)tSocket, SOL_SOCKET, SO_SNDTIMEO, &stTime, sizeof stTime);
}

/* A ProtoExtraInfo whose every byte but the port text is a pattern, so
 * that any write the module makes outside its fields shows. */
ProtoExtraInfo Prefilled(const std::string &sTpName)
{
    ProtoExtraInfo stInfo;
    memset(&stInfo, 0x5A, sizeof stInfo);
    memset(stInfo.ebTpName, 0, sizeof stInfo.ebTpName);
    memcpy(stInfo.ebTpName, sTpName.data(), std::min(sTpName.size(), sizeof stInfo.ebTpName));
    return stInfo;
}

/* The lowest descriptor free now: the same before and after a failed call
 * when the call leaked nothing. */
int LowestFreeFd()
{
    int iFd = dup(0);
    close(iFd);
    return iFd;
}

/* One QSckAccpt on a thread of its own. */
class Acceptor {
  public:
    Acceptor(SckProtoEnv *pstProto, const ProtoExtraInfo &stInfo, const char *pzLocalName = kLocalName,
             Gate *pstGate = nullptr)
        : pstProto_(pstProto), sLocal_(pzLocalName)
    {
        memcpy(&stConn.info, &stInfo, sizeof stInfo);
        memset(acRemote, '#', sizeof acRemote);
        th_ = std::thread([this, pstGate] {
            if (pstGate != nullptr)
                pstGate->Wait();
            iResult_ = QSckAccpt(pstProto_, &stConn.env, sLocal_.c_str(), acRemote, &stConn.info);
            bDone_.store(true, std::memory_order_release);
        });
    }
    ~Acceptor() { Finish(); }
    Acceptor(const Acceptor &) = delete;
    Acceptor &operator=(const Acceptor &) = delete;

    /* The call's result.  A call still blocked after iMs is freed with a
     * connection of the test's own and reported as a failure. */
    int Finish(int iMs = kWaitMs)
    {
        if (!th_.joinable())
            return iResult_;
        if (!WaitDone(iMs)) {
            ADD_FAILURE() << "QSckAccpt did not return within " << iMs << " ms";
            SckProtoEnv stNow;
            int iKick = -1;
            if (Snapshot(*pstProto_, &stNow) && stNow.iAccptCnt == 1)
                iKick = peer::ConnectRaw(peer::ListenerPort(stNow));
            if (!WaitDone(kWaitMs)) {
                fprintf(stderr, "QSckAccpt blocked beyond recovery\n");
                abort();
            }
            if (iKick >= 0)
                close(iKick);
        }
        th_.join();
        return iResult_;
    }

    bool Done() const { return bDone_.load(std::memory_order_acquire); }

    peer::Conn stConn;
    char acRemote[80];

  private:
    bool WaitDone(int iMs)
    {
        Clock::time_point tStart = Clock::now();
        while (!Done() && MsSince(tStart) < iMs)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return Done();
    }

    SckProtoEnv *pstProto_;
    std::string sLocal_;
    std::atomic<bool> bDone_{false};
    int iResult_ = 1;
    std::thread th_; /* last: the thread starts once everything else exists */
};

class AcceptTest : public ::testing::Test {
  protected:
    void TearDown() override { QSckClose(&stProto, nullptr); }

    /* What every failure with text leaves: the connection released, the
     * holds naming the step, and neither name nor protocol info written. */
    void ExpectFailed(Acceptor &stAcc, const ProtoExtraInfo &stBefore, const char *pzErr1,
                      const char *pzErr2, QSOCKET tSocketAfter = 0)
    {
        EXPECT_EQ(QSCK_FAILED, stAcc.Finish());
        const SckConnEnv &stEnv = stAcc.stConn.env;
        EXPECT_EQ(tSocketAfter, stEnv.tSocket);
        EXPECT_EQ(nullptr, stEnv.pvPkt);
        EXPECT_EQ(0, stEnv.iPktLen);
        auto prErr = peer::Errors(&stAcc.stConn.env);
        if (pzErr1 != nullptr) {
            EXPECT_EQ(pzErr1, prErr.first);
        } else {
            EXPECT_FALSE(prErr.first.empty());
        }
        EXPECT_EQ(pzErr2, prErr.second);
        EXPECT_EQ(std::string(sizeof stAcc.acRemote, '#'),
                  std::string(stAcc.acRemote, sizeof stAcc.acRemote));
        EXPECT_EQ(0, memcmp(&stBefore, &stAcc.stConn.info, sizeof stBefore));
        EXPECT_TRUE(MasterFree());
    }

    /* A QSckAccpt that listens and takes one raw client; the client's
     * descriptor, or -1. */
    int AcceptOne(Acceptor &stAcc)
    {
        int iPort = WaitListening(stProto);
        int iClient = iPort > 0 ? peer::ConnectRaw(iPort) : -1;
        EXPECT_GE(iClient, 0) << "no listener to connect to";
        EXPECT_EQ(0, stAcc.Finish());
        if (iClient >= 0) {
            EXPECT_EQ(peer::LocalToken(iClient), stAcc.stConn.info.pCrrTkn);
        }
        return iClient;
    }

    fault::Scope stFaults;
    SckProtoEnv stProto{};
};

/* ---- Success ------------------------------------------------------------ */

TEST_F(AcceptTest, AcceptsAndWritesNamesAndToken)
{
    const char *pzLong = "DBSERVER-OF-THE-ACCOUNTS-DEPARTMENT";
    const ProtoExtraInfo stBefore = Prefilled("65536");
    Acceptor stAcc(&stProto, stBefore, pzLong);
    int iPort = WaitListening(stProto);
    ASSERT_GT(iPort, 0);
    /* From an address other than 127.0.0.1, so the token shows the address
     * really is the peer's; the system's port is above 32767, so the port
     * part must still be 4 digits. */
    int iClient = ConnectFrom("127.1.2.3", iPort);
    ASSERT_GE(iClient, 0);
    ASSERT_EQ(0, stAcc.Finish());

    const ProtoExtraInfo &stInfo = stAcc.stConn.info;
    std::string sToken = peer::LocalToken(iClient);
    EXPECT_EQ(0, sToken.compare(0, 9, "7F010203.")) << sToken;
    EXPECT_EQ(sToken, std::string(stInfo.pCrrTkn));
    EXPECT_EQ(13, stInfo.siCrrLen);
    EXPECT_STREQ(pzLong, stAcc.acRemote);
    EXPECT_STREQ("DBSERVER-", stInfo.pzSrvName);

    /* Nothing else of the info is written: not beyond the 10 bytes of the
     * server name, not beyond the token's terminator. */
    ProtoExtraInfo stWant;
    memcpy(&stWant, &stBefore, sizeof stWant);
    memcpy(stWant.pzSrvName, "DBSERVER-", 10);
    stWant.siCrrLen = 13;
    memcpy(stWant.pCrrTkn, sToken.c_str(), 14);
    EXPECT_EQ(0, memcmp(&stWant, &stInfo, sizeof stWant));

    const SckConnEnv &stEnv = stAcc.stConn.env;
    EXPECT_TRUE(peer::IsOpen((int)stEnv.tSocket));
    EXPECT_EQ(sToken, peer::PeerToken((int)stEnv.tSocket));
    EXPECT_NE(nullptr, stEnv.pvPkt);
    EXPECT_EQ(0, stEnv.iPktLen);
    EXPECT_EQ(std::make_pair(std::string(), std::string()), peer::Errors(&stAcc.stConn.env));
    EXPECT_EQ(1, stProto.iAccptCnt);
    EXPECT_TRUE(peer::IsOpen((int)stProto.tListen));
    close(iClient);
}

/* The port text is read only by the call that makes the listener: a later
 * call with another text accepts on the first port and looks nothing up. */
TEST_F(AcceptTest, LaterCallKeepsTheFirstPort)
{
    Acceptor stFirst(&stProto, Prefilled("65536"));
    int iPort = WaitListening(stProto);
    int iClient1 = AcceptOne(stFirst);
    ASSERT_GE(iClient1, 0);
    EXPECT_EQ(1, fault::Calls(fault::kGetservbyname));

    const ProtoExtraInfo stBefore = Prefilled("nosuchservice");
    Acceptor stSecond(&stProto, stBefore, "SRV");
    int iClient2 = AcceptOne(stSecond);
    ASSERT_GE(iClient2, 0);
    EXPECT_EQ(iPort, WaitListening(stProto));
    EXPECT_EQ(1, fault::Calls(fault::kGetservbyname));
    EXPECT_EQ(1, fault::Calls(fault::kSocket));
    EXPECT_EQ(1, fault::Calls(fault::kListen));
    EXPECT_EQ(2, fault::Calls(fault::kAccept));
    /* A short name: its terminator is the last byte written there. */
    EXPECT_EQ(0, memcmp(stSecond.stConn.info.pzSrvName, "SRV\0\x5A\x5A\x5A\x5A\x5A\x5A", 10));
    EXPECT_STREQ("SRV", stSecond.acRemote);
    EXPECT_EQ('#', stSecond.acRemote[4]);
    close(iClient1);
    close(iClient2);
}

/* ---- The port text of the listener -------------------------------------- */

enum class PortFrom {
    kService,   /* a TCP service of the database with a free port */
    kFreePort,  /* a free port number, written between prefix and suffix */
    kTopPort,   /* 65535 */
    kSystem,    /* whatever the system picks */
    kNone,      /* no listener: the lookup fails */
};

struct PortRow {
    const char *pzName;
    PortFrom eFrom;
    const char *pzPrefix; /* or the whole text when there is no number */
    const char *pzSuffix;
    int iOffset;          /* added to the free port number in the text */
    bool bFullField;      /* blanks to the 64th byte, which is an 'X' */
};

const PortRow g_astPortRows[] = {
    {"ServiceName", PortFrom::kService, "", "", 0, false},
    /* Only 63 bytes count and trailing blanks go: the name is found. */
    {"ServiceNameFillingTheField", PortFrom::kService, "", "", 1, true},
    {"Number", PortFrom::kFreePort, "", "", 0, false},
    {"DigitsThenLetters", PortFrom::kFreePort, "", "ab", 0, false},
    {"LeadingBlank", PortFrom::kFreePort, " ", "", 0, false},
    {"PlusSign", PortFrom::kFreePort, "+", "", 0, false},
    /* Only the low 16 bits of the value count. */
    {"Above16Bits", PortFrom::kFreePort, "", "", 65536, false},
    {"MinusOne", PortFrom::kTopPort, "-1", "", 0, false},
    /* Not 0 when tested, 0 once cut to 16 bits: the system picks. */
    {"TwoToThe16", PortFrom::kSystem, "65536", "", 0, false},
    /* Beyond the int range the value is held at the end it passed, on
     * both targets: INT_MAX is port 65535, INT_MIN passes the zero test
     * and is port 0 once cut.  (Wrapped, the first would be port 0 and
     * fail, the next two 0 and 1, the last two 65535 and 1.) */
    {"BeyondIntMax", PortFrom::kTopPort, "2147483648", "", 0, false},
    {"TwoToThe32", PortFrom::kTopPort, "4294967296", "", 0, false},
    {"TwoToThe32PlusOne", PortFrom::kTopPort, "4294967297", "", 0, false},
    {"Beyond64Bits", PortFrom::kTopPort, "18446744073709551617", "", 0, false},
    {"BelowIntMin", PortFrom::kSystem, "-2147483649", "", 0, false},
    {"FarBelowIntMin", PortFrom::kSystem, "-4294967295", "", 0, false},
    {"Zero", PortFrom::kNone, "0", "", 0, false},
    {"Empty", PortFrom::kNone, "", "", 0, false},
    {"Blanks", PortFrom::kNone, "    ", "", 0, false},
    {"NotAService", PortFrom::kNone, "nosuchservice", "", 0, false},
};

class ListenPortTest : public AcceptTest, public ::testing::WithParamInterface<PortRow> {};

TEST_P(ListenPortTest, ListensWhereThePortTextSays)
{
    const PortRow &stRow = GetParam();
    std::string sText = stRow.pzPrefix;
    int iWant = 0;
    std::unique_ptr<peer::FixedPortLock> pLock;
    switch (stRow.eFrom) {
    case PortFrom::kService: {
        std::string sService;
        ASSERT_TRUE(FreeService(stRow.iOffset, &sService, &iWant)) << "no free TCP service";
        sText = sService;
        break;
    }
    case PortFrom::kFreePort:
        iWant = FreePort();
        ASSERT_GT(iWant, 0);
        sText += std::to_string(iWant + stRow.iOffset) + stRow.pzSuffix;
        break;
    case PortFrom::kTopPort:
        pLock.reset(new peer::FixedPortLock(65535));
        iWant = 65535;
        if (!PortFree(iWant))
            GTEST_SKIP() << "port 65535 is in use on this machine";
        break;
    case PortFrom::kSystem:
    case PortFrom::kNone:
        break;
    }
    if (stRow.bFullField) {
        sText.resize(QSCK_TPNAME_SIZE - 1, ' ');
        sText += 'X';
    }
    SCOPED_TRACE("port text \"" + sText + "\"");
    const ProtoExtraInfo stBefore = Prefilled(sText);
    Acceptor stAcc(&stProto, stBefore);

    if (stRow.eFrom == PortFrom::kNone) {
        ExpectFailed(stAcc, stBefore, nullptr, "  Getservbyname");
        EXPECT_EQ(0, stProto.iAccptCnt);
        EXPECT_EQ(0u, stProto.tListen);
        EXPECT_EQ(1, fault::Calls(fault::kClose)); /* the half-made listener */
        EXPECT_EQ(0, fault::Calls(fault::kBind));
        return;
    }
    int iPort = WaitListening(stProto);
    if (iWant != 0) {
        EXPECT_EQ(iWant, iPort);
    } else {
        /* Bound to port 0: the system picks from its local port range. */
        int iLow = 0, iHigh = 0;
        std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> iLow >> iHigh;
        EXPECT_GE(iPort, iLow);
        EXPECT_LE(iPort, iHigh);
    }
    int iClient = AcceptOne(stAcc);
    ASSERT_GE(iClient, 0);
    /* The client closes first: the closing wait stays on its side and the
     * fixed port is free again at once for the next run. */
    close(iClient);
    peer::Drain((int)stAcc.stConn.env.tSocket, 2000);
}

INSTANTIATE_TEST_SUITE_P(Rows, ListenPortTest, ::testing::ValuesIn(g_astPortRows),
                         [](const ::testing::TestParamInfo<PortRow> &stInfo) {
                             return std::string(stInfo.param.pzName);
                         });

/* ---- Failures while the listener is made -------------------------------- */

TEST_F(AcceptTest, PortTakenFailsBind)
{
    peer::Listener stTaken;
    const ProtoExtraInfo stBefore = Prefilled(std::to_string(stTaken.Port()));
    int iFreeFd = LowestFreeFd();
    Acceptor stAcc(&stProto, stBefore);
    ExpectFailed(stAcc, stBefore, "Address already in use.", "  Bind");
    EXPECT_EQ(0, stProto.iAccptCnt);
    EXPECT_EQ(0u, stProto.tListen);
    EXPECT_EQ(1, fault::Calls(fault::kClose));
    EXPECT_EQ(iFreeFd, LowestFreeFd());
}

/* No address-reuse option: a port held only by a connection in its closing
 * wait cannot be listened on again. */
TEST_F(AcceptTest, PortInClosingWaitFailsBind)
{
    int iPort = FreePort();
    ASSERT_GT(iPort, 0);
    {
        Acceptor stAcc(&stProto, Prefilled(std::to_string(iPort)));
        int iClient = AcceptOne(stAcc);
        ASSERT_GE(iClient, 0);
        /* The server closes first, so its end waits in the closing state. */
        QSckClose(&stProto, &stAcc.stConn.env);
        peer::Drain(iClient, 2000);
        close(iClient);
    }
    const ProtoExtraInfo stBefore = Prefilled(std::to_string(iPort));
    Acceptor stAgain(&stProto, stBefore);
    ExpectFailed(stAgain, stBefore, "Address already in use.", "  Bind");
    EXPECT_EQ(0, stProto.iAccptCnt);
}

/* Bind below the first unprivileged port, by a child that has given up
 * root: the system refuses with EACCES, which has no text of its own. */
TEST_F(AcceptTest, PrivilegedPortWithoutPrivilegeFailsBind)
{
    int iFirstFree = 1024;
    std::ifstream("/proc/sys/net/ipv4/ip_unprivileged_port_start") >> iFirstFree;
    int iPort = -1;
    for (int i = std::min(iFirstFree, 1024) - 1; i >= 900 && iPort < 0; --i)
        if (PortFree(i))
            iPort = i;
    if (iPort < 0)
        GTEST_SKIP() << "no free privileged port from 900 up (first unprivileged: " << iFirstFree
                     << ")";

    pid_t iPid = fork();
    ASSERT_GE(iPid, 0);
    if (iPid == 0) {
        alarm(20); /* a bind that wrongly succeeds would wait in accept */
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
            _exit(10);
        SckProtoEnv stP{};
        SckConnEnv stE{};
        ProtoExtraInfo stI = peer::InfoWithPort(iPort);
        char acRemote[32] = "";
        if (QSckAccpt(&stP, &stE, kLocalName, acRemote, &stI) != QSCK_FAILED)
            _exit(11);
        char acErr1[QSCK_HOLD_SIZE], acErr2[QSCK_HOLD_SIZE];
        QSckError(&stE, acErr1, acErr2);
        if (strcmp(acErr1, "Bind Returned 13.") != 0)
            _exit(12);
        if (strcmp(acErr2, "  Bind") != 0)
            _exit(13);
        if (stP.iAccptCnt != 0 || stP.tListen != 0)
            _exit(14);
        if (stE.tSocket != 0 || stE.pvPkt != nullptr || acRemote[0] != '\0')
            _exit(15);
        _exit(0);
    }
    int iStatus = 0;
    Clock::time_point tStart = Clock::now();
    while (waitpid(iPid, &iStatus, WNOHANG) == 0) {
        if (MsSince(tStart) > 30000) {
            kill(iPid, SIGKILL);
            waitpid(iPid, &iStatus, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(WIFEXITED(iStatus)) << "child ended by signal " << WTERMSIG(iStatus);
    /* 10 privileges not dropped, 11 result, 12 message, 13 step, 14
     * endpoint, 15 connection or name. */
    EXPECT_EQ(0, WEXITSTATUS(iStatus)) << "port " << iPort;
}

TEST_F(AcceptTest, AllocationFailureDoesNoListenerWork)
{
    fault::Fail(fault::kQelMalloc, 1, 0, ENOMEM);
    const ProtoExtraInfo stBefore = Prefilled("65536");
    Acceptor stAcc(&stProto, stBefore);
    ExpectFailed(stAcc, stBefore, "No buffer space available.", "  Connect");
    EXPECT_EQ(0, fault::Calls(fault::kSocket));
    EXPECT_EQ(0, fault::Calls(fault::kAccept));
    EXPECT_EQ(0, stProto.iAccptCnt);
    EXPECT_EQ(0u, stProto.tListen);
}

struct StepFault {
    const char *pzName;
    fault::Call eCall;
    int iNth;
    int iResult;
    int iErrno;
    const char *pzErr1;
    const char *pzErr2;
    QSOCKET tListenAfter;
};

/* Each step of making the listener, failing in turn.  The steps in the
 * order they are made: none after the failing one may run. */
const fault::Call g_aeSteps[] = {fault::kSocket, fault::kSetsockopt, fault::kBind, fault::kListen,
                                 fault::kAccept};

const StepFault g_astStepFaults[] = {
    {"Socket", fault::kSocket, 1, -1, EMFILE, "Socket Returned 24.", "  Socket", kAllOnes},
    {"KeepAlive", fault::kSetsockopt, 1, -1, ENOPROTOOPT, "Protocol not available.",
     "  Setsockopt", 0},
    {"ReceiveBuffer", fault::kSetsockopt, 2, -1, ENOBUFS, "No buffer space available.",
     "  Setsockopt", 0},
    {"SendBuffer", fault::kSetsockopt, 3, -1, EINVAL, "Setsockopt Returned 22.", "  Setsockopt",
     0},
    {"Bind", fault::kBind, 1, -1, EADDRNOTAVAIL, "Can not assign requested address.", "  Bind", 0},
    /* Any non-zero result of bind is a failure. */
    {"BindPositive", fault::kBind, 1, 1, EACCES, "Bind Returned 13.", "  Bind", 0},
    {"Listen", fault::kListen, 1, -1, EADDRINUSE, "Address already in use.", "  Listen", 0},
};

class ListenerStepTest : public AcceptTest, public ::testing::WithParamInterface<StepFault> {};

TEST_P(ListenerStepTest, FailureReleasesAllAndNextCallRetries)
{
    const StepFault &stRow = GetParam();
    fault::Fail(stRow.eCall, stRow.iNth, stRow.iResult, stRow.iErrno);
    const ProtoExtraInfo stBefore = Prefilled("65536");
    int iFreeFd = LowestFreeFd();
    {
        Acceptor stAcc(&stProto, stBefore);
        ExpectFailed(stAcc, stBefore, stRow.pzErr1, stRow.pzErr2);
    }
    EXPECT_EQ(0, stProto.iAccptCnt);
    EXPECT_EQ(stRow.tListenAfter, stProto.tListen);
    EXPECT_EQ(stRow.eCall == fault::kSocket ? 0 : 1, fault::Calls(fault::kClose));
    EXPECT_EQ(iFreeFd, LowestFreeFd()) << "a descriptor leaked";
    EXPECT_EQ(stRow.iNth, fault::Calls(stRow.eCall));
    const fault::Call *peLater = std::find(std::begin(g_aeSteps), std::end(g_aeSteps), stRow.eCall);
    for (++peLater; peLater != std::end(g_aeSteps); ++peLater)
        EXPECT_EQ(0, fault::Calls(*peLater)) << "step " << *peLater << " ran after the failure";

    /* The endpoint is back without listener and the section is free: the
     * next call makes the whole listener again. */
    Acceptor stRetry(&stProto, Prefilled("65536"));
    int iClient = AcceptOne(stRetry);
    EXPECT_EQ(2, fault::Calls(fault::kSocket));
    EXPECT_EQ(1, stProto.iAccptCnt);
    if (iClient >= 0)
        close(iClient);
}

INSTANTIATE_TEST_SUITE_P(Steps, ListenerStepTest, ::testing::ValuesIn(g_astStepFaults),
                         [](const ::testing::TestParamInfo<StepFault> &stInfo) {
                             return std::string(stInfo.param.pzName);
                         });

/* ---- After the listener exists ------------------------------------------ */

/* A failed accept releases only the connection; the endpoint goes on
 * serving. */
TEST_F(AcceptTest, AcceptFailureKeepsTheListener)
{
    fault::FailNth(fault::kAccept, 1, ECONNABORTED);
    const ProtoExtraInfo stBefore = Prefilled("65536");
    {
        Acceptor stAcc(&stProto, stBefore);
        ExpectFailed(stAcc, stBefore, "Software caused connection abort.", "  Accept", kAllOnes);
    }
    EXPECT_EQ(1, stProto.iAccptCnt);
    EXPECT_TRUE(peer::IsOpen((int)stProto.tListen));
    EXPECT_EQ(0, fault::Calls(fault::kClose));

    Acceptor stNext(&stProto, Prefilled("65536"));
    int iClient = AcceptOne(stNext);
    ASSERT_GE(iClient, 0);
    EXPECT_EQ(1, fault::Calls(fault::kListen));
    close(iClient);
}

/* The peer's address unreadable: -1 without text, the connection kept
 * open, the names written, the token and its length left as they were. */
TEST_F(AcceptTest, PeerAddressFailureKeepsConnection)
{
    fault::FailNth(fault::kGetpeername, 1, ENOTCONN);
    const ProtoExtraInfo stBefore = Prefilled("65536");
    Acceptor stAcc(&stProto, stBefore, "DBSERVER-OF-THE-ACCOUNTS-DEPARTMENT");
    int iPort = WaitListening(stProto);
    ASSERT_GT(iPort, 0);
    int iClient = peer::ConnectRaw(iPort);
    ASSERT_GE(iClient, 0);
    EXPECT_EQ(QSCK_NO_TEXT, stAcc.Finish());

    EXPECT_EQ(std::make_pair(std::string(), std::string()), peer::Errors(&stAcc.stConn.env));
    const SckConnEnv &stEnv = stAcc.stConn.env;
    EXPECT_TRUE(peer::IsOpen((int)stEnv.tSocket));
    EXPECT_EQ(peer::LocalToken(iClient), peer::PeerToken((int)stEnv.tSocket));
    EXPECT_NE(nullptr, stEnv.pvPkt);
    EXPECT_STREQ("DBSERVER-OF-THE-ACCOUNTS-DEPARTMENT", stAcc.acRemote);
    /* Only the 10 bytes of the server name change: the long name spills
     * into neither the token's length nor the token. */
    ProtoExtraInfo stWant;
    memcpy(&stWant, &stBefore, sizeof stWant);
    memcpy(stWant.pzSrvName, "DBSERVER-", 10);
    EXPECT_EQ(0, memcmp(&stWant, &stAcc.stConn.info, sizeof stWant));
    EXPECT_EQ(1, stProto.iAccptCnt);
    close(iClient);
}

/* A listening socket that stops working is not replaced: every later call
 * fails at the accept until the host releases the endpoint. */
TEST_F(AcceptTest, BrokenListenerIsNotRebuiltUntilReleased)
{
    Acceptor stWaiting(&stProto, Prefilled("65536"));
    int iPort = WaitListening(stProto);
    ASSERT_GT(iPort, 0);
    QSOCKET tListen = stProto.tListen;
    /* Shutting the listener down also frees the thread waiting in it: the
     * way a host stops its servers. */
    ASSERT_EQ(0, shutdown((int)tListen, SHUT_RDWR));
    EXPECT_EQ(QSCK_FAILED, stWaiting.Finish());
    EXPECT_EQ("  Accept", peer::Errors(&stWaiting.stConn.env).second);

    for (int i = 0; i < 2; ++i) {
        const ProtoExtraInfo stBefore = Prefilled("65536");
        Acceptor stLater(&stProto, stBefore);
        ExpectFailed(stLater, stBefore, nullptr, "  Accept", kAllOnes);
    }
    EXPECT_EQ(1, stProto.iAccptCnt);
    EXPECT_EQ(tListen, stProto.tListen);
    EXPECT_EQ(1, fault::Calls(fault::kSocket));
    EXPECT_EQ(1, fault::Calls(fault::kListen));
    EXPECT_EQ(3, fault::Calls(fault::kAccept));

    EXPECT_EQ(0, QSckClose(&stProto, nullptr));
    Acceptor stFresh(&stProto, Prefilled("65536"));
    int iClient = AcceptOne(stFresh);
    EXPECT_EQ(2, fault::Calls(fault::kListen));
    if (iClient >= 0)
        close(iClient);
}

TEST_F(AcceptTest, CloseReleasesListenerAndNextCallMakesANewOne)
{
    Acceptor stFirst(&stProto, Prefilled("65536"));
    int iPort = WaitListening(stProto);
    int iClient1 = AcceptOne(stFirst);
    ASSERT_GE(iClient1, 0);
    QSOCKET tOld = stProto.tListen;

    EXPECT_EQ(0, QSckClose(&stProto, nullptr));
    EXPECT_EQ(0, stProto.iAccptCnt);
    EXPECT_EQ(0u, stProto.tListen);
    EXPECT_FALSE(peer::IsOpen((int)tOld));
    EXPECT_EQ(-1, peer::ConnectRaw(iPort)) << "the old port still listens";
    /* The accepted connection is the host's, not the endpoint's. */
    EXPECT_TRUE(peer::IsOpen((int)stFirst.stConn.env.tSocket));

    Acceptor stSecond(&stProto, Prefilled("65536"));
    int iClient2 = AcceptOne(stSecond);
    ASSERT_GE(iClient2, 0);
    EXPECT_EQ(2, fault::Calls(fault::kSocket));
    EXPECT_EQ(2, fault::Calls(fault::kListen));
    EXPECT_EQ(1, stProto.iAccptCnt);
    close(iClient1);
    close(iClient2);
}

/* ---- Many threads on one endpoint --------------------------------------- */

/* Threads released together make one listener between them, all wait in
 * accept at the same time, and each incoming connection goes to exactly
 * one of them. */
TEST_F(AcceptTest, ConcurrentCallersShareOneListener)
{
    constexpr int kThreads = 16;
    /* A slow socket call widens the window in which the others arrive. */
    fault::Delay(fault::kSocket, 50);
    Gate stGate;
    std::vector<std::unique_ptr<Acceptor>> apAcc;
    for (int i = 0; i < kThreads; ++i)
        apAcc.push_back(std::make_unique<Acceptor>(&stProto, Prefilled("65536"), kLocalName, &stGate));
    stGate.Open();
    int iPort = WaitListening(stProto);
    ASSERT_GT(iPort, 0);
    Clock::time_point tStart = Clock::now();
    while (fault::Calls(fault::kAccept) < kThreads && MsSince(tStart) < kWaitMs)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(kThreads, fault::Calls(fault::kAccept)) << "not all threads wait in accept at once";
    EXPECT_EQ(0, fault::Returns(fault::kAccept));

    std::vector<int> aiClient;
    std::vector<std::string> asClientToken;
    for (int i = 0; i < kThreads; ++i) {
        int iFd = peer::ConnectRaw(iPort);
        ASSERT_GE(iFd, 0);
        const unsigned char acSeg[3] = {0, 3, (unsigned char)i};
        ASSERT_TRUE(peer::WriteAll(iFd, acSeg, sizeof acSeg));
        aiClient.push_back(iFd);
        asClientToken.push_back(peer::LocalToken(iFd));
    }
    std::vector<int> aiSeen(kThreads, 0);
    for (auto &pAcc : apAcc) {
        ASSERT_EQ(0, pAcc->Finish());
        SckConnEnv *pstEnv = &pAcc->stConn.env;
        BoundWaits(pstEnv->tSocket);
        unsigned char acBuf[QSCK_MAX_SEGMENT];
        QELINT32 iLen = 0;
        ASSERT_EQ(1, QSckRecvp(pstEnv, acBuf, &iLen));
        ASSERT_EQ(3, iLen);
        ASSERT_LT(acBuf[2], kThreads);
        ++aiSeen[acBuf[2]];
        EXPECT_EQ(asClientToken[acBuf[2]], pAcc->stConn.info.pCrrTkn);
    }
    EXPECT_EQ(std::vector<int>(kThreads, 1), aiSeen);
    EXPECT_EQ(1, fault::Calls(fault::kSocket));
    EXPECT_EQ(3, fault::Calls(fault::kSetsockopt));
    EXPECT_EQ(1, fault::Calls(fault::kBind));
    EXPECT_EQ(1, fault::Calls(fault::kListen));
    for (int iFd : aiClient)
        close(iFd);
}

/* The listener queues as many connections as the system allows. */
TEST_F(AcceptTest, ListenQueueIsTheSystemMaximum)
{
    Acceptor stAcc(&stProto, Prefilled("65536"));
    ASSERT_GT(WaitListening(stProto), 0);
    int iSysMax = SOMAXCONN;
    std::ifstream("/proc/sys/net/core/somaxconn") >> iSysMax;
    /* For a listening socket the system reports its queue limit here. */
    struct tcp_info stTcp;
    socklen_t ulLen = sizeof stTcp;
    ASSERT_EQ(0, getsockopt((int)stProto.tListen, IPPROTO_TCP, TCP_INFO, &stTcp, &ulLen));
    EXPECT_EQ((unsigned)std::min(SOMAXCONN, iSysMax), stTcp.tcpi_sacked);
    int iClient = AcceptOne(stAcc);
    if (iClient >= 0)
        close(iClient);
}

/* Many requesters at once against a few servers: the queue holds those the
 * servers have not taken yet, so none is reset or waits for a resent
 * handshake. */
TEST_F(AcceptTest, BurstOfRequestersIsServed)
{
    constexpr int kServers = 16, kRequesters = 64;
    std::atomic<int> iServed{0};
    std::atomic<bool> bStopping{false};
    std::vector<std::string> asServerErr(kServers);
    std::vector<std::thread> aServers;
    for (int i = 0; i < kServers; ++i)
        aServers.emplace_back([&, i] {
            for (;;) {
                peer::Conn c;
                c.info = peer::InfoWithPort("65536");
                char acRemote[32];
                if (QSckAccpt(&stProto, &c.env, "SRV", acRemote, &c.info) != 0) {
                    if (!bStopping.load())
                        asServerErr[i] = "accept: " + peer::Errors(&c.env).first;
                    return;
                }
                BoundWaits(c.env.tSocket);
                char acSeg[QSCK_MAX_SEGMENT];
                QELINT32 iLen = 0;
                if (QSckRecvp(&c.env, acSeg, &iLen) != 1 || QSckSendp(&c.env, acSeg, iLen) != 0 ||
                    QSckSendp(&c.env, nullptr, 0) != 0) {
                    asServerErr[i] = "exchange: " + peer::Errors(&c.env).first;
                    return;
                }
                ++iServed;
                /* Held until the requester has gone, as a real server
                 * would: the queue must keep the others meanwhile. */
                (void)QSckRecvp(&c.env, acSeg, &iLen);
            }
        });
    int iPort = WaitListening(stProto);
    ASSERT_GT(iPort, 0);

    struct Outcome {
        int iCnnct = 1;
        int iRecvp = 0;
        bool bEcho = false;
        std::string sErr;
        long long llMs = 0;
    };
    std::vector<Outcome> astOut(kRequesters);
    Gate stGate;
    std::vector<std::thread> aRequesters;
    for (int j = 0; j < kRequesters; ++j)
        aRequesters.emplace_back([&, j] {
            Outcome &o = astOut[j];
            peer::Conn c;
            c.info = peer::InfoWithPort(iPort);
            stGate.Wait();
            Clock::time_point tStart = Clock::now();
            o.iCnnct = QSckCnnct(&c.env, "REQ", "127.0.0.1", &c.info);
            if (o.iCnnct != 0) {
                o.sErr = peer::Errors(&c.env).first;
                return;
            }
            BoundWaits(c.env.tSocket);
            std::string sReq = peer::Segment(100 + j, j);
            char acReply[QSCK_MAX_SEGMENT];
            QELINT32 iLen = 0;
            if (QSckSendp(&c.env, sReq.data(), (QELINT32)sReq.size()) == 0)
                o.iRecvp = QSckRecvp(&c.env, acReply, &iLen);
            if (o.iRecvp != 1)
                o.sErr = peer::Errors(&c.env).first;
            o.bEcho = iLen == (QELINT32)sReq.size() && memcmp(acReply, sReq.data(), sReq.size()) == 0;
            o.llMs = MsSince(tStart);
        });
    stGate.Open();
    for (auto &th : aRequesters)
        th.join();

    /* The servers still waiting are freed the way a host stops them. */
    bStopping = true;
    shutdown((int)stProto.tListen, SHUT_RDWR);
    for (auto &th : aServers)
        th.join();

    long long llSlowest = 0;
    for (int j = 0; j < kRequesters; ++j) {
        const Outcome &o = astOut[j];
        EXPECT_EQ(0, o.iCnnct) << "requester " << j << ": " << o.sErr;
        EXPECT_EQ(1, o.iRecvp) << "requester " << j << ": " << o.sErr;
        EXPECT_TRUE(o.bEcho) << "requester " << j;
        llSlowest = std::max(llSlowest, o.llMs);
    }
    for (int i = 0; i < kServers; ++i)
        EXPECT_EQ("", asServerErr[i]) << "server " << i;
    EXPECT_EQ(kRequesters, iServed.load());
    RecordProperty("slowest_ms", (int)llSlowest);
    /* A full queue drops the handshake, which is resent after a second. */
    EXPECT_LT(llSlowest, 1000) << "a requester waited for a resent handshake";
}

} // namespace
