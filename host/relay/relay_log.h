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
 * "msg":..} and the event's own fields (see docs/relay.md).  Lines are
 * written whole, under one lock, and flushed at once.
 */
#ifndef QHST_RELAY_RELAY_LOG_H
#define QHST_RELAY_RELAY_LOG_H

#include <initializer_list>
#include <string>

#include "qhst_mod.h"
#include "relay.h"

enum LogLevel { kInfo, kWarn, kError };

/* Where the lines go (an empty path: the error stream) and their form.
 * False with the reason when the file cannot be opened for appending. */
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

/* "N segments (largest L), B bytes, C chains[, K continued]" */
std::string FlowText(const RelayFlow &stFlow);
/* "requester to server FLOW; server to requester FLOW" */
std::string TotalsText(const RelayFlow astWay[2]);
/* The short name of an end, for machines: "requester", "stall-timeout", ... */
const char *EndCode(RelayEnd eEnd);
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
