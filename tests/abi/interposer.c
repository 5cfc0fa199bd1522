/*
 * A host that defines its own functions under the names of the module's
 * exported helpers, as database code bases often do (a trim(), a
 * GetSem(), a SckMalloc() of their own), and exports them.  The module's
 * own calls must still reach the module's definitions: each host function
 * here only records that it was called, so any call that lands here is
 * counted, and a run that counts one fails.
 *
 * Built twice: linked against the module, and (QEL_DLOPEN) loading it
 * with dlopen, both with the host's symbols global (-rdynamic).  The run:
 * a listener made by an accepting thread, a connect to it, a request
 * gathered from small sends, the echo received as one segment, equal
 * tokens at both ends, a refused connect's two texts, and the release of
 * everything.  The linked form also checks that the host and the module
 * share the two exported data objects.
 */
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "qelsock.h"

/* ---- The host's own functions under the module's names ------------------ */

enum {
    kQSckStartup, kGetSem, kRelSem, kSckMalloc, kSckFree, kSocketError,
    kCloseSocketEnv, kCloseListenEnv, kTrim, kSwapLI, kSwapSI, kSI2IBM,
    kLI2IBM, kBI2IBM, kFlushSend, kSckSend, kSckRecv, kHostFunctions
};
static const char *const g_apzHostNames[kHostFunctions] = {
    "QSckStartup", "GetSem", "RelSem", "SckMalloc", "SckFree", "SocketError",
    "CloseSocketEnv", "CloseListenEnv", "trim", "swapLI", "swapSI", "SI2IBM",
    "LI2IBM", "BI2IBM", "FlushSend", "SckSend", "SckRecv",
};
static volatile int g_aiHostCalls[kHostFunctions];

#define HOST_CALLED(i) __atomic_add_fetch(&g_aiHostCalls[i], 1, __ATOMIC_RELAXED)

QELINT32 QSckStartup(void) { HOST_CALLED(kQSckStartup); return 1; }
void GetSem(void) { HOST_CALLED(kGetSem); }
void RelSem(void) { HOST_CALLED(kRelSem); }
void *SckMalloc(QELUINT32 size) { (void)size; HOST_CALLED(kSckMalloc); return NULL; }
void SckFree(void *ptr) { (void)ptr; HOST_CALLED(kSckFree); }
QELINT32 SocketError(SckConnEnv *pstEnv, const char *pzFct)
{
    (void)pstEnv; (void)pzFct; HOST_CALLED(kSocketError); return 0;
}
QELINT32 CloseSocketEnv(SckConnEnv *pstEnv) { (void)pstEnv; HOST_CALLED(kCloseSocketEnv); return 0; }
QELINT32 CloseListenEnv(SckProtoEnv *pstProto) { (void)pstProto; HOST_CALLED(kCloseListenEnv); return 0; }
void trim(char *str) { (void)str; HOST_CALLED(kTrim); }
void swapLI(void *dest) { (void)dest; HOST_CALLED(kSwapLI); }
void swapSI(void *dest) { (void)dest; HOST_CALLED(kSwapSI); }
void SI2IBM(QELINT16 *dest) { (void)dest; HOST_CALLED(kSI2IBM); }
void LI2IBM(QELINT32 *dest) { (void)dest; HOST_CALLED(kLI2IBM); }
void BI2IBM(QELINT64 *dest) { (void)dest; HOST_CALLED(kBI2IBM); }
QELINT32 FlushSend(SckConnEnv *pstEnv) { (void)pstEnv; HOST_CALLED(kFlushSend); return 0; }
QELINT32 SckSend(SckConnEnv *pstEnv, const void *pvPtr, QELINT32 iLen)
{
    (void)pstEnv; (void)pvPtr; (void)iLen; HOST_CALLED(kSckSend); return 0;
}
QELINT32 SckRecv(SckConnEnv *pstEnv, void *pvPtr, QELINT32 iLen)
{
    (void)pstEnv; (void)pvPtr; (void)iLen; HOST_CALLED(kSckRecv); return 0;
}

/* ---- The module's entry points ------------------------------------------ */

struct Module {
    QELINT32 (*Cnnct)(void *, const char *, const char *, void *);
    QELINT32 (*Accpt)(void *, void *, const char *, char *, void *);
    QELINT32 (*Sendp)(void *, const void *, QELINT32);
    QELINT32 (*Recvp)(void *, void *, QELINT32 *);
    QELINT32 (*Close)(void *, void *);
    void (*Error)(void *, char *, char *);
    void (*GetSem)(void); /* the module's own */
    void (*RelSem)(void);
};
static struct Module g_stMod;

static int Fail(const char *pzWhat)
{
    fprintf(stderr, "interposer: %s\n", pzWhat);
    return 1;
}

#if defined(QEL_DLOPEN)
#define QEL_FORM "dlopen"
static void *Symbol(void *pvLib, const char *pzName)
{
    void *pv = dlsym(pvLib, pzName);
    if (pv == NULL) {
        fprintf(stderr, "interposer: no %s in the module: %s\n", pzName, dlerror());
        exit(1);
    }
    return pv;
}

static int LoadModule(void)
{
    void *pvLib = dlopen(QSCK_LIBRARY_NAME, RTLD_NOW | RTLD_GLOBAL);
    if (pvLib == NULL)
        return Fail(dlerror());
    /* The casts from an object pointer are the documented way of dlsym. */
    *(void **)&g_stMod.Cnnct = Symbol(pvLib, "QSckCnnct");
    *(void **)&g_stMod.Accpt = Symbol(pvLib, "QSckAccpt");
    *(void **)&g_stMod.Sendp = Symbol(pvLib, "QSckSendp");
    *(void **)&g_stMod.Recvp = Symbol(pvLib, "QSckRecvp");
    *(void **)&g_stMod.Close = Symbol(pvLib, "QSckClose");
    *(void **)&g_stMod.Error = Symbol(pvLib, "QSckError");
    *(void **)&g_stMod.GetSem = Symbol(pvLib, "GetSem");
    *(void **)&g_stMod.RelSem = Symbol(pvLib, "RelSem");
    return 0;
}

#else
#define QEL_FORM "linked"
static int LoadModule(void)
{
    g_stMod.Cnnct = QSckCnnct;
    g_stMod.Accpt = QSckAccpt;
    g_stMod.Sendp = QSckSendp;
    g_stMod.Recvp = QSckRecvp;
    g_stMod.Close = QSckClose;
    g_stMod.Error = QSckError;
    /* GetSem and RelSem are the host's own here: the module's come from
     * the module's handle. */
    void *pvLib = dlopen(QSCK_LIBRARY_NAME, RTLD_NOW | RTLD_NOLOAD);
    if (pvLib == NULL)
        return Fail(dlerror());
    *(void **)&g_stMod.GetSem = dlsym(pvLib, "GetSem");
    *(void **)&g_stMod.RelSem = dlsym(pvLib, "RelSem");
    if (g_stMod.GetSem == NULL || g_stMod.RelSem == NULL || (void *)g_stMod.GetSem == (void *)GetSem)
        return Fail("the module's own GetSem and RelSem are not to be found");
    return 0;
}

/* The host and the module see one MasterSem and one stMasterSem: the
 * handle points to the storage the host sees, and the module's own enter
 * and leave change that very word. */
static int CheckSharedData(void)
{
    if (MasterSem != &stMasterSem)
        return Fail("MasterSem does not point to the host's stMasterSem");
    if (stMasterSem != 0)
        return Fail("the master section is held at rest");
    g_stMod.GetSem();
    const QELCRITSECT iHeld = stMasterSem;
    g_stMod.RelSem();
    if (iHeld == 0 || stMasterSem != 0)
        return Fail("the module's enter and leave do not act on the host's stMasterSem");
    return 0;
}
#endif

/* ---- The run ------------------------------------------------------------ */

struct Server {
    SckProtoEnv stProto;
    SckConnEnv stEnv;
    ProtoExtraInfo stInfo;
    char acRemote[64];
    int iResult; /* of the accept, then of the echo */
};

static void SetPort(ProtoExtraInfo *pstInfo, const char *pzPort)
{
    memset(pstInfo->ebTpName, ' ', sizeof pstInfo->ebTpName);
    memcpy(pstInfo->ebTpName, pzPort, strlen(pzPort));
}

/* Accepts one connection and echoes one segment back in two pieces. */
static void *Serve(void *pvServer)
{
    struct Server *pstSrv = (struct Server *)pvServer;
    pstSrv->iResult = g_stMod.Accpt(&pstSrv->stProto, &pstSrv->stEnv, "SRV", pstSrv->acRemote,
                                    &pstSrv->stInfo);
    if (pstSrv->iResult != 0)
        return NULL;
    static QELUINT8 acSeg[65535];
    QELINT32 iLen = 0;
    if (g_stMod.Recvp(&pstSrv->stEnv, acSeg, &iLen) != 1 || iLen < 4 ||
        g_stMod.Sendp(&pstSrv->stEnv, acSeg, 3) != 0 ||
        g_stMod.Sendp(&pstSrv->stEnv, acSeg + 3, iLen - 3) != 0 ||
        g_stMod.Sendp(&pstSrv->stEnv, NULL, 0) != 0)
        pstSrv->iResult = -2;
    return NULL;
}

/* The port of the listener the accepting thread makes.  The module writes
 * the endpoint's record under the master section, so it is read there. */
static int ListenerPort(const SckProtoEnv *pstProto)
{
    for (int i = 0; i < 1000; ++i) { /* 10 s at most */
        g_stMod.GetSem();
        const int iMade = pstProto->iAccptCnt == 1;
        const QSOCKET tListen = pstProto->tListen;
        g_stMod.RelSem();
        if (iMade) {
            struct sockaddr_in stAddr;
            socklen_t ulLen = sizeof stAddr;
            if (getsockname((int)tListen, (struct sockaddr *)&stAddr, &ulLen) == 0)
                return ntohs(stAddr.sin_port);
        }
        struct timespec stNap = {0, 10 * 1000 * 1000};
        nanosleep(&stNap, NULL);
    }
    return -1;
}

/* A loopback port nobody listens on. */
static int ClosedPort(void)
{
    int iFd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in stAddr;
    memset(&stAddr, 0, sizeof stAddr);
    stAddr.sin_family = AF_INET;
    stAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t ulLen = sizeof stAddr;
    int iPort = -1;
    if (bind(iFd, (struct sockaddr *)&stAddr, sizeof stAddr) == 0 &&
        getsockname(iFd, (struct sockaddr *)&stAddr, &ulLen) == 0)
        iPort = ntohs(stAddr.sin_port);
    close(iFd);
    return iPort;
}

static int Run(void)
{
    static struct Server stSrv; /* zeroed, as the module wants its records */
    SetPort(&stSrv.stInfo, "65536"); /* the system picks the listening port */
    pthread_t stThread;
    if (pthread_create(&stThread, NULL, Serve, &stSrv) != 0)
        return Fail("no server thread");
    const int iPort = ListenerPort(&stSrv.stProto);
    if (iPort < 0)
        return Fail("the listener was not made");

    SckConnEnv stEnv;
    ProtoExtraInfo stInfo;
    memset(&stEnv, 0, sizeof stEnv);
    memset(&stInfo, 0, sizeof stInfo);
    char acPort[16];
    snprintf(acPort, sizeof acPort, "%d", iPort);
    SetPort(&stInfo, acPort); /* blank-padded: the module trims it */
    char acErr1[QSCK_HOLD_SIZE], acErr2[QSCK_HOLD_SIZE];
    if (g_stMod.Cnnct(&stEnv, "REQ", "127.0.0.1", &stInfo) != 0) {
        g_stMod.Error(&stEnv, acErr1, acErr2);
        fprintf(stderr, "interposer: connect: %s /%s\n", acErr1, acErr2);
        return 1;
    }
    /* A 1000-byte segment from 100 sends of 10 bytes. */
    QELUINT8 acReq[1000], acReply[65535];
    for (int i = 0; i < (int)sizeof acReq; ++i)
        acReq[i] = (QELUINT8)(i * 7 + 1);
    acReq[0] = (QELUINT8)(sizeof acReq >> 8);
    acReq[1] = (QELUINT8)(sizeof acReq & 0xFF);
    for (int i = 0; i < (int)sizeof acReq; i += 10)
        if (g_stMod.Sendp(&stEnv, acReq + i, 10) != 0)
            return Fail("a gathered send failed");
    QELINT32 iLen = 0;
    if (g_stMod.Recvp(&stEnv, acReply, &iLen) != 1 || iLen != (QELINT32)sizeof acReq ||
        memcmp(acReply, acReq, sizeof acReq) != 0)
        return Fail("the echoed segment differs");
    pthread_join(stThread, NULL);
    if (stSrv.iResult != 0)
        return Fail("the server side failed");
    if (strcmp(stInfo.pCrrTkn, stSrv.stInfo.pCrrTkn) != 0 || stInfo.siCrrLen != 13 ||
        strncmp(stInfo.pCrrTkn, "7F000001.", 9) != 0)
        return Fail("the two ends' tokens differ");
    printf("interposer (" QEL_FORM "): round trip of %d bytes, token %s at both ends\n", (int)iLen,
           stInfo.pCrrTkn);

    /* A refused connect: its texts, and nothing left open. */
    SckConnEnv stRefused;
    ProtoExtraInfo stRefInfo;
    memset(&stRefused, 0, sizeof stRefused);
    memset(&stRefInfo, 0, sizeof stRefInfo);
    snprintf(acPort, sizeof acPort, "%d", ClosedPort());
    SetPort(&stRefInfo, acPort);
    if (g_stMod.Cnnct(&stRefused, "REQ", "127.0.0.1", &stRefInfo) != -950)
        return Fail("a connect to a closed port did not fail");
    g_stMod.Error(&stRefused, acErr1, acErr2);
    if (strcmp(acErr1, "Connection refused.") != 0 || strcmp(acErr2, "  Connect") != 0 ||
        stRefused.tSocket != 0 || stRefused.pvPkt != NULL)
        return Fail("the refused connect's texts or release are wrong");
    printf("interposer (" QEL_FORM "): refused connect: \"%s\" \"%s\"\n", acErr1, acErr2);

    if (g_stMod.Close(NULL, &stEnv) != 0 || g_stMod.Close(NULL, &stSrv.stEnv) != 0 ||
        g_stMod.Close(&stSrv.stProto, NULL) != 0)
        return Fail("a release failed");
    if (stEnv.tSocket != 0 || stEnv.pvPkt != NULL || stSrv.stProto.iAccptCnt != 0 ||
        stSrv.stProto.tListen != 0)
        return Fail("the records are not released");
#if defined(QEL_DLOPEN)
    return 0; /* this host refers to neither data object */
#else
    return CheckSharedData();
#endif
}

int main(void)
{
    if (LoadModule() != 0)
        return 1;
    int iRc = Run();
    int iHostCalls = 0;
    for (int i = 0; i < kHostFunctions; ++i)
        if (g_aiHostCalls[i] != 0) {
            fprintf(stderr, "interposer: the module called the host's %s %d times\n",
                    g_apzHostNames[i], g_aiHostCalls[i]);
            iHostCalls += g_aiHostCalls[i];
        }
    if (iRc != 0 || iHostCalls != 0) {
        fprintf(stderr, "interposer (" QEL_FORM "): FAILED, %d calls reached the host's functions\n",
                iHostCalls);
        return 1;
    }
    printf("interposer (" QEL_FORM "): ok, the host defines %d of the module's names and none of "
           "them was called\n", kHostFunctions);
    return 0;
}
