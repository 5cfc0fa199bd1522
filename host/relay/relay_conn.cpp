/*
 * A relayed connection's life.
 */
#include "relay_conn.h"

#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <vector>

#include "qhst_xfer.h"
#include "refusal.h"
#include "relay_log.h"
#include "server_connect.h"
#include "server_pool.h"

namespace {

/* The second direction's thread: the server's DSSs to the requester.
 * Its stack holds only the pump's frames; the buffers are on the heap. */
const size_t kBackStack = 256u << 10;

/* A side that takes no byte for iSeconds fails the module's send with
 * "Operation would block.". */
void SetSendLimit(QSOCKET tSocket, int iSeconds)
{
    struct timeval stLimit = {iSeconds, 0};
    (void)setsockopt((int)tSocket, SOL_SOCKET, SO_SNDTIMEO, &stLimit, sizeof stLimit);
}

void PrepareSocket(QSOCKET tSocket, const RelaySettings &stSet)
{
    if (stSet.bNoDelay)
        (void)SetNoDelay(tSocket);
    SetSendLimit(tSocket, stSet.iSendSec);
}

/* A requester refused after its first DSS: when that DSS is a DRDA
 * request, a DRDA reply that its driver shows as an error naming the
 * cause.  Only this thread feeds the requester's send buffer here: no
 * second direction has started.  False when nothing was told. */
bool TellRefusal(RelayConn *pstConn, RefusalCause eCause, const std::string &sWhy)
{
    const uint8_t *pcFirst = nullptr;
    size_t ulLen = 0;
    uint16_t usCorr = 0;
    if (!pstConn->astPump[kToServer].FirstSegment(&pcFirst, &ulLen) ||
        !IsDrdaRequest(pcFirst, ulLen, &usCorr))
        return false;
    const std::vector<uint8_t> acReply = RefusalReply(eCause, usCorr, sWhy);
    SckConnEnv *pstTo = &pstConn->stRequester.stConn;
    if (g_stSck.QSckSendp(pstTo, acReply.data(), (QELINT32)acReply.size()) == QSCK_OK &&
        g_stSck.QSckSendp(pstTo, nullptr, 0) == QSCK_OK)
        return true;
    (void)TakeFailure(pstTo);
    return false;
}

/* One connect, to server i of the pool.  True when connected; false
 * with *pbTimedOut, or *pbStopped when the relay stopped meanwhile. */
bool ConnectTo(RelayConn *pstConn, size_t i, bool *pbTimedOut, bool *pbStopped)
{
    const RelaySettings &stSet = pstConn->stSet;
    const ServerAddr &stAddr = pstConn->pstRelay->Servers().Servers()[i];
    /* A connect that failed without texts (-1) leaves its connection
     * open: released before the record is set up for the next server. */
    (void)g_stSck.QSckClose(nullptr, &pstConn->stServer.stConn);
    pstConn->stServer = HostConn(stAddr.sPort);
    SckConnEnv *pstServer = &pstConn->stServer.stConn;
    *pbTimedOut = false;
    *pbStopped = !pstConn->pstRelay->MarkConnecting(pstConn, true);
    if (*pbStopped)
        return false;
    const QELINT32 iRc = ConnectWithin(pstServer, g_pzLocalName, stAddr.sHost.c_str(),
                                       &pstConn->stServer.stInfo, stSet.iConnectSec, pbTimedOut);
    *pbStopped = !pstConn->pstRelay->MarkConnecting(pstConn, false);
    if (iRc == QSCK_OK)
        return true;
    const FailureTexts stTexts = TakeFailure(pstServer);
    const std::string sServer = stAddr.sHost + " port " + stAddr.sPort;
    if (*pbStopped || *pbTimedOut)
        return false;
    if (iRc == QSCK_FAILED)
        LogTexts(pstConn->sToken, "QSckCnnct to " + sServer + " failed", iRc, stTexts);
    else
        Log(kError, pstConn->sToken, "failure",
            "connected to " + sServer + " without a readable local address; closed");
    return false;
}

/* The server: the first of the pool's candidates that answers the
 * connect.  Where none does, the requester is told so (in a DRDA reply,
 * before the end shuts its socket) and the connection ends. */
bool OpenServer(RelayConn *pstConn)
{
    const RelaySettings &stSet = pstConn->stSet;
    ServerPool &stPool = pstConn->pstRelay->Servers();
    bool bTimedOut = false, bStopped = false;
    std::string sLast;
    std::vector<size_t> aTried;
    for (int iChosen; (iChosen = stPool.Choose(aTried)) >= 0;) {
        const size_t i = (size_t)iChosen;
        aTried.push_back(i);
        if (ConnectTo(pstConn, i, &bTimedOut, &bStopped)) {
            pstConn->iServer = iChosen; /* its count is given back at the end */
            SckConnEnv *pstServer = &pstConn->stServer.stConn;
            if (!pstConn->pstRelay->Register(pstConn, 1, pstServer->tSocket)) {
                pstConn->End(kEndStopped, "stopped by the relay");
                return false;
            }
            PrepareSocket(pstServer->tSocket, stSet);
            return true;
        }
        stPool.Closed(i);
        if (bStopped) {
            pstConn->End(kEndStopped, "stopped by the relay");
            return false;
        }
        sLast = stPool.Servers()[i].sHost + " port " + stPool.Servers()[i].sPort;
    }
    const std::string sWhat = sLast.empty() ? "no server is up" : "the server " + sLast;
    if (TellRefusal(pstConn, kRefusedNoServer, "relay: " + sWhat + " cannot be reached"))
        Log(kInfo, pstConn->sToken, "refusal",
            "refusal told to the requester in a DRDA reply: the server cannot be reached");
    if (bTimedOut)
        pstConn->End(kEndConnect, "no connection to the server: " + sLast + " did not answer within " +
                                      std::to_string(stSet.iConnectSec) + " s (the connect time-out)");
    else
        pstConn->End(kEndNoServer, sLast.empty() ? "no connection to the server: no server is up"
                                                 : "no connection to the server");
    return false;
}

void *BackMain(void *pvConn)
{
    static_cast<RelayConn *>(pvConn)->astPump[kToRequester].Run();
    return nullptr;
}

/* The first DSS within the handshake time-out, then the server, then
 * both directions until either ends. */
void Serve(RelayConn *pstConn)
{
    const RelaySettings &stSet = pstConn->stSet;
    PrepareSocket(pstConn->stRequester.stConn.tSocket, stSet);
    DssPump &stUp = pstConn->astPump[kToServer];
    if (!stUp.ReadFirst(pstConn->dAcceptedMs + stSet.iHandshakeSec * 1000.0))
        return;
    if (pstConn->bRefusing) {
        if (TellRefusal(pstConn, kRefusedLimit, pstConn->sRefusal))
            pstConn->End(kEndRefused, "refused: " + pstConn->sRefusal);
        else
            pstConn->End(kEndBadBytes, "refused, and its first DSS is no DRDA request to answer");
        return;
    }
    if (!OpenServer(pstConn))
        return;
    pstConn->dLastMoveMs.store(NowMs());
    pthread_t tBack;
    const int iRc = StartThread(BackMain, pstConn, kBackStack, &tBack);
    if (iRc != 0) {
        pstConn->End(kEndFailed, std::string("no thread for the server's direction: ") + strerror(iRc));
        return;
    }
    stUp.Run();
    pthread_join(tBack, nullptr);
}

} // namespace

RelayConn::RelayConn(Relay *pstRelayIn, std::shared_ptr<const RelaySettings> pstSetIn)
    : pstRelay(pstRelayIn), pstSet(std::move(pstSetIn)), stSet(*pstSet), stServer(pstSet->sServerPort),
      apstShard{pstRelayIn->Metrics() ? pstRelayIn->Metrics()->Shard() : nullptr,
                pstRelayIn->Metrics() ? pstRelayIn->Metrics()->Shard() : nullptr},
      astPump{{this, kToServer}, {this, kToRequester}}
{
}

void RelayConn::End(RelayEnd eEnd, const std::string &sWhy)
{
    {
        std::lock_guard<std::mutex> stLock(mEnd_);
        if (bEnded_)
            return;
        bEnded_ = true;
        const bool bStopped = bShut.load();
        eEnd_ = bStopped ? kEndStopped : eEnd;
        sEnd_ = bStopped ? "stopped by the relay" : sWhy;
    }
    /* The sockets stay open until both directions are done, so neither
     * descriptor can have been reused. */
    if (QSCK_IS_SOCKET(stRequester.stConn.tSocket))
        WakeRequesterSide(stRequester.stConn.tSocket);
    if (QSCK_IS_SOCKET(stServer.stConn.tSocket))
        (void)shutdown((int)stServer.stConn.tSocket, SHUT_RDWR);
}

RelayEnd RelayConn::EndCause()
{
    std::lock_guard<std::mutex> stLock(mEnd_);
    return eEnd_;
}

std::string RelayConn::EndText()
{
    std::lock_guard<std::mutex> stLock(mEnd_);
    return sEnd_;
}

int StartThread(void *(*pfnMain)(void *), void *pvArg, size_t ulStack, pthread_t *ptThread)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    ulStack = 4u << 20;
#endif
    pthread_attr_t stAttr;
    pthread_attr_init(&stAttr);
    pthread_attr_setstacksize(&stAttr, ulStack);
    const int iRc = pthread_create(ptThread, &stAttr, pfnMain, pvArg);
    pthread_attr_destroy(&stAttr);
    return iRc;
}

void *RelayConnMain(void *pvConn)
{
    RelayConn *pstConn = static_cast<RelayConn *>(pvConn);
    Serve(pstConn);
    pstConn->pstRelay->Finish(pstConn, true);
    return nullptr;
}
