/*
 * Fuzz target: the relay's read path, the framer (dss_frame.h) and the
 * trace line (dss_describe.h), driven as the relay drives them.
 *
 * Input: the first byte seeds the sizes in which the rest, the byte
 * stream of one direction, arrives (and picks the direction).  Each
 * arrival lands in a 64 KiB buffer, the whole segments at its head are
 * cut and taken, and what is left moves to the front, as in the relay.
 * Every cut is checked against the bytes at hand, and the buffer behind
 * them is poisoned, so that a look past them is an AddressSanitizer
 * report; the pieces of each continued DSS are counted again from the
 * stream itself; each complete DSS gets its trace line, from a copy of
 * its first piece of exactly the piece's size.
 *
 * A line must be one line with its time field, and its text after the
 * time must be what this target's own walker of DDM objects expects.
 * Then the same DSS is described again with every byte the line may not
 * depend on (the data of every object and parameter, and what lies
 * behind the header of a malformed one) replaced, once by a marker and
 * once by its complement, and the text must not change: no value byte
 * reaches the trace.  Last, DSSs that this target makes from the input
 * (commands with parameters, 2-byte lengths, 4-, 6- and 8-byte extended
 * lengths, streams, malformed objects, pieces cut anywhere; every value a
 * marker) cross the same way, and each line must be the one the target
 * made it to give.
 */
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>
#include <sanitizer/asan_interface.h>

#include "dss_describe.h"
#include "dss_frame.h"
#include "fuzz_check.h"

namespace {

constexpr size_t kBuffer = 64 * 1024; /* the relay's buffer of one direction */
constexpr size_t kDssHeader = 6;
constexpr uint8_t kMarker = 0x5C;
constexpr size_t kMadeBudget = 200000; /* bytes of made DSSs per input, to keep runs quick */
const char kToken[] = "7F000001.9C41";

uint16_t Big16(const uint8_t *pcAt) { return (uint16_t)((pcAt[0] << 8) | pcAt[1]); }

/* ---- arrivals ------------------------------------------------------------ */

/* The sizes of the receives: a small generator seeded by one byte, whose
 * two low bits pick the scale, from single bytes (every length field
 * split) to more than the buffer holds (receives cut by the room left). */
class Arrivals {
  public:
    explicit Arrivals(uint8_t ucSeed) : ulState_(ucSeed + 1), ulScale_(kScales[ucSeed & 3]) {}
    size_t Next()
    {
        ulState_ = ulState_ * 6364136223846793005ULL + 1442695040888963407ULL;
        return 1 + (size_t)((ulState_ >> 33) % ulScale_);
    }

  private:
    static constexpr size_t kScales[4] = {3, 40, 5000, 2 * kBuffer};
    uint64_t ulState_;
    size_t ulScale_;
};

/* ---- the line this target expects ------------------------------------------ */

/* One DDM object as the trace shows it. */
struct Item {
    enum Form { kLength, kStream, kBad };
    Form eForm = kLength;
    bool bHasCp = true;
    uint16_t usCp = 0;
    uint64_t ulData = 0;   /* kLength: the bytes of its data */
    size_t ulLeft = 0;     /* kBad: the bytes left from its header on */
    bool bCommand = false; /* its parameters follow in brackets */
    std::vector<Item> aParams;
};

void PutItems(const std::vector<Item> &aItems, bool bTop, std::string *psOut)
{
    char acText[80];
    for (size_t i = 0; i < aItems.size(); ++i) {
        const Item &stItem = aItems[i];
        if (bTop || i > 0)
            psOut->push_back(' ');
        const char *pzName = DdmName(stItem.usCp);
        if (stItem.eForm == Item::kBad && !stItem.bHasCp)
            snprintf(acText, sizeof acText, "?:left=%zu", stItem.ulLeft);
        else if (stItem.eForm == Item::kBad)
            snprintf(acText, sizeof acText, "?(0x%04X):left=%zu", (unsigned)stItem.usCp,
                     stItem.ulLeft);
        else if (stItem.eForm == Item::kStream)
            snprintf(acText, sizeof acText, "%s(0x%04X):stream", pzName ? pzName : "?",
                     (unsigned)stItem.usCp);
        else
            snprintf(acText, sizeof acText, "%s(0x%04X):%llu", pzName ? pzName : "?",
                     (unsigned)stItem.usCp, (unsigned long long)stItem.ulData);
        psOut->append(acText);
        if (stItem.bCommand) {
            psOut->append(" [");
            PutItems(stItem.aParams, false, psOut);
            psOut->push_back(']');
        }
    }
}

/* Request, reply and request-without-reply DSSs open with a command (or
 * reply message) whose parameters the line shows. */
bool HasCommand(uint8_t cFormat)
{
    const unsigned uType = cFormat & 0x0F;
    return uType == 1 || uType == 2 || uType == 5;
}

/* The line after its time field, newline included. */
std::string ExpectedLine(const uint8_t *pcPiece, size_t ulPieceLen, bool bToServer, bool bContinued,
                         uint64_t ulTotal, uint64_t ulPieces, const std::vector<Item> &aItems)
{
    static const char *const kTypes[] = {nullptr,  "request",        "reply",
                                         "object", "communications", "request-noreply"};
    const uint8_t cFormat = pcPiece[3];
    const unsigned uType = cFormat & 0x0F;
    char acType[8], acHead[160];
    snprintf(acType, sizeof acType, "0x%X", uType);
    snprintf(acHead, sizeof acHead, "%s %s %s corr=%u chain=%u samecorr=%u len=%zu cont=%s", kToken,
             bToServer ? "r>s" : "s>r", uType >= 1 && uType <= 5 ? kTypes[uType] : acType,
             (unsigned)Big16(pcPiece + 4), (cFormat & 0x40) ? 1u : 0u, (cFormat & 0x10) ? 1u : 0u,
             ulPieceLen, bContinued ? "yes" : "no");
    std::string sLine = acHead;
    if (bContinued) {
        snprintf(acHead, sizeof acHead, " total=%llu pieces=%llu", (unsigned long long)ulTotal,
                 (unsigned long long)ulPieces);
        sLine += acHead;
    }
    PutItems(aItems, true, &sLine);
    sLine.push_back('\n');
    return sLine;
}

/* The line's form: "YYYY-MM-DDTHH:MM:SS.uuuuuuZ", a blank, the rest, and
 * exactly one newline, at its end.  Returns the rest. */
std::string AfterTime(const std::string &sLine)
{
    static const char kForm[] = "dddd-dd-ddTdd:dd:dd.ddddddZ ";
    const size_t ulForm = sizeof kForm - 1;
    if (sLine.size() <= ulForm || sLine.find('\n') != sLine.size() - 1)
        FuzzFail("not one line ending in a newline: \"%s\"", sLine.c_str());
    for (size_t i = 0; i < ulForm; ++i) {
        const bool bOk =
            kForm[i] == 'd' ? sLine[i] >= '0' && sLine[i] <= '9' : sLine[i] == kForm[i];
        if (!bOk)
            FuzzFail("no time field at the line's start: \"%s\"", sLine.c_str());
    }
    return sLine.substr(ulForm);
}

/* ---- this target's own walk over a DSS's objects ------------------------------ */

/* Walks the objects of a DSS's first piece as the line must show them, and
 * notes every byte the line may not depend on: the data of each object
 * and parameter, and the bytes behind what a malformed object's header
 * leaves to be read. */
class Walker {
  public:
    Walker(const uint8_t *pcPiece, size_t ulPieceLen, uint64_t ulDssLen)
        : pcPiece_(pcPiece), ulPieceLen_(ulPieceLen), ulDssLen_(ulDssLen)
    {
    }
    std::vector<Item> Walk()
    {
        std::vector<Item> aItems;
        if (ulPieceLen_ > kDssHeader)
            Objects(kDssHeader, ulPieceLen_, ulDssLen_, HasCommand(pcPiece_[3]), &aItems);
        return aItems;
    }
    /* The piece with every free byte replaced: by the marker, or by its
     * own complement. */
    std::vector<uint8_t> Marked(bool bComplement) const
    {
        std::vector<uint8_t> ac(pcPiece_, pcPiece_ + ulPieceLen_);
        for (const Span &stFree : aFree_) {
            if (!bComplement)
                memset(ac.data() + stFree.ulFrom, kMarker, stFree.ulTo - stFree.ulFrom);
            else
                for (size_t i = stFree.ulFrom; i < stFree.ulTo; ++i)
                    ac[i] = (uint8_t)~ac[i];
        }
        return ac;
    }

  private:
    /* Spans, not a flag a byte: the walk over a 32 KB piece stays cheap. */
    struct Span {
        size_t ulFrom, ulTo;
    };
    void Free(size_t ulFrom, size_t ulTo)
    {
        if (ulFrom < ulTo)
            aFree_.push_back({ulFrom, ulTo});
    }
    /* The objects in [ulFrom, ulTo) of the piece; what holds them ends at
     * ulHolderEnd, counted from the DSS's first byte (past the piece when
     * the DSS continues). */
    void Objects(size_t ulFrom, size_t ulTo, uint64_t ulHolderEnd, bool bCommand,
                 std::vector<Item> *paItems)
    {
        for (size_t ulAt = ulFrom; ulAt < ulTo;) {
            Item stItem;
            const size_t ulLeft = ulTo - ulAt;
            if (ulLeft < 4) { /* not even the code point */
                stItem.eForm = Item::kBad;
                stItem.bHasCp = false;
                stItem.ulLeft = ulLeft;
                paItems->push_back(stItem);
                Free(ulAt, ulTo);
                return;
            }
            const uint8_t *pc = pcPiece_ + ulAt;
            const uint16_t usLen = Big16(pc);
            const uint64_t ulHolder = ulHolderEnd - ulAt;
            stItem.usCp = Big16(pc + 2);
            size_t ulHeader = 4,
                   ulRead = 4; /* header bytes; of them, those a malformed one shows */
            uint64_t ulEnd = 0;
            bool bBad = false;
            if ((usLen & 0x8000) == 0) {
                bBad = usLen < 4 || usLen > ulHolder;
                ulEnd = ulAt + usLen;
            } else if ((usLen & 0x7FFF) == 4) {
                stItem.eForm = Item::kStream;
                ulEnd = ulHolderEnd;
            } else {
                ulHeader = usLen & 0x7FFF;
                if ((ulHeader != 8 && ulHeader != 10 && ulHeader != 12) || ulHeader > ulLeft) {
                    bBad = true;
                } else {
                    uint64_t ulData = 0;
                    for (size_t i = 4; i < ulHeader; ++i)
                        ulData = ulData << 8 | pc[i];
                    ulRead = ulHeader;
                    bBad = ulData > ulHolder - ulHeader;
                    stItem.ulData = ulData;
                    ulEnd = ulAt + ulHeader + ulData;
                }
            }
            if (bBad) {
                stItem.eForm = Item::kBad;
                stItem.ulLeft = ulLeft;
                paItems->push_back(stItem);
                Free(ulAt + ulRead, ulTo);
                return;
            }
            if (stItem.eForm == Item::kLength && (usLen & 0x8000) == 0)
                stItem.ulData = usLen - 4u;
            const size_t ulInPiece = (size_t)std::min<uint64_t>(ulEnd, ulTo);
            if (bCommand && ulAt == ulFrom) {
                stItem.bCommand = true;
                Objects(ulAt + ulHeader, ulInPiece, ulEnd, false, &stItem.aParams);
            } else {
                Free(ulAt + ulHeader, ulInPiece);
            }
            paItems->push_back(stItem);
            ulAt = ulInPiece;
        }
    }

    const uint8_t *pcPiece_;
    size_t ulPieceLen_;
    uint64_t ulDssLen_;
    std::vector<Span> aFree_;
};

/* ---- the relay's read path ------------------------------------------------- */

/* One DSS as the relay hands it to the trace. */
struct Crossed {
    size_t ulAt = 0; /* its first byte in the stream */
    std::vector<uint8_t> acFirst;
    uint64_t ulTotal = 0; /* all pieces with their length fields */
    uint64_t ulPieces = 0;
};

struct Outcome {
    size_t ulTaken = 0; /* bytes of whole segments taken */
    bool bBad = false;
    std::vector<Crossed> aDss;
};

/* Every cut must be what the bytes at hand are: a segment only when its
 * whole length is here, "no DSS" only when the bytes here show it, "more"
 * only when neither is known yet. */
void CheckCut(const DssCut &stCut, const uint8_t *pcAt, size_t ulHave, bool bInDss, uint8_t cFormat,
              size_t ulStreamAt)
{
    if (ulHave < 2) {
        if (stCut.eKind != DssCut::kMore)
            FuzzFail("at %zu: cut %d with %zu bytes at hand", ulStreamAt, (int)stCut.eKind, ulHave);
        return;
    }
    const size_t ulClaim = (size_t)(Big16(pcAt) & 0x7FFF);
    const bool bMore = (pcAt[0] & QHST_DSS_MORE) != 0;
    const bool bNoDss =
        bInDss ? ulClaim < 2 : ulClaim < kDssHeader || (ulHave > 2 && pcAt[2] != QHST_DSS_ID);
    switch (stCut.eKind) {
    case DssCut::kMore:
        if (bNoDss || ulHave >= ulClaim)
            FuzzFail("at %zu: \"more\" for a segment of %zu with %zu bytes at hand (in a DSS: %d)",
                     ulStreamAt, ulClaim, ulHave, (int)bInDss);
        break;
    case DssCut::kBad:
        if (!bNoDss || stCut.ulLen != ulClaim)
            FuzzFail(
                "at %zu: \"no DSS\" (%zu) for a segment of %zu, %zu bytes at hand (in a DSS: %d)",
                ulStreamAt, stCut.ulLen, ulClaim, ulHave, (int)bInDss);
        break;
    case DssCut::kSegment: {
        const uint8_t cOwnFormat = bInDss ? cFormat : pcAt[3];
        if (bNoDss || stCut.ulLen != ulClaim || stCut.ulLen > ulHave || stCut.bDssHead == bInDss ||
            stCut.bDssEnd == bMore ||
            stCut.bChainEnd != (!bMore && (cOwnFormat & QHST_DSS_CHAINED) == 0))
            FuzzFail("at %zu: segment of %zu (head %d, end %d, chain end %d) for a claim of %zu, "
                     "%zu bytes at hand, in a DSS %d, format 0x%02X",
                     ulStreamAt, stCut.ulLen, (int)stCut.bDssHead, (int)stCut.bDssEnd,
                     (int)stCut.bChainEnd, ulClaim, ulHave, (int)bInDss, cOwnFormat);
        break;
    }
    default:
        FuzzFail("at %zu: a cut of kind %d", ulStreamAt, (int)stCut.eKind);
    }
}

uint8_t *Buffer()
{
    static uint8_t *pcBuf = static_cast<uint8_t *>(malloc(kBuffer));
    return pcBuf;
}

/* The stream through the framer as the relay reads it. */
Outcome Cross(const uint8_t *pcStream, size_t ulStream, uint8_t ucSeed)
{
    Outcome stOut;
    uint8_t *const pcBuf = Buffer();
    ASAN_POISON_MEMORY_REGION(pcBuf, kBuffer);
    Arrivals stArrivals(ucSeed);
    DssFramer stFramer;
    Crossed stDss;
    uint8_t cFormat = 0; /* of the DSS under way, kept here on its own */
    size_t ulHave = 0, ulIn = 0;
    while (!stOut.bBad && ulIn < ulStream) {
        const size_t ulGot = std::min({stArrivals.Next(), kBuffer - ulHave, ulStream - ulIn});
        ASAN_UNPOISON_MEMORY_REGION(pcBuf + ulHave, ulGot);
        memcpy(pcBuf + ulHave, pcStream + ulIn, ulGot);
        ulHave += ulGot;
        ulIn += ulGot;
        size_t ulHead = 0;
        for (;;) {
            const bool bInDss = stFramer.InDss();
            const DssCut stCut = stFramer.Next(pcBuf + ulHead, ulHave - ulHead);
            CheckCut(stCut, pcBuf + ulHead, ulHave - ulHead, bInDss, cFormat, stOut.ulTaken);
            if (stCut.eKind == DssCut::kMore)
                break;
            if (stCut.eKind == DssCut::kBad) {
                /* Final: more bytes behind it change nothing. */
                const std::vector<uint8_t> acRest(pcStream + stOut.ulTaken,
                                                  pcStream +
                                                      std::min(ulStream, stOut.ulTaken + kBuffer));
                const DssCut stAgain = stFramer.Next(acRest.data(), acRest.size());
                if (stAgain.eKind != DssCut::kBad || stAgain.ulLen != stCut.ulLen)
                    FuzzFail("at %zu: \"no DSS\" with %zu bytes, %d with %zu", stOut.ulTaken,
                             ulHave - ulHead, (int)stAgain.eKind, acRest.size());
                stOut.bBad = true;
                break;
            }
            const uint8_t *pcSeg = pcBuf + ulHead;
            if (memcmp(pcSeg, pcStream + stOut.ulTaken, stCut.ulLen) != 0)
                FuzzFail("segment at %zu: other bytes than the stream's", stOut.ulTaken);
            if (stCut.bDssHead) {
                cFormat = pcSeg[3];
                stDss = Crossed();
                stDss.ulAt = stOut.ulTaken;
                stDss.acFirst.assign(pcSeg, pcSeg + stCut.ulLen);
            }
            stDss.ulTotal += stCut.ulLen;
            ++stDss.ulPieces;
            stFramer.Take(stCut, pcSeg);
            if (stFramer.InDss() != !stCut.bDssEnd ||
                stFramer.InChain() != (!stCut.bDssEnd || (cFormat & QHST_DSS_CHAINED) != 0))
                FuzzFail("after the segment at %zu: in a DSS %d, in a chain %d (format 0x%02X)",
                         stOut.ulTaken, (int)stFramer.InDss(), (int)stFramer.InChain(), cFormat);
            /* Taken bytes are the relay's no more. */
            ASAN_POISON_MEMORY_REGION(pcSeg, stCut.ulLen);
            ulHead += stCut.ulLen;
            stOut.ulTaken += stCut.ulLen;
            if (stCut.bDssEnd)
                stOut.aDss.push_back(std::move(stDss));
        }
        /* What is left moves to the front; only the bytes that change
         * state are (un)poisoned, so that single-byte arrivals stay cheap. */
        if (ulHead > 0) {
            ASAN_UNPOISON_MEMORY_REGION(pcBuf, ulHead);
            memmove(pcBuf, pcBuf + ulHead, ulHave - ulHead);
            ASAN_POISON_MEMORY_REGION(pcBuf + ulHave - ulHead, ulHead);
            ulHave -= ulHead;
        }
        /* No segment is longer, so a framer that waits with this many is stuck. */
        FUZZ_CHECK(stOut.bBad || ulHave < QHST_SEGMENT_MAX);
    }
    ASAN_UNPOISON_MEMORY_REGION(pcBuf, kBuffer);
    FUZZ_CHECK(stOut.ulTaken + ulHave == ulIn && ulIn <= ulStream);
    FUZZ_CHECK(stOut.bBad || ulIn == ulStream);
    return stOut;
}

/* The pieces of each DSS counted again from the stream, and the DSSs one
 * after the other from its first byte on. */
void CheckPieces(const uint8_t *pcStream, const Outcome &stOut)
{
    size_t ulNext = 0;
    for (const Crossed &stDss : stOut.aDss) {
        FUZZ_CHECK(stDss.ulAt == ulNext);
        size_t ulAt = stDss.ulAt;
        uint64_t ulTotal = 0, ulPieces = 0;
        for (bool bMore = true; bMore; ++ulPieces) {
            FUZZ_CHECK(ulAt + 2 <= stOut.ulTaken);
            const size_t ulLen = Big16(pcStream + ulAt) & 0x7FFF;
            bMore = (pcStream[ulAt] & 0x80) != 0;
            FUZZ_CHECK(ulLen >= 2 && ulAt + ulLen <= stOut.ulTaken);
            if (ulPieces == 0)
                FUZZ_CHECK(ulLen == stDss.acFirst.size());
            ulTotal += ulLen;
            ulAt += ulLen;
        }
        if (ulTotal != stDss.ulTotal || ulPieces != stDss.ulPieces)
            FuzzFail("DSS at %zu: %llu bytes in %llu pieces counted, %llu in %llu in the stream",
                     stDss.ulAt, (unsigned long long)stDss.ulTotal,
                     (unsigned long long)stDss.ulPieces, (unsigned long long)ulTotal,
                     (unsigned long long)ulPieces);
        ulNext = ulAt;
    }
}

/* The DSS's line after its time field, from a copy of exactly its first
 * piece. */
std::string Described(const Crossed &stDss, const std::vector<uint8_t> &acPiece, bool bToServer)
{
    const std::vector<uint8_t> acExact(acPiece.begin(), acPiece.end());
    DssSeen stSeen;
    stSeen.pzToken = kToken;
    stSeen.bToServer = bToServer;
    stSeen.pcPiece = acExact.data();
    stSeen.ulPieceLen = acExact.size();
    if (stDss.ulPieces > 1) {
        stSeen.bContinued = true;
        stSeen.ulTotal = stDss.ulTotal;
        stSeen.ulPieces = stDss.ulPieces;
    }
    std::string sLine = "kept";
    DescribeDss(stSeen, &sLine);
    /* It appends, and only its own line. */
    FUZZ_CHECK(sLine.compare(0, 4, "kept") == 0);
    return AfterTime(sLine.substr(4));
}

/* A DSS's line: the walker's, and the same with its free bytes marked. */
std::string CheckLine(const Crossed &stDss, bool bToServer)
{
    const std::vector<uint8_t> &acPiece = stDss.acFirst;
    const bool bContinued = stDss.ulPieces > 1;
    const uint64_t ulDssLen =
        bContinued ? stDss.ulTotal - 2 * (stDss.ulPieces - 1) : acPiece.size();
    Walker stWalker(acPiece.data(), acPiece.size(), ulDssLen);
    const std::vector<Item> aItems = stWalker.Walk();
    const std::string sWant = ExpectedLine(acPiece.data(), acPiece.size(), bToServer, bContinued,
                                           stDss.ulTotal, stDss.ulPieces, aItems);
    const std::string sGot = Described(stDss, acPiece, bToServer);
    if (sGot != sWant)
        FuzzFail("DSS at %zu: the line\n  %s  where the walk expects\n  %s", stDss.ulAt,
                 sGot.c_str(), sWant.c_str());
    for (bool bComplement : {false, true}) {
        const std::string sMarked = Described(stDss, stWalker.Marked(bComplement), bToServer);
        if (sMarked != sGot)
            FuzzFail("DSS at %zu: a value byte reaches the line: with them %s\n  %s  and with the "
                     "values replaced\n  %s",
                     stDss.ulAt, bComplement ? "complemented" : "marked", sGot.c_str(),
                     sMarked.c_str());
    }
    return sGot;
}

/* ---- DSSs made from the input ---------------------------------------------- */

/* One object as made. */
struct Made {
    enum Kind {
        kLeaf,    /* ulData marker bytes */
        kCommand, /* its parameters */
        kBad,     /* malformed (acBytes): nothing follows it where it is */
        kTail,    /* 1 to 3 bytes, short of a header: nothing follows */
    };
    Kind eKind = kLeaf;
    uint16_t usCp = 0;
    size_t ulHeader = 4; /* 8, 10 or 12 with an extended length */
    bool bStream = false;
    size_t ulData = 0; /* a command's: its parameters' bytes */
    std::vector<Made> aParams;
    std::vector<uint8_t> acBytes; /* kBad, kTail */
    size_t ulAt = 0;              /* its first byte, from the DSS's */

    size_t Bytes() const
    {
        return eKind == kBad || eKind == kTail ? acBytes.size() : ulHeader + ulData;
    }
};

class Maker {
  public:
    explicit Maker(FuzzedDataProvider *pstIn) : pstIn_(pstIn) {}

    /* A DSS's segments (its pieces) onto *pacStream; its expected line
     * onto *paLines. */
    void Dss(bool bToServer, std::vector<uint8_t> *pacStream, std::vector<std::string> *paLines)
    {
        const uint8_t ucType = pstIn_->ConsumeIntegral<uint8_t>();
        uint8_t cFormat = ucType < 200 ? (uint8_t)(1 + ucType % 5) : (uint8_t)(ucType & 0x0F);
        cFormat |=
            pstIn_->ConsumeIntegral<uint8_t>() & 0xF0; /* chained, same correlator and the rest */
        const uint16_t usCorr = pstIn_->ConsumeIntegral<uint16_t>();
        std::vector<Made> aTop = Level(HasCommand(cFormat), true);

        std::vector<uint8_t> acDss(kDssHeader, 0);
        for (Made &stMade : aTop)
            Lay(&stMade, &acDss);
        const size_t ulDss = acDss.size();
        const size_t ulFirstMax = std::min<size_t>(ulDss, QHST_SEGMENT_MAX);
        const bool bContinued = ulDss > QHST_SEGMENT_MAX || pstIn_->ConsumeIntegral<uint8_t>() < 64;
        const size_t ulFirst =
            bContinued
                ? ulFirstMax - pstIn_->ConsumeIntegralInRange<size_t>(0, ulFirstMax - kDssHeader)
                : ulDss;
        acDss[0] = (uint8_t)((ulFirst >> 8) | (bContinued ? QHST_DSS_MORE : 0));
        acDss[1] = (uint8_t)ulFirst;
        acDss[2] = QHST_DSS_ID;
        acDss[3] = cFormat;
        acDss[4] = (uint8_t)(usCorr >> 8);
        acDss[5] = (uint8_t)usCorr;
        pacStream->insert(pacStream->end(), acDss.begin(), acDss.begin() + ulFirst);
        uint64_t ulTotal = ulFirst, ulPieces = 1;
        for (size_t ulAt = ulFirst; bContinued;) {
            /* Pieces of up to 32765 bytes after their length field; empty
             * ones at the end now and then. */
            const size_t ulLeft = ulDss - ulAt;
            const size_t ulMost = std::min<size_t>(ulLeft, QHST_SEGMENT_MAX - 2);
            const size_t ulPiece = ulMost - pstIn_->ConsumeIntegralInRange<size_t>(0, ulMost);
            const bool bMore =
                ulPiece < ulLeft || (ulPieces < 4 && pstIn_->ConsumeIntegral<uint8_t>() >= 224);
            const size_t ulLen = ulPiece + 2;
            pacStream->push_back((uint8_t)((ulLen >> 8) | (bMore ? QHST_DSS_MORE : 0)));
            pacStream->push_back((uint8_t)ulLen);
            pacStream->insert(pacStream->end(), acDss.begin() + ulAt,
                              acDss.begin() + ulAt + ulPiece);
            ulAt += ulPiece;
            ulTotal += ulLen;
            ++ulPieces;
            if (!bMore)
                break;
        }
        std::vector<Item> aItems;
        Expect(aTop, ulFirst, &aItems);
        paLines->push_back(
            ExpectedLine(acDss.data(), ulFirst, bToServer, bContinued, ulTotal, ulPieces, aItems));
    }

  private:
    uint16_t Cp()
    {
        static const uint16_t kCps[] = {0x1041, 0x106E, 0x11A1, 0x11A0, 0x11DC, 0x2414, 0x241B,
                                        0x146C, 0x2412, 0x200C, 0x2110, 0x1404, 0xC002};
        if (pstIn_->ConsumeBool())
            return kCps[pstIn_->ConsumeIntegralInRange<size_t>(0,
                                                               sizeof kCps / sizeof kCps[0] - 1)];
        return pstIn_->ConsumeIntegral<uint16_t>();
    }

    /* Objects of one level: a DSS's (the first a command when bCommand),
     * or a command's parameters. */
    std::vector<Made> Level(bool bCommand, bool bTop)
    {
        std::vector<Made> aLevel;
        const size_t ulCount = pstIn_->ConsumeIntegralInRange<size_t>(0, bTop ? 4 : 6);
        for (size_t i = 0; i < ulCount; ++i) {
            const uint8_t ucWhat = pstIn_->ConsumeIntegral<uint8_t>();
            if (ucWhat < 12) {
                aLevel.push_back(Bad());
                break;
            }
            if (ucWhat < 20) {
                Made stTail;
                stTail.eKind = Made::kTail;
                stTail.acBytes.assign(pstIn_->ConsumeIntegralInRange<size_t>(1, 3), kMarker);
                aLevel.push_back(stTail);
                break;
            }
            Made stMade;
            stMade.usCp = Cp();
            if (bCommand && i == 0) {
                stMade.eKind = Made::kCommand;
                stMade.aParams = Level(false, false);
                for (const Made &stParam : stMade.aParams)
                    stMade.ulData += stParam.Bytes();
            } else {
                const uint8_t ucSize = pstIn_->ConsumeIntegral<uint8_t>();
                stMade.ulData = ucSize < 232 || ulBudget_ < 70000
                                    ? ucSize % 40
                                    : pstIn_->ConsumeIntegralInRange<size_t>(0, 70000);
                ulBudget_ -= std::min(ulBudget_, stMade.ulData);
            }
            switch (pstIn_->ConsumeIntegralInRange<int>(0, 4)) {
            case 0:
                break;
            case 1:
                stMade.ulHeader = 8;
                break;
            case 2:
                stMade.ulHeader = 10;
                break;
            case 3:
                stMade.ulHeader = 12;
                break;
            default:
                stMade.bStream = true; /* runs to the end: the last of its level */
            }
            if (!stMade.bStream && stMade.ulHeader == 4 && stMade.Bytes() > 0x7FFF)
                stMade.ulHeader = 8;
            aLevel.push_back(stMade);
            if (stMade.bStream)
                break;
        }
        return aLevel;
    }

    /* A malformed object.  Nothing follows it in what holds it, so what
     * holds it ends with its own bytes. */
    Made Bad()
    {
        Made stBad;
        stBad.eKind = Made::kBad;
        stBad.usCp = Cp();
        const size_t ulFill = pstIn_->ConsumeIntegralInRange<size_t>(0, 20);
        uint16_t usLen = 0;
        size_t ulHeader = 4;
        uint64_t ulExt = 0;
        switch (pstIn_->ConsumeIntegralInRange<int>(0, 3)) {
        case 0: /* a length below its header */
            usLen = pstIn_->ConsumeIntegralInRange<uint16_t>(0, 3);
            break;
        case 1: { /* an extended length of no size there is */
            uint16_t usHeader = pstIn_->ConsumeIntegral<uint16_t>() & 0x7FFF;
            if (usHeader == 4 || usHeader == 8 || usHeader == 10 || usHeader == 12)
                ++usHeader;
            usLen = (uint16_t)(0x8000 | usHeader);
            break;
        }
        case 2: /* a 2-byte length past its holder */
            usLen = (uint16_t)pstIn_->ConsumeIntegralInRange<size_t>(4 + ulFill + 1, 0x7FFF);
            break;
        default: { /* an extended length past its holder */
            ulHeader = (size_t)pstIn_->ConsumeIntegralInRange<int>(2, 4) * 2 + 4;
            const unsigned uBits = (unsigned)(ulHeader - 4) * 8;
            const uint64_t ulMax = uBits == 64 ? ~0ULL : (1ULL << uBits) - 1;
            ulExt = pstIn_->ConsumeBool()
                        ? ulMax
                        : ulFill + 1 + pstIn_->ConsumeIntegralInRange<uint64_t>(0, 1000);
            usLen = (uint16_t)(0x8000 | ulHeader);
        }
        }
        stBad.acBytes = {(uint8_t)(usLen >> 8), (uint8_t)usLen, (uint8_t)(stBad.usCp >> 8),
                         (uint8_t)stBad.usCp};
        for (size_t i = ulHeader; i > 4; --i)
            stBad.acBytes.push_back((uint8_t)(ulExt >> ((i - 5) * 8)));
        stBad.acBytes.insert(stBad.acBytes.end(), ulFill, kMarker);
        return stBad;
    }

    void Lay(Made *pstMade, std::vector<uint8_t> *pacDss)
    {
        pstMade->ulAt = pacDss->size();
        if (pstMade->eKind == Made::kBad || pstMade->eKind == Made::kTail) {
            pacDss->insert(pacDss->end(), pstMade->acBytes.begin(), pstMade->acBytes.end());
            return;
        }
        const size_t ulLen = pstMade->bStream         ? 0x8004
                             : pstMade->ulHeader == 4 ? 4 + pstMade->ulData
                                                      : 0x8000 | pstMade->ulHeader;
        pacDss->push_back((uint8_t)(ulLen >> 8));
        pacDss->push_back((uint8_t)ulLen);
        pacDss->push_back((uint8_t)(pstMade->usCp >> 8));
        pacDss->push_back((uint8_t)pstMade->usCp);
        if (!pstMade->bStream)
            for (size_t i = pstMade->ulHeader; i > 4; --i)
                pacDss->push_back((uint8_t)((uint64_t)pstMade->ulData >> ((i - 5) * 8)));
        if (pstMade->eKind == Made::kLeaf)
            pacDss->insert(pacDss->end(), pstMade->ulData, kMarker);
        else
            for (Made &stParam : pstMade->aParams)
                Lay(&stParam, pacDss);
    }

    /* What the line shows of a level whose walk ends at ulTo (the piece's
     * end, or a command's within it). */
    static void Expect(const std::vector<Made> &aLevel, size_t ulTo, std::vector<Item> *paItems)
    {
        for (const Made &stMade : aLevel) {
            if (stMade.ulAt >= ulTo)
                return;
            Item stItem;
            stItem.usCp = stMade.usCp;
            stItem.ulLeft = ulTo - stMade.ulAt;
            if (stItem.ulLeft < 4 || stMade.eKind == Made::kBad || stMade.eKind == Made::kTail ||
                stMade.ulHeader > stItem.ulLeft) {
                stItem.eForm = Item::kBad;
                stItem.bHasCp = stItem.ulLeft >= 4;
                paItems->push_back(stItem);
                return;
            }
            stItem.eForm = stMade.bStream ? Item::kStream : Item::kLength;
            stItem.ulData = stMade.ulData;
            if (stMade.eKind == Made::kCommand) {
                stItem.bCommand = true;
                Expect(stMade.aParams, std::min(ulTo, stMade.ulAt + stMade.Bytes()),
                       &stItem.aParams);
            }
            paItems->push_back(stItem);
        }
    }

    FuzzedDataProvider *pstIn_;
    size_t ulBudget_ = kMadeBudget;
};

void CheckMade(const uint8_t *pcInput, size_t ulSize)
{
    FuzzedDataProvider stIn(pcInput, ulSize);
    Maker stMaker(&stIn);
    const bool bToServer = stIn.ConsumeBool();
    const uint8_t ucSeed = stIn.ConsumeIntegral<uint8_t>();
    std::vector<uint8_t> acStream;
    std::vector<std::string> aLines;
    const size_t ulCount = stIn.ConsumeIntegralInRange<size_t>(1, 3);
    for (size_t i = 0; i < ulCount; ++i)
        stMaker.Dss(bToServer, &acStream, &aLines);
    const Outcome stOut = Cross(acStream.data(), acStream.size(), ucSeed);
    if (stOut.bBad || stOut.ulTaken != acStream.size() || stOut.aDss.size() != aLines.size())
        FuzzFail("made stream of %zu bytes and %zu DSSs: %zu taken, %zu DSSs, no DSS %d",
                 acStream.size(), aLines.size(), stOut.ulTaken, stOut.aDss.size(), (int)stOut.bBad);
    CheckPieces(acStream.data(), stOut);
    for (size_t i = 0; i < aLines.size(); ++i) {
        const std::string sGot = CheckLine(stOut.aDss[i], bToServer);
        if (sGot != aLines[i])
            FuzzFail("made DSS %zu: the line\n  %s  where it was made to be\n  %s", i, sGot.c_str(),
                     aLines[i].c_str());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pcInput, size_t ulSize)
{
    if (ulSize == 0)
        return 0;
    const uint8_t ucSeed = pcInput[0];
    const bool bToServer = (ucSeed & 0x80) == 0;
    const Outcome stOut = Cross(pcInput + 1, ulSize - 1, ucSeed);
    CheckPieces(pcInput + 1, stOut);
    for (const Crossed &stDss : stOut.aDss)
        CheckLine(stDss, bToServer);
    CheckMade(pcInput, ulSize);
    return 0;
}
