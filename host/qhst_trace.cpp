/*
 * DSS trace lines of the relay.
 */
#include "qhst_trace.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

#include <algorithm>
#include <chrono>

namespace {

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
    {0x1069, "SYNCRSY"},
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

const char *const kDssTypes[] = {nullptr,          "request", "reply", "object",
                                 "communications", "request-noreply"};

uint16_t Big16(const uint8_t *pcAt)
{
    return (uint16_t)((pcAt[0] << 8) | pcAt[1]);
}

/* One DDM object at pcAt with ulRoom bytes left in the piece.  A length
 * field with the high bit set holds instead the length of the header:
 * the 4 bytes of length and code point and the extended length (the
 * length of the data alone) that follows them, 4 or 8 bytes; a header of
 * 4 means the object runs to the end of the DSS. */
struct DdmObject {
    uint16_t usCp = 0;
    uint64_t ulLen = 0;  /* header included; 0: to the end of the DSS */
    size_t ulHeader = 4; /* bytes before the data */
};

bool TakeObject(const uint8_t *pcAt, size_t ulRoom, DdmObject *pstObj)
{
    if (ulRoom < 4)
        return false;
    const uint16_t usLen = Big16(pcAt);
    pstObj->usCp = Big16(pcAt + 2);
    if ((usLen & 0x8000) == 0) {
        pstObj->ulLen = usLen;
        pstObj->ulHeader = 4;
        return usLen >= 4;
    }
    const size_t ulHeader = usLen & 0x7FFF;
    const size_t ulExt = ulHeader - 4;
    if (ulHeader < 4 || ulExt > 8 || ulRoom < ulHeader)
        return false;
    uint64_t ulData = 0;
    for (size_t i = 0; i < ulExt; ++i)
        ulData = (ulData << 8) | pcAt[4 + i];
    pstObj->ulHeader = 4 + ulExt;
    pstObj->ulLen = ulExt == 0 ? 0 : ulData + pstObj->ulHeader;
    return true;
}

void PutName(std::string *psOut, const DdmObject &stObj)
{
    char acItem[64];
    const char *pzName = DdmName(stObj.usCp);
    if (stObj.ulLen == 0)
        snprintf(acItem, sizeof acItem, "%s(0x%04X):stream", pzName ? pzName : "?",
                 (unsigned)stObj.usCp);
    else
        snprintf(acItem, sizeof acItem, "%s(0x%04X):%llu", pzName ? pzName : "?",
                 (unsigned)stObj.usCp, (unsigned long long)(stObj.ulLen - stObj.ulHeader));
    psOut->append(acItem);
}

/* Bytes of the object inside the piece, from ulAt with ulRoom left. */
size_t InPiece(const DdmObject &stObj, size_t ulRoom)
{
    return stObj.ulLen == 0 ? ulRoom : (size_t)std::min<uint64_t>(stObj.ulLen, ulRoom);
}

/* The parameters inside a command or reply message: code points and
 * lengths, as far as the piece holds them. */
void PutParams(const uint8_t *pcData, size_t ulRoom, std::string *psOut)
{
    psOut->append(" [");
    bool bFirst = true;
    for (size_t ulAt = 0; ulAt < ulRoom;) {
        DdmObject stParam;
        if (!TakeObject(pcData + ulAt, ulRoom - ulAt, &stParam)) {
            psOut->append(bFirst ? "..." : " ...");
            break;
        }
        if (!bFirst)
            psOut->push_back(' ');
        PutName(psOut, stParam);
        bFirst = false;
        ulAt += InPiece(stParam, ulRoom - ulAt);
    }
    psOut->push_back(']');
}

/* The date and time of the line.  The part down to the second is
 * formatted once a second per thread; only the microseconds change. */
void PutTime(std::string *psOut)
{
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
    snprintf(acMicros, sizeof acMicros, ".%06ldZ", (long)stNow.tv_usec);
    psOut->append(acSecond);
    psOut->append(acMicros);
}

} // namespace

const char *DdmName(uint16_t usCp)
{
    for (const Named &stName : kDdmNames)
        if (stName.usCp == usCp)
            return stName.pzName;
    return nullptr;
}

void DescribeDss(const DssSeen &stDss, std::string *psOut)
{
    const uint8_t *pcDss = stDss.pcPiece;
    PutTime(psOut);
    char acHead[200];
    const unsigned uFormat = stDss.ulPieceLen >= 4 ? pcDss[3] : 0;
    const unsigned uType = uFormat & 0x0F;
    char acType[8];
    snprintf(acType, sizeof acType, "0x%X", uType);
    snprintf(acHead, sizeof acHead, " %s %s %s corr=%u chain=%u samecorr=%u len=%u cont=%s",
             stDss.pzToken, stDss.bToServer ? "r>s" : "s>r",
             uType < 6 && kDssTypes[uType] ? kDssTypes[uType] : acType,
             stDss.ulPieceLen >= 6 ? (unsigned)Big16(pcDss + 4) : 0u, (uFormat >> 6) & 1,
             (uFormat >> 4) & 1, (unsigned)stDss.ulPieceLen, stDss.bContinued ? "yes" : "no");
    psOut->append(acHead);
    if (stDss.bContinued) {
        snprintf(acHead, sizeof acHead, " total=%llu pieces=%d",
                 (unsigned long long)stDss.ulTotal, stDss.iPieces);
        psOut->append(acHead);
    }
    /* The objects of the DSS; in a request or reply DSS, the first is the
     * command or reply message, whose parameters follow it. */
    for (size_t ulAt = 6; ulAt < stDss.ulPieceLen;) {
        DdmObject stObj;
        if (!TakeObject(pcDss + ulAt, stDss.ulPieceLen - ulAt, &stObj)) {
            psOut->append(" ...");
            break;
        }
        psOut->push_back(' ');
        PutName(psOut, stObj);
        const size_t ulInPiece = InPiece(stObj, stDss.ulPieceLen - ulAt);
        if (ulAt == 6 && (uType == 1 || uType == 2 || uType == 5))
            PutParams(pcDss + ulAt + stObj.ulHeader, ulInPiece - stObj.ulHeader, psOut);
        ulAt += ulInPiece;
    }
    psOut->push_back('\n');
}

namespace {

const size_t kWriteBatch = 1 << 20;  /* queued bytes that wake the writer at once */
const size_t kQueueLimit = 64 << 20; /* queued bytes past which connections wait */
const int kWriteEveryMs = 200;       /* the writer's round when little is queued */

} // namespace

TraceFile::~TraceFile()
{
    Close();
}

bool TraceFile::Open(const std::string &sPath, std::string *psWhy)
{
    pstFile_ = fopen(sPath.c_str(), "w");
    if (pstFile_ == nullptr) {
        *psWhy = sPath + ": " + strerror(errno);
        return false;
    }
    setvbuf(pstFile_, nullptr, _IOFBF, 1 << 20);
    bStop_ = false;
    tWriter_ = std::thread(&TraceFile::WriteQueued, this);
    bOn_ = true;
    return true;
}

void TraceFile::Write(const std::string &sChunk)
{
    std::unique_lock<std::mutex> stLock(mFile_);
    cvRoom_.wait(stLock, [&] { return sQueued_.size() < kQueueLimit || bStop_; });
    sQueued_.append(sChunk);
    if (sQueued_.size() >= kWriteBatch)
        cvWriter_.notify_one();
}

void TraceFile::Flush()
{
    std::lock_guard<std::mutex> stLock(mFile_);
    bFlush_ = true;
    cvWriter_.notify_one();
}

/* The writer: takes the whole queue and writes it outside the lock, then
 * hands the file's buffer to the system, so a reader of the file sees
 * every line at most one round late. */
void TraceFile::WriteQueued()
{
    std::string sOut;
    std::unique_lock<std::mutex> stLock(mFile_);
    for (;;) {
        cvWriter_.wait_for(stLock, std::chrono::milliseconds(kWriteEveryMs),
                           [&] { return bStop_ || bFlush_ || sQueued_.size() >= kWriteBatch; });
        const bool bLast = bStop_;
        bFlush_ = false;
        sOut.swap(sQueued_);
        cvRoom_.notify_all();
        stLock.unlock();
        if (!sOut.empty()) {
            fwrite(sOut.data(), 1, sOut.size(), pstFile_);
            fflush(pstFile_);
            sOut.clear();
        }
        stLock.lock();
        if (bLast && sQueued_.empty())
            return;
    }
}

void TraceFile::Close()
{
    if (!tWriter_.joinable())
        return;
    bOn_ = false;
    {
        std::lock_guard<std::mutex> stLock(mFile_);
        bStop_ = true;
        cvWriter_.notify_one();
        cvRoom_.notify_all();
    }
    tWriter_.join();
    fclose(pstFile_);
    pstFile_ = nullptr;
}
