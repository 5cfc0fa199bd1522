/*
 * What the log does to the text it is given, and what it keeps count of,
 * apart from where the lines go: the escaping of both forms, the limit
 * on lines that peers cause, and the lines and trace bytes lost.
 *
 * Escaping.  Whatever a line carries (a peer's text, a file name from a
 * configuration, a module's message) reaches the output as printable
 * text.  In the text form a control byte (below 0x20, 0x7F, and the C1
 * controls U+0080 to U+009F) and every byte that is no part of a valid
 * UTF-8 sequence is written as \xNN, NN its value in lower-case hex; a
 * backslash stays as it is.  In a JSON string the quote and the
 * backslash are escaped (\" and \\), the controls as \u00NN, and each
 * byte of an invalid sequence becomes U+FFFD, written \ufffd: the line
 * is JSON and valid UTF-8 whatever it was given.  Valid UTF-8 is "the
 * shortest form of a code point up to U+10FFFF, no surrogate halves".
 */
#ifndef QHST_RELAY_LOG_TEXT_H
#define QHST_RELAY_LOG_TEXT_H

#include <stddef.h>
#include <stdint.h>

#include <string>

/* The bytes of the valid UTF-8 sequence at pcText (1 to 4), or 0 when
 * the bytes there begin none (ulLeft: the bytes there are). */
size_t Utf8Length(const unsigned char *pcText, size_t ulLeft);

/* sText as a JSON string, its quotes included. */
std::string JsonQuoted(const std::string &sText);
/* sText for the text form. */
std::string TextEscaped(const std::string &sText);
/* A number for a JSON line: "null" when it is not finite. */
std::string JsonNumber(double dValue);

/* At most iBurst lines at once, then dPerSec a second: a bucket of
 * iBurst tokens that fills at dPerSec.  A line held back is counted, and
 * the count handed to the next line let through (or to Held), so that it
 * can be told in one line of its own. */
class LineLimiter {
  public:
    LineLimiter(int iBurst, double dPerSec);
    /* A line at dNowMs (a steady clock): true when it may be written,
     * with *pulHeld the lines held back before it and not yet told. */
    bool Take(double dNowMs, uint64_t *pulHeld);
    /* The lines held back and not yet told, once iAfterMs have passed
     * since the first of them; 0 otherwise.  A count returned is told. */
    uint64_t Held(double dNowMs, int iAfterMs);

  private:
    double dBurst_, dPerMs_;
    double dTokens_;
    double dLastMs_ = -1;
    uint64_t ulHeld_ = 0;
    double dFirstHeldMs_ = 0;
};

/* Lines the log lost (its queue full, or its output failing), since the
 * start; and the count's increase. */
uint64_t LogLinesLost();
void CountLogLost(uint64_t ulLines);

/* Why trace lines were lost: the writer behind with its queue full, or a
 * connection's trace at its bound. */
enum TraceLoss { kTraceQueueFull = 0, kTraceConnBound = 1, kTraceLossKinds = 2 };
/* The label of a loss for the metrics: "queue", "connection". */
const char *TraceLossLabel(int iWhy);
uint64_t TraceLinesLost(TraceLoss eWhy);
uint64_t TraceBytesLost(TraceLoss eWhy);
void CountTraceLost(TraceLoss eWhy, uint64_t ulLines, uint64_t ulBytes);

/* A direction of a connection may trace kTracePerByte bytes for each
 * byte it moved, and kTraceAllowance more: enough for the lines of any
 * DRDA session's DSSs, and short of what a stream of the smallest DSSs
 * would make (a 10-byte DSS makes a line of some 120 bytes). */
const uint64_t kTracePerByte = 4;
const uint64_t kTraceAllowance = 64 << 10;
/* Whether a trace line of ulLineBytes may be added for a direction that
 * has moved ulMoved bytes and traced *pulTraced: when it may, its bytes
 * are added to *pulTraced; when not, it is counted as lost
 * (kTraceConnBound). */
bool TraceAllowed(uint64_t ulMoved, uint64_t *pulTraced, size_t ulLineBytes);

#endif /* QHST_RELAY_LOG_TEXT_H */
