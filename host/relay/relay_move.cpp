/*
 * Moving the DSSs of one direction.
 */
#include "relay_move.h"

#include <errno.h>
#include <math.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>

#include "dss_describe.h"
#include "qhst_xfer.h"
#include "relay_conn.h"
#include "relay_log.h"

namespace {

/* Two whole segments and more; a segment begun at a head past
 * kCompactAt is moved to the front, so a whole one always fits. */
const size_t kBufferSize = 64 << 10;
const size_t kCompactAt = kBufferSize - QHST_SEGMENT_MAX;
const size_t kTraceChunk = 16384; /* trace bytes gathered before handing them over */

std::string Seconds(int iSec)
{
    return std::to_string(iSec) + " s";
}

} // namespace

DssPump::DssPump(RelayConn *pstConn, RelayWay eWay)
    : pstConn_(pstConn), eWay_(eWay), acBuf_(kBufferSize)
{
}

bool DssPump::ReadFirst(double dDeadlineMs)
{
    iFd_ = (int)pstConn_->From(eWay_)->tSocket;
    Wait stWait;
    stWait.dAtMs = dDeadlineMs;
    stWait.eEnd = kEndHandshake;
    for (;;) {
        const DssCut stCut = stFramer_.Next(&acBuf_[ulHead_], ulTail_ - ulHead_);
        if (stCut.eKind == DssCut::kSegment)
            return true;
        if (stCut.eKind == DssCut::kBad) {
            EndBad(stCut);
            return false;
        }
        if (!Receive(stWait))
            return false;
    }
}

bool DssPump::FirstSegment(const uint8_t **ppcSeg, size_t *pulLen) const
{
    const DssCut stCut = stFramer_.Next(&acBuf_[ulHead_], ulTail_ - ulHead_);
    if (stCut.eKind != DssCut::kSegment)
        return false;
    *ppcSeg = &acBuf_[ulHead_];
    *pulLen = stCut.ulLen;
    return true;
}

void DssPump::Run()
{
    iFd_ = (int)pstConn_->From(eWay_)->tSocket;
    while (CutAll() && Receive(NextWait())) {
    }
    if (!sTrace_.empty())
        pstConn_->pstRelay->Trace().Write(sTrace_);
}

DssPump::Wait DssPump::NextWait() const
{
    const RelaySettings &stSet = pstConn_->stSet;
    Wait stWait;
    if (ulTail_ > ulHead_) {
        stWait.dAtMs = dSegStartMs_ + stSet.iStallSec * 1000.0;
        stWait.eEnd = kEndStall;
    } else if (stFramer_.InChain()) {
        stWait.dAtMs = dLastRecvMs_ + stSet.iStallSec * 1000.0;
        stWait.eEnd = kEndChain;
    } else if (stSet.iIdleSec > 0 && eWay_ == kToServer) {
        stWait.dAtMs = pstConn_->dLastMoveMs.load() + stSet.iIdleSec * 1000.0;
        stWait.eEnd = kEndIdle;
    }
    return stWait;
}

/* A deadline has passed: the end told, unless it was the idle time-out
 * and a DSS has crossed the other way since it was set. */
bool DssPump::Expired(const Wait &stWait)
{
    const RelaySettings &stSet = pstConn_->stSet;
    const std::string sFrom = FromSide(eWay_);
    switch (stWait.eEnd) {
    case kEndIdle:
        if (NextWait().dAtMs > NowMs())
            return false;
        pstConn_->End(kEndIdle, "dropped: idle between chains for " + Seconds(stSet.iIdleSec) +
                                    " (the idle time-out)");
        break;
    case kEndHandshake:
        pstConn_->End(kEndHandshake, "dropped: no complete DSS within the " +
                                         Seconds(stSet.iHandshakeSec) + " handshake time-out");
        break;
    case kEndChain:
        pstConn_->End(kEndChain, "dropped: the " + sFrom + " left a chain open for " +
                                     Seconds(stSet.iStallSec) + " (the stall time-out)");
        break;
    default:
        pstConn_->End(kEndStall, "dropped: the " + sFrom + " stalled inside a DSS for " +
                                     Seconds(stSet.iStallSec));
        break;
    }
    return true;
}

/* One receive of whatever has arrived, within the wait's deadline.  False
 * with the end told. */
bool DssPump::Receive(Wait stWait)
{
    const std::string sFrom = FromSide(eWay_);
    if (ulTail_ == acBuf_.size()) { /* cannot be: a whole segment always fits */
        pstConn_->End(kEndFailed, "the receive buffer of the " + sFrom + " is full");
        return false;
    }
    for (;;) {
        if (stWait.dAtMs > 0) {
            const double dLeftMs = stWait.dAtMs - NowMs();
            struct pollfd stPoll = {iFd_, POLLIN, 0};
            const int iReady = dLeftMs <= 0 ? 0 : poll(&stPoll, 1, (int)ceil(dLeftMs));
            if (iReady < 0 && errno == EINTR)
                continue;
            if (iReady < 0) {
                pstConn_->End(kEndFailed, std::string("waiting failed: ") + strerror(errno));
                return false;
            }
            if (iReady == 0) {
                if (Expired(stWait))
                    return false;
                stWait = NextWait();
                continue;
            }
        }
        const ssize_t lGot = recv(iFd_, &acBuf_[ulTail_], acBuf_.size() - ulTail_,
                                  stWait.dAtMs > 0 ? MSG_DONTWAIT : 0);
        if (lGot > 0) {
            dLastRecvMs_ = NowMs();
            if (ulTail_ == ulHead_)
                dSegStartMs_ = dLastRecvMs_;
            ulTail_ += (size_t)lGot;
            return true;
        }
        if (lGot < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        const bool bInside = ulTail_ > ulHead_ || stFramer_.InDss();
        if (lGot == 0 || errno == ECONNRESET)
            pstConn_->End(eWay_ == kToServer ? kEndRequester : kEndServer,
                          "closed by the " + sFrom + (bInside ? " inside a DSS" : ""));
        else
            pstConn_->End(kEndFailed, "receiving from the " + sFrom + " failed: " + strerror(errno));
        return false;
    }
}

/* Every whole segment at hand handed on, each chain sent at its end and
 * the rest when no further whole segment is waiting.  False with the end
 * told. */
bool DssPump::CutAll()
{
    size_t ulRun = ulHead_; /* whole segments from here on not yet handed on */
    for (;;) {
        const uint8_t *pcSeg = &acBuf_[ulHead_];
        const DssCut stCut = stFramer_.Next(pcSeg, ulTail_ - ulHead_);
        if (stCut.eKind == DssCut::kMore)
            break;
        if (stCut.eKind == DssCut::kBad) {
            /* What came before it is whole and goes on. */
            if (HandOn(ulRun, ulHead_) && Flush())
                EndBad(stCut);
            return false;
        }
        Account(stCut, pcSeg);
        stFramer_.Take(stCut, pcSeg);
        ulHead_ += stCut.ulLen;
        dSegStartMs_ = dLastRecvMs_;
        if (stCut.bChainEnd) {
            if (!HandOn(ulRun, ulHead_) || !Flush())
                return false;
            ulRun = ulHead_;
        }
    }
    if (!HandOn(ulRun, ulHead_) || !Flush())
        return false;
    if (ulHead_ == ulTail_) {
        ulHead_ = ulTail_ = 0;
    } else if (ulHead_ > kCompactAt) {
        memmove(&acBuf_[0], &acBuf_[ulHead_], ulTail_ - ulHead_);
        ulTail_ -= ulHead_;
        ulHead_ = 0;
    }
    return true;
}

/* A whole segment at pcSeg: its DSS's figures, and its trace line once
 * the DSS is complete. */
void DssPump::Account(const DssCut &stCut, const uint8_t *pcSeg)
{
    const bool bTrace = pstConn_->pstRelay->Trace().On();
    MetricShard *pstShard = pstConn_->apstShard[eWay_];
    if (stCut.bDssHead) {
        ulDssBytes_ = 0;
        ulPieces_ = 0;
        if (bTrace && !stCut.bDssEnd)
            acFirst_.assign(pcSeg, pcSeg + stCut.ulLen);
        if (pstShard)
            stInfo_ = PeekDss(pcSeg, stCut.ulLen, !stCut.bDssEnd);
    }
    ulDssBytes_ += stCut.ulLen;
    ++ulPieces_;
    if (!stCut.bDssEnd)
        return;
    stFlow_.ulSegments += 1;
    stFlow_.ulBytes += ulDssBytes_;
    stFlow_.ulChains += stCut.bChainEnd ? 1 : 0;
    stFlow_.ulLargest = std::max(stFlow_.ulLargest, ulDssBytes_);
    stFlow_.ulContinued += ulPieces_ > 1 ? 1 : 0;
    pstConn_->dLastMoveMs.store(NowMs());
    if (pstShard)
        Measure(pstShard, stCut.bChainEnd);
    if (!bTrace)
        return;
    DssSeen stSeen;
    stSeen.pzToken = pstConn_->sToken.c_str();
    stSeen.bToServer = eWay_ == kToServer;
    stSeen.bContinued = ulPieces_ > 1;
    stSeen.pcPiece = stSeen.bContinued ? acFirst_.data() : pcSeg;
    stSeen.ulPieceLen = stSeen.bContinued ? acFirst_.size() : stCut.ulLen;
    stSeen.ulTotal = ulDssBytes_;
    stSeen.ulPieces = ulPieces_;
    DescribeDss(stSeen, &sTrace_);
    PutTrace(stCut.bChainEnd);
}

/* The DSS just complete, into the connection's metrics: a request is
 * timed from its arrival here to that of its last reply. */
void DssPump::Measure(MetricShard *pstShard, bool bChainEnd)
{
    const DssInfo &stInfo = stInfo_;
    MetricShard::Add(pstShard->aulBytes[eWay_], ulDssBytes_);
    MetricShard::Add(pstShard->aulDss[eWay_][TypeSlot(stInfo.uType)]);
    if (ulPieces_ > 1)
        MetricShard::Add(pstShard->aulContinued[eWay_]);
    if (eWay_ == kToServer) {
        if (stInfo.uType != QHST_DSS_REQUEST && stInfo.uType != QHST_DSS_REQUEST_NOREPLY)
            return;
        const int iCommand = stInfo.bHasCp ? CommandSlot(stInfo.usCp) : QHST_COMMAND_SLOTS - 1;
        MetricShard::Add(pstShard->aulRequests[iCommand]);
        if (stInfo.uType == QHST_DSS_REQUEST)
            pstConn_->stClock.Sent(stInfo.usCorr, iCommand, dLastRecvMs_);
        return;
    }
    if (stInfo.uType == QHST_DSS_REPLY)
        MetricShard::Add(pstShard->aulReplies[stInfo.bHasCp ? ReplySlot(stInfo.usCp) : QHST_REPLY_SLOTS - 1]);
    for (int i = 0; i < stInfo.iSqlcas; ++i)
        if (ClassFails(stInfo.aiClass[i]))
            MetricShard::Add(pstShard->aulFailures[stInfo.aiClass[i]]);
    if (stInfo.uType == QHST_DSS_REPLY || stInfo.uType == QHST_DSS_OBJECT)
        pstConn_->stClock.Replied(stInfo.usCorr, bChainEnd, dLastRecvMs_, pstShard);
}

void DssPump::PutTrace(bool bChainEnd)
{
    if (bChainEnd || sTrace_.size() >= kTraceChunk) {
        pstConn_->pstRelay->Trace().Write(sTrace_);
        sTrace_.clear();
    }
}

/* Buffer bytes ulFrom to ulTo, whole segments, to the module: a run that
 * fits the room left in its send buffer waits there, a longer one goes
 * out at once. */
bool DssPump::HandOn(size_t ulFrom, size_t ulTo)
{
    if (ulTo == ulFrom)
        return true;
    const QELINT32 iRc =
        g_stSck.QSckSendp(pstConn_->To(eWay_), &acBuf_[ulFrom], (QELINT32)(ulTo - ulFrom));
    bUnflushed_ = true;
    return iRc == QSCK_OK || SendFailed(iRc);
}

bool DssPump::Flush()
{
    if (!bUnflushed_)
        return true;
    bUnflushed_ = false;
    const QELINT32 iRc = g_stSck.QSckSendp(pstConn_->To(eWay_), nullptr, 0);
    return iRc == QSCK_OK || SendFailed(iRc);
}

/* A send towards the other side failed: its end told, and false. */
bool DssPump::SendFailed(QELINT32 iResult)
{
    const FailureTexts stTexts = TakeFailure(pstConn_->To(eWay_));
    const std::string sTo = ToSide(eWay_);
    const RelayEnd eClosed = eWay_ == kToServer ? kEndServer : kEndRequester;
    if (pstConn_->bShut)
        pstConn_->End(kEndStopped, "stopped by the relay");
    else if (IsPeerGone(stTexts))
        pstConn_->End(eClosed, "closed by the " + sTo);
    else if (stTexts.sMsg == "Operation would block.")
        pstConn_->End(kEndSend, "dropped: the " + sTo + " took no bytes for " +
                                    Seconds(pstConn_->stSet.iSendSec) + " (the send time-out)");
    else {
        LogTexts(pstConn_->sToken, "QSckSendp to the " + sTo + " failed", iResult, stTexts);
        pstConn_->End(kEndFailed, "sending to the " + sTo + " failed");
    }
    return false;
}

void DssPump::EndBad(const DssCut &stCut)
{
    const std::string sFrom = FromSide(eWay_);
    if (stFramer_.InDss())
        pstConn_->End(kEndBadBytes, "a continuation piece of " + std::to_string(stCut.ulLen) +
                                        " bytes from the " + sFrom);
    else
        pstConn_->End(kEndBadBytes, "a segment of " + std::to_string(stCut.ulLen) +
                                        " bytes from the " + sFrom + " that is no DSS");
}
