/*
 * What the relay tells, in words: a connection when it ends, the running
 * totals, the module's texts of a failure.
 */
#ifndef QHST_RELAY_RELAY_LOG_H
#define QHST_RELAY_RELAY_LOG_H

#include <string>

#include "qhst_mod.h"
#include "relay.h"

/* "N segments (largest L), B bytes, C chains[, K continued]" */
std::string FlowText(const RelayFlow &stFlow);
/* "requester to server FLOW; server to requester FLOW" */
std::string TotalsText(const RelayFlow astWay[2]);
/* The line of a connection that has ended. */
void ReportRelayed(const RelayedConn &stConn);
/* As PrintFailure does, for texts already taken. */
void PrintTexts(const std::string &sWhat, QELINT32 iResult, const FailureTexts &stTexts);
/* The module's texts for a peer that has gone: a reset (on a receive,
 * "  Recv" or "  recv"; on a send, "  Send" or "  send") or a broken
 * pipe. */
bool IsPeerGone(const FailureTexts &stTexts);

#endif /* QHST_RELAY_RELAY_LOG_H */
