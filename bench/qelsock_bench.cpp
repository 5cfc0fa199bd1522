/*
 * Timings of the module side by side with the raw-socket floor and with
 * Boost.Asio, on loopback, in one run:
 *
 *   rtt/     request/reply turns of 64 B to 32 KiB in 1, 8 and 64 pieces
 *   big/     turns of 40 to 200 KiB (several buffers, several segments)
 *   stream/  one-way batches of 32 KiB segments, one short reply a batch
 *   connect/ connection set-up and release, one requester, one acceptor
 *   accept/  one endpoint accepting on 1, 4 and 16 threads
 *   open/    64-byte turns spread over 10, 100 and 1000 open connections
 *
 * Both ends of a connection are of the kind under test (the module talks
 * to the module).  "module+nodelay" is the module with the host setting
 * TCP_NODELAY on each end's descriptor after connect or accept;
 * "floor+opts" is the floor with the module's socket settings (keep-alive,
 * 32764-byte system send and receive buffers).
 *
 *   qelsock_bench [--qel_smoke] [--qel_nopin] [--qel_out=DIR] [benchmark flags]
 *
 * --qel_smoke runs every benchmark once, briefly.  The turns run with the
 * requester on one CPU and the servers on another (--qel_nopin: where the
 * system puts them).  --qel_out writes the
 * medians, percentiles and ratios as DIR/results.md and the chart's data
 * as DIR/rtt.dat.
 */
#include "bench_ends.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <tuple>

namespace {

using namespace qb;

bool g_bSmoke = false;
int g_iClientCpu = -1; /* the requesters' CPU in the turns; ServerCpu() the servers' */

enum Impl { kModule, kModuleNoDelay, kFloor, kFloorOpts, kAsio };
const char *const g_apzImpl[] = {"module", "module+nodelay", "floor", "floor+opts", "asio"};

/* Everything one benchmark measured, over all its calls and repetitions:
 * a sample is the time of one turn, or of one connection. */
struct Series {
    std::vector<double> adNs;
    /* Per call: process CPU time (both ends' threads) and its turns. */
    std::vector<std::pair<double, int64_t>> aCpu;
    std::string sError;
    int iCut = 0; /* calls whose turn the watchdog cut (not counted as failures) */
};
std::map<std::string, Series> g_mSeries;

double Percentile(std::vector<double> adV, double dP)
{
    if (adV.empty())
        return NAN;
    std::sort(adV.begin(), adV.end());
    size_t ulRank = (size_t)std::ceil(dP / 100.0 * (double)adV.size());
    return adV[std::min(adV.size() - 1, ulRank == 0 ? 0 : ulRank - 1)];
}

/* CPU time of the whole process: the requester's and the server's
 * threads (the other connection sets' servers are blocked meanwhile).
 * Unlike the wall clock it does not count waiting for a wake-up. */
int64_t ProcessCpuNs()
{
    struct timespec stT;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &stT);
    return (int64_t)stT.tv_sec * 1000000000 + stT.tv_nsec;
}

/* Median over the calls of a benchmark of CPU per turn; calls of fewer
 * than 10 turns and 5 ms (the first estimates) count only when there is
 * nothing else. */
double CpuPerTurn(const Series &stS)
{
    std::vector<double> ad, adAll;
    for (const auto &stC : stS.aCpu) {
        if (stC.second == 0)
            continue;
        adAll.push_back(stC.first / (double)stC.second);
        if (stC.second >= 10 || stC.first >= 5e6)
            ad.push_back(adAll.back());
    }
    return Percentile(ad.empty() ? adAll : ad, 50);
}

/* ---- Connections kept for the whole run --------------------------------- */

/* Opening a connection set per call would repeat the handshakes (and the
 * ports left waiting) for every estimate and repetition: each set is made
 * once, on first use, and closed at the end of the run. */
std::vector<std::function<void()>> g_afnClose;

/* Every workload has its own connection (iSet), so that what one size
 * leaves in the connection's state (acknowledgement mode, window,
 * segment size) does not shift another size's figures.  A set cut by the
 * watchdog is put aside (closed at the end) and the next call opens a
 * fresh one. */
template <class End> Pool<End> *GetPool(size_t ulConns, bool bNoDelay, int iSet, bool bDrop = false)
{
    static std::map<std::tuple<size_t, bool, int>, std::unique_ptr<Pool<End>>> mPools;
    static std::vector<std::unique_ptr<Pool<End>>> apAside;
    auto &pPool = mPools[std::make_tuple(ulConns, bNoDelay, iSet)];
    if (bDrop) {
        if (pPool)
            apAside.push_back(std::move(pPool));
        return nullptr;
    }
    if (!pPool) {
        pPool.reset(new Pool<End>);
        Watchdog::Get().Arm("opening connections", 120);
        bool bOk = pPool->Open(ulConns, bNoDelay);
        Watchdog::Get().Disarm();
        if (!bOk) {
            pPool.reset();
            return nullptr;
        }
        Pool<End> *p = pPool.get();
        g_afnClose.push_back([p] { p->Close(); });
    }
    return pPool.get();
}

/* ---- Benchmarks ---------------------------------------------------------- */

template <class End>
void BmTurns(benchmark::State &st, Series *pS, const char *pzName, Impl eImpl, size_t ulConns,
             int iWork)
{
    /* The requester on its CPU for the turns, then back where it was. */
    cpu_set_t stWas;
    const bool bPinned = g_iClientCpu >= 0 && sched_getaffinity(0, sizeof stWas, &stWas) == 0;
    if (bPinned)
        PinThisThread(g_iClientCpu);
    struct Unpin {
        bool b;
        cpu_set_t *p;
        ~Unpin()
        {
            if (b)
                (void)sched_setaffinity(0, sizeof *p, p);
        }
    } stUnpin{bPinned, &stWas};
    const Workload &stW = Workloads()[(size_t)iWork];
    /* The sets of the open-connection turns are their own. */
    const int iSet = ulConns == 1 ? iWork : -1;
    Pool<End> *pPool = GetPool<End>(ulConns, eImpl == kModuleNoDelay, iSet);
    if (pPool == nullptr) {
        pS->sError = "could not open the connections";
        st.SkipWithError(pS->sError.c_str());
        return;
    }
    std::vector<uint8_t> acBuf(kSegRoom);
    /* A call takes well under a second, or a few with stalled turns; one
     * that waits 20 s is cut, noted, and its connections replaced. */
    std::vector<int> aiFds;
    for (size_t i = 0; i < pPool->apClient.size(); ++i)
        aiFds.insert(aiFds.end(), {pPool->apClient[i]->Fd(), pPool->apServer[i]->Fd()});
    const int iCuts0 = Watchdog::Get().Cuts();
    Watchdog::Get().Arm(pzName, 20, aiFds);
    auto Fail = [&](const char *pzWhy) {
        Watchdog::Get().Disarm();
        (void)GetPool<End>(ulConns, eImpl == kModuleNoDelay, iSet, true);
        /* Shut down by the watchdog, or a real failure. */
        const bool bCut = Watchdog::Get().Cuts() != iCuts0;
        if (bCut) {
            ++pS->iCut;
            st.SkipWithError("cut by the watchdog after 20 s");
        } else {
            pS->sError = pzWhy;
            st.SkipWithError(pS->sError.c_str());
        }
    };
    /* Past the connection's first turns (quick acknowledgements, window
     * growth), and once round every connection of a set: on the first
     * call of each workload on a set only, since a turn that stalls for
     * tens of milliseconds would otherwise make every repetition pay. */
    static std::set<std::pair<const void *, int>> stWarmed;
    size_t ulWarm = g_bSmoke ? ulConns : std::max<size_t>(20, ulConns);
    if (!stWarmed.insert({pPool, iWork}).second)
        ulWarm = 0;
    for (size_t i = 0; i < ulWarm; ++i)
        if (!Turn(pPool->Next(), stW, acBuf.data())) {
            Fail("a warm-up turn failed");
            return;
        }
    pS->adNs.reserve(pS->adNs.size() + (size_t)st.max_iterations);
    const int64_t lCpu0 = ProcessCpuNs();
    for (auto _ : st) {
        End &stEnd = pPool->Next();
        int64_t lT0 = NowNs();
        bool bOk = Turn(stEnd, stW, acBuf.data());
        int64_t lT1 = NowNs();
        if (!bOk) {
            Fail("a turn failed");
            return;
        }
        pS->adNs.push_back((double)(lT1 - lT0));
    }
    if (!st.error_occurred())
        pS->aCpu.push_back({(double)(ProcessCpuNs() - lCpu0), (int64_t)st.iterations()});
    st.SetBytesProcessed((int64_t)st.iterations() * (stW.stReq.iTotal + stW.stRep.iTotal));
    Watchdog::Get().Disarm();
}

/* Connection set-up and release: this thread connects and closes iBatch
 * times, an acceptor accepts and closes; a sample is the batch's time per
 * connection, the acceptor caught up. */
template <class End>
void BmConnect(benchmark::State &st, Series *pS, const char *pzName, int iBatch)
{
    typename End::Listener stL;
    std::atomic<bool> bStop{false};
    std::atomic<int> iAccepted{0};
    Watchdog::Get().Arm(pzName, 60);
    std::thread stAcc([&] {
        for (;;) {
            End stEnd;
            if (!stEnd.Accept(stL))
                return;
            bool bLast = bStop;
            stEnd.Close();
            if (bLast)
                return;
            ++iAccepted;
        }
    });
    int iPort = stL.WaitPort();
    const int64_t lCpu0 = ProcessCpuNs();
    for (auto _ : st) {
        if (iPort <= 0) {
            st.SkipWithError("no listener");
            break;
        }
        int iTarget = iAccepted + iBatch;
        int64_t lT0 = NowNs();
        bool bOk = true;
        for (int i = 0; i < iBatch && bOk; ++i) {
            End stEnd;
            bOk = stEnd.Connect((uint16_t)iPort);
            stEnd.Close();
        }
        while (bOk && iAccepted < iTarget)
            std::this_thread::yield();
        int64_t lT1 = NowNs();
        if (!bOk) {
            pS->sError = "a connect failed";
            st.SkipWithError(pS->sError.c_str());
            break;
        }
        pS->adNs.push_back((double)(lT1 - lT0) / iBatch);
    }
    if (!st.error_occurred())
        pS->aCpu.push_back({(double)(ProcessCpuNs() - lCpu0), (int64_t)st.iterations() * iBatch});
    bStop = true;
    if (iPort > 0) {
        int iFd = RawConnect((uint16_t)iPort);
        if (iFd >= 0) {
            (void)AwaitClose(iFd, 5000);
            close(iFd);
        }
    }
    stAcc.join();
    stL.Close();
    st.SetItemsProcessed((int64_t)st.iterations() * iBatch);
    Watchdog::Get().Disarm();
}

/* One endpoint, iThreads accepting on it; four raw requesters connect,
 * wait for the server's close and close.  A sample is a batch's time per
 * connection. */
template <class End>
void BmAccept(benchmark::State &st, Series *pS, const char *pzName, int iThreads, int iBatch)
{
    const int iConnectors = 4;
    typename End::Listener stL;
    std::atomic<bool> bStop{false}, bFailed{false};
    std::atomic<int> iAccepted{0};
    Watchdog::Get().Arm(pzName, 60);
    std::vector<std::thread> astAcc;
    for (int t = 0; t < iThreads; ++t)
        astAcc.emplace_back([&] {
            for (;;) {
                End stEnd;
                if (!stEnd.Accept(stL)) {
                    bFailed = true;
                    return;
                }
                bool bLast = bStop;
                stEnd.Close();
                if (bLast)
                    return;
                ++iAccepted;
            }
        });
    int iPort = stL.WaitPort();
    const int64_t lCpu0 = ProcessCpuNs();
    for (auto _ : st) {
        if (iPort <= 0 || bFailed) {
            st.SkipWithError("no listener");
            break;
        }
        int iTarget = iAccepted + iBatch;
        std::atomic<bool> bOk{true};
        int64_t lT0 = NowNs();
        std::vector<std::thread> astConn;
        for (int c = 0; c < iConnectors; ++c)
            astConn.emplace_back([&, c] {
                for (int i = c; i < iBatch; i += iConnectors) {
                    int iFd = RawConnect((uint16_t)iPort);
                    if (iFd < 0 || !AwaitClose(iFd, 5000))
                        bOk = false;
                    if (iFd >= 0)
                        close(iFd);
                }
            });
        for (auto &stT : astConn)
            stT.join();
        while (bOk && !bFailed && iAccepted < iTarget)
            std::this_thread::yield();
        int64_t lT1 = NowNs();
        if (!bOk || bFailed) {
            pS->sError = "a connection failed";
            st.SkipWithError(pS->sError.c_str());
            break;
        }
        pS->adNs.push_back((double)(lT1 - lT0) / iBatch);
    }
    if (!st.error_occurred())
        pS->aCpu.push_back({(double)(ProcessCpuNs() - lCpu0), (int64_t)st.iterations() * iBatch});
    bStop = true;
    /* One more connection for each acceptor: each takes one and ends. */
    for (int t = 0; t < iThreads && iPort > 0 && !bFailed; ++t) {
        int iFd = RawConnect((uint16_t)iPort);
        if (iFd >= 0) {
            (void)AwaitClose(iFd, 5000);
            close(iFd);
        }
    }
    for (auto &stT : astAcc)
        stT.join();
    stL.Close();
    st.SetItemsProcessed((int64_t)st.iterations() * iBatch);
    Watchdog::Get().Disarm();
}

/* ---- Registration -------------------------------------------------------- */

struct Row {
    std::string sGroup; /* rtt, big, stream, connect, accept, open */
    std::string sCase;  /* the workload part of the name */
    int iBytes = 0;     /* bytes of a turn's request (for the chart) */
    int iPieces = 0;
};
std::vector<Row> g_astRows; /* in registration order, without the impl */

benchmark::internal::Benchmark *Register(const Row &stRow, Impl eImpl,
                                         std::function<void(benchmark::State &, Series *,
                                                            const char *)> fnRun)
{
    static std::vector<std::unique_ptr<std::string>> apNames;
    apNames.emplace_back(new std::string(stRow.sGroup + "/" + stRow.sCase + "/" + g_apzImpl[eImpl]));
    const std::string *psName = apNames.back().get();
    Series *pS = &g_mSeries[*psName];
    return benchmark::RegisterBenchmark(psName->c_str(),
                                        [fnRun, pS, psName](benchmark::State &st) {
                                            fnRun(st, pS, psName->c_str());
                                        })
        ->UseRealTime();
}

/* Timed turns: repetitions of a minimum time, or a fixed count of turns
 * where percentiles are wanted and a turn may stall for tens of ms. */
void Timing(benchmark::internal::Benchmark *pB, double dMinTime, int iFixed, int iReps)
{
    if (g_bSmoke) {
        pB->Iterations(1)->Repetitions(1);
        return;
    }
    if (iFixed > 0)
        pB->Iterations(iFixed);
    else
        pB->MinTime(dMinTime);
    pB->Repetitions(iReps)->ReportAggregatesOnly(true);
}

template <class End>
std::function<void(benchmark::State &, Series *, const char *)> Turns(Impl eImpl, size_t ulConns,
                                                                       int iWork)
{
    return [=](benchmark::State &st, Series *pS, const char *pz) {
        BmTurns<End>(st, pS, pz, eImpl, ulConns, iWork);
    };
}

void RegisterTurns(const Row &stRow, int iWork, size_t ulConns, const std::vector<Impl> &aeImpl,
                   double dMinTime, int iFixed, int iReps)
{
    g_astRows.push_back(stRow);
    for (Impl e : aeImpl) {
        std::function<void(benchmark::State &, Series *, const char *)> fn;
        if (e == kModule || e == kModuleNoDelay)
            fn = Turns<ModuleEnd>(e, ulConns, iWork);
        else if (e == kFloor)
            fn = Turns<FloorEnd>(e, ulConns, iWork);
        else if (e == kFloorOpts)
            fn = Turns<FloorOptsEnd>(e, ulConns, iWork);
        else
            fn = Turns<AsioEnd>(e, ulConns, iWork);
        Timing(Register(stRow, e, fn), dMinTime, iFixed, iReps);
    }
}

void RegisterAll()
{
    const std::vector<Impl> aeAll = {kModule, kModuleNoDelay, kFloor, kFloorOpts, kAsio};
    /* Many short repetitions, interleaved, so that the load of a shared
     * machine falls on every implementation alike. */
    const int iSmallReps = 30;

    /* Timed by repetitions of a minimum time; the turns of several buffers
     * by a fixed count (200 in all) for the percentiles, since one turn may
     * stall for tens of milliseconds. */
    int i64Id = -1;
    for (const TurnCase &stS : AddStandardWorkloads()) {
        Row stRow{stS.sGroup, stS.sCase, stS.iBytes, stS.iPieces};
        if (stS.sGroup == "rtt")
            RegisterTurns(stRow, stS.iId, 1, aeAll, 0.02, 0, iSmallReps);
        else if (stS.sGroup == "big")
            RegisterTurns(stRow, stS.iId, 1, aeAll, 0, 40, 5);
        else
            RegisterTurns(stRow, stS.iId, 1, aeAll, 0.1, 0, 5);
        if (stS.sCase == "64B/1p")
            i64Id = stS.iId;
    }

    /* Set-up and release, bounded: every requester's port stays in
     * TIME_WAIT for a minute (the module binds before it connects, so
     * those ports cannot be reused meanwhile). */
    const int iConnBatch = g_bSmoke ? 5 : 100;
    g_astRows.push_back({"connect", "cycle", 0, 0});
    Timing(Register(g_astRows.back(), kModule,
                    [=](benchmark::State &st, Series *pS, const char *pz) {
                        BmConnect<ModuleEnd>(st, pS, pz, iConnBatch);
                    }),
           0, 5, 3);
    Timing(Register(g_astRows.back(), kFloor,
                    [=](benchmark::State &st, Series *pS, const char *pz) {
                        BmConnect<FloorEnd>(st, pS, pz, iConnBatch);
                    }),
           0, 5, 3);

    const int iAccBatch = g_bSmoke ? 16 : 240;
    for (int iThreads : {1, 4, 16}) {
        g_astRows.push_back({"accept", std::to_string(iThreads) + "t", 0, iThreads});
        Timing(Register(g_astRows.back(), kModule,
                        [=](benchmark::State &st, Series *pS, const char *pz) {
                            BmAccept<ModuleEnd>(st, pS, pz, iThreads, iAccBatch);
                        }),
               0, 2, 3);
        Timing(Register(g_astRows.back(), kFloor,
                        [=](benchmark::State &st, Series *pS, const char *pz) {
                            BmAccept<FloorEnd>(st, pS, pz, iThreads, iAccBatch);
                        }),
               0, 2, 3);
    }

    /* The 64-byte turn, each on the next of N open connections. */
    for (size_t ulN : {10, 100, 1000})
        RegisterTurns({"open", std::to_string(ulN) + "conns", 64, 1}, i64Id, ulN,
                      {kModule, kFloor, kAsio}, 0.02, 0, iSmallReps);
}

/* ---- Summary ------------------------------------------------------------- */

const Series *Find(const Row &stRow, Impl e)
{
    auto it = g_mSeries.find(stRow.sGroup + "/" + stRow.sCase + "/" + g_apzImpl[e]);
    return it == g_mSeries.end() || it->second.adNs.empty() ? nullptr : &it->second;
}

double P(const Row &stRow, Impl e, double dP)
{
    const Series *pS = Find(stRow, e);
    return pS == nullptr ? NAN : Percentile(pS->adNs, dP);
}

std::string Num(double d, int iPrec)
{
    if (std::isnan(d))
        return "n/a";
    std::ostringstream os;
    os.setf(std::ios::fixed);
    os.precision(iPrec);
    os << d;
    return os.str();
}

/* Two decimals; small ratios (a stall on the other side) with two
 * significant digits, so that they do not read as 0.00. */
std::string Ratio(double dA, double dB)
{
    double d = dA / dB;
    if (std::isnan(d) || d >= 0.095)
        return Num(d, 2);
    std::ostringstream os;
    os.precision(2);
    os << d;
    return os.str();
}

size_t Count(const Row &stRow, Impl e)
{
    const Series *pS = Find(stRow, e);
    return pS == nullptr ? 0 : pS->adNs.size();
}

double Cpu(const Row &stRow, Impl e)
{
    const Series *pS = Find(stRow, e);
    return pS == nullptr ? NAN : CpuPerTurn(*pS);
}

void WriteSummary(const std::string &sDir)
{
    std::ofstream os(sDir + "/results.md");
    std::ofstream osDat(sDir + "/rtt.dat");
    osDat << "# bytes module floor asio module+nodelay floor+opts (median turn, microseconds)\n";
    const std::vector<Impl> aeAll = {kModule, kModuleNoDelay, kFloor, kFloorOpts, kAsio};
    auto Cells = [&](const std::vector<Impl> &aeImpl, const std::function<double(Impl)> &fn,
                     int iPrec) {
        std::string s;
        for (Impl e : aeImpl)
            s += " " + Num(fn(e), iPrec) + " |";
        return s;
    };
    /* module against the floor, the floor with the module's settings, and
     * Asio: what the settings cost and what the module's code costs. */
    auto Ratios = [&](const std::function<double(Impl)> &fn) {
        return " " + Ratio(fn(kModule), fn(kFloor)) + " | " + Ratio(fn(kModule), fn(kFloorOpts)) +
               " | " + Ratio(fn(kModule), fn(kAsio)) + " |";
    };
    auto Dat = [&](const Row &r, double dScale) {
        osDat << r.iBytes;
        for (Impl e : {kModule, kFloor, kAsio, kModuleNoDelay, kFloorOpts})
            osDat << " " << P(r, e, 50) / dScale;
        osDat << "\n";
    };
    const char *const pzImplCols = "module | module+nodelay | floor | floor+opts | asio";
    const char *const pzRatioCols = "module/floor | module/floor+opts | module/asio";

    if (g_iClientCpu >= 0)
        os << "Turns: the requesting thread on CPU " << g_iClientCpu
           << ", the serving threads on CPU " << ServerCpu()
           << ", for every implementation alike.\n\n";
    os << "### Request/reply turns, one segment each way\n\n"
          "Wall clock: the median time of one turn (request out, whole reply in), "
          "microseconds, over all the turns of 30 interleaved repetitions. A 32768-byte "
          "segment in one piece is 4 bytes more than one `QSckSendp` may hand over (32764); "
          "the module sends such a piece directly, behind the waiting bytes.\n\n"
          "| request = reply | pieces | "
       << pzImplCols << " | " << pzRatioCols
       << " | turns (module) |\n"
          "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n";
    for (const Row &r : g_astRows) {
        if (r.sGroup != "rtt")
            continue;
        auto Wall = [&](Impl e) { return P(r, e, 50) / 1e3; };
        os << "| " << r.iBytes << " B | " << r.iPieces << " |" << Cells(aeAll, Wall, 1)
           << Ratios(Wall) << " " << Count(r, kModule) << " |\n";
        if (r.iPieces == 1)
            Dat(r, 1e3);
    }
    os << "\nCPU: the process's CPU time per turn, both ends' threads together (median over "
          "the repetitions), microseconds; it does not count waiting for a thread to be "
          "woken.\n\n"
          "| request = reply | pieces | "
       << pzImplCols << " | " << pzRatioCols
       << " |\n"
          "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n";
    for (const Row &r : g_astRows) {
        if (r.sGroup != "rtt")
            continue;
        auto CpuUs = [&](Impl e) { return Cpu(r, e) / 1e3; };
        os << "| " << r.iBytes << " B | " << r.iPieces << " |" << Cells(aeAll, CpuUs, 1)
           << Ratios(CpuUs) << "\n";
    }

    os << "\n### Turns of several buffers (4 KiB pieces, segments of at most 65535 bytes)\n\n"
          "Wall clock of one turn in milliseconds: median / 90th / 99th percentile over 200 "
          "turns (5 interleaved repetitions of 40); ratios of the medians. The module "
          "flushes every 32764 bytes and once more at the turn to receiving.\n\n"
          "| request = reply | segments | "
       << pzImplCols << " | " << pzRatioCols
       << " | module+nodelay/floor |\n"
          "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n";
    for (const Row &r : g_astRows) {
        if (r.sGroup != "big")
            continue;
        auto Trio = [&](Impl e) {
            return Num(P(r, e, 50) / 1e6, 3) + " / " + Num(P(r, e, 90) / 1e6, 3) + " / " +
                   Num(P(r, e, 99) / 1e6, 3);
        };
        auto Wall = [&](Impl e) { return P(r, e, 50); };
        size_t ulSegs = (size_t)(r.iBytes + 65534) / 65535;
        os << "| " << r.iBytes << " B | " << ulSegs << " |";
        for (Impl e : aeAll)
            os << " " << Trio(e) << " |";
        os << Ratios(Wall) << " " << Ratio(Wall(kModuleNoDelay), Wall(kFloor)) << " |\n";
        Dat(r, 1e3);
    }
    os << "\nCPU per turn, microseconds (median over the repetitions).\n\n"
          "| request = reply | "
       << pzImplCols << " | " << pzRatioCols
       << " |\n"
          "|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n";
    for (const Row &r : g_astRows) {
        if (r.sGroup != "big")
            continue;
        auto CpuUs = [&](Impl e) { return Cpu(r, e) / 1e3; };
        os << "| " << r.iBytes << " B |" << Cells(aeAll, CpuUs, 1) << Ratios(CpuUs) << "\n";
    }

    os << "\n### One-way streaming of 32 KiB segments\n\n"
          "Batches of 32 segments (1 MiB) and a 64-byte reply: MiB/s from the median batch "
          "(in brackets: from the 90th-percentile batch), and CPU milliseconds per MiB.\n\n"
          "| pieces a segment | "
       << pzImplCols << " | " << pzRatioCols
       << " | batches (module) |\n"
          "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n";
    for (const Row &r : g_astRows) {
        if (r.sGroup != "stream")
            continue;
        const double dMib = (double)r.iBytes / (1 << 20);
        auto Mibs = [&](Impl e) { return dMib / (P(r, e, 50) / 1e9); };
        os << "| " << r.iPieces << " |";
        for (Impl e : aeAll)
            os << " " << Num(Mibs(e), 0) << " (" << Num(dMib / (P(r, e, 90) / 1e9), 0) << ") |";
        os << Ratios(Mibs) << " " << Count(r, kModule) << " |\n";
    }
    os << "\n| CPU ms per MiB, pieces a segment | " << pzImplCols << " | " << pzRatioCols
       << " |\n"
          "|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n";
    for (const Row &r : g_astRows) {
        if (r.sGroup != "stream")
            continue;
        const double dMib = (double)r.iBytes / (1 << 20);
        auto CpuMs = [&](Impl e) { return Cpu(r, e) / 1e6 / dMib; };
        os << "| " << r.iPieces << " |" << Cells(aeAll, CpuMs, 2) << Ratios(CpuMs) << "\n";
    }

    os << "\n### Connection set-up and release\n\n"
          "Median over batches of the wall-clock time per connection, and the process's CPU "
          "time per connection (requesters included). The module's connect also allocates "
          "and zero-fills its buffer, sets three socket options and binds; its accept "
          "allocates the buffer and reads the peer's address.\n\n"
          "| what | wall: module µs | floor µs | module/floor | module conn/s | floor conn/s | "
          "CPU: module µs | floor µs | module/floor |\n"
          "|---|---:|---:|---:|---:|---:|---:|---:|---:|\n";
    for (const Row &r : g_astRows) {
        if (r.sGroup != "connect" && r.sGroup != "accept")
            continue;
        double dM = P(r, kModule, 50) / 1e3, dF = P(r, kFloor, 50) / 1e3;
        double dCm = Cpu(r, kModule) / 1e3, dCf = Cpu(r, kFloor) / 1e3;
        std::string sWhat = r.sGroup == "connect"
                                ? std::string("connect + close, one acceptor")
                                : "accept on " + std::to_string(r.iPieces) + " thread(s), 4 requesters";
        os << "| " << sWhat << " | " << Num(dM, 1) << " | " << Num(dF, 1) << " | " << Ratio(dM, dF)
           << " | " << Num(1e6 / dM, 0) << " | " << Num(1e6 / dF, 0) << " | " << Num(dCm, 1)
           << " | " << Num(dCf, 1) << " | " << Ratio(dCm, dCf) << " |\n";
    }

    os << "\n### Open connections\n\n"
          "The 64-byte turn, each on the next of N open connections: median wall clock and "
          "CPU per turn, microseconds.\n\n"
          "| open connections | wall: module | floor | asio | module/floor | module/asio | "
          "CPU: module | floor | asio | module/floor | module/asio |\n"
          "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n";
    const std::vector<Impl> aeOpen = {kModule, kFloor, kAsio};
    for (const Row &r : g_astRows) {
        if (r.sGroup != "open")
            continue;
        auto Wall = [&](Impl e) { return P(r, e, 50) / 1e3; };
        auto CpuUs = [&](Impl e) { return Cpu(r, e) / 1e3; };
        auto Two = [&](const std::function<double(Impl)> &fn) {
            return " " + Ratio(fn(kModule), fn(kFloor)) + " | " + Ratio(fn(kModule), fn(kAsio)) +
                   " |";
        };
        os << "| " << r.sCase.substr(0, r.sCase.size() - 5) << " |" << Cells(aeOpen, Wall, 1)
           << Two(Wall) << Cells(aeOpen, CpuUs, 1) << Two(CpuUs) << "\n";
    }

    bool bCut = false;
    for (const auto &stKv : g_mSeries)
        if (stKv.second.iCut > 0) {
            if (!bCut)
                os << "\nCalls cut by the watchdog (a turn still waiting after 20 s; the "
                      "connections were shut down and replaced, the turn is in no figure):\n\n";
            bCut = true;
            os << "- " << stKv.first << ": " << stKv.second.iCut << "\n";
        }

    bool bErr = false;
    for (const auto &stKv : g_mSeries)
        if (!stKv.second.sError.empty()) {
            if (!bErr)
                os << "\nFailed benchmarks:\n\n";
            bErr = true;
            os << "- " << stKv.first << ": " << stKv.second.sError << "\n";
        }
}

} // namespace

int main(int argc, char **argv)
{
    std::string sOut;
    bool bPin = true;
    std::vector<char *> apArgs;
    for (int i = 0; i < argc; ++i) {
        if (strcmp(argv[i], "--qel_smoke") == 0)
            g_bSmoke = true;
        else if (strncmp(argv[i], "--qel_out=", 10) == 0)
            sOut = argv[i] + 10;
        else if (strcmp(argv[i], "--qel_nopin") == 0)
            bPin = false;
        else
            apArgs.push_back(argv[i]);
    }
    int iArgs = (int)apArgs.size();
    /* Requesters and servers of the turns on the last two CPUs this
     * process may use, when it may use two. */
    cpu_set_t stSet;
    if (bPin && sched_getaffinity(0, sizeof stSet, &stSet) == 0 && CPU_COUNT(&stSet) >= 2) {
        std::vector<int> aiCpu;
        for (int i = 0; i < CPU_SETSIZE; ++i)
            if (CPU_ISSET(i, &stSet))
                aiCpu.push_back(i);
        g_iClientCpu = aiCpu[aiCpu.size() - 2];
        ServerCpu() = aiCpu.back();
    }
    RaiseFileLimit(16384);
    (void)Watchdog::Get();
    /* Made first so that it is destroyed last, after every Asio socket. */
    (void)AsioContext();
    RegisterAll();
    benchmark::Initialize(&iArgs, apArgs.data());
    if (benchmark::ReportUnrecognizedArguments(iArgs, apArgs.data()))
        return 2;
    benchmark::RunSpecifiedBenchmarks();
    Watchdog::Get().Arm("closing connections", 60);
    for (auto &fn : g_afnClose)
        fn();
    Watchdog::Get().Disarm();
    if (!sOut.empty())
        WriteSummary(sOut);
    benchmark::Shutdown();
    int iFailed = 0;
    for (const auto &stKv : g_mSeries)
        if (!stKv.second.sError.empty()) {
            fprintf(stderr, "failed: %s: %s\n", stKv.first.c_str(), stKv.second.sError.c_str());
            ++iFailed;
        }
    return iFailed == 0 ? 0 : 1;
}
