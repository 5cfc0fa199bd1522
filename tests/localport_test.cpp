/*
 * The local port of an outbound connection: the connect, not the bind
 * before it, chooses it, so a port is needed only towards one server at a
 * time and a port in its closing wait can serve that server again.  The
 * cases that exhaust ports run in a network namespace of their own, with a
 * narrow port range, so they take nothing from the rest of the machine.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fault/fault.h"
#include "qsck_ver.h"
#include "support/peer.h"

namespace {

/* The namespace's local ports: few enough to run out of in a moment. */
constexpr int kLowPort = 40000;
constexpr int kPortCount = 40;
/* The servers listen outside that range, one port on two addresses. */
constexpr int kServerPort = 5000;
const char kServerA[] = "127.0.0.1";
const char kServerB[] = "127.0.0.2";

using Clock = std::chrono::steady_clock;

/* A plain listener at an address and port of the test's choice. */
class AddrListener {
  public:
    AddrListener(const char *pzAddr, int iPort)
    {
        iFd_ = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in stAddr {};
        stAddr.sin_family = AF_INET;
        stAddr.sin_port = htons((uint16_t)iPort);
        inet_pton(AF_INET, pzAddr, &stAddr.sin_addr);
        if (iFd_ < 0 || bind(iFd_, (struct sockaddr *)&stAddr, sizeof stAddr) != 0 ||
            listen(iFd_, SOMAXCONN) != 0) {
            if (iFd_ >= 0)
                close(iFd_);
            iFd_ = -1;
        }
    }
    ~AddrListener()
    {
        for (int iFd : aiAccepted_)
            close(iFd);
        if (iFd_ >= 0)
            close(iFd_);
    }
    AddrListener(const AddrListener &) = delete;
    AddrListener &operator=(const AddrListener &) = delete;

    bool IsOpen() const { return iFd_ >= 0; }

    /* Takes one queued connection and keeps it; false when none came. */
    bool AcceptOne()
    {
        struct pollfd stPoll = {iFd_, POLLIN, 0};
        if (poll(&stPoll, 1, 10000) != 1)
            return false;
        int iFd = accept(iFd_, nullptr, nullptr);
        if (iFd < 0)
            return false;
        aiAccepted_.push_back(iFd);
        return true;
    }

    /* Waits for the end of the stream on every kept connection, then
     * closes it: the other end, having closed first, is left in its
     * closing wait. */
    size_t CloseAfterPeers()
    {
        size_t ulEnded = 0;
        for (int iFd : aiAccepted_) {
            char c;
            struct pollfd stPoll = {iFd, POLLIN, 0};
            if (poll(&stPoll, 1, 10000) == 1 && recv(iFd, &c, 1, 0) == 0)
                ++ulEnded;
            close(iFd);
        }
        aiAccepted_.clear();
        return ulEnded;
    }

  private:
    int iFd_ = -1;
    std::vector<int> aiAccepted_;
};

std::string Errno(const char *pzWhat)
{
    return std::string(pzWhat) + ": " + strerror(errno);
}

/* Runs fnBody on a thread of its own that has moved into a new network
 * namespace with loopback up and kPortCount local ports.  Only that thread
 * (and what it starts) sees the namespace, so the rest of the program and
 * the machine keep theirs.  Returns why the namespace could not be made,
 * or "" once fnBody has run. */
std::string InPrivateNetwork(const std::function<void()> &fnBody)
{
    std::string sWhyNot;
    std::thread stThread([&] {
        if (unshare(CLONE_NEWNET) != 0) {
            sWhyNot = Errno("unshare(CLONE_NEWNET) refused (needs root or CAP_SYS_ADMIN)");
            return;
        }
        int iFd = socket(AF_INET, SOCK_DGRAM, 0);
        struct ifreq stReq {};
        strncpy(stReq.ifr_name, "lo", sizeof stReq.ifr_name - 1);
        bool bUp = iFd >= 0 && ioctl(iFd, SIOCGIFFLAGS, &stReq) == 0;
        stReq.ifr_flags |= IFF_UP;
        bUp = bUp && ioctl(iFd, SIOCSIFFLAGS, &stReq) == 0;
        if (iFd >= 0)
            close(iFd);
        if (!bUp) {
            sWhyNot = Errno("loopback of the new namespace could not be brought up");
            return;
        }
        std::ofstream stRange("/proc/sys/net/ipv4/ip_local_port_range");
        stRange << kLowPort << ' ' << kLowPort + kPortCount - 1 << std::flush;
        if (!stRange) {
            sWhyNot = "/proc/sys/net/ipv4/ip_local_port_range is not writable in the namespace";
            return;
        }
        fnBody();
    });
    stThread.join();
    return sWhyNot;
}

using ConnPtr = std::unique_ptr<peer::Conn>;

/* One module connect to a server at kServerPort.  bOptionFails makes the
 * module's request for a port at connect time fail as on a system that
 * does not know it (the fourth option it sets). */
QELINT32 ConnectTo(peer::Conn &c, const char *pzServer, bool bOptionFails = false)
{
    fault::Scope stFaults;
    if (bOptionFails)
        fault::FailNth(fault::kSetsockopt, 4, ENOPROTOOPT);
    c.info = peer::InfoWithPort(kServerPort);
    return QSckCnnct(&c.env, "REQ", pzServer, &c.info);
}

/* kPortCount connections to one server, each taken by the listener. */
void FillPorts(std::vector<ConnPtr> &apConns, AddrListener &oServer, const char *pzServer,
               bool bOptionFails)
{
    for (int i = 0; i < kPortCount; ++i) {
        apConns.push_back(std::make_unique<peer::Conn>());
        ASSERT_EQ(ConnectTo(*apConns.back(), pzServer, bOptionFails), QSCK_OK)
            << "connection " << i << ": " << peer::Errors(&apConns.back()->env).first;
        ASSERT_TRUE(oServer.AcceptOne()) << "connection " << i;
    }
}

struct RunOutCase {
    const char *pzName;
    bool bOptionFails;
    /* What the next connect to the full server reports. */
    const char *pzFullText, *pzFullStep;
    bool bOtherServerWorks;
};

class LocalPortRunOut : public ::testing::TestWithParam<RunOutCase> {};

/* Every local port is in use towards server A.  Chosen at connect, a port
 * is taken only towards A, so server B still gets connections; where the
 * system does not know the request, the bind reserves a port against every
 * server as before, and B is refused too. */
TEST_P(LocalPortRunOut, ServerByServer)
{
    const RunOutCase &stCase = GetParam();
    std::string sWhyNot = InPrivateNetwork([&] {
        AddrListener oA(kServerA, kServerPort), oB(kServerB, kServerPort);
        ASSERT_TRUE(oA.IsOpen() && oB.IsOpen()) << Errno("listeners");
        std::vector<ConnPtr> apConns;
        FillPorts(apConns, oA, kServerA, stCase.bOptionFails);

        peer::Conn stFull;
        EXPECT_EQ(ConnectTo(stFull, kServerA, stCase.bOptionFails), QSCK_FAILED);
        EXPECT_EQ(peer::Errors(&stFull.env), std::make_pair(std::string(stCase.pzFullText),
                                                             std::string(stCase.pzFullStep)));
        EXPECT_FALSE(QSCK_IS_SOCKET(stFull.env.tSocket));

        peer::Conn stOther;
        const QELINT32 iOther = ConnectTo(stOther, kServerB, stCase.bOptionFails);
        if (stCase.bOtherServerWorks) {
            EXPECT_EQ(iOther, QSCK_OK) << peer::Errors(&stOther.env).first;
            EXPECT_TRUE(oB.AcceptOne());
            /* The token names the requester's end as the server sees it. */
            EXPECT_EQ(std::string(stOther.info.pCrrTkn).substr(0, 8), "7F000001");
        } else {
            EXPECT_EQ(iOther, QSCK_FAILED);
            EXPECT_EQ(peer::Errors(&stOther.env),
                      std::make_pair(std::string(stCase.pzFullText), std::string(stCase.pzFullStep)));
        }
    });
    if (!sWhyNot.empty())
        GTEST_SKIP() << sWhyNot;
}

const RunOutCase g_astRunOut[] = {
    {"PortChosenAtConnect", false, "Can not assign requested address.", "  Connect", true},
    {"SystemWithoutTheOption", true, "Address already in use.", "  Bind", false},
};
INSTANTIATE_TEST_SUITE_P(InNamespace, LocalPortRunOut, ::testing::ValuesIn(g_astRunOut),
                         [](const ::testing::TestParamInfo<RunOutCase> &stInfo) {
                             return std::string(stInfo.param.pzName);
                         });

/* The requester closes all its connections first, so every port waits in
 * its closing state for a minute.  Towards the same server the system may
 * give such a port again once its reuse delay (a second on loopback) has
 * passed, but only to a connect that chooses the port itself: a bind to
 * port 0 never takes a waiting port, and no connect would succeed for the
 * whole minute.  A connect that still finds no port says so at Connect. */
TEST(LocalPort, ClosedPortsServeTheSameServerAgain)
{
    std::string sWhyNot = InPrivateNetwork([&] {
        AddrListener oA(kServerA, kServerPort);
        ASSERT_TRUE(oA.IsOpen()) << Errno("listener");
        std::vector<ConnPtr> apConns;
        FillPorts(apConns, oA, kServerA, false);
        for (auto &pConn : apConns)
            QSckClose(nullptr, &pConn->env);
        ASSERT_EQ(oA.CloseAfterPeers(), (size_t)kPortCount);
        apConns.clear();

        /* Retried well within the minute of the closing wait. */
        const Clock::time_point tGiveUp = Clock::now() + std::chrono::seconds(20);
        int iRefusedElsewhere = 0;
        for (int i = 0; i < kPortCount; ++i) {
            apConns.push_back(std::make_unique<peer::Conn>());
            peer::Conn &c = *apConns.back();
            QELINT32 iResult;
            while ((iResult = ConnectTo(c, kServerA)) != QSCK_OK && Clock::now() < tGiveUp) {
                auto stTexts = peer::Errors(&c.env);
                if (stTexts != std::make_pair(std::string("Can not assign requested address."),
                                              std::string("  Connect")))
                    ++iRefusedElsewhere;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            ASSERT_EQ(iResult, QSCK_OK) << "connection " << i << " of the second round: "
                                        << peer::Errors(&c.env).first << " /"
                                        << peer::Errors(&c.env).second;
            ASSERT_TRUE(oA.AcceptOne());
        }
        EXPECT_EQ(iRefusedElsewhere, 0) << "a wait for a port failed at another step";
    });
    if (!sWhyNot.empty())
        GTEST_SKIP() << sWhyNot;
}

/* Outside any namespace: a system that does not know the request, or
 * refuses it, connects as before, and nothing of that failure shows. */
TEST(LocalPort, RequestRefusedConnectsAsBefore)
{
    for (int iErrno : {ENOPROTOOPT, EINVAL, EPERM}) {
        SCOPED_TRACE(iErrno);
        fault::Scope stFaults;
        peer::Listener oListener;
        peer::Conn c;
        c.info = peer::InfoWithPort(oListener.Port());
        fault::FailNth(fault::kSetsockopt, 4, iErrno);
        errno = 0;
        ASSERT_EQ(QSckCnnct(&c.env, "REQ", "127.0.0.1", &c.info), QSCK_OK);
        EXPECT_EQ(fault::Calls(fault::kSetsockopt), 4);
        EXPECT_EQ(fault::Calls(fault::kBind), 1);
        EXPECT_EQ(peer::Errors(&c.env), std::make_pair(std::string(), std::string()));
        int iNoPort = -1;
        socklen_t ulLen = sizeof iNoPort;
        ASSERT_EQ(getsockopt((int)c.env.tSocket, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &iNoPort, &ulLen), 0);
        EXPECT_EQ(iNoPort, 0) << "the refused request was made after all";
        int iPeer = oListener.Accept();
        ASSERT_GE(iPeer, 0);
        EXPECT_EQ(peer::PeerToken(iPeer), std::string(c.info.pCrrTkn));
        close(iPeer);
    }
}

} // namespace
