/*
 * Failure texts: the mapping of the system error number to the two holds,
 * and handing them out with QSckError.
 */
#include <errno.h>
#include <limits.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "qsck_ver.h"
#include "support/peer.h"

namespace {

struct ErrRow {
    int iErrno;
    const char *pzText;
};

/* The module's own texts, keyed by the symbolic error. */
const ErrRow g_astRows[] = {
    {EWOULDBLOCK, "Operation would block."},
    {ENAMETOOLONG, "File name too long."},
    {ENOTEMPTY, "Directory not empty."},
    {ELOOP, "Too many levels of symbolic links."},
    {ENOTSOCK, "Socket operation on non-socket."},
    {EDESTADDRREQ, "Destination address required."},
    {EMSGSIZE, "Message too long."},
    {EPROTOTYPE, "Protocol wrong type for socket."},
    {ENOPROTOOPT, "Protocol not available."},
    {EPROTONOSUPPORT, "Protocol not supported."},
    {ESOCKTNOSUPPORT, "Socket type not supported."},
    {EOPNOTSUPP, "Operation not supported on socket."},
    {EPFNOSUPPORT, "Protocol family not supported."},
    {EAFNOSUPPORT, "Address family not supported."},
    {EADDRINUSE, "Address already in use."},
    {EADDRNOTAVAIL, "Can not assign requested address."},
    {ENETDOWN, "Network is down."},
    {ENETUNREACH, "Network is unreachable."},
    {ENETRESET, "Network dropped connection on reset."},
    {ECONNABORTED, "Software caused connection abort."},
    {ECONNRESET, "Connection reset by peer."},
    {ENOBUFS, "No buffer space available."},
    {EISCONN, "Socket is already connected."},
    {ENOTCONN, "Socket is not connected."},
    {ESHUTDOWN, "Can not send after socket shutdown."},
    {ETOOMANYREFS, "Too many references: can not splice."},
    {ETIMEDOUT, "Connection timed out."},
    {ECONNREFUSED, "Connection refused."},
    {EHOSTDOWN, "Host is down."},
    {EHOSTUNREACH, "No route to host."},
    {EALREADY, "Operation already in progress."},
    {EINPROGRESS, "Operation now in progress."},
};

std::string Hold(const char *pcHold)
{
    return std::string(pcHold, strnlen(pcHold, QSCK_HOLD_SIZE));
}

/* The number is whatever the thread's errno holds when SocketError is
 * called: nothing before it may disturb it. */
TEST(SocketError, EveryRowOfTheTable)
{
    ASSERT_EQ(sizeof g_astRows / sizeof g_astRows[0], 32u);
    ASSERT_EQ(EWOULDBLOCK, 11);
    ASSERT_EQ(EINPROGRESS, 115);
    for (const ErrRow &stRow : g_astRows) {
        SCOPED_TRACE("errno " + std::to_string(stRow.iErrno));
        SckConnEnv stEnv{};
        errno = stRow.iErrno;
        EXPECT_EQ(SocketError(&stEnv, "Connect"), QSCK_FAILED);
        EXPECT_EQ(Hold(stEnv.err1hold), stRow.pzText);
        EXPECT_EQ(Hold(stEnv.err2hold), "  Connect");
    }
}

struct FallbackCase {
    int iErrno;
    const char *pzFct;
    const char *pzText;
};

/* Numbers without a row, those next to the mapped range included. */
TEST(SocketError, NumbersWithoutRowUseFallback)
{
    const FallbackCase astCases[] = {
        {0, "Gethostbyname", "Gethostbyname Returned 0."},
        {EINTR, "recv", "recv Returned 4."},
        {EBADF, "close", "close Returned 9."},
        {10, "Socket", "Socket Returned 10."},
        {EPIPE, "send", "send Returned 32."},
        {116, "Connect", "Connect Returned 116."},
        {12345678, "Bind", "Bind Returned 12345678."},
        {-7, "Accept", "Accept Returned -7."},
        /* the longest step with the longest number */
        {INT_MIN, "Gethostbynumber", "Gethostbynumber Returned -2147483648."},
    };
    for (const FallbackCase &stCase : astCases) {
        SCOPED_TRACE(stCase.pzText);
        SckConnEnv stEnv{};
        errno = stCase.iErrno;
        EXPECT_EQ(SocketError(&stEnv, stCase.pzFct), QSCK_FAILED);
        EXPECT_EQ(Hold(stEnv.err1hold), stCase.pzText);
        EXPECT_EQ(Hold(stEnv.err2hold), std::string("  ") + stCase.pzFct);
        EXPECT_NE(memchr(stEnv.err1hold, 0, QSCK_HOLD_SIZE), nullptr);
    }
}

/* A later failure replaces the earlier texts entirely, a shorter one too. */
TEST(SocketError, OverwritesEarlierTexts)
{
    SckConnEnv stEnv{};
    errno = ENETRESET;
    SocketError(&stEnv, "Gethostbynumber");
    errno = ECONNREFUSED;
    SocketError(&stEnv, "Bind");
    EXPECT_EQ(Hold(stEnv.err1hold), "Connection refused.");
    EXPECT_EQ(Hold(stEnv.err2hold), "  Bind");
}

/* Even a step name far beyond the holds is cut and terminated inside them:
 * the fields behind the holds stay untouched. */
TEST(SocketError, TextsStayWithinHolds)
{
    const std::string sLong(200, 'S');
    SckConnEnv stEnv{};
    stEnv.tSocket = 0x5A5A5A5Au;
    stEnv.iPktLen = 0x3C3C3C3C;
    errno = EINTR;
    EXPECT_EQ(SocketError(&stEnv, sLong.c_str()), QSCK_FAILED);
    EXPECT_EQ(Hold(stEnv.err1hold), sLong.substr(0, QSCK_HOLD_SIZE - 1));
    EXPECT_EQ(Hold(stEnv.err2hold), "  " + sLong.substr(0, QSCK_HOLD_SIZE - 3));
    EXPECT_EQ(stEnv.err1hold[QSCK_HOLD_SIZE - 1], '\0');
    EXPECT_EQ(stEnv.err2hold[QSCK_HOLD_SIZE - 1], '\0');
    EXPECT_EQ(stEnv.tSocket, 0x5A5A5A5Au);
    EXPECT_EQ(stEnv.iPktLen, 0x3C3C3C3C);
}

/* Two threads failing at once, each with its own error number on its own
 * record: neither text may take anything from the other thread. */
TEST(SocketError, ErrorNumberIsPerThread)
{
    const int iRounds = 20000;
    std::atomic<int> iReady{0};
    std::atomic<int> aiWrong[2] = {{0}, {0}};
    auto fnFail = [&](int iSlot, int iErrno, const char *pzFct, const std::string &sWant) {
        SckConnEnv stEnv{};
        ++iReady;
        while (iReady.load() < 2)
            std::this_thread::yield();
        for (int i = 0; i < iRounds; ++i) {
            errno = iErrno;
            SocketError(&stEnv, pzFct);
            if (Hold(stEnv.err1hold) != sWant || Hold(stEnv.err2hold) != std::string("  ") + pzFct)
                ++aiWrong[iSlot];
        }
    };
    std::thread stRefused(fnFail, 0, ECONNREFUSED, "Connect", "Connection refused.");
    std::thread stInterrupted(fnFail, 1, EINTR, "recv", "recv Returned 4.");
    stRefused.join();
    stInterrupted.join();
    EXPECT_EQ(aiWrong[0].load(), 0);
    EXPECT_EQ(aiWrong[1].load(), 0);
}

TEST(QSckError, HandsOutTextsThenEmpties)
{
    SckConnEnv stEnv{};
    errno = ETIMEDOUT;
    SocketError(&stEnv, "Connect");

    EXPECT_EQ(peer::Errors(&stEnv), std::make_pair(std::string("Connection timed out."),
                                                   std::string("  Connect")));
    EXPECT_EQ(stEnv.err1hold[0], '\0');
    EXPECT_EQ(stEnv.err2hold[0], '\0');
    EXPECT_EQ(peer::Errors(&stEnv), std::make_pair(std::string(), std::string()));
}

TEST(QSckError, FreshRecordGivesEmptyTexts)
{
    SckConnEnv stEnv{};
    char acErr1[QSCK_HOLD_SIZE], acErr2[QSCK_HOLD_SIZE];
    memset(acErr1, 'x', sizeof acErr1);
    memset(acErr2, 'x', sizeof acErr2);
    QSckError(&stEnv, acErr1, acErr2);
    EXPECT_EQ(acErr1[0], '\0');
    EXPECT_EQ(acErr2[0], '\0');
}

/* The host's buffers hold 66 bytes: the longest texts the holds can carry
 * fill them exactly, and nothing is written behind them. */
TEST(QSckError, WritesAtMostHoldSizeToEachBuffer)
{
    SckConnEnv stEnv{};
    memset(stEnv.err1hold, 'a', QSCK_HOLD_SIZE - 1);
    memset(stEnv.err2hold, 'b', QSCK_HOLD_SIZE - 1);

    const char cGuard = '#';
    char acErr1[QSCK_HOLD_SIZE + 16], acErr2[QSCK_HOLD_SIZE + 16];
    memset(acErr1, cGuard, sizeof acErr1);
    memset(acErr2, cGuard, sizeof acErr2);
    QSckError(&stEnv, acErr1, acErr2);

    EXPECT_EQ(std::string(acErr1), std::string(QSCK_HOLD_SIZE - 1, 'a'));
    EXPECT_EQ(std::string(acErr2), std::string(QSCK_HOLD_SIZE - 1, 'b'));
    for (size_t i = QSCK_HOLD_SIZE; i < sizeof acErr1; ++i) {
        EXPECT_EQ(acErr1[i], cGuard) << "byte " << i;
        EXPECT_EQ(acErr2[i], cGuard) << "byte " << i;
    }
}

} // namespace
