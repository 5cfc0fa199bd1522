/*
 * The framer of the relay's read path.
 */
#include "dss_frame.h"

DssCut DssFramer::Next(const uint8_t *pcAt, size_t ulHave) const
{
    DssCut stCut;
    if (ulHave < 2)
        return stCut;
    const bool bMore = (pcAt[0] & QHST_DSS_MORE) != 0;
    const size_t ulLen = ((size_t)(pcAt[0] & 0x7F) << 8) | pcAt[1];
    stCut.ulLen = ulLen;
    /* Rejected as soon as the bytes that show it are here, not when the
     * whole claimed length has come. */
    if (!bInDss_ && (ulLen < QHST_DSS_HEADER || (ulHave > 2 && pcAt[2] != QHST_DSS_ID))) {
        stCut.eKind = DssCut::kBad;
        return stCut;
    }
    if (bInDss_ && ulLen < 2) {
        stCut.eKind = DssCut::kBad;
        return stCut;
    }
    if (ulHave < ulLen)
        return stCut;
    const uint8_t cFormat = bInDss_ ? cFormat_ : pcAt[3];
    stCut.eKind = DssCut::kSegment;
    stCut.bDssHead = !bInDss_;
    stCut.bDssEnd = !bMore;
    stCut.bChainEnd = !bMore && (cFormat & QHST_DSS_CHAINED) == 0;
    return stCut;
}

void DssFramer::Take(const DssCut &stCut, const uint8_t *pcAt)
{
    if (stCut.eKind != DssCut::kSegment)
        return;
    if (stCut.bDssHead)
        cFormat_ = pcAt[3];
    bInDss_ = !stCut.bDssEnd;
    bChained_ = stCut.bDssEnd && !stCut.bChainEnd;
}
