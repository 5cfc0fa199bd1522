/*
 * One direction of a relayed connection: a pump, on a thread of its own,
 * blocked in a receive on its side's socket, takes whatever has arrived
 * into a buffer; the DSSs and continuation pieces are cut from that
 * buffer (dss_frame.h) and handed to the other side through its outlet.
 * What the outlet buffers goes out at the end of each chain, and whenever
 * no further whole segment is waiting.  Only this thread feeds its
 * outlet.
 *
 * The pump knows its connection only through PumpWiring: the descriptor
 * it reads, the outlet it hands segments to, its limits, the clock of
 * the last DSS that crossed either way, the trace and metrics it feeds,
 * and the callback that ends the connection.  It can be driven over a
 * socketpair.
 *
 * Every wait is bounded by a deadline, never by a timer that polls: a
 * segment begun must be whole within the stall time-out from its first
 * byte; after a DSS that leaves its chain (or a continued DSS) open, the
 * next segment must begin within the same time-out; a DSS or chain under
 * way must also keep to the minimum rate: it must be over within the
 * stall time-out plus its bytes so far at the minimum rate, so a peer
 * that drips whole small DSSs into a chain that never ends is dropped as
 * well.  Time the pump spends sending to the other side is not counted
 * against its own side.  Between chains, the requester's direction waits
 * at most the idle time-out since a DSS last crossed either way (when one
 * is set), the server's without limit.  A receive with no deadline is a
 * plain blocking one, so a relayed pair between chains costs nothing;
 * the buffer is given back once its side has been quiet between chains
 * for a moment, so an idle connection holds none.
 */
#ifndef QHST_RELAY_DSS_PUMP_H
#define QHST_RELAY_DSS_PUMP_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "dss_frame.h"
#include "dss_peek.h"
#include "relay_flow.h"

class BufferPool;
class TraceFile;
class RequestClock;
struct MetricShard;

/* Where a pump hands what it cut: the other side's connection. */
class PumpOutlet {
  public:
    enum Sent {
        kSent,     /* taken (buffered or sent) */
        kGone,     /* the other side closed or reset its connection */
        kTimedOut, /* it took no byte for the send time-out */
        kFailed,   /* the send failed otherwise (the outlet has told why) */
    };
    virtual ~PumpOutlet() = default;
    /* Whole segments, buffered while they fit the room left; a longer run
     * goes out at once. */
    virtual Sent Hand(const uint8_t *pcBytes, size_t ulLen) = 0;
    /* What is buffered, sent. */
    virtual Sent Flush() = 0;
    /* After kGone: words that say more of how the other side went ("with
     * a TLS alert: ..."); empty when there are none. */
    virtual std::string GoneWhy() const { return ""; }
};

/* Where a pump reads from, when it is not the socket itself: a TLS
 * session over it.  Recv is as recv(2) on a socket that does not block:
 * bytes, 0 at an orderly end, or -1 with errno: EAGAIN when nothing is
 * ready (the socket to be waited on for Events()), ECONNRESET when the
 * peer went without an orderly end, anything else a failure; those two
 * with its words in *psWhy. */
class PumpSource {
  public:
    virtual ~PumpSource() = default;
    /* Bytes at hand that need no wait. */
    virtual bool Pending() = 0;
    /* What the socket must be waited on for before the next Recv. */
    virtual short Events() = 0;
    virtual long Recv(uint8_t *pcInto, size_t ulRoom, std::string *psWhy) = 0;
};

/* The bounds of a pump's waits, in seconds (0: none) and bytes/s. */
struct PumpLimits {
    int iHandshakeSec = 30;
    int iStallSec = 30;
    int iIdleSec = 0; /* the requester's direction only */
    int iSendSec = 30; /* for the words of a send time-out */
    int iMinRate = 0;  /* bytes/s of a DSS or chain under way; 0: none */
};

struct PumpWiring {
    RelayWay eWay = kToServer;
    int iFd = -1;                /* the socket read */
    PumpOutlet *pstOut = nullptr;
    PumpSource *pstIn = nullptr; /* null: the socket itself */
    PumpLimits stLimits;
    BufferPool *pstBuffers = nullptr;
    /* When a DSS last crossed, either way (the two pumps share it). */
    std::atomic<double> *pdLastMoveMs = nullptr;
    TraceFile *pstTrace = nullptr; /* null: no trace */
    MetricShard *pstShard = nullptr; /* null: no metrics */
    RequestClock *pstClock = nullptr;
    std::string sToken; /* the connection's, in trace lines */
    /* Ends the connection, the first call winning; the pump returns. */
    std::function<void(RelayEnd, const std::string &)> fnEnd;
};

class DssPump {
  public:
    explicit DssPump(PumpWiring stWiring);
    ~DssPump();
    DssPump(const DssPump &) = delete;
    DssPump &operator=(const DssPump &) = delete;

    /* The pump's first buffer, taken from its pool by the caller before
     * the connection commits to anything (so that a shortage can still be
     * told to the requester in a reply); the pump gives it back. */
    void Adopt(uint8_t *pcBuf);
    /* Reads from pstIn from now on (a TLS session its side has opened). */
    void ReadFrom(PumpSource *pstIn) { stW_.pstIn = pstIn; }
    /* The first segment whole in the buffer by dDeadlineMs (the handshake
     * time-out); false with the connection's end told. */
    bool ReadFirst(double dDeadlineMs);
    /* Moves DSSs until this direction ends; the reason goes to the
     * connection, which ends the other direction too. */
    void Run();
    const RelayFlow &Flow() const { return stFlow_; }
    /* The whole segment at the head of the buffer (after ReadFirst: the
     * first DSS, or its first piece); false when there is none. */
    bool FirstSegment(const uint8_t **ppcSeg, size_t *pulLen) const;
    /* Every byte received and not yet cut (after ReadFirst: the first
     * DSS and whatever came with it); false when there is none. */
    bool AtHand(const uint8_t **ppcBytes, size_t *pulLen) const;
    /* Whether the pump holds a receive buffer now. */
    bool HoldsBuffer() const { return pcBuf_ != nullptr; }

  private:
    struct Wait {
        double dAtMs = 0; /* steady-clock deadline; 0: none */
        RelayEnd eEnd = kEndStall;
    };
    Wait NextWait() const;
    bool Between() const;
    bool Receive(Wait stWait);
    int WaitReadable(double dUntilMs);
    bool TakeBuffer();
    void GiveBuffer();
    bool Expired(const Wait &stWait);
    bool CutAll();
    void Account(const DssCut &stCut, const uint8_t *pcSeg);
    void Measure(bool bChainEnd);
    void WatchLogin();
    bool HandOn(size_t ulFrom, size_t ulTo);
    bool Flush();
    bool Sent(PumpOutlet::Sent eSent, double dStartMs);
    void PutTrace(bool bChainEnd);
    void EndBad(const DssCut &stCut);
    void End(RelayEnd eEnd, const std::string &sWhy);

    PumpWiring stW_;
    uint8_t *pcBuf_ = nullptr;
    size_t ulHead_ = 0; /* first byte not yet cut */
    size_t ulTail_ = 0; /* end of the bytes received */
    DssFramer stFramer_;
    /* Deadline bases, steady-clock ms; moved on by the time spent sending. */
    double dSegStartMs_ = 0;  /* the first byte of the segment at ulHead_ */
    double dChainFromMs_ = 0; /* the last bytes, for the next DSS of an open chain */
    double dUnitStartMs_ = 0; /* the first byte of the DSS or chain under way */
    uint64_t ulUnitBytes_ = 0; /* its bytes so far */
    double dLastRecvMs_ = 0;  /* when bytes last came (the metrics' arrival time) */
    double dQuietFromMs_ = 0; /* between chains since; the buffer goes after a while */
    bool bUnflushed_ = false; /* bytes handed to the outlet and not yet sent */
    /* The DSS under way. */
    uint64_t ulDssBytes_ = 0;
    uint64_t ulPieces_ = 0;
    std::vector<uint8_t> acFirst_; /* its first piece, for the trace of a continued DSS */
    DssInfo stInfo_;               /* what its first piece showed the metrics */
    RelayFlow stFlow_;
    std::string sTrace_; /* lines not yet handed to the file */
    uint64_t ulTraced_ = 0; /* trace bytes of this direction so far */
};

#endif /* QHST_RELAY_DSS_PUMP_H */
