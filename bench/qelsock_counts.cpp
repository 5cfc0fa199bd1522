/*
 * Counts, not timings, of what the module costs:
 *
 *   system calls  the send and recv calls the module makes per turn, for
 *                 every workload of the timed program, module on both ends,
 *                 against the least the buffer allows: one send per flush
 *                 (the kernel takes a whole blocking send), two recv per
 *                 segment (the length, then the rest) plus one more for
 *                 every recv the kernel answered with fewer bytes than
 *                 asked (the bytes were not there yet);
 *   memory        heap per open connection across 1000 connections on
 *                 each side, by the allocator's own count (mallinfo2) and
 *                 by the module's requests (QelMalloc).
 *
 * The calls are counted by interposition: this program defines send, recv
 * and QelMalloc, and counts the calls that come from the module's code.
 *
 *   qelsock_counts [--smoke] [--out=FILE]
 *
 * Exit status 1 when any count is above its minimum (or memory grows by
 * anything but the buffer).  Writes a Markdown summary to FILE (default:
 * standard output).
 */
#include "bench_ends.h"

#include <dlfcn.h>
#include <link.h>
#include <malloc.h>
#include <pthread.h>

#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>

namespace {

/* ---- Interposition ------------------------------------------------------- */

struct Range {
    uintptr_t ulLo = 0, ulHi = 0;
};

int FindModule(struct dl_phdr_info *pstInfo, size_t, void *pvRange)
{
    if (pstInfo->dlpi_name == nullptr || strstr(pstInfo->dlpi_name, "libqelsock") == nullptr)
        return 0;
    Range *pstR = static_cast<Range *>(pvRange);
    for (int i = 0; i < pstInfo->dlpi_phnum; ++i) {
        const ElfW(Phdr) &stPh = pstInfo->dlpi_phdr[i];
        if (stPh.p_type != PT_LOAD)
            continue;
        uintptr_t ulLo = pstInfo->dlpi_addr + stPh.p_vaddr, ulHi = ulLo + stPh.p_memsz;
        if (pstR->ulLo == 0 || ulLo < pstR->ulLo)
            pstR->ulLo = ulLo;
        pstR->ulHi = std::max(pstR->ulHi, ulHi);
    }
    return 1;
}

bool FromModule(void *pvCaller)
{
    static const Range stR = [] {
        Range stFound;
        dl_iterate_phdr(FindModule, &stFound);
        return stFound;
    }();
    uintptr_t ul = reinterpret_cast<uintptr_t>(pvCaller);
    return ul >= stR.ulLo && ul < stR.ulHi;
}

template <typename Fn> Fn Real(const char *pzName)
{
    void *pv = dlsym(RTLD_NEXT, pzName);
    if (pv == nullptr)
        abort();
    return reinterpret_cast<Fn>(pv);
}

/* Per descriptor, so that the two ends of a connection in this one
 * process are told apart. */
struct FdCount {
    std::atomic<long> lSends{0}, lShortSends{0}, lRecvs{0}, lShortRecvs{0};
};
constexpr int kMaxFd = 65536;
FdCount g_astFd[kMaxFd];

std::atomic<long> g_lMallocs{0}, g_lMallocBytes{0}, g_lFrees{0};

} // namespace

/* A send is counted when it is entered (its bytes can reach the peer
 * before it returns), a recv when it returns (with the bytes). */
extern "C" ssize_t send(int iFd, const void *pvBuf, size_t ulLen, int iFlags)
{
    static const auto pfnReal = Real<ssize_t (*)(int, const void *, size_t, int)>("send");
    bool bCount = FromModule(__builtin_return_address(0)) && iFd >= 0 && iFd < kMaxFd;
    if (bCount)
        ++g_astFd[iFd].lSends;
    ssize_t l = pfnReal(iFd, pvBuf, ulLen, iFlags);
    int iSaved = errno;
    if (bCount && l >= 0 && (size_t)l < ulLen)
        ++g_astFd[iFd].lShortSends;
    errno = iSaved;
    return l;
}

extern "C" ssize_t recv(int iFd, void *pvBuf, size_t ulLen, int iFlags)
{
    static const auto pfnReal = Real<ssize_t (*)(int, void *, size_t, int)>("recv");
    bool bCount = FromModule(__builtin_return_address(0)) && iFd >= 0 && iFd < kMaxFd;
    ssize_t l = pfnReal(iFd, pvBuf, ulLen, iFlags);
    int iSaved = errno;
    if (bCount) {
        ++g_astFd[iFd].lRecvs;
        if (l > 0 && (size_t)l < ulLen)
            ++g_astFd[iFd].lShortRecvs;
    }
    errno = iSaved;
    return l;
}

extern "C" void *QelMalloc(QELUINT32 ulSize)
{
    static const auto pfnReal = Real<void *(*)(QELUINT32)>("QelMalloc");
    ++g_lMallocs;
    g_lMallocBytes += ulSize;
    return pfnReal(ulSize);
}

extern "C" void QelFree(void *pvBlock)
{
    static const auto pfnReal = Real<void (*)(void *)>("QelFree");
    if (pvBlock != nullptr)
        ++g_lFrees;
    pfnReal(pvBlock);
}

namespace {

using namespace qb;

bool g_bSmoke = false;
int g_iFailures = 0;

/* ---- System calls --------------------------------------------------------- */

/* Flushes of a message handed to the module in its pieces: a piece that
 * does not fit behind the waiting bytes pushes them out first, a piece
 * larger than the whole buffer goes out by itself, and the turn to
 * receiving pushes out the rest. */
int Flushes(const Layout &stL)
{
    int iWaiting = 0, iFlushes = 0;
    for (int iSeg : stL.aiSegs)
        for (int iOff = 0; iOff < iSeg; iOff += stL.iPiece) {
            int iPiece = std::min(stL.iPiece, iSeg - iOff);
            if (iPiece + iWaiting > QSCK_PKT_SIZE) {
                iFlushes += iWaiting > 0;
                iWaiting = 0;
            }
            if (iPiece > QSCK_PKT_SIZE)
                ++iFlushes;
            else
                iWaiting += iPiece;
        }
    return iFlushes + (iWaiting > 0);
}

int SegmentReads(const Layout &stL)
{
    int n = 0;
    for (int iSeg : stL.aiSegs)
        n += iSeg > 2 ? 2 : 1;
    return n;
}

struct Side {
    long lSends, lShortSends, lRecvs, lShortRecvs;
};

Side Take(int iFd)
{
    FdCount &stC = g_astFd[iFd];
    return {stC.lSends.exchange(0), stC.lShortSends.exchange(0), stC.lRecvs.exchange(0),
            stC.lShortRecvs.exchange(0)};
}

std::string PerTurn(long lCalls, int iTurns)
{
    std::ostringstream os;
    os.setf(std::ios::fixed);
    os.precision(lCalls % iTurns == 0 ? 0 : 2);
    os << (double)lCalls / iTurns;
    return os.str();
}

void CountSyscalls(std::ostream &os)
{
    Pool<ModuleEnd> stPool;
    Watchdog::Get().Arm("opening the counted connection", 30);
    if (!stPool.Open(1, false)) {
        os << "could not open a connection\n";
        ++g_iFailures;
        return;
    }
    const int iCli = stPool.apClient[0]->Fd(), iSrv = stPool.apServer[0]->Fd();
    std::vector<uint8_t> acBuf(kSegRoom);

    os << "### System calls per turn (module on both ends)\n\n"
          "Calls the module made, counted at the C library boundary, per turn; the least "
          "in brackets: one `send` per flush, two `recv` per segment, one more `recv` for "
          "each the kernel answered short (bytes not yet there, counted in the last column). "
          "The lower bound for a 32764-byte buffer, ceil(bytes / 32764), is given beside "
          "the sends.\n\n"
          "| workload | requester send [least] (bound) | requester recv [least] | "
          "server send [least] (bound) | server recv [least] | short recv r/s | check |\n"
          "|---|---:|---:|---:|---:|---:|---|\n";
    for (const Workload &stW : Workloads()) {
        const bool bBig = stW.stReq.iTotal > 65535;
        const int iTurns = g_bSmoke ? 2 : (bBig ? 10 : 40);
        Watchdog::Get().Arm(stW.sName.c_str(), 60);
        bool bOk = true;
        for (int i = 0; i < 3 && bOk; ++i)
            bOk = Turn(*stPool.apClient[0], stW, acBuf.data());
        (void)Take(iCli);
        (void)Take(iSrv);
        for (int i = 0; i < iTurns && bOk; ++i)
            bOk = Turn(*stPool.apClient[0], stW, acBuf.data());
        Side stC = Take(iCli), stS = Take(iSrv);
        if (!bOk) {
            os << "| " << stW.sName << " | turn failed | | | | | FAIL |\n";
            ++g_iFailures;
            continue;
        }
        const long lCliSend = (long)Flushes(stW.stReq) * iTurns;
        const long lSrvSend = (long)Flushes(stW.stRep) * iTurns;
        const long lCliRecv = (long)SegmentReads(stW.stRep) * iTurns;
        const long lSrvRecv = (long)SegmentReads(stW.stReq) * iTurns;
        /* A short send would be the kernel's doing too (a signal); none is
         * expected on a blocking socket, but it is allowed for. */
        const bool bPass = stC.lSends - stC.lShortSends <= lCliSend &&
                           stS.lSends - stS.lShortSends <= lSrvSend &&
                           stC.lRecvs - stC.lShortRecvs <= lCliRecv &&
                           stS.lRecvs - stS.lShortRecvs <= lSrvRecv;
        if (!bPass)
            ++g_iFailures;
        auto Bound = [](const Layout &stL) {
            return (stL.iTotal + QSCK_PKT_SIZE - 1) / QSCK_PKT_SIZE;
        };
        os << "| " << (stW.stRep.iTotal == 64 && stW.stReq.iTotal > 65535 ? "stream " : "") << stW.sName << " | "
           << PerTurn(stC.lSends, iTurns) << " [" << PerTurn(lCliSend, iTurns) << "] ("
           << Bound(stW.stReq) << ") | " << PerTurn(stC.lRecvs, iTurns) << " ["
           << PerTurn(lCliRecv + stC.lShortRecvs, iTurns) << "] | " << PerTurn(stS.lSends, iTurns)
           << " [" << PerTurn(lSrvSend, iTurns) << "] (" << Bound(stW.stRep) << ") | "
           << PerTurn(stS.lRecvs, iTurns) << " [" << PerTurn(lSrvRecv + stS.lShortRecvs, iTurns)
           << "] | " << PerTurn(stC.lShortRecvs, iTurns) << " / " << PerTurn(stS.lShortRecvs, iTurns)
           << " | " << (bPass ? "ok" : "ABOVE MINIMUM") << " |\n";
    }
    Watchdog::Get().Arm("closing the counted connection", 30);
    stPool.Close();
    Watchdog::Get().Disarm();
}

/* ---- Memory ---------------------------------------------------------------- */

struct Snap {
    size_t ulHeap;
    long lMallocs, lBytes, lFrees;
};

Snap Now()
{
    struct mallinfo2 stM = mallinfo2();
    return {stM.uordblks, g_lMallocs.load(), g_lMallocBytes.load(), g_lFrees.load()};
}

/* Opens iN connections with fnOpen after one more that pays for the
 * first-use start-up (and, serving, the listener), and reports the heap
 * they hold and what is left once they are released. */
void MemoryRow(std::ostream &os, const char *pzSide, int iN, ModuleEnd *pstEnds,
               const std::function<bool(ModuleEnd &)> &fnOpen)
{
    bool bOk = fnOpen(pstEnds[0]);
    Snap stA = Now();
    for (int i = 1; i <= iN && bOk; ++i)
        bOk = fnOpen(pstEnds[i]);
    Snap stB = Now();
    for (int i = 1; i <= iN; ++i)
        pstEnds[i].Close();
    Snap stC = Now();
    pstEnds[0].Close();
    if (!bOk) {
        os << "| " << pzSide << " | could not open " << iN << " connections | | | | FAIL |\n";
        ++g_iFailures;
        return;
    }
    const double dHeap = (double)(stB.ulHeap - stA.ulHeap) / iN;
    const double dCalls = (double)(stB.lMallocs - stA.lMallocs) / iN;
    const double dBytes = (double)(stB.lBytes - stA.lBytes) / iN;
    const long lLeft = (long)stC.ulHeap - (long)stA.ulHeap;
    /* One block of the buffer's size a connection, its allocator header
     * and rounding (under 32 bytes) and nothing else; all of it returned. */
    const bool bPass = dCalls == 1.0 && dBytes == QSCK_PKT_SIZE && dHeap >= QSCK_PKT_SIZE &&
                       dHeap < QSCK_PKT_SIZE + 32 && lLeft == 0 &&
                       stC.lFrees - stB.lFrees == iN;
    if (!bPass)
        ++g_iFailures;
    std::ostringstream osH;
    osH.setf(std::ios::fixed);
    osH.precision(1);
    osH << dHeap;
    os << "| " << pzSide << " | " << iN << " | " << osH.str() << " | " << dCalls << " x "
       << dBytes << " B | " << lLeft << " B | " << (bPass ? "ok" : "FAIL") << " |\n";
}

/* A helper thread that allocates nothing of its own while it runs or
 * ends (a std::thread frees its closure when it ends, which would be
 * counted against the connections). */
class Helper {
  public:
    explicit Helper(std::function<void()> fn) : fn_(std::move(fn))
    {
        if (pthread_create(&stT_, nullptr, Run, this) != 0)
            abort();
    }
    void Join() { (void)pthread_join(stT_, nullptr); }

  private:
    static void *Run(void *pv)
    {
        static_cast<Helper *>(pv)->fn_();
        return nullptr;
    }
    std::function<void()> fn_;
    pthread_t stT_;
};

void CountMemory(std::ostream &os)
{
    const int iN = 1000;
    os << "\n### Heap per open connection\n\n"
          "Heap in use (mallinfo2 `uordblks`) grown per connection while " << iN
       << " connections are open on one side, the module's QelMalloc requests per connection, "
          "and the heap left once they are all released.\n\n"
          "| side | connections | heap per connection | QelMalloc per connection | "
          "left after release | check |\n"
          "|---|---:|---:|---:|---:|---|\n";
    /* The records and the peers' descriptors are made before the first
     * count, so that only the module's own allocations fall between. */
    std::unique_ptr<ModuleEnd[]> apEnds(new ModuleEnd[iN + 1]);
    std::unique_ptr<int[]> aiPeer(new int[iN + 1]);
    Watchdog::Get().Arm("counting memory", 120);

    {
        FloorListener stL;
        Helper stAcc([&] {
            for (int i = 0; i <= iN; ++i)
                aiPeer[i] = accept(stL.iFd, nullptr, nullptr);
        });
        MemoryRow(os, "requesting (QSckCnnct)", iN, apEnds.get(),
                  [&](ModuleEnd &stE) { return stE.Connect(stL.usPort); });
        /* Ends an accept still waiting for a requester that failed. */
        (void)shutdown(stL.iFd, SHUT_RDWR);
        stAcc.Join();
        for (int i = 0; i <= iN; ++i)
            if (aiPeer[i] >= 0)
                close(aiPeer[i]);
    }
    {
        ModuleListener stL;
        std::atomic<bool> bConnected{true};
        Helper stConn([&] {
            int iPort = stL.WaitPort();
            for (int i = 0; i <= iN; ++i) {
                aiPeer[i] = iPort > 0 ? RawConnect((uint16_t)iPort) : -1;
                if (aiPeer[i] < 0)
                    bConnected = false;
            }
        });
        MemoryRow(os, "serving (QSckAccpt)", iN, apEnds.get(), [&](ModuleEnd &stE) {
            return bConnected && stE.Accept(stL);
        });
        stConn.Join();
        for (int i = 0; i <= iN; ++i)
            if (aiPeer[i] >= 0)
                close(aiPeer[i]);
        stL.Close();
    }
    Watchdog::Get().Disarm();
}

} // namespace

int main(int argc, char **argv)
{
    std::string sOut;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--smoke") == 0)
            g_bSmoke = true;
        else if (strncmp(argv[i], "--out=", 6) == 0)
            sOut = argv[i] + 6;
        else {
            fprintf(stderr, "usage: %s [--smoke] [--out=FILE]\n", argv[0]);
            return 2;
        }
    }
    RaiseFileLimit(8192);
    (void)Watchdog::Get();

    (void)AddStandardWorkloads();

    std::ostringstream os;
    CountSyscalls(os);
    CountMemory(os);
    if (sOut.empty()) {
        std::cout << os.str();
    } else {
        std::ofstream(sOut) << os.str();
        std::cout << os.str();
    }
    if (g_iFailures > 0)
        fprintf(stderr, "qelsock_counts: %d check(s) failed\n", g_iFailures);
    return g_iFailures == 0 ? 0 : 1;
}
