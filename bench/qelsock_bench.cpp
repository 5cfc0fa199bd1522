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
 * TCP_NODELAY on each end's descriptor after connect or accept.
 *
 *   qelsock_bench [--qel_smoke] [--qel_out=DIR] [benchmark flags]
 *
 * --qel_smoke runs every benchmark once, briefly.  --qel_out writes the
 * medians, percentiles and ratios as DIR/results.md and the chart's data
 * as DIR/rtt.dat.
 */
#include "bench_ends.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <sstream>

namespace {

using namespace qb;

bool g_bSmoke = false;

enum Impl { kModule, kModuleNoDelay, kFloor, kAsio };
const char *const g_apzImpl[] = {"module", "module+nodelay", "floor", "asio"};

/* Everything one benchmark measured, over all its calls and repetitions:
 * a sample is the time of one turn, or of one connection. */
struct Series {
    std::vector<double> adNs;
    /* Per call: process CPU time (both ends' threads) and its turns. */
    std::vector<std::pair<double, int64_t>> aCpu;
    std::string sError;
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

template <class End> Pool<End> *GetPool(size_t ulConns, bool bNoDelay)
{
    static std::map<std::pair<size_t, bool>, std::unique_ptr<Pool<End>>> mPools;
    auto &pPool = mPools[{ulConns, bNoDelay}];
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
    Pool<End> *pPool = GetPool<End>(ulConns, eImpl == kModuleNoDelay);
    if (pPool == nullptr) {
        pS->sError = "could not open the connections";
        st.SkipWithError(pS->sError.c_str());
        return;
    }
    const Workload &stW = Workloads()[(size_t)iWork];
    std::vector<uint8_t> acBuf(kSegRoom);
    Watchdog::Get().Arm(pzName, 60);
    /* Past the connection's first turns (quick acknowledgements, window
     * growth), and once round every connection of a set. */
    size_t ulWarm = g_bSmoke ? ulConns : std::max<size_t>(20, ulConns);
    for (size_t i = 0; i < ulWarm; ++i)
        if (!Turn(pPool->Next(), stW, acBuf.data())) {
            pS->sError = "a warm-up turn failed";
            st.SkipWithError(pS->sError.c_str());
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
            pS->sError = "a turn failed";
            st.SkipWithError(pS->sError.c_str());
            break;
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
        else
            fn = Turns<AsioEnd>(e, ulConns, iWork);
        Timing(Register(stRow, e, fn), dMinTime, iFixed, iReps);
    }
}

void RegisterAll()
{
    const std::vector<Impl> aeAll = {kModule, kModuleNoDelay, kFloor, kAsio};
    const int iSmallReps = 10;

    /* Timed by repetitions of a minimum time; the turns of several buffers
     * by a fixed count (200 in all) for the percentiles, since one turn may
     * stall for tens of milliseconds. */
    int i64Id = -1;
    for (const Spec &stS : AddStandardWorkloads()) {
        Row stRow{stS.sGroup, stS.sCase, stS.iBytes, stS.iPieces};
        if (stS.sGroup == "rtt")
            RegisterTurns(stRow, stS.iId, 1, aeAll, 0.03, 0, iSmallReps);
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
                      {kModule, kFloor, kAsio}, 0.05, 0, iSmallReps);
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

std::string Ratio(double dA, double dB) { return Num(dA / dB, 2); }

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
    osDat << "# bytes module floor asio module+nodelay (median turn, microseconds)\n";
    const Impl aeAll[] = {kModule, kModuleNoDelay, kFloor, kAsio};
    auto Cells = [&](const std::function<double(Impl)> &fn, int iPrec) {
        std::string s;
        for (Impl e : aeAll)
            s += " " + Num(fn(e), iPrec) + " |";
        return s;
    };
    auto Ratios = [&](const std::function<double(Impl)> &fn) {
        return " " + Ratio(fn(kModule), fn(kFloor)) + " | " + Ratio(fn(kModule), fn(kAsio)) + " |";
    };

    os << "### Request/reply turns, one segment each way\n\n"
          "Wall clock: the median time of one turn (request out, whole reply in). "
          "CPU: the process's CPU time per turn, both ends' threads together (median over "
          "the repetitions), which does not count waiting for a thread to be woken. "
          "Microseconds; ratios of those medians.\n\n"
          "| request = reply | pieces | wall: module | module+nodelay | floor | asio | "
          "module/floor | module/asio | CPU: module | module+nodelay | floor | asio | "
          "module/floor | module/asio | turns (module) |\n"
          "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n";
    for (const Row &r : g_astRows) {
        if (r.sGroup != "rtt")
            continue;
        auto Wall = [&](Impl e) { return P(r, e, 50) / 1e3; };
        auto CpuUs = [&](Impl e) { return Cpu(r, e) / 1e3; };
        os << "| " << r.iBytes << " B | " << r.iPieces << " |" << Cells(Wall, 1) << Ratios(Wall)
           << Cells(CpuUs, 1) << Ratios(CpuUs) << " " << Count(r, kModule) << " |\n";
        if (r.iPieces == 1)
            osDat << r.iBytes << " " << Wall(kModule) << " " << Wall(kFloor) << " " << Wall(kAsio)
                  << " " << Wall(kModuleNoDelay) << "\n";
    }

    os << "\n### Turns of several buffers (4 KiB pieces, segments of at most 65535 bytes)\n\n"
          "Wall clock of one turn in milliseconds: median / 90th / 99th percentile over 200 "
          "turns; CPU per turn in microseconds.\n\n"
          "| request = reply | segments | module | module+nodelay | floor | asio | "
          "module/floor | module+nodelay/floor | module/asio | CPU: module | module+nodelay | "
          "floor | asio | module/floor | module/asio |\n"
          "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n";
    for (const Row &r : g_astRows) {
        if (r.sGroup != "big")
            continue;
        auto Trio = [&](Impl e) {
            return Num(P(r, e, 50) / 1e6, 3) + " / " + Num(P(r, e, 90) / 1e6, 3) + " / " +
                   Num(P(r, e, 99) / 1e6, 3);
        };
        auto Wall = [&](Impl e) { return P(r, e, 50); };
        auto CpuUs = [&](Impl e) { return Cpu(r, e) / 1e3; };
        size_t ulSegs = (size_t)(r.iBytes + 65534) / 65535;
        os << "| " << r.iBytes << " B | " << ulSegs << " |";
        for (Impl e : aeAll)
            os << " " << Trio(e) << " |";
        os << " " << Ratio(Wall(kModule), Wall(kFloor)) << " | "
           << Ratio(Wall(kModuleNoDelay), Wall(kFloor)) << " | " << Ratio(Wall(kModule), Wall(kAsio))
           << " |" << Cells(CpuUs, 1) << Ratios(CpuUs) << "\n";
        osDat << r.iBytes << " " << Wall(kModule) / 1e3 << " " << Wall(kFloor) / 1e3 << " "
              << Wall(kAsio) / 1e3 << " " << Wall(kModuleNoDelay) / 1e3 << "\n";
    }

    os << "\n### One-way streaming of 32 KiB segments\n\n"
          "Batches of 32 segments (1 MiB) and a 64-byte reply: MiB/s from the median batch, "
          "and CPU milliseconds per MiB.\n\n"
          "| pieces a segment | module | module+nodelay | floor | asio | module/floor | "
          "module/asio | CPU: module | module+nodelay | floor | asio | module/floor | "
          "module/asio | batches (module) |\n"
          "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n";
    for (const Row &r : g_astRows) {
        if (r.sGroup != "stream")
            continue;
        const double dMib = (double)r.iBytes / (1 << 20);
        auto Mibs = [&](Impl e) { return dMib / (P(r, e, 50) / 1e9); };
        auto CpuMs = [&](Impl e) { return Cpu(r, e) / 1e6 / dMib; };
        os << "| " << r.iPieces << " |" << Cells(Mibs, 0) << Ratios(Mibs) << Cells(CpuMs, 2)
           << Ratios(CpuMs) << " " << Count(r, kModule) << " |\n";
    }

    os << "\n### Connection set-up and release\n\n"
          "Median over batches of the wall-clock time per connection, and the process's CPU "
          "time per connection (requesters included).\n\n"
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
    for (const Row &r : g_astRows) {
        if (r.sGroup != "open")
            continue;
        auto Wall = [&](Impl e) { return P(r, e, 50) / 1e3; };
        auto CpuUs = [&](Impl e) { return Cpu(r, e) / 1e3; };
        os << "| " << r.sCase.substr(0, r.sCase.size() - 5) << " |";
        for (Impl e : {kModule, kFloor, kAsio})
            os << " " << Num(Wall(e), 1) << " |";
        os << Ratios(Wall);
        for (Impl e : {kModule, kFloor, kAsio})
            os << " " << Num(CpuUs(e), 1) << " |";
        os << Ratios(CpuUs) << "\n";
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
    std::vector<char *> apArgs;
    for (int i = 0; i < argc; ++i) {
        if (strcmp(argv[i], "--qel_smoke") == 0)
            g_bSmoke = true;
        else if (strncmp(argv[i], "--qel_out=", 10) == 0)
            sOut = argv[i] + 10;
        else
            apArgs.push_back(argv[i]);
    }
    int iArgs = (int)apArgs.size();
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
