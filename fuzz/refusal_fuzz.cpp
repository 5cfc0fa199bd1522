/*
 * Fuzz target: the relay's refusal (refusal.h).  The input is what a
 * requester sends first; the framer cuts its first DSS as the relay's
 * handshake does, and IsDrdaRequest gets a copy of exactly that DSS, so
 * that a look past it is an AddressSanitizer report.
 *
 * A DSS taken for a request must be one by this target's own reading: a
 * request DSS as long as it says, an EXCSAT inside it whose parameters
 * tile the command exactly, and the correlation id its header carries;
 * the same DSS cut by its last byte (its length field following) is no
 * request.  Then the refusal for a cause, correlation id and text drawn
 * from the input must be a reply DSS chained to one object DSS, both for
 * that correlation id, holding a CMDCHKRM and an SQLCARD whose message
 * text is the input's text made printable and cut to its limit.
 *
 * The whole input is also the bytes at hand of an opening chain: the
 * replies to it are empty exactly when its first DSS is no opening
 * EXCSAT; otherwise they are the command check for that DSS's
 * correlation id, or three DSSs that tile the reply: an empty EXCSATRD
 * for that id, chained, then an RDBAFLRM and an object DSS that share an
 * id of their own and end with the same SQLCARD as the command check's.
 */
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dss_frame.h"
#include "fuzz_check.h"
#include "refusal.h"

namespace {

unsigned Be16(const uint8_t *pc) { return (unsigned)pc[0] << 8 | pc[1]; }

/* The parameters from iAt to iEnd tile them: walked in signed 64-bit
 * steps, apart from the target's own arithmetic. */
bool Tiles(const std::vector<uint8_t> &acDss, int64_t iAt, int64_t iEnd)
{
    while (iAt < iEnd) {
        if (iEnd - iAt < 4)
            return false;
        const int64_t iLen = Be16(&acDss[(size_t)iAt]);
        if (iLen < 4 || iAt + iLen > iEnd)
            return false;
        iAt += iLen;
    }
    return true;
}

void CheckRequest(const std::vector<uint8_t> &acDss, uint16_t usCorr)
{
    FUZZ_CHECK(acDss.size() >= 10 && acDss[2] == 0xD0);
    FUZZ_CHECK(Be16(&acDss[0]) == acDss.size());
    FUZZ_CHECK((acDss[3] & 0x8F) == 0x01);
    FUZZ_CHECK(Be16(&acDss[4]) == usCorr);
    const int64_t iCmd = Be16(&acDss[6]);
    FUZZ_CHECK(Be16(&acDss[8]) == 0x1041);
    FUZZ_CHECK(iCmd >= 4 && 6 + iCmd <= (int64_t)acDss.size());
    FUZZ_CHECK(Tiles(acDss, 10, 6 + iCmd));
    std::vector<uint8_t> acCut(acDss.begin(), acDss.end() - 1);
    acCut[0] = (uint8_t)(acCut.size() >> 8);
    acCut[1] = (uint8_t)acCut.size();
    uint16_t usOther = 0;
    if (IsDrdaRequest(acCut.data(), acCut.size(), &usOther))
        FUZZ_CHECK(6 + iCmd <= (int64_t)acCut.size()); /* the cut was behind the command */
}

/* The message text RefusalReply is to send for sWhy (not empty). */
std::string Printable(const std::string &sWhy)
{
    std::string sText = sWhy.substr(0, QHST_REFUSAL_TEXT_MAX);
    for (char &c : sText)
        if ((unsigned char)c < 0x20 || (unsigned char)c > 0x7E)
            c = '?';
    return sText;
}

void CheckReply(RefusalCause eCause, uint16_t usCorr, const std::string &sWhy)
{
    const std::vector<uint8_t> acReply = RefusalReply(eCause, usCorr, sWhy);
    FUZZ_CHECK(acReply.size() >= 16 + 6 + 4 + 61);
    const size_t ulFirst = Be16(&acReply[0]);
    FUZZ_CHECK(ulFirst == 16 && acReply[2] == 0xD0 && acReply[3] == 0x52);
    FUZZ_CHECK(Be16(&acReply[4]) == usCorr && Be16(&acReply[6]) == 10 &&
               Be16(&acReply[8]) == 0x1254);
    const uint8_t *pcObj = &acReply[ulFirst];
    const size_t ulObj = Be16(pcObj);
    FUZZ_CHECK(ulFirst + ulObj == acReply.size() && pcObj[2] == 0xD0 && pcObj[3] == 0x03);
    FUZZ_CHECK(Be16(pcObj + 4) == usCorr && Be16(pcObj + 6) == ulObj - 6 &&
               Be16(pcObj + 8) == 0x2408);
    /* SQLERRMSG_m: after SQLCAGRP (18), SQLCAXGRP's flag, SQLERRD, SQLWARN, SQLRDBNAME. */
    const uint8_t *pcMsg = pcObj + 10 + 18 + 1 + 24 + 11 + 2;
    const size_t ulText = Be16(pcMsg);
    FUZZ_CHECK(ulText > 0 && ulText <= QHST_REFUSAL_TEXT_MAX && ulObj == 10 + 56 + 2 + ulText + 3);
    const std::string sSent((const char *)pcMsg + 2, ulText);
    if (!sWhy.empty())
        FUZZ_CHECK(sSent == Printable(sWhy));
    FUZZ_CHECK(memcmp(pcObj + 10 + 5, eCause == kRefusedLimit ? "08004" : "08001", 5) == 0);
}

void CheckChain(const uint8_t *pcData, size_t ulSize)
{
    const std::vector<uint8_t> acAtHand(pcData, pcData + ulSize); /* exactly the bytes */
    const std::string sWhy = "relay: refused";
    const std::vector<uint8_t> acReply = RefusalFor(kRefusedLimit, acAtHand.data(), acAtHand.size(), sWhy);
    const size_t ulFirst = ulSize >= 2 ? Be16(pcData) : 0;
    uint16_t usCorr = 0;
    const bool bExcsat = ulFirst >= 10 && ulFirst <= ulSize && IsDrdaRequest(pcData, ulFirst, &usCorr);
    FUZZ_CHECK(acReply.empty() == !bExcsat);
    if (!bExcsat)
        return;
    const std::vector<uint8_t> acCheck = RefusalReply(kRefusedLimit, usCorr, sWhy);
    if (acReply == acCheck)
        return;
    /* The three DSSs tile the reply. */
    size_t aulAt[4] = {0, 0, 0, 0};
    for (int i = 0; i < 3; ++i) {
        FUZZ_CHECK(aulAt[i] + 10 <= acReply.size() && acReply[aulAt[i] + 2] == 0xD0);
        aulAt[i + 1] = aulAt[i] + Be16(&acReply[aulAt[i]]);
    }
    FUZZ_CHECK(aulAt[3] == acReply.size());
    FUZZ_CHECK(acReply[3] == 0x42 && Be16(&acReply[4]) == usCorr && Be16(&acReply[6]) == 4 &&
               Be16(&acReply[8]) == 0x1443);
    const uint8_t *pcFailed = &acReply[aulAt[1]], *pcObjects = &acReply[aulAt[2]];
    FUZZ_CHECK(pcFailed[3] == 0x52 && Be16(pcFailed + 8) == 0x221A && pcObjects[3] == 0x03);
    FUZZ_CHECK(Be16(pcFailed + 4) == Be16(pcObjects + 4));
    const size_t ulCard = acCheck.size() - 16 - 6; /* the command check's SQLCARD */
    FUZZ_CHECK(acReply.size() - aulAt[2] >= 6 + ulCard &&
               std::equal(acCheck.end() - (ptrdiff_t)ulCard, acCheck.end(), acReply.end() - (ptrdiff_t)ulCard));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pcData, size_t ulSize)
{
    DssFramer stFramer;
    const DssCut stCut = stFramer.Next(pcData, ulSize);
    if (stCut.eKind == DssCut::kSegment) {
        FUZZ_CHECK(stCut.bDssHead && stCut.ulLen >= 6 && stCut.ulLen <= ulSize);
        const std::vector<uint8_t> acDss(pcData, pcData + stCut.ulLen);
        uint16_t usCorr = 0;
        if (IsDrdaRequest(acDss.data(), acDss.size(), &usCorr))
            CheckRequest(acDss, usCorr);
    }
    if (ulSize >= 3) {
        const std::string sWhy((const char *)pcData + 3, ulSize - 3 < 200 ? ulSize - 3 : 200);
        CheckReply(pcData[0] & 1 ? kRefusedNoServer : kRefusedLimit,
                   (uint16_t)Be16(pcData + 1), sWhy);
    }
    CheckChain(pcData, ulSize);
    return 0;
}
