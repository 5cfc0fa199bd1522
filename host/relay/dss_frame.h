/*
 * Cutting a byte stream of DSSs into segments, without reading from
 * anywhere: the relay receives whatever has arrived into a buffer of its
 * own and asks the framer what the bytes at the buffer's head are.
 *
 * A segment is a DSS (or the first piece of a continued one) or one
 * continuation piece.  Both begin with a 2-byte length, most significant
 * byte first, that counts itself; its high bit says that a continuation
 * piece follows, so the length proper is the low 15 bits (at most 32767).
 * A DSS has at least its 6-byte header: the length, 0xD0, the format byte
 * (0x40: chained to a next DSS) and a 2-byte correlation id.  A peer's
 * bytes are never trusted: each length is checked against the bytes at
 * hand before anything uses it.
 */
#ifndef QHST_RELAY_DSS_FRAME_H
#define QHST_RELAY_DSS_FRAME_H

#include <stddef.h>
#include <stdint.h>

#define QHST_DSS_HEADER 6     /* length, 0xD0, format, correlation id */
#define QHST_DSS_ID 0xD0
#define QHST_DSS_CHAINED 0x40 /* format byte: a further DSS of the chain follows */
#define QHST_DSS_MORE 0x80    /* first length byte: a continuation piece follows */
#define QHST_SEGMENT_MAX 32767

/* What the bytes at the head of the buffer are. */
struct DssCut {
    enum Kind {
        kMore,    /* not yet a whole segment: receive more */
        kSegment, /* a whole segment of ulLen bytes */
        kBad,     /* no DSS: the stream cannot be followed further */
    };
    Kind eKind = kMore;
    size_t ulLen = 0;      /* kSegment: its bytes; kBad: the length it claimed */
    bool bDssHead = false; /* kSegment: it begins a DSS (otherwise a continuation piece) */
    bool bDssEnd = false;  /* kSegment: the DSS ends with it */
    bool bChainEnd = false; /* kSegment: and so does its chain */
};

/* One direction of a connection, from segment to segment. */
class DssFramer {
  public:
    /* The ulHave bytes at pcAt begin at a segment boundary. */
    DssCut Next(const uint8_t *pcAt, size_t ulHave) const;
    /* The segment that Next found at pcAt has been taken. */
    void Take(const DssCut &stCut, const uint8_t *pcAt);
    /* Continuation pieces of a DSS are due. */
    bool InDss() const { return bInDss_; }
    /* A chain is open: a DSS with the chained bit ended, or one is under way. */
    bool InChain() const { return bInDss_ || bChained_; }

  private:
    bool bInDss_ = false;
    bool bChained_ = false;
    uint8_t cFormat_ = 0; /* of the DSS under way */
};

#endif /* QHST_RELAY_DSS_FRAME_H */
