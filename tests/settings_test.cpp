/*
 * Settings a host does not see directly: the system buffers of every kind
 * of socket the module hands out or keeps, the requester's reading of a
 * port text with a sign, and the master section around a listener whose
 * making failed.
 */
#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "fault/fault.h"
#include "qsck_ver.h"
#include "support/peer.h"

namespace {

using Clock = std::chrono::steady_clock;

/* Polls fnDone every millisecond for up to 10 s. */
template <typename Fn> bool WaitUntil(Fn fnDone)
{
    const Clock::time_point tGiveUp = Clock::now() + std::chrono::seconds(10);
    while (!fnDone()) {
        if (Clock::now() >= tGiveUp)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

/* Linux keeps twice the size asked for, to cover its own overhead. */
constexpr int kReported = 2 * QSCK_PKT_SIZE;

void ExpectBuffers(QSOCKET tSocket, const char *pzWhich)
{
    SCOPED_TRACE(pzWhich);
    for (int iName : {SO_RCVBUF, SO_SNDBUF}) {
        int iSize = 0;
        socklen_t ulLen = sizeof iSize;
        ASSERT_EQ(getsockopt((int)tSocket, SOL_SOCKET, iName, &iSize, &ulLen), 0);
        EXPECT_EQ(iSize, kReported) << (iName == SO_RCVBUF ? "SO_RCVBUF" : "SO_SNDBUF");
    }
}

/* The connected, the listening and the accepted socket all have system
 * buffers of the module's buffer size; the accepted one takes them from
 * the listener. */
TEST(Settings, SystemBuffersOfEverySocket)
{
    fault::Scope stFaults;
    peer::Listener oListener;
    peer::Conn stOut;
    stOut.info = peer::InfoWithPort(oListener.Port());
    ASSERT_EQ(QSckCnnct(&stOut.env, "REQ", "127.0.0.1", &stOut.info), QSCK_OK);
    ExpectBuffers(stOut.env.tSocket, "connected");
    int iServed = oListener.Accept();
    ASSERT_GE(iServed, 0);
    close(iServed);

    SckProtoEnv stProto{};
    peer::Conn stIn;
    stIn.info = peer::InfoWithPort("65536"); /* 0 once cut to 16 bits: any port */
    char acRemote[64] = "";
    std::atomic<QELINT32> iAccepted{99};
    std::thread stServer([&] { iAccepted = QSckAccpt(&stProto, &stIn.env, "SRV", acRemote, &stIn.info); });
    const int iPort = peer::WaitForListener(stProto);
    int iClient = iPort > 0 ? peer::ConnectRaw(iPort) : -1;
    stServer.join();
    ASSERT_GT(iPort, 0);
    ASSERT_GE(iClient, 0);
    ASSERT_EQ(iAccepted, QSCK_OK);
    ExpectBuffers(stProto.tListen, "listening");
    ExpectBuffers(stIn.env.tSocket, "accepted");
    close(iClient);
    QSckClose(&stProto, nullptr);
}

/* A requester's port text is a number only when it is all digits: with a
 * sign it names a service, and with no such service the connect fails at
 * that lookup without reaching any server. */
TEST(Settings, RequesterPortWithSignIsAService)
{
    peer::Listener oListener;
    const std::string sPort = std::to_string(oListener.Port());
    for (const std::string &sText : {"+" + sPort, "+0" + sPort, "+" + sPort + "   "}) {
        SCOPED_TRACE("\"" + sText + "\"");
        fault::Scope stFaults;
        peer::Conn c;
        c.info = peer::InfoWithPort(sText.c_str());
        EXPECT_EQ(QSckCnnct(&c.env, "REQ", "127.0.0.1", &c.info), QSCK_FAILED);
        auto stTexts = peer::Errors(&c.env);
        EXPECT_EQ(stTexts.first.rfind("Getservbyname Returned ", 0), 0u) << stTexts.first;
        EXPECT_EQ(stTexts.second, "  Getservbyname");
        EXPECT_EQ(fault::Calls(fault::kGetservbyname), 1);
        EXPECT_EQ(fault::Calls(fault::kConnect), 0);
    }
    EXPECT_EQ(oListener.Accept(0), -1) << "a connection reached the server";
}

/* After a failure while making the listener, the half-made listener is
 * released before the master section is left: a second caller that waits
 * at the section meanwhile must find a record with no listener and make
 * its own, which then stays.  The release is slowed so that a second
 * caller let in too early would be seen inside it. */
TEST(Settings, FailedListenerReleasedInsideTheSection)
{
    fault::Scope stFaults;
    SckProtoEnv stProto{};
    peer::Conn stFirst, stSecond;
    stFirst.info = peer::InfoWithPort("65536");
    stSecond.info = peer::InfoWithPort("65536");
    char acRemote1[64] = "", acRemote2[64] = "";

    fault::FailNth(fault::kBind, 1, EADDRINUSE);
    fault::Delay(fault::kClose, 300);
    std::atomic<QELINT32> iFirst{99}, iSecond{99};
    std::atomic<int> iClosesDoneAtSecondAccept{-1};
    std::thread stFirstCaller(
        [&] { iFirst = QSckAccpt(&stProto, &stFirst.env, "SRV", acRemote1, &stFirst.info); });
    ASSERT_TRUE(WaitUntil([] { return fault::Calls(fault::kClose) >= 1; }))
        << "the half-made listener was never closed";
    /* The first caller is inside the close of its listener now. */
    std::thread stSecondCaller(
        [&] { iSecond = QSckAccpt(&stProto, &stSecond.env, "SRV", acRemote2, &stSecond.info); });
    const bool bSecondWaits = WaitUntil([] { return fault::Calls(fault::kAccept) >= 1; });
    iClosesDoneAtSecondAccept = fault::Returns(fault::kClose);
    GetSem();
    const QSOCKET tSecondListener = stProto.tListen;
    RelSem();
    fault::Delay(fault::kClose, 0);
    stFirstCaller.join();

    int iClient = -1;
    if (bSecondWaits) {
        const int iPort = peer::WaitForListener(stProto);
        iClient = iPort > 0 ? peer::ConnectRaw(iPort) : -1;
    }
    /* A second caller whose listener was lost waits in accept for ever. */
    if (iClient < 0 && QSCK_IS_SOCKET(tSecondListener))
        shutdown((int)tSecondListener, SHUT_RDWR);
    stSecondCaller.join();
    if (stProto.tListen != tSecondListener && QSCK_IS_SOCKET(tSecondListener))
        close((int)tSecondListener);

    EXPECT_EQ(iFirst, QSCK_FAILED);
    EXPECT_EQ(peer::Errors(&stFirst.env),
              std::make_pair(std::string("Address already in use."), std::string("  Bind")));
    ASSERT_TRUE(bSecondWaits) << "the second caller never reached accept";
    EXPECT_EQ(iClosesDoneAtSecondAccept, 1)
        << "the second caller passed the section while the failed listener was being closed";
    ASSERT_GE(iClient, 0);
    EXPECT_EQ(iSecond, QSCK_OK);
    EXPECT_EQ(stProto.iAccptCnt, 1) << "the second caller's listener was lost";
    EXPECT_TRUE(peer::IsOpen((int)stProto.tListen));
    EXPECT_EQ(fault::Calls(fault::kSocket), 2);
    close(iClient);
    QSckClose(&stProto, nullptr);
}

} // namespace
