/*
 * Moving the DSSs of one direction.
 */
#include "dss_pump.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>

#include "dss_describe.h"
#include "pump_buffer.h"
#include "qhst_xfer.h"
#include "relay_metrics.h"
#include "tls_sniff.h"
#include "trace_file.h"

namespace {

/* A segment begun at a head past this is moved to the front, so a whole
 * one always fits a buffer of two whole segments and more. */
size_t CompactAt(size_t ulSize)
{
    return ulSize - QHST_SEGMENT_MAX;
}

const size_t kTraceChunk = 16384; /* trace bytes gathered before handing them over */
/* How long a side may be quiet between chains before its buffer is given
 * back: long beside a turn, short beside an idle connection's life. */
const int kHoldMs = 1000;

std::string Seconds(int iSec)
{
    return std::to_string(iSec) + " s";
}

} // namespace

DssPump::DssPump(PumpWiring stWiring) : stW_(std::move(stWiring))
{
}

DssPump::~DssPump()
{
    GiveBuffer();
}

void DssPump::End(RelayEnd eEnd, const std::string &sWhy)
{
    stW_.fnEnd(eEnd, sWhy);
}

void DssPump::Adopt(uint8_t *pcBuf)
{
    GiveBuffer();
    pcBuf_ = pcBuf;
}

bool DssPump::TakeBuffer()
{
    pcBuf_ = stW_.pstBuffers->Take();
    if (pcBuf_ != nullptr)
        return true;
    End(kEndFailed, std::string("no memory for the ") + FromSide(stW_.eWay) + "'s receive buffer");
    return false;
}

void DssPump::GiveBuffer()
{
    if (pcBuf_ == nullptr)
        return;
    stW_.pstBuffers->Give(pcBuf_);
    pcBuf_ = nullptr;
    ulHead_ = ulTail_ = 0;
}

bool DssPump::ReadFirst(double dDeadlineMs)
{
    if (pcBuf_ == nullptr && !TakeBuffer())
        return false;
    Wait stWait;
    stWait.dAtMs = dDeadlineMs;
    stWait.eEnd = kEndHandshake;
    for (;;) {
        const DssCut stCut = stFramer_.Next(&pcBuf_[ulHead_], ulTail_ - ulHead_);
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
    if (pcBuf_ == nullptr)
        return false;
    const DssCut stCut = stFramer_.Next(&pcBuf_[ulHead_], ulTail_ - ulHead_);
    if (stCut.eKind != DssCut::kSegment)
        return false;
    *ppcSeg = &pcBuf_[ulHead_];
    *pulLen = stCut.ulLen;
    return true;
}

bool DssPump::AtHand(const uint8_t **ppcBytes, size_t *pulLen) const
{
    if (pcBuf_ == nullptr || ulTail_ == ulHead_)
        return false;
    *ppcBytes = &pcBuf_[ulHead_];
    *pulLen = ulTail_ - ulHead_;
    return true;
}

void DssPump::Run()
{
    /* A blocking receive between chains comes back after kHoldMs of quiet,
     * for the buffer to be given back. */
    struct timeval stHold = {kHoldMs / 1000, (kHoldMs % 1000) * 1000};
    (void)setsockopt(stW_.iFd, SOL_SOCKET, SO_RCVTIMEO, &stHold, sizeof stHold);
    dQuietFromMs_ = NowMs();
    while (CutAll() && Receive(NextWait())) {
    }
    if (!sTrace_.empty() && stW_.pstTrace != nullptr)
        stW_.pstTrace->Write(sTrace_);
    GiveBuffer();
}

/* Nothing of a DSS or chain under way: the side is between chains. */
bool DssPump::Between() const
{
    return ulTail_ == ulHead_ && !stFramer_.InChain();
}

DssPump::Wait DssPump::NextWait() const
{
    const PumpLimits &stLim = stW_.stLimits;
    Wait stWait;
    if (ulTail_ > ulHead_) {
        stWait.dAtMs = dSegStartMs_ + stLim.iStallSec * 1000.0;
        stWait.eEnd = kEndStall;
    } else if (stFramer_.InChain()) {
        stWait.dAtMs = dChainFromMs_ + stLim.iStallSec * 1000.0;
        stWait.eEnd = kEndChain;
    } else {
        if (stLim.iIdleSec > 0 && stW_.eWay == kToServer) {
            stWait.dAtMs = stW_.pdLastMoveMs->load() + stLim.iIdleSec * 1000.0;
            stWait.eEnd = kEndIdle;
        }
        return stWait;
    }
    if (stLim.iMinRate > 0) {
        const double dSlowAtMs =
            dUnitStartMs_ + stLim.iStallSec * 1000.0 + (double)ulUnitBytes_ * 1000.0 / stLim.iMinRate;
        if (dSlowAtMs < stWait.dAtMs) {
            stWait.dAtMs = dSlowAtMs;
            stWait.eEnd = kEndSlow;
        }
    }
    return stWait;
}

/* A deadline has passed: the end told, unless it was the idle time-out
 * and a DSS has crossed the other way since it was set. */
bool DssPump::Expired(const Wait &stWait)
{
    const PumpLimits &stLim = stW_.stLimits;
    const std::string sFrom = FromSide(stW_.eWay);
    switch (stWait.eEnd) {
    case kEndIdle:
        if (NextWait().dAtMs > NowMs())
            return false;
        End(kEndIdle, "dropped: idle between chains for " + Seconds(stLim.iIdleSec) + " (the idle time-out)");
        break;
    case kEndHandshake:
        End(kEndHandshake,
            "dropped: no complete DSS within the " + Seconds(stLim.iHandshakeSec) + " handshake time-out");
        break;
    case kEndChain:
        End(kEndChain, "dropped: the " + sFrom + " left a chain open for " + Seconds(stLim.iStallSec) +
                           " (the stall time-out)");
        break;
    case kEndSlow:
        End(kEndSlow, "dropped: the " + sFrom + " sent " + std::to_string((unsigned long long)ulUnitBytes_) +
                          " bytes of a DSS or chain in " +
                          std::to_string((long long)((NowMs() - dUnitStartMs_) / 1000)) +
                          " s, slower than the minimum rate of " + std::to_string(stLim.iMinRate) +
                          " bytes/s");
        break;
    default:
        End(kEndStall, "dropped: the " + sFrom + " stalled inside a DSS for " + Seconds(stLim.iStallSec));
        break;
    }
    return true;
}

/* 1 when the socket has bytes (or its end) by dUntilMs (0: no bound), 0
 * when the time passed, -1 with the end told. */
int DssPump::WaitReadable(double dUntilMs)
{
    if (stW_.pstIn != nullptr && stW_.pstIn->Pending())
        return 1;
    const int iReady = PollUntil(stW_.iFd, stW_.pstIn != nullptr ? stW_.pstIn->Events() : (short)POLLIN, dUntilMs);
    if (iReady < 0)
        End(kEndFailed, std::string("waiting failed: ") + strerror(errno));
    return iReady;
}

/* One receive of whatever has arrived, within the wait's deadline.  False
 * with the end told. */
bool DssPump::Receive(Wait stWait)
{
    const std::string sFrom = FromSide(stW_.eWay);
    const size_t ulSize = stW_.pstBuffers->Size();
    if (pcBuf_ != nullptr && ulTail_ == ulSize) { /* cannot be: a whole segment always fits */
        End(kEndFailed, "the receive buffer of the " + sFrom + " is full");
        return false;
    }
    for (;;) {
        const bool bBetween = Between() && stWait.eEnd != kEndHandshake;
        /* Between chains with a buffer and no deadline, the receive itself
         * comes back after kHoldMs (SO_RCVTIMEO); with the idle deadline,
         * the wait is cut at the same point. */
        double dUntilMs = stWait.dAtMs;
        bool bHold = false;
        if (bBetween && pcBuf_ != nullptr && dUntilMs > 0 && dQuietFromMs_ + kHoldMs < dUntilMs) {
            dUntilMs = dQuietFromMs_ + kHoldMs;
            bHold = true;
        }
        bool bReady = false;
        if (dUntilMs > 0 || pcBuf_ == nullptr) {
            const int iReady = WaitReadable(dUntilMs);
            if (iReady < 0)
                return false;
            if (iReady == 0) {
                if (bHold) {
                    GiveBuffer();
                    continue;
                }
                if (Expired(stWait))
                    return false;
                stWait = NextWait();
                continue;
            }
            if (pcBuf_ == nullptr && !TakeBuffer())
                return false;
            bReady = true;
        }
        std::string sWhy; /* a source's words for its failure */
        bool bQuiet = false;  /* nothing came for kHoldMs */
        long lGot;
        if (stW_.pstIn == nullptr) {
            lGot = recv(stW_.iFd, &pcBuf_[ulTail_], ulSize - ulTail_, bReady ? MSG_DONTWAIT : 0);
            bQuiet = lGot < 0 && errno == EAGAIN && !bReady;
        } else {
            /* A source does not block: the hold is a wait of its own. */
            const int iReady = bReady ? 1 : WaitReadable(NowMs() + kHoldMs);
            if (iReady < 0)
                return false;
            bQuiet = iReady == 0;
            lGot = bQuiet ? -1 : stW_.pstIn->Recv(&pcBuf_[ulTail_], ulSize - ulTail_, &sWhy);
            if (bQuiet)
                errno = EAGAIN;
        }
        if (lGot > 0) {
            const double dNowMs = NowMs();
            dLastRecvMs_ = dNowMs;
            if (ulTail_ == ulHead_)
                dSegStartMs_ = dNowMs;
            if (Between()) { /* the first bytes of a DSS or chain */
                dUnitStartMs_ = dNowMs;
                ulUnitBytes_ = 0;
            }
            dChainFromMs_ = dNowMs;
            ulUnitBytes_ += (size_t)lGot;
            ulTail_ += (size_t)lGot;
            return true;
        }
        if (bQuiet && bBetween) { /* quiet for kHoldMs */
            GiveBuffer();
            continue;
        }
        if (lGot < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        const int iErrno = errno;
        const bool bInside = ulTail_ > ulHead_ || stFramer_.InDss();
        const RelayEnd ePeer = stW_.eWay == kToServer ? kEndRequester : kEndServer;
        const std::string sClosed = "closed by the " + sFrom + (bInside ? " inside a DSS" : "");
        if (lGot == 0)
            End(ePeer, sClosed);
        else if (iErrno == ECONNRESET)
            End(ePeer, sWhy.empty() ? sClosed : sClosed + " " + sWhy);
        else if (stW_.pstIn != nullptr && iErrno == ECONNABORTED)
            End(ePeer, sClosed + " with a TLS alert: " + sWhy);
        else if (stW_.pstIn != nullptr)
            End(kEndTls, "TLS from the " + sFrom + " failed: " + sWhy);
        else
            End(kEndFailed, "receiving from the " + sFrom + " failed: " + strerror(iErrno));
        return false;
    }
}

/* Every whole segment at hand handed on, each chain sent at its end and
 * the rest when no further whole segment is waiting.  False with the end
 * told. */
bool DssPump::CutAll()
{
    if (pcBuf_ == nullptr)
        return true;
    size_t ulRun = ulHead_; /* whole segments from here on not yet handed on */
    for (;;) {
        const uint8_t *pcSeg = &pcBuf_[ulHead_];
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
        if (stCut.bChainEnd && !stFramer_.InChain()) {
            /* The next chain, if its bytes are here, starts now. */
            dUnitStartMs_ = dLastRecvMs_;
            ulUnitBytes_ = ulTail_ - ulHead_;
        }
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
    } else if (ulHead_ > CompactAt(stW_.pstBuffers->Size())) {
        memmove(&pcBuf_[0], &pcBuf_[ulHead_], ulTail_ - ulHead_);
        ulTail_ -= ulHead_;
        ulHead_ = 0;
    }
    if (Between())
        dQuietFromMs_ = NowMs();
    return true;
}

/* A whole segment at pcSeg: its DSS's figures, and its trace line once
 * the DSS is complete. */
void DssPump::Account(const DssCut &stCut, const uint8_t *pcSeg)
{
    const bool bTrace = stW_.pstTrace != nullptr && stW_.pstTrace->On();
    if (stCut.bDssHead) {
        ulDssBytes_ = 0;
        ulPieces_ = 0;
        if (bTrace && !stCut.bDssEnd)
            acFirst_.assign(pcSeg, pcSeg + stCut.ulLen);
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
    stW_.pdLastMoveMs->store(NowMs());
    WatchLogin();
    if (stW_.pstShard)
        Measure(stCut.bChainEnd);
    if (!bTrace)
        return;
    DssSeen stSeen;
    stSeen.pzToken = stW_.sToken.c_str();
    stSeen.bToServer = stW_.eWay == kToServer;
    stSeen.bContinued = ulPieces_ > 1;
    stSeen.pcPiece = stSeen.bContinued ? acFirst_.data() : pcSeg;
    stSeen.ulPieceLen = stSeen.bContinued ? acFirst_.size() : stCut.ulLen;
    stSeen.ulTotal = ulDssBytes_;
    stSeen.ulPieces = ulPieces_;
    /* A direction's trace is bounded by what it moved: a line beyond
     * that bound is dropped, and counted. */
    const size_t ulBefore = sTrace_.size();
    DescribeDss(stSeen, &sTrace_);
    if (!stW_.pstTrace->Allow(stFlow_.ulBytes, &ulTraced_, sTrace_.size() - ulBefore))
        sTrace_.resize(ulBefore);
    PutTrace(stCut.bChainEnd);
}

/* The DSS just complete, into the connection's metrics: a request is
 * timed from its arrival here to that of its last reply; a SECCHK's user
 * id and a SECCHKRM's failing check code go to the connection's clock,
 * for its end to tell. */
void DssPump::Measure(bool bChainEnd)
{
    MetricShard *pstShard = stW_.pstShard;
    const RelayWay eWay = stW_.eWay;
    const DssInfo &stInfo = stInfo_;
    MetricShard::Add(pstShard->aulBytes[eWay], ulDssBytes_);
    MetricShard::Add(pstShard->aulDss[eWay][TypeSlot(stInfo.uType)]);
    if (ulPieces_ > 1)
        MetricShard::Add(pstShard->aulContinued[eWay]);
    if (eWay == kToServer) {
        if (stInfo.uType != QHST_DSS_REQUEST && stInfo.uType != QHST_DSS_REQUEST_NOREPLY)
            return;
        const int iCommand = stInfo.bHasCp ? CommandSlot(stInfo.usCp) : QHST_COMMAND_SLOTS - 1;
        MetricShard::Add(pstShard->aulRequests[iCommand]);
        if (stInfo.uType == QHST_DSS_REQUEST)
            stW_.pstClock->Sent(stInfo.usCorr, iCommand, dLastRecvMs_);
        return;
    }
    if (stInfo.uType == QHST_DSS_REPLY)
        MetricShard::Add(pstShard->aulReplies[stInfo.bHasCp ? ReplySlot(stInfo.usCp) : QHST_REPLY_SLOTS - 1]);
    if (stInfo.bHasSecchkcd && stInfo.ucSecchkcd != 0)
        MetricShard::Add(pstShard->aulLoginsFailed[LoginSlot(stInfo.ucSecchkcd)]);
    for (int i = 0; i < stInfo.iSqlcas; ++i)
        if (ClassFails(stInfo.aiClass[i]))
            MetricShard::Add(pstShard->aulFailures[stInfo.aiClass[i]]);
    if (stInfo.uType == QHST_DSS_REPLY || stInfo.uType == QHST_DSS_OBJECT)
        stW_.pstClock->Replied(stInfo.usCorr, bChainEnd, dLastRecvMs_, pstShard);
}

/* What the end of a connection tells of a failed login, with or without
 * the metrics: the requests (and a SECCHK's user id, never its password)
 * and a SECCHKRM's failing check code. */
void DssPump::WatchLogin()
{
    const DssInfo &stInfo = stInfo_;
    if (stW_.eWay == kToServer) {
        if (stInfo.uType != QHST_DSS_REQUEST && stInfo.uType != QHST_DSS_REQUEST_NOREPLY)
            return;
        stW_.pstClock->Requested();
        if (stInfo.iUserLen >= 0)
            stW_.pstClock->User(stInfo.acUser, (size_t)stInfo.iUserLen);
    } else if (stInfo.bHasSecchkcd && stInfo.ucSecchkcd != 0) {
        stW_.pstClock->LoginFailed(stInfo.ucSecchkcd);
    }
}

void DssPump::PutTrace(bool bChainEnd)
{
    if (!sTrace_.empty() && (bChainEnd || sTrace_.size() >= kTraceChunk)) {
        stW_.pstTrace->Write(sTrace_);
        sTrace_.clear();
    }
}

/* Buffer bytes ulFrom to ulTo, whole segments, to the outlet. */
bool DssPump::HandOn(size_t ulFrom, size_t ulTo)
{
    if (ulTo == ulFrom)
        return true;
    const double dStartMs = NowMs();
    bUnflushed_ = true;
    return Sent(stW_.pstOut->Hand(&pcBuf_[ulFrom], ulTo - ulFrom), dStartMs);
}

bool DssPump::Flush()
{
    if (!bUnflushed_)
        return true;
    bUnflushed_ = false;
    const double dStartMs = NowMs();
    return Sent(stW_.pstOut->Flush(), dStartMs);
}

/* The time a send took is the other side's, not this side's: this side's
 * deadlines move on by it.  A failed send ends the connection, named by
 * the side sent to; false then. */
bool DssPump::Sent(PumpOutlet::Sent eSent, double dStartMs)
{
    const double dNowMs = NowMs();
    const double dSpentMs = dNowMs - dStartMs;
    dSegStartMs_ += dSpentMs;
    dChainFromMs_ += dSpentMs;
    dUnitStartMs_ += dSpentMs;
    const std::string sTo = ToSide(stW_.eWay);
    switch (eSent) {
    case PumpOutlet::kSent:
        stW_.pdLastMoveMs->store(dNowMs);
        return true;
    case PumpOutlet::kGone: {
        const std::string sHow = stW_.pstOut->GoneWhy();
        End(stW_.eWay == kToServer ? kEndServer : kEndRequester,
            "closed by the " + sTo + (sHow.empty() ? "" : " " + sHow));
        return false;
    }
    case PumpOutlet::kTimedOut:
        End(kEndSend, "dropped: the " + sTo + " took no bytes for " + Seconds(stW_.stLimits.iSendSec) +
                          " (the send time-out)");
        return false;
    default:
        End(kEndFailed, "sending to the " + sTo + " failed");
        return false;
    }
}

void DssPump::EndBad(const DssCut &stCut)
{
    const std::string sFrom = FromSide(stW_.eWay);
    if (stFramer_.InDss())
        End(kEndBadBytes,
            "a continuation piece of " + std::to_string(stCut.ulLen) + " bytes from the " + sFrom);
    else if (stW_.eWay == kToServer && stW_.pstIn == nullptr && stFlow_.ulSegments == 0 &&
             SniffFirstBytes(&pcBuf_[ulHead_], ulTail_ - ulHead_) == kFirstTls)
        End(kEndBadBytes, "a TLS handshake from the requester, and this relay takes no TLS (no --tls-cert)");
    else
        End(kEndBadBytes,
            "a segment of " + std::to_string(stCut.ulLen) + " bytes from the " + sFrom + " that is no DSS");
}
