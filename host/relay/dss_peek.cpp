/*
 * The metrics' look at a DSS.
 */
#include "dss_peek.h"

#include <stdio.h>

#include <algorithm>

#include "ddm_object.h"
#include "dss_describe.h"

namespace {

const uint16_t kCommands[QHST_COMMAND_SLOTS - 1] = {
    0x1041, 0x106D, 0x106E, 0x2001, 0x200D, 0x200C, 0x2006, 0x2005, 0x200A, 0x200B, 0x2014,
    0x200E, 0x200F, 0x2008, 0x2012, 0x1055, 0x1069, 0x2002, 0x2004, 0x2009, 0x2010, 0x2007,
};

const uint16_t kReplies[QHST_REPLY_SLOTS - 1] = {
    0x1443, 0x14AC, 0x1219, 0x2201, 0x2205, 0x220B, 0x220C, 0x2218, 0x2213, 0x1254, 0x1250,
    0x1251, 0x1252, 0x1253, 0x124C, 0x1245, 0x1210, 0x1232, 0x1233, 0x220D, 0x2202, 0x220F,
    0x2207, 0x2204, 0x2211, 0x221A, 0x22CB, 0x2212, 0x220E, 0x2219, 0x1248, 0xC000,
};

const char *const kTypes[QHST_TYPE_SLOTS] = {"request",        "reply",           "object",
                                             "communications", "request-noreply", "other"};

const uint16_t kSecchk = 0x106E;
const uint16_t kSecchkrm = 0x1219;
const uint16_t kUsrid = 0x11A0;
const uint16_t kSecchkcdCp = 0x11A4;
const uint16_t kSqlcard = 0x2408;
const uint16_t kSqldard = 0x2411; /* begins with an SQLCA of its own */
const size_t kDssHeader = 6;
/* In an SQLCA's data: its null indicator (0: present), SQLCODE (4 bytes),
 * SQLSTATE (5 bytes); the class is the SQLSTATE's first two. */
const size_t kSqlstateAt = 5;
const size_t kSqlcaRead = kSqlstateAt + 2;

template <size_t N> int SlotOf(const uint16_t (&aCps)[N], uint16_t usCp)
{
    const uint16_t *pAt = std::find(aCps, aCps + N, usCp);
    return (int)(pAt - aCps); /* N, the "other" slot, when not found */
}

/* 0-9 and A-Z as 0 to 35, in ASCII (and so UTF-8) or EBCDIC; -1 otherwise. */
int ClassChar(uint8_t c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'Z')
        return 10 + (c - 'A');
    if (c >= 0xF0 && c <= 0xF9)
        return c - 0xF0;
    if (c >= 0xC1 && c <= 0xC9)
        return 10 + (c - 0xC1);
    if (c >= 0xD1 && c <= 0xD9)
        return 19 + (c - 0xD1);
    if (c >= 0xE2 && c <= 0xE9)
        return 28 + (c - 0xE2);
    return -1;
}

char SlotChar(int i)
{
    return (char)(i < 10 ? '0' + i : 'A' + (i - 10));
}

/* The SQLCAs among the objects of an object DSS's piece. */
void FindSqlcas(const uint8_t *pcPiece, size_t ulLen, bool bContinued, DssInfo *pstInfo)
{
    for (size_t ulAt = kDssHeader; ulAt < ulLen && pstInfo->iSqlcas < QHST_DSS_SQLCAS;) {
        const size_t ulHere = ulLen - ulAt;
        /* A continued DSS runs past the piece by an amount not yet known;
         * a whole one ends with it. */
        const uint64_t ulHolder = bContinued ? UINT64_MAX / 2 : ulHere;
        DdmObject stObj;
        if (!TakeObject(pcPiece + ulAt, ulHere, ulHolder, &stObj))
            return;
        const size_t ulInPiece =
            stObj.bStream ? ulHere : (size_t)std::min<uint64_t>(stObj.ulLen, ulHere);
        if ((stObj.usCp == kSqlcard || stObj.usCp == kSqldard) &&
            ulInPiece - stObj.ulHeader >= kSqlcaRead) {
            const uint8_t *pcData = pcPiece + ulAt + stObj.ulHeader;
            const uint8_t *pcClass = pcData + kSqlstateAt;
            /* A blank SQLSTATE (ASCII or EBCDIC) is a success, as some
             * servers write it. */
            const bool bBlank = (pcClass[0] == 0x20 && pcClass[1] == 0x20) ||
                                (pcClass[0] == 0x40 && pcClass[1] == 0x40);
            if (pcData[0] == 0x00 && !bBlank) {
                const int i1 = ClassChar(pcClass[0]);
                const int i2 = ClassChar(pcClass[1]);
                pstInfo->aiClass[pstInfo->iSqlcas++] =
                    i1 < 0 || i2 < 0 ? QHST_CLASS_SLOTS - 1 : i1 * 36 + i2;
            }
        }
        if (stObj.bStream)
            return;
        ulAt += ulInPiece;
    }
}

/* The parameters of the command or reply message that begins the
 * piece, each wholly in the piece and in the object: the user id of a
 * SECCHK, the check code of a SECCHKRM.  Nothing else is read. */
void FindSecurity(const uint8_t *pcPiece, size_t ulLen, DssInfo *pstInfo)
{
    DdmObject stObj;
    if (!TakeObject(pcPiece + kDssHeader, ulLen - kDssHeader, ulLen - kDssHeader, &stObj) ||
        stObj.bStream || stObj.ulHeader != 4)
        return;
    const uint8_t *pcAt = pcPiece + kDssHeader + 4;
    size_t ulLeft = (size_t)stObj.ulLen - 4;
    while (ulLeft >= 4) {
        DdmObject stParam;
        if (!TakeObject(pcAt, ulLeft, ulLeft, &stParam) || stParam.bStream || stParam.ulHeader != 4)
            return;
        const size_t ulData = (size_t)stParam.ulLen - 4;
        if (pstInfo->uType == QHST_DSS_REPLY && stParam.usCp == kSecchkcdCp && ulData == 1) {
            pstInfo->bHasSecchkcd = true;
            pstInfo->ucSecchkcd = pcAt[4];
        } else if (pstInfo->uType != QHST_DSS_REPLY && stParam.usCp == kUsrid) {
            pstInfo->iUserLen = (int)std::min<size_t>(ulData, QHST_USER_MAX);
            std::copy(pcAt + 4, pcAt + 4 + pstInfo->iUserLen, pstInfo->acUser);
        }
        pcAt += stParam.ulLen;
        ulLeft -= (size_t)stParam.ulLen;
    }
}

/* SECCHKCD values and the reasons they are counted under. */
struct LoginReason {
    const char *pzLabel, *pzWords;
};
const LoginReason kLogins[QHST_LOGIN_SLOTS] = {
    {"mechanism-not-supported", "the security mechanism is not supported"}, /* 0x01 */
    {"security-service-error", "the security service failed"},             /* 0x02 to 0x0A */
    {"token-invalid", "the security token is missing or invalid"},         /* 0x0B */
    {"password-expired", "the password has expired"},                     /* 0x0E */
    {"password-invalid", "the password is invalid"},                      /* 0x0F */
    {"password-missing", "no password was given"},                        /* 0x10 */
    {"user-missing", "no user id was given"},                             /* 0x12 */
    {"user-invalid", "the user id is invalid"},                           /* 0x13 */
    {"user-revoked", "the user id is revoked"},                           /* 0x14 */
    {"new-password-invalid", "the new password is invalid"},              /* 0x15 */
    {"authentication-failed", "the authentication failed"},               /* 0x16 */
    {"new-password-missing", "no new password was given"},                /* 0x17 */
    {"other", "the security check failed"},
};

/* EBCDIC (500 and 37 agree on these) to ASCII: letters, digits, blank
 * and _ . @ - $ #; 0 for any other byte. */
char FromEbcdic(uint8_t c)
{
    if (c >= 0xC1 && c <= 0xC9)
        return (char)('A' + (c - 0xC1));
    if (c >= 0xD1 && c <= 0xD9)
        return (char)('J' + (c - 0xD1));
    if (c >= 0xE2 && c <= 0xE9)
        return (char)('S' + (c - 0xE2));
    if (c >= 0x81 && c <= 0x89)
        return (char)('a' + (c - 0x81));
    if (c >= 0x91 && c <= 0x99)
        return (char)('j' + (c - 0x91));
    if (c >= 0xA2 && c <= 0xA9)
        return (char)('s' + (c - 0xA2));
    if (c >= 0xF0 && c <= 0xF9)
        return (char)('0' + (c - 0xF0));
    switch (c) {
    case 0x40: return ' ';
    case 0x6D: return '_';
    case 0x4B: return '.';
    case 0x7C: return '@';
    case 0x60: return '-';
    case 0x5B: return '$';
    case 0x7B: return '#';
    default: return 0;
    }
}

} // namespace

int LoginSlot(uint8_t ucSecchkcd)
{
    switch (ucSecchkcd) {
    case 0x01: return 0;
    case 0x0B: return 2;
    case 0x0E: return 3;
    case 0x0F: return 4;
    case 0x10: return 5;
    case 0x12: return 6;
    case 0x13: return 7;
    case 0x14: return 8;
    case 0x15: return 9;
    case 0x16: return 10;
    case 0x17: return 11;
    default: return ucSecchkcd >= 0x02 && ucSecchkcd <= 0x0A ? 1 : QHST_LOGIN_SLOTS - 1;
    }
}

const char *LoginLabel(int iSlot)
{
    return kLogins[iSlot >= 0 && iSlot < QHST_LOGIN_SLOTS ? iSlot : QHST_LOGIN_SLOTS - 1].pzLabel;
}

const char *LoginWords(int iSlot)
{
    return kLogins[iSlot >= 0 && iSlot < QHST_LOGIN_SLOTS ? iSlot : QHST_LOGIN_SLOTS - 1].pzWords;
}

std::string UserText(const uint8_t *pcUser, size_t ulLen)
{
    const std::string sRaw(pcUser, pcUser + ulLen);
    if (std::all_of(sRaw.begin(), sRaw.end(), [](char c) { return c >= 0x20 && c <= 0x7E; }))
        return sRaw;
    std::string sText;
    for (size_t i = 0; i < ulLen; ++i) {
        const char c = FromEbcdic(pcUser[i]);
        if (c == 0)
            return sRaw;
        sText.push_back(c);
    }
    return sText;
}

DssInfo PeekDss(const uint8_t *pcPiece, size_t ulLen, bool bContinued)
{
    DssInfo stInfo;
    if (pcPiece == nullptr || ulLen < kDssHeader)
        return stInfo;
    stInfo.uType = pcPiece[3] & 0x0F;
    stInfo.bChained = (pcPiece[3] & 0x40) != 0;
    stInfo.usCorr = Big16(pcPiece + 4);
    if (ulLen >= kDssHeader + 4) {
        stInfo.bHasCp = true;
        stInfo.usCp = Big16(pcPiece + kDssHeader + 2);
    }
    if (stInfo.uType == QHST_DSS_OBJECT)
        FindSqlcas(pcPiece, ulLen, bContinued, &stInfo);
    else if (stInfo.bHasCp && ((stInfo.uType == QHST_DSS_REPLY && stInfo.usCp == kSecchkrm) ||
                               ((stInfo.uType == QHST_DSS_REQUEST || stInfo.uType == QHST_DSS_REQUEST_NOREPLY) &&
                                stInfo.usCp == kSecchk)))
        FindSecurity(pcPiece, ulLen, &stInfo);
    return stInfo;
}

int CommandSlot(uint16_t usCp)
{
    return SlotOf(kCommands, usCp);
}

const char *CommandLabel(int iSlot)
{
    return iSlot >= 0 && iSlot < QHST_COMMAND_SLOTS - 1 ? DdmName(kCommands[iSlot]) : "other";
}

int ReplySlot(uint16_t usCp)
{
    return SlotOf(kReplies, usCp);
}

const char *ReplyLabel(int iSlot)
{
    return iSlot >= 0 && iSlot < QHST_REPLY_SLOTS - 1 ? DdmName(kReplies[iSlot]) : "other";
}

int TypeSlot(unsigned uType)
{
    return uType >= 1 && uType <= 5 ? (int)uType - 1 : QHST_TYPE_SLOTS - 1;
}

const char *TypeLabel(int iSlot)
{
    return iSlot >= 0 && iSlot < QHST_TYPE_SLOTS ? kTypes[iSlot] : "other";
}

const char *ClassLabel(int iSlot, char acOut[6])
{
    if (iSlot < 0 || iSlot >= QHST_CLASS_SLOTS - 1)
        return "other";
    acOut[0] = SlotChar(iSlot / 36);
    acOut[1] = SlotChar(iSlot % 36);
    acOut[2] = '\0';
    return acOut;
}

bool ClassFails(int iSlot)
{
    return iSlot < 0 || iSlot > 2; /* 00, 01 and 02 are slots 0 to 2 */
}
