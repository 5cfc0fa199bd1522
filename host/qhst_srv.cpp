/*
 * The serving side of the sample host: the echo of every segment.
 */
#include "qhst_srv.h"

#include <algorithm>

#include "qhst_mod.h"
#include "qhst_xfer.h"

namespace {

/* How a connection ended, from its failure texts; empty when the peer
 * closed it, which is how a requester says goodbye. */
std::string EndOf(SckConnEnv *pstConn)
{
    FailureTexts stTexts = TakeFailure(pstConn);
    if (stTexts.sMsg == "Connection reset by peer." && stTexts.sStep == "  Recv")
        return "";
    return stTexts.sMsg + " (" + stTexts.sStep.substr(std::min<size_t>(2, stTexts.sStep.size())) +
           ")";
}

} // namespace

Endpoint::Endpoint(const EndpointSettings &stSet, DoneFn fnDone)
    : AcceptPool(stSet.sPort, stSet.iWorkers), stSet_(stSet), fnDone_(std::move(fnDone))
{
}

Endpoint::~Endpoint()
{
    Stop();
    Join();
}

void Endpoint::Handle(HostConn *pstHost)
{
    SckConnEnv *pstConn = &pstHost->stConn;
    if (stSet_.bNoDelay)
        (void)SetNoDelay(pstConn->tSocket);
    if (!Track(pstConn->tSocket))
        return;
    ServedConn stDone{pstHost->stInfo.pCrrTkn, 0, 0, 0, ""};
    ++iOpen_;
    Serve(pstConn, &stDone);
    --iOpen_;
    Untrack(pstConn->tSocket);
    fnDone_(stDone);
}

/* Echoes every segment as it came, handed back in pieces no larger than
 * the module's buffer; the next QSckRecvp pushes the echo out. */
void Endpoint::Serve(SckConnEnv *pstConn, ServedConn *pstDone)
{
    Bytes acSeg(QSCK_MAX_SEGMENT);
    for (;;) {
        QELINT32 iLen = 0;
        if (g_stSck.QSckRecvp(pstConn, acSeg.data(), &iLen) != QSCK_SEGMENT_READ) {
            pstDone->sEnd = EndOf(pstConn);
            return;
        }
        if (iLen < 2) {
            pstDone->sEnd = "a segment length of " + std::to_string(iLen) + ", below its own 2 bytes";
            return;
        }
        if (pstDone->ulSegments == 0)
            pstDone->usRequester = RequesterOf(acSeg.data(), iLen);
        if (SendPieces(pstConn, acSeg.data(), iLen, 0, QSCK_PKT_SIZE) != QSCK_OK) {
            pstDone->sEnd = EndOf(pstConn);
            return;
        }
        pstDone->ulSegments += 1;
        pstDone->ulBytes += (uint64_t)iLen;
        ulSegments_ += 1;
        ulBytes_ += (uint64_t)iLen;
    }
}

EndpointProgress Endpoint::Progress() const
{
    EndpointProgress stNow;
    stNow.iOpen = iOpen_;
    stNow.ulSegments = ulSegments_;
    stNow.ulBytes = ulBytes_;
    return stNow;
}
