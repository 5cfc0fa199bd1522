/*
 * EXCSAT and EXCSATRD for the sample host's ping.
 */
#include "qhst_drda.h"

#include <stdio.h>

#include "qhst_mod.h"

namespace {

/* Printable ASCII (0x20 to 0x7E, in order) in EBCDIC, CCSID 500.  CCSID 37
 * differs only at ! [ ] ^ |. */
const QELUINT8 kAsciiToEbcdic[95] = {
    0x40, 0x4F, 0x7F, 0x7B, 0x5B, 0x6C, 0x50, 0x7D, 0x4D, 0x5D, 0x5C, 0x4E, 0x6B, 0x60, 0x4B, 0x61,
    0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0x7A, 0x5E, 0x4C, 0x7E, 0x6E, 0x6F,
    0x7C, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6,
    0xD7, 0xD8, 0xD9, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9, 0x4A, 0xE0, 0x5A, 0x5F, 0x6D,
    0x79, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x91, 0x92, 0x93, 0x94, 0x95, 0x96,
    0x97, 0x98, 0x99, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xC0, 0xBB, 0xD0, 0xA1,
};

// Stands in for every character outside 0x20 to 0x7E. It equals the table's own entry for '?'
// (0x3F - 0x20 = index 31), so FromEbcdic turns it back into '?'.
const QELUINT8 kEbcdicQuestion = 0x6F;

// Written into the request by DssHeader and demanded of the reply by CheckDss, so both sides must
// use this one constant.
const QELUINT16 kCorrelationId = 1;

// kDssId is a whole byte, while the other three are values of the format byte's low half. CheckDss
// therefore masks with 0x0F before it compares, and a chained reply such as 0x42 still counts as a
// reply.
enum : QELUINT8 { kDssId = 0xD0, kDssRequest = 0x01, kDssReply = 0x02, kDssObject = 0x03 };

struct Named {
    QELUINT16 usCp;
    const char *pzName;
};

/* Managers, and the reply messages a server sends instead of EXCSATRD. */
const Named kNames[] = {
    {0x1403, "AGENT"},     {0x2407, "SQLAM"},      {0x240F, "RDB"},        {0x1440, "SECMGR"},
    {0x1474, "CMNTCPIP"},  {0x14CC, "CCSIDMGR"},   {0x1C08, "UNICODEMGR"}, {0x1C01, "XAMGR"},
    {0x14C0, "SYNCPTMGR"}, {0x14C1, "RSYNCMGR"},   {0x143C, "SUPERVISOR"}, {0x1458, "DICTIONARY"},
    {0x1444, "CMNAPPC"},   {0x147C, "CMNSYNCPT"},  {0x124C, "SYNTAXRM"},   {0x1245, "PRCCNVRM"},
    {0x1210, "MGRLVLRM"},  {0x1218, "MGRDEPRM"},   {0x1232, "AGNPRMRM"},   {0x1233, "RSCLMTRM"},
    {0x1250, "CMDNSPRM"},  {0x1251, "PRMNSPRM"},   {0x1252, "VALNSPRM"},   {0x1253, "OBJNSPRM"},
    {0x1254, "CMDCHKRM"},  {0x125F, "TRGNSPRM"},
};

/* The levels a requester of this kind asks for. */
const QELUINT16 kMgrLevels[][2] = {
    {0x1403, 7}, {0x2407, 7}, {0x1474, 5}, {0x240F, 7}, {0x1440, 7},
};

// A code point missing from the table comes back as hex text, such as "0x1C05": six characters and
// the terminator, which fit the eight bytes of acHex.
std::string NameOf(QELUINT16 usCp)
{
    for (const Named &stName : kNames)
        if (stName.usCp == usCp)
            return stName.pzName;
    char acHex[8];
    snprintf(acHex, sizeof acHex, "0x%4.4X", (unsigned)usCp);
    return acHex;
}

// Reads two bytes without a bounds check, so callers first make sure that both lie inside the
// segment. Bytes 0x14 0x43 give 0x1443.
QELUINT16 Big16(const QELUINT8 *pcAt)
{
    return (QELUINT16)((pcAt[0] << 8) | pcAt[1]);
}

// Keeps only the low 16 bits of the value, so the lengths passed in must stay below 65536.
void PutBig16(Bytes *pacOut, QELUINT32 ulValue)
{
    pacOut->push_back((QELUINT8)(ulValue >> 8));
    pacOut->push_back((QELUINT8)ulValue);
}

// One parameter still without its header: acData holds the data alone, and ExcsatBytes adds the
// four header bytes.
struct Param {
    QELUINT16 usCp;
    Bytes acData;
};

std::vector<Param> ExcsatParams(const std::string &sExtName, const std::string &sSrvName)
{
    // Each manager takes four bytes, code point then level, so the five pairs make 20 bytes of
    // data.
    Bytes acLevels;
    for (const QELUINT16 *pusPair : kMgrLevels) {
        PutBig16(&acLevels, pusPair[0]);
        PutBig16(&acLevels, pusPair[1]);
    }
    return {
        {kCpExtnam, ToEbcdic(sExtName)},        {kCpSrvnam, ToEbcdic(sSrvName)},
        {kCpSrvrlslv, ToEbcdic("QEL06060")},    {kCpMgrlvlls, acLevels},
        {kCpSrvclsnm, ToEbcdic("QELHOST/LINUX")},
    };
}

/* A DDM header: the object's length (header included) and code point. */
Bytes DdmHeader(size_t ulDataLen, QELUINT16 usCp)
{
    Bytes acHead;
    PutBig16(&acHead, (QELUINT32)(ulDataLen + 4));
    PutBig16(&acHead, usCp);
    return acHead;
}

// ulDataLen counts the whole command with its own 4-byte header; the 6 added here are this
// header's own bytes.
Bytes DssHeader(size_t ulDataLen)
{
    Bytes acHead;
    PutBig16(&acHead, (QELUINT32)(ulDataLen + 6));
    acHead.push_back(kDssId);
    /* Not chained: a chained request makes the server wait for the rest
     * of the chain before it answers. */
    acHead.push_back(kDssRequest);
    PutBig16(&acHead, kCorrelationId);
    return acHead;
}

QELINT32 SendBytes(SckConnEnv *pstConn, const Bytes &acPiece)
{
    return g_stSck.QSckSendp(pstConn, acPiece.data(), (QELINT32)acPiece.size());
}

// The length test must come first because the later ones read up to byte 5. Its minimum of 10, six
// bytes of DSS header and four of command header, also covers the command length and code point
// that ParseExcsatrd reads next.
bool CheckDss(const QELUINT8 *pcSeg, QELINT32 iLen, std::string *psWhy)
{
    char acWhy[128];
    if (iLen < 10)
        snprintf(acWhy, sizeof acWhy, "a reply of %d bytes, too short for a DSS and a command",
                 (int)iLen);
    else if (pcSeg[2] != kDssId)
        snprintf(acWhy, sizeof acWhy, "no DSS: its third byte is 0x%2.2X, not 0xD0", pcSeg[2]);
    else if ((pcSeg[3] & 0x0F) != kDssReply && (pcSeg[3] & 0x0F) != kDssObject)
        snprintf(acWhy, sizeof acWhy, "a DSS of format 0x%2.2X, neither reply nor object",
                 pcSeg[3]);
    else if (Big16(pcSeg + 4) != kCorrelationId)
        snprintf(acWhy, sizeof acWhy, "a reply for correlation id %u, not %u",
                 (unsigned)Big16(pcSeg + 4), (unsigned)kCorrelationId);
    else
        return true;
    *psWhy = acWhy;
    return false;
}

// A repeated text parameter replaces the earlier value, whereas manager levels are appended to
// those already in the list.
void TakeParam(QELUINT16 usCp, const QELUINT8 *pcData, size_t ulLen, ServerAttributes *pstAttr)
{
    switch (usCp) {
    case kCpSrvclsnm: pstAttr->sClass = FromEbcdic(pcData, ulLen); break;
    case kCpSrvrlslv: pstAttr->sRelease = FromEbcdic(pcData, ulLen); break;
    case kCpSrvnam: pstAttr->sSrvName = FromEbcdic(pcData, ulLen); break;
    case kCpExtnam: pstAttr->sExtName = FromEbcdic(pcData, ulLen); break;
    case kCpMgrlvlls:
        for (size_t i = 0; i + 4 <= ulLen; i += 4)
            pstAttr->aMgrLevels.emplace_back(Big16(pcData + i), Big16(pcData + i + 2));
        break;
    default: break; /* parameters this host does not show */
    }
}

/* The parameters between iFrom and iEnd, each a DDM object that must lie
 * wholly inside. */
bool TakeParams(const QELUINT8 *pcSeg, QELINT32 iFrom, QELINT32 iEnd, ServerAttributes *pstAttr,
                std::string *psWhy)
{
    for (QELINT32 iAt = iFrom; iAt < iEnd;) {
        // With fewer than four bytes left there is no full header to read; the length then becomes
        // 0 and the test below rejects the remainder.
        const QELINT32 iLen = iEnd - iAt >= 4 ? Big16(pcSeg + iAt) : 0;
        const QELUINT16 usCp = iEnd - iAt >= 4 ? Big16(pcSeg + iAt + 2) : 0;
        // A length under 4 would keep iAt from moving past the header, and with 0 the loop would
        // never end. Manager levels must also fill whole 4-byte pairs, so a data length of 6 is
        // refused.
        if (iLen < 4 || iLen > iEnd - iAt || (usCp == kCpMgrlvlls && (iLen - 4) % 4 != 0)) {
            *psWhy = "a malformed parameter at byte " + std::to_string(iAt) + " of the reply";
            return false;
        }
        TakeParam(usCp, pcSeg + iAt + 4, (size_t)(iLen - 4), pstAttr);
        iAt += iLen;
    }
    return true;
}

} // namespace

Bytes ToEbcdic(const std::string &sText)
{
    Bytes acOut;
    // The unsigned type keeps bytes above 0x7F from turning negative, so they fail the range test
    // and never index the table. 'A' (0x41) picks index 33.
    for (unsigned char cChar : sText)
        acOut.push_back(cChar >= 0x20 && cChar <= 0x7E ? kAsciiToEbcdic[cChar - 0x20]
                                                       : kEbcdicQuestion);
    return acOut;
}

std::string FromEbcdic(const QELUINT8 *pcText, size_t ulLen)
{
    std::string sOut;
    for (size_t i = 0; i < ulLen; ++i) {
        char cChar = '?';
        // Searches the table backwards, from EBCDIC value to index; a byte found nowhere leaves
        // the '?' set above.
        for (int j = 0; j < 95; ++j)
            if (kAsciiToEbcdic[j] == pcText[i])
                cChar = (char)(0x20 + j);
        sOut += cChar;
    }
    return sOut;
}

Bytes ExcsatBytes(const std::string &sExtName, const std::string &sSrvName)
{
    const std::vector<Param> aParams = ExcsatParams(sExtName, sSrvName);
    // The sizes are summed first because both outer headers carry lengths that precede the data.
    // With names of 4 and 7 characters the parameters take 8 + 11 + 12 + 24 + 17 = 72 bytes, the
    // command length is 76 and the DSS length 82.
    size_t ulCmdLen = 0;
    for (const Param &stParam : aParams)
        ulCmdLen += 4 + stParam.acData.size();
    Bytes acOut = DssHeader(ulCmdLen + 4);
    const Bytes acCmd = DdmHeader(ulCmdLen, kCpExcsat);
    acOut.insert(acOut.end(), acCmd.begin(), acCmd.end());
    for (const Param &stParam : aParams) {
        const Bytes acHead = DdmHeader(stParam.acData.size(), stParam.usCp);
        acOut.insert(acOut.end(), acHead.begin(), acHead.end());
        acOut.insert(acOut.end(), stParam.acData.begin(), stParam.acData.end());
    }
    return acOut;
}

QELINT32 SendExcsat(SckConnEnv *pstConn, const std::string &sExtName, const std::string &sSrvName)
{
    // The request goes out in a single QSckSendp call, whose result is returned unchanged.
    return SendBytes(pstConn, ExcsatBytes(sExtName, sSrvName));
}

// *pstAttr stays untouched until the headers have passed, but a malformed parameter later on
// leaves the earlier ones stored. Levels are appended, so a record used before keeps its old ones.
bool ParseExcsatrd(const QELUINT8 *pcSeg, QELINT32 iLen, ServerAttributes *pstAttr,
                   std::string *psWhy)
{
    if (!CheckDss(pcSeg, iLen, psWhy))
        return false;
    const QELINT32 iCmdLen = Big16(pcSeg + 6);
    const QELUINT16 usCp = Big16(pcSeg + 8);
    // The command must fit behind the 6-byte DSS header: in a segment of 82 bytes, 76 passes and
    // 77 fails. This bound keeps TakeParams inside the segment.
    if (iCmdLen < 4 || iCmdLen > iLen - 6) {
        *psWhy = "a command length of " + std::to_string(iCmdLen) + " in a DSS of " +
                 std::to_string(iLen) + " bytes";
        return false;
    }
    // A server that refuses the request answers with another code point, which NameOf makes
    // readable in the reason.
    if (usCp != kCpExcsatrd) {
        *psWhy = "the server answered " + NameOf(usCp) + ", not EXCSATRD";
        return false;
    }
    // Parameters start at byte 10, after both headers, and end where the command does; bytes of
    // the segment beyond that are not looked at.
    return TakeParams(pcSeg, 10, 6 + iCmdLen, pstAttr, psWhy);
}

std::string MgrLevelsText(const ServerAttributes &stAttr)
{
    std::string sText;
    // The separator is added only once some text exists, so the list neither starts nor ends with
    // a comma.
    for (const auto &stLevel : stAttr.aMgrLevels)
        sText += (sText.empty() ? "" : ", ") + NameOf(stLevel.first) + " " +
                 std::to_string(stLevel.second);
    return sText.empty() ? "(none sent)" : sText;
}
