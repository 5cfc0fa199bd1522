/*
 * Soak: one endpoint served by 32 accepting threads while 256 requesters
 * connect at once, each exchanging segments of random sizes (2 to 65535
 * bytes) sent in random pieces, every byte checked by a digest at the
 * other end; and ten thousand failed connects.  Afterwards the process
 * holds exactly the descriptors it held before, and its heap has not
 * grown.
 *
 * Longer runs (not bounded by the test time-out when run directly):
 *   QEL_SOAK_ROUNDS=N    connections per requester, and N times the failed
 *                        connects (default 1)
 *   QEL_SOAK_SEGMENTS=M  data segments each way per connection, on average
 *                        (default 8)
 *   QEL_SOAK_SEED=S      replays the sizes and pieces of an earlier run
 * for example
 *   QEL_SOAK_ROUNDS=50 QEL_SOAK_SEGMENTS=20 build/x86_64/tests/qelsock_tests --gtest_filter='Soak.*'
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <malloc.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fault.h"
#include "support/peer.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QEL_SOAK_SANITIZER_HEAP 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QEL_SOAK_SANITIZER_HEAP 1
#endif
#if !defined(QEL_SOAK_SANITIZER_HEAP) && defined(__has_include)
#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#define QEL_SOAK_VALGRIND_HEAP 1
#endif
#endif
#if defined(QEL_SOAK_SANITIZER_HEAP)
/* The sanitizers' allocator counts every thread's live bytes; declared
 * here because not every compiler ships the header that declares it. */
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

namespace {

constexpr int kAcceptors = 32;
constexpr int kRequesters = 256;
constexpr int kFailedConnects = 10000;
constexpr int kFailThreads = 8;
constexpr size_t kStackSize = 512 * 1024; /* 288 threads must fit a 32-bit process */
constexpr size_t kMaxSegment = QSCK_MAX_SEGMENT;
/* Allocator caches (the main thread's own, mostly) move a few kilobytes;
 * one lost send buffer is 32764 bytes. */
constexpr long long kHeapTolerance = 16 * 1024;
constexpr int kHelloLen = 2 + 4 + QSCK_TOKEN_LEN; /* length, segment count, token */
constexpr int kFinalLen = 2 + 8;                  /* length, digest of what was sent */
constexpr int kVerdictLen = 2 + 8 + 8;            /* length, digests received and sent */

long EnvNumber(const char *pzName, long lDefault, long lMin)
{
    const char *pz = getenv(pzName);
    if (pz == nullptr || *pz == '\0')
        return lDefault;
    long l = strtol(pz, nullptr, 10);
    return l < lMin ? lMin : l;
}

/* ---- Randomness and digests ---------------------------------------------- */

struct Rng {
    uint64_t ulState;
    explicit Rng(uint64_t ulSeed) : ulState(ulSeed) {}
    uint64_t Next()
    {
        uint64_t z = (ulState += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    /* 0 .. n-1 */
    size_t Below(size_t n) { return (size_t)(Next() % n); }
};

/* Sizes near the buffer's edges and the extremes come up far more often
 * than a uniform draw would give them. */
size_t SegmentSize(Rng &stRng)
{
    static const size_t aulEdges[] = {2,     3,     4,     10,    32763, 32764, 32765,
                                      32766, 65533, 65534, 65535};
    if (stRng.Below(6) == 0)
        return aulEdges[stRng.Below(sizeof aulEdges / sizeof aulEdges[0])];
    return 2 + stRng.Below(kMaxSegment - 1);
}

/* One piece of a QSckSendp sequence: mostly small, sometimes anything up
 * to the rest of the segment (beyond the buffer's 32764 bytes included). */
size_t PieceSize(Rng &stRng, size_t ulLeft)
{
    size_t ulMax;
    switch (stRng.Below(4)) {
    case 0: ulMax = 16; break;
    case 1:
    case 2: ulMax = 4096; break;
    default: ulMax = ulLeft; break;
    }
    if (ulMax > ulLeft)
        ulMax = ulLeft;
    return 1 + stRng.Below(ulMax);
}

void PutLen(uint8_t *pc, size_t ulLen)
{
    pc[0] = (uint8_t)(ulLen >> 8);
    pc[1] = (uint8_t)ulLen;
}

int LenOf(const uint8_t *pc) { return (pc[0] << 8) | pc[1]; }

/* A segment of ulLen bytes: its length, then random bytes. */
void FillSegment(uint8_t *pc, size_t ulLen, Rng &stRng)
{
    PutLen(pc, ulLen);
    for (size_t i = 2; i < ulLen; i += 8) {
        uint64_t ul = stRng.Next();
        memcpy(pc + i, &ul, ulLen - i < 8 ? ulLen - i : 8);
    }
}

constexpr uint64_t kDigestStart = 0xCBF29CE484222325ull;

/* Position-dependent 64-bit digest of one segment. */
uint64_t Digest(const uint8_t *pc, size_t ulLen)
{
    uint64_t h = kDigestStart ^ ulLen;
    size_t i = 0;
    for (; i + 8 <= ulLen; i += 8) {
        uint64_t ul;
        memcpy(&ul, pc + i, 8);
        h = (h ^ ul) * 0x100000001B3ull;
        h ^= h >> 29;
    }
    uint64_t ulTail = 0;
    memcpy(&ulTail, pc + i, ulLen - i);
    h = (h ^ ulTail ^ ((uint64_t)(ulLen - i) << 56)) * 0x100000001B3ull;
    return h ^ (h >> 32);
}

/* The digest of a stream of segments, in their order. */
uint64_t Chain(uint64_t ulSoFar, uint64_t ulSegment)
{
    uint64_t h = (ulSoFar ^ ulSegment) * 0x9E3779B97F4A7C15ull;
    return h ^ (h >> 31);
}

/* ---- Threads with small stacks ------------------------------------------- */

class Threads {
  public:
    ~Threads() { JoinAll(); }
    bool Start(std::function<void()> fnBody)
    {
        auto *pfn = new std::function<void()>(std::move(fnBody));
        pthread_attr_t stAttr;
        pthread_attr_init(&stAttr);
        pthread_attr_setstacksize(&stAttr, kStackSize);
        pthread_t tThread;
        int iRc = pthread_create(&tThread, &stAttr, Trampoline, pfn);
        pthread_attr_destroy(&stAttr);
        if (iRc != 0) {
            delete pfn;
            ADD_FAILURE() << "pthread_create: " << strerror(iRc);
            return false;
        }
        vThreads_.push_back(tThread);
        return true;
    }
    void JoinAll()
    {
        for (pthread_t t : vThreads_)
            pthread_join(t, nullptr);
        vThreads_.clear();
    }

  private:
    static void *Trampoline(void *pv)
    {
        std::unique_ptr<std::function<void()>> pfn(static_cast<std::function<void()> *>(pv));
        (*pfn)();
        return nullptr;
    }
    std::vector<pthread_t> vThreads_;
};

/* Opens when told; everyone waiting then goes at once. */
class Gate {
  public:
    void Open()
    {
        std::lock_guard<std::mutex> lock(mtx_);
        bOpen_ = true;
        cv_.notify_all();
    }
    void Wait()
    {
        std::unique_lock<std::mutex> lock(mtx_);
        cv_.wait(lock, [this] { return bOpen_; });
    }

  private:
    std::mutex mtx_;
    std::condition_variable cv_;
    bool bOpen_ = false;
};

/* Counts finished workers; the main thread waits for all with a deadline. */
class Countdown {
  public:
    explicit Countdown(int iCount) : iLeft_(iCount) {}
    void Done()
    {
        std::lock_guard<std::mutex> lock(mtx_);
        if (--iLeft_ == 0)
            cv_.notify_all();
    }
    bool WaitFor(std::chrono::milliseconds stFor)
    {
        std::unique_lock<std::mutex> lock(mtx_);
        return cv_.wait_for(lock, stFor, [this] { return iLeft_ == 0; });
    }

  private:
    std::mutex mtx_;
    std::condition_variable cv_;
    int iLeft_;
};

/* The descriptors of the open connections: the module waits without a
 * time-out, so a run that stops making progress is unblocked by shutting
 * them all down. */
class Live {
  public:
    void Add(QSOCKET t)
    {
        std::lock_guard<std::mutex> lock(mtx_);
        if (bStopped_)
            shutdown((int)t, SHUT_RDWR);
        setFds_.insert((int)t);
    }
    void Remove(QSOCKET t)
    {
        std::lock_guard<std::mutex> lock(mtx_);
        setFds_.erase((int)t);
    }
    void StopAll()
    {
        std::lock_guard<std::mutex> lock(mtx_);
        bStopped_ = true;
        for (int iFd : setFds_)
            shutdown(iFd, SHUT_RDWR);
    }
    bool Stopped()
    {
        std::lock_guard<std::mutex> lock(mtx_);
        return bStopped_;
    }

  private:
    std::mutex mtx_;
    std::set<int> setFds_;
    bool bStopped_ = false;
};

/* ---- What the process holds ---------------------------------------------- */

int OpenDescriptors()
{
    DIR *pstDir = opendir("/proc/self/fd");
    if (pstDir == nullptr)
        return -1;
    int iCount = 0;
    while (struct dirent *pstEnt = readdir(pstDir))
        if (pstEnt->d_name[0] != '.')
            ++iCount;
    closedir(pstDir);
    return iCount; /* the directory's own descriptor included, every time alike */
}

long long HeapInUse()
{
#if defined(QEL_SOAK_SANITIZER_HEAP)
    return (long long)__sanitizer_get_current_allocated_bytes();
#else
#if defined(QEL_SOAK_VALGRIND_HEAP)
    if (RUNNING_ON_VALGRIND) {
        /* Under memcheck the allocator is valgrind's, which answers
         * mallinfo2 with zeros; its leak search counts every block still
         * allocated, reachable or not. */
        VALGRIND_DO_QUICK_LEAK_CHECK;
        unsigned long ulLeaked = 0, ulDubious = 0, ulReachable = 0, ulSuppressed = 0;
        VALGRIND_COUNT_LEAKS(ulLeaked, ulDubious, ulReachable, ulSuppressed);
        return (long long)(ulLeaked + ulDubious + ulReachable + ulSuppressed);
    }
#endif
    struct mallinfo2 stInfo = mallinfo2();
    return (long long)(stInfo.uordblks + stInfo.hblkhd);
#endif
}

/* The heap count sees only the main arena: every thread must allocate
 * from it.  Only possible before the process has started a thread. */
void OneArena()
{
#if !defined(QEL_SOAK_SANITIZER_HEAP)
    mallopt(M_ARENA_MAX, 1);
#endif
}

void RaiseDescriptorLimit(rlim_t ulWanted)
{
    struct rlimit stLim;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &stLim));
    if (stLim.rlim_cur >= ulWanted)
        return;
    ASSERT_GE(stLim.rlim_max, ulWanted) << "the hard descriptor limit is too low for the soak";
    stLim.rlim_cur = ulWanted;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &stLim));
}

/* Creates and joins as many threads as a run uses, so that the thread
 * library's caches (stacks and what hangs on them) are full before the
 * baseline is taken. */
void WarmThreads(int iCount)
{
    Threads stThreads;
    std::atomic<int> iRan{0};
    for (int i = 0; i < iCount; ++i)
        stThreads.Start([&iRan] { ++iRan; });
    stThreads.JoinAll();
    EXPECT_EQ(iCount, iRan.load());
}

std::string Texts(SckConnEnv *pstEnv)
{
    auto prTexts = peer::Errors(pstEnv);
    return "\"" + prTexts.first + "\" / \"" + prTexts.second + "\"";
}

/* ---- The exchange -------------------------------------------------------- */

struct Soak {
    int iRounds = 1;
    int iSegments = 8;
    uint64_t ulSeed = 0;
    int iPort = 0;
    int iTotalConns = 0;
    SckProtoEnv stProto{};
    Gate stGo;
    Live stLive;
    std::atomic<int> iNextSlot{0};
    std::atomic<bool> bStopping{false};
    std::atomic<long long> llConnections{0}, llSegments{0}, llBytes{0}, llSendCalls{0};
};

/* QSckSendp in random pieces, with an explicit flush now and then. */
bool SendInPieces(Soak &stSoak, SckConnEnv *pstEnv, const uint8_t *pc, size_t ulLen, Rng &stRng)
{
    size_t ulDone = 0;
    while (ulDone < ulLen) {
        size_t ulPiece = PieceSize(stRng, ulLen - ulDone);
        if (QSckSendp(pstEnv, pc + ulDone, (QELINT32)ulPiece) != 0)
            return false;
        ulDone += ulPiece;
        ++stSoak.llSendCalls;
        if (stRng.Below(16) == 0 && QSckSendp(pstEnv, pc, 0) != 0)
            return false;
    }
    return true;
}

/* One segment in, of the length its first two bytes give. */
bool RecvSegment(SckConnEnv *pstEnv, uint8_t *pc, int *piLen)
{
    *piLen = -1;
    int iRc = QSckRecvp(pstEnv, pc, piLen);
    return iRc == 1 && *piLen == LenOf(pc);
}

/* The requesting side of one connection: a hello naming the segment count
 * and the token, the segments each answered by one from the server, then
 * the digest of everything sent; the server's verdict comes back and the
 * server closes. */
bool RequesterExchange(Soak &stSoak, peer::Conn &stConn, Rng &stRng, uint8_t *pcOut, uint8_t *pcIn,
                       const std::string &sWho)
{
    SckConnEnv *pstEnv = &stConn.env;
    const uint32_t uSegments = (uint32_t)(1 + stRng.Below(2 * (size_t)stSoak.iSegments - 1));
    uint8_t acHello[kHelloLen];
    PutLen(acHello, kHelloLen);
    memcpy(acHello + 2, &uSegments, 4);
    memcpy(acHello + 6, stConn.info.pCrrTkn, QSCK_TOKEN_LEN);
    if (QSckSendp(pstEnv, acHello, kHelloLen) != 0) {
        ADD_FAILURE() << sWho << " hello: " << Texts(pstEnv);
        return false;
    }
    uint64_t ulSent = kDigestStart, ulReceived = kDigestStart;
    for (uint32_t u = 0; u < uSegments; ++u) {
        size_t ulLen = SegmentSize(stRng);
        FillSegment(pcOut, ulLen, stRng);
        if (!SendInPieces(stSoak, pstEnv, pcOut, ulLen, stRng)) {
            ADD_FAILURE() << sWho << " segment " << u << " (" << ulLen << " bytes) send: " << Texts(pstEnv);
            return false;
        }
        ulSent = Chain(ulSent, Digest(pcOut, ulLen));
        int iLen;
        if (!RecvSegment(pstEnv, pcIn, &iLen) || iLen < 2) {
            ADD_FAILURE() << sWho << " reply " << u << ": length " << iLen << ", " << Texts(pstEnv);
            return false;
        }
        ulReceived = Chain(ulReceived, Digest(pcIn, (size_t)iLen));
        stSoak.llSegments += 2;
        stSoak.llBytes += (long long)ulLen + iLen;
    }
    uint8_t acFinal[kFinalLen];
    PutLen(acFinal, kFinalLen);
    memcpy(acFinal + 2, &ulSent, 8);
    int iLen;
    if (QSckSendp(pstEnv, acFinal, kFinalLen) != 0 || !RecvSegment(pstEnv, pcIn, &iLen) ||
        iLen != kVerdictLen) {
        ADD_FAILURE() << sWho << " verdict: length " << iLen << ", " << Texts(pstEnv);
        return false;
    }
    uint64_t ulServerGot, ulServerSent;
    memcpy(&ulServerGot, pcIn + 2, 8);
    memcpy(&ulServerSent, pcIn + 10, 8);
    EXPECT_EQ(ulSent, ulServerGot) << sWho << ": the server received other bytes than were sent";
    EXPECT_EQ(ulServerSent, ulReceived) << sWho << ": other bytes arrived than the server sent";
    /* The server has closed: the next receive sees the orderly end. */
    iLen = -1;
    EXPECT_EQ(QSCK_FAILED, QSckRecvp(pstEnv, pcIn, &iLen)) << sWho;
    EXPECT_EQ(0, iLen) << sWho;
    auto prTexts = peer::Errors(pstEnv);
    EXPECT_EQ("Connection reset by peer.", prTexts.first) << sWho;
    EXPECT_EQ("  Recv", prTexts.second) << sWho;
    return ulSent == ulServerGot && ulServerSent == ulReceived;
}

bool ServeExchange(Soak &stSoak, peer::Conn &stConn, Rng &stRng, uint8_t *pcOut, uint8_t *pcIn,
                   const std::string &sWho)
{
    SckConnEnv *pstEnv = &stConn.env;
    int iLen;
    if (!RecvSegment(pstEnv, pcIn, &iLen) || iLen != kHelloLen) {
        ADD_FAILURE() << sWho << " hello: length " << iLen << ", " << Texts(pstEnv);
        return false;
    }
    uint32_t uSegments;
    memcpy(&uSegments, pcIn + 2, 4);
    EXPECT_EQ(std::string((const char *)pcIn + 6, QSCK_TOKEN_LEN), std::string(stConn.info.pCrrTkn))
        << sWho << ": both ends must name the connection alike";
    EXPECT_EQ(QSCK_TOKEN_LEN, stConn.info.siCrrLen) << sWho;
    if (uSegments < 1 || uSegments > 2 * (uint32_t)stSoak.iSegments) {
        ADD_FAILURE() << sWho << " hello: " << uSegments << " segments";
        return false;
    }
    uint64_t ulSent = kDigestStart, ulReceived = kDigestStart;
    for (uint32_t u = 0; u < uSegments; ++u) {
        if (!RecvSegment(pstEnv, pcIn, &iLen) || iLen < 2) {
            ADD_FAILURE() << sWho << " segment " << u << ": length " << iLen << ", " << Texts(pstEnv);
            return false;
        }
        ulReceived = Chain(ulReceived, Digest(pcIn, (size_t)iLen));
        size_t ulLen = SegmentSize(stRng);
        FillSegment(pcOut, ulLen, stRng);
        if (!SendInPieces(stSoak, pstEnv, pcOut, ulLen, stRng)) {
            ADD_FAILURE() << sWho << " reply " << u << " (" << ulLen << " bytes) send: " << Texts(pstEnv);
            return false;
        }
        ulSent = Chain(ulSent, Digest(pcOut, ulLen));
    }
    if (!RecvSegment(pstEnv, pcIn, &iLen) || iLen != kFinalLen) {
        ADD_FAILURE() << sWho << " final: length " << iLen << ", " << Texts(pstEnv);
        return false;
    }
    uint64_t ulClaimed;
    memcpy(&ulClaimed, pcIn + 2, 8);
    EXPECT_EQ(ulClaimed, ulReceived) << sWho << ": other bytes arrived than the requester sent";
    uint8_t acVerdict[kVerdictLen];
    PutLen(acVerdict, kVerdictLen);
    memcpy(acVerdict + 2, &ulReceived, 8);
    memcpy(acVerdict + 10, &ulSent, 8);
    if (QSckSendp(pstEnv, acVerdict, kVerdictLen) != 0 || QSckSendp(pstEnv, acVerdict, 0) != 0) {
        ADD_FAILURE() << sWho << " verdict: " << Texts(pstEnv);
        return false;
    }
    return ulClaimed == ulReceived;
}

/* Releases a connection the way the host does, and checks that nothing of
 * it is left in the record. */
void Release(Soak &stSoak, SckConnEnv *pstEnv, const std::string &sWho)
{
    stSoak.stLive.Remove(pstEnv->tSocket);
    EXPECT_EQ(0, QSckClose(nullptr, pstEnv)) << sWho << ": " << Texts(pstEnv);
    EXPECT_EQ(nullptr, pstEnv->pvPkt) << sWho;
    EXPECT_EQ(0u, pstEnv->tSocket) << sWho;
    EXPECT_EQ(0, pstEnv->iPktLen) << sWho;
}

void RunRequester(Soak &stSoak, int iWho)
{
    Rng stRng(stSoak.ulSeed * 0x2545F4914F6CDD1Dull + (uint64_t)iWho * 2 + 1);
    std::vector<uint8_t> vOut(kMaxSegment), vIn(kMaxSegment);
    peer::Conn stConn;
    stSoak.stGo.Wait();
    for (int iRound = 0; iRound < stSoak.iRounds && !stSoak.stLive.Stopped(); ++iRound) {
        const std::string sWho = "requester " + std::to_string(iWho) + " round " + std::to_string(iRound);
        stConn.info = peer::InfoWithPort(stSoak.iPort);
        int iRc = QSckCnnct(&stConn.env, "SOAKREQ", "127.0.0.1", &stConn.info);
        if (iRc != 0) {
            ADD_FAILURE() << sWho << " connect: " << iRc << ", " << Texts(&stConn.env);
            return;
        }
        stSoak.stLive.Add(stConn.env.tSocket);
        bool bOk = RequesterExchange(stSoak, stConn, stRng, vOut.data(), vIn.data(), sWho);
        Release(stSoak, &stConn.env, sWho);
        if (!bOk)
            return;
    }
}

void RunAcceptor(Soak &stSoak, int iWho)
{
    Rng stRng(stSoak.ulSeed * 0x2545F4914F6CDD1Dull + (uint64_t)iWho * 2 + 0x100000);
    std::vector<uint8_t> vOut(kMaxSegment), vIn(kMaxSegment);
    peer::Conn stConn;
    char acRemote[64];
    for (int iConn = 0; stSoak.iNextSlot.fetch_add(1) < stSoak.iTotalConns; ++iConn) {
        const std::string sWho = "acceptor " + std::to_string(iWho) + " connection " + std::to_string(iConn);
        stConn.info = peer::InfoWithPort("65536"); /* the system picks the port */
        int iRc = QSckAccpt(&stSoak.stProto, &stConn.env, "SOAKSRV", acRemote, &stConn.info);
        if (iRc != 0) {
            if (!stSoak.bStopping)
                ADD_FAILURE() << sWho << " accept: " << iRc << ", " << Texts(&stConn.env);
            return;
        }
        stSoak.stLive.Add(stConn.env.tSocket);
        EXPECT_STREQ("SOAKSRV", acRemote) << sWho;
        bool bOk = ServeExchange(stSoak, stConn, stRng, vOut.data(), vIn.data(), sWho);
        /* The server closes first, so its requester sees the orderly end
         * and the closing waits stay on the listener's port. */
        Release(stSoak, &stConn.env, sWho);
        ++stSoak.llConnections;
        if (!bOk && stSoak.stLive.Stopped())
            return;
    }
}

/* The listener exists once a first accept has made it; its fields are
 * read under the module's own section, which guards their writing. */
bool WaitForListener(Soak &stSoak, std::chrono::seconds stFor)
{
    auto stDeadline = std::chrono::steady_clock::now() + stFor;
    while (std::chrono::steady_clock::now() < stDeadline) {
        GetSem();
        bool bUp = stSoak.stProto.iAccptCnt == 1;
        RelSem();
        if (bUp) {
            stSoak.iPort = peer::ListenerPort(stSoak.stProto);
            return stSoak.iPort > 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

/* Runs one endpoint with iAcceptors accepting threads and iRequesters
 * requesters; returns the seconds it took. */
double RunEndpoint(Soak &stSoak, int iAcceptors, int iRequesters, std::chrono::seconds stDeadline)
{
    auto stStart = std::chrono::steady_clock::now();
    stSoak.iTotalConns = iRequesters * stSoak.iRounds;
    Threads stAccepting, stRequesting;
    Countdown stAcceptorsDone(iAcceptors), stRequestersDone(iRequesters);
    for (int i = 0; i < iAcceptors; ++i)
        if (!stAccepting.Start([&stSoak, &stAcceptorsDone, i] {
                RunAcceptor(stSoak, i);
                stAcceptorsDone.Done();
            }))
            stAcceptorsDone.Done();
    bool bListening = WaitForListener(stSoak, std::chrono::seconds(20));
    EXPECT_TRUE(bListening) << "no listener after 20 s";
    for (int i = 0; bListening && i < iRequesters; ++i)
        if (!stRequesting.Start([&stSoak, &stRequestersDone, i] {
                RunRequester(stSoak, i);
                stRequestersDone.Done();
            }))
            stRequestersDone.Done();
    stSoak.stGo.Open();
    if (bListening && !stRequestersDone.WaitFor(stDeadline)) {
        ADD_FAILURE() << "the exchange did not finish within " << stDeadline.count()
                      << " s; shutting every connection down";
        stSoak.stLive.StopAll();
    }
    stRequesting.JoinAll();
    /* Every requester has finished, so every accepted connection has too;
     * acceptors still waiting wait for requesters that gave up. */
    if (!stAcceptorsDone.WaitFor(std::chrono::seconds(bListening ? 10 : 0))) {
        EXPECT_TRUE(::testing::Test::HasFailure()) << "acceptors wait for connections no one makes";
        stSoak.bStopping = true;
        stSoak.stLive.StopAll();
        GetSem();
        QSOCKET tListen = stSoak.stProto.tListen;
        RelSem();
        if (QSCK_IS_SOCKET(tListen))
            shutdown((int)tListen, SHUT_RDWR);
    }
    stAccepting.JoinAll();
    EXPECT_EQ(0, QSckClose(&stSoak.stProto, nullptr));
    EXPECT_EQ(0, stSoak.stProto.iAccptCnt);
    EXPECT_EQ(0u, stSoak.stProto.tListen);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - stStart).count();
}

uint64_t SeedOfRun()
{
    const char *pz = getenv("QEL_SOAK_SEED");
    if (pz != nullptr && *pz != '\0')
        return strtoull(pz, nullptr, 0);
    return (uint64_t)std::chrono::steady_clock::now().time_since_epoch().count();
}

} // namespace

TEST(Soak, ManyConnectionsLoseNoByteNoDescriptorNoMemory)
{
    OneArena();
    RaiseDescriptorLimit(4096);
    const int iRounds = (int)EnvNumber("QEL_SOAK_ROUNDS", 1, 1);
    const int iSegments = (int)EnvNumber("QEL_SOAK_SEGMENTS", 8, 1);
    const uint64_t ulSeed = SeedOfRun();
    printf("soak: seed %llu (QEL_SOAK_SEED replays it), %d round(s), %d segment(s)\n",
           (unsigned long long)ulSeed, iRounds, iSegments);

    /* A short run first: the module's start-up, the services database
     * and the thread library take what they keep for the process. */
    {
        Soak stWarm;
        stWarm.ulSeed = ulSeed ^ 0x5EED;
        RunEndpoint(stWarm, 2, 4, std::chrono::seconds(60));
        WarmThreads(kAcceptors + kRequesters);
    }
    ASSERT_FALSE(HasFailure()) << "the warm-up failed";
    const int iFdsBefore = OpenDescriptors();
    const long long llHeapBefore = HeapInUse();

    fault::Scope stFaults; /* arms nothing: counts the module's allocations */
    Soak stSoak;
    stSoak.iRounds = iRounds;
    stSoak.iSegments = iSegments;
    stSoak.ulSeed = ulSeed;
    const double dSeconds = RunEndpoint(stSoak, kAcceptors, kRequesters,
                                        std::chrono::seconds(100 * (long)iRounds));
    const int iFdsAfter = OpenDescriptors();
    const long long llHeapAfter = HeapInUse();

    const long long llConns = (long long)kRequesters * iRounds;
    EXPECT_EQ(llConns, stSoak.llConnections.load());
    /* One send buffer for each end of each connection, all given back. */
    EXPECT_EQ(2 * llConns, fault::Calls(fault::kQelMalloc));
    EXPECT_EQ(iFdsBefore, iFdsAfter) << "descriptors lost";
    EXPECT_LE(llHeapAfter - llHeapBefore, kHeapTolerance) << "heap grew";
    RecordProperty("connections", std::to_string(stSoak.llConnections.load()));
    RecordProperty("segments", std::to_string(stSoak.llSegments.load()));
    RecordProperty("bytes", std::to_string(stSoak.llBytes.load()));
    RecordProperty("seconds", std::to_string(dSeconds));
    printf("soak: %lld connections, %lld segments, %lld bytes, %lld QSckSendp calls in %.2f s; "
           "descriptors %d -> %d, heap %lld -> %lld bytes\n",
           stSoak.llConnections.load(), stSoak.llSegments.load(), stSoak.llBytes.load(),
           stSoak.llSendCalls.load(), dSeconds, iFdsBefore, iFdsAfter, llHeapBefore, llHeapAfter);
}

/* Connect failures release everything they took, however many there are
 * and however many threads fail at once. */
TEST(Soak, FailedConnectsLeakNothing)
{
    OneArena();
    const int iRounds = (int)EnvNumber("QEL_SOAK_ROUNDS", 1, 1);
    const int iTotal = kFailedConnects * iRounds;
    /* Refused: a port that is bound but never listens, held for the whole
     * run, so no other process can start listening there meanwhile. */
    int iHold = -1, iPort = 0;
    auto fnHoldPort = [&] {
        iHold = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in stAddr;
        memset(&stAddr, 0, sizeof stAddr);
        stAddr.sin_family = AF_INET;
        stAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t ulLen = sizeof stAddr;
        ASSERT_EQ(0, bind(iHold, (struct sockaddr *)&stAddr, sizeof stAddr));
        ASSERT_EQ(0, getsockname(iHold, (struct sockaddr *)&stAddr, &ulLen));
        iPort = ntohs(stAddr.sin_port);
    };

    std::atomic<int> iRefused{0}, iUnresolved{0}, iWrong{0};
    /* Even attempts go to the refusing port, odd ones to a name that the
     * resolver (made to fail here, never asked) does not know. */
    auto fnAttempts = [&](int iFirst, int iStep, int iEnd) {
        peer::Conn stConn;
        for (int i = iFirst; i < iEnd; i += iStep) {
            const bool bRefused = i % 2 == 0;
            stConn.info = peer::InfoWithPort(iPort);
            memset(stConn.info.pCrrTkn, 'T', sizeof stConn.info.pCrrTkn - 1);
            int iRc = QSckCnnct(&stConn.env, "SOAKFAIL", bRefused ? "127.0.0.1" : "soak-host.invalid",
                                &stConn.info);
            auto prTexts = peer::Errors(&stConn.env);
            const bool bRight =
                iRc == QSCK_FAILED &&
                (bRefused ? prTexts.first == "Connection refused." && prTexts.second == "  Connect"
                          : prTexts.first == "Gethostbyname Returned 0." &&
                                prTexts.second == "  Gethostbyname") &&
                stConn.env.pvPkt == nullptr && stConn.env.tSocket == 0 && stConn.env.iPktLen == 0 &&
                strcmp(stConn.info.pzSrvName, "SOAKFAIL") == 0 && stConn.info.pCrrTkn[0] == 'T';
            if (!bRight && iWrong++ < 5)
                ADD_FAILURE() << "attempt " << i << ": result " << iRc << ", \"" << prTexts.first
                              << "\" / \"" << prTexts.second << "\", tSocket " << stConn.env.tSocket
                              << ", pvPkt " << (void *)stConn.env.pvPkt;
            ++(bRefused ? iRefused : iUnresolved);
        }
    };
    auto fnRun = [&](int iEnd) {
        Threads stThreads;
        for (int t = 0; t < kFailThreads; ++t)
            stThreads.Start([&fnAttempts, t, iEnd] { fnAttempts(t, kFailThreads, iEnd); });
        stThreads.JoinAll();
    };

    {
        fault::Scope stFaults;
        fault::Fail(fault::kGethostbyname, 0, 0, 0);
        fnHoldPort();
        fnRun(4 * kFailThreads); /* warm-up: start-up, thread caches */
        close(iHold);
        printf("failed connects: warm-up done\n");
    }
    ASSERT_FALSE(HasFailure()) << "the warm-up failed";
    iRefused = 0;
    iUnresolved = 0;
    const int iFdsBefore = OpenDescriptors();
    const long long llHeapBefore = HeapInUse();

    auto stStart = std::chrono::steady_clock::now();
    fault::Scope stFaults;
    fault::Fail(fault::kGethostbyname, 0, 0, 0);
    fnHoldPort();
    fnRun(iTotal);
    close(iHold);
    const double dSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - stStart).count();
    const int iFdsAfter = OpenDescriptors();
    const long long llHeapAfter = HeapInUse();

    EXPECT_EQ(0, iWrong.load());
    EXPECT_EQ(iTotal / 2, iRefused.load());
    EXPECT_EQ(iTotal / 2, iUnresolved.load());
    /* Every attempt took a buffer and a socket, and closed that socket;
     * only the refused ones reached the connect, and the resolver was
     * asked (and failed) for the others only. */
    EXPECT_EQ(iTotal, fault::Calls(fault::kQelMalloc));
    EXPECT_EQ(iTotal, fault::Calls(fault::kSocket));
    EXPECT_EQ(iTotal, fault::Calls(fault::kClose));
    EXPECT_EQ(iTotal / 2, fault::Calls(fault::kConnect));
    EXPECT_EQ(iTotal / 2, fault::Calls(fault::kGethostbyname));
    EXPECT_EQ(iFdsBefore, iFdsAfter) << "descriptors lost";
    EXPECT_LE(llHeapAfter - llHeapBefore, kHeapTolerance) << "heap grew";
    RecordProperty("failed_connects", std::to_string(iTotal));
    RecordProperty("seconds", std::to_string(dSeconds));
    printf("failed connects: %d (%d refused, %d unresolvable) on %d threads in %.2f s; "
           "descriptors %d -> %d, heap %lld -> %lld bytes\n",
           iTotal, iRefused.load(), iUnresolved.load(), kFailThreads, dSeconds, iFdsBefore,
           iFdsAfter, llHeapBefore, llHeapAfter);
}
