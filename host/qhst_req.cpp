/*
 * The requesting side of the sample host.
 */
#include "qhst_req.h"

#include <stdio.h>
#include <string.h>

#include "qhst_mod.h"

namespace {

std::string Where(const RequestPlan &stPlan)
{
    return stPlan.sHost + " port " + stPlan.sPort;
}

// Success needs QSCK_OK exactly. On false the socket is not closed here: RunRequester calls
// QSckClose whether or not this succeeds.
bool Connect(HostConn *pstHost, const RequestPlan &stPlan)
{
    QELINT32 iRc =
        g_stSck.QSckCnnct(&pstHost->stConn, g_pzLocalName, stPlan.sHost.c_str(), &pstHost->stInfo);
    if (iRc == QSCK_FAILED) {
        PrintFailure("QSckCnnct to " + Where(stPlan) + " failed", iRc, &pstHost->stConn);
        return false;
    }
    // Neither failed nor OK means connected but without a token, which RunRequester copies into
    // its result and the failure messages name, so the run ends here too.
    if (iRc != QSCK_OK) {
        fprintf(stderr, "qelhost: connected to %s, but the local address was unreadable: no token\n",
                Where(stPlan).c_str());
        return false;
    }
    if (stPlan.bNoDelay)
        (void)SetNoDelay(pstHost->stConn.tSocket);
    return true;
}

/* One turn: every segment handed over in pieces (its length field alone
 * first, as a host builds a header before it knows the rest), then one
 * reply per segment, each compared with what went out. */
bool RunTurn(HostConn *pstHost, const RequestPlan &stPlan, int iTurn, Bytes *pacReply,
             RequestResult *pstRes)
{
    SckConnEnv *pstConn = &pstHost->stConn;
    std::vector<Bytes> aSent;
    const double dStart = NowMs();
    for (QELINT32 iSize : stPlan.fnTurnSizes(iTurn)) {
        // The running count is not reset between turns: with three segments a turn, the second
        // turn starts at 3. The copy is kept to compare with the reply.
        aSent.push_back(MakeSegment(iSize, stPlan.usRequester, (QELUINT32)pstRes->ulSegsOut));
        QELINT32 iRc = SendPieces(pstConn, aSent.back().data(), iSize, 2, stPlan.iPiece);
        if (iRc != QSCK_OK) {
            PrintFailure("QSckSendp on " + pstRes->sToken + " failed", iRc, pstConn);
            return false;
        }
        pstRes->ulSegsOut += 1;
        pstRes->ulBytesOut += (uint64_t)iSize;
    }
    // Replies are read only after the whole turn is handed over, in the order sent. The first
    // QSckRecvp also pushes out what still waits in the module's send buffer.
    for (const Bytes &acSent : aSent) {
        QELINT32 iLen = 0;
        // No buffer size is passed, so pacReply must hold QSCK_MAX_SEGMENT bytes.
        QELINT32 iRc = g_stSck.QSckRecvp(pstConn, pacReply->data(), &iLen);
        if (iRc != QSCK_SEGMENT_READ) {
            PrintFailure("QSckRecvp on " + pstRes->sToken + " failed", iRc, pstConn);
            return false;
        }
        pstRes->ulSegsIn += 1;
        pstRes->ulBytesIn += (uint64_t)iLen;
        // Lengths are compared first, since the reused buffer may still hold bytes of an earlier,
        // longer reply.
        if ((size_t)iLen != acSent.size() || memcmp(pacReply->data(), acSent.data(), acSent.size())) {
            fprintf(stderr, "qelhost: reply %llu on %s differs from its request\n",
                    (unsigned long long)pstRes->ulSegsIn, pstRes->sToken.c_str());
            return false;
        }
    }
    // Only a turn whose replies all matched is timed.
    pstRes->stRtt.Add(NowMs() - dStart);
    return true;
}

// Looked at only between turns, so a long turn delays the line beyond its second.
void ShowProgress(const RequestPlan &stPlan, int iTurn, const RequestResult &stRes, double *pdNext)
{
    if (!stPlan.bProgress || NowMs() < *pdNext)
        return;
    *pdNext = NowMs() + 1000;
    fprintf(stderr, "request: %d/%d turns, %llu bytes each way, rtt %s\n", iTurn, stPlan.iTurns,
            (unsigned long long)stRes.ulBytesOut, stRes.stRtt.Text().c_str());
}

} // namespace

// A failed turn stops the loop but keeps the counts reached so far. With iTurns 0, connecting
// alone gives bOk true.
RequestResult RunRequester(const RequestPlan &stPlan)
{
    RequestResult stRes;
    HostConn stHost(stPlan.sPort);
    if (!Connect(&stHost, stPlan)) {
        (void)g_stSck.QSckClose(nullptr, &stHost.stConn);
        return stRes;
    }
    stRes.sToken = stHost.stInfo.pCrrTkn;
    Bytes acReply(QSCK_MAX_SEGMENT);
    double dNext = NowMs() + 1000;
    bool bOk = true;
    for (int iTurn = 0; bOk && iTurn < stPlan.iTurns; ++iTurn) {
        bOk = RunTurn(&stHost, stPlan, iTurn, &acReply, &stRes);
        ShowProgress(stPlan, iTurn + 1, stRes, &dNext);
    }
    (void)g_stSck.QSckClose(nullptr, &stHost.stConn);
    stRes.bOk = bOk;
    return stRes;
}
