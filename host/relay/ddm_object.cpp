/*
 * A DDM object's header.
 */
#include "ddm_object.h"

// Decodes the length and code point at pcAt and checks the length against the holder, not the
// piece, so an accepted object may run past the bytes at hand.
bool TakeObject(const uint8_t *pcAt, size_t ulLeft, uint64_t ulHolder, DdmObject *pstObj)
{
    if (ulLeft < 4)
        return false;
    const uint16_t usLen = Big16(pcAt);
    pstObj->usCp = Big16(pcAt + 2);
    pstObj->bHasCp = true;
    if ((usLen & 0x8000) == 0) {
        pstObj->ulLen = usLen;
        return usLen >= 4 && usLen <= ulHolder;
    }
    const size_t ulHeader = usLen & 0x7FFF;
    if (ulHeader != 4 && ulHeader != 8 && ulHeader != 10 && ulHeader != 12)
        return false;
    if (ulHeader > ulLeft)
        return false;
    pstObj->ulHeader = ulHeader;
    if (ulHeader == 4) {
        pstObj->bStream = true;
        return true;
    }
    uint64_t ulData = 0;
    // A header of 8 leaves four length bytes: 00 01 00 00 means 65536 data bytes, so ulLen becomes
    // 65544.
    for (size_t i = 4; i < ulHeader; ++i)
        ulData = (ulData << 8) | pcAt[i];
    /* ulHolder >= ulLeft >= ulHeader, so neither side can wrap. */
    if (ulData > ulHolder - ulHeader)
        return false;
    pstObj->ulLen = ulData + ulHeader;
    return true;
}
