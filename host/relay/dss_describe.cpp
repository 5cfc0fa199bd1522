/*
 * Trace lines of the relay: the DDM names it knows and the walk over a
 * DSS's objects.
 */
#include "dss_describe.h"

#include "ddm_object.h"

#include <stdio.h>
#include <sys/time.h>
#include <time.h>

#include <algorithm>

namespace {

// Turns one DSS into one line of text, appended to the caller's string. DescribeDss writes the
// time and the fields of the DSS header, then PutObjects walks the objects behind it, using
// TakeObject to decode each header and DdmName to find its name. For a command or reply the walk
// calls itself once to list the parameters. Two lengths travel through the walk: the bytes in the
// piece, which limit what may be read, and the bytes of the holder, which limit what an object may
// claim.
struct Named {
    uint16_t usCp;
    const char *pzName;
};

/* Commands, reply messages, reply data, objects and the parameters
 * requesters and servers commonly send. */
const Named kDdmNames[] = {
    /* commands */
    {0x1041, "EXCSAT"}, {0x106D, "ACCSEC"}, {0x106E, "SECCHK"}, {0x2001, "ACCRDB"},
    {0x200D, "PRPSQLSTT"}, {0x200C, "OPNQRY"}, {0x2006, "CNTQRY"}, {0x2005, "CLSQRY"},
    {0x200A, "EXCSQLIMM"}, {0x200B, "EXCSQLSTT"}, {0x2014, "EXCSQLSET"}, {0x200E, "RDBCMM"},
    {0x200F, "RDBRLLBCK"}, {0x2008, "DSCSQLSTT"}, {0x2012, "DSCRDBTBL"}, {0x1055, "SYNCCTL"},
    {0x1069, "SYNCRSY"}, {0x2002, "BGNBND"}, {0x2004, "BNDSQLSTT"}, {0x2009, "ENDBND"},
    {0x2010, "REBIND"}, {0x2007, "DRPPKG"},
    /* reply data and reply messages */
    {0x1443, "EXCSATRD"}, {0x14AC, "ACCSECRD"}, {0x1219, "SECCHKRM"}, {0x2201, "ACCRDBRM"},
    {0x2205, "OPNQRYRM"}, {0x220B, "ENDQRYRM"}, {0x220C, "ENDUOWRM"}, {0x2218, "RDBUPDRM"},
    {0x2213, "SQLERRRM"}, {0x1254, "CMDCHKRM"}, {0x1250, "CMDNSPRM"}, {0x1251, "PRMNSPRM"},
    {0x1252, "VALNSPRM"}, {0x1253, "OBJNSPRM"}, {0x124C, "SYNTAXRM"}, {0x1245, "PRCCNVRM"},
    {0x1210, "MGRLVLRM"}, {0x1232, "AGNPRMRM"}, {0x1233, "RSCLMTRM"}, {0x220D, "ABNUOWRM"},
    {0x2202, "QRYNOPRM"}, {0x220F, "QRYPOPRM"}, {0x2207, "RDBACCRM"}, {0x2204, "RDBNACRM"},
    {0x2211, "RDBNFNRM"}, {0x221A, "RDBAFLRM"}, {0x22CB, "RDBATHRM"}, {0x2212, "OPNQFLRM"},
    {0x220E, "DTAMCHRM"}, {0x2219, "RSLSETRM"}, {0x1248, "SYNCCRD"},
    /* objects */
    {0x2408, "SQLCARD"}, {0x2411, "SQLDARD"}, {0x241A, "QRYDSC"}, {0x241B, "QRYDTA"},
    {0x2414, "SQLSTT"}, {0x2412, "SQLDTA"}, {0x2413, "SQLDTARD"}, {0x2450, "SQLATTR"},
    {0x146C, "EXTDTA"}, {0x240E, "SQLRSLRD"}, {0x240B, "SQLCINRD"}, {0x2415, "OUTOVR"},
    {0x147A, "FDODTA"}, {0x0010, "FDODSC"},
    /* parameters */
    {0x115E, "EXTNAM"}, {0x116D, "SRVNAM"}, {0x115A, "SRVRLSLV"}, {0x1404, "MGRLVLLS"},
    {0x1147, "SRVCLSNM"}, {0x11A2, "SECMEC"}, {0x11DC, "SECTKN"}, {0x11A0, "USRID"},
    {0x11A1, "PASSWORD"}, {0x11DE, "NEWPASSWORD"}, {0x11A4, "SECCHKCD"}, {0x2110, "RDBNAM"},
    {0x210F, "RDBACCCL"}, {0x112E, "PRDID"}, {0x2104, "PRDDTA"}, {0x002F, "TYPDEFNAM"},
    {0x0035, "TYPDEFOVR"}, {0x119C, "CCSIDSBC"}, {0x119D, "CCSIDDBC"}, {0x119E, "CCSIDMBC"},
    {0x2135, "CRRTKN"}, {0x2113, "PKGNAMCSN"}, {0x210C, "PKGSN"}, {0x2139, "PKGSNLST"},
    {0x2114, "QRYBLKSZ"}, {0x2141, "MAXBLKEXT"}, {0x215B, "QRYINSID"}, {0x2102, "QRYPRCTYP"},
    {0x211F, "SQLCSRHLD"}, {0x2132, "QRYBLKCTL"}, {0x2156, "QRYROWSET"}, {0x2154, "QRYBLKRST"},
    {0x2155, "QRYRTNDTA"}, {0x213D, "QRYROWNBR"}, {0x2152, "QRYSCRORN"}, {0x2149, "QRYATTSCR"},
    {0x214A, "QRYATTSET"}, {0x2157, "QRYATTSNS"}, {0x2150, "QRYATTUPD"}, {0x215D, "QRYCLSIMP"},
    {0x2116, "RTNSQLDA"}, {0x2146, "TYPSQLDA"}, {0x2148, "RTNEXTDTA"}, {0x2111, "OUTEXP"},
    {0x2140, "MAXRSLCNT"}, {0x2142, "RSLSETFLG"}, {0x2138, "PRCNAM"}, {0x2105, "RDBCMTOK"},
    {0x211A, "RDBALWUPD"}, {0x2115, "UOWDSP"}, {0x1149, "SVRCOD"}, {0x114A, "SYNERRCD"},
    {0x113F, "PRCCNVCD"}, {0x000C, "CODPNT"}, {0x1153, "SRVDGN"}, {0x2418, "FIXROWPRC"},
    {0x2417, "LMTBLKPRC"}, {0x1403, "AGENT"}, {0x2407, "SQLAM"}, {0x240F, "RDB"},
    {0x1440, "SECMGR"}, {0x1474, "CMNTCPIP"}, {0x1C08, "UNICODEMGR"}, {0x1C01, "XAMGR"},
    {0x14C0, "SYNCPTMGR"}, {0x14C1, "RSYNCMGR"}, {0xC000, "PBSD"}, {0xC001, "PBSD_ISO"},
    {0xC002, "PBSD_SCHEMA"},
};

const size_t kDssHeader = 6;

// Indexed by the low four bits of the format byte. The null at 0 makes that type print in hex, as
// types from 6 up do.
const char *const kDssTypes[] = {nullptr,          "request", "reply", "object",
                                 "communications", "request-noreply"};

// Takes only an object that TakeObject accepted: then ulLen is at least ulHeader, or bStream is
// set, and the subtraction cannot wrap.
void PutObject(std::string *psOut, const DdmObject &stObj)
{
    char acItem[64];
    const char *pzName = DdmName(stObj.usCp);
    if (stObj.bStream)
        snprintf(acItem, sizeof acItem, "%s(0x%04X):stream", pzName ? pzName : "?",
                 (unsigned)stObj.usCp);
    else
        snprintf(acItem, sizeof acItem, "%s(0x%04X):%llu", pzName ? pzName : "?",
                 (unsigned)stObj.usCp, (unsigned long long)(stObj.ulLen - stObj.ulHeader));
    psOut->append(acItem);
}

void PutMalformed(std::string *psOut, const DdmObject &stObj, size_t ulLeft)
{
    char acItem[64];
    // TakeObject sets bHasCp once four bytes are there, so the code point can be shown even when
    // the length beside it is wrong.
    if (stObj.bHasCp)
        snprintf(acItem, sizeof acItem, "?(0x%04X):left=%zu", (unsigned)stObj.usCp, ulLeft);
    else
        snprintf(acItem, sizeof acItem, "?:left=%zu", ulLeft);
    psOut->append(acItem);
}

/* How a walk over objects puts them. */
enum Walk {
    kObjects,  /* the objects of a DSS, each after a blank */
    kCommand,  /* the same, the first one's parameters in brackets after it */
    kParams,   /* parameters: blanks between them only */
};

/* The objects in ulLeft bytes at pcAt, of which ulHolder bytes (from pcAt
 * on, never fewer than ulLeft) belong to what holds them. */
void PutObjects(const uint8_t *pcAt, size_t ulLeft, uint64_t ulHolder, Walk eWalk,
                std::string *psOut)
{
    // Each accepted object moves ulAt on by at least its 4-byte header, so the loop ends.
    for (size_t ulAt = 0; ulAt < ulLeft;) {
        const size_t ulHere = ulLeft - ulAt;
        // Cannot wrap: ulAt is below ulLeft, and ulLeft is at most ulHolder.
        const uint64_t ulHolderHere = ulHolder - ulAt;
        // Fresh for each object, so that a failed decode cannot show the code point of the one
        // before.
        DdmObject stObj;
        if (eWalk != kParams || ulAt != 0)
            psOut->push_back(' ');
        if (!TakeObject(pcAt + ulAt, ulHere, ulHolderHere, &stObj)) {
            PutMalformed(psOut, stObj, ulHere);
            return;
        }
        PutObject(psOut, stObj);
        const uint64_t ulLen = stObj.bStream ? ulHolderHere : stObj.ulLen;
        // An object of 100 bytes with 40 left in the piece counts as 40 here, which ends the loop
        // without reading past the piece. Its printed length still comes from the full 100.
        const size_t ulInPiece = (size_t)std::min<uint64_t>(ulLen, ulHere);
        if (ulAt == 0 && eWalk == kCommand) {
            psOut->append(" [");
            // TakeObject has checked that the header fits both lengths, so neither subtraction
            // wraps. Passing kParams keeps the nesting to one level. A malformed parameter ends
            // only this inner call: the bracket is still closed and the outer walk goes on behind
            // the command.
            PutObjects(pcAt + stObj.ulHeader, ulInPiece - stObj.ulHeader, ulLen - stObj.ulHeader,
                       kParams, psOut);
            psOut->push_back(']');
        }
        ulAt += ulInPiece;
    }
}

/* The date and time of the line.  The part down to the second is
 * formatted once a second per thread; only the microseconds change. */
void PutTime(std::string *psOut)
{
    // The start value of -1 differs from the current second, so a thread's first call fills
    // acSecond before it is used.
    thread_local time_t tFormatted = -1;
    thread_local char acSecond[64];
    struct timeval stNow;
    gettimeofday(&stNow, nullptr);
    if (stNow.tv_sec != tFormatted) {
        struct tm stTm;
        const time_t tSec = stNow.tv_sec;
        gmtime_r(&tSec, &stTm);
        snprintf(acSecond, sizeof acSecond, "%04d-%02d-%02dT%02d:%02d:%02d", stTm.tm_year + 1900,
                 stTm.tm_mon + 1, stTm.tm_mday, stTm.tm_hour, stTm.tm_min, stTm.tm_sec);
        tFormatted = stNow.tv_sec;
    }
    char acMicros[16];
    // The zero padding keeps the fraction right: 42 microseconds become ".000042Z", not ".42Z".
    snprintf(acMicros, sizeof acMicros, ".%06ldZ", (long)stNow.tv_usec);
    psOut->append(acSecond);
    psOut->append(acMicros);
}

} // namespace

const char *DdmName(uint16_t usCp)
{
    // A linear search over the whole table for an unknown code point, made for each object
    // printed. If a code point were entered twice, the first entry would win.
    for (const Named &stName : kDdmNames)
        if (stName.usCp == usCp)
            return stName.pzName;
    return nullptr;
}

void DescribeDss(const DssSeen &stDss, std::string *psOut)
{
    const uint8_t *pcDss = stDss.pcPiece;
    // A null piece counts as length 0, so the length tests below also keep it from being read.
    const size_t ulLen = pcDss ? stDss.ulPieceLen : 0;
    PutTime(psOut);
    // The format byte is the fourth, so a shorter piece shows type 0 with its chaining bits clear.
    const unsigned uFormat = ulLen >= 4 ? pcDss[3] : 0;
    const unsigned uType = uFormat & 0x0F;
    char acType[8];
    snprintf(acType, sizeof acType, "0x%X", uType);
    char acHead[200];
    // An overlong token is cut to fit acHead; snprintf still ends the text with a null byte.
    snprintf(acHead, sizeof acHead, " %s %s %s corr=%u chain=%u samecorr=%u len=%zu cont=%s",
             stDss.pzToken, stDss.bToServer ? "r>s" : "s>r",
             uType < 6 && kDssTypes[uType] ? kDssTypes[uType] : acType,
             ulLen >= 6 ? (unsigned)Big16(pcDss + 4) : 0u, (uFormat >> 6) & 1, (uFormat >> 4) & 1,
             ulLen, stDss.bContinued ? "yes" : "no");
    psOut->append(acHead);
    if (stDss.bContinued) {
        snprintf(acHead, sizeof acHead, " total=%llu pieces=%llu",
                 (unsigned long long)stDss.ulTotal, (unsigned long long)stDss.ulPieces);
        psOut->append(acHead);
    }
    if (ulLen > kDssHeader) {
        /* The DSS's bytes after its header: the piece's, or, for a
         * continued DSS, all pieces' without their length fields. */
        uint64_t ulDss = ulLen - kDssHeader;
        // ulTotal counts a 2-byte length for each piece, and only the first belongs to the DSS
        // header. With a first piece of 32767 bytes, a total of 40000 and 2 pieces, ulDss is 40000
        // - 2 - 6 = 39992. The tests ensure the total has room for the first piece and the later
        // length fields, so ulDss is never below the piece's own part, as PutObjects requires.
        // Dividing avoids an overflow that multiplying could cause. Figures that do not fit leave
        // the piece's own length in use.
        if (stDss.bContinued && stDss.ulPieces > 0 && stDss.ulTotal >= ulLen &&
            (stDss.ulTotal - ulLen) / 2 >= stDss.ulPieces - 1)
            ulDss = stDss.ulTotal - 2 * (stDss.ulPieces - 1) - kDssHeader;
        // Only in these types does the first object hold parameters; in the others its content is
        // data and must not be walked as objects.
        const bool bCommand = uType == 1 || uType == 2 || uType == 5;
        PutObjects(pcDss + kDssHeader, ulLen - kDssHeader, ulDss, bCommand ? kCommand : kObjects,
                   psOut);
    }
    // Written even after a malformed object, so each call yields exactly one complete line.
    psOut->push_back('\n');
}
