/*
 * Fuzz target: what the relay's metrics take from peer bytes, the look at
 * a DSS (dss_peek.h) and the request clock (relay_metrics.h), driven
 * as the relay drives them.
 *
 * Input: as the dss target's, a byte that seeds the sizes in which the
 * rest, a byte stream of DSSs, arrives.  Each arrival lands in a 64 KiB
 * buffer, whose whole segments the relay's framer cuts and takes; each
 * DSS's first piece is read from a copy of exactly the piece's
 * size, so that a look past it is an AddressSanitizer report.
 *
 * What the look gives must be what this target reads in the piece: the
 * header's type, correlation id and chained bit, the first object's code
 * point, and the SQLSTATE classes of the SQLCARDs and SQLDARDs of an
 * object DSS, found by a walk of this target's own.  Every slot must be
 * in its set and have a label; a class's label must be the SQLSTATE's
 * two characters.  Then the piece is read again with every byte the
 * look may not depend on (data, SQLCODEs, what lies behind the walk's
 * end) replaced, once by a marker and once by its complement, and
 * nothing may change.
 *
 * Last, the DSSs' correlation ids go through a request clock: those of
 * the first half of the DSSs as requests, those of the second as
 * replies, interleaved and spaced in time by a generator seeded from the
 * input, each reply ending its chain unless its chained bit is set.  The
 * clock must keep at most its limit waiting, and time exactly what this
 * target's model of it times: every duration in one bucket of its
 * command, no request timed that was not sent or timed twice.
 */
#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "dss_describe.h"
#include "dss_frame.h"
#include "dss_peek.h"
#include "fuzz_check.h"
#include "relay_metrics.h"

namespace {

constexpr size_t kBuffer = 64 * 1024; /* the relay's buffer of one direction */
constexpr size_t kDssHeader = 6;
constexpr uint8_t kMarker = 0x5C;
constexpr uint16_t kSqlcard = 0x2408;
constexpr uint16_t kSqldard = 0x2411;
/* The farthest an object of a DSS whose later pieces have not arrived
 * may reach: its end is not known, so the walk takes any length short
 * of this as possible. */
constexpr uint64_t kUnknownEnd = UINT64_MAX / 2;
/* The histogram's upper bounds in seconds, as the relay documents them. */
const double kBounds[QHST_LATENCY_BOUNDS] = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005,
                                             0.01,   0.025,   0.05,   0.1,   0.25,   0.5,
                                             1,      2.5,     5,      10};

uint16_t Be16(const uint8_t *pc) { return (uint16_t)(pc[0] << 8 | pc[1]); }

/* A small generator: the sizes of the arrivals, and the order and times
 * of the clock's events. */
class Draws {
  public:
    explicit Draws(uint64_t ulSeed) : ulState_(ulSeed + 1) {}
    uint64_t Next()
    {
        ulState_ = ulState_ * 6364136223846793005ULL + 1442695040888963407ULL;
        return ulState_ >> 33;
    }

  private:
    uint64_t ulState_;
};

/* ---- the stream through the framer ------------------------------------------ */

struct Crossed {
    std::vector<uint8_t> acFirst; /* its first (or only) piece */
    bool bContinued = false;
};

/* The stream cut as the relay cuts it: arrivals into its buffer, whole
 * segments taken from the head, the rest moved to the front; a segment
 * that is no DSS ends it. */
std::vector<Crossed> Cross(const uint8_t *pcStream, size_t ulStream, uint8_t ucSeed)
{
    static const size_t kScales[4] = {3, 40, 5000, 2 * kBuffer};
    static std::vector<uint8_t> acBuf(kBuffer);
    std::vector<Crossed> aDss;
    Draws stDraws(ucSeed);
    const size_t ulScale = kScales[ucSeed & 3];
    DssFramer stFramer;
    Crossed stDss;
    size_t ulHave = 0, ulIn = 0;
    bool bBad = false;
    while (!bBad && ulIn < ulStream) {
        const size_t ulGot = std::min({1 + (size_t)(stDraws.Next() % ulScale), kBuffer - ulHave,
                                       ulStream - ulIn});
        memcpy(&acBuf[ulHave], pcStream + ulIn, ulGot);
        ulHave += ulGot;
        ulIn += ulGot;
        size_t ulHead = 0;
        for (;;) {
            const DssCut stCut = stFramer.Next(&acBuf[ulHead], ulHave - ulHead);
            if (stCut.eKind == DssCut::kMore)
                break;
            if (stCut.eKind == DssCut::kBad) {
                bBad = true;
                break;
            }
            FUZZ_CHECK(stCut.ulLen <= ulHave - ulHead);
            const uint8_t *pcSeg = &acBuf[ulHead];
            if (stCut.bDssHead) {
                stDss.acFirst.assign(pcSeg, pcSeg + stCut.ulLen);
                stDss.bContinued = !stCut.bDssEnd;
            }
            stFramer.Take(stCut, pcSeg);
            if (stCut.bDssEnd)
                aDss.push_back(std::move(stDss));
            ulHead += stCut.ulLen;
        }
        memmove(&acBuf[0], &acBuf[ulHead], ulHave - ulHead);
        ulHave -= ulHead;
    }
    return aDss;
}

/* ---- this target's reading of a piece ------------------------------------------ */

/* An SQLSTATE character as ASCII: 0-9 and A-Z in ASCII or EBCDIC; 0 for
 * any other byte. */
char StateChar(uint8_t c)
{
    static const char kEbcdic[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    static const uint8_t kEbcdicCodes[36] = {
        0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xC1, 0xC2,
        0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5,
        0xD6, 0xD7, 0xD8, 0xD9, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9};
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'))
        return (char)c;
    for (size_t i = 0; i < sizeof kEbcdicCodes; ++i)
        if (kEbcdicCodes[i] == c)
            return kEbcdic[i];
    return 0;
}

/* The piece as this target reads it: the classes it expects, and the
 * spans of bytes the look may read. */
class Reading {
  public:
    Reading(const uint8_t *pcPiece, size_t ulLen, bool bContinued)
        : pcPiece_(pcPiece), ulLen_(ulLen)
    {
        if (ulLen < kDssHeader)
            return;
        Read(0, kDssHeader);
        if (ulLen >= kDssHeader + 4)
            Read(kDssHeader + 2, kDssHeader + 4);
        if ((pcPiece[3] & 0x0F) == QHST_DSS_OBJECT)
            Walk(bContinued);
    }
    const std::vector<std::string> &Classes() const { return asClass_; }
    /* The piece with every byte the look may not read replaced: by the
     * marker, or by its own complement. */
    std::vector<uint8_t> Marked(bool bComplement) const
    {
        std::vector<uint8_t> ac(pcPiece_, pcPiece_ + ulLen_);
        for (size_t i = 0; i < ac.size(); ++i)
            if (!abRead_[i])
                ac[i] = bComplement ? (uint8_t)~ac[i] : kMarker;
        return ac;
    }

  private:
    void Read(size_t ulFrom, size_t ulTo)
    {
        abRead_.resize(ulLen_, false);
        for (size_t i = ulFrom; i < ulTo && i < ulLen_; ++i)
            abRead_[i] = true;
    }
    /* Every object of the piece, in 64-bit arithmetic of its own; it stops
     * at the first malformed object, at one that runs to the DSS's end,
     * and at the piece's end.  A whole DSS ends with its piece. */
    void Walk(bool bContinued)
    {
        uint64_t ulAt = kDssHeader;
        while (ulAt < ulLen_) {
            const uint64_t ulLeft = ulLen_ - ulAt;
            const uint64_t ulRoom = bContinued ? kUnknownEnd : ulLeft;
            if (ulLeft < 4)
                return;
            const uint8_t *pc = pcPiece_ + ulAt;
            Read(ulAt, ulAt + 4);
            const unsigned uLenField = Be16(pc);
            const uint16_t usCp = Be16(pc + 2);
            uint64_t ulHeader = 4, ulObject = 0;
            bool bToEnd = false;
            if (uLenField < 0x8000) {
                if (uLenField < 4 || uLenField > ulRoom)
                    return;
                ulObject = uLenField;
            } else if (uLenField == 0x8004) {
                bToEnd = true;
                ulObject = ulLeft;
            } else {
                ulHeader = uLenField - 0x8000;
                if ((ulHeader != 8 && ulHeader != 10 && ulHeader != 12) || ulHeader > ulLeft)
                    return;
                Read(ulAt + 4, ulAt + ulHeader);
                uint64_t ulData = 0;
                for (uint64_t i = 4; i < ulHeader; ++i)
                    ulData = ulData << 8 | pc[i];
                if (ulData + ulHeader > ulRoom || ulData > ulRoom)
                    return;
                ulObject = ulData + ulHeader;
            }
            const uint64_t ulHere = std::min(ulObject, ulLeft);
            if ((usCp == kSqlcard || usCp == kSqldard) && ulHere >= ulHeader + 7)
                Sqlca(ulAt + ulHeader);
            if (bToEnd)
                return;
            ulAt += ulHere;
        }
    }
    /* An SQLCA's first bytes at ulData: its null indicator, SQLCODE and the
     * SQLSTATE's class. */
    void Sqlca(uint64_t ulData)
    {
        const uint8_t *pc = pcPiece_ + ulData;
        Read(ulData, ulData + 1);
        Read(ulData + 5, ulData + 7);
        if (pc[0] != 0x00)
            return; /* null (0xFF), or no SQLCA at all */
        if ((pc[5] == ' ' && pc[6] == ' ') || (pc[5] == 0x40 && pc[6] == 0x40))
            return; /* blank: a success */
        const char c1 = StateChar(pc[5]), c2 = StateChar(pc[6]);
        asClass_.push_back(c1 && c2 ? std::string{c1, c2} : std::string("other"));
    }

    const uint8_t *pcPiece_;
    size_t ulLen_;
    std::vector<bool> abRead_;
    std::vector<std::string> asClass_;
};

std::string Hex(const std::vector<uint8_t> &ac)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < ac.size() && i < 200; ++i) {
        s.push_back(kDigits[ac[i] >> 4]);
        s.push_back(kDigits[ac[i] & 15]);
    }
    if (ac.size() > 200)
        s += "...";
    return s;
}

bool SameInfo(const DssInfo &a, const DssInfo &b)
{
    if (a.uType != b.uType || a.usCorr != b.usCorr || a.bChained != b.bChained ||
        a.bHasCp != b.bHasCp || a.usCp != b.usCp || a.iSqlcas != b.iSqlcas)
        return false;
    for (int i = 0; i < a.iSqlcas; ++i)
        if (a.aiClass[i] != b.aiClass[i])
            return false;
    return true;
}

DssInfo Peek(const std::vector<uint8_t> &acPiece, bool bContinued)
{
    const std::vector<uint8_t> acExact(acPiece); /* exactly the piece, for a look past it */
    return PeekDss(acExact.data(), acExact.size(), bContinued);
}

void CheckPeek(const Crossed &stDss, DssInfo *pstInfo)
{
    const std::vector<uint8_t> &ac = stDss.acFirst;
    const DssInfo stInfo = Peek(ac, stDss.bContinued);
    *pstInfo = stInfo;
    FUZZ_CHECK(ac.size() >= kDssHeader); /* the framer cuts no shorter DSS */
    if (stInfo.uType != (ac[3] & 0x0Fu) || stInfo.usCorr != Be16(&ac[4]) ||
        stInfo.bChained != ((ac[3] & QHST_DSS_CHAINED) != 0))
        FuzzFail("DSS %s: type %u corr %u chained %d from its header", Hex(ac).c_str(),
                 stInfo.uType, (unsigned)stInfo.usCorr, (int)stInfo.bChained);
    if (stInfo.bHasCp != (ac.size() >= 10) || (stInfo.bHasCp && stInfo.usCp != Be16(&ac[8])))
        FuzzFail("DSS %s: code point %d 0x%04X", Hex(ac).c_str(), (int)stInfo.bHasCp,
                 (unsigned)stInfo.usCp);

    /* Its slots and their labels. */
    const int iType = TypeSlot(stInfo.uType);
    static const char *const kTypes[] = {"request", "reply", "object", "communications",
                                         "request-noreply"};
    FUZZ_CHECK(iType >= 0 && iType < QHST_TYPE_SLOTS);
    FUZZ_CHECK(strcmp(TypeLabel(iType), stInfo.uType >= 1 && stInfo.uType <= 5
                                            ? kTypes[stInfo.uType - 1]
                                            : "other") == 0);
    if (stInfo.bHasCp) {
        const int iCommand = CommandSlot(stInfo.usCp), iReply = ReplySlot(stInfo.usCp);
        FUZZ_CHECK(iCommand >= 0 && iCommand < QHST_COMMAND_SLOTS);
        FUZZ_CHECK(iReply >= 0 && iReply < QHST_REPLY_SLOTS);
        /* A named slot is the code point's own name. */
        const char *pzName = DdmName(stInfo.usCp);
        if (iCommand != QHST_COMMAND_SLOTS - 1)
            FUZZ_CHECK(pzName && strcmp(CommandLabel(iCommand), pzName) == 0);
        if (iReply != QHST_REPLY_SLOTS - 1)
            FUZZ_CHECK(pzName && strcmp(ReplyLabel(iReply), pzName) == 0);
    }

    /* The SQLCAs: those this target finds, the first QHST_DSS_SQLCAS of them. */
    const Reading stReading(ac.data(), ac.size(), stDss.bContinued);
    const std::vector<std::string> &asWant = stReading.Classes();
    FUZZ_CHECK(stInfo.iSqlcas >= 0 && stInfo.iSqlcas <= QHST_DSS_SQLCAS);
    std::string sGot, sWant;
    for (int i = 0; i < stInfo.iSqlcas; ++i) {
        const int iClass = stInfo.aiClass[i];
        FUZZ_CHECK(iClass >= 0 && iClass < QHST_CLASS_SLOTS);
        char acClass[6];
        sGot += std::string(" ") + ClassLabel(iClass, acClass);
    }
    for (size_t i = 0; i < asWant.size() && i < QHST_DSS_SQLCAS; ++i)
        sWant += " " + asWant[i];
    if (sGot != sWant)
        FuzzFail("DSS %s (continued %d): classes [%s ] where the walk finds [%s ]",
                 Hex(ac).c_str(), (int)stDss.bContinued, sGot.c_str(), sWant.c_str());

    for (bool bComplement : {false, true}) {
        const DssInfo stMarked = Peek(stReading.Marked(bComplement), stDss.bContinued);
        if (!SameInfo(stMarked, stInfo))
            FuzzFail("DSS %s: a byte outside the headers and SQLSTATE classes changes the look "
                     "(%s): %d SQLCAs where %d",
                     Hex(ac).c_str(), bComplement ? "complemented" : "marked", stMarked.iSqlcas,
                     stInfo.iSqlcas);
    }
}

/* Every label of every set is there and is one of its set only: a
 * scrape shows no series twice. */
void CheckLabelSets()
{
    auto fnSet = [](int iSlots, const char *(*pfnLabel)(int), const char *pzSet) {
        std::set<std::string> aSeen;
        for (int i = 0; i < iSlots; ++i) {
            const char *pz = pfnLabel(i);
            if (pz == nullptr || *pz == '\0' || !aSeen.insert(pz).second)
                FuzzFail("%s slot %d: label %s", pzSet, i, pz ? pz : "(null)");
        }
        FUZZ_CHECK(strcmp(pfnLabel(iSlots - 1), "other") == 0);
    };
    fnSet(QHST_COMMAND_SLOTS, CommandLabel, "command");
    fnSet(QHST_REPLY_SLOTS, ReplyLabel, "reply");
    fnSet(QHST_TYPE_SLOTS, TypeLabel, "type");
    std::set<std::string> aClasses;
    for (int i = 0; i < QHST_CLASS_SLOTS; ++i) {
        char acClass[6];
        const std::string s = ClassLabel(i, acClass);
        const bool bForm = s == "other" ? i == QHST_CLASS_SLOTS - 1
                                        : s.size() == 2 && StateChar((uint8_t)s[0]) == s[0] &&
                                              StateChar((uint8_t)s[1]) == s[1];
        if (!bForm || !aClasses.insert(s).second)
            FuzzFail("class slot %d: label \"%s\"", i, s.c_str());
        /* Success, warning and no data alone are no failures. */
        FUZZ_CHECK(ClassFails(i) == !(s == "00" || s == "01" || s == "02"));
    }
}

/* ---- the request clock ------------------------------------------------------ */

/* What the clock is documented to do, kept apart: requests wait in the
 * order sent, the oldest given up past the limit; a reply goes to the
 * oldest waiting request of its correlation id and ends the replies of
 * every request before it; a chain's end ends those of every request
 * answered so far.  A request is timed when its replies end, from its
 * sending to its last reply, if it had one. */
class ClockModel {
  public:
    struct Timed {
        int iCommand;
        double dSeconds;
    };
    void Sent(uint16_t usCorr, int iCommand, double dMs)
    {
        if (aWaiting_.size() == RequestClock::kMax)
            aWaiting_.pop_front();
        aWaiting_.push_back({usCorr, iCommand, dMs, false, 0});
    }
    void Replied(uint16_t usCorr, bool bChainEnd, double dMs)
    {
        const auto itTo = std::find_if(aWaiting_.begin(), aWaiting_.end(),
                                       [usCorr](const Request &r) { return r.usCorr == usCorr; });
        if (itTo != aWaiting_.end()) {
            const size_t ulBefore = (size_t)(itTo - aWaiting_.begin());
            for (size_t i = 0; i < ulBefore; ++i)
                Over();
            aWaiting_.front().bAnswered = true;
            aWaiting_.front().dLastMs = dMs;
        }
        while (bChainEnd && !aWaiting_.empty() && aWaiting_.front().bAnswered)
            Over();
    }
    size_t Waiting() const { return aWaiting_.size(); }
    const std::vector<Timed> &AllTimed() const { return aTimed_; }

  private:
    struct Request {
        uint16_t usCorr;
        int iCommand;
        double dSentMs;
        bool bAnswered;
        double dLastMs;
    };
    void Over()
    {
        const Request &r = aWaiting_.front();
        if (r.bAnswered)
            aTimed_.push_back({r.iCommand, (r.dLastMs - r.dSentMs) / 1000.0});
        aWaiting_.pop_front();
    }
    std::deque<Request> aWaiting_;
    std::vector<Timed> aTimed_;
};

void CheckClock(const std::vector<DssInfo> &aInfo, uint8_t ucSeed, uint64_t ulMix)
{
    RelayMetrics stMetrics;
    MetricShard *pstShard = stMetrics.Shard();
    RequestClock stClock;
    ClockModel stModel;
    Draws stDraws(ucSeed ^ (ulMix << 8));
    const size_t ulHalf = aInfo.size() / 2;
    size_t ulRequest = 0, ulReply = ulHalf;
    std::vector<uint64_t> aulSent(QHST_COMMAND_SLOTS, 0);
    double dMs = 1; /* a steady clock's reading: never 0 */
    while (ulRequest < ulHalf || ulReply < aInfo.size()) {
        const uint64_t ulDraw = stDraws.Next();
        /* Steps from nothing to some 20 s, each scale as likely. */
        static const double kScales[6] = {0, 0.001, 0.05, 1, 40, 2000};
        dMs += (double)(ulDraw % 10) * kScales[(ulDraw >> 4) % 6];
        const bool bRequest =
            ulReply == aInfo.size() || (ulRequest < ulHalf && ((ulDraw >> 8) & 1) != 0);
        if (bRequest) {
            const DssInfo &stInfo = aInfo[ulRequest++];
            const int iCommand =
                stInfo.bHasCp ? CommandSlot(stInfo.usCp) : QHST_COMMAND_SLOTS - 1;
            stClock.Sent(stInfo.usCorr, iCommand, dMs);
            stModel.Sent(stInfo.usCorr, iCommand, dMs);
            ++aulSent[iCommand];
        } else {
            const DssInfo &stInfo = aInfo[ulReply++];
            stClock.Replied(stInfo.usCorr, !stInfo.bChained, dMs, pstShard);
            stModel.Replied(stInfo.usCorr, !stInfo.bChained, dMs);
        }
        const size_t ulWaiting = stClock.Waiting();
        if (ulWaiting > RequestClock::kMax || ulWaiting != stModel.Waiting())
            FuzzFail("%zu requests waiting where %zu (at most %zu)", ulWaiting, stModel.Waiting(),
                     RequestClock::kMax);
    }

    /* Each duration the model timed, in the one bucket whose bound is the
     * first at or above it. */
    std::vector<std::vector<uint64_t>> aaulWant(QHST_COMMAND_SLOTS,
                                                std::vector<uint64_t>(QHST_LATENCY_BOUNDS + 1, 0));
    std::vector<uint64_t> aulWantUs(QHST_COMMAND_SLOTS, 0);
    for (const ClockModel::Timed &stTimed : stModel.AllTimed()) {
        const double *pdAt =
            std::lower_bound(kBounds, kBounds + QHST_LATENCY_BOUNDS, stTimed.dSeconds);
        ++aaulWant[stTimed.iCommand][(size_t)(pdAt - kBounds)];
        aulWantUs[stTimed.iCommand] += (uint64_t)llround(stTimed.dSeconds * 1e6);
    }
    const MetricTotals stAll = stMetrics.Totals();
    for (int c = 0; c < QHST_COMMAND_SLOTS; ++c) {
        uint64_t ulTimed = 0, ulWant = 0;
        for (int b = 0; b <= QHST_LATENCY_BOUNDS; ++b) {
            ulTimed += stAll.aulLatency[c][b];
            ulWant += aaulWant[c][b];
            if (stAll.aulLatency[c][b] != aaulWant[c][b])
                FuzzFail("command %s, bucket %d: %llu timed where %llu", CommandLabel(c), b,
                         (unsigned long long)stAll.aulLatency[c][b],
                         (unsigned long long)aaulWant[c][b]);
        }
        if (ulTimed > aulSent[c] || ulWant > aulSent[c])
            FuzzFail("command %s: %llu timed, %llu sent", CommandLabel(c),
                     (unsigned long long)ulTimed, (unsigned long long)aulSent[c]);
        if (stAll.aulLatencyUs[c] != aulWantUs[c])
            FuzzFail("command %s: %llu us in all where %llu", CommandLabel(c),
                     (unsigned long long)stAll.aulLatencyUs[c],
                     (unsigned long long)aulWantUs[c]);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    CheckLabelSets();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pcInput, size_t ulSize)
{
    if (ulSize == 0)
        return 0;
    const uint8_t ucSeed = pcInput[0];
    const std::vector<Crossed> aDss = Cross(pcInput + 1, ulSize - 1, ucSeed);
    std::vector<DssInfo> aInfo(aDss.size());
    for (size_t i = 0; i < aDss.size(); ++i)
        CheckPeek(aDss[i], &aInfo[i]);
    CheckClock(aInfo, ucSeed, ulSize);
    return 0;
}
