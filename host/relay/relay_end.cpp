/*
 * How a relayed connection ended, in the words the log and the metrics
 * share.
 */
#include "relay_end.h"

#include <stddef.h>

// Sorts the causes a connection can end with and names each for machines: one function tests
// against a fixed list of time-outs, the other looks the cause up in a table.
bool IsTimeOut(RelayEnd eEnd)
{
    return eEnd == kEndHandshake || eEnd == kEndStall || eEnd == kEndChain || eEnd == kEndIdle ||
           eEnd == kEndSend || eEnd == kEndConnect || eEnd == kEndSlow;
}

const char *EndCode(RelayEnd eEnd)
{
    // In the order of RelayEnd, whose values are the indexes.
    static const char *const kCodes[] = {
        "requester",       "server",        "handshake-timeout", "stall-timeout",
        "chain-timeout",   "idle-timeout",  "send-timeout",      "connect-timeout",
        "server-unreachable", "refused",    "stopped",           "not-drda",
        "failed",          "too-slow",      "tls",
    };
    return (size_t)eEnd < sizeof kCodes / sizeof kCodes[0] ? kCodes[eEnd] : "failed";
}
