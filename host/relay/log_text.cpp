/*
 * The log's escaping, its limiter and its counts of what was lost.
 */
#include "log_text.h"

#include <math.h>
#include <stdio.h>

#include <algorithm>
#include <atomic>

namespace {

// Turns any bytes into printable log text, paces lines with a token bucket and counts what was
// lost. Both escapers step through their input with Utf8Length, which decides whether a sequence
// is copied whole or its bytes are escaped. TraceAllowed bounds the trace by the bytes moved and
// reports a refusal through CountTraceLost. The loss counters are process-wide atomics, but a
// LineLimiter has plain fields, so threads sharing one must lock around it.
std::atomic<uint64_t> g_ulLogLost{0};
std::atomic<uint64_t> g_aulTraceLines[kTraceLossKinds];
std::atomic<uint64_t> g_aulTraceBytes[kTraceLossKinds];

// Indexed by the TraceLoss values, as the two counter arrays are: a new kind needs its label at
// the same position.
const char *const kTraceLossLabels[kTraceLossKinds] = {"queue", "connection"};

bool IsTail(unsigned char cByte, unsigned char cLow = 0x80, unsigned char cHigh = 0xBF)
{
    return cByte >= cLow && cByte <= cHigh;
}

/* A C1 control: U+0080 to U+009F, two bytes from 0xC2 0x80. */
bool IsC1(const unsigned char *pcText, size_t ulLen)
{
    // No lower bound is tested because Utf8Length has already accepted the sequence. C2 85
    // (U+0085) is a control, C2 A0 (U+00A0) is not.
    return ulLen == 2 && pcText[0] == 0xC2 && pcText[1] <= 0x9F;
}

/* A byte as \u00NN (bJson) or \xNN. */
void PutEscape(std::string *psOut, bool bJson, unsigned char cByte)
{
    static const char kHex[] = "0123456789abcdef";
    psOut->append(bJson ? "\\u00" : "\\x");
    psOut->push_back(kHex[cByte >> 4]);
    psOut->push_back(kHex[cByte & 15]);
}

} // namespace

size_t Utf8Length(const unsigned char *pcText, size_t ulLeft)
{
    if (ulLeft == 0)
        return 0;
    const unsigned char c = pcText[0];
    if (c < 0x80)
        return 1;
    // C0 and C1 could only begin overlong forms, so they fall through to the final 0, as a stray
    // tail byte does. The length is tested first, so that no byte past the end is read.
    if (c >= 0xC2 && c <= 0xDF)
        return ulLeft >= 2 && IsTail(pcText[1]) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        /* E0 needs A0 on (no overlong form), ED stops at 9F (no surrogate). */
        const unsigned char cLow = c == 0xE0 ? 0xA0 : 0x80, cHigh = c == 0xED ? 0x9F : 0xBF;
        // ED A0 80 would be the surrogate U+D800: A0 is above the 9F allowed after ED, so the
        // result is 0.
        return ulLeft >= 3 && IsTail(pcText[1], cLow, cHigh) && IsTail(pcText[2]) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        /* F0 needs 90 on (no overlong form), F4 stops at 8F (U+10FFFF). */
        const unsigned char cLow = c == 0xF0 ? 0x90 : 0x80, cHigh = c == 0xF4 ? 0x8F : 0xBF;
        return ulLeft >= 4 && IsTail(pcText[1], cLow, cHigh) && IsTail(pcText[2]) && IsTail(pcText[3])
                   ? 4
                   : 0;
    }
    return 0;
}

std::string JsonQuoted(const std::string &sText)
{
    const unsigned char *pcText = (const unsigned char *)sText.data();
    const size_t ulSize = sText.size();
    std::string sOut = "\"";
    sOut.reserve(ulSize + 2);
    // The loop header does not advance i; each branch adds exactly what it consumed.
    for (size_t i = 0; i < ulSize;) {
        const unsigned char c = pcText[i];
        if (c == '"' || c == '\\') {
            sOut.push_back('\\');
            sOut.push_back((char)c);
            ++i;
            continue;
        }
        if (c < 0x20 || c == 0x7F) {
            PutEscape(&sOut, true, c);
            ++i;
            continue;
        }
        const size_t ulLen = Utf8Length(pcText + i, ulSize - i);
        if (ulLen == 0) {
            sOut.append("\\ufffd");
            ++i;
        } else if (IsC1(pcText + i, ulLen)) {
            PutEscape(&sOut, true, pcText[i + 1]);
            i += 2;
        } else {
            sOut.append(sText, i, ulLen);
            i += ulLen;
        }
    }
    sOut.push_back('"');
    return sOut;
}

std::string TextEscaped(const std::string &sText)
{
    const unsigned char *pcText = (const unsigned char *)sText.data();
    const size_t ulSize = sText.size();
    std::string sOut;
    sOut.reserve(ulSize);
    for (size_t i = 0; i < ulSize;) {
        const unsigned char c = pcText[i];
        if (c < 0x20 || c == 0x7F) {
            PutEscape(&sOut, false, c);
            ++i;
            continue;
        }
        const size_t ulLen = Utf8Length(pcText + i, ulSize - i);
        if (ulLen == 0) {
            PutEscape(&sOut, false, c);
            ++i;
        } else if (IsC1(pcText + i, ulLen)) {
            // This form shows bytes, not code points, so both are written: C2 85 becomes \xc2\x85.
            PutEscape(&sOut, false, pcText[i]);
            PutEscape(&sOut, false, pcText[i + 1]);
            i += 2;
        } else {
            sOut.append(sText, i, ulLen);
            i += ulLen;
        }
    }
    return sOut;
}

std::string JsonNumber(double dValue)
{
    // JSON has no literal for infinity or NaN.
    if (!isfinite(dValue))
        return "null";
    char acNum[48];
    snprintf(acNum, sizeof acNum, "%.6f", dValue);
    return acNum;
}

LineLimiter::LineLimiter(int iBurst, double dPerSec)
    : dBurst_(iBurst), dPerMs_(dPerSec / 1000.0), dTokens_(iBurst)
{
}

bool LineLimiter::Take(double dNowMs, uint64_t *pulHeld)
{
    // A negative dLastMs_ marks the first call, which finds the bucket full. At 2 lines a second,
    // 250 ms add half a token; a time that goes backwards adds nothing.
    if (dLastMs_ >= 0 && dNowMs > dLastMs_)
        dTokens_ = std::min(dBurst_, dTokens_ + (dNowMs - dLastMs_) * dPerMs_);
    if (dLastMs_ < 0 || dNowMs > dLastMs_)
        dLastMs_ = dNowMs;
    *pulHeld = 0;
    if (dTokens_ >= 1) {
        dTokens_ -= 1;
        *pulHeld = ulHeld_;
        ulHeld_ = 0;
        return true;
    }
    // Only the first line held back sets the time, so later ones do not postpone what Held
    // reports.
    if (ulHeld_++ == 0)
        dFirstHeldMs_ = dNowMs;
    return false;
}

uint64_t LineLimiter::Held(double dNowMs, int iAfterMs)
{
    if (ulHeld_ == 0 || dNowMs - dFirstHeldMs_ < iAfterMs)
        return 0;
    const uint64_t ulHeld = ulHeld_;
    ulHeld_ = 0;
    return ulHeld;
}

uint64_t LogLinesLost()
{
    // Relaxed order is enough: the count guards no other data.
    return g_ulLogLost.load(std::memory_order_relaxed);
}

void CountLogLost(uint64_t ulLines)
{
    g_ulLogLost.fetch_add(ulLines, std::memory_order_relaxed);
}

const char *TraceLossLabel(int iWhy)
{
    // The index is a plain int here, so it is checked; the counter functions index with the enum
    // unchecked.
    return iWhy >= 0 && iWhy < kTraceLossKinds ? kTraceLossLabels[iWhy] : "?";
}

uint64_t TraceLinesLost(TraceLoss eWhy)
{
    return g_aulTraceLines[eWhy].load(std::memory_order_relaxed);
}

uint64_t TraceBytesLost(TraceLoss eWhy)
{
    return g_aulTraceBytes[eWhy].load(std::memory_order_relaxed);
}

void CountTraceLost(TraceLoss eWhy, uint64_t ulLines, uint64_t ulBytes)
{
    g_aulTraceLines[eWhy].fetch_add(ulLines, std::memory_order_relaxed);
    g_aulTraceBytes[eWhy].fetch_add(ulBytes, std::memory_order_relaxed);
}

bool TraceAllowed(uint64_t ulMoved, uint64_t *pulTraced, size_t ulLineBytes)
{
    const uint64_t ulBound = ulMoved * kTracePerByte + kTraceAllowance;
    // The first test keeps the unsigned subtraction from wrapping. With 1000 bytes moved the bound
    // is 4000 + 65536 = 69536; after 69500 traced, a line of 36 bytes still fits and one of 37
    // does not.
    if (*pulTraced > ulBound || ulLineBytes > ulBound - *pulTraced) {
        CountTraceLost(kTraceConnBound, 1, ulLineBytes);
        return false;
    }
    *pulTraced += ulLineBytes;
    return true;
}
