/*
 * Fuzz target: an arbitrary byte stream, cut into arbitrary pieces, read
 * segment by segment with QSckRecvp through a real stream socket pair.
 *
 * Input: the stream's bytes from the front, one cut byte per piece from the
 * back (FuzzedDataProvider's order).  A cut byte b below 0xF0 makes a piece
 * of b+1 bytes, a larger one a piece of (b-0xEF)*8 KiB.  A writer thread
 * sends each piece and waits until the reader has taken all of it before
 * sending the next, so every cut reaches the module as a separate receive;
 * then it closes its end, so the reader always ends with the peer's close.
 * The reading thread keeps libFuzzer's time-out alarm away from itself: the
 * module's receive fails on an interrupted call by design, and the alarm
 * would make that look like a finding.
 *
 * Every result is predicted from the stream: a whole segment gives 1, its
 * length and exactly its bytes (nothing written behind them); the tail
 * gives -950 "Connection reset by peer." / "  Recv", *piLen 0 and the tail's
 * bytes.  The segment buffer is exactly 65535 bytes, so an overrun is an
 * AddressSanitizer report.
 */
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_check.h"
#include "qsck_ver.h"

namespace {

constexpr size_t kSegmentBuffer = QSCK_MAX_SEGMENT; /* the largest segment, not a byte more */
constexpr size_t kCanary = 64;                    /* bytes behind a segment that must stay */
constexpr uint8_t kFill = 0xA5;

struct Piece {
    size_t ulOffset, ulLen;
};

long long NowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

int Unread(int iFd)
{
    int iQueued = 0;
    return ioctl(iFd, FIONREAD, &iQueued) == 0 ? iQueued : -1;
}

/* Set once by one thread, awaited by another. */
class Done {
  public:
    void Set()
    {
        std::lock_guard<std::mutex> lock(mtx_);
        bDone_ = true;
        cv_.notify_all();
    }
    void Wait()
    {
        std::unique_lock<std::mutex> lock(mtx_);
        cv_.wait(lock, [this] { return bDone_; });
    }

  private:
    std::mutex mtx_;
    std::condition_variable cv_;
    bool bDone_ = false;
};

/* Sends every piece, each only once the reader has drained the one before;
 * never waits for ever, whatever the reader does. */
void Feed(int iFd, int iReaderFd, const std::vector<uint8_t> &vStream,
          const std::vector<Piece> &vPieces, std::atomic<int> *piEcho,
          Done *pstReaderDone)
{
    sigset_t stAlarm;
    sigemptyset(&stAlarm);
    sigaddset(&stAlarm, SIGALRM);
    pthread_sigmask(SIG_UNBLOCK, &stAlarm, nullptr);
    const long long llDeadline = NowMs() + 20000;
    for (const Piece &stPiece : vPieces) {
        const uint8_t *pc = vStream.data() + stPiece.ulOffset;
        size_t ulLeft = stPiece.ulLen;
        while (ulLeft > 0 && NowMs() < llDeadline) {
            ssize_t l = send(iFd, pc, ulLeft, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (l > 0) {
                pc += l;
                ulLeft -= (size_t)l;
            } else if (l < 0 && (errno == EAGAIN || errno == EINTR)) {
                struct pollfd stPoll = {iFd, POLLOUT, 0};
                poll(&stPoll, 1, 100);
            } else {
                break;
            }
        }
        while (Unread(iReaderFd) > 0 && NowMs() < llDeadline)
            sched_yield();
    }
    /* The reader has nothing buffered, so it must not have sent anything. */
    piEcho->store(Unread(iFd));
    close(iFd);
    pstReaderDone->Wait();
}

/* Keeps SIGALRM away from this thread while it lives. */
class BlockAlarm {
  public:
    BlockAlarm()
    {
        sigset_t stAlarm;
        sigemptyset(&stAlarm);
        sigaddset(&stAlarm, SIGALRM);
        pthread_sigmask(SIG_BLOCK, &stAlarm, &stOld_);
    }
    ~BlockAlarm() { pthread_sigmask(SIG_SETMASK, &stOld_, nullptr); }
    BlockAlarm(const BlockAlarm &) = delete;
    BlockAlarm &operator=(const BlockAlarm &) = delete;

  private:
    sigset_t stOld_;
};

uint8_t *SegmentBuffer()
{
    static uint8_t *pcData = static_cast<uint8_t *>(malloc(kSegmentBuffer));
    return pcData;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pcInput, size_t ulSize)
{
    FuzzedDataProvider stInput(pcInput, ulSize);
    std::vector<uint8_t> vStream;
    std::vector<Piece> vPieces;
    while (stInput.remaining_bytes() > 0) {
        uint8_t ucCut = stInput.ConsumeIntegral<uint8_t>();
        size_t ulWant = ucCut < 0xF0 ? (size_t)ucCut + 1 : (size_t)(ucCut - 0xEF) * 8192;
        std::vector<uint8_t> vPiece = stInput.ConsumeBytes<uint8_t>(ulWant);
        if (vPiece.empty())
            break;
        vPieces.push_back({vStream.size(), vPiece.size()});
        vStream.insert(vStream.end(), vPiece.begin(), vPiece.end());
    }

    int aiPair[2];
    FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM, 0, aiPair) == 0);
    FUZZ_CHECK(aiPair[0] > 0);
    SckConnEnv stEnv;
    memset(&stEnv, 0, sizeof stEnv);
    stEnv.tSocket = (QSOCKET)aiPair[0];
    stEnv.pvPkt = static_cast<QELUINT8 *>(SckMalloc(QSCK_PKT_SIZE));
    FUZZ_CHECK(stEnv.pvPkt != nullptr);
    QELUINT8 *const pvPkt = stEnv.pvPkt;

    std::atomic<int> iEcho{-1};
    Done stReaderDone;
    /* The writer takes libFuzzer's alarm, and stays until the reader is
     * done, so that a hang in the module is still caught as a time-out. */
    BlockAlarm stBlocked;
    std::thread stWriter(Feed, aiPair[1], aiPair[0], std::cref(vStream), std::cref(vPieces), &iEcho,
                         &stReaderDone);

    uint8_t *pcData = SegmentBuffer();
    size_t ulAt = 0;
    for (;;) {
        const size_t ulLeft = vStream.size() - ulAt;
        const int iSegLen = ulLeft >= 2 ? (vStream[ulAt] << 8) | vStream[ulAt + 1] : -1;
        const size_t ulWhole = iSegLen < 2 ? 2 : (size_t)iSegLen;
        const bool bWhole = ulLeft >= ulWhole;
        const size_t ulWritten = bWhole ? ulWhole : ulLeft;
        const size_t ulFilled = ulWritten + kCanary < kSegmentBuffer ? ulWritten + kCanary : kSegmentBuffer;
        memset(pcData, kFill, ulFilled);

        QELINT32 iLen = -7;
        QELINT32 iRc = QSckRecvp(&stEnv, pcData, &iLen);

        FUZZ_CHECK(Terminated(stEnv.err1hold, sizeof stEnv.err1hold));
        FUZZ_CHECK(Terminated(stEnv.err2hold, sizeof stEnv.err2hold));
        const std::string sTexts = "\"" + Text(stEnv.err1hold, QSCK_HOLD_SIZE) + "\" / \"" +
                                   Text(stEnv.err2hold, QSCK_HOLD_SIZE) + "\"";
        if (bWhole && (iRc != QSCK_SEGMENT_READ || iLen != iSegLen))
            FuzzFail("segment at %zu of length %d: result %d, length %d, %s", ulAt, iSegLen, iRc,
                     iLen, sTexts.c_str());
        if (!bWhole && (iRc != QSCK_FAILED || iLen != 0 ||
                        strcmp(stEnv.err1hold, "Connection reset by peer.") != 0 ||
                        strcmp(stEnv.err2hold, "  Recv") != 0))
            FuzzFail("tail of %zu bytes at %zu: result %d, length %d, %s", ulLeft, ulAt, iRc, iLen,
                     sTexts.c_str());
        if (ulWritten > 0 && memcmp(pcData, vStream.data() + ulAt, ulWritten) != 0)
            FuzzFail("segment at %zu: other bytes than were sent", ulAt);
        for (size_t i = ulWritten; i < ulFilled; ++i)
            if (pcData[i] != kFill)
                FuzzFail("segment at %zu: byte %zu written behind the %zu received", ulAt, i, ulWritten);
        if (!bWhole)
            break;
        ulAt += ulWhole;
    }
    stReaderDone.Set();
    stWriter.join();

    /* Receiving never sends and never touches the record's connection. */
    FUZZ_CHECK(iEcho.load() == 0);
    FUZZ_CHECK(stEnv.tSocket == (QSOCKET)aiPair[0]);
    FUZZ_CHECK(stEnv.pvPkt == pvPkt);
    FUZZ_CHECK(stEnv.iPktLen == 0);
    FUZZ_CHECK(QSckClose(nullptr, &stEnv) == QSCK_OK);
    FUZZ_CHECK(stEnv.tSocket == 0 && stEnv.pvPkt == nullptr);
    return 0;
}
