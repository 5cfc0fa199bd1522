/*
 * One direction of a relayed connection: a thread of its own, blocked in
 * a receive on its side's socket, takes whatever has arrived into a
 * buffer of the direction's own; the DSSs and continuation pieces are cut
 * from that buffer (dss_frame.h) and handed to the other side's
 * connection through QSckSendp.  What the module buffers goes out at the
 * end of each chain, and whenever no further whole segment is waiting.
 * Only this thread feeds that connection's send buffer.
 *
 * Every wait is bounded by a deadline, never by a timer that polls: a
 * segment begun must be whole within the stall time-out from its first
 * byte; after a DSS that leaves its chain (or a continued DSS) open, the
 * next segment must begin within the same time-out; between chains, the
 * requester's direction waits at most the idle time-out since a DSS last
 * crossed either way (when one is set), the server's without limit.  A
 * receive with no deadline is a plain blocking one, so a relayed pair
 * between chains costs nothing.
 */
#ifndef QHST_RELAY_RELAY_MOVE_H
#define QHST_RELAY_RELAY_MOVE_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "dss_frame.h"
#include "dss_peek.h"
#include "relay.h"

struct RelayConn;

class DssPump {
  public:
    DssPump(RelayConn *pstConn, RelayWay eWay);
    DssPump(const DssPump &) = delete;
    DssPump &operator=(const DssPump &) = delete;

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

  private:
    struct Wait {
        double dAtMs = 0; /* steady-clock deadline; 0: none */
        RelayEnd eEnd = kEndStall;
    };
    Wait NextWait() const;
    bool Receive(Wait stWait);
    bool Expired(const Wait &stWait);
    bool CutAll();
    void Account(const DssCut &stCut, const uint8_t *pcSeg);
    void Measure(MetricShard *pstShard, bool bChainEnd);
    bool HandOn(size_t ulFrom, size_t ulTo);
    bool Flush();
    bool SendFailed(QELINT32 iResult);
    void PutTrace(bool bChainEnd);
    void EndBad(const DssCut &stCut);

    RelayConn *pstConn_;
    const RelayWay eWay_;
    int iFd_ = -1; /* the socket read */
    std::vector<uint8_t> acBuf_;
    size_t ulHead_ = 0; /* first byte not yet cut */
    size_t ulTail_ = 0; /* end of the bytes received */
    DssFramer stFramer_;
    double dSegStartMs_ = 0; /* when the first byte of the segment at ulHead_ came */
    double dLastRecvMs_ = 0; /* when bytes last came */
    bool bUnflushed_ = false; /* bytes handed to the module and not yet sent */
    /* The DSS under way. */
    uint64_t ulDssBytes_ = 0;
    uint64_t ulPieces_ = 0;
    std::vector<uint8_t> acFirst_; /* its first piece, for the trace of a continued DSS */
    DssInfo stInfo_;               /* what its first piece showed the metrics */
    RelayFlow stFlow_;
    std::string sTrace_; /* lines not yet handed to the file */
};

#endif /* QHST_RELAY_RELAY_MOVE_H */
