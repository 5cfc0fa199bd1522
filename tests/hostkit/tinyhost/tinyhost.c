/*
 * The smallest host: it includes only the host header, links the module,
 * and checks what every host relies on: the version text, the two texts
 * of a refused connect, and one round trip on loopback between a
 * requester and a serving thread, whose correlation tokens must agree.
 * Written in the common part of C and C++, so it is built as both.
 * Exit 0 and one line "tinyhost: ok ..." when all holds.
 */
#include <qelsock.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

/* The serving side: one endpoint, one worker that echoes one segment. */
struct Server {
    SckProtoEnv stProto;
    SckConnEnv stConn;
    ProtoExtraInfo stInfo;
    int iResult;
};

static int Fail(const char *pzWhat, SckConnEnv *pstConn)
{
    char acMsg[QSCK_HOLD_SIZE], acStep[QSCK_HOLD_SIZE];
    QSckError(pstConn, acMsg, acStep);
    printf("tinyhost: %s: \"%s\" \"%s\"\n", pzWhat, acMsg, acStep);
    return 1;
}

static void SetPort(ProtoExtraInfo *pstInfo, const char *pzPort)
{
    memset(pstInfo, 0, sizeof *pstInfo);
    pstInfo->siLenghtofStruct = (QELINT16)sizeof *pstInfo;
    memset(pstInfo->ebTpName, ' ', sizeof pstInfo->ebTpName);
    memcpy(pstInfo->ebTpName, pzPort, strlen(pzPort));
}

static void *Serve(void *pvServer)
{
    struct Server *pstSrv = (struct Server *)pvServer;
    char acRemote[64], acSeg[QSCK_MAX_SEGMENT];
    QELINT32 iLen = 0;
    /* 65536 passes the module's zero test and binds port 0: the system
     * picks a free port. */
    SetPort(&pstSrv->stInfo, "65536");
    pstSrv->iResult = QSckAccpt(&pstSrv->stProto, &pstSrv->stConn, "TINY", acRemote, &pstSrv->stInfo);
    if (pstSrv->iResult != QSCK_OK)
        return NULL;
    pstSrv->iResult = QSckRecvp(&pstSrv->stConn, acSeg, &iLen);
    if (pstSrv->iResult == QSCK_SEGMENT_READ)
        pstSrv->iResult = QSckSendp(&pstSrv->stConn, acSeg, iLen);
    /* The next receive pushes the echo out and then sees the requester go. */
    if (pstSrv->iResult == QSCK_OK)
        (void)QSckRecvp(&pstSrv->stConn, acSeg, &iLen);
    return NULL;
}

/* The listener's port once the worker has made it, read under the master
 * section that the module makes it under; 0 after 10 s without one. */
static int ListenerPort(struct Server *pstSrv)
{
    struct timespec stTick = {0, 10 * 1000 * 1000};
    struct sockaddr_in stAddr;
    socklen_t ulLen = sizeof stAddr;
    int i, bUp = 0;
    QSOCKET tListen = 0;
    for (i = 0; i < 1000 && !bUp; ++i) {
        GetSem();
        bUp = pstSrv->stProto.iAccptCnt != 0;
        tListen = pstSrv->stProto.tListen;
        RelSem();
        if (!bUp)
            nanosleep(&stTick, NULL);
    }
    if (!bUp || getsockname((int)tListen, (struct sockaddr *)&stAddr, &ulLen) != 0)
        return 0;
    return ntohs(stAddr.sin_port);
}

/* Wakes the worker should it still wait for a connection: a listening
 * socket shut down fails every accept waiting on it. */
static void WakeServer(struct Server *pstSrv)
{
    int bUp;
    QSOCKET tListen;
    GetSem();
    bUp = pstSrv->stProto.iAccptCnt != 0;
    tListen = pstSrv->stProto.tListen;
    RelSem();
    if (bUp)
        shutdown((int)tListen, SHUT_RDWR);
}

/* A loopback port on which nothing listens: bound by the system, then
 * given back. */
static int ClosedPort(void)
{
    struct sockaddr_in stAddr;
    socklen_t ulLen = sizeof stAddr;
    int iFd = socket(AF_INET, SOCK_STREAM, 0), iPort = 0;
    memset(&stAddr, 0, sizeof stAddr);
    stAddr.sin_family = AF_INET;
    stAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(iFd, (struct sockaddr *)&stAddr, sizeof stAddr) == 0 &&
        getsockname(iFd, (struct sockaddr *)&stAddr, &ulLen) == 0)
        iPort = ntohs(stAddr.sin_port);
    close(iFd);
    return iPort;
}

static int CheckVersion(void)
{
    char acVer[QSCK_VERSION_SIZE];
    memset(acVer, 'x', sizeof acVer);
    GetVer(acVer, sizeof acVer);
    if (acVer[QSCK_VERSION_SIZE - 1] != '\0' || strncmp(acVer, "Native TCP/IP   ", 16) != 0) {
        printf("tinyhost: version text \"%.33s\"\n", acVer);
        return 1;
    }
    return 0;
}

static int CheckRefused(void)
{
    SckConnEnv stConn;
    ProtoExtraInfo stInfo;
    char acPort[8], acMsg[QSCK_HOLD_SIZE], acStep[QSCK_HOLD_SIZE];
    QELINT32 iRc;
    memset(&stConn, 0, sizeof stConn);
    snprintf(acPort, sizeof acPort, "%d", ClosedPort());
    SetPort(&stInfo, acPort);
    iRc = QSckCnnct(&stConn, "TINY", "127.0.0.1", &stInfo);
    QSckError(&stConn, acMsg, acStep);
    if (iRc != QSCK_FAILED || strcmp(acMsg, "Connection refused.") != 0 ||
        strcmp(acStep, "  Connect") != 0) {
        printf("tinyhost: connect to closed port %s: %d \"%s\" \"%s\"\n", acPort, (int)iRc, acMsg,
               acStep);
        return 1;
    }
    return 0;
}

/* Connects, sends a segment in three pieces and reads the echo. */
static int RoundTrip(int iPort, SckConnEnv *pstConn, ProtoExtraInfo *pstInfo)
{
    static const char acSeg[12] = {0, 12, 't', 'i', 'n', 'y', 'h', 'o', 's', 't', '!', '!'};
    char acPort[8], acReply[QSCK_MAX_SEGMENT];
    struct timeval stWait = {10, 0};
    QELINT32 iLen = 0;
    snprintf(acPort, sizeof acPort, "%d", iPort);
    SetPort(pstInfo, acPort);
    if (QSckCnnct(pstConn, "TINY", "127.0.0.1", pstInfo) != QSCK_OK)
        return Fail("connect", pstConn);
    /* The module waits without limit; this host does not. */
    setsockopt((int)pstConn->tSocket, SOL_SOCKET, SO_RCVTIMEO, &stWait, sizeof stWait);
    if (QSckSendp(pstConn, acSeg, 2) != QSCK_OK || QSckSendp(pstConn, acSeg + 2, 4) != QSCK_OK ||
        QSckSendp(pstConn, acSeg + 6, 6) != QSCK_OK)
        return Fail("send", pstConn);
    if (QSckRecvp(pstConn, acReply, &iLen) != QSCK_SEGMENT_READ)
        return Fail("receive", pstConn);
    if (iLen != (QELINT32)sizeof acSeg || memcmp(acReply, acSeg, sizeof acSeg) != 0) {
        printf("tinyhost: echo of %d bytes differs\n", (int)iLen);
        return 1;
    }
    return 0;
}

static int CheckRoundTrip(char *pcToken)
{
    static struct Server stSrv; /* zeroed, as the records must start */
    SckConnEnv stConn;
    ProtoExtraInfo stInfo;
    pthread_t hThread;
    int iPort, iRc = 1;
    memset(&stConn, 0, sizeof stConn);
    if (pthread_create(&hThread, NULL, Serve, &stSrv) != 0)
        return 1;
    iPort = ListenerPort(&stSrv);
    if (iPort != 0)
        iRc = RoundTrip(iPort, &stConn, &stInfo);
    (void)QSckClose(NULL, &stConn);
    if (iRc != 0)
        WakeServer(&stSrv);
    pthread_join(hThread, NULL);
    if (iRc == 0 && (stSrv.iResult < 0 || strcmp(stSrv.stInfo.pCrrTkn, stInfo.pCrrTkn) != 0 ||
                     stInfo.siCrrLen != QSCK_TOKEN_LEN)) {
        printf("tinyhost: tokens \"%s\" and \"%s\", worker result %d\n", stInfo.pCrrTkn,
               stSrv.stInfo.pCrrTkn, stSrv.iResult);
        iRc = 1;
    }
    strcpy(pcToken, stInfo.pCrrTkn);
    (void)QSckClose(&stSrv.stProto, &stSrv.stConn);
    return iRc;
}

int main(void)
{
    char acVer[QSCK_VERSION_SIZE], acToken[QSCK_CRRTKN_SIZE];
    if (CheckVersion() != 0 || CheckRefused() != 0 || CheckRoundTrip(acToken) != 0)
        return 1;
    GetVer(acVer, sizeof acVer);
    printf("tinyhost: ok: \"%s\", refused connect reported, round trip with token %s\n", acVer,
           acToken);
    QSckShutdown();
    return 0;
}
