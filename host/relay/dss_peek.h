/*
 * What the relay's metrics take from a DSS: its type, correlation id and
 * chaining, the code point of its command or reply message, and the
 * SQLSTATE class of each SQLCA it carries.  Like the trace, it reads only
 * the DSS's first (or only) piece, and never a value beyond those: no
 * SQL text, no message tokens, no data.
 *
 * Every label a DSS can give is one of a fixed set: the commands and
 * reply messages this host names (any other code point is "other"), the
 * DSS types, and the SQLSTATE classes, two characters of 0-9 and A-Z
 * (1296 at most; bytes that are neither, in ASCII or in EBCDIC, are
 * "other").
 *
 * Two values are read for the log's and the metrics' failed logins: the
 * user id (USRID) of a requester's SECCHK, and the security check code
 * (SECCHKCD) of a server's SECCHKRM.  No other parameter of either is
 * looked at: the password and any security token stay unread.
 */
#ifndef QHST_RELAY_DSS_PEEK_H
#define QHST_RELAY_DSS_PEEK_H

#include <stddef.h>
#include <stdint.h>

#include <string>

/* DSS types, the low four bits of the format byte. */
#define QHST_DSS_REQUEST 1
#define QHST_DSS_REPLY 2
#define QHST_DSS_OBJECT 3
#define QHST_DSS_REQUEST_NOREPLY 5

/* The SQLCAs of one DSS that are read; further ones are not. */
#define QHST_DSS_SQLCAS 4
/* The bytes of a user id kept; a longer one is cut. */
#define QHST_USER_MAX 128

struct DssInfo {
    unsigned uType = 0;    /* 0: the piece is shorter than a DSS header */
    uint16_t usCorr = 0;   /* correlation id */
    bool bChained = false; /* a further DSS of the chain follows */
    bool bHasCp = false;   /* the first object's header is in the piece */
    uint16_t usCp = 0;     /* the first object's code point */
    int iSqlcas = 0;       /* SQLCAs with a SQLSTATE in an object DSS, at most QHST_DSS_SQLCAS */
    int aiClass[QHST_DSS_SQLCAS] = {}; /* their SQLSTATE classes, as SqlClassSlot */
    /* A SECCHKRM reply whose SECCHKCD lies in the piece. */
    bool bHasSecchkcd = false;
    uint8_t ucSecchkcd = 0;
    /* A SECCHK request's user id, as it was sent (EBCDIC or UTF-8),
     * at most QHST_USER_MAX bytes; iUserLen -1: none in the piece. */
    int iUserLen = -1;
    uint8_t acUser[QHST_USER_MAX] = {};
};

/* The first (or only) piece of a DSS, ulLen bytes at pcPiece, its header
 * included; bContinued: further pieces follow it. */
DssInfo PeekDss(const uint8_t *pcPiece, size_t ulLen, bool bContinued);

/* The label slots: each set has a last slot for "other". */
#define QHST_COMMAND_SLOTS 23
#define QHST_REPLY_SLOTS 33
#define QHST_TYPE_SLOTS 6
#define QHST_CLASS_SLOTS (36 * 36 + 1)

int CommandSlot(uint16_t usCp);
const char *CommandLabel(int iSlot);
int ReplySlot(uint16_t usCp);
const char *ReplyLabel(int iSlot);
/* request, reply, object, communications, request-noreply, other */
int TypeSlot(unsigned uType);
const char *TypeLabel(int iSlot);
/* "42" from its slot, written into acOut; "other" for the last slot. */
const char *ClassLabel(int iSlot, char acOut[6]);
/* Failed logins by the SECCHKCD that told them: its reason's slot, and
 * the reason's label ("password-invalid", "user-invalid", ...; "other"
 * for a code this host does not name).  Code 0 is no failure. */
#define QHST_LOGIN_SLOTS 13
int LoginSlot(uint8_t ucSecchkcd);
const char *LoginLabel(int iSlot);
/* The reason in words, for the log: "the password is invalid", ... */
const char *LoginWords(int iSlot);
/* A user id as sent, for the log: printable ASCII as it is; otherwise
 * read as EBCDIC (CCSID 500 or 37) when every byte is a letter, digit,
 * blank or one of _ . @ - $ # in it; otherwise the bytes unchanged (the
 * log escapes them). */
std::string UserText(const uint8_t *pcUser, size_t ulLen);

/* Whether a class is a failure: any but 00 (success), 01 (warning) and
 * 02 (no data), and an unreadable one. */
bool ClassFails(int iSlot);

#endif /* QHST_RELAY_DSS_PEEK_H */
