/*
 * Releasing connections and listeners: CloseSocketEnv, CloseListenEnv and
 * QSckClose, on real sockets and with failing closes.
 */
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "fault/fault.h"
#include "qsck_ver.h"
#include "support/peer.h"

namespace {

const QSOCKET kAllOnes = QSCK_BAD_SOCKET;

using Texts = std::pair<std::string, std::string>;

/* A real descriptor for the record to own; the test's own call, so no fault
 * applies to it. */
int NewSocket()
{
    int iFd = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_GE(iFd, 0);
    return iFd;
}

/* A connection record that owns a real socket and a buffer with waiting
 * bytes, the state a connect leaves after a few sends. */
SckConnEnv OwningRecord(int iFd)
{
    SckConnEnv stEnv{};
    stEnv.tSocket = (QSOCKET)iFd;
    stEnv.pvPkt = static_cast<QELUINT8 *>(SckMalloc(QSCK_PKT_SIZE));
    EXPECT_NE(stEnv.pvPkt, nullptr);
    stEnv.iPktLen = 100;
    return stEnv;
}

/* True when the peer reads end of stream before any byte. */
bool SeesEofFirst(int iFd, int iTimeoutMs)
{
    struct pollfd stPoll = {iFd, POLLIN, 0};
    if (poll(&stPoll, 1, iTimeoutMs) <= 0)
        return false;
    char c;
    return recv(iFd, &c, 1, 0) == 0;
}

bool IsZero(const void *pv, size_t ulLen)
{
    const unsigned char *pc = static_cast<const unsigned char *>(pv);
    for (size_t i = 0; i < ulLen; ++i)
        if (pc[i] != 0)
            return false;
    return true;
}

TEST(Release, NullRecordsDoNothing)
{
    fault::Scope stFaults;
    EXPECT_EQ(QSckClose(nullptr, nullptr), 0);
    EXPECT_EQ(fault::Calls(fault::kClose), 0);
}

/* A fresh record has descriptor 0 in it: that must never be closed. */
TEST(Release, ZeroFilledRecordsStayUnchanged)
{
    fault::Scope stFaults;
    SckConnEnv stEnv{};
    SckProtoEnv stProto{};
    const int iFreesBefore = fault::Calls(fault::kQelFree);

    EXPECT_EQ(CloseSocketEnv(&stEnv), 0);
    EXPECT_EQ(CloseListenEnv(&stProto), 0);
    EXPECT_EQ(QSckClose(&stProto, &stEnv), 0);

    EXPECT_TRUE(IsZero(&stEnv, sizeof stEnv));
    EXPECT_TRUE(IsZero(&stProto, sizeof stProto));
    EXPECT_EQ(fault::Calls(fault::kClose), 0);
    EXPECT_EQ(fault::Calls(fault::kQelFree) - iFreesBefore, 0);
}

/* All-ones is what a failed socket creation leaves: no socket, but the
 * buffer allocated before it still has to go. */
TEST(Release, AllOnesSocketStillFreesBuffer)
{
    fault::Scope stFaults;
    SckConnEnv stEnv{};
    stEnv.tSocket = kAllOnes;
    stEnv.pvPkt = static_cast<QELUINT8 *>(SckMalloc(QSCK_PKT_SIZE));
    stEnv.iPktLen = 7;
    void *pvPkt = stEnv.pvPkt;
    const int iFreesBefore = fault::Calls(fault::kQelFree);

    EXPECT_EQ(CloseSocketEnv(&stEnv), 0);

    EXPECT_EQ(stEnv.tSocket, kAllOnes);
    EXPECT_EQ(stEnv.pvPkt, nullptr);
    EXPECT_EQ(stEnv.iPktLen, 0);
    EXPECT_EQ(fault::Calls(fault::kQelFree) - iFreesBefore, 1);
    EXPECT_EQ(fault::LastFreed(), pvPkt);
    EXPECT_EQ(fault::Calls(fault::kClose), 0);
}

struct CloseFailure {
    int iErrno;
    const char *pzText;
};

/* A failed close is reported, yet the record is released all the same: the
 * descriptor is gone on this system either way, and the buffer is freed. */
TEST(Release, FailedCloseReportsAndStillReleases)
{
    const CloseFailure astCases[] = {
        {EBADF, "close Returned 9."},
        {EINTR, "close Returned 4."},
        {EIO, "close Returned 5."},
        {ENOTSOCK, "Socket operation on non-socket."},
        {ECONNRESET, "Connection reset by peer."},
    };
    for (const CloseFailure &stCase : astCases) {
        SCOPED_TRACE(stCase.pzText);
        fault::Scope stFaults;
        const int iFd = NewSocket();
        SckConnEnv stEnv = OwningRecord(iFd);
        void *pvPkt = stEnv.pvPkt;
        const int iFreesBefore = fault::Calls(fault::kQelFree);
        fault::FailNth(fault::kClose, 1, stCase.iErrno);

        EXPECT_EQ(CloseSocketEnv(&stEnv), QSCK_FAILED);

        EXPECT_EQ(stEnv.tSocket, 0u);
        EXPECT_EQ(stEnv.pvPkt, nullptr);
        EXPECT_EQ(stEnv.iPktLen, 0);
        EXPECT_EQ(fault::Calls(fault::kQelFree) - iFreesBefore, 1);
        EXPECT_EQ(fault::LastFreed(), pvPkt);
        EXPECT_FALSE(peer::IsOpen(iFd));
        EXPECT_EQ(fault::Calls(fault::kClose), 1) << "a failed close must not be retried";
        EXPECT_EQ(peer::Errors(&stEnv), Texts(stCase.pzText, "  close"));
    }
}

/* The text of the failure that led to a release must survive it. */
TEST(Release, GoodCloseKeepsEarlierTexts)
{
    fault::Scope stFaults;
    const int iFd = NewSocket();
    SckConnEnv stEnv = OwningRecord(iFd);
    errno = ECONNREFUSED;
    SocketError(&stEnv, "Connect");

    EXPECT_EQ(QSckClose(nullptr, &stEnv), 0);

    EXPECT_FALSE(peer::IsOpen(iFd));
    EXPECT_EQ(stEnv.tSocket, 0u);
    EXPECT_EQ(peer::Errors(&stEnv), Texts("Connection refused.", "  Connect"));
}

struct ListenCase {
    const char *pzName;
    QELINT32 iAccptCnt;
    QSOCKET tListen;
};

/* Without a socket to close the endpoint is only marked as without
 * listener; all-ones stays as it is. */
TEST(Release, EndpointWithoutSocketIsOnlyMarked)
{
    const ListenCase astCases[] = {
        {"count_without_socket", 1, 0},
        {"all_ones", 1, kAllOnes},
        {"all_ones_no_count", 0, kAllOnes},
    };
    for (const ListenCase &stCase : astCases) {
        SCOPED_TRACE(stCase.pzName);
        fault::Scope stFaults;
        SckProtoEnv stProto{stCase.iAccptCnt, stCase.tListen};
        EXPECT_EQ(QSckClose(&stProto, nullptr), 0);
        EXPECT_EQ(stProto.iAccptCnt, 0);
        EXPECT_EQ(stProto.tListen, stCase.tListen);
        EXPECT_EQ(fault::Calls(fault::kClose), 0);
    }
}

TEST(Release, ListenerCloseAndItsFailureHaveNoText)
{
    {
        fault::Scope stFaults;
        const int iFd = NewSocket();
        SckProtoEnv stProto{1, (QSOCKET)iFd};
        EXPECT_EQ(CloseListenEnv(&stProto), 0);
        EXPECT_EQ(stProto.iAccptCnt, 0);
        EXPECT_EQ(stProto.tListen, 0u);
        EXPECT_FALSE(peer::IsOpen(iFd));
    }
    {
        /* The connection closes cleanly, the listener fails: the result is
         * the listener's, and neither record carries a text for it. */
        fault::Scope stFaults;
        const int iConnFd = NewSocket();
        const int iListenFd = NewSocket();
        SckConnEnv stEnv = OwningRecord(iConnFd);
        SckProtoEnv stProto{1, (QSOCKET)iListenFd};
        fault::FailNth(fault::kClose, 2, EBADF);

        EXPECT_EQ(QSckClose(&stProto, &stEnv), QSCK_FAILED);

        EXPECT_EQ(stProto.iAccptCnt, 0);
        EXPECT_EQ(stProto.tListen, 0u);
        EXPECT_FALSE(peer::IsOpen(iListenFd));
        EXPECT_FALSE(peer::IsOpen(iConnFd));
        EXPECT_EQ(stEnv.tSocket, 0u);
        EXPECT_EQ(stEnv.pvPkt, nullptr);
        EXPECT_EQ(peer::Errors(&stEnv), Texts());
    }
}

/* With both records the listener's result replaces the connection's: the
 * failed connection close is told only through its holds. */
TEST(Release, BothRecordsReturnListenerResult)
{
    fault::Scope stFaults;
    const int iConnFd = NewSocket();
    const int iListenFd = NewSocket();
    SckConnEnv stEnv = OwningRecord(iConnFd);
    SckProtoEnv stProto{1, (QSOCKET)iListenFd};
    fault::FailNth(fault::kClose, 1, EBADF);

    EXPECT_EQ(QSckClose(&stProto, &stEnv), 0);

    EXPECT_EQ(fault::Calls(fault::kClose), 2);
    EXPECT_FALSE(peer::IsOpen(iConnFd));
    EXPECT_FALSE(peer::IsOpen(iListenFd));
    EXPECT_EQ(stEnv.tSocket, 0u);
    EXPECT_EQ(stEnv.pvPkt, nullptr);
    EXPECT_EQ(stProto.iAccptCnt, 0);
    EXPECT_EQ(stProto.tListen, 0u);
    EXPECT_EQ(peer::Errors(&stEnv), Texts("close Returned 9.", "  close"));
}

/* A real connection: the release closes its socket, and the bytes waiting
 * in the buffer are dropped, not flushed, so the peer sees only the end of
 * the stream.  Releasing again afterwards touches nothing. */
TEST(Release, OpenConnectionIsClosedAndBufferDiscarded)
{
    fault::Scope stFaults;
    peer::Listener stServer;
    peer::Conn stConn;
    stConn.info = peer::InfoWithPort(stServer.Port());
    ASSERT_EQ(QSckCnnct(&stConn.env, "LOCAL", "127.0.0.1", &stConn.info), 0);
    const int iPeer = stServer.Accept();
    ASSERT_GE(iPeer, 0);

    const std::string sData = peer::Segment(100, 7);
    ASSERT_EQ(QSckSendp(&stConn.env, sData.data(), (QELINT32)sData.size()), 0);
    ASSERT_EQ(stConn.env.iPktLen, 100);
    const int iFd = (int)stConn.env.tSocket;
    void *pvPkt = stConn.env.pvPkt;
    const int iFreesBefore = fault::Calls(fault::kQelFree);
    const int iSendsBefore = fault::Calls(fault::kSend);

    EXPECT_EQ(QSckClose(nullptr, &stConn.env), 0);

    EXPECT_EQ(fault::Calls(fault::kSend), iSendsBefore) << "release must not flush";
    EXPECT_TRUE(SeesEofFirst(iPeer, 10000)) << "the peer got bytes or no end of stream";
    EXPECT_FALSE(peer::IsOpen(iFd));
    EXPECT_EQ(stConn.env.tSocket, 0u);
    EXPECT_EQ(stConn.env.pvPkt, nullptr);
    EXPECT_EQ(stConn.env.iPktLen, 0);
    EXPECT_EQ(fault::Calls(fault::kQelFree) - iFreesBefore, 1);
    EXPECT_EQ(fault::LastFreed(), pvPkt);

    const int iClosesBefore = fault::Calls(fault::kClose);
    EXPECT_EQ(QSckClose(nullptr, &stConn.env), 0);
    EXPECT_EQ(fault::Calls(fault::kClose), iClosesBefore);
    EXPECT_EQ(fault::Calls(fault::kQelFree) - iFreesBefore, 1);
    close(iPeer);
}

/* A real listening socket: after the release its port no longer accepts,
 * and releasing the endpoint again closes nothing. */
TEST(Release, ListenerReleasedTwice)
{
    fault::Scope stFaults;
    const int iFd = NewSocket();
    struct sockaddr_in stAddr;
    memset(&stAddr, 0, sizeof stAddr);
    stAddr.sin_family = AF_INET;
    stAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(iFd, (struct sockaddr *)&stAddr, sizeof stAddr), 0);
    ASSERT_EQ(listen(iFd, SOMAXCONN), 0);
    SckProtoEnv stProto{1, (QSOCKET)iFd};
    const int iPort = peer::ListenerPort(stProto);
    ASSERT_GT(iPort, 0);

    EXPECT_EQ(QSckClose(&stProto, nullptr), 0);
    EXPECT_FALSE(peer::IsOpen(iFd));
    EXPECT_EQ(stProto.iAccptCnt, 0);
    EXPECT_EQ(stProto.tListen, 0u);
    EXPECT_EQ(peer::ConnectRaw(iPort), -1) << "the port still accepts";

    EXPECT_EQ(QSckClose(&stProto, nullptr), 0);
    EXPECT_EQ(fault::Calls(fault::kClose), 1);
}

} // namespace
