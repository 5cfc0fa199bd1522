/*
 * Definitions of the Native TCP/IP module: result codes, sizes, the
 * socket settings and the export macro.  Everything that differs between
 * the 32-bit and the 64-bit build, or between systems, is decided here.
 */
#ifndef QSCK_DEF_H
#define QSCK_DEF_H

#include "qeltypes.h"

QEL_IDENT(VersionID_H_qsck_def,
          "@(#)  qsck_def.h     $Revision: 1.1 $     $Date:: Dec 23 2026$");

/* Results of the entry points. */
#define QSCK_OK            0
#define QSCK_SEGMENT_READ  1  /* QSckRecvp: a whole segment is in the buffer */
#define QSCK_STARTED       1  /* QSckStartup: the master section exists */
#define QSCK_FAILED     (-950) /* failure; the texts are in the error holds */
#define QSCK_NO_TEXT     (-1)  /* failure without text */

/* Sizes of the record fields and of the buffers. */
#define QSCK_HOLD_SIZE     66    /* err1hold, err2hold and the host's copies */
#define QSCK_TPNAME_SIZE   64    /* ebTpName: at most 63 characters count */
#define QSCK_SRVNAME_SIZE  10    /* pzSrvName: 9 characters and a terminator */
#define QSCK_CRRTKN_SIZE   20    /* pCrrTkn */
#define QSCK_TOKEN_LEN     13    /* "%8.8X.%4.4X" */
#define QSCK_VERSION_SIZE  33    /* version text and its terminator */
#define QSCK_PKT_SIZE      32764 /* send buffer and socket buffers, not 32768 */
#define QSCK_MAX_SEGMENT   65535 /* largest segment a 16-bit length can name */

/* Linux's request to choose a bound socket's port at connect; the C
 * library's headers do not carry it everywhere.  A kernel that does not
 * know it refuses it. */
#if defined(__linux__) && !defined(IP_BIND_ADDRESS_NO_PORT)
#define IP_BIND_ADDRESS_NO_PORT 24
#endif

/* A socket descriptor as the records hold it; 0 and all-ones mean none. */
typedef QELUINT32 QSOCKET;
#define QSCK_NO_SOCKET     ((QSOCKET)0)
#define QSCK_BAD_SOCKET    ((QSOCKET)0xFFFFFFFFu)
#define QSCK_IS_SOCKET(t)  ((t) != QSCK_NO_SOCKET && (t) != QSCK_BAD_SOCKET)

/* Exported names are the interface; everything else stays hidden. */
#if defined(__cplusplus)
#define QSCK_EXTERN_C extern "C"
#else
#define QSCK_EXTERN_C extern
#endif
#if defined(__GNUC__)
#define QSCK_API QSCK_EXTERN_C __attribute__((visibility("default")))
#else
#define QSCK_API QSCK_EXTERN_C
#endif

#endif /* QSCK_DEF_H */
