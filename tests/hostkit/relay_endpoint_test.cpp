/*
 * What one client of the relay's metrics endpoint can hold of it, as
 * docs/relay.md tells it: a connection lives at most 10 s from its
 * accept however slowly its request comes, one address holds at most 8
 * connections at once, and a client that holds all it may keeps another
 * loopback address from nothing.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "relay_kit.h"

namespace hostkit {
namespace {

const int kRequestMs = 10000; /* from a connection's accept to its end */
const int kPerAddress = 8;    /* connections open at once from one address */

/* A connection to 127.0.0.1 port iPort from the loopback address pzFrom;
 * -1 when it cannot be made. */
int ConnectFrom(const char *pzFrom, int iPort)
{
    const int iFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in stFrom, stTo;
    memset(&stFrom, 0, sizeof stFrom);
    stFrom.sin_family = AF_INET;
    inet_pton(AF_INET, pzFrom, &stFrom.sin_addr);
    stTo = stFrom;
    inet_pton(AF_INET, "127.0.0.1", &stTo.sin_addr);
    stTo.sin_port = htons((uint16_t)iPort);
    if (iFd >= 0 && bind(iFd, (struct sockaddr *)&stFrom, sizeof stFrom) == 0 &&
        connect(iFd, (struct sockaddr *)&stTo, sizeof stTo) == 0)
        return iFd;
    if (iFd >= 0)
        close(iFd);
    return -1;
}

/* The bytes sent whole; false once the endpoint has closed (no SIGPIPE). */
bool SendText(int iFd, const std::string &sText)
{
    return send(iFd, sText.data(), sText.size(), MSG_NOSIGNAL) == (ssize_t)sText.size();
}

struct Asked {
    int iStatus = 0;      /* 0: no answer */
    bool bClosed = false; /* the endpoint closed the connection in time */
};

/* "GET sPath" from pzFrom, and what came back until the endpoint closed
 * the connection, within iLimitMs. */
Asked Ask(const char *pzFrom, int iPort, const std::string &sPath, int iLimitMs)
{
    Asked stAsked;
    const int iFd = ConnectFrom(pzFrom, iPort);
    if (iFd < 0)
        return stAsked;
    std::string sAll;
    const long long llEnd = SteadyMs() + iLimitMs;
    stAsked.bClosed = !SendText(iFd, "GET " + sPath + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
    char acBuf[4096];
    while (!stAsked.bClosed) {
        struct pollfd stPoll = {iFd, POLLIN, 0};
        const long long llLeft = llEnd - SteadyMs();
        if (llLeft <= 0 || poll(&stPoll, 1, (int)llLeft) <= 0)
            break;
        const ssize_t lGot = recv(iFd, acBuf, sizeof acBuf, 0);
        if (lGot <= 0)
            stAsked.bClosed = true;
        else
            sAll.append(acBuf, (size_t)lGot);
    }
    close(iFd);
    if (sscanf(sAll.c_str(), "HTTP/1.%*d %d", &stAsked.iStatus) != 1)
        stAsked.iStatus = 0;
    return stAsked;
}

/* The status of "GET sPath" from pzFrom, answered and closed within
 * iLimitMs; 0 when it is not. */
int GetFrom(const char *pzFrom, int iPort, const std::string &sPath, int iLimitMs)
{
    const Asked stAsked = Ask(pzFrom, iPort, sPath, iLimitMs);
    return stAsked.bClosed ? stAsked.iStatus : 0;
}

/* The relay with its metrics on a port of the system's choosing, and the
 * connections a test holds open to them, closed at its end. */
class RelayEndpointTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        pstServer_.reset(new RawServer(AnswerEveryChain));
        pstRelay_.reset(new RelayRun(pstServer_->Port(), {"--metrics", "127.0.0.1:0"}));
        const std::string sPort =
            pstRelay_->WaitFor("metrics on http://127\\.0\\.0\\.1:([0-9]+)/metrics, health on /healthz");
        ASSERT_NE("", sPort) << pstRelay_->Stop(SIGKILL).sOut;
        iPort_ = std::stoi(sPort);
    }
    void TearDown() override
    {
        for (int iFd : aiHeld_)
            close(iFd);
    }

    /* iCount connections from pzFrom, each with a request begun and not
     * ended. */
    void Hold(const char *pzFrom, int iCount)
    {
        for (int i = 0; i < iCount; ++i) {
            const int iFd = ConnectFrom(pzFrom, iPort_);
            ASSERT_GE(iFd, 0);
            aiHeld_.push_back(iFd);
            SendText(iFd, "GET /healthz HTTP/1.1\r\n");
        }
    }
    /* A header byte on each held connection; how many are still open. */
    int Drip()
    {
        int iOpen = 0;
        for (int iFd : aiHeld_)
            if (MsUntilClosed(iFd, 0) < 0 && SendText(iFd, "X"))
                ++iOpen;
        return iOpen;
    }

    std::unique_ptr<RawServer> pstServer_;
    std::unique_ptr<RelayRun> pstRelay_;
    int iPort_ = 0;
    std::vector<int> aiHeld_;
};

/* Sixteen clients of 127.0.0.1 that drip their headers a byte every 2 s
 * (well inside the library's time-out on silence) hold as many
 * connections as one address may, and a probe from 127.0.0.2 is
 * answered within 1 s all along. */
TEST_F(RelayEndpointTest, DrippingClientsKeepNoOtherAddressFromHealth)
{
    Hold("127.0.0.1", 16);
    for (int iRound = 0; iRound < 4; ++iRound) {
        SleepMs(iRound == 0 ? 300 : 2000);
        EXPECT_EQ(kPerAddress, Drip()) << "round " << iRound;
        const long long llStart = SteadyMs();
        EXPECT_EQ(200, GetFrom("127.0.0.2", iPort_, "/healthz", 1000)) << "round " << iRound;
        EXPECT_LT(SteadyMs() - llStart, 1000);
    }
}

/* A client that keeps sending a byte of its header each second is
 * closed at the bound on the whole request, not kept for its activity. */
TEST_F(RelayEndpointTest, ADripperIsClosedAtTheRequestBound)
{
    const long long llStart = SteadyMs();
    Hold("127.0.0.1", 1);
    long long llClosed = -1;
    while (llClosed < 0 && SteadyMs() - llStart < kRequestMs + 5000) {
        if (MsUntilClosed(aiHeld_[0], 1000) >= 0)
            llClosed = SteadyMs() - llStart;
        else
            SendText(aiHeld_[0], "X");
    }
    ASSERT_GE(llClosed, 0) << "still open after " << kRequestMs + 5000 << " ms";
    EXPECT_GE(llClosed, kRequestMs - 1000);
    EXPECT_LT(llClosed, kRequestMs + 2000);
}

/* Beyond the cap, a connection from the same address is closed at once
 * and answered nothing, while another address is served; a connection
 * given back makes room for the next one. */
TEST_F(RelayEndpointTest, BeyondTheAddressCapAConnectionIsClosedAtOnce)
{
    Hold("127.0.0.1", kPerAddress);
    SleepMs(300);
    ASSERT_EQ(kPerAddress, Drip());
    const Asked stOver = Ask("127.0.0.1", iPort_, "/healthz", 1000);
    EXPECT_TRUE(stOver.bClosed) << "the connection over the cap stayed open";
    EXPECT_EQ(0, stOver.iStatus) << "the connection over the cap was answered";
    EXPECT_EQ(200, GetFrom("127.0.0.2", iPort_, "/healthz", 1000));
    EXPECT_EQ(kPerAddress, Drip());

    close(aiHeld_.back());
    aiHeld_.pop_back();
    int iStatus = 0;
    for (const long long llEnd = SteadyMs() + 1000; iStatus != 200 && SteadyMs() < llEnd; SleepMs(50))
        iStatus = GetFrom("127.0.0.1", iPort_, "/healthz", 1000);
    EXPECT_EQ(200, iStatus);
}

} // namespace
} // namespace hostkit
