/*
 * Transfer over a real connection: what the send buffer puts on the wire
 * and when, whole segments read back, and every failure of the loops.  The
 * test is the server, with the raw accepted socket, and counts the bytes
 * from its side.
 */
#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fault/fault.h"
#include "qsck_ver.h"
#include "support/peer.h"

namespace {

using Texts = std::pair<std::string, std::string>;

/* Recognisable bytes, different for each seed. */
std::string Pattern(size_t ulLen, unsigned uSeed)
{
    std::string s(ulLen, '\0');
    // Seed 1 starts 37, 44, 51. Since 7 * 256 is a multiple of 256, the first two terms alone
    // would repeat every 256 bytes; i >> 8 shifts each block by one, so a block lost or swapped
    // within 64 KiB shows.
    for (size_t i = 0; i < ulLen; ++i)
        s[i] = (char)(uSeed * 37u + i * 7u + (i >> 8));
    return s;
}

/* Exactly ulLen bytes from the peer's side, or what arrived before the
 * time-out. */
std::string ReadN(int iFd, size_t ulLen)
{
    std::string s(ulLen, '\0');
    // A read that falls short gives an empty string, not the partial bytes, so callers can test
    // for it with empty().
    if (!peer::ReadExact(iFd, &s[0], ulLen))
        s.clear();
    return s;
}

void SleepMs(int iMs) { std::this_thread::sleep_for(std::chrono::milliseconds(iMs)); }

/* A connection made by the module, with the test's end of it. */
struct Link {
    // Members are destroyed in reverse order, after the destructor body: first the test's end is
    // closed, then the module's connection, then the listener.
    peer::Listener oListener;
    peer::Conn c;
    int iPeer = -1;

    Link() = default;
    Link(const Link &) = delete;
    Link &operator=(const Link &) = delete;
    ~Link() { ClosePeer(); }

    bool Open()
    {
        c.info = peer::InfoWithPort(oListener.Port());
        if (QSckCnnct(&c.env, "REQ", "127.0.0.1", &c.info) != QSCK_OK)
            return false;
        // Connect and accept can run one after the other in a single thread, because the system
        // completes the connection in the listen queue before accept is called.
        iPeer = oListener.Accept();
        /* No module call can block for ever: a wrong wait turns into a
         * failure after ten seconds instead of a hung test. */
        struct timeval stTen = {10, 0};
        // Both directions need it: a receive waits for bytes that never come, a send for room when
        // the peer does not read.
        setsockopt((int)c.env.tSocket, SOL_SOCKET, SO_RCVTIMEO, &stTen, sizeof stTen);
        setsockopt((int)c.env.tSocket, SOL_SOCKET, SO_SNDTIMEO, &stTen, sizeof stTen);
        return iPeer >= 0;
    }
    void ClosePeer()
    {
        if (iPeer >= 0)
            close(iPeer);
        // Tests close the peer themselves to stage a failure, and the destructor closes it again;
        // the -1 makes that second call do nothing.
        iPeer = -1;
    }
    QELINT32 Send(const std::string &s) { return QSckSendp(&c.env, s.data(), (QELINT32)s.size()); }
    // A null buffer with length 0 adds nothing and asks for the waiting bytes to be sent.
    QELINT32 Flush() { return QSckSendp(&c.env, nullptr, 0); }
    /* Nothing more reaches the peer within a short wait. */
    void ExpectWireQuiet() { EXPECT_EQ(peer::Drain(iPeer, 100), 0u); }
};

// Fixture that is itself a Link, so the tests use c, iPeer, Send and Flush directly. Each test
// gets a new connection.
class Transfer : public ::testing::Test, protected Link {
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(Open());
        // Comes after Open so that calls made while connecting are not in the counts the tests
        // check.
        fault::Reset();
    }
    // Being a member of the derived class, it is destroyed before the Link base, so the fault
    // scope ends before the connection is closed.
    fault::Scope stFaults;
};

// Three sends of 100 bytes only fill the buffer to 300. QSckRecvp has to flush them before it
// waits, or both sides would wait for each other.
TEST_F(Transfer, SmallSendsWaitForTheReceive)
{
    const std::string sA = Pattern(100, 1), sB = Pattern(100, 2), sC = Pattern(100, 3);
    ASSERT_EQ(Send(sA), QSCK_OK);
    ASSERT_EQ(Send(sB), QSCK_OK);
    ASSERT_EQ(Send(sC), QSCK_OK);
    EXPECT_EQ(c.env.iPktLen, 300);
    EXPECT_EQ(fault::Calls(fault::kSend), 0);
    ExpectWireQuiet();

    /* The peer answers only once the whole request has arrived, so the
     * receive must have sent it first. */
    const std::string sReply = peer::Segment(20, 4);
    std::string sGot;
    std::thread oPeer([&] {
        sGot = ReadN(iPeer, 300);
        // If the request did not arrive whole there is no reply, and the receive below then ends
        // through its own time-out.
        if (!sGot.empty())
            peer::WriteAll(iPeer, sReply.data(), sReply.size());
    });
    std::vector<char> acBuf(100);
    QELINT32 iLen = -1;
    EXPECT_EQ(QSckRecvp(&c.env, acBuf.data(), &iLen), QSCK_SEGMENT_READ);
    oPeer.join();
    EXPECT_EQ(sGot, sA + sB + sC);
    EXPECT_EQ(iLen, 20);
    EXPECT_EQ(std::string(acBuf.data(), 20), sReply);
    EXPECT_EQ(c.env.iPktLen, 0);
    EXPECT_EQ(fault::Calls(fault::kSend), 1) << "300 buffered bytes should leave in one send";
}

// Reaching exactly QSCK_PKT_SIZE does not trigger a send; only a chunk that no longer fits does.
// The single byte that follows pushes out the full buffer and is then left waiting alone.
TEST_F(Transfer, ExactlyFullBufferStaysUntilNextChunk)
{
    const std::string sFirst = Pattern(QSCK_PKT_SIZE - 100, 1), sFill = Pattern(100, 2);
    ASSERT_EQ(Send(sFirst), QSCK_OK);
    ASSERT_EQ(Send(sFill), QSCK_OK);
    EXPECT_EQ(c.env.iPktLen, QSCK_PKT_SIZE);
    ExpectWireQuiet();

    const std::string sNext = Pattern(1, 3);
    ASSERT_EQ(Send(sNext), QSCK_OK);
    EXPECT_EQ(ReadN(iPeer, QSCK_PKT_SIZE), sFirst + sFill);
    ExpectWireQuiet();
    EXPECT_EQ(c.env.iPktLen, 1);

    ASSERT_EQ(Flush(), QSCK_OK);
    EXPECT_EQ(ReadN(iPeer, 1), sNext);
}

// One byte plus QSCK_PKT_SIZE is one too many, so the waiting byte goes out first. The chunk fits
// the emptied buffer exactly, so it is kept rather than sent at once.
TEST_F(Transfer, FullSizeChunkOnOneWaitingByte)
{
    const std::string sOne = Pattern(1, 1), sChunk = Pattern(QSCK_PKT_SIZE, 2);
    ASSERT_EQ(Send(sOne), QSCK_OK);
    ASSERT_EQ(Send(sChunk), QSCK_OK);
    EXPECT_EQ(ReadN(iPeer, 1), sOne);
    ExpectWireQuiet();
    EXPECT_EQ(c.env.iPktLen, QSCK_PKT_SIZE);

    ASSERT_EQ(Flush(), QSCK_OK);
    EXPECT_EQ(ReadN(iPeer, QSCK_PKT_SIZE), sChunk);
    EXPECT_EQ(c.env.iPktLen, 0);
}

// Covers the flush of an empty buffer and the two loops with a count of zero or below: each
// reports success or 0 without reaching send or recv.
TEST_F(Transfer, EmptyBufferMakesNoSystemCall)
{
    EXPECT_EQ(Flush(), QSCK_OK);
    EXPECT_EQ(SckSend(&c.env, "x", 0), 0);
    EXPECT_EQ(SckSend(&c.env, "x", -3), 0);
    char acBuf[4];
    EXPECT_EQ(SckRecv(&c.env, acBuf, 0), 0);
    EXPECT_EQ(fault::Calls(fault::kSend), 0);
    EXPECT_EQ(fault::Calls(fault::kRecv), 0);
    ExpectWireQuiet();
}

TEST_F(Transfer, ReceiveWithEmptyBufferDoesNotSend)
{
    const std::string sSeg = peer::Segment(6, 1);
    // Six bytes fit in the socket buffer, so the reply can be written from the same thread before
    // the receive is called.
    ASSERT_TRUE(peer::WriteAll(iPeer, sSeg.data(), sSeg.size()));
    char acBuf[16];
    QELINT32 iLen = 0;
    EXPECT_EQ(QSckRecvp(&c.env, acBuf, &iLen), QSCK_SEGMENT_READ);
    EXPECT_EQ(iLen, 6);
    EXPECT_EQ(fault::Calls(fault::kSend), 0);
    ExpectWireQuiet();
}

/* Whole segments, however they arrive; a segment after each one shows
 * that exactly the announced bytes were taken. */
TEST_F(Transfer, ReadsWholeSegments)
{
    struct Row {
        const char *pzWhat;
        std::string sSegment;
        std::vector<size_t> aulPieces; /* arrival in pieces of these sizes; rest at once */
        // The length QSckRecvp must report. It is the announced value, which for 00 00 and 00 01
        // is smaller than the two bytes read.
        QELINT32 iLen;
    };
    const Row astRows[] = {
        {"00 0A in pieces", peer::Segment(10, 1), {1, 1, 3, 2}, 10},
        {"00 0A at once", peer::Segment(10, 2), {}, 10},
        {"00 02: nothing further", std::string("\x00\x02", 2), {}, 2},
        {"00 00", std::string("\x00\x00", 2), {}, 0},
        {"00 01", std::string("\x00\x01", 2), {}, 1},
        {"80 00: the length is unsigned", peer::Segment(0x8000, 3), {1, 1000}, 0x8000},
        {"FF FF: the largest", peer::Segment(65535, 4), {2, 30000}, 65535},
    };
    const std::string sNext = peer::Segment(5, 9);
    for (const Row &stRow : astRows) {
        SCOPED_TRACE(stRow.pzWhat);
        // The send count checked at the end of the loop is for one row, so it starts again here.
        fault::Reset();
        std::thread oPeer([&] {
            size_t ulAt = 0;
            // In the first row 1 + 1 + 3 + 2 makes 7 of the 10 bytes; the last 3 go out below. The
            // pauses let the reader find the pieces one at a time, even with the two length bytes
            // split.
            for (size_t ulPiece : stRow.aulPieces) {
                peer::WriteAll(iPeer, stRow.sSegment.data() + ulAt, ulPiece);
                ulAt += ulPiece;
                SleepMs(30);
            }
            // The tail and the next segment leave in one write. A receive that took more than was
            // announced would swallow the start of sNext, and the second read would fail.
            const std::string sRest = stRow.sSegment.substr(ulAt) + sNext;
            peer::WriteAll(iPeer, sRest.data(), sRest.size());
        });
        // The fill value marks untouched bytes, and the 16 extra ones leave room to look behind
        // even the largest segment.
        std::vector<unsigned char> acBuf(65535 + 16, 0xEE);
        QELINT32 iLen = -1;
        QELINT32 iRc = QSckRecvp(&c.env, acBuf.data(), &iLen);
        QELINT32 iNextLen = -1;
        std::vector<unsigned char> acNext(16, 0xEE);
        // Both reads come before the join, because the writer may still be waiting for room in the
        // socket buffer until a large segment has been read.
        QELINT32 iNextRc = QSckRecvp(&c.env, acNext.data(), &iNextLen);
        oPeer.join();

        EXPECT_EQ(iRc, QSCK_SEGMENT_READ);
        EXPECT_EQ(iLen, stRow.iLen);
        // Counts the bytes taken from the wire, not iLen: for 00 00 and 00 01 the two length bytes
        // are stored as well, so the first untouched byte is acBuf[2].
        const size_t ulTaken = stRow.sSegment.size();
        EXPECT_EQ(std::string(acBuf.begin(), acBuf.begin() + (long)ulTaken), stRow.sSegment);
        EXPECT_EQ(acBuf[ulTaken], 0xEE) << "written beyond the segment";
        EXPECT_EQ(iNextRc, QSCK_SEGMENT_READ);
        EXPECT_EQ(iNextLen, 5);
        EXPECT_EQ(std::string(acNext.begin(), acNext.begin() + 5), sNext);
        EXPECT_EQ(fault::Calls(fault::kSend), 0);
    }
}

/* The peer goes away before the segment is complete. */
TEST(TransferFailure, PeerClosingIsAReset)
{
    struct Row {
        const char *pzWhat;
        std::string sBefore;
    };
    // The peer stops after 0, 1 and 5 bytes. The last case has the length and 3 of the 8 body
    // bytes, so both the length read and the body read meet the end of the stream.
    const Row astRows[] = {
        {"before any byte", ""},
        {"inside the length", std::string("\x00", 1)},
        {"inside the segment", peer::Segment(10, 1).substr(0, 5)},
    };
    for (const Row &stRow : astRows) {
        SCOPED_TRACE(stRow.pzWhat);
        Link l;
        ASSERT_TRUE(l.Open());
        ASSERT_TRUE(peer::WriteAll(l.iPeer, stRow.sBefore.data(), stRow.sBefore.size()));
        l.ClosePeer();
        char acBuf[16];
        // A value the call would not produce here, so the check for 0 shows that a failed receive
        // really clears the length.
        QELINT32 iLen = 77;
        EXPECT_EQ(QSckRecvp(&l.c.env, acBuf, &iLen), QSCK_FAILED);
        EXPECT_EQ(iLen, 0);
        // The capital in the second text marks a call that moved nothing; a call that returned -1
        // is reported in lower case, as the table of the next test shows.
        EXPECT_EQ(peer::Errors(&l.c.env), Texts("Connection reset by peer.", "  Recv"));
        EXPECT_NE(l.c.env.pvPkt, nullptr) << "a failed receive keeps the connection";
    }
}

TEST(TransferFailure, ReceiveCallFails)
{
    struct Row {
        const char *pzWhat;
        int nth, iResult, iErrno;
        Texts stTexts;
    };
    // The first recv reads the two length bytes and the second the body, so nth picks the stage
    // that fails. Reset has a text of its own; other errors show their number, such as 4 for
    // EINTR.
    const Row astRows[] = {
        {"interrupted length read", 1, -1, EINTR, {"recv Returned 4.", "  recv"}},
        {"reset in the body read", 2, -1, ECONNRESET, {"Connection reset by peer.", "  recv"}},
        {"length read moves nothing", 1, 0, 0, {"Connection reset by peer.", "  Recv"}},
        {"body read moves nothing", 2, 0, 0, {"Connection reset by peer.", "  Recv"}},
    };
    for (const Row &stRow : astRows) {
        SCOPED_TRACE(stRow.pzWhat);
        fault::Scope stFaults;
        Link l;
        ASSERT_TRUE(l.Open());
        const std::string sSeg = peer::Segment(10, 1);
        ASSERT_TRUE(peer::WriteAll(l.iPeer, sSeg.data(), sSeg.size()));
        // Clears the counts from connecting, so that nth is counted from the receive under test.
        fault::Reset();
        fault::Fail(fault::kRecv, stRow.nth, stRow.iResult, stRow.iErrno);
        char acBuf[16];
        QELINT32 iLen = 77;
        EXPECT_EQ(QSckRecvp(&l.c.env, acBuf, &iLen), QSCK_FAILED);
        EXPECT_EQ(iLen, 0);
        EXPECT_EQ(peer::Errors(&l.c.env), stRow.stTexts);
        // The count equals nth because the failing call must be the last: 1 when the length read
        // fails, 2 when the body read does.
        EXPECT_EQ(fault::Calls(fault::kRecv), stRow.nth) << "no retry after the failure";
    }
}

/* A real signal, whose handler does not ask for restarts, ends a blocked
 * receive: it fails like any other error and is not retried. */
void OnSignal(int) {}

TEST_F(Transfer, SignalInterruptsBlockedReceive)
{
    struct sigaction stAction {}, stOld {};
    stAction.sa_handler = OnSignal;
    sigemptyset(&stAction.sa_mask);
    // Without SA_RESTART the system does not resume the blocked recv but lets it return with
    // EINTR.
    stAction.sa_flags = 0;
    ASSERT_EQ(sigaction(SIGUSR1, &stAction, &stOld), 0);

    /* The signal is repeated until the receive returns, so it cannot come
     * too early and be lost. */
    std::atomic<bool> bDone{false};
    // The receive runs in the test's own thread, and pthread_kill aims at that thread. A signal
    // sent to the process could be handled by the kicker instead and interrupt nothing.
    pthread_t hReceiver = pthread_self();
    std::thread oKicker([&] {
        // 500 rounds of 20 ms make about ten seconds, as long as the receive's own time-out, so
        // the thread ends even if the receive never notices a signal.
        for (int i = 0; i < 500 && !bDone; ++i) {
            SleepMs(20);
            if (!bDone)
                pthread_kill(hReceiver, SIGUSR1);
        }
    });
    char acBuf[16];
    QELINT32 iLen = 77;
    QELINT32 iRc = QSckRecvp(&c.env, acBuf, &iLen);
    bDone = true;
    oKicker.join();
    // The old action is put back only after the join. A SIGUSR1 still under way would otherwise
    // meet the default action, which ends the process.
    sigaction(SIGUSR1, &stOld, nullptr);

    EXPECT_EQ(iRc, QSCK_FAILED);
    EXPECT_EQ(iLen, 0);
    EXPECT_EQ(peer::Errors(&c.env), Texts("recv Returned 4.", "  recv"));
    EXPECT_EQ(fault::Calls(fault::kRecv), 1) << "an interrupted receive must not be retried";
}

/* Each flush path with each way a send can fail: the bytes waiting are
 * dropped, a chunk that triggered the flush is not kept, nothing is read,
 * and the connection still works afterwards. */
TEST_F(Transfer, FailedFlushEmptiesBuffer)
{
    struct Fault {
        const char *pzWhat;
        int iResult, iErrno;
        Texts stTexts;
    };
    const Fault astFaults[] = {
        {"reset", -1, ECONNRESET, {"Connection reset by peer.", "  send"}},
        {"broken pipe", -1, EPIPE, {"send Returned 32.", "  send"}},
        {"moves nothing", 0, 0, {"Connection reset by peer.", "  Send"}},
    };
    // The three ways to a flush: a send of nothing, a receive with bytes waiting, and a chunk for
    // which there is no room left.
    enum Path { kExplicitFlush, kBeforeReceive, kChunkDoesNotFit };
    for (const Fault &stFault : astFaults)
        for (Path ePath : {kExplicitFlush, kBeforeReceive, kChunkDoesNotFit}) {
            SCOPED_TRACE(std::string(stFault.pzWhat) + ", path " + std::to_string(ePath));
            ASSERT_EQ(Send(Pattern(100, 1)), QSCK_OK);
            fault::Reset();
            fault::Fail(fault::kSend, 1, stFault.iResult, stFault.iErrno);
            char acBuf[16];
            QELINT32 iLen = 77;
            // 100 bytes wait, and QSCK_PKT_SIZE - 50 more would exceed the buffer by 50, so this
            // send has to flush first.
            QELINT32 iRc = ePath == kExplicitFlush   ? Flush()
                           : ePath == kBeforeReceive ? QSckRecvp(&c.env, acBuf, &iLen)
                                                     : Send(Pattern(QSCK_PKT_SIZE - 50, 2));
            EXPECT_EQ(iRc, QSCK_FAILED);
            EXPECT_EQ(peer::Errors(&c.env), stFault.stTexts);
            // Zero on the third path too: had the new chunk been stored after the failed flush,
            // QSCK_PKT_SIZE - 50 would be here.
            EXPECT_EQ(c.env.iPktLen, 0);
            EXPECT_EQ(fault::Calls(fault::kSend), 1);
            // When the flush before a receive fails, the receive gives up without reading, as the
            // request never went out.
            EXPECT_EQ(fault::Calls(fault::kRecv), 0);
            if (ePath == kBeforeReceive) {
                EXPECT_EQ(iLen, 0);
            }

            // Ends the injected fault, so the sends below are real. The failed one was replaced,
            // not carried out, so the 100 old bytes could only arrive now if the buffer had kept
            // them.
            fault::Reset();
            const std::string sAfter = Pattern(10, 3);
            ASSERT_EQ(Send(sAfter), QSCK_OK);
            ASSERT_EQ(Flush(), QSCK_OK);
            EXPECT_EQ(ReadN(iPeer, 10), sAfter) << "only the bytes sent after the failure arrive";
            ExpectWireQuiet();
        }
}

/* A peer that is gone, with the default broken-pipe disposition: the sends
 * fail, ending with the broken-pipe error, and the process lives on. */
TEST_F(Transfer, SendToVanishedPeerFailsWithoutSignal)
{
    // Under the default action a SIGPIPE would end the test process, so reaching the checks below
    // shows that the module's send raises none.
    void (*pfnOld)(int) = signal(SIGPIPE, SIG_DFL);
    // Lingering switched on with a time of zero makes close reset the connection.
    struct linger stAbort = {1, 0};
    ASSERT_EQ(setsockopt(iPeer, SOL_SOCKET, SO_LINGER, &stAbort, sizeof stAbort), 0);
    ClosePeer(); /* a reset, not an orderly close */

    Texts stLast;
    int iFailures = 0;
    // The reset may be reported first, and the broken pipe only by a later send, so the loop goes
    // on until that text appears, for at most 200 rounds of about 5 ms.
    for (int i = 0; i < 200 && stLast.first != "send Returned 32."; ++i) {
        ASSERT_EQ(Send(Pattern(100, 1)), QSCK_OK);
        if (Flush() == QSCK_FAILED) {
            ++iFailures;
            stLast = peer::Errors(&c.env);
            EXPECT_EQ(stLast.second, "  send");
        }
        // Holds on either outcome: a flush that succeeds empties the buffer, and so does one that
        // fails.
        EXPECT_EQ(c.env.iPktLen, 0);
        SleepMs(5);
    }
    signal(SIGPIPE, pfnOld);
    EXPECT_GE(iFailures, 1);
    EXPECT_EQ(stLast, Texts("send Returned 32.", "  send"));
}

/* Larger than the buffer: what waits goes first, then the chunk, in order. */
TEST_F(Transfer, ChunkLargerThanBufferFollowsWaitingBytes)
{
    struct Row {
        size_t ulWaiting, ulChunk;
    };
    // The last row is the smallest chunk the buffer cannot hold, sent with nothing waiting.
    static const Row astRows[] = {{50, 40000}, {1, 100000}, {0, QSCK_PKT_SIZE + 1}};
    for (const Row &stRow : astRows) {
        SCOPED_TRACE(std::to_string(stRow.ulWaiting) + " waiting, chunk " +
                     std::to_string(stRow.ulChunk));
        const std::string sWaiting = Pattern(stRow.ulWaiting, 1);
        const std::string sChunk = Pattern(stRow.ulChunk, 2);
        if (!sWaiting.empty()) {
            ASSERT_EQ(Send(sWaiting), QSCK_OK);
        }
        std::string sGot;
        // The peer reads in a thread of its own, because up to 100001 bytes may not fit in the
        // socket buffers and the send could then block until they are read.
        std::thread oPeer([&] { sGot = ReadN(iPeer, sWaiting.size() + sChunk.size()); });
        EXPECT_EQ(Send(sChunk), QSCK_OK);
        oPeer.join();
        // Compared inside EXPECT_TRUE, so a mismatch prints the message and not two strings of up
        // to 100001 bytes.
        EXPECT_TRUE(sGot == sWaiting + sChunk) << "bytes lost, added or out of order";
        // No Flush was called: a chunk larger than the buffer goes straight out and leaves no
        // remainder behind.
        EXPECT_EQ(c.env.iPktLen, 0);
        ExpectWireQuiet();

        const std::string sAfter = Pattern(7, 3);
        ASSERT_EQ(Send(sAfter), QSCK_OK);
        ASSERT_EQ(Flush(), QSCK_OK);
        EXPECT_EQ(ReadN(iPeer, 7), sAfter);
    }
}

// A refused length is not a failed flush: the 10 waiting bytes stay, in the same buffer, and still
// go out with the next flush.
TEST_F(Transfer, NegativeLengthTouchesNothing)
{
    const std::string sWaiting = Pattern(10, 1);
    ASSERT_EQ(Send(sWaiting), QSCK_OK);
    const QELUINT8 *pvBefore = c.env.pvPkt;
    // The two ends of the negative range; INT_MIN is also the one value that has no positive
    // counterpart.
    for (QELINT32 iLen : {-1, INT_MIN}) {
        SCOPED_TRACE(iLen);
        EXPECT_EQ(QSckSendp(&c.env, "x", iLen), QSCK_FAILED);
        EXPECT_EQ(peer::Errors(&c.env), Texts("Invalid send length.", "  Send"));
        EXPECT_EQ(c.env.iPktLen, 10);
        EXPECT_EQ(c.env.pvPkt, pvBefore);
    }
    EXPECT_EQ(fault::Calls(fault::kSend), 0);
    ASSERT_EQ(Flush(), QSCK_OK);
    EXPECT_EQ(ReadN(iPeer, 10), sWaiting);
    ExpectWireQuiet();
}

TEST_F(Transfer, ReleaseDiscardsWaitingBytes)
{
    ASSERT_EQ(Send(Pattern(100, 1)), QSCK_OK);
    // Closing does not flush. A host that wants its last bytes delivered must send them before it
    // releases the record.
    ASSERT_EQ(QSckClose(nullptr, &c.env), QSCK_OK);
    EXPECT_EQ(fault::Calls(fault::kSend), 0);
    // The two seconds are only an upper limit, since Drain returns as soon as it meets the end of
    // the stream.
    EXPECT_EQ(peer::Drain(iPeer, 2000), 0u);
    char cByte;
    // Drain gives 0 for a quiet connection too. Here 0 means the stream has ended, while an open
    // one without data would give -1.
    EXPECT_EQ(recv(iPeer, &cByte, 1, MSG_DONTWAIT), 0) << "the peer should see the end";
}

/* The loops report the count of their last system call. */
TEST_F(Transfer, LoopsReturnLastCallCount)
{
    const std::string sData = Pattern(1000, 1);
    // One call moves the lot, so the last count happens to equal the total; the cases below tell
    // the two apart.
    EXPECT_EQ(SckSend(&c.env, sData.data(), 1000), 1000);
    EXPECT_EQ(ReadN(iPeer, 1000), sData);

    /* A send that claims 300 bytes: the loop goes on with the other 700. */
    fault::Reset();
    // The first call only claims 300 bytes and sends none, so the second starts at offset 300 and
    // returns 700. The peer gets just those 700.
    fault::Fail(fault::kSend, 1, 300, 0);
    EXPECT_EQ(SckSend(&c.env, sData.data(), 1000), 700);
    EXPECT_EQ(fault::Calls(fault::kSend), 2);
    EXPECT_EQ(ReadN(iPeer, 700), sData.substr(300));
    ExpectWireQuiet();

    // Four bytes are there at once and six follow after 200 ms, so the first recv returns 4 and
    // the second 6. The loop reports 6, although the buffer holds all 10.
    ASSERT_TRUE(peer::WriteAll(iPeer, sData.data(), 4));
    std::thread oPeer([&] {
        SleepMs(200);
        peer::WriteAll(iPeer, sData.data() + 4, 6);
    });
    fault::Reset();
    char acBuf[10];
    EXPECT_EQ(SckRecv(&c.env, acBuf, 10), 6);
    oPeer.join();
    EXPECT_EQ(fault::Calls(fault::kRecv), 2);
    EXPECT_EQ(std::string(acBuf, 10), sData.substr(0, 10));
}

/* Records without a connection: nothing is sent or read, descriptor 0 and a
 * null buffer are never used. */
TEST(TransferWithoutConnection, FailsNotConnected)
{
    // A real socket for the row without a buffer. Its other end shows whether anything was written
    // to it.
    int aiPair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, aiPair), 0);
    QELUINT8 acPkt[QSCK_PKT_SIZE];
    struct Row {
        const char *pzWhat;
        QSOCKET tSocket;
        QELUINT8 *pvPkt;
    };
    // Neither half is enough alone: a record counts as connected only with both a usable socket
    // and a buffer.
    const Row astRows[] = {
        {"fresh record", QSCK_NO_SOCKET, nullptr},
        {"socket 0 with a buffer", QSCK_NO_SOCKET, acPkt},
        {"socket all-ones with a buffer", QSCK_BAD_SOCKET, acPkt},
        {"socket without a buffer", (QSOCKET)aiPair[0], nullptr},
    };
    for (const Row &stRow : astRows) {
        SCOPED_TRACE(stRow.pzWhat);
        fault::Scope stFaults;
        // A plain record and not a peer::Conn, so nothing passes it to QSckClose at the end; acPkt
        // lies on the stack and the socket is closed below.
        SckConnEnv stEnv{};
        stEnv.tSocket = stRow.tSocket;
        stEnv.pvPkt = stRow.pvPkt;
        EXPECT_EQ(QSckSendp(&stEnv, "abc", 3), QSCK_FAILED);
        EXPECT_EQ(peer::Errors(&stEnv), Texts("Socket is not connected.", "  Send"));
        // Even a flush with nothing to send fails here, whereas on a live connection with an empty
        // buffer it succeeds.
        EXPECT_EQ(QSckSendp(&stEnv, nullptr, 0), QSCK_FAILED);
        EXPECT_EQ(peer::Errors(&stEnv), Texts("Socket is not connected.", "  Send"));
        char acBuf[16];
        QELINT32 iLen = 77;
        EXPECT_EQ(QSckRecvp(&stEnv, acBuf, &iLen), QSCK_FAILED);
        EXPECT_EQ(iLen, 0);
        EXPECT_EQ(peer::Errors(&stEnv), Texts("Socket is not connected.", "  Recv"));
        EXPECT_EQ(stEnv.iPktLen, 0);
        EXPECT_EQ(fault::Calls(fault::kSend), 0);
        EXPECT_EQ(fault::Calls(fault::kRecv), 0);
    }
    EXPECT_EQ(peer::Drain(aiPair[1], 50), 0u);
    close(aiPair[0]);
    close(aiPair[1]);

    /* A record released after use is no connection either. */
    fault::Scope stFaults;
    peer::Listener oListener;
    peer::Conn c;
    c.info = peer::InfoWithPort(oListener.Port());
    ASSERT_EQ(QSckCnnct(&c.env, "REQ", "127.0.0.1", &c.info), QSCK_OK);
    // The destructor of c calls QSckClose on this record a second time, so releasing twice is
    // exercised here as well.
    ASSERT_EQ(QSckClose(nullptr, &c.env), QSCK_OK);
    EXPECT_EQ(QSckSendp(&c.env, "abc", 3), QSCK_FAILED);
    EXPECT_EQ(peer::Errors(&c.env), Texts("Socket is not connected.", "  Send"));
    char acBuf[16];
    QELINT32 iLen = 77;
    EXPECT_EQ(QSckRecvp(&c.env, acBuf, &iLen), QSCK_FAILED);
    EXPECT_EQ(iLen, 0);
    EXPECT_EQ(peer::Errors(&c.env), Texts("Socket is not connected.", "  Recv"));
}

} // namespace
