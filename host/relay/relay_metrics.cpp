/*
 * The relay's metrics: the shards, the request clock and the scrape.
 */
#include "relay_metrics.h"

#include <dirent.h>
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "metrics_text.h"
#include "log_text.h"
#include "relay_end.h"

namespace {

// Counts relay traffic in atomic shards, times requests against their replies, and writes
// everything out as metrics text when a scrape asks. Connections add to shards without a lock;
// Render sums these through Totals, then adds the server samples passed in, the per-server
// figures, the reloads and the process readings. A request enters its connection's ring by Sent,
// has its latest reply time set by Replied, and leaves by Pop, which hands its duration to
// Observe. The bounds here are in seconds and must stay ascending, because Observe stops at the
// first one that is not below the time.
const double kLatencyBounds[QHST_LATENCY_BOUNDS] = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005,
                                                     0.01,   0.025,   0.05,   0.1,   0.25,   0.5,
                                                     1,      2.5,     5,      10};

// Indexed by RelayWay, like aulBytes, aulDss and aulContinued, so the order of the two texts must
// follow that enum's values.
const char *const kWays[2] = {"to_server", "to_requester"};

#ifndef QHST_VERSION
// A build that defines no version still compiles, and its build_info sample then carries this text
// as the label.
#define QHST_VERSION "unknown"
#endif

/* The families each server's figures make, every end value shown. */
void RenderServerFigures(const std::vector<ServerFigures> &aFigures, MetricsText *pstText)
{
    // Each family makes its own pass over the servers, because the text format wants the samples
    // of one family kept together.
    pstText->Family("qelhost_relay_server_requests_total", "counter",
                    "Request DSSs sent to the server, counted as each connection to it ends.");
    for (const ServerFigures &stOne : aFigures)
        pstText->Sample("qelhost_relay_server_requests_total", MetricLabels("server", stOne.sName), stOne.ulRequests);
    pstText->Family("qelhost_relay_server_bytes_total", "counter",
                    "Bytes of whole DSSs relayed to and from the server, counted as each connection to it ends.");
    for (const ServerFigures &stOne : aFigures)
        for (int w = 0; w < 2; ++w)
            pstText->Sample("qelhost_relay_server_bytes_total",
                            MetricLabels("server", stOne.sName).Add("direction", kWays[w]), stOne.aulBytes[w]);
    pstText->Family("qelhost_relay_server_connections_ended_total", "counter",
                    "Connections to the server that ended, by how they ended (the log's end codes).");
    // The slots for allow and limit are left out: they stand for peers the relay itself refused,
    // not for ends of a connection to a server. The other slots are written even at zero.
    for (const ServerFigures &stOne : aFigures)
        for (int i = 0; i < QHST_END_SLOTS; ++i)
            if (i != QHST_END_ALLOW && i != (int)kEndRefused)
                pstText->Sample("qelhost_relay_server_connections_ended_total",
                                MetricLabels("server", stOne.sName).Add("end", EndLabel(i)), stOne.aulEnded[i]);
}

/* The process's figures, in the usual process_* names. */
void RenderProcess(const ProcessSample &stProc, MetricsText *pstText)
{
    // Built anew on each call, since the values come from stProc; the sample fields carry -1 where
    // nothing could be read.
    const struct {
        const char *pzName, *pzType, *pzHelp;
        double dValue;
    } kFigures[] = {
        {"process_cpu_seconds_total", "counter", "User and system CPU time spent, in seconds.", stProc.dCpuSeconds},
        {"process_resident_memory_bytes", "gauge", "Resident memory size, in bytes.", stProc.dResidentBytes},
        {"process_virtual_memory_bytes", "gauge", "Virtual memory size, in bytes.", stProc.dVirtualBytes},
        {"process_start_time_seconds", "gauge", "Start time of the process since the epoch, in seconds.",
         stProc.dStartSeconds},
        {"process_open_fds", "gauge", "Open file descriptors.", stProc.dOpenFds},
        {"process_max_fds", "gauge", "The soft limit on open file descriptors.", stProc.dMaxFds},
        {"process_threads", "gauge", "Threads of the process.", stProc.dThreads},
    };
    for (const auto &stOne : kFigures) {
        // A negative value marks a figure that could not be read. Skipping it before the Family
        // call drops heading and sample together, so -1 is not shown as a reading; a true 0 is
        // still written.
        if (stOne.dValue < 0)
            continue;
        pstText->Family(stOne.pzName, stOne.pzType, stOne.pzHelp);
        pstText->Sample(stOne.pzName, MetricLabels(), stOne.dValue);
    }
}

/* The servers' families: each server a label. */
void RenderServers(const std::vector<ServerSample> &aServers, MetricsText *pstText)
{
    struct Family {
        const char *pzName, *pzType, *pzHelp;
        double (*pfnValue)(const ServerSample &);
    };
    // The lambdas capture nothing, so they convert to plain function pointers and the table can be
    // static. Every value goes through double, which holds whole numbers exactly up to 2^53. A
    // negative iOpen is shown as 0.
    static const Family kFamilies[] = {
        {"qelhost_relay_server_up", "gauge", "1 while the server is up, 0 while it is down.",
         [](const ServerSample &s) { return s.bUp ? 1.0 : 0.0; }},
        {"qelhost_relay_server_checks_total", "counter", "Health checks made of the server.",
         [](const ServerSample &s) { return (double)s.ulChecks; }},
        {"qelhost_relay_server_checks_failed_total", "counter", "Health checks of the server that failed.",
         [](const ServerSample &s) { return (double)s.ulFailed; }},
        {"qelhost_relay_server_connect_failures_total", "counter",
         "Connects of requesters to the server that it refused, reset or left unanswered.",
         [](const ServerSample &s) { return (double)s.ulConnectFailed; }},
        {"qelhost_relay_server_last_check_timestamp_seconds", "gauge",
         "When the server's last health check ended, in seconds since the epoch; 0: never checked.",
         [](const ServerSample &s) { return s.dLastCheck; }},
        {"qelhost_relay_server_connections_open", "gauge",
         "Relayed connections open to the server, a connect under way included.",
         [](const ServerSample &s) { return (double)std::max(0, s.iOpen); }},
    };
    for (const Family &stFamily : kFamilies) {
        pstText->Family(stFamily.pzName, stFamily.pzType, stFamily.pzHelp);
        for (const ServerSample &stServer : aServers)
            pstText->Sample(stFamily.pzName, MetricLabels("server", stServer.sName), stFamily.pfnValue(stServer));
    }
    /* One series for each state a server can be in, 1 for the one it is
     * in: a query need not know the states that are not. */
    static const char *const kStates[] = {"up", "down", "draining", "disabled", "removed"};
    pstText->Family("qelhost_relay_server_state", "gauge",
                    "1 for the state the server is in (up, down, draining, disabled, removed), 0 for the others.");
    for (const ServerSample &stServer : aServers) {
        // A given sState wins over bUp, which decides only when the text is empty. With sState
        // empty and bUp false, "down" gets 1 and the other four states get 0. A state text that is
        // not in kStates would give 0 for all five.
        const std::string sState = !stServer.sState.empty() ? stServer.sState : stServer.bUp ? "up" : "down";
        for (const char *pzState : kStates)
            pstText->Sample("qelhost_relay_server_state",
                            MetricLabels("server", stServer.sName).Add("state", pzState),
                            sState == pzState ? 1.0 : 0.0);
    }
}

} // namespace

// Slot numbers are RelayEnd values except QHST_END_ALLOW, which must therefore be caught before
// the cast. The refusal's slot is caught too, so that it reads "limit" here instead of its log
// code.
const char *EndLabel(int iSlot)
{
    if (iSlot == QHST_END_ALLOW)
        return "allow";
    if (iSlot == (int)kEndRefused)
        return "limit";
    return EndCode((RelayEnd)iSlot);
}

// Adds one answered request to exactly one bucket; the counts are not cumulative. iCommand is used
// as an index unchecked, so it must be a valid command slot.
void MetricShard::Observe(int iCommand, double dSeconds)
{
    int iBucket = 0;
    // A time equal to a bound belongs to that bound's bucket. 0.003 s passes the five bounds up to
    // 0.0025 and stops at 0.005, bucket 5; anything over 10 s runs to index QHST_LATENCY_BOUNDS,
    // the +Inf bucket.
    while (iBucket < QHST_LATENCY_BOUNDS && dSeconds > kLatencyBounds[iBucket])
        ++iBucket;
    Add(aulLatency[iCommand][iBucket]);
    // The sum is kept in whole microseconds so that an integer atomic add suffices; Render divides
    // by 1e6 again. 0.003 s adds 3000. A zero or negative time still counts in bucket 0 but adds
    // nothing here, which keeps the unsigned sum from wrapping.
    Add(aulLatencyUs[iCommand], dSeconds > 0 ? (uint64_t)llround(dSeconds * 1e6) : 0);
}

void RequestClock::User(const uint8_t *pcUser, size_t ulLen)
{
    // The text is made before the lock is taken, and after the swap the old one is freed only once
    // the lock is released, as locals are destroyed in reverse order. The other direction is thus
    // held up for the swap alone.
    std::string sUser = UserText(pcUser, ulLen);
    std::lock_guard<std::mutex> stLock(mLock_);
    sUser_.swap(sUser);
}

void RequestClock::LoginFailed(uint8_t ucCode)
{
    std::lock_guard<std::mutex> stLock(mLock_);
    bLoginFailed_ = true;
    // The user id is copied as it stands now, so a later SECCHK does not alter this failure. It is
    // empty if no user id came before. A further failure overwrites this one.
    stFailure_.sUser = sUser_;
    stFailure_.iSlot = LoginSlot(ucCode);
    stFailure_.ucCode = ucCode;
}

bool RequestClock::Failure(LoginFailure *pstOut)
{
    std::lock_guard<std::mutex> stLock(mLock_);
    // *pstOut is written only when there was a failure; on false the caller's struct is left as it
    // was.
    if (bLoginFailed_)
        *pstOut = stFailure_;
    return bLoginFailed_;
}

void RequestClock::Sent(uint16_t usCorr, int iCommand, double dMs)
{
    std::lock_guard<std::mutex> stLock(mLock_);
    // The oldest request is dropped without being timed, as it does not go through Pop. With the
    // head at 63 and 64 waiting, the head becomes 0 and the count 63, so the new request lands in
    // (0 + 63) % 64 = 63, the place just freed.
    if (ulCount_ == kMax) { /* a requester that sends and never reads */
        ulHead_ = (ulHead_ + 1) % kMax;
        --ulCount_;
    }
    // The final 0 is dRepliedMs, which means no reply yet; Pop and Replied both test for it.
    astRing_[(ulHead_ + ulCount_) % kMax] = Request{usCorr, iCommand, dMs, 0};
    ++ulCount_;
}

// Takes the oldest request off the ring. The caller must hold mLock_ and have checked that the
// ring is not empty, since ulCount_ is unsigned and would wrap.
void RequestClock::Pop(MetricShard *pstShard)
{
    const Request &stDone = astRing_[ulHead_];
    // A request that never got a reply leaves untimed. One sent at 1000 ms and last answered at
    // 1012.5 ms is observed as 0.0125 s.
    if (stDone.dRepliedMs > 0)
        pstShard->Observe(stDone.iCommand, (stDone.dRepliedMs - stDone.dSentMs) / 1000.0);
    ulHead_ = (ulHead_ + 1) % kMax;
    --ulCount_;
}

// Works on the rule that replies come in request order. With ids 1, 2 and 3 waiting, a reply to 3
// pops 1 and 2, timing those that had replies, and marks 3, which stays in the ring because more
// replies to it may follow. A chain end then pops answered requests from the head and stops at the
// first unanswered one.
void RequestClock::Replied(uint16_t usCorr, bool bChainEnd, double dMs, MetricShard *pstShard)
{
    std::lock_guard<std::mutex> stLock(mLock_);
    size_t ulAt = 0;
    // The search runs from the oldest, so if an id is in the ring twice the earlier request gets
    // the reply.
    while (ulAt < ulCount_ && astRing_[(ulHead_ + ulAt) % kMax].usCorr != usCorr)
        ++ulAt;
    /* A reply to no request the relay saw times nothing of its own. */
    if (ulAt < ulCount_) {
        /* Replies to the requests before it are over. */
        for (; ulAt > 0; --ulAt)
            Pop(pstShard);
        // The pops have brought the matching request to the head. Each further reply to it
        // overwrites the time, so the last one counts.
        astRing_[ulHead_].dRepliedMs = dMs;
    }
    /* At the chain's end, so are those of every request answered so far
     * (replies come in the order of their requests). */
    while (bChainEnd && ulCount_ > 0 && astRing_[ulHead_].dRepliedMs > 0)
        Pop(pstShard);
}

// Includes a request that has been answered but whose replies are not yet known to be over.
size_t RequestClock::Waiting()
{
    std::lock_guard<std::mutex> stLock(mLock_);
    return ulCount_;
}

// The trailing () zeroes the counters: before C++20 a default-constructed std::atomic holds no
// defined value.
RelayMetrics::RelayMetrics() : astShards_(new MetricShard[kShards]())
{
}

MetricShard *RelayMetrics::Shard()
{
    // The 33rd call gets the first shard again. Sharing costs only speed, as the adds are atomic.
    // The shard belongs to this object, so the pointer must not outlive it.
    return &astShards_[ulNext_.fetch_add(1, std::memory_order_relaxed) % kShards];
}

// Adds a connection's final totals to its server's entry, so it must be called once per
// connection; a second call would count the same requests and bytes again.
void RelayMetrics::CountServerEnd(const std::string &sServer, uint64_t ulRequests, const RelayFlow astWay[2],
                                  int iEndSlot)
{
    std::lock_guard<std::mutex> stLock(mServers_);
    auto itOne = std::find_if(aServers_.begin(), aServers_.end(),
                              [&sServer](const ServerFigures &stOne) { return stOne.sName == sServer; });
    if (itOne == aServers_.end()) {
        aServers_.emplace_back();
        // emplace_back may move the vector's storage and invalidates the old end iterator, so the
        // position is taken afresh.
        itOne = aServers_.end() - 1;
        itOne->sName = sServer;
    }
    itOne->ulRequests += ulRequests;
    for (int w = 0; w < 2; ++w)
        itOne->aulBytes[w] += astWay[w].ulBytes;
    // A slot out of range counts no end, though the requests and bytes above have been added.
    if (iEndSlot >= 0 && iEndSlot < QHST_END_SLOTS)
        ++itOne->aulEnded[iEndSlot];
}

std::vector<ServerFigures> RelayMetrics::ServerTotals() const
{
    std::lock_guard<std::mutex> stLock(mServers_);
    // The copy is made while the lock is held, so the caller can format it without keeping ending
    // connections waiting.
    return aServers_;
}

void RelayMetrics::CountReload(bool bOk, double dNowSec)
{
    std::lock_guard<std::mutex> stLock(mReloads_);
    // Index 0 is failure and 1 success, the order kResults in Render relies on.
    ++aulReloads_[bOk ? 1 : 0];
    adLastReload_[bOk ? 1 : 0] = dNowSec;
}

// Every field starts at -1 and each source fills only its own, so one that fails leaves the
// others' figures intact.
ProcessSample ReadProcess()
{
    ProcessSample stProc;
    const double dTicks = (double)sysconf(_SC_CLK_TCK);
    const double dPage = (double)sysconf(_SC_PAGESIZE);
    if (FILE *pstStat = fopen("/proc/self/stat", "r")) {
        char acLine[1024];
        // One byte is kept back for the terminator, which strrchr and sscanf need.
        const size_t ulGot = fread(acLine, 1, sizeof acLine - 1, pstStat);
        fclose(pstStat);
        acLine[ulGot] = '\0';
        /* The command's name may hold blanks and parentheses: the fields
         * are counted from the last ')'. */
        const char *pcAfter = strrchr(acLine, ')');
        unsigned long ulUtime = 0, ulStime = 0, ulVsize = 0;
        long lThreads = 0, lRss = 0;
        unsigned long long ullStart = 0;
        // Skipped fields do not count in sscanf's result, so 6 means that every wanted field was
        // read. Anything less, or an unknown tick rate, leaves all of these figures at -1.
        if (pcAfter != nullptr &&
            sscanf(pcAfter + 1,
                   " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu %*d %*d %*d %*d %ld %*d %llu %lu %ld",
                   &ulUtime, &ulStime, &lThreads, &ullStart, &ulVsize, &lRss) == 6 &&
            dTicks > 0) {
            // CPU times are in clock ticks: 250 user and 50 system ticks at 100 a second make 3 s.
            stProc.dCpuSeconds = (double)(ulUtime + ulStime) / dTicks;
            stProc.dThreads = (double)lThreads;
            stProc.dVirtualBytes = (double)ulVsize;
            // The resident size is given in pages, unlike the virtual size, which is already in
            // bytes.
            stProc.dResidentBytes = (double)lRss * dPage;
            /* The start is in ticks since boot: the boot from the clocks. */
            struct timespec stReal, stBoot;
            if (clock_gettime(CLOCK_REALTIME, &stReal) == 0 && clock_gettime(CLOCK_BOOTTIME, &stBoot) == 0) {
                // Wall time less time since boot gives the moment of boot. With 1000000 s and 5000
                // s that is 995000; a start at 12345 ticks, 100 a second, makes 995123.45, cut to
                // 995123. Dropping the fraction hides most of the jitter between readings.
                const double dBoot = (double)stReal.tv_sec + stReal.tv_nsec / 1e9 -
                                     ((double)stBoot.tv_sec + stBoot.tv_nsec / 1e9);
                stProc.dStartSeconds = floor(dBoot + (double)ullStart / dTicks);
            }
        }
    }
    if (DIR *pstDir = opendir("/proc/self/fd")) {
        int iCount = 0;
        // Descriptors are listed by number, so skipping names with a leading dot leaves out just
        // "." and "..".
        while (struct dirent *pstEntry = readdir(pstDir))
            if (pstEntry->d_name[0] != '.')
                ++iCount;
        closedir(pstDir);
        stProc.dOpenFds = iCount - 1; /* less the listing's own */
    }
    struct rlimit stLimit;
    // With no limit set there is no number to give, so the figure stays at -1 and its family is
    // not written.
    if (getrlimit(RLIMIT_NOFILE, &stLimit) == 0 && stLimit.rlim_cur != RLIM_INFINITY)
        stProc.dMaxFds = (double)stLimit.rlim_cur;
    return stProc;
}

MetricTotals RelayMetrics::Totals() const
{
    // The braces zero the sums, which the loop below only adds to. The shards are read one after
    // another while connections go on counting, so the totals are not of a single instant.
    MetricTotals stSum{};
    for (size_t i = 0; i < kShards; ++i)
        PairFields(stSum, astShards_[i], [](uint64_t &ulSum, const MetricCount &ulCount) {
            ulSum += ulCount.load(std::memory_order_relaxed);
        });
    return stSum;
}

std::string RelayMetrics::Render(const std::vector<ServerSample> &aServers) const
{
    const MetricTotals stAll = Totals();
    std::string sOut;
    sOut.reserve(16384);
    MetricsText stText(&sOut);

    stText.Family("qelhost_relay_connections_open", "gauge", "Relayed connections open now.");
    // Opened and closed are read at different moments, so closed can come out ahead: with 5 and 6
    // the min makes this 0, where a plain unsigned subtraction would wrap to a huge number.
    stText.Sample("qelhost_relay_connections_open", MetricLabels(),
                  stAll.ulOpened - std::min(stAll.ulOpened, stAll.ulClosed));
    stText.Family("qelhost_relay_connections_ended_total", "counter",
                  "Connections ended, by how they ended (the log's end codes; allow and limit: "
                  "refused by --allow and by --max-connections).");
    // Zero slots are written too, so every end has its series from the first scrape.
    for (int i = 0; i < QHST_END_SLOTS; ++i)
        stText.Sample("qelhost_relay_connections_ended_total", MetricLabels("end", EndLabel(i)),
                      stAll.aulEnded[i]);
    stText.Family("qelhost_relay_bytes_total", "counter", "Bytes of whole DSSs relayed, by direction.");
    for (int w = 0; w < 2; ++w)
        stText.Sample("qelhost_relay_bytes_total", MetricLabels("direction", kWays[w]), stAll.aulBytes[w]);
    stText.Family("qelhost_relay_dss_total", "counter", "DSSs relayed, by direction and DSS type.");
    for (int w = 0; w < 2; ++w)
        for (int t = 0; t < QHST_TYPE_SLOTS; ++t)
            stText.Sample("qelhost_relay_dss_total", MetricLabels("direction", kWays[w]).Add("type", TypeLabel(t)),
                          stAll.aulDss[w][t]);
    stText.Family("qelhost_relay_dss_continued_total", "counter",
                  "DSSs that continued past their first piece, by direction.");
    for (int w = 0; w < 2; ++w)
        stText.Sample("qelhost_relay_dss_continued_total", MetricLabels("direction", kWays[w]),
                      stAll.aulContinued[w]);

    /* Commands, replies and classes appear once they have been seen. */
    stText.Family("qelhost_relay_requests_total", "counter", "Request DSSs sent to a server, by DRDA command.");
    for (int c = 0; c < QHST_COMMAND_SLOTS; ++c)
        if (stAll.aulRequests[c])
            stText.Sample("qelhost_relay_requests_total", MetricLabels("command", CommandLabel(c)),
                          stAll.aulRequests[c]);
    stText.Family("qelhost_relay_request_duration_seconds", "histogram",
                  "From a request DSS reaching the relay to the last reply DSS with its "
                  "correlation id, by DRDA command.");
    for (int c = 0; c < QHST_COMMAND_SLOTS; ++c) {
        const uint64_t *pulBuckets = stAll.aulLatency[c];
        uint64_t ulTimed = 0;
        // The <= takes in the +Inf bucket, one past the last bound. A command may have been
        // requested but not yet timed, and then it gets no histogram.
        for (int b = 0; b <= QHST_LATENCY_BOUNDS; ++b)
            ulTimed += pulBuckets[b];
        if (ulTimed)
            stText.Histogram("qelhost_relay_request_duration_seconds", MetricLabels("command", CommandLabel(c)),
                             kLatencyBounds, pulBuckets, QHST_LATENCY_BOUNDS, stAll.aulLatencyUs[c] / 1e6);
    }
    stText.Family("qelhost_relay_replies_total", "counter",
                  "Reply DSSs from servers, by the code point of their reply message or reply data.");
    for (int r = 0; r < QHST_REPLY_SLOTS; ++r)
        if (stAll.aulReplies[r])
            stText.Sample("qelhost_relay_replies_total", MetricLabels("message", ReplyLabel(r)),
                          stAll.aulReplies[r]);
    stText.Family("qelhost_relay_sql_failures_total", "counter",
                  "SQLCAs from servers whose SQLSTATE is no success, warning or no-data, by SQLSTATE class.");
    for (int k = 0; k < QHST_CLASS_SLOTS; ++k) {
        // Scratch space passed to ClassLabel, declared in the loop body so that it is still there
        // when Sample uses the label.
        char acClass[6];
        if (stAll.aulFailures[k])
            stText.Sample("qelhost_relay_sql_failures_total", MetricLabels("class", ClassLabel(k, acClass)),
                          stAll.aulFailures[k]);
    }
    stText.Family("qelhost_relay_log_lines_lost_total", "counter",
                  "Log lines lost: the log's queue full (its output took nothing) or a write failed.");
    // The lost log and trace lines are not in the shards; their totals are asked of the log and
    // the trace directly.
    stText.Sample("qelhost_relay_log_lines_lost_total", MetricLabels(), LogLinesLost());
    stText.Family("qelhost_relay_trace_lines_lost_total", "counter",
                  "Trace lines lost: the trace's queue full (queue) or a connection's trace at its "
                  "bound (connection).");
    for (int i = 0; i < kTraceLossKinds; ++i)
        stText.Sample("qelhost_relay_trace_lines_lost_total", MetricLabels("why", TraceLossLabel(i)),
                      TraceLinesLost((TraceLoss)i));
    stText.Family("qelhost_relay_trace_bytes_lost_total", "counter", "Bytes of the trace lines lost.");
    for (int i = 0; i < kTraceLossKinds; ++i)
        stText.Sample("qelhost_relay_trace_bytes_lost_total", MetricLabels("why", TraceLossLabel(i)),
                      TraceBytesLost((TraceLoss)i));
    stText.Family("qelhost_relay_logins_failed_total", "counter",
                  "Logins a server refused (a SECCHKRM with a failing security check code), by reason.");
    for (int i = 0; i < QHST_LOGIN_SLOTS; ++i)
        stText.Sample("qelhost_relay_logins_failed_total", MetricLabels("reason", LoginLabel(i)),
                      stAll.aulLoginsFailed[i]);
    stText.Family("qelhost_relay_build_info", "gauge", "1, with the version of the relay's build.");
    stText.Sample("qelhost_relay_build_info", MetricLabels("version", QHST_VERSION), (uint64_t)1);
    {
        static const char *const kResults[2] = {"failure", "success"};
        // One hold of the lock covers both families, so the counts and times shown agree. The
        // block ends before ServerTotals takes its own lock, so the two are never held together.
        std::lock_guard<std::mutex> stLock(mReloads_);
        stText.Family("qelhost_relay_reloads_total", "counter",
                      "Reloads (SIGHUP) by their result: failure when the settings did not read.");
        for (int r = 0; r < 2; ++r)
            stText.Sample("qelhost_relay_reloads_total", MetricLabels("result", kResults[r]), aulReloads_[r]);
        stText.Family("qelhost_relay_last_reload_timestamp_seconds", "gauge",
                      "When the last reload of each result was, in seconds since the epoch; 0: none yet.");
        for (int r = 0; r < 2; ++r)
            stText.Sample("qelhost_relay_last_reload_timestamp_seconds", MetricLabels("result", kResults[r]),
                          adLastReload_[r]);
    }
    RenderServers(aServers, &stText);
    RenderServerFigures(ServerTotals(), &stText);
    RenderProcess(ReadProcess(), &stText);
    return sOut;
}
