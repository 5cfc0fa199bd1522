/*
 * Connections of the Native TCP/IP module: outbound connect, inbound
 * accept through the endpoint's shared listener, transfer, release, error
 * and version entry points.
 */
#include "qsck_ver.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "qelsglob.h"

QEL_IDENT(VersionID_CPP_qelsock,
          "@(#)  qelsock.cpp     $Revision: 1.1 $     $Date:: Dec 23 2026$");

namespace {

/* ---- Start-up ----------------------------------------------------------- */

void RunFirstStartup(void)
{
    g_bFirstTIme = 1;
    (void)QSckStartup(); /* a failure is seen by no one; the caller goes on */
}

void FirstUseStartup(void)
{
    (void)pthread_once(&g_stFirstUse, RunFirstStartup);
}

/* ---- Name checks -------------------------------------------------------- */

/* 1 when every character is a decimal digit (an empty text included). */
int ValidPortNum(const char *pzPort)
{
    for (; *pzPort != '\0'; ++pzPort)
        if (!isdigit((unsigned char)*pzPort))
            return 0;
    return 1;
}

/* 1 when every character is a decimal digit or a full stop (an empty text
 * included). */
int ValidDottedIpAddress(const char *pzServiceAddr)
{
    for (; *pzServiceAddr != '\0'; ++pzServiceAddr)
        if (!isdigit((unsigned char)*pzServiceAddr) && *pzServiceAddr != '.')
            return 0;
    return 1;
}

/* ---- Record helpers ----------------------------------------------------- */

void ClearHolds(SckConnEnv *pstEnv)
{
    pstEnv->err1hold[0] = '\0';
    pstEnv->err2hold[0] = '\0';
}

/* The field has room for 9 characters; a longer name is cut, never spilled
 * into the fields behind it. */
void CopySrvName(ProtoExtraInfo *pstInfo, const char *pzLocalName)
{
    size_t ulLen = strnlen(pzLocalName, sizeof pstInfo->pzSrvName - 1);
    memcpy(pstInfo->pzSrvName, pzLocalName, ulLen);
    pstInfo->pzSrvName[ulLen] = '\0';
}

bool HasConnection(const SckConnEnv *pstEnv)
{
    return QSCK_IS_SOCKET(pstEnv->tSocket) && pstEnv->pvPkt != nullptr;
}

QELINT32 AllocPacket(SckConnEnv *pstEnv)
{
    pstEnv->pvPkt = static_cast<QELUINT8 *>(SckMalloc(QSCK_PKT_SIZE));
    if (pstEnv->pvPkt == nullptr)
        return SetHolds(pstEnv, "No buffer space available.", "  Connect");
    return QSCK_OK;
}

/* ---- Sockets ------------------------------------------------------------ */

/* Descriptor 0 means "no socket" in the records: a socket the system hands
 * out as 0 (the host has closed its standard input) could be neither used
 * nor closed through them, so it moves to another number.  -1 with errno
 * set when no other number is free. */
int AwayFromZero(int iFd)
{
    if (iFd != 0)
        return iFd;
    const int iMoved = fcntl(0, F_DUPFD, 1);
    const int iErrno = errno;
    (void)close(0);
    errno = iErrno;
    return iMoved;
}

/* A TCP/IPv4 socket into *ptSocket; a failure leaves all-ones there. */
QELINT32 CreateSocket(SckConnEnv *pstEnv, QSOCKET *ptSocket)
{
    *ptSocket = (QSOCKET)AwayFromZero(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    if (*ptSocket == QSCK_BAD_SOCKET)
        return SocketError(pstEnv, "Socket");
    return QSCK_OK;
}

/* Keep-alive on, and the system's buffers sized like the module's. */
QELINT32 SetSocketOptions(SckConnEnv *pstEnv, QSOCKET tSocket)
{
    static const struct {
        int iName;
        int iValue;
    } astOptions[] = {
        {SO_KEEPALIVE, 1},
        {SO_RCVBUF, QSCK_PKT_SIZE},
        {SO_SNDBUF, QSCK_PKT_SIZE},
    };
    for (const auto &stOpt : astOptions) {
        QELINT32 iValue = stOpt.iValue;
        if (setsockopt((int)tSocket, SOL_SOCKET, stOpt.iName, &iValue, sizeof iValue) == -1)
            return SocketError(pstEnv, "Setsockopt");
    }
    return QSCK_OK;
}

/* The bind to port 0 before a connect cannot know the destination, so the
 * system would reserve a port that no socket towards any server uses.
 * Asked to, it leaves the choice to the connect, which needs a port free
 * only towards that one server.  A system that does not know the request
 * binds as before; nothing of its failure is seen, errno included. */
void PortAtConnect(QSOCKET tSocket)
{
    const int iErrno = errno;
    QELINT32 iOn = 1;
    (void)setsockopt((int)tSocket, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &iOn, sizeof iOn);
    errno = iErrno;
}

struct sockaddr_in InetAddress(QELUINT32 ulAddrNet, QELUINT16 usPortNet)
{
    struct sockaddr_in stSockAddr;
    memset(&stSockAddr, 0, sizeof stSockAddr);
    stSockAddr.sin_family = AF_INET;
    stSockAddr.sin_addr.s_addr = ulAddrNet;
    stSockAddr.sin_port = usPortNet;
    return stSockAddr;
}

/* The correlation token: the requesting end's address and port as
 * "%8.8X.%4.4X".  The port is formatted unsigned, so ports from 32768 up
 * still give 4 digits. */
void StoreToken(ProtoExtraInfo *pstInfo, const struct sockaddr_in *pstSockAddr)
{
    QELINT32 ulAddr;
    QELINT16 usPort;
    memcpy(&ulAddr, &pstSockAddr->sin_addr.s_addr, sizeof ulAddr);
    memcpy(&usPort, &pstSockAddr->sin_port, sizeof usPort);
    LI2IBM(&ulAddr);
    SI2IBM(&usPort);
    snprintf(pstInfo->pCrrTkn, sizeof pstInfo->pCrrTkn, "%8.8X.%4.4X", (unsigned)(QELUINT32)ulAddr,
             (unsigned)(QELUINT16)usPort);
    pstInfo->siCrrLen = QSCK_TOKEN_LEN;
}

/* ---- Port text and lookups ---------------------------------------------- */

/* ebTpName need not be terminated: at most its first 63 bytes count, and
 * trailing blanks go. */
void ReadPortText(const ProtoExtraInfo *pstInfo, char *pcPort)
{
    memcpy(pcPort, pstInfo->ebTpName, QSCK_TPNAME_SIZE);
    pcPort[QSCK_TPNAME_SIZE - 1] = '\0';
    trim(pcPort);
}

/* Runs a reentrant lookup with a work buffer, growing the buffer while the
 * lookup says it is too small.  The lookup returns 0 or an error number. */
template <typename Lookup> int WithLookupBuffer(Lookup fnLookup)
{
    char acStack[4096];
    int iRc = fnLookup(acStack, sizeof acStack);
    for (QELUINT32 ulSize = 2 * sizeof acStack; iRc == ERANGE && ulSize <= (1u << 20); ulSize *= 2) {
        char *pcHeap = static_cast<char *>(SckMalloc(ulSize));
        if (pcHeap == nullptr)
            return ENOMEM;
        iRc = fnLookup(pcHeap, ulSize);
        SckFree(pcHeap);
    }
    return iRc;
}

/* The TCP port of a service, in network order; false when there is none.
 * Every caller gets its own result, whatever other threads look up. */
bool LookupService(const char *pzName, QELUINT16 *pusPortNet)
{
    bool bFound = false;
    (void)WithLookupBuffer([&](char *pcBuf, size_t ulLen) {
        struct servent stServ;
        struct servent *pstServ = nullptr;
        int iRc = getservbyname_r(pzName, "tcp", &stServ, pcBuf, ulLen, &pstServ);
        if (iRc == 0 && pstServ != nullptr) {
            *pusPortNet = (QELUINT16)pstServ->s_port;
            bFound = true;
        }
        return iRc;
    });
    return bFound;
}

/* The first IPv4 address of a host, in network order; false when the
 * resolver has none. */
bool LookupHost(const char *pzName, QELUINT32 *pulAddrNet)
{
    bool bFound = false;
    (void)WithLookupBuffer([&](char *pcBuf, size_t ulLen) {
        struct hostent stHost;
        struct hostent *pstHost = nullptr;
        int iHErr = 0;
        int iRc = gethostbyname_r(pzName, &stHost, pcBuf, ulLen, &pstHost, &iHErr);
        if (iRc == 0 && pstHost != nullptr && pstHost->h_addrtype == AF_INET &&
            pstHost->h_addr_list[0] != nullptr) {
            memcpy(pulAddrNet, pstHost->h_addr_list[0], sizeof *pulAddrNet);
            bFound = true;
        }
        return iRc;
    });
    return bFound;
}

/* The decimal value of a port text, read as atoi reads it (leading white
 * space, an optional sign, digits up to the first other character), with
 * a value beyond the int range held at its nearest end and ERANGE left in
 * errno, as the 32-bit C library does.  The 64-bit one wraps instead, so
 * the same text would name another port there. */
int PortTextValue(const char *pzPort)
{
    const long long llValue = strtoll(pzPort, nullptr, 10);
    if (llValue > INT_MAX) {
        errno = ERANGE;
        return INT_MAX;
    }
    if (llValue < INT_MIN) {
        errno = ERANGE;
        return INT_MIN;
    }
    return (int)llValue;
}

/* Requesting side: digits are a port number, anything else a service. */
QELINT32 RequesterPort(SckConnEnv *pstEnv, const char *pzPort, QELUINT16 *pusPortNet)
{
    if (ValidPortNum(pzPort)) {
        *pusPortNet = htons((QELUINT16)PortTextValue(pzPort));
        return QSCK_OK;
    }
    if (!LookupService(pzPort, pusPortNet))
        return SocketError(pstEnv, "Getservbyname");
    return QSCK_OK;
}

/* Serving side: a service first, then the text's decimal value, which must
 * not be 0 (tested before it is cut to 16 bits). */
QELINT32 ListenerPort(SckConnEnv *pstEnv, const char *pzPort, QELUINT16 *pusPortNet)
{
    if (LookupService(pzPort, pusPortNet))
        return QSCK_OK;
    int iValue = PortTextValue(pzPort);
    if (iValue == 0)
        return SocketError(pstEnv, "Getservbyname");
    *pusPortNet = htons((QELUINT16)iValue);
    return QSCK_OK;
}

/* A dotted IPv4 address is converted numerically (all-ones, the
 * conversion's failure value, fails); anything else goes to the resolver. */
QELINT32 ServerAddress(SckConnEnv *pstEnv, const char *pzRemoteName, QELUINT32 *pulAddrNet)
{
    if (ValidDottedIpAddress(pzRemoteName)) {
        *pulAddrNet = inet_addr(pzRemoteName);
        if (*pulAddrNet == INADDR_NONE)
            return SocketError(pstEnv, "Gethostbynumber");
        return QSCK_OK;
    }
    if (!LookupHost(pzRemoteName, pulAddrNet))
        return SocketError(pstEnv, "Gethostbyname");
    return QSCK_OK;
}

/* ---- Connect and accept ------------------------------------------------- */

/* Everything of a connect that can fail with text, in order; the caller
 * releases the record after a failure. */
QELINT32 OpenConnection(SckConnEnv *pstEnv, const char *pzRemoteName, const ProtoExtraInfo *pstInfo)
{
    QELINT32 iResult = AllocPacket(pstEnv);
    if (iResult == QSCK_OK)
        iResult = CreateSocket(pstEnv, &pstEnv->tSocket);
    if (iResult == QSCK_OK)
        iResult = SetSocketOptions(pstEnv, pstEnv->tSocket);
    if (iResult == QSCK_OK) {
        PortAtConnect(pstEnv->tSocket);
        struct sockaddr_in stLocal = InetAddress(htonl(INADDR_ANY), 0);
        if (bind((int)pstEnv->tSocket, (struct sockaddr *)&stLocal, sizeof stLocal) == -1)
            iResult = SocketError(pstEnv, "Bind");
    }
    char acPort[QSCK_TPNAME_SIZE];
    QELUINT16 usPortNet = 0;
    QELUINT32 ulAddrNet = 0;
    if (iResult == QSCK_OK) {
        ReadPortText(pstInfo, acPort);
        iResult = RequesterPort(pstEnv, acPort, &usPortNet);
    }
    if (iResult == QSCK_OK)
        iResult = ServerAddress(pstEnv, pzRemoteName, &ulAddrNet);
    if (iResult == QSCK_OK) {
        struct sockaddr_in stServer = InetAddress(ulAddrNet, usPortNet);
        if (connect((int)pstEnv->tSocket, (struct sockaddr *)&stServer, sizeof stServer) == -1)
            iResult = SocketError(pstEnv, "Connect");
    }
    return iResult;
}

/* Makes the endpoint's listening socket; called with the master section
 * held.  The caller releases the half-made listener after a failure. */
QELINT32 OpenListener(SckProtoEnv *pstProto, SckConnEnv *pstEnv, const ProtoExtraInfo *pstInfo)
{
    QELINT32 iResult = CreateSocket(pstEnv, &pstProto->tListen);
    if (iResult == QSCK_OK)
        iResult = SetSocketOptions(pstEnv, pstProto->tListen);
    char acPort[QSCK_TPNAME_SIZE];
    QELUINT16 usPortNet = 0;
    if (iResult == QSCK_OK) {
        ReadPortText(pstInfo, acPort);
        iResult = ListenerPort(pstEnv, acPort, &usPortNet);
    }
    if (iResult == QSCK_OK) {
        struct sockaddr_in stLocal = InetAddress(htonl(INADDR_ANY), usPortNet);
        if (bind((int)pstProto->tListen, (struct sockaddr *)&stLocal, sizeof stLocal) != 0)
            iResult = SocketError(pstEnv, "Bind");
    }
    /* The system's largest backlog, not a handful: a burst of requesters
     * beyond the accept queue would otherwise be reset by the kernel after
     * their handshake, while they believe they are connected. */
    if (iResult == QSCK_OK) {
        if (listen((int)pstProto->tListen, SOMAXCONN) == -1)
            iResult = SocketError(pstEnv, "Listen");
        else
            pstProto->iAccptCnt += 1;
    }
    return iResult;
}

} // namespace

/* ---- Entry points ------------------------------------------------------- */

QSCK_API void GetVer(char *pcVer, QELINT32 iLen)
{
    static const char acVersion[QSCK_VERSION_SIZE] = QSCK_VERSION_TEXT;
    if (iLen >= QSCK_VERSION_SIZE) {
        memcpy(pcVer, acVersion, sizeof acVersion);
    } else if (iLen > 0) {
        memcpy(pcVer, acVersion, (size_t)iLen - 1);
        pcVer[iLen - 1] = '\0';
    }
}

QSCK_API void QSckError(void *pvConnEnv, char *pzErr1, char *pzErr2)
{
    SckConnEnv *pstEnv = static_cast<SckConnEnv *>(pvConnEnv);
    snprintf(pzErr1, QSCK_HOLD_SIZE, "%s", pstEnv->err1hold);
    pstEnv->err1hold[0] = '\0';
    snprintf(pzErr2, QSCK_HOLD_SIZE, "%s", pstEnv->err2hold);
    pstEnv->err2hold[0] = '\0';
}

QSCK_API QELINT32 QSckClose(void *pvProtoEnv, void *pvConnEnv)
{
    QELINT32 iResult = QSCK_OK;
    if (pvConnEnv != nullptr)
        iResult = CloseSocketEnv(static_cast<SckConnEnv *>(pvConnEnv));
    if (pvProtoEnv != nullptr)
        iResult = CloseListenEnv(static_cast<SckProtoEnv *>(pvProtoEnv));
    return iResult;
}

QSCK_API QELINT32 QSckCnnct(void *pvConnEnv, const char *pzLocalName, const char *pzRemoteName,
                            void *pvInfo)
{
    SckConnEnv *pstEnv = static_cast<SckConnEnv *>(pvConnEnv);
    ProtoExtraInfo *pstInfo = static_cast<ProtoExtraInfo *>(pvInfo);

    FirstUseStartup();
    CopySrvName(pstInfo, pzLocalName);
    ClearHolds(pstEnv);
    pstEnv->iPktLen = 0;

    QELINT32 iResult = OpenConnection(pstEnv, pzRemoteName, pstInfo);
    if (iResult < 0) {
        (void)CloseSocketEnv(pstEnv);
        return iResult;
    }

    struct sockaddr_in stLocal;
    socklen_t ulAddrLen = sizeof stLocal;
    if (getsockname((int)pstEnv->tSocket, (struct sockaddr *)&stLocal, &ulAddrLen) != 0)
        return QSCK_NO_TEXT;
    StoreToken(pstInfo, &stLocal);
    return QSCK_OK;
}

QSCK_API QELINT32 QSckAccpt(void *pvProtoEnv, void *pvConnEnv, const char *pzLocalName,
                            char *pzRemoteName, void *pvInfo)
{
    SckProtoEnv *pstProto = static_cast<SckProtoEnv *>(pvProtoEnv);
    SckConnEnv *pstEnv = static_cast<SckConnEnv *>(pvConnEnv);
    ProtoExtraInfo *pstInfo = static_cast<ProtoExtraInfo *>(pvInfo);

    FirstUseStartup();
    bool bHeld = false;
    ClearHolds(pstEnv);
    pstEnv->iPktLen = 0;

    QELINT32 iResult = AllocPacket(pstEnv);
    if (iResult == QSCK_OK) {
        /* Checking for the listener and making it are one critical region,
         * so one thread makes it and the others find it made. */
        GetSem();
        bHeld = true;
        if (pstProto->iAccptCnt == 0)
            iResult = OpenListener(pstProto, pstEnv, pstInfo);
    }
    if (iResult == QSCK_OK) {
        RelSem();
        bHeld = false;
        /* Outside the section: any number of threads wait here at once. */
        pstEnv->tSocket = (QSOCKET)AwayFromZero(accept((int)pstProto->tListen, nullptr, nullptr));
        if (pstEnv->tSocket == QSCK_BAD_SOCKET) {
            iResult = SocketError(pstEnv, "Accept");
        } else {
            strcpy(pzRemoteName, pzLocalName);
            CopySrvName(pstInfo, pzLocalName);
        }
    }
    if (iResult < 0) {
        if (bHeld) {
            (void)CloseListenEnv(pstProto);
            RelSem();
        }
        (void)CloseSocketEnv(pstEnv);
        return iResult;
    }

    struct sockaddr_in stPeer;
    socklen_t ulAddrLen = sizeof stPeer;
    if (getpeername((int)pstEnv->tSocket, (struct sockaddr *)&stPeer, &ulAddrLen) != 0)
        return QSCK_NO_TEXT;
    StoreToken(pstInfo, &stPeer);
    return QSCK_OK;
}

QSCK_API QELINT32 QSckSendp(void *pvConnEnv, const void *pvData, QELINT32 iLen)
{
    SckConnEnv *pstEnv = static_cast<SckConnEnv *>(pvConnEnv);
    if (!HasConnection(pstEnv))
        return SetHolds(pstEnv, "Socket is not connected.", "  Send");
    if (iLen < 0)
        return SetHolds(pstEnv, "Invalid send length.", "  Send");

    QELINT32 iResult = QSCK_OK;
    if (iLen == 0 || (QELUINT32)iLen + (QELUINT32)pstEnv->iPktLen > QSCK_PKT_SIZE) {
        iResult = FlushSend(pstEnv);
        if (iLen == 0 || iResult < 0)
            return iResult;
    }
    /* A chunk larger than the whole buffer goes out directly, behind the
     * bytes just flushed, so nothing overflows and the order is kept. */
    if (iLen > QSCK_PKT_SIZE) {
        iResult = SckSend(pstEnv, pvData, iLen);
        return iResult < 0 ? iResult : QSCK_OK;
    }
    memcpy(pstEnv->pvPkt + pstEnv->iPktLen, pvData, (size_t)iLen);
    pstEnv->iPktLen += iLen;
    return iResult;
}

QSCK_API QELINT32 QSckRecvp(void *pvConnEnv, void *pvData, QELINT32 *piLen)
{
    SckConnEnv *pstEnv = static_cast<SckConnEnv *>(pvConnEnv);
    QELUINT8 *pcData = static_cast<QELUINT8 *>(pvData);

    *piLen = 0;
    if (!HasConnection(pstEnv))
        return SetHolds(pstEnv, "Socket is not connected.", "  Recv");
    QELINT32 iResult;
    if (pstEnv->iPktLen > 0 && (iResult = FlushSend(pstEnv)) < 0)
        return iResult;
    if ((iResult = SckRecv(pstEnv, pcData, 2)) < 0)
        return iResult;

    /* The length is read from a copy; the bytes in pvData stay as received. */
    QELINT16 siLen;
    memcpy(&siLen, pcData, sizeof siLen);
    SI2IBM(&siLen);
    const QELINT32 iSegLen = (QELUINT16)siLen;
    if (iSegLen > 2 && (iResult = SckRecv(pstEnv, pcData + 2, iSegLen - 2)) < 0)
        return iResult;
    *piLen += iSegLen;
    return QSCK_SEGMENT_READ;
}
