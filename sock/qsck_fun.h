/*
 * Functions of the Native TCP/IP module.  All are plain C functions under
 * undecorated names; none lets an exception out.
 */
#ifndef QSCK_FUN_H
#define QSCK_FUN_H

#include "qelcrit.h"
#include "qeltypes.h"
#include "qsck_def.h"
#include "qsck_str.h"

QEL_IDENT(VersionID_H_qsck_fun,
          "@(#)  qsck_fun.h     $Revision: 1.1 $     $Date:: Dec 23 2026$");

/* ---- Library frame ------------------------------------------------------ */

/* Library entry routine; ignores its arguments and returns 1. */
QSCK_API QELUINT8 QSckInit(QELINT32 hDll, QELUINT32 dwReason, QELINT32 lpReserved);

/* Copies the 32-character version text and a terminator (33 bytes) into
 * pcVer.  A smaller iLen gets at most iLen bytes, the last one a zero. */
QSCK_API void GetVer(char *pcVer, QELINT32 iLen);

/* Creates the master critical section.  1 on success, -1 on failure.
 * The first connect or accept in the process calls it by itself. */
QSCK_API QELINT32 QSckStartup(void);

/* Destroys the master critical section; the host's last call. */
QSCK_API void QSckShutdown(void);

/* Enter and leave the master critical section. */
QSCK_API void GetSem(void);
QSCK_API void RelSem(void);

/* size zero-filled bytes from the runtime, or null; given back by SckFree. */
QSCK_API void *SckMalloc(QELUINT32 size);
QSCK_API void SckFree(void *ptr);

/* The master section: storage and the handle that designates it. */
QSCK_API QELCRITSECT stMasterSem;
QSCK_API CRITSECTHANDLE MasterSem;

/* ---- Failure reporting -------------------------------------------------- */

/* Writes the text of the calling thread's error number and the step pzFct
 * into the holds of pstEnv.  Returns -950. */
QSCK_API QELINT32 SocketError(SckConnEnv *pstEnv, const char *pzFct);

/* Copies both holds (66 bytes each at most) to pzErr1 and pzErr2 and
 * empties them. */
QSCK_API void QSckError(void *pvConnEnv, char *pzErr1, char *pzErr2);

/* ---- Release ------------------------------------------------------------ */

/* Closes the connection's socket and frees its buffer; safe on a fresh or
 * released record.  0, or -950 with the close's texts in the holds; the
 * record is released either way. */
QSCK_API QELINT32 CloseSocketEnv(SckConnEnv *pstEnv);

/* Closes the listening socket and marks the endpoint as without listener.
 * 0, or -950 (without text) when the close failed. */
QSCK_API QELINT32 CloseListenEnv(SckProtoEnv *pstProto);

/* Releases the connection (when pvConnEnv is given), then the listener
 * (when pvProtoEnv is given).  With both, the listener's result is
 * returned. */
QSCK_API QELINT32 QSckClose(void *pvProtoEnv, void *pvConnEnv);

/* ---- Byte order and text ------------------------------------------------ */

/* In place: reverse 2 or 4 bytes (host order <-> most significant first). */
QSCK_API void swapSI(void *dest);
QSCK_API void swapLI(void *dest);
QSCK_API void SI2IBM(QELINT16 *dest);
QSCK_API void LI2IBM(QELINT32 *dest);
/* Reverses each 4-byte half of the 8 bytes; the halves stay in place. */
QSCK_API void BI2IBM(QELINT64 *dest);

/* Removes trailing blanks (0x20 only) from a zero-terminated text. */
QSCK_API void trim(char *str);

/* ---- Connections -------------------------------------------------------- */

/* Opens a TCP connection to pzRemoteName (dotted IPv4 or host name) at the
 * port named by ebTpName of pvInfo (number or TCP service).  0: connected,
 * token in pCrrTkn; -950: texts in the holds, record released; -1:
 * connected but the local address was unreadable (no text, still open). */
QSCK_API QELINT32 QSckCnnct(void *pvConnEnv, const char *pzLocalName,
                            const char *pzRemoteName, void *pvInfo);

/* Waits for one incoming connection on the endpoint's shared listener,
 * creating the listener on first use.  0: accepted, token in pCrrTkn;
 * -950: texts in the holds, connection released (and a half-made listener
 * too); -1: accepted but the peer's address was unreadable. */
QSCK_API QELINT32 QSckAccpt(void *pvProtoEnv, void *pvConnEnv, const char *pzLocalName,
                            char *pzRemoteName, void *pvInfo);

/* ---- Transfer ----------------------------------------------------------- */

/* Appends iLen bytes to the send buffer, sending the waiting bytes first
 * when they would not fit; iLen 0 sends what is waiting.  0 or -950. */
QSCK_API QELINT32 QSckSendp(void *pvConnEnv, const void *pvData, QELINT32 iLen);

/* Sends what is waiting, then reads one segment (its 2-byte length, most
 * significant first, counts itself) into pvData and its length into
 * *piLen.  1, or -950 with *piLen 0. */
QSCK_API QELINT32 QSckRecvp(void *pvConnEnv, void *pvData, QELINT32 *piLen);

/* Sends the waiting bytes; the buffer is empty afterwards either way. */
QSCK_API QELINT32 FlushSend(SckConnEnv *pstEnv);

/* Move exactly iLen bytes; the last system call's count, or -950. */
QSCK_API QELINT32 SckSend(SckConnEnv *pstEnv, const void *pvPtr, QELINT32 iLen);
QSCK_API QELINT32 SckRecv(SckConnEnv *pstEnv, void *pvPtr, QELINT32 iLen);

#if defined(QSCK_MODULE_BUILD)
/* Inside the module only: the one writer of fixed texts into the holds.
 * Returns -950. */
QELINT32 SetHolds(SckConnEnv *pstEnv, const char *pzMsg, const char *pzStep);
#endif

#endif /* QSCK_FUN_H */
