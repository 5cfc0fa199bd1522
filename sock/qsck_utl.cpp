/*
 * Utilities of the Native TCP/IP module: failure reporting, the lock and
 * memory wrappers, release of connections and listeners, trimming, byte
 * order, flushing and the transfer loops.
 */
#include "qsck_ver.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

QEL_IDENT(VersionID_CPP_qsck_utl,
          "@(#)  qsck_utl.cpp     $Revision: 1.1 $     $Date:: Dec 23 2026$");

namespace {

/* The module's own texts for the system errors it reports, keyed by the
 * symbolic error so that the table reads the same on any system.  The
 * texts are fixed: they must not vary with the C library or the locale. */
struct ErrText {
    int iErrno;
    const char *pzMsg;
};

const ErrText g_astErrTexts[] = {
    {EWOULDBLOCK, "Operation would block."},
    {ENAMETOOLONG, "File name too long."},
    {ENOTEMPTY, "Directory not empty."},
    {ELOOP, "Too many levels of symbolic links."},
    {ENOTSOCK, "Socket operation on non-socket."},
    {EDESTADDRREQ, "Destination address required."},
    {EMSGSIZE, "Message too long."},
    {EPROTOTYPE, "Protocol wrong type for socket."},
    {ENOPROTOOPT, "Protocol not available."},
    {EPROTONOSUPPORT, "Protocol not supported."},
    {ESOCKTNOSUPPORT, "Socket type not supported."},
    {EOPNOTSUPP, "Operation not supported on socket."},
    {EPFNOSUPPORT, "Protocol family not supported."},
    {EAFNOSUPPORT, "Address family not supported."},
    {EADDRINUSE, "Address already in use."},
    {EADDRNOTAVAIL, "Can not assign requested address."},
    {ENETDOWN, "Network is down."},
    {ENETUNREACH, "Network is unreachable."},
    {ENETRESET, "Network dropped connection on reset."},
    {ECONNABORTED, "Software caused connection abort."},
    {ECONNRESET, "Connection reset by peer."},
    {ENOBUFS, "No buffer space available."},
    {EISCONN, "Socket is already connected."},
    {ENOTCONN, "Socket is not connected."},
    {ESHUTDOWN, "Can not send after socket shutdown."},
    {ETOOMANYREFS, "Too many references: can not splice."},
    {ETIMEDOUT, "Connection timed out."},
    {ECONNREFUSED, "Connection refused."},
    {EHOSTDOWN, "Host is down."},
    {EHOSTUNREACH, "No route to host."},
    {EALREADY, "Operation already in progress."},
    {EINPROGRESS, "Operation now in progress."},
};

const char *ErrTextOf(int iErrno)
{
    for (const ErrText &stRow : g_astErrTexts)
        if (stRow.iErrno == iErrno)
            return stRow.pzMsg;
    return nullptr;
}

/* One system call of a transfer loop: send or receive. */
typedef ssize_t (*TransferFn)(int iSocket, QELUINT8 *pcBuf, size_t ulLen);

ssize_t SendSome(int iSocket, QELUINT8 *pcBuf, size_t ulLen)
{
    /* A peer that has gone away must fail this send, not raise the
     * broken-pipe signal: the default action of that signal would end the
     * host's process, and the module leaves the host's signals alone. */
    return send(iSocket, pcBuf, ulLen, MSG_NOSIGNAL);
}

ssize_t RecvSome(int iSocket, QELUINT8 *pcBuf, size_t ulLen)
{
    return recv(iSocket, pcBuf, ulLen, 0);
}

/* Moves exactly iLen bytes.  Interrupted calls are not retried: they fail
 * like any other error. */
QELINT32 TransferAll(SckConnEnv *pstEnv, TransferFn pfnMove, QELUINT8 *pcBuf, QELINT32 iLen,
                     const char *pzFct, const char *pzPeerGone)
{
    QELINT32 iMoved = 0;
    while (iLen > 0) {
        ssize_t lDone = pfnMove((int)pstEnv->tSocket, pcBuf, (size_t)iLen);
        if (lDone < 0)
            return SocketError(pstEnv, pzFct);
        if (lDone == 0)
            return SetHolds(pstEnv, "Connection reset by peer.", pzPeerGone);
        iMoved = (QELINT32)lDone;
        pcBuf += iMoved;
        iLen -= iMoved;
    }
    return iMoved;
}

void Reverse(QELUINT8 *pcBytes, size_t ulLen)
{
    for (size_t i = 0, j = ulLen - 1; i < j; ++i, --j) {
        QELUINT8 cTmp = pcBytes[i];
        pcBytes[i] = pcBytes[j];
        pcBytes[j] = cTmp;
    }
}

} // namespace

/* ---- Failure reporting -------------------------------------------------- */

QELINT32 SetHolds(SckConnEnv *pstEnv, const char *pzMsg, const char *pzStep)
{
    snprintf(pstEnv->err1hold, sizeof pstEnv->err1hold, "%s", pzMsg);
    snprintf(pstEnv->err2hold, sizeof pstEnv->err2hold, "%s", pzStep);
    return QSCK_FAILED;
}

QSCK_API QELINT32 SocketError(SckConnEnv *pstEnv, const char *pzFct)
{
    const int iErrno = errno; /* before anything can change it */
    const char *pzMsg = ErrTextOf(iErrno);
    if (pzMsg != nullptr)
        snprintf(pstEnv->err1hold, sizeof pstEnv->err1hold, "%s", pzMsg);
    else
        snprintf(pstEnv->err1hold, sizeof pstEnv->err1hold, "%s Returned %d.", pzFct, iErrno);
    snprintf(pstEnv->err2hold, sizeof pstEnv->err2hold, "  %s", pzFct);
    return QSCK_FAILED;
}

/* ---- Lock and memory ---------------------------------------------------- */

QSCK_API void GetSem(void)
{
    (void)QelCritSectEnter(MasterSem);
}

QSCK_API void RelSem(void)
{
    (void)QelCritSectLeave(MasterSem);
}

QSCK_API void *SckMalloc(QELUINT32 size)
{
    void *pvBlock = QelMalloc(size);
    if (pvBlock != nullptr)
        memset(pvBlock, 0, size);
    return pvBlock;
}

QSCK_API void SckFree(void *ptr)
{
    QelFree(ptr);
}

/* ---- Release ------------------------------------------------------------ */

QSCK_API QELINT32 CloseSocketEnv(SckConnEnv *pstEnv)
{
    QELINT32 iResult = QSCK_OK;
    if (QSCK_IS_SOCKET(pstEnv->tSocket)) {
        /* Never retried: on Linux the descriptor is gone even when close
         * reports a failure, and a retry could close someone else's. */
        if (close((int)pstEnv->tSocket) != 0)
            iResult = SocketError(pstEnv, "close");
        pstEnv->tSocket = QSCK_NO_SOCKET;
    }
    if (pstEnv->pvPkt != nullptr) {
        SckFree(pstEnv->pvPkt);
        pstEnv->pvPkt = nullptr;
        pstEnv->iPktLen = 0;
    }
    return iResult;
}

QSCK_API QELINT32 CloseListenEnv(SckProtoEnv *pstProto)
{
    QELINT32 iResult = QSCK_OK;
    if (QSCK_IS_SOCKET(pstProto->tListen)) {
        if (close((int)pstProto->tListen) != 0) {
            SckConnEnv stScratch; /* an endpoint has no holds: the text is dropped */
            iResult = SocketError(&stScratch, "close");
        }
        pstProto->tListen = QSCK_NO_SOCKET;
    }
    pstProto->iAccptCnt = 0;
    return iResult;
}

/* ---- Byte order and text ------------------------------------------------ */

QSCK_API void swapSI(void *dest)
{
    Reverse(static_cast<QELUINT8 *>(dest), 2);
}

QSCK_API void swapLI(void *dest)
{
    Reverse(static_cast<QELUINT8 *>(dest), 4);
}

QSCK_API void SI2IBM(QELINT16 *dest)
{
    swapSI(dest);
}

QSCK_API void LI2IBM(QELINT32 *dest)
{
    swapLI(dest);
}

QSCK_API void BI2IBM(QELINT64 *dest)
{
    QELUINT8 *pcBytes = reinterpret_cast<QELUINT8 *>(dest);
    swapLI(pcBytes);
    swapLI(pcBytes + 4);
}

QSCK_API void trim(char *str)
{
    size_t ulLen = strlen(str);
    while (ulLen > 0 && str[ulLen - 1] == ' ')
        --ulLen;
    str[ulLen] = '\0';
}

/* ---- Flushing and the transfer loops ------------------------------------ */

QSCK_API QELINT32 FlushSend(SckConnEnv *pstEnv)
{
    /* Cleared first: after a failed send the bytes the system did not take
     * are dropped rather than sent twice later. */
    QELINT32 iCount = pstEnv->iPktLen;
    pstEnv->iPktLen = 0;
    QELINT32 iResult = SckSend(pstEnv, pstEnv->pvPkt, iCount);
    return iResult < 0 ? iResult : QSCK_OK;
}

QSCK_API QELINT32 SckSend(SckConnEnv *pstEnv, const void *pvPtr, QELINT32 iLen)
{
    /* The loop only reads through the pointer when it sends. */
    QELUINT8 *pcBuf = static_cast<QELUINT8 *>(const_cast<void *>(pvPtr));
    return TransferAll(pstEnv, SendSome, pcBuf, iLen, "send", "  Send");
}

QSCK_API QELINT32 SckRecv(SckConnEnv *pstEnv, void *pvPtr, QELINT32 iLen)
{
    return TransferAll(pstEnv, RecvSome, static_cast<QELUINT8 *>(pvPtr), iLen, "recv", "  Recv");
}
