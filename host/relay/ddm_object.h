/*
 * A DDM object's header, read from a peer's bytes: the one walk that the
 * trace line, the metrics and the refusal's look at a requester's first
 * DSS share.
 */
#ifndef QHST_RELAY_DDM_OBJECT_H
#define QHST_RELAY_DDM_OBJECT_H

#include <stddef.h>
#include <stdint.h>

inline uint16_t Big16(const uint8_t *pcAt)
{
    return (uint16_t)((pcAt[0] << 8) | pcAt[1]);
}

/* One DDM object's header.  A length field with the high bit set holds
 * instead the length of the header: the 4 bytes of length and code point
 * and the extended length (the length of the data alone) that follows
 * them, 4, 6 or 8 bytes; a header of 4 means the object runs to the end
 * of the DSS. */
struct DdmObject {
    uint16_t usCp = 0;
    bool bHasCp = false;
    bool bStream = false; /* runs to the end of what holds it */
    uint64_t ulLen = 0;   /* header included, unless bStream */
    size_t ulHeader = 4;  /* bytes before the data */
};

/* The object at pcAt, with ulLeft bytes of the piece and ulHolder bytes
 * of what holds it (the DSS, or the command for a parameter; never fewer
 * than ulLeft) from pcAt on.  False when it is malformed: only then can
 * bHasCp be false. */
bool TakeObject(const uint8_t *pcAt, size_t ulLeft, uint64_t ulHolder, DdmObject *pstObj);

#endif /* QHST_RELAY_DDM_OBJECT_H */
