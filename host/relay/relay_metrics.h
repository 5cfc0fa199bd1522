/*
 * The relay's metrics, counted as DSSs cross and read by a scrape.
 *
 * Counters live in shards, each on cache lines of its own; each direction
 * of a connection is given a shard at admission (so its two threads do
 * not pass the same cache lines to and fro) and adds to it with relaxed
 * atomic increments, so no lock is shared by the connections and a
 * scrape, which sums the shards, never holds one up.  A scrape reads
 * each counter once: a sum may miss a DSS that was crossing, never count
 * one twice, and no counter ever goes back.
 *
 * A request's time runs from its request DSS reaching the relay on its
 * way to the server to the arrival of the last reply DSS with the same
 * correlation id: the server's time and the relay's, which is what the
 * requester waits for.  A request's replies are over when its server's
 * reply chain ends, or when a reply to a later request comes.
 */
#ifndef QHST_RELAY_RELAY_METRICS_H
#define QHST_RELAY_RELAY_METRICS_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dss_peek.h"

/* What a scrape tells of one server. */
struct ServerSample {
    std::string sName;      /* "HOST:PORT", as configured */
    bool bUp = true;
    uint64_t ulChecks = 0;
    uint64_t ulFailed = 0;  /* checks that failed */
    uint64_t ulConnectFailed = 0; /* requesters' connects to it that failed */
    double dLastCheck = 0;  /* seconds since the epoch; 0: never checked */
    int iOpen = 0;          /* relayed connections open to it, connects under way included */
};

/* The ends a connection is counted under: those of RelayEnd (the limit's
 * in place of the refusal's), and a peer refused by --allow. */
#define QHST_END_SLOTS 15
#define QHST_END_ALLOW 14
/* Request times, in seconds: the histogram's upper bounds, +Inf apart. */
#define QHST_LATENCY_BOUNDS 16

typedef std::atomic<uint64_t> MetricCount;

/* Every counter, of type T: atomic in a shard, plain in their sum. */
template <typename T> struct MetricFields {
    T ulOpened, ulClosed; /* relayed connections */
    T aulEnded[QHST_END_SLOTS];
    T aulBytes[2]; /* by RelayWay */
    T aulDss[2][QHST_TYPE_SLOTS];
    T aulContinued[2];
    T aulRequests[QHST_COMMAND_SLOTS];
    T aulLatency[QHST_COMMAND_SLOTS][QHST_LATENCY_BOUNDS + 1]; /* per bucket, not summed */
    T aulLatencyUs[QHST_COMMAND_SLOTS];
    T aulReplies[QHST_REPLY_SLOTS];
    T aulFailures[QHST_CLASS_SLOTS];
};

/* fnEach(a's field, b's field) for each counter of two field sets. */
template <typename A, typename B, typename F> void PairFields(A &stA, B &stB, F fnEach)
{
    auto fnArray = [&fnEach](auto &aA, auto &aB) {
        for (size_t i = 0; i < sizeof aA / sizeof aA[0]; ++i)
            fnEach(aA[i], aB[i]);
    };
    fnEach(stA.ulOpened, stB.ulOpened);
    fnEach(stA.ulClosed, stB.ulClosed);
    fnArray(stA.aulEnded, stB.aulEnded);
    fnArray(stA.aulBytes, stB.aulBytes);
    for (int w = 0; w < 2; ++w)
        fnArray(stA.aulDss[w], stB.aulDss[w]);
    fnArray(stA.aulContinued, stB.aulContinued);
    fnArray(stA.aulRequests, stB.aulRequests);
    for (int c = 0; c < QHST_COMMAND_SLOTS; ++c)
        fnArray(stA.aulLatency[c], stB.aulLatency[c]);
    fnArray(stA.aulLatencyUs, stB.aulLatencyUs);
    fnArray(stA.aulReplies, stB.aulReplies);
    fnArray(stA.aulFailures, stB.aulFailures);
}

typedef MetricFields<uint64_t> MetricTotals;

struct alignas(64) MetricShard : MetricFields<MetricCount> {
    static void Add(MetricCount &ulCount, uint64_t ulBy = 1)
    {
        ulCount.fetch_add(ulBy, std::memory_order_relaxed);
    }
    /* A request of command slot iCommand answered after dSeconds. */
    void Observe(int iCommand, double dSeconds);
};

/* The requests of one connection waiting for their replies.  Its two
 * directions share it; the lock is the connection's own. */
class RequestClock {
  public:
    /* A request DSS (one that expects a reply) reached the relay at dMs. */
    void Sent(uint16_t usCorr, int iCommand, double dMs);
    /* A reply DSS arrived at dMs; bChainEnd: the server's chain ends with
     * it.  Requests whose replies are over are timed into *pstShard. */
    void Replied(uint16_t usCorr, bool bChainEnd, double dMs, MetricShard *pstShard);
    /* Requests waiting; at most kMax, the oldest given up past that. */
    size_t Waiting();
    static constexpr size_t kMax = 64;

  private:
    struct Request {
        uint16_t usCorr;
        int iCommand;
        double dSentMs;
        double dRepliedMs; /* the last reply so far; 0: none */
    };
    void Pop(MetricShard *pstShard);
    std::mutex mLock_;
    Request astRing_[kMax];
    size_t ulHead_ = 0, ulCount_ = 0;
};

class RelayMetrics {
  public:
    RelayMetrics();
    /* The shard for a new connection, in turn. */
    MetricShard *Shard();
    /* Every shard's counters summed. */
    MetricTotals Totals() const;
    /* The text format of every metric, the servers' included. */
    std::string Render(const std::vector<ServerSample> &aServers) const;

    static const size_t kShards = 32;

  private:
    std::unique_ptr<MetricShard[]> astShards_;
    std::atomic<size_t> ulNext_{0};
};

/* The label of an end slot: the log's end codes. */
const char *EndLabel(int iSlot);

#endif /* QHST_RELAY_RELAY_METRICS_H */
