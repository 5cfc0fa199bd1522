/*
 * Outbound connections: the port text, the server's name, the correlation
 * token, what every failure leaves in the records, and lookups made by many
 * threads at once.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <stddef.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fault/fault.h"
#include "qsck_ver.h"
#include "support/peer.h"

namespace {

const std::pair<std::string, std::string> kNoText{"", ""};

/* A descriptor of the test's own, closed at scope exit. */
struct Fd {
    int iFd;
    explicit Fd(int i) : iFd(i) {}
    ~Fd()
    {
        if (iFd >= 0)
            close(iFd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
};

/* A listener on 127.0.0.1 at a port of the caller's choice; not open when
 * that port is taken by anyone else on this machine. */
class PortListener {
  public:
    explicit PortListener(int iPort) : iPort_(iPort)
    {
        iFd_ = socket(AF_INET, SOCK_STREAM, 0);
        /* Closed connections of an earlier run may still linger on the
         * port; a live listener there still makes the bind fail. */
        int iOn = 1;
        setsockopt(iFd_, SOL_SOCKET, SO_REUSEADDR, &iOn, sizeof iOn);
        struct sockaddr_in stAddr {};
        stAddr.sin_family = AF_INET;
        stAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        stAddr.sin_port = htons((uint16_t)iPort);
        if (bind(iFd_, (struct sockaddr *)&stAddr, sizeof stAddr) != 0 ||
            listen(iFd_, SOMAXCONN) != 0) {
            close(iFd_);
            iFd_ = -1;
        }
    }
    ~PortListener()
    {
        if (iFd_ >= 0)
            close(iFd_);
    }
    PortListener(const PortListener &) = delete;
    PortListener &operator=(const PortListener &) = delete;

    bool IsOpen() const { return iFd_ >= 0; }
    int Port() const { return iPort_; }
    int Accept(int iTimeoutMs)
    {
        struct pollfd stPoll = {iFd_, POLLIN, 0};
        if (poll(&stPoll, 1, iTimeoutMs) <= 0)
            return -1;
        return accept(iFd_, nullptr, nullptr);
    }

  private:
    int iFd_ = -1;
    int iPort_;
};

struct Service {
    std::string sName;
    int iPort;
    std::unique_ptr<PortListener> pListener;
};

/* The port the system's services database gives for a TCP service, or -1. */
int ServicePort(const std::string &sName)
{
    struct servent stServ, *pstServ = nullptr;
    char acBuf[4096];
    if (getservbyname_r(sName.c_str(), "tcp", &stServ, acBuf, sizeof acBuf, &pstServ) != 0 ||
        pstServ == nullptr)
        return -1;
    return ntohs((uint16_t)pstServ->s_port);
}

/* Up to iWanted TCP services of the services database, each with a
 * listener on its port; services whose port is busy are passed over.  The
 * names are taken from the file, the ports from the database itself, so
 * they are what the module's own lookup finds. */
std::vector<Service> ListenOnServices(size_t ulWanted)
{
    std::vector<Service> astFound;
    std::set<int> setPorts;
    std::ifstream stFile("/etc/services");
    std::string sLine;
    while (astFound.size() < ulWanted && std::getline(stFile, sLine)) {
        std::istringstream stWords(sLine.substr(0, sLine.find('#')));
        std::string sName, sPortProto;
        if (!(stWords >> sName >> sPortProto) || sPortProto.find("/tcp") == std::string::npos)
            continue;
        int iPort = ServicePort(sName);
        if (iPort <= 0 || !setPorts.insert(iPort).second)
            continue;
        auto pListener = std::make_unique<PortListener>(iPort);
        if (pListener->IsOpen())
            astFound.push_back({sName, iPort, std::move(pListener)});
    }
    return astFound;
}

/* Closes the module's end first and waits for the end of the stream at the
 * listener's, so that the closed connection lingers on the module's
 * ephemeral port and not on a well-known one that others may want. */
void CloseClientFirst(peer::Conn &c, Fd &stPeer)
{
    QSckClose(nullptr, &c.env);
    if (stPeer.iFd < 0)
        return;
    (void)peer::Drain(stPeer.iFd, 5000);
    close(stPeer.iFd);
    stPeer.iFd = -1;
}

/* Writes exactly the given bytes into ebTpName, the rest zero. */
void SetTpName(ProtoExtraInfo *pstInfo, const std::string &sText)
{
    memset(pstInfo->ebTpName, 0, sizeof pstInfo->ebTpName);
    memcpy(pstInfo->ebTpName, sText.data(), std::min(sText.size(), sizeof pstInfo->ebTpName));
}

std::string Blanked(std::string s, size_t ulWidth = QSCK_TPNAME_SIZE)
{
    s.resize(std::max(s.size(), ulWidth), ' ');
    return s;
}

/* A record filled with a pattern, so that any byte the module should not
 * write shows; ebTpName names the port, blank-padded over all 64 bytes. */
ProtoExtraInfo PatternInfo(const std::string &sPort)
{
    ProtoExtraInfo stInfo;
    memset(&stInfo, 0x5A, sizeof stInfo);
    SetTpName(&stInfo, Blanked(sPort));
    return stInfo;
}

/* Every byte outside pzSrvName is as before. */
void ExpectOnlySrvNameWritten(const ProtoExtraInfo &stBefore, const ProtoExtraInfo &stAfter)
{
    const auto *pcBefore = reinterpret_cast<const unsigned char *>(&stBefore);
    const auto *pcAfter = reinterpret_cast<const unsigned char *>(&stAfter);
    const size_t ulFrom = offsetof(ProtoExtraInfo, pzSrvName);
    const size_t ulTo = ulFrom + sizeof stAfter.pzSrvName;
    for (size_t i = 0; i < sizeof stAfter; ++i) {
        if (i < ulFrom || i >= ulTo) {
            EXPECT_EQ(pcBefore[i], pcAfter[i]) << "byte " << i << " of the record was written";
        }
    }
}

void ExpectReleased(const SckConnEnv &stEnv, QSOCKET tSocket = QSCK_NO_SOCKET)
{
    EXPECT_EQ(stEnv.pvPkt, nullptr);
    EXPECT_EQ(stEnv.iPktLen, 0);
    EXPECT_EQ(stEnv.tSocket, tSocket);
}

/* The module's connection reached the listener: the accepted socket's peer
 * is the module's local end, which the token names. */
void ExpectReached(int iAccepted, const ProtoExtraInfo &stInfo)
{
    ASSERT_GE(iAccepted, 0) << "no connection reached the listener";
    EXPECT_EQ(std::string(stInfo.pCrrTkn), peer::PeerToken(iAccepted));
    EXPECT_EQ(stInfo.siCrrLen, QSCK_TOKEN_LEN);
}

TEST(Connect, OpensConnectionAndHandsBackToken)
{
    fault::Scope stFaults;
    peer::Listener oListener;
    peer::Conn c;
    c.info = peer::InfoWithPort(oListener.Port());
    /* Leftovers of an earlier failure are cleared by the connect. */
    strcpy(c.env.err1hold, "stale");
    strcpy(c.env.err2hold, "  stale");
    c.env.iPktLen = 7;

    ASSERT_EQ(QSckCnnct(&c.env, "REQ1", "127.0.0.1", &c.info), QSCK_OK);
    Fd stPeer(oListener.Accept());
    ExpectReached(stPeer.iFd, c.info);

    EXPECT_EQ(strlen(c.info.pCrrTkn), (size_t)QSCK_TOKEN_LEN);
    EXPECT_EQ(std::string(c.info.pCrrTkn), peer::LocalToken((int)c.env.tSocket));
    EXPECT_STREQ(c.info.pzSrvName, "REQ1");
    EXPECT_TRUE(QSCK_IS_SOCKET(c.env.tSocket));
    EXPECT_TRUE(peer::IsOpen((int)c.env.tSocket));
    EXPECT_NE(c.env.pvPkt, nullptr);
    EXPECT_EQ(c.env.iPktLen, 0);
    EXPECT_EQ(peer::Errors(&c.env), kNoText);

    int iKeepAlive = 0;
    socklen_t ulLen = sizeof iKeepAlive;
    ASSERT_EQ(getsockopt((int)c.env.tSocket, SOL_SOCKET, SO_KEEPALIVE, &iKeepAlive, &ulLen), 0);
    EXPECT_EQ(iKeepAlive, 1);
    /* The three options, then the request that the connect choose the
     * local port. */
    EXPECT_EQ(fault::Calls(fault::kSetsockopt), 4);
    int iNoPort = 0;
    ulLen = sizeof iNoPort;
    ASSERT_EQ(getsockopt((int)c.env.tSocket, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &iNoPort, &ulLen), 0);
    EXPECT_EQ(iNoPort, 1);
}

/* How ebTpName becomes a port: digits are a number (cut to 16 bits, never
 * looked up), anything else a service; only trailing blanks go, and only
 * the first 63 bytes count. */
TEST(Connect, PortText)
{
    struct Row {
        const char *pzWhat;
        std::string (*pfnText)(int iPort);
        bool bReaches;
        const char *pzStep; /* of the failure, when it does not reach */
        int iLookups;
    };
    static const Row astRows[] = {
        {"number and blanks over all 64 bytes",
         [](int p) { return Blanked(std::to_string(p)); }, true, nullptr, 0},
        {"number above 65535, low 16 bits are the port",
         [](int p) { return std::to_string(p + 65536); }, true, nullptr, 0},
        {"large number, low 16 bits are the port",
         [](int p) { return std::to_string(p + 65536 * 32000); }, true, nullptr, 0},
        {"63 digits then a 64th digit that must not count",
         [](int p) {
             std::string s = std::to_string(p);
             return std::string(63 - s.size(), '0') + s + "7";
         },
         true, nullptr, 0},
        {"number, blanks to 63, then a 64th byte that must not count",
         [](int p) { return Blanked(std::to_string(p), 63) + "x"; }, true, nullptr, 0},
        {"leading blank goes to the service lookup",
         [](int p) { return " " + std::to_string(p); }, false, "  Getservbyname", 1},
        {"trailing tab is not trimmed", [](int p) { return std::to_string(p) + "\t"; }, false,
         "  Getservbyname", 1},
        {"digits and letters are a service name", [](int) { return std::string("12ab"); }, false,
         "  Getservbyname", 1},
        {"all zero is port 0", [](int) { return std::string(); }, false, "  Connect", 0},
        {"blanks only are port 0", [](int) { return Blanked(""); }, false, "  Connect", 0},
    };
    for (const Row &stRow : astRows) {
        SCOPED_TRACE(stRow.pzWhat);
        fault::Scope stFaults;
        peer::Listener oListener;
        peer::Conn c;
        SetTpName(&c.info, stRow.pfnText(oListener.Port()));

        QELINT32 iRc = QSckCnnct(&c.env, "REQ", "127.0.0.1", &c.info);
        EXPECT_EQ(fault::Calls(fault::kGetservbyname), stRow.iLookups);
        if (stRow.bReaches) {
            ASSERT_EQ(iRc, QSCK_OK) << peer::Errors(&c.env).first;
            Fd stPeer(oListener.Accept());
            ExpectReached(stPeer.iFd, c.info);
            continue;
        }
        EXPECT_EQ(iRc, QSCK_FAILED);
        auto stTexts = peer::Errors(&c.env);
        EXPECT_NE(stTexts.first, "");
        EXPECT_EQ(stTexts.second, stRow.pzStep);
        ExpectReleased(c.env);
    }
}

/* A decimal text beyond the int range names the same port on both targets:
 * its value is held at the end of the range it passed, as the 32-bit C
 * library's conversion does, so every row reaches port 65535.  (Wrapped,
 * as the 64-bit conversion would, they name ports 0, 1 or 65535.) */
TEST(Connect, PortTextBeyondIntRangeIsHeldAtItsEnd)
{
    peer::FixedPortLock stLock(65535);
    PortListener oTop(65535);
    if (!oTop.IsOpen())
        GTEST_SKIP() << "port 65535 is in use on this machine";
    static const char *const apzTexts[] = {
        "2147483647",           /* the largest int: 65535 as it stands */
        "2147483648",           /* one past: wraps to INT_MIN, port 0 */
        "4294967296",           /* wraps to 0 */
        "4294967297",           /* wraps to 1 */
        "18446744073709551617", /* beyond 64 bits too */
    };
    for (const char *pzText : apzTexts) {
        SCOPED_TRACE(pzText);
        fault::Scope stFaults;
        peer::Conn c;
        SetTpName(&c.info, Blanked(pzText));
        ASSERT_EQ(QSckCnnct(&c.env, "REQ", "127.0.0.1", &c.info), QSCK_OK)
            << peer::Errors(&c.env).first << peer::Errors(&c.env).second;
        EXPECT_EQ(fault::Calls(fault::kGetservbyname), 0);
        Fd stPeer(oTop.Accept(10000));
        ExpectReached(stPeer.iFd, c.info);
        CloseClientFirst(c, stPeer);
    }
}

TEST(Connect, PortTextNamesService)
{
    std::vector<Service> astServices = ListenOnServices(1);
    ASSERT_EQ(astServices.size(), 1u) << "no TCP service of the database has a free port";
    const Service &stSvc = astServices[0];
    SCOPED_TRACE(stSvc.sName);
    peer::Conn c;
    SetTpName(&c.info, Blanked(stSvc.sName));

    ASSERT_EQ(QSckCnnct(&c.env, "REQ", "127.0.0.1", &c.info), QSCK_OK)
        << peer::Errors(&c.env).first;
    Fd stPeer(stSvc.pListener->Accept(10000));
    ExpectReached(stPeer.iFd, c.info);
    CloseClientFirst(c, stPeer);
}

/* Digits and full stops are converted numerically (the classic dotted
 * forms, octal parts included); anything else goes to the resolver. */
TEST(Connect, ServerName)
{
    struct Row {
        const char *pzRemote;
        bool bReaches;
        int iResolves; /* host lookups expected */
    };
    static const Row astRows[] = {
        {"127.0.0.1", true, 0},
        {"localhost", true, 1},
        {"2130706433", true, 0}, /* one part: the whole address */
        {"127.1", true, 0},      /* two parts: the last is 24 bits wide */
        {"127.0.1", true, 0},    /* three parts: the last is 16 bits wide */
        {"0177.0.0.01", true, 0}, /* octal parts */
        {"255.255.255.255", false, 0}, /* equals the conversion's failure value */
        {"4294967295", false, 0},
        {"300.1.1.1", false, 0},
        {"127.0.0.256", false, 0},
        {"08.0.0.1", false, 0}, /* 8 is no octal digit */
        {"", false, 0},
        {"...", false, 0},
        {"1.2.3.4.5", false, 0},
    };
    for (const Row &stRow : astRows) {
        SCOPED_TRACE(std::string("server name \"") + stRow.pzRemote + "\"");
        fault::Scope stFaults;
        peer::Listener oListener;
        peer::Conn c;
        c.info = peer::InfoWithPort(oListener.Port());

        QELINT32 iRc = QSckCnnct(&c.env, "REQ", stRow.pzRemote, &c.info);
        EXPECT_EQ(fault::Calls(fault::kGethostbyname), stRow.iResolves);
        if (stRow.bReaches) {
            ASSERT_EQ(iRc, QSCK_OK) << peer::Errors(&c.env).first;
            Fd stPeer(oListener.Accept());
            ExpectReached(stPeer.iFd, c.info);
            continue;
        }
        EXPECT_EQ(iRc, QSCK_FAILED);
        auto stTexts = peer::Errors(&c.env);
        EXPECT_NE(stTexts.first, "");
        EXPECT_EQ(stTexts.second, "  Gethostbynumber");
        EXPECT_EQ(fault::Calls(fault::kConnect), 0);
        ExpectReleased(c.env);
    }
}

/* Each step failing in turn, on a connect that would otherwise succeed.
 * The record enters released after a failed socket creation (tSocket
 * all-ones), so it shows whether tSocket was written at all. */
TEST(Connect, EveryFailureReleasesAndReports)
{
    struct Row {
        const char *pzWhat;
        fault::Call eCall;
        int nth, iResult, iErrno;
        const char *pzRemote, *pzTpName; /* null port: the listener's */
        const char *pzErr1, *pzErr2;
        bool bSocketMade;
    };
    static const Row astRows[] = {
        {"allocation", fault::kQelMalloc, 1, 0, ENOMEM, "127.0.0.1", nullptr,
         "No buffer space available.", "  Connect", false},
        {"socket", fault::kSocket, 1, -1, EMFILE, "127.0.0.1", nullptr, "Socket Returned 24.",
         "  Socket", false},
        {"keep-alive option", fault::kSetsockopt, 1, -1, ENOPROTOOPT, "127.0.0.1", nullptr,
         "Protocol not available.", "  Setsockopt", true},
        {"receive buffer option", fault::kSetsockopt, 2, -1, ENOPROTOOPT, "127.0.0.1", nullptr,
         "Protocol not available.", "  Setsockopt", true},
        {"send buffer option", fault::kSetsockopt, 3, -1, ENOBUFS, "127.0.0.1", nullptr,
         "No buffer space available.", "  Setsockopt", true},
        {"bind", fault::kBind, 1, -1, EADDRINUSE, "127.0.0.1", nullptr, "Address already in use.",
         "  Bind", true},
        {"service lookup", fault::kGetservbyname, 1, 0, ENOENT, "127.0.0.1", "ssh",
         "Getservbyname Returned 2.", "  Getservbyname", true},
        {"host lookup, error number 0", fault::kGethostbyname, 1, 0, 0, "nohost.invalid", nullptr,
         "Gethostbyname Returned 0.", "  Gethostbyname", true},
        {"host lookup, mapped error number", fault::kGethostbyname, 1, 0, EHOSTUNREACH,
         "nohost.invalid", nullptr, "No route to host.", "  Gethostbyname", true},
        {"connect", fault::kConnect, 1, -1, ETIMEDOUT, "127.0.0.1", nullptr,
         "Connection timed out.", "  Connect", true},
    };
    for (const Row &stRow : astRows) {
        SCOPED_TRACE(stRow.pzWhat);
        fault::Scope stFaults;
        peer::Listener oListener;
        peer::Conn c;
        c.env.tSocket = QSCK_BAD_SOCKET;
        c.info = PatternInfo(stRow.pzTpName ? stRow.pzTpName : std::to_string(oListener.Port()));
        const ProtoExtraInfo stBefore = c.info;
        fault::Fail(stRow.eCall, stRow.nth, stRow.iResult, stRow.iErrno);

        EXPECT_EQ(QSckCnnct(&c.env, "REQ", stRow.pzRemote, &c.info), QSCK_FAILED);
        EXPECT_EQ(peer::Errors(&c.env), std::make_pair(std::string(stRow.pzErr1),
                                                       std::string(stRow.pzErr2)));
        EXPECT_EQ(fault::Returns(stRow.eCall), stRow.nth) << "steps went on after the failure";
        ExpectReleased(c.env, stRow.bSocketMade ? QSCK_NO_SOCKET : QSCK_BAD_SOCKET);
        EXPECT_EQ(fault::Calls(fault::kSocket), stRow.eCall == fault::kQelMalloc ? 0 : 1);
        EXPECT_EQ(fault::Calls(fault::kClose), stRow.bSocketMade ? 1 : 0);
        EXPECT_STREQ(c.info.pzSrvName, "REQ");
        ExpectOnlySrvNameWritten(stBefore, c.info);
    }
}

TEST(Connect, RefusedThenReconnectWithReleasedRecord)
{
    fault::Scope stFaults;
    peer::Conn c;
    c.info = peer::InfoWithPort(peer::ClosedPort());
    ASSERT_EQ(QSckCnnct(&c.env, "REQ", "127.0.0.1", &c.info), QSCK_FAILED);
    EXPECT_EQ(peer::Errors(&c.env),
              std::make_pair(std::string("Connection refused."), std::string("  Connect")));
    ExpectReleased(c.env);
    EXPECT_EQ(fault::Calls(fault::kClose), 1);

    /* The released record serves again, and so does one released by close. */
    for (int iRound = 0; iRound < 2; ++iRound) {
        SCOPED_TRACE(iRound);
        peer::Listener oListener;
        c.info = peer::InfoWithPort(oListener.Port());
        ASSERT_EQ(QSckCnnct(&c.env, "REQ", "127.0.0.1", &c.info), QSCK_OK);
        Fd stPeer(oListener.Accept());
        ExpectReached(stPeer.iFd, c.info);
        ASSERT_EQ(QSckClose(nullptr, &c.env), QSCK_OK);
        ExpectReleased(c.env);
    }
}

TEST(Connect, FailedReleaseCloseLeavesItsText)
{
    fault::Scope stFaults;
    peer::Listener oListener;
    peer::Conn c;
    c.info = peer::InfoWithPort(oListener.Port());
    fault::FailNth(fault::kConnect, 1, ECONNREFUSED);
    fault::FailNth(fault::kClose, 1, EBADF);

    EXPECT_EQ(QSckCnnct(&c.env, "REQ", "127.0.0.1", &c.info), QSCK_FAILED);
    EXPECT_EQ(peer::Errors(&c.env),
              std::make_pair(std::string("close Returned 9."), std::string("  close")));
    ExpectReleased(c.env);
}

/* The connection is made, but its local address cannot be read: no text,
 * nothing released, no token. */
TEST(Connect, UnreadableLocalAddressKeepsConnection)
{
    fault::Scope stFaults;
    peer::Listener oListener;
    peer::Conn c;
    c.info = PatternInfo(std::to_string(oListener.Port()));
    const ProtoExtraInfo stBefore = c.info;
    fault::FailNth(fault::kGetsockname, 1, ENOBUFS);

    EXPECT_EQ(QSckCnnct(&c.env, "REQ", "127.0.0.1", &c.info), QSCK_NO_TEXT);
    EXPECT_EQ(peer::Errors(&c.env), kNoText);
    EXPECT_NE(c.env.pvPkt, nullptr);
    EXPECT_TRUE(QSCK_IS_SOCKET(c.env.tSocket));
    EXPECT_TRUE(peer::IsOpen((int)c.env.tSocket));
    EXPECT_EQ(fault::Calls(fault::kClose), 0);
    Fd stPeer(oListener.Accept());
    EXPECT_GE(stPeer.iFd, 0);
    ExpectOnlySrvNameWritten(stBefore, c.info);
}

/* pzSrvName has room for 9 characters: a longer local name is cut and
 * nothing behind the field is written, on success or failure. */
TEST(Connect, LocalNameIsCutToField)
{
    struct Row {
        const char *pzLocal, *pzStored;
    };
    static const Row astRows[] = {
        {"REQUESTER-WITH-A-LONG-NAME", "REQUESTER"},
        {"NINECHARS", "NINECHARS"},
        {"", ""},
    };
    for (const Row &stRow : astRows) {
        SCOPED_TRACE(stRow.pzLocal);
        {
            peer::Conn c;
            c.info = PatternInfo(std::to_string(peer::ClosedPort()));
            const ProtoExtraInfo stBefore = c.info;
            EXPECT_EQ(QSckCnnct(&c.env, stRow.pzLocal, "127.0.0.1", &c.info), QSCK_FAILED);
            EXPECT_STREQ(c.info.pzSrvName, stRow.pzStored);
            ExpectOnlySrvNameWritten(stBefore, c.info);
        }
        {
            peer::Listener oListener;
            peer::Conn c;
            c.info = PatternInfo(std::to_string(oListener.Port()));
            ASSERT_EQ(QSckCnnct(&c.env, stRow.pzLocal, "127.0.0.1", &c.info), QSCK_OK);
            EXPECT_STREQ(c.info.pzSrvName, stRow.pzStored);
            Fd stPeer(oListener.Accept());
            ExpectReached(stPeer.iFd, c.info);
            EXPECT_EQ(c.info.iSecType, (QELINT32)0x5A5A5A5A);
            EXPECT_EQ(c.info.ebModeName[0], 0x5A);
        }
    }
}

/* Many threads connect at once, each to its own TCP service by name and
 * alternately through the resolver and the numeric conversion; every
 * lookup must give its own caller its own answer. */
TEST(Connect, ConcurrentLookupsEachReachOwnService)
{
    const size_t kThreads = 16;
    const int kRounds = 3;
    std::vector<Service> astServices = ListenOnServices(kThreads);
    ASSERT_EQ(astServices.size(), kThreads) << "too few TCP services with a free port";

    struct Outcome {
        QELINT32 iRc = 0;
        std::string sToken, sPeerToken;
    };
    std::vector<std::vector<Outcome>> aastOutcome(kThreads, std::vector<Outcome>(kRounds));
    std::atomic<size_t> ulReady{0};
    std::mutex mtxFirstUse;
    std::vector<std::thread> aThreads;
    for (size_t i = 0; i < kThreads; ++i) {
        aThreads.emplace_back([&, i] {
            const char *pzRemote = i % 2 ? "localhost" : "127.0.0.1";
            {
                /* A thread's first resolver use joins the C library's
                 * shared resolver state under a lock the race detector
                 * cannot see; taking that step in turn keeps it quiet,
                 * while the module's own lookups below still overlap. */
                std::lock_guard<std::mutex> oLock(mtxFirstUse);
                struct hostent stHost, *pstHost = nullptr;
                char acBuf[4096];
                int iHErr = 0;
                (void)gethostbyname_r("localhost", &stHost, acBuf, sizeof acBuf, &pstHost, &iHErr);
            }
            for (int iRound = 0; iRound < kRounds; ++iRound) {
                peer::Conn c;
                SetTpName(&c.info, Blanked(astServices[i].sName));
                /* Everyone starts each round together, so the lookups overlap. */
                ++ulReady;
                while (ulReady < kThreads * (size_t)(iRound + 1))
                    std::this_thread::yield();
                Outcome &stOut = aastOutcome[i][iRound];
                stOut.iRc = QSckCnnct(&c.env, "REQ", pzRemote, &c.info);
                stOut.sToken = c.info.pCrrTkn;
                /* A well-known port is open to the whole machine: a
                 * connection of another process's that is queued first
                 * is set aside (at most a few), never taken for this
                 * caller's.  A lookup that went astray still leaves the
                 * caller's token missing here. */
                Fd stPeer(astServices[i].pListener->Accept(stOut.iRc == QSCK_OK ? 5000 : 0));
                for (int iForeign = 0; stPeer.iFd >= 0; ++iForeign) {
                    stOut.sPeerToken = peer::PeerToken(stPeer.iFd);
                    if (stOut.sPeerToken == stOut.sToken || iForeign == 3)
                        break;
                    close(stPeer.iFd);
                    stPeer.iFd = astServices[i].pListener->Accept(5000);
                }
                CloseClientFirst(c, stPeer);
            }
        });
    }
    for (auto &oThread : aThreads)
        oThread.join();

    for (size_t i = 0; i < kThreads; ++i)
        for (int iRound = 0; iRound < kRounds; ++iRound) {
            SCOPED_TRACE(astServices[i].sName + " round " + std::to_string(iRound));
            const Outcome &stOut = aastOutcome[i][iRound];
            EXPECT_EQ(stOut.iRc, QSCK_OK);
            EXPECT_EQ(stOut.sToken.size(), (size_t)QSCK_TOKEN_LEN);
            EXPECT_EQ(stOut.sPeerToken, stOut.sToken) << "the connection went to another port";
        }
}

} // namespace
