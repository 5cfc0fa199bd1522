/*
 * The three records shared with the host.  The host owns their storage;
 * the module reads and writes them through these layouts, so the host must
 * declare them identically (fields in this order, natural alignment).
 */
#ifndef QSCK_STR_H
#define QSCK_STR_H

#include <stddef.h>

#include "qeltypes.h"
#include "qsck_def.h"

QEL_IDENT(VersionID_H_qsck_str,
          "@(#)  qsck_str.h     $Revision: 1.1 $     $Date:: Dec 23 2026$");

/* One connection: its socket, its send buffer and its two error holds. */
typedef struct SckConnEnv {
    char err1hold[QSCK_HOLD_SIZE]; /* message, zero-terminated */
    char err2hold[QSCK_HOLD_SIZE]; /* two blanks and the failed step */
    QSOCKET tSocket;               /* 0 or all-ones: no socket */
    QELINT32 iPktLen;              /* bytes waiting in pvPkt */
    QELUINT8 *pvPkt;               /* QSCK_PKT_SIZE bytes, or null */
} SckConnEnv;

/* One listening endpoint, shared by all threads that accept through it. */
typedef struct SckProtoEnv {
    QELINT32 iAccptCnt; /* 1 once the listener exists */
    QSOCKET tListen;    /* 0 or all-ones: no socket */
} SckProtoEnv;

/* The host's protocol information for a connection.  The module reads
 * ebTpName and writes pzSrvName, siCrrLen and pCrrTkn only. */
typedef struct ProtoExtraInfo {
    QELINT16 siLenghtofStruct;
    QELINT32 SecTok;
    char ebUserId[10];
    char ebPassWd[10];
    char ebTpName[QSCK_TPNAME_SIZE]; /* port number or service, blank-padded */
    char ebModeName[8];
    QELINT16 siConvType;
    QELINT16 siSecurity;
    char pzSrvName[QSCK_SRVNAME_SIZE];
    QELINT16 siCrrLen;
    char pCrrTkn[QSCK_CRRTKN_SIZE];
    QELINT32 iSecType;
    char ebTransFlags[9];
} ProtoExtraInfo;

/* The layouts are part of the interface: a host compiled elsewhere must
 * find every field where the module looks for it, on both targets. */
#if defined(__cplusplus)
#define QSCK_LAYOUT(cond, what) static_assert(cond, what)
#else
#define QSCK_LAYOUT(cond, what) _Static_assert(cond, what)
#endif

QSCK_LAYOUT(offsetof(SckConnEnv, err2hold) == 66, "err2hold at 66");
QSCK_LAYOUT(offsetof(SckConnEnv, tSocket) == 132, "tSocket at 132");
QSCK_LAYOUT(offsetof(SckConnEnv, iPktLen) == 136, "iPktLen at 136");
#if defined(__i386__)
QSCK_LAYOUT(offsetof(SckConnEnv, pvPkt) == 140, "pvPkt at 140 on x86");
QSCK_LAYOUT(sizeof(SckConnEnv) == 144, "SckConnEnv is 144 bytes on x86");
#elif defined(__x86_64__)
QSCK_LAYOUT(offsetof(SckConnEnv, pvPkt) == 144, "pvPkt at 144 on x86_64");
QSCK_LAYOUT(sizeof(SckConnEnv) == 152, "SckConnEnv is 152 bytes on x86_64");
#endif
QSCK_LAYOUT(sizeof(SckProtoEnv) == 8, "SckProtoEnv is 8 bytes");
QSCK_LAYOUT(offsetof(ProtoExtraInfo, SecTok) == 4, "SecTok at 4");
QSCK_LAYOUT(offsetof(ProtoExtraInfo, ebTpName) == 28, "ebTpName at 28");
QSCK_LAYOUT(offsetof(ProtoExtraInfo, siConvType) == 100, "siConvType at 100");
QSCK_LAYOUT(offsetof(ProtoExtraInfo, pzSrvName) == 104, "pzSrvName at 104");
QSCK_LAYOUT(offsetof(ProtoExtraInfo, siCrrLen) == 114, "siCrrLen at 114");
QSCK_LAYOUT(offsetof(ProtoExtraInfo, pCrrTkn) == 116, "pCrrTkn at 116");
QSCK_LAYOUT(offsetof(ProtoExtraInfo, iSecType) == 136, "iSecType at 136");
QSCK_LAYOUT(offsetof(ProtoExtraInfo, ebTransFlags) == 140, "ebTransFlags at 140");
QSCK_LAYOUT(sizeof(ProtoExtraInfo) == 152, "ProtoExtraInfo is 152 bytes");

#undef QSCK_LAYOUT

#endif /* QSCK_STR_H */
