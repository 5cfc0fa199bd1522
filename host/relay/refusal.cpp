/*
 * The relay's refusal: recognising a requester's opening EXCSAT, and the
 * replies that answer its chain.
 *
 * The SQLCARD's character fields are in UTF-8 (CCSID 1208), which is how
 * Derby's client reads an SQLCARD that comes before any TYPDEFOVR; the
 * relay writes printable ASCII only, which reads the same.  Its numbers
 * are most significant byte first (QTDSQLJVM, the client's default).
 */
#include "refusal.h"

#include "ddm_object.h"

namespace {

const size_t kDssHeader = 6;
const size_t kDdmHeader = 4;
const uint8_t kDssId = 0xD0;
const uint8_t kDssReserved = 0x80; /* format byte: must be 0 */
const uint8_t kDssChained = 0x40;
const uint8_t kDssSameCorr = 0x10;
const uint8_t kDssRequest = 0x01;
const uint8_t kDssReply = 0x02;
const uint8_t kDssObject = 0x03;

const uint16_t kCpExcsat = 0x1041;
const uint16_t kCpAccsec = 0x106D;
const uint16_t kCpExcsatrd = 0x1443;
const uint16_t kCpCmdchkrm = 0x1254;
const uint16_t kCpRdbaflrm = 0x221A;
const uint16_t kCpSvrcod = 0x1149;
const uint16_t kCpRdbnam = 0x2110;
const uint16_t kCpTypdefnam = 0x002F;
const uint16_t kCpTypdefovr = 0x0035;
const uint16_t kCpCcsidsbc = 0x119C;
const uint16_t kCpCcsidmbc = 0x119E;
const uint16_t kCpSqlcard = 0x2408;
const uint16_t kSvrcodError = 8;    /* the access failed: the severity RDBAFLRM must carry */
const uint16_t kSvrcodSesdmg = 128; /* session damage: the conversation ends */
const uint16_t kCcsidUtf8 = 1208;
/* The SQLCARD's data representation: QTDSQLJVM (numbers most significant
 * byte first), its name in EBCDIC as a server writes it. */
const uint8_t kTypdefJvm[] = {0xD8, 0xE3, 0xC4, 0xE2, 0xD8, 0xD3, 0xD1, 0xE5, 0xD4};
/* The database name told when the ACCSEC's is not at hand: 18 EBCDIC
 * blanks, the shortest name a name field holds. */
const size_t kRdbnamBlank = 18;
const size_t kRdbnamMax = 255;

/* ERRORCODE 40000 in Derby's client (-(SQLCODE + 1)): the severity of a
 * session, which Derby's own refused connections carry. */
const int32_t kSqlcode = -40001;
const char kSqlerrproc[] = "QELRELAY"; /* 8 characters */
const size_t kSqlerrd = 6 * 4;
const size_t kSqlwarn = 11;

typedef std::vector<uint8_t> Bytes;

void Put16(Bytes *pacOut, uint32_t ulValue)
{
    pacOut->push_back((uint8_t)(ulValue >> 8));
    pacOut->push_back((uint8_t)ulValue);
}

void Put32(Bytes *pacOut, uint32_t ulValue)
{
    Put16(pacOut, ulValue >> 16);
    Put16(pacOut, ulValue & 0xFFFF);
}

void PutText(Bytes *pacOut, const std::string &sText)
{
    pacOut->insert(pacOut->end(), sText.begin(), sText.end());
}

/* The object at pcAt, of the ulLeft bytes from there on, with a length
 * of its own that lies wholly inside them.  EXCSAT and its parameters
 * are small: one that claims an extended length, or the rest of the DSS,
 * is no opening EXCSAT. */
bool TakeWhole(const uint8_t *pcAt, size_t ulLeft, DdmObject *pstObj)
{
    return TakeObject(pcAt, ulLeft, ulLeft, pstObj) && !pstObj->bStream &&
           pstObj->ulHeader == kDdmHeader;
}

/* The ulLen bytes at pcAt are DDM objects, each wholly inside. */
bool ObjectsFit(const uint8_t *pcAt, size_t ulLen)
{
    for (size_t ulAt = 0; ulAt < ulLen;) {
        DdmObject stObj;
        if (!TakeWhole(pcAt + ulAt, ulLen - ulAt, &stObj))
            return false;
        ulAt += (size_t)stObj.ulLen;
    }
    return true;
}

/* The whole DSS at pcAt, of the ulLeft bytes there: its length, not
 * continued and inside them, at least a DSS header and an object header;
 * 0 otherwise. */
size_t WholeDss(const uint8_t *pcAt, size_t ulLeft)
{
    if (ulLeft < kDssHeader + kDdmHeader || pcAt[2] != kDssId)
        return 0;
    const size_t ulLen = Big16(pcAt);
    if (ulLen < kDssHeader + kDdmHeader || ulLen > ulLeft || (pcAt[3] & kDssReserved) != 0)
        return 0;
    return ulLen;
}

Bytes Ddm(uint16_t usCp, const Bytes &acData)
{
    Bytes acOut;
    Put16(&acOut, (uint32_t)(acData.size() + kDdmHeader));
    Put16(&acOut, usCp);
    acOut.insert(acOut.end(), acData.begin(), acData.end());
    return acOut;
}

void PutDss(Bytes *pacOut, uint8_t cFormat, uint16_t usCorr, const Bytes &acBody)
{
    Put16(pacOut, (uint32_t)(acBody.size() + kDssHeader));
    pacOut->push_back(kDssId);
    pacOut->push_back(cFormat);
    Put16(pacOut, usCorr);
    pacOut->insert(pacOut->end(), acBody.begin(), acBody.end());
}

/* Printable ASCII, at most QHST_REFUSAL_TEXT_MAX bytes. */
std::string MessageText(RefusalCause eCause, const std::string &sWhy)
{
    std::string sText = sWhy;
    if (sText.empty())
        sText = eCause == kRefusedLimit ? "relay: the connection limit is reached"
                                        : "relay: no database server can be reached";
    if (sText.size() > QHST_REFUSAL_TEXT_MAX)
        sText.resize(QHST_REFUSAL_TEXT_MAX);
    for (char &cChar : sText)
        if ((unsigned char)cChar < 0x20 || (unsigned char)cChar > 0x7E)
            cChar = '?';
    return sText;
}

Bytes Ddm16(uint16_t usCp, uint16_t usValue)
{
    Bytes acValue;
    Put16(&acValue, usValue);
    return Ddm(usCp, acValue);
}

/* SQLCAGRP: its SQLCAXGRP holds the text in SQLERRMSG_m; no SQLDIAGGRP. */
Bytes Sqlcard(const char *pzState, const std::string &sText)
{
    Bytes acCard;
    acCard.push_back(0x00); /* SQLCAGRP present */
    Put32(&acCard, (uint32_t)kSqlcode);
    PutText(&acCard, pzState);
    PutText(&acCard, kSqlerrproc);
    acCard.push_back(0x00); /* SQLCAXGRP present */
    acCard.insert(acCard.end(), kSqlerrd, 0x00);
    acCard.insert(acCard.end(), kSqlwarn, ' ');
    Put16(&acCard, 0); /* SQLRDBNAME */
    Put16(&acCard, (uint32_t)sText.size());
    PutText(&acCard, sText); /* SQLERRMSG_m */
    Put16(&acCard, 0);       /* SQLERRMSG_s */
    acCard.push_back(0xFF);  /* no SQLDIAGGRP */
    return Ddm(kCpSqlcard, acCard);
}

const char *StateOf(RefusalCause eCause)
{
    return eCause == kRefusedLimit ? "08004" : "08001";
}

/* What the DSS after the opening EXCSAT tells: whether it is an ACCSEC
 * to answer, and its correlation id and database name. */
struct NextRequest {
    bool bAccsec = false;
    uint16_t usCorr = 0;
    Bytes acRdbnam; /* the RDBNAM parameter's data; empty: none */
};

/* The DSS at pcAt (ulLeft bytes at hand), as the request that follows
 * the EXCSAT in its chain. */
NextRequest ReadNext(const uint8_t *pcAt, size_t ulLeft)
{
    NextRequest stNext;
    const size_t ulLen = WholeDss(pcAt, ulLeft);
    if (ulLen == 0 || (pcAt[3] & 0x0F) != kDssRequest)
        return stNext;
    DdmObject stCmd;
    const uint8_t *pcCmd = pcAt + kDssHeader;
    if (!TakeWhole(pcCmd, ulLen - kDssHeader, &stCmd) || stCmd.usCp != kCpAccsec)
        return stNext;
    const size_t ulParams = (size_t)stCmd.ulLen - kDdmHeader;
    if (!ObjectsFit(pcCmd + kDdmHeader, ulParams))
        return stNext;
    stNext.bAccsec = true;
    stNext.usCorr = Big16(pcAt + 4);
    for (size_t ulAt = 0; ulAt < ulParams;) {
        DdmObject stParam;
        (void)TakeWhole(pcCmd + kDdmHeader + ulAt, ulParams - ulAt, &stParam);
        const size_t ulData = (size_t)stParam.ulLen - kDdmHeader;
        if (stParam.usCp == kCpRdbnam && ulData > 0 && ulData <= kRdbnamMax) {
            const uint8_t *pcData = pcCmd + kDdmHeader + ulAt + kDdmHeader;
            stNext.acRdbnam.assign(pcData, pcData + ulData);
        }
        ulAt += (size_t)stParam.ulLen;
    }
    return stNext;
}

/* EXCSATRD for usExcsat, chained; RDBAFLRM for usAccsec, chained with the
 * same id to the object DSS of TYPDEFNAM, TYPDEFOVR and the SQLCARD. */
Bytes AccessFailed(RefusalCause eCause, uint16_t usExcsat, uint16_t usAccsec, const Bytes &acRdbnam,
                   const std::string &sWhy)
{
    Bytes acFailed = Ddm16(kCpSvrcod, kSvrcodError);
    const Bytes acName = Ddm(kCpRdbnam, acRdbnam.empty() ? Bytes(kRdbnamBlank, 0x40) : acRdbnam);
    acFailed.insert(acFailed.end(), acName.begin(), acName.end());
    Bytes acTypdefovr = Ddm16(kCpCcsidsbc, kCcsidUtf8);
    const Bytes acMbc = Ddm16(kCpCcsidmbc, kCcsidUtf8);
    acTypdefovr.insert(acTypdefovr.end(), acMbc.begin(), acMbc.end());
    Bytes acObjects = Ddm(kCpTypdefnam, Bytes(kTypdefJvm, kTypdefJvm + sizeof kTypdefJvm));
    for (const Bytes &acOne : {Ddm(kCpTypdefovr, acTypdefovr), Sqlcard(StateOf(eCause), MessageText(eCause, sWhy))})
        acObjects.insert(acObjects.end(), acOne.begin(), acOne.end());
    Bytes acOut;
    PutDss(&acOut, kDssReply | kDssChained, usExcsat, Ddm(kCpExcsatrd, {}));
    PutDss(&acOut, kDssReply | kDssChained | kDssSameCorr, usAccsec, Ddm(kCpRdbaflrm, acFailed));
    PutDss(&acOut, kDssObject, usAccsec, acObjects);
    return acOut;
}

} // namespace

bool IsDrdaRequest(const uint8_t *pcDss, size_t ulLen, uint16_t *pusCorr)
{
    if (ulLen < kDssHeader + kDdmHeader || pcDss[2] != kDssId)
        return false;
    /* As long as it says, which a continued DSS (its length field has the
     * high bit set) never is; a request that expects a reply. */
    if (Big16(pcDss) != ulLen || (pcDss[3] & kDssReserved) != 0 ||
        (pcDss[3] & 0x0F) != kDssRequest)
        return false;
    const uint8_t *pcCmd = pcDss + kDssHeader;
    DdmObject stCmd;
    if (!TakeWhole(pcCmd, ulLen - kDssHeader, &stCmd) || stCmd.usCp != kCpExcsat ||
        !ObjectsFit(pcCmd + kDdmHeader, (size_t)stCmd.ulLen - kDdmHeader))
        return false;
    *pusCorr = Big16(pcDss + 4);
    return true;
}

std::vector<uint8_t> RefusalReply(RefusalCause eCause, uint16_t usCorr, const std::string &sWhy)
{
    Bytes acSvrcod;
    Put16(&acSvrcod, kSvrcodSesdmg);
    const char *pzState = StateOf(eCause);
    Bytes acOut;
    PutDss(&acOut, kDssReply | kDssChained | kDssSameCorr, usCorr,
           Ddm(kCpCmdchkrm, Ddm(kCpSvrcod, acSvrcod)));
    PutDss(&acOut, kDssObject, usCorr, Sqlcard(pzState, MessageText(eCause, sWhy)));
    return acOut;
}

std::vector<uint8_t> RefusalFor(RefusalCause eCause, const uint8_t *pcAtHand, size_t ulLen,
                                const std::string &sWhy)
{
    const size_t ulFirst = WholeDss(pcAtHand, ulLen);
    uint16_t usCorr = 0;
    if (ulFirst == 0 || !IsDrdaRequest(pcAtHand, ulFirst, &usCorr))
        return {};
    /* A chain that goes on under another correlation id: the request
     * after the EXCSAT is the one whose reply the requester reads next. */
    if ((pcAtHand[3] & (kDssChained | kDssSameCorr)) != kDssChained)
        return RefusalReply(eCause, usCorr, sWhy);
    const uint8_t *pcNext = pcAtHand + ulFirst;
    const size_t ulLeft = ulLen - ulFirst;
    /* Not yet here: fewer bytes than a header, or a DSS still arriving. */
    const bool bPending = ulLeft < kDssHeader ||
                          (pcNext[2] == kDssId && Big16(pcNext) < 0x8000 && Big16(pcNext) > ulLeft);
    if (bPending)
        return AccessFailed(eCause, usCorr, (uint16_t)(usCorr + 1), {}, sWhy);
    const NextRequest stNext = ReadNext(pcNext, ulLeft);
    if (!stNext.bAccsec)
        return RefusalReply(eCause, usCorr, sWhy);
    return AccessFailed(eCause, usCorr, stNext.usCorr, stNext.acRdbnam, sWhy);
}
