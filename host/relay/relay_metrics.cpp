/*
 * The relay's metrics: the shards, the request clock and the scrape.
 */
#include "relay_metrics.h"

#include <math.h>

#include "metrics_text.h"
#include "relay.h"
#include "relay_log.h"

namespace {

const double kLatencyBounds[QHST_LATENCY_BOUNDS] = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005,
                                                     0.01,   0.025,   0.05,   0.1,   0.25,   0.5,
                                                     1,      2.5,     5,      10};

const char *const kWays[2] = {"to_server", "to_requester"};

/* The servers' families: each server a label. */
void RenderServers(const std::vector<ServerSample> &aServers, MetricsText *pstText)
{
    struct Family {
        const char *pzName, *pzType, *pzHelp;
        double (*pfnValue)(const ServerSample &);
    };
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
}

} // namespace

const char *EndLabel(int iSlot)
{
    if (iSlot == QHST_END_ALLOW)
        return "allow";
    if (iSlot == (int)kEndRefused)
        return "limit";
    return EndCode((RelayEnd)iSlot);
}

void MetricShard::Observe(int iCommand, double dSeconds)
{
    int iBucket = 0;
    while (iBucket < QHST_LATENCY_BOUNDS && dSeconds > kLatencyBounds[iBucket])
        ++iBucket;
    Add(aulLatency[iCommand][iBucket]);
    Add(aulLatencyUs[iCommand], dSeconds > 0 ? (uint64_t)llround(dSeconds * 1e6) : 0);
}

void RequestClock::Sent(uint16_t usCorr, int iCommand, double dMs)
{
    std::lock_guard<std::mutex> stLock(mLock_);
    if (ulCount_ == kMax) { /* a requester that sends and never reads */
        ulHead_ = (ulHead_ + 1) % kMax;
        --ulCount_;
    }
    astRing_[(ulHead_ + ulCount_) % kMax] = Request{usCorr, iCommand, dMs, 0};
    ++ulCount_;
}

void RequestClock::Pop(MetricShard *pstShard)
{
    const Request &stDone = astRing_[ulHead_];
    if (stDone.dRepliedMs > 0)
        pstShard->Observe(stDone.iCommand, (stDone.dRepliedMs - stDone.dSentMs) / 1000.0);
    ulHead_ = (ulHead_ + 1) % kMax;
    --ulCount_;
}

void RequestClock::Replied(uint16_t usCorr, bool bChainEnd, double dMs, MetricShard *pstShard)
{
    std::lock_guard<std::mutex> stLock(mLock_);
    size_t ulAt = 0;
    while (ulAt < ulCount_ && astRing_[(ulHead_ + ulAt) % kMax].usCorr != usCorr)
        ++ulAt;
    /* A reply to no request the relay saw times nothing of its own. */
    if (ulAt < ulCount_) {
        /* Replies to the requests before it are over. */
        for (; ulAt > 0; --ulAt)
            Pop(pstShard);
        astRing_[ulHead_].dRepliedMs = dMs;
    }
    /* At the chain's end, so are those of every request answered so far
     * (replies come in the order of their requests). */
    while (bChainEnd && ulCount_ > 0 && astRing_[ulHead_].dRepliedMs > 0)
        Pop(pstShard);
}

size_t RequestClock::Waiting()
{
    std::lock_guard<std::mutex> stLock(mLock_);
    return ulCount_;
}

RelayMetrics::RelayMetrics() : astShards_(new MetricShard[kShards]())
{
}

MetricShard *RelayMetrics::Shard()
{
    return &astShards_[ulNext_.fetch_add(1, std::memory_order_relaxed) % kShards];
}

MetricTotals RelayMetrics::Totals() const
{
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
    stText.Sample("qelhost_relay_connections_open", MetricLabels(),
                  stAll.ulOpened - std::min(stAll.ulOpened, stAll.ulClosed));
    stText.Family("qelhost_relay_connections_ended_total", "counter",
                  "Connections ended, by how they ended (the log's end codes; allow and limit: "
                  "refused by --allow and by --max-connections).");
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
        char acClass[6];
        if (stAll.aulFailures[k])
            stText.Sample("qelhost_relay_sql_failures_total", MetricLabels("class", ClassLabel(k, acClass)),
                          stAll.aulFailures[k]);
    }
    stText.Family("qelhost_relay_log_lines_lost_total", "counter",
                  "Log lines lost: the log's queue full (its output took nothing) or a write failed.");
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
    RenderServers(aServers, &stText);
    return sOut;
}
