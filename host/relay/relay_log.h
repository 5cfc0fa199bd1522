/*
 * The relay's log: one line an event, for people and for machines.
 *
 * Text (the default), one line each on the error stream or the log file:
 *
 *   TIME LEVEL TOKEN relay: MESSAGE
 *
 * TIME is ISO 8601 UTC with microseconds; LEVEL info, warn or error;
 * TOKEN the correlation token of the requester's connection, or "-" for
 * a line of the relay as a whole.  With --log-format json each line is
 * one JSON object instead: {"time":..,"level":..,"token":..,"event":..,
 * "msg":..} and the event's own fields (see docs/relay.md).  What a line
 * carries is escaped as log_text.h tells.
 *
 * A line is formatted by the thread that logs it and queued; a writer
 * thread of the log's own writes the queue out, so that an output that
 * takes nothing (a pipe nobody reads) never holds up an accept, a relayed
 * connection or a stop.  When the queue is full, or a write fails, lines
 * are lost and counted (LogLinesLost); the next write that works begins
 * with a line that tells how many.  Lines of a peer's doing go through
 * LogPeer, which holds each kind to a burst and then a few a second.
 */
#ifndef QHST_RELAY_RELAY_LOG_H
#define QHST_RELAY_RELAY_LOG_H

#include <initializer_list>
#include <string>

#include "log_text.h"
#include "qhst_mod.h"
#include "relay_end.h"
#include "relay_flow.h"

enum LogLevel { kInfo, kWarn, kError };

/* Where the lines go (an empty path: the error stream) and their form.
 * False with the reason when the file cannot be opened for appending.
 * The host's own notes (qhst_note.h) become lines of the log from then
 * on, a peer without a readable address held to its kind's limit. */
bool OpenLog(const std::string &sPath, bool bJson, std::string *psWhy);
/* Opens the log file again under its name (after a rotation); false with
 * the reason, the old file kept. */
bool ReopenLog(std::string *psWhy);

/* A field of a JSON line: a number (bNumber) or a text. */
struct LogField {
    const char *pzKey;
    std::string sValue;
    bool bNumber;
};
LogField Num(const char *pzKey, double dValue);
LogField Num(const char *pzKey, unsigned long long ullValue);
LogField Str(const char *pzKey, const std::string &sValue);

/* One line.  sToken empty: a line of the relay as a whole. */
void Log(LogLevel eLevel, const std::string &sToken, const char *pzEvent, const std::string &sMsg,
         std::initializer_list<LogField> aFields = {});

/* The kinds of line a peer can cause, each held to its own limit:
 * refused by --allow, refused by the connection limit, bytes that are no
 * DRDA, a failed accept, a peer without a readable address. */
enum LogKind { kPeerAllow, kPeerLimit, kPeerBadBytes, kPeerAcceptFailed, kPeerNoAddress, kLogKinds };
/* The kind's name in the line that tells of those held back. */
const char *LogKindName(LogKind eKind);
/* Lines of a kind let through at once, then a second. */
const int kPeerLineBurst = 20;
const int kPeerLinesPerSec = 5;
/* A line of a peer's doing: as Log, unless its kind is over its limit,
 * when it is held back and counted.  The count is told in a line of its
 * own ("N more like this ...", event "held-back", fields "kind" and
 * "more") before the next line of that kind let through, or within about
 * a second by the writer when no further line comes. */
void LogPeer(LogKind eKind, LogLevel eLevel, const std::string &sToken, const char *pzEvent,
             const std::string &sMsg, std::initializer_list<LogField> aFields = {});

/* Tells the count of every kind's lines held back so far, however
 * recent: before the stop's last line, so that the counts add up. */
void LogHeldBack();
/* Waits up to iWaitMs for every line queued so far to be written (or
 * lost); true when none is left. */
bool FlushLog(int iWaitMs);
/* FlushLog(iWaitMs) when it goes out of scope: a command's every way
 * out writes its last lines, bounded. */
class LogFlushAtEnd {
  public:
    explicit LogFlushAtEnd(int iWaitMs) : iWaitMs_(iWaitMs) {}
    ~LogFlushAtEnd() { (void)FlushLog(iWaitMs_); }
    LogFlushAtEnd(const LogFlushAtEnd &) = delete;
    LogFlushAtEnd &operator=(const LogFlushAtEnd &) = delete;

  private:
    int iWaitMs_;
};
/* How long a stop waits for its last lines. */
const int kLogFlushMs = 2000;

/* "N segments (largest L), B bytes, C chains[, K continued]" */
std::string FlowText(const RelayFlow &stFlow);
/* "requester to server FLOW; server to requester FLOW" */
std::string TotalsText(const RelayFlow astWay[2]);
/* The line of a connection that has ended. */
void LogEnded(const RelayedConn &stConn);
/* A failure with the module's two texts, on one line. */
void LogTexts(const std::string &sToken, const std::string &sWhat, QELINT32 iResult,
              const FailureTexts &stTexts);
/* The module's texts for a peer that has gone: a reset (on a receive,
 * "  Recv" or "  recv"; on a send, "  Send" or "  send") or a broken
 * pipe. */
bool IsPeerGone(const FailureTexts &stTexts);

#endif /* QHST_RELAY_RELAY_LOG_H */
