/*
 * Every system and runtime call of the connection paths made to fail in
 * turn, once with an error that has its own text and once with one that
 * falls back to "<step> Returned <n>.", checking the result, both texts
 * and what the records hold afterwards.
 */
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "fault.h"
#include "support/peer.h"

namespace {

// The tables fill this by position, so a field put anywhere but at the end shifts the values of
// each row. The local tables and the parameter tables further down use the same layout.
struct Row {
    const char *pzName;
    fault::Call eCall;
    int nth;       /* which call of that kind fails */
    // Zero is a case of its own: for a lookup it is a failure that leaves no error number
    // ("Getservbyname Returned 0."), and in the transfer table it makes the call return 0 instead
    // of -1.
    int iErrno;
    const char *pzErr1;
    const char *pzErr2;
};

// Works for suites whose parameter is a bare Row; the connect and accept suites wrap theirs in a
// larger record and reach the name through a lambda. The test framework needs each name to be
// unique within its suite and free of spaces and punctuation.
std::string RowName(const testing::TestParamInfo<Row> &stInfo)
{
    return stInfo.param.pzName;
}

/* ---- Requesting side ---------------------------------------------------- */

enum Left { kReleased, kNoSocketMade, kSocketFailed };

struct ConnectRow {
    Row stRow;
    const char *pzTpName; /* null: the listener's port number */
    // The rows that fail the host lookup give "localhost" here, a name that has to be resolved;
    // the others give a numeric address.
    const char *pzServer;
    // Selects the cleanup checks: kReleased wants one finished close, kNoSocketMade wants no
    // socket call at all, and kSocketFailed wants the bad-socket mark left in tSocket instead of
    // the no-socket one.
    Left eLeft;
};

class ConnectMatrix : public testing::TestWithParam<ConnectRow> {};

// Each row arms one fault, runs one connect against a live listener and then reads the records
// back. With "SndBufRow" the third setsockopt fails with ENOBUFS, so the socket already exists:
// the texts must name Setsockopt, one close must have returned and tSocket must be back at
// QSCK_NO_SOCKET.
TEST_P(ConnectMatrix, FailsWithTextsAndReleases)
{
    const ConnectRow &stCase = GetParam();
    fault::Scope stFaults;
    peer::Listener stServer;
    peer::Conn c;
    c.info = stCase.pzTpName ? peer::InfoWithPort(stCase.pzTpName)
                             : peer::InfoWithPort(stServer.Port());
    // Eight bytes are the seven letters and the closing zero, matching the length of 7 set next.
    // The pair stands for the token of a former connection, which a failed connect must leave as
    // it was.
    memcpy(c.info.pCrrTkn, "earlier", 8);
    c.info.siCrrLen = 7;

    // Armed after the listener is up and directly before the call under test, so that the count in
    // nth starts with the module's own calls.
    fault::FailNth(stCase.stRow.eCall, stCase.stRow.nth, stCase.stRow.iErrno);
    ASSERT_EQ(QSCK_FAILED, QSckCnnct(&c.env, "LOCAL", stCase.pzServer, &c.info));

    const auto stTexts = peer::Errors(&c.env);
    EXPECT_EQ(stCase.stRow.pzErr1, stTexts.first);
    EXPECT_EQ(stCase.stRow.pzErr2, stTexts.second);
    EXPECT_EQ(nullptr, c.env.pvPkt);
    EXPECT_EQ(0, c.env.iPktLen);
    EXPECT_EQ(stCase.eLeft == kSocketFailed ? QSCK_BAD_SOCKET : QSCK_NO_SOCKET, c.env.tSocket);
    if (stCase.eLeft == kNoSocketMade) {
        // Holds because the packet buffer is allocated before the socket is made. It also relies
        // on the listener's own socket not being counted.
        EXPECT_EQ(0, fault::Calls(fault::kSocket));
    } else if (stCase.eLeft == kReleased) {
        EXPECT_EQ(1, fault::Returns(fault::kClose)); /* the socket made was closed */
    }
    EXPECT_STREQ("earlier", c.info.pCrrTkn);
    EXPECT_EQ(7, c.info.siCrrLen);
    // Unlike the token, the local name is stored even when the connect fails, and as early as the
    // row where the allocation fails.
    EXPECT_STREQ("LOCAL", c.info.pzSrvName);
}

// The fallback texts contain Linux error numbers, such as 24 for EMFILE. The text depends on the
// step as well as on the number: ENOMEM from the allocation reads "No buffer space available."
// under Connect, while ENOMEM from the third setsockopt reads "Setsockopt Returned 12.". The
// lookup rows expect kReleased because the socket is made before the names are looked up.
const ConnectRow g_astConnectRows[] = {
    {{"MallocFails", fault::kQelMalloc, 1, ENOMEM, "No buffer space available.", "  Connect"},
     nullptr, "127.0.0.1", kNoSocketMade},
    {{"SocketRow", fault::kSocket, 1, EAFNOSUPPORT, "Address family not supported.", "  Socket"},
     nullptr, "127.0.0.1", kSocketFailed},
    {{"SocketFallback", fault::kSocket, 1, EMFILE, "Socket Returned 24.", "  Socket"},
     nullptr, "127.0.0.1", kSocketFailed},
    {{"KeepAliveRow", fault::kSetsockopt, 1, ENOPROTOOPT, "Protocol not available.", "  Setsockopt"},
     nullptr, "127.0.0.1", kReleased},
    {{"KeepAliveFallback", fault::kSetsockopt, 1, EFAULT, "Setsockopt Returned 14.",
      "  Setsockopt"}, nullptr, "127.0.0.1", kReleased},
    {{"RcvBufRow", fault::kSetsockopt, 2, ENOTSOCK, "Socket operation on non-socket.",
      "  Setsockopt"}, nullptr, "127.0.0.1", kReleased},
    {{"RcvBufFallback", fault::kSetsockopt, 2, EINVAL, "Setsockopt Returned 22.", "  Setsockopt"},
     nullptr, "127.0.0.1", kReleased},
    {{"SndBufRow", fault::kSetsockopt, 3, ENOBUFS, "No buffer space available.", "  Setsockopt"},
     nullptr, "127.0.0.1", kReleased},
    {{"SndBufFallback", fault::kSetsockopt, 3, ENOMEM, "Setsockopt Returned 12.", "  Setsockopt"},
     nullptr, "127.0.0.1", kReleased},
    {{"BindRow", fault::kBind, 1, EADDRINUSE, "Address already in use.", "  Bind"},
     nullptr, "127.0.0.1", kReleased},
    {{"BindFallback", fault::kBind, 1, EACCES, "Bind Returned 13.", "  Bind"},
     nullptr, "127.0.0.1", kReleased},
    {{"ServiceErrnoZero", fault::kGetservbyname, 1, 0, "Getservbyname Returned 0.",
      "  Getservbyname"}, "qel-no-such-service", "127.0.0.1", kReleased},
    {{"HostErrnoZero", fault::kGethostbyname, 1, 0, "Gethostbyname Returned 0.", "  Gethostbyname"},
     nullptr, "localhost", kReleased},
    {{"HostRow", fault::kGethostbyname, 1, ETIMEDOUT, "Connection timed out.", "  Gethostbyname"},
     nullptr, "localhost", kReleased},
    {{"ConnectRow", fault::kConnect, 1, ENETUNREACH, "Network is unreachable.", "  Connect"},
     nullptr, "127.0.0.1", kReleased},
    {{"ConnectFallback", fault::kConnect, 1, EINTR, "Connect Returned 4.", "  Connect"},
     nullptr, "127.0.0.1", kReleased},
};

INSTANTIATE_TEST_SUITE_P(EachCall, ConnectMatrix, testing::ValuesIn(g_astConnectRows),
                         [](const testing::TestParamInfo<ConnectRow> &stInfo) {
                             return std::string(stInfo.param.stRow.pzName);
                         });

/* The release after a failed connect closes the socket; when that close
 * fails too, its texts are the ones left. */
TEST(ConnectMatrixRelease, FailedCloseReplacesTexts)
{
    // These names go only into the trace message, not into test names.
    const Row astRows[] = {
        {"fallback", fault::kClose, 1, EIO, "close Returned 5.", "  close"},
        {"row", fault::kClose, 1, ECONNRESET, "Connection reset by peer.", "  close"},
    };
    for (const Row &stRow : astRows) {
        SCOPED_TRACE(stRow.pzName);
        // Made anew in each round, since the close count checked below has to start from zero for
        // the second row too.
        fault::Scope stFaults;
        peer::Listener stServer;
        peer::Conn c;
        c.info = peer::InfoWithPort(stServer.Port());
        // Two faults are armed together: the refused connect starts the release, and the release
        // then meets the failing close. On its own the first would leave "Connection refused." and
        // "  Connect".
        fault::FailNth(fault::kConnect, 1, ECONNREFUSED);
        fault::FailNth(stRow.eCall, stRow.nth, stRow.iErrno);
        // The number has to be learned beforehand, because the failed connect resets tSocket. It
        // is right only while nothing else opens or closes a descriptor between here and the
        // connect.
        const int iFd = fcntl(2, F_DUPFD, 0); /* the lowest free descriptor: the module's socket */
        ASSERT_GE(iFd, 0);
        // This close must not use up the armed close fault; the test relies on faults hitting the
        // module's calls and not its own.
        close(iFd);
        ASSERT_EQ(QSCK_FAILED, QSckCnnct(&c.env, "LOCAL", "127.0.0.1", &c.info));
        EXPECT_EQ(std::make_pair(std::string(stRow.pzErr1), std::string(stRow.pzErr2)),
                  peer::Errors(&c.env));
        EXPECT_EQ(QSCK_NO_SOCKET, c.env.tSocket);
        EXPECT_EQ(nullptr, c.env.pvPkt);
        EXPECT_EQ(0, c.info.siCrrLen);
        EXPECT_EQ(1, fault::Calls(fault::kClose)) << "a failed close must not be retried";
        // The descriptor is gone although close reported an error, as on Linux. A second close
        // could therefore hit a number that has since been given to someone else.
        EXPECT_FALSE(peer::IsOpen(iFd));
    }
}

/* The local address (requesting side) or the peer's (serving side)
 * unreadable after the connection is made: -1 and no text, whatever the
 * error; nothing released, no token written. */
TEST(ConnectMatrixRelease, UnreadableAddressKeepsConnection)
{
    // The errors are again one with a text of its own and one without, to show that neither
    // produces a text here. The loop does not read the two empty columns; it compares with empty
    // strings directly.
    const Row astRows[] = {
        {"LocalRow", fault::kGetsockname, 1, ENOBUFS, "", ""},
        {"LocalFallback", fault::kGetsockname, 1, EINVAL, "", ""},
        {"PeerRow", fault::kGetpeername, 1, ENOTCONN, "", ""},
        {"PeerFallback", fault::kGetpeername, 1, EBADF, "", ""},
    };
    for (const Row &stRow : astRows) {
        SCOPED_TRACE(stRow.pzName);
        fault::Scope stFaults;
        peer::Conn c;
        int iPeer = -1;
        QELINT32 iRc;
        // In the requesting rows this stays zeroed, and the close at the end of the round is still
        // given it and must succeed.
        SckProtoEnv stProto{};
        fault::FailNth(stRow.eCall, stRow.nth, stRow.iErrno);
        if (stRow.eCall == fault::kGetsockname) {
            // The listener lives only for this block; the accepted descriptor kept in iPeer
            // outlasts it and carries the segment later.
            peer::Listener stServer;
            c.info = peer::InfoWithPort(stServer.Port());
            iRc = QSckCnnct(&c.env, "LOCAL", "127.0.0.1", &c.info);
            iPeer = stServer.Accept();
        } else {
            // Cut to 16 bits, 65536 is 0, and port 0 lets the system choose a free port. The real
            // number is therefore taken from the listener once it exists.
            c.info = peer::InfoWithPort("65536");
            char acRemote[QSCK_SRVNAME_SIZE] = "";
            std::atomic<int> iResult{99};
            // The accept blocks until a client arrives, so it runs on its own thread while this
            // one finds the port and connects.
            std::thread stWorker(
                [&] { iResult = QSckAccpt(&stProto, &c.env, "LOCAL", acRemote, &c.info); });
            const int iPort = peer::WaitForListener(stProto);
            if (iPort <= 0) {
                stWorker.detach();
                FAIL() << "no listener";
            }
            iPeer = peer::ConnectRaw(iPort);
            stWorker.join();
            iRc = iResult;
            EXPECT_STREQ("LOCAL", acRemote);
        }
        EXPECT_EQ(QSCK_NO_TEXT, iRc);
        // Proves that the armed call was reached; otherwise a fault that was never hit could go
        // unnoticed.
        EXPECT_EQ(1, fault::Returns(stRow.eCall));
        EXPECT_EQ(std::make_pair(std::string(), std::string()), peer::Errors(&c.env));
        EXPECT_TRUE(peer::IsOpen((int)c.env.tSocket));
        EXPECT_NE(nullptr, c.env.pvPkt);
        EXPECT_EQ(0, c.env.iPktLen);
        EXPECT_EQ(0, c.info.siCrrLen);
        EXPECT_EQ(0, c.info.pCrrTkn[0]);
        EXPECT_STREQ("LOCAL", c.info.pzSrvName);
        EXPECT_EQ(0, fault::Calls(fault::kClose));
        EXPECT_GE(iPeer, 0);
        /* Still a working connection: a segment goes through. */
        const std::string stSegment = peer::Segment(12);
        EXPECT_TRUE(peer::WriteAll(iPeer, stSegment.data(), stSegment.size()));
        char acBuf[QSCK_MAX_SEGMENT];
        QELINT32 iLen = 0;
        // A complete segment is reported as QSCK_SEGMENT_READ, not QSCK_OK, and the length of 12
        // covers the whole segment, its length field included.
        EXPECT_EQ(QSCK_SEGMENT_READ, QSckRecvp(&c.env, acBuf, &iLen));
        EXPECT_EQ(12, iLen);
        close(iPeer);
        EXPECT_EQ(QSCK_OK, QSckClose(&stProto, &c.env));
    }
}

/* ---- Serving side ------------------------------------------------------- */

struct AcceptRow {
    Row stRow;
    const char *pzTpName;
    bool bListenerKept; /* the failure came after the listener was made */
};

class AcceptMatrix : public testing::TestWithParam<AcceptRow> {};

// No client or second thread is needed for the first call: each row fails before the module could
// wait for a connection, the last two because accept itself is made to fail.
TEST_P(AcceptMatrix, FailsWithTextsAndReleases)
{
    const AcceptRow &stCase = GetParam();
    fault::Scope stFaults;
    SckProtoEnv stProto{};
    peer::Conn c;
    c.info = peer::InfoWithPort(stCase.pzTpName);
    // A failed accept must not write the caller's buffer for the remote name, and it leaves the
    // name in the info record empty, where a failed connect fills it.
    char acRemote[QSCK_SRVNAME_SIZE] = "untouched";

    fault::FailNth(stCase.stRow.eCall, stCase.stRow.nth, stCase.stRow.iErrno);
    ASSERT_EQ(QSCK_FAILED, QSckAccpt(&stProto, &c.env, "LOCAL", acRemote, &c.info));

    const auto stTexts = peer::Errors(&c.env);
    EXPECT_EQ(stCase.stRow.pzErr1, stTexts.first);
    EXPECT_EQ(stCase.stRow.pzErr2, stTexts.second);
    EXPECT_EQ(nullptr, c.env.pvPkt);
    EXPECT_EQ(0, c.env.iPktLen);
    EXPECT_STREQ("untouched", acRemote);
    EXPECT_EQ(0, c.info.pzSrvName[0]);
    // With "AcceptRow" the listener is already counted and must stay open for the next accept, and
    // the failed accept marks the connection's socket as bad. In the other rows no listener may be
    // counted, and tListen is marked bad only if socket itself failed.
    if (stCase.bListenerKept) {
        EXPECT_EQ(1, stProto.iAccptCnt);
        EXPECT_TRUE(peer::IsOpen((int)stProto.tListen));
        EXPECT_EQ(QSCK_BAD_SOCKET, c.env.tSocket);
    } else {
        EXPECT_EQ(0, stProto.iAccptCnt);
        EXPECT_EQ(stCase.stRow.eCall == fault::kSocket ? QSCK_BAD_SOCKET : QSCK_NO_SOCKET,
                  stProto.tListen);
    }
    // Without a connection record just the endpoint is closed, which must succeed whether or not a
    // listener was made.
    EXPECT_EQ(QSCK_OK, QSckClose(&stProto, nullptr));

    /* The master section was left: another endpoint still gets a listener. */
    fault::Reset();
    SckProtoEnv stOther{};
    peer::Conn d;
    d.info = peer::InfoWithPort("65536");
    std::atomic<int> iResult{99};
    std::thread stWorker([&] { iResult = QSckAccpt(&stOther, &d.env, "L", acRemote, &d.info); });
    const int iPort = peer::WaitForListener(stOther);
    if (iPort <= 0) {
        stWorker.detach(); /* stuck at the section: the process ends with the test */
        FAIL() << "no listener: the master section was not left";
    }
    const int iFd = peer::ConnectRaw(iPort);
    stWorker.join();
    EXPECT_EQ(QSCK_OK, iResult.load());
    close(iFd);
    QSckClose(&stOther, nullptr);
}

// Only the two accept rows keep the listener. The allocation row names its step "  Connect" on
// this side too, and it expects no listener because the buffer comes first.
const AcceptRow g_astAcceptRows[] = {
    {{"MallocFails", fault::kQelMalloc, 1, ENOMEM, "No buffer space available.", "  Connect"},
     "65536", false},
    {{"SocketRow", fault::kSocket, 1, EPROTONOSUPPORT, "Protocol not supported.", "  Socket"},
     "65536", false},
    {{"SocketFallback", fault::kSocket, 1, ENFILE, "Socket Returned 23.", "  Socket"}, "65536",
     false},
    {{"KeepAliveRow", fault::kSetsockopt, 1, ENOPROTOOPT, "Protocol not available.",
      "  Setsockopt"}, "65536", false},
    {{"KeepAliveFallback", fault::kSetsockopt, 1, EBADF, "Setsockopt Returned 9.", "  Setsockopt"},
     "65536", false},
    {{"RcvBufRow", fault::kSetsockopt, 2, ENOTSOCK, "Socket operation on non-socket.",
      "  Setsockopt"}, "65536", false},
    {{"RcvBufFallback", fault::kSetsockopt, 2, EINVAL, "Setsockopt Returned 22.", "  Setsockopt"},
     "65536", false},
    {{"SndBufRow", fault::kSetsockopt, 3, ENOBUFS, "No buffer space available.", "  Setsockopt"},
     "65536", false},
    {{"SndBufFallback", fault::kSetsockopt, 3, ENOMEM, "Setsockopt Returned 12.", "  Setsockopt"},
     "65536", false},
    {{"ServiceErrnoZero", fault::kGetservbyname, 1, 0, "Getservbyname Returned 0.",
      "  Getservbyname"}, "qel-no-such-service", false},
    {{"BindRow", fault::kBind, 1, EADDRNOTAVAIL, "Can not assign requested address.", "  Bind"},
     "65536", false},
    {{"BindFallback", fault::kBind, 1, EPERM, "Bind Returned 1.", "  Bind"}, "65536", false},
    {{"ListenRow", fault::kListen, 1, EOPNOTSUPP, "Operation not supported on socket.",
      "  Listen"}, "65536", false},
    {{"ListenFallback", fault::kListen, 1, EIO, "Listen Returned 5.", "  Listen"}, "65536", false},
    {{"AcceptRow", fault::kAccept, 1, ECONNABORTED, "Software caused connection abort.",
      "  Accept"}, "65536", true},
    {{"AcceptFallback", fault::kAccept, 1, EMFILE, "Accept Returned 24.", "  Accept"}, "65536",
     true},
};

INSTANTIATE_TEST_SUITE_P(EachCall, AcceptMatrix, testing::ValuesIn(g_astAcceptRows),
                         [](const testing::TestParamInfo<AcceptRow> &stInfo) {
                             return std::string(stInfo.param.stRow.pzName);
                         });

/* ---- Transfer ----------------------------------------------------------- */

class TransferMatrix : public testing::TestWithParam<Row> {};

// Sending "request" only queues it; the following receive sends the queue, then reads the length
// field and then the body. That is why one failing QSckRecvp can report a send error as well as a
// receive error.
TEST_P(TransferMatrix, FailsWithTextsAndKeepsConnection)
{
    const Row &stRow = GetParam();
    fault::Scope stFaults;
    peer::Listener stServer;
    peer::Conn c;
    c.info = peer::InfoWithPort(stServer.Port());
    ASSERT_EQ(QSCK_OK, QSckCnnct(&c.env, "LOCAL", "127.0.0.1", &c.info));
    const int iFd = stServer.Accept();
    ASSERT_GE(iFd, 0);
    const std::string stReply = peer::Segment(10);
    // The reply is waiting before the receive starts, so the rows that fail the second recv can
    // complete the first one with real bytes instead of blocking.
    ASSERT_TRUE(peer::WriteAll(iFd, stReply.data(), stReply.size()));

    char acBuf[QSCK_MAX_SEGMENT];
    ASSERT_EQ(QSCK_OK, QSckSendp(&c.env, "request", 7));
    // An error number of 0 turns into a call that returns 0, meaning that nothing was moved; any
    // other number goes with a return of -1.
    fault::Fail(stRow.eCall, stRow.nth, stRow.iErrno == 0 ? 0 : -1, stRow.iErrno);
    // Starts at 99 so that the zero expected afterwards must have been written by the failed
    // receive.
    QELINT32 iLen = 99;
    ASSERT_EQ(QSCK_FAILED, QSckRecvp(&c.env, acBuf, &iLen));
    EXPECT_EQ(0, iLen);
    EXPECT_EQ(std::make_pair(std::string(stRow.pzErr1), std::string(stRow.pzErr2)),
              peer::Errors(&c.env));
    // The queue is empty even when the send failed, so the seven bytes of the request are dropped
    // and not kept for another try.
    EXPECT_EQ(0, c.env.iPktLen);
    EXPECT_TRUE(peer::IsOpen((int)c.env.tSocket));
    EXPECT_NE(nullptr, c.env.pvPkt);
    close(iFd);
}

// The spelling of the step tells two cases apart: "  send" and "  recv" are calls that failed, "
// Send" and "  Recv" are calls that moved nothing and count as a reset by the peer. For recv, the
// first call reads the length field and the second the body.
const Row g_astTransferRows[] = {
    {"SendRow", fault::kSend, 1, ECONNRESET, "Connection reset by peer.", "  send"},
    {"SendFallback", fault::kSend, 1, EPIPE, "send Returned 32.", "  send"},
    {"SendMovesNothing", fault::kSend, 1, 0, "Connection reset by peer.", "  Send"},
    {"RecvLengthRow", fault::kRecv, 1, ETIMEDOUT, "Connection timed out.", "  recv"},
    {"RecvLengthFallback", fault::kRecv, 1, EINTR, "recv Returned 4.", "  recv"},
    {"RecvBodyRow", fault::kRecv, 2, EWOULDBLOCK, "Operation would block.", "  recv"},
    {"RecvBodyMovesNothing", fault::kRecv, 2, 0, "Connection reset by peer.", "  Recv"},
};

INSTANTIATE_TEST_SUITE_P(EachCall, TransferMatrix, testing::ValuesIn(g_astTransferRows), RowName);

} // namespace
