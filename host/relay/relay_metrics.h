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
 * requester waits for.  Each request ends at the last reply DSS with its
 * own correlation id: its replies are over when a reply to a later
 * request comes, or when its server's reply chain ends.
 *
 * What a scrape reads besides the shards is counted where it happens,
 * once per event and off the DSSs' path: each server's requests, bytes
 * and ends when a connection to it ends, and the reloads; the process's
 * own figures are read from /proc/self when a scrape asks.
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
#include "relay_flow.h"

/* What a scrape tells of one server. */
struct ServerSample {
    std::string sName;      /* "HOST:PORT", as configured */
    bool bUp = true;
    uint64_t ulChecks = 0;
    uint64_t ulFailed = 0;  /* checks that failed */
    uint64_t ulConnectFailed = 0; /* requesters' connects to it that failed */
    double dLastCheck = 0;  /* seconds since the epoch; 0: never checked */
    int iOpen = 0;          /* relayed connections open to it, connects under way included */
    std::string sState;     /* "up", "down", "draining", "disabled" or "removed"; empty: by bUp */
};

/* The ends a connection is counted under: those of RelayEnd (the limit's
 * in place of the refusal's), and a peer refused by --allow. */
#define QHST_END_SLOTS 16
#define QHST_END_ALLOW 15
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
    T aulLoginsFailed[QHST_LOGIN_SLOTS];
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
    fnArray(stA.aulLoginsFailed, stB.aulLoginsFailed);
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

/* A failed login seen on a connection: the user id its SECCHK gave and
 * the reason the server's SECCHKRM gave. */
struct LoginFailure {
    std::string sUser; /* as UserText makes it; empty: no SECCHK seen */
    int iSlot = 0;     /* LoginSlot */
    uint8_t ucCode = 0; /* the SECCHKCD */
};

/* The requests of one connection waiting for their replies, the
 * requests it has sent in all, and its failed login.  Its two directions
 * share it; the lock is the connection's own. */
class RequestClock {
  public:
    /* A request DSS, with a reply or without, went to the server. */
    void Requested() { ulRequests_.fetch_add(1, std::memory_order_relaxed); }
    uint64_t Requests() const { return ulRequests_.load(std::memory_order_relaxed); }
    /* A SECCHK's user id (the last one counts). */
    void User(const uint8_t *pcUser, size_t ulLen);
    /* A SECCHKRM with a failing SECCHKCD came back. */
    void LoginFailed(uint8_t ucCode);
    /* The last failed login; false when there was none. */
    bool Failure(LoginFailure *pstOut);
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
    std::atomic<uint64_t> ulRequests_{0};
    std::string sUser_;      /* guarded by mLock_, as the two below */
    bool bLoginFailed_ = false;
    LoginFailure stFailure_;
};

/* What a server was given and how its connections ended, counted when
 * each ends. */
struct ServerFigures {
    std::string sName; /* "HOST:PORT", as configured */
    uint64_t ulRequests = 0;
    uint64_t aulBytes[2] = {0, 0}; /* by RelayWay */
    uint64_t aulEnded[QHST_END_SLOTS] = {};
};

/* The process's own figures, as the usual process_* metrics name them;
 * a figure that cannot be read is -1. */
struct ProcessSample {
    double dCpuSeconds = -1;
    double dResidentBytes = -1;
    double dVirtualBytes = -1;
    double dStartSeconds = -1; /* since the epoch */
    double dOpenFds = -1;
    double dMaxFds = -1;
    double dThreads = -1;
};
ProcessSample ReadProcess();

class RelayMetrics {
  public:
    RelayMetrics();
    /* The shard for a new connection, in turn. */
    MetricShard *Shard();
    /* Every shard's counters summed. */
    MetricTotals Totals() const;
    /* The text format of every metric, the servers' included. */
    std::string Render(const std::vector<ServerSample> &aServers) const;

    /* A connection to sServer ended (iEndSlot) after ulRequests request
     * DSSs and the flows of astWay. */
    void CountServerEnd(const std::string &sServer, uint64_t ulRequests, const RelayFlow astWay[2],
                        int iEndSlot);
    /* Each server's figures so far, in the order first seen (a server
     * removed by a reload keeps its figures). */
    std::vector<ServerFigures> ServerTotals() const;
    /* A reload: whether it read its settings, at dNowSec since the epoch. */
    void CountReload(bool bOk, double dNowSec);

    static const size_t kShards = 32;

  private:
    std::unique_ptr<MetricShard[]> astShards_;
    std::atomic<size_t> ulNext_{0};
    mutable std::mutex mServers_; /* guards aServers_ */
    std::vector<ServerFigures> aServers_;
    mutable std::mutex mReloads_; /* guards the two below */
    uint64_t aulReloads_[2] = {0, 0};    /* failed, done */
    double adLastReload_[2] = {0, 0};    /* seconds since the epoch; 0: none */
};

/* The label of an end slot: the log's end codes. */
const char *EndLabel(int iSlot);

#endif /* QHST_RELAY_RELAY_METRICS_H */
