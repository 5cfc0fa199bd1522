/*
 * How a relayed connection ended: the causes, and their short names for
 * machines, which the log and the metrics share.
 */
#ifndef QHST_RELAY_RELAY_END_H
#define QHST_RELAY_RELAY_END_H

/* Why a relayed connection ended. */
enum RelayEnd {
    kEndRequester, /* closed, or reset, by the requester */
    kEndServer,    /* closed, or reset, by the server */
    kEndHandshake, /* no whole first DSS within the handshake time-out */
    kEndStall,     /* a segment begun and not complete within the stall time-out */
    kEndChain,     /* a chain left open, its next DSS not begun within the stall time-out */
    kEndIdle,      /* nothing between chains for the idle time-out */
    kEndSend,      /* a side took no byte for the send time-out */
    kEndConnect,   /* the connect to the server not done within the connect time-out */
    kEndNoServer,  /* the server refused the connect, or could not be reached */
    kEndRefused,   /* refused by the connection limit, after its first DSS was answered */
    kEndStopped,   /* stopped by the relay */
    kEndBadBytes,  /* bytes that are no DSS */
    kEndFailed,    /* a system call or a send failed otherwise */
    kEndSlow,      /* a DSS or chain under way slower than the minimum rate */
    kEndTls,       /* a TLS handshake or record failed, or TLS was needed and not spoken */
};

/* Whether the end was one of the time-outs. */
bool IsTimeOut(RelayEnd eEnd);
/* The short name of an end, for machines: "requester", "stall-timeout", ... */
const char *EndCode(RelayEnd eEnd);

#endif /* QHST_RELAY_RELAY_END_H */
