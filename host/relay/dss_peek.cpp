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

} // namespace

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
