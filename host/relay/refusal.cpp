/*
 * The relay's refusal: recognising a requester's opening EXCSAT, and the
 * CMDCHKRM and SQLCARD that answer it.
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
const uint16_t kCpCmdchkrm = 0x1254;
const uint16_t kCpSvrcod = 0x1149;
const uint16_t kCpSqlcard = 0x2408;
const uint16_t kSvrcodSesdmg = 128; /* session damage: the conversation ends */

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
                                        : "relay: the database server cannot be reached";
    if (sText.size() > QHST_REFUSAL_TEXT_MAX)
        sText.resize(QHST_REFUSAL_TEXT_MAX);
    for (char &cChar : sText)
        if ((unsigned char)cChar < 0x20 || (unsigned char)cChar > 0x7E)
            cChar = '?';
    return sText;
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
    const char *pzState = eCause == kRefusedLimit ? "08004" : "08001";
    Bytes acOut;
    PutDss(&acOut, kDssReply | kDssChained | kDssSameCorr, usCorr,
           Ddm(kCpCmdchkrm, Ddm(kCpSvrcod, acSvrcod)));
    PutDss(&acOut, kDssObject, usCorr, Sqlcard(pzState, MessageText(eCause, sWhy)));
    return acOut;
}
