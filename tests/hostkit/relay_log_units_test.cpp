/*
 * The log's escaping of what its lines carry, the limit on the lines a
 * peer causes, and the bound on a connection's trace, in tables.
 */
#include <math.h>

#include <string>

#include <gtest/gtest.h>

#include "log_text.h"

namespace {

TEST(RelayLogTextTest, EscapesEachFormToPrintableText)
{
    const struct {
        const char *pzName;
        std::string sIn;
        const char *pzJson; /* quotes included */
        const char *pzText;
    } aCases[] = {
        {"plain", "conn admitted", "\"conn admitted\"", "conn admitted"},
        {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\"", "a\"b\\c"},
        {"controls", "\x01\n\t\x1b\x7f", "\"\\u0001\\u000a\\u0009\\u001b\\u007f\"",
         "\\x01\\x0a\\x09\\x1b\\x7f"},
        {"nul", std::string("a\0b", 3), "\"a\\u0000b\"", "a\\x00b"},
        {"two, three and four bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
         "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
        {"no lead byte", "a\xff" "b", "\"a\\ufffdb\"", "a\\xffb"},
        {"lone continuation", "\x80", "\"\\ufffd\"", "\\x80"},
        {"overlong slash", "\xc0\xaf", "\"\\ufffd\\ufffd\"", "\\xc0\\xaf"},
        {"overlong three bytes", "\xe0\x80\xaf", "\"\\ufffd\\ufffd\\ufffd\"", "\\xe0\\x80\\xaf"},
        {"surrogate half", "\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\"", "\\xed\\xa0\\x80"},
        {"past U+10FFFF", "\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\"",
         "\\xf4\\x90\\x80\\x80"},
        {"cut short at the end", "x\xe2\x82", "\"x\\ufffd\\ufffd\"", "x\\xe2\\x82"},
        {"cut short by ASCII", "\xe2" "A", "\"\\ufffdA\"", "\\xe2A"},
        {"C1 control", "\xc2\x85\xc2\xa0", "\"\\u0085\xc2\xa0\"", "\\xc2\\x85\xc2\xa0"},
        {"last of the planes", "\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\"", "\xf4\x8f\xbf\xbf"},
    };
    for (const auto &stCase : aCases) {
        EXPECT_EQ(stCase.pzJson, JsonQuoted(stCase.sIn)) << stCase.pzName;
        EXPECT_EQ(stCase.pzText, TextEscaped(stCase.sIn)) << stCase.pzName;
    }
}

TEST(RelayLogTextTest, NumberThatIsNotFiniteIsNull)
{
    EXPECT_EQ("null", JsonNumber(NAN));
    EXPECT_EQ("null", JsonNumber(INFINITY));
    EXPECT_EQ("null", JsonNumber(-INFINITY));
    EXPECT_EQ("1.500000", JsonNumber(1.5));
}

/* A burst of 3, then 2 a second: the bucket, what it holds back, and
 * when the count of those held is handed over. */
TEST(RelayLogTextTest, LimiterLetsABurstThenItsRate)
{
    enum Ask { kTake, kHeld };
    const struct {
        double dAtMs;
        Ask eAsk;
        bool bWant;       /* kTake: let through */
        uint64_t ulCount; /* kTake: held before it; kHeld: the count handed over */
    } aSteps[] = {
        {0, kTake, true, 0},      {0, kTake, true, 0},      {0, kTake, true, 0},
        {0, kTake, false, 0},     {100, kTake, false, 0},   {499, kTake, false, 0},
        {499, kHeld, false, 0},   /* held since 0, not a second yet */
        {520, kTake, true, 3},    /* a token again: the three before it told */
        {600, kTake, false, 0},   {700, kTake, false, 0},
        {1500, kHeld, false, 0},  /* the first of these at 600: not yet */
        {1600, kHeld, false, 2},  /* a second since: told by the writer */
        {1600, kHeld, false, 0},  /* once */
        {1700, kTake, true, 0},   /* refilled; nothing left to tell */
        {60000, kTake, true, 0},  {60000, kTake, true, 0},  {60000, kTake, true, 0},
        {60000, kTake, false, 0}, /* the bucket holds no more than the burst */
    };
    LineLimiter stLimit(3, 2.0);
    int iStep = 0;
    for (const auto &stStep : aSteps) {
        SCOPED_TRACE("step " + std::to_string(iStep++) + " at " + std::to_string(stStep.dAtMs));
        if (stStep.eAsk == kHeld) {
            EXPECT_EQ(stStep.ulCount, stLimit.Held(stStep.dAtMs, 1000));
            continue;
        }
        uint64_t ulHeld = 99;
        EXPECT_EQ(stStep.bWant, stLimit.Take(stStep.dAtMs, &ulHeld));
        EXPECT_EQ(stStep.ulCount, ulHeld);
    }
}

TEST(RelayLogTextTest, ConnectionTraceIsBoundByWhatItMoved)
{
    const struct {
        uint64_t ulMoved, ulTraced;
        size_t ulLine;
        bool bWant;
    } aCases[] = {
        {0, 0, 100, true},
        {0, kTraceAllowance - 100, 100, true},
        {0, kTraceAllowance - 99, 100, false},
        {10, kTraceAllowance, 40, true},
        {10, kTraceAllowance, 41, false},
        {0, kTraceAllowance + 1, 0, false}, /* already past: no wrap */
        {1ull << 40, 0, 1000, true},
    };
    for (const auto &stCase : aCases) {
        uint64_t ulTraced = stCase.ulTraced;
        EXPECT_EQ(stCase.bWant, TraceAllowed(stCase.ulMoved, &ulTraced, stCase.ulLine))
            << stCase.ulMoved << " " << stCase.ulTraced << " " << stCase.ulLine;
        EXPECT_EQ(stCase.ulTraced + (stCase.bWant ? stCase.ulLine : 0), ulTraced);
    }
    /* A stream of 10-byte DSSs, a 120-byte line each: held near 4 bytes
     * a byte, the rest counted lost. */
    const uint64_t ulLostBefore = TraceLinesLost(kTraceConnBound);
    uint64_t ulMoved = 0, ulTraced = 0, ulRefused = 0;
    for (int i = 0; i < 100000; ++i) {
        ulMoved += 10;
        ulRefused += TraceAllowed(ulMoved, &ulTraced, 120) ? 0 : 1;
    }
    EXPECT_LE(ulTraced, ulMoved * kTracePerByte + kTraceAllowance);
    EXPECT_GT(ulTraced, ulMoved * kTracePerByte - 120);
    EXPECT_EQ(ulRefused, TraceLinesLost(kTraceConnBound) - ulLostBefore);
}

} // namespace
