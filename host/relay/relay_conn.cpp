/*
 * A relayed connection's life.
 */
#include "relay_conn.h"

#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <vector>

#include "pump_buffer.h"
#include "qhst_xfer.h"
#include "refusal.h"
#include "relay_log.h"
#include "server_connect.h"
#include "server_pool.h"
#include "tls_sniff.h"

namespace {

/* How long a requester is given to take the last bytes sent to it. */
const int kDeliverMs = 500;
/* Of a requester's opening chain, the bytes kept for a late refusal: an
 * EXCSAT and an ACCSEC need a few hundred. */
const size_t kOpeningKept = 4096;

/* A side that takes no byte for iSeconds fails the module's send with
 * "Operation would block.". */
void PrepareSocket(int iFd, const RelaySettings &stSet)
{
    if (iFd < 0)
        return;
    if (stSet.bNoDelay)
        (void)SetNoDelay((QSOCKET)iFd);
    struct timeval stLimit = {stSet.iSendSec, 0};
    (void)setsockopt(iFd, SOL_SOCKET, SO_SNDTIMEO, &stLimit, sizeof stLimit);
}

} // namespace

/* A pump's outlet: the module's send buffer of the other side's
 * connection, or its TLS session.  A session takes each run of whole
 * segments as it comes (the pump hands over a chain, or what is at hand,
 * at once), so it needs no buffer of its own. */
class RelayConn::Outlet : public PumpOutlet {
  public:
    Outlet(std::unique_ptr<PeerSocket> *ppstTo, std::unique_ptr<TlsChannel> *ppstTls, const std::string &sToken,
           RelayWay eWay, int iSendSec, std::atomic<uint64_t> *pulMoved)
        : ppstTo_(ppstTo), ppstTls_(ppstTls), sToken_(sToken), eWay_(eWay), iSendSec_(iSendSec),
          pulMoved_(pulMoved)
    {
    }
    Sent Hand(const uint8_t *pcBytes, size_t ulLen) override
    {
        Sent eSent;
        if (*ppstTls_) {
            std::string sWhy;
            eSent = (*ppstTls_)->Write(pcBytes, ulLen, iSendSec_, &sWhy);
            if (eSent == kFailed)
                Log(kError, sToken_, "failure", std::string("TLS to the ") + ToSide(eWay_) + " failed: " + sWhy,
                    {Str("what", sWhy)});
            if (eSent == kGone)
                sGoneWhy_ = sWhy;
        } else {
            eSent = Result(g_stSck.QSckSendp((*ppstTo_)->Conn(), pcBytes, (QELINT32)ulLen));
        }
        if (eSent == kSent)
            pulMoved_->fetch_add(ulLen, std::memory_order_relaxed);
        return eSent;
    }
    Sent Flush() override
    {
        if (*ppstTls_)
            return kSent;
        return Result(g_stSck.QSckSendp((*ppstTo_)->Conn(), nullptr, 0));
    }
    std::string GoneWhy() const override { return sGoneWhy_; }

  private:
    Sent Result(QELINT32 iRc)
    {
        if (iRc == QSCK_OK)
            return kSent;
        const FailureTexts stTexts = TakeFailure((*ppstTo_)->Conn());
        if (IsPeerGone(stTexts))
            return kGone;
        if (stTexts.sMsg == "Operation would block.")
            return kTimedOut;
        LogTexts(sToken_, std::string("QSckSendp to the ") + ToSide(eWay_) + " failed", iRc, stTexts);
        return kFailed;
    }
    std::unique_ptr<PeerSocket> *const ppstTo_; /* the socket sent to, once it is there */
    std::unique_ptr<TlsChannel> *const ppstTls_; /* its TLS session; null: plaintext */
    const std::string &sToken_;
    const RelayWay eWay_;
    const int iSendSec_;
    std::atomic<uint64_t> *const pulMoved_; /* the bytes taken, for a listing */
    std::string sGoneWhy_; /* the pump's thread's own */
};

RelayConn::RelayConn(const ConnContext &stCtx, std::shared_ptr<const RelaySettings> pstSet,
                     HostConn *pstAccepted, const std::string &sPeer)
    : stCtx_(stCtx), pstSet_(std::move(pstSet)), stSet_(*pstSet_), sPeer_(sPeer),
      sToken_(pstAccepted->stInfo.pCrrTkn), dAcceptedMs_(NowMs()),
      pstListenTls_(stCtx.pstTls != nullptr ? stCtx.pstTls->Listener() : nullptr),
      pstRequester_(new PeerSocket(pstAccepted))
{
}

RelayConn::~RelayConn() = default;

PumpWiring RelayConn::Wiring(RelayWay eWay)
{
    PumpWiring stW;
    stW.eWay = eWay;
    stW.iFd = eWay == kToServer ? pstRequester_->Fd() : pstServer_->Fd();
    apOut_[eWay].reset(new Outlet(eWay == kToServer ? &pstServer_ : &pstRequester_,
                                  eWay == kToServer ? &pstServerTls_ : &pstRequesterTls_, sToken_, eWay,
                                  stSet_.iSendSec, &aulMoved_[eWay]));
    stW.pstOut = apOut_[eWay].get();
    stW.pstIn = eWay == kToServer ? pstRequesterTls_.get() : pstServerTls_.get();
    stW.stLimits.iHandshakeSec = stSet_.iHandshakeSec;
    stW.stLimits.iStallSec = stSet_.iStallSec;
    stW.stLimits.iIdleSec = stSet_.iIdleSec;
    stW.stLimits.iSendSec = stSet_.iSendSec;
    stW.stLimits.iMinRate = stSet_.iMinRate;
    stW.pstBuffers = stCtx_.pstBuffers;
    stW.pdLastMoveMs = &dLastMoveMs_;
    stW.pstTrace = stCtx_.pstTrace;
    stW.pstShard = apstShard_[eWay];
    stW.pstClock = &stClock_;
    stW.sToken = sToken_;
    stW.fnEnd = [this, eWay](RelayEnd eEnd, const std::string &sWhy) { End(eEnd, sWhy, eWay); };
    return stW;
}

void RelayConn::Start(ThreadPool::Worker *pstWorker, uint8_t *pcFirstBuffer, const std::string &sRefusal)
{
    sRefusal_ = sRefusal;
    if (stCtx_.pstMetrics != nullptr && sRefusal.empty()) {
        apstShard_[kToServer] = stCtx_.pstMetrics->Shard();
        apstShard_[kToRequester] = stCtx_.pstMetrics->Shard();
        MetricShard::Add(apstShard_[kToServer]->ulOpened);
    }
    apPump_[kToServer].reset(new DssPump(Wiring(kToServer)));
    apPump_[kToServer]->Adopt(pcFirstBuffer);
    stCtx_.pstThreads->Run(pstWorker, LifeMain, this);
}

void RelayConn::LifeMain(void *pvConn)
{
    RelayConn *pstConn = static_cast<RelayConn *>(pvConn);
    pstConn->Serve();
    pstConn->Finish();
    pstConn->stCtx_.pstRegistry->Remove(pstConn);
}

void RelayConn::BackMain(void *pvConn)
{
    RelayConn *pstConn = static_cast<RelayConn *>(pvConn);
    pstConn->apPump_[kToRequester]->Run();
    std::lock_guard<std::mutex> stLock(pstConn->mEnd_);
    pstConn->bBackDone_ = true;
    pstConn->cvBackDone_.notify_all();
}

void RelayConn::Stop()
{
    StopFor("stopped by the relay");
}

/* The first words given win, as the first end does. */
void RelayConn::StopFor(const std::string &sWhy)
{
    std::lock_guard<std::mutex> stLock(mParts_);
    if (!bShut_)
        sShutWhy_ = sWhy;
    bShut_ = true;
    if (pstRequester_)
        pstRequester_->WakeReceive();
    if (pstServer_)
        pstServer_->Shutdown();
    if (bConnecting_)
        InterruptConnect(tLife_);
}

void RelayConn::Snapshot(ConnSnapshot *pstOut) const
{
    pstOut->sToken = sToken_;
    pstOut->sPeer = sPeer_;
    pstOut->dAgeSec = (NowMs() - dAcceptedMs_) / 1000.0;
    for (int i = 0; i < 2; ++i)
        pstOut->aulBytes[i] = aulMoved_[i].load(std::memory_order_relaxed);
    std::lock_guard<std::mutex> stLock(mParts_);
    pstOut->sServer = sServerName_;
}

/* The first end told wins; both sockets are then shut down, so that the
 * other direction sees it.  A connection the relay stopped ends as
 * stopped, whatever its threads saw after that.
 *
 * A server that ends the session before its first reply (one that turns
 * the relay's TLS away once the handshake is over, say) leaves the
 * requester waiting on its opening chain: it is answered, as when no
 * server can be reached, so that its driver says why.  Only the server's
 * pump feeds the requester, so it is the one that answers: where the
 * requester's pump finds the server gone first (its send fails), the end
 * is kept and only the server's socket shut down, which ends the
 * server's pump, whose own end (with the server's words: its alert, say)
 * then completes it. */
void RelayConn::End(RelayEnd eEnd, const std::string &sWhy, int iFrom)
{
    bool bStopped;
    std::string sShutWhy;
    {
        std::lock_guard<std::mutex> stLock(mParts_);
        bStopped = bShut_;
        sShutWhy = sShutWhy_;
    }
    const bool bUnanswered = aulMoved_[kToRequester].load(std::memory_order_acquire) == 0;
    bool bDefer = false, bAnswer = false;
    std::string sTold;
    {
        std::lock_guard<std::mutex> stLock(mEnd_);
        if (bEnded_ && !(bDeferred_ && iFrom == kToRequester))
            return;
        if (bEnded_) { /* the server's pump completes a kept end */
            bDeferred_ = false;
            if (eEnd == kEndServer && !bStopped)
                sEnd_ = sWhy;
        } else {
            bEnded_ = true;
            eEnd_ = bStopped ? kEndStopped : eEnd;
            sEnd_ = bStopped ? sShutWhy : sWhy;
            bDefer = eEnd == kEndServer && !bStopped && iFrom == kToServer && bUnanswered;
            bDeferred_ = bDefer;
        }
        bAnswer = !bDefer && iFrom == kToRequester && eEnd_ == kEndServer && bUnanswered;
        sTold = sEnd_;
    }
    if (bDefer) {
        std::lock_guard<std::mutex> stLock(mParts_);
        if (pstServer_)
            pstServer_->Shutdown();
        return;
    }
    if (bAnswer && TellRefusalFrom(acOpening_.data(), acOpening_.size(), kRefusedNoServer,
                                   "relay: the server ended the session before its first reply"))
        Log(kInfo, sToken_, "refusal",
            "the server ended the session before its first reply (" + sTold +
                "); refusal told to the requester in a DRDA reply",
            {Str("why", sTold)});
    /* The sockets stay open until both directions are done, so neither
     * descriptor can have been reused. */
    std::lock_guard<std::mutex> stLock(mParts_);
    if (pstRequester_)
        pstRequester_->WakeReceive();
    if (pstServer_)
        pstServer_->Shutdown();
}

bool RelayConn::MarkConnecting(bool bIn)
{
    std::lock_guard<std::mutex> stLock(mParts_);
    bConnecting_ = bIn;
    tLife_ = pthread_self();
    return !bShut_;
}

/* A requester refused after its first DSS: when that DSS is a DRDA
 * request, a DRDA reply that its driver shows as an error naming the
 * cause.  Only this thread feeds the requester's send buffer here: no
 * second direction has started.  False when nothing was told. */
bool RelayConn::TellRefusal(int iCause, const std::string &sWhy)
{
    const uint8_t *pcFirst = nullptr;
    size_t ulLen = 0;
    if (!apPump_[kToServer]->AtHand(&pcFirst, &ulLen))
        return false;
    return TellRefusalFrom(pcFirst, ulLen, iCause, sWhy);
}

/* The same, for the requester's opening bytes at pcFirst. */
bool RelayConn::TellRefusalFrom(const uint8_t *pcFirst, size_t ulLen, int iCause, const std::string &sWhy)
{
    if (ulLen == 0)
        return false;
    const std::vector<uint8_t> acReply = RefusalFor((RefusalCause)iCause, pcFirst, ulLen, sWhy);
    if (acReply.empty())
        return false;
    if (pstRequesterTls_) {
        std::string sFailed;
        return pstRequesterTls_->Write(acReply.data(), acReply.size(), stSet_.iSendSec, &sFailed) ==
               PumpOutlet::kSent;
    }
    SckConnEnv *pstTo = pstRequester_->Conn();
    if (g_stSck.QSckSendp(pstTo, acReply.data(), (QELINT32)acReply.size()) == QSCK_OK &&
        g_stSck.QSckSendp(pstTo, nullptr, 0) == QSCK_OK)
        return true;
    (void)TakeFailure(pstTo);
    return false;
}

/* One connect, to server i of the pool, at the address and port the
 * pool looked up (the module is never handed a name).  True when
 * connected; false with *pbTimedOut, or *pbStopped when the relay
 * stopped meanwhile, and the failure in words in *psFailed.  A failure
 * goes to the pool's passive checks; a good connect counts there only
 * once the server has answered (Finish). */
bool RelayConn::ConnectTo(size_t i, bool *pbTimedOut, bool *pbStopped, std::string *psFailed)
{
    ServerPool &stPool = *stCtx_.pstServers;
    const ServerAddr stAddr = stPool.Server(i);
    const std::string sServer = stAddr.sHost + " port " + stAddr.sPort;
    const ServerTarget stTarget = stPool.Target(i);
    *pbTimedOut = false;
    *pbStopped = false;
    if (stTarget.sHost.empty()) {
        *psFailed = "no connect to " + sServer + ": " + stTarget.sWhy;
        return false;
    }
    std::unique_ptr<PeerSocket> pstNew(new PeerSocket(stTarget.sPort));
    PeerSocket *pstSocket = pstNew.get();
    {
        std::lock_guard<std::mutex> stLock(mParts_);
        pstNew.swap(pstServer_); /* the last try's socket goes below, outside the lock */
    }
    pstNew.reset();
    *pbStopped = !MarkConnecting(true);
    if (*pbStopped)
        return false;
    const QELINT32 iRc = ConnectWithin(pstSocket->Conn(), g_pzLocalName, stTarget.sHost.c_str(),
                                       pstSocket->Info(), stSet_.iConnectSec, pbTimedOut);
    *pbStopped = !MarkConnecting(false);
    if (iRc == QSCK_OK) {
        if (!pstSocket->Arm()) {
            *pbStopped = true;
            return false;
        }
        return ServerHandshake(i, sServer, psFailed, pbStopped);
    }
    const FailureTexts stTexts = TakeFailure(pstSocket->Conn());
    if (*pbStopped)
        return false; /* cut short: it tells nothing of the server */
    const ConnectOutcome eOutcome = ClassifyConnect(iRc, stTexts, *pbTimedOut);
    if (*pbTimedOut && eOutcome == kConnectTimedOut)
        *psFailed = "QSckCnnct to " + sServer + " did not answer within " + std::to_string(stSet_.iConnectSec) +
                    " s (the connect time-out)";
    else if (iRc == QSCK_NO_TEXT)
        *psFailed = "connected to " + sServer + " without a readable local address; closed";
    else
        *psFailed = "QSckCnnct to " + sServer + " failed (result " + std::to_string((int)iRc) + "): \"" +
                    stTexts.sMsg + "\" \"" + stTexts.sStep + "\"";
    stPool.Report(i, eOutcome,
                  eOutcome == kConnectTimedOut ? "no answer to the connect within " + std::to_string(stSet_.iConnectSec) + " s"
                                               : stTexts.sMsg + " /" + stTexts.sStep);
    return false;
}

/* Where the servers speak TLS: the handshake with server i, within the
 * connect time-out.  A failed one is a failed connect to that server. */
bool RelayConn::ServerHandshake(size_t i, const std::string &sServer, std::string *psFailed, bool *pbStopped)
{
    TlsStore *pstStore = stCtx_.pstTls;
    std::shared_ptr<const TlsContext> pstCtx = pstStore != nullptr ? pstStore->Servers() : nullptr;
    if (pstCtx == nullptr)
        return true;
    ServerPool &stPool = *stCtx_.pstServers;
    std::unique_ptr<TlsChannel> pstTls(new (std::nothrow) TlsChannel(pstCtx, pstServer_->Fd(), false));
    if (pstTls != nullptr)
        pstTls->ResumeFor(sServer);
    std::string sWhy;
    bool bTimedOut = false;
    const bool bDone = pstTls != nullptr &&
                       pstTls->Handshake(NowMs() + stSet_.iConnectSec * 1000.0, stPool.Server(i).sHost, &sWhy,
                                         &bTimedOut);
    {
        std::lock_guard<std::mutex> stLock(mParts_);
        *pbStopped = bShut_;
    }
    if (*pbStopped)
        return false;
    if (!bDone) {
        pstStore->CountHandshake(kTlsServer, bTimedOut ? kTlsTimedOut : kTlsFailed);
        if (pstTls == nullptr)
            sWhy = "no memory for it";
        else if (bTimedOut)
            sWhy = "not done within " + std::to_string(stSet_.iConnectSec) + " s (the connect time-out)";
        *psFailed = "TLS handshake with the server " + sServer + " failed: " + sWhy;
        stPool.Report(i, bTimedOut ? kConnectTimedOut : kConnectRefused, "TLS handshake failed: " + sWhy);
        return false;
    }
    pstStore->CountHandshake(kTlsServer, kTlsOk);
    pstStore->CountVersion(kTlsServer, pstTls->Version());
    if (pstTls->Resumed())
        pstStore->CountResumed(kTlsServer);
    pstServerTls_ = std::move(pstTls);
    return true;
}

/* The server: the first of the pool's candidates that answers the
 * connect.  A failed connect is told at info when another server then
 * serves the requester, as an error when none does.  Where none does,
 * the requester is told so (in a DRDA reply, before the end shuts its
 * socket) and the connection ends. */
bool RelayConn::OpenServer()
{
    ServerPool &stPool = *stCtx_.pstServers;
    bool bTimedOut = false, bStopped = false;
    std::string sLast;
    std::vector<size_t> aTried;
    /* Failed connects, and whether the time-out ended each (the end line
     * tells that one when none served). */
    std::vector<std::pair<std::string, bool>> aFailed;
    for (int iChosen; (iChosen = stPool.Choose(aTried)) >= 0;) {
        const size_t i = (size_t)iChosen;
        aTried.push_back(i);
        std::string sFailed;
        if (ConnectTo(i, &bTimedOut, &bStopped, &sFailed)) {
            iServer_ = iChosen; /* its count is given back at the end */
            {
                std::lock_guard<std::mutex> stLock(mParts_);
                sServerName_ = stPool.Server(i).Text();
            }
            const ServerAddr stServed = stPool.Server(i);
            const std::string sServed = stServed.sHost + " port " + stServed.sPort;
            for (const std::pair<std::string, bool> &stOne : aFailed)
                Log(kInfo, sToken_, "connect-failed", stOne.first + "; served by " + sServed,
                    {Str("why", stOne.first), Str("server", sServed)});
            PrepareSocket(pstServer_->Fd(), stSet_);
            return true;
        }
        stPool.Closed(i);
        if (bStopped) {
            End(kEndStopped, "stopped by the relay");
            return false;
        }
        if (!sFailed.empty())
            aFailed.emplace_back(sFailed, bTimedOut);
        const ServerAddr stLast = stPool.Server(i);
        sLast = stLast.sHost + " port " + stLast.sPort;
    }
    for (const std::pair<std::string, bool> &stOne : aFailed)
        if (!stOne.second)
            Log(kError, sToken_, "failure", stOne.first, {Str("what", stOne.first)});
    const std::string sTold = sLast.empty() ? "relay: no database server is up"
                                            : "relay: the server " + sLast + " cannot be reached";
    if (TellRefusal(kRefusedNoServer, sTold))
        Log(kInfo, sToken_, "refusal",
            "refusal told to the requester in a DRDA reply: the server cannot be reached");
    if (bTimedOut)
        End(kEndConnect, "no connection to the server: " + sLast + " did not answer within " +
                             std::to_string(stSet_.iConnectSec) + " s (the connect time-out)");
    else
        End(kEndNoServer, sLast.empty() ? "no connection to the server: no server is up"
                                        : "no connection to the server");
    return false;
}

/* What the requester's first bytes are, by dEndMs: kFirstTls or
 * kFirstPlain (which the pump then reads as ever, its end included);
 * kFirstMore when none came in time.  The socket is not read: the first
 * bytes stay for the TLS session or the pump.  It wakes only once three
 * bytes are there (or its end), so a peer that sends one byte and waits
 * costs no turn of this thread. */
int RelayConn::SniffRequester(double dEndMs)
{
    const int iFd = pstRequester_->Fd();
    int iLow = (int)kSniffBytes;
    (void)setsockopt(iFd, SOL_SOCKET, SO_RCVLOWAT, &iLow, sizeof iLow);
    FirstBytes eFirst = kFirstMore;
    for (int iReady; (iReady = PollUntil(iFd, POLLIN, dEndMs)) != 0;) {
        uint8_t acFirst[kSniffBytes];
        const ssize_t lGot = iReady < 0 ? -1 : recv(iFd, acFirst, sizeof acFirst, MSG_PEEK | MSG_DONTWAIT);
        if (lGot < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        eFirst = lGot > 0 ? SniffFirstBytes(acFirst, (size_t)lGot) : kFirstPlain;
        if (eFirst == kFirstMore) /* fewer bytes and then the end, or a failure */
            eFirst = kFirstPlain;
        break;
    }
    iLow = 1;
    (void)setsockopt(iFd, SOL_SOCKET, SO_RCVLOWAT, &iLow, sizeof iLow);
    return eFirst;
}

/* On a port that takes TLS: the requester's TLS handshake within the
 * handshake time-out, or, where plaintext is taken too, nothing; its
 * admission told either way.  A plaintext requester on a TLS-only port
 * is read as ever, to be refused in a DRDA reply once its first DSS is
 * whole.  False with the end told. */
bool RelayConn::OpenRequester(double dEndMs)
{
    TlsStore *pstStore = stCtx_.pstTls;
    const int iFirst = SniffRequester(dEndMs);
    if (iFirst == kFirstMore) {
        pstStore->CountHandshake(kTlsRequester, kTlsTimedOut);
        End(kEndHandshake, std::string(pstStore->Optional() ? "dropped: neither a DSS nor a TLS handshake"
                                                             : "dropped: no TLS handshake") +
                               " within the " + std::to_string(stSet_.iHandshakeSec) + " s handshake time-out");
        return false;
    }
    if (iFirst == kFirstPlain) {
        if (!pstStore->Optional()) {
            pstStore->CountHandshake(kTlsRequester, kTlsPlaintext);
            bPlainRefused_ = true;
            return true;
        }
        if (sRefusal_.empty())
            Log(kInfo, sToken_, "admitted", "conn admitted from " + sPeer_ + " in plaintext",
                {Str("peer", sPeer_), Str("tls", "")});
        return true;
    }
    std::unique_ptr<TlsChannel> pstTls(new (std::nothrow) TlsChannel(pstListenTls_, pstRequester_->Fd(), true));
    std::string sWhy;
    bool bTimedOut = false;
    if (pstTls == nullptr || !pstTls->Handshake(dEndMs, "", &sWhy, &bTimedOut)) {
        pstStore->CountHandshake(kTlsRequester, bTimedOut ? kTlsTimedOut : kTlsFailed);
        if (bTimedOut)
            End(kEndHandshake, "dropped: no TLS handshake within the " + std::to_string(stSet_.iHandshakeSec) +
                                   " s handshake time-out");
        else
            End(kEndTls, "TLS handshake with the requester failed: " + (pstTls ? sWhy : "no memory for it"));
        return false;
    }
    pstStore->CountHandshake(kTlsRequester, kTlsOk);
    const std::string sVersion = pstTls->Version();
    pstStore->CountVersion(kTlsRequester, sVersion);
    if (pstTls->Resumed())
        pstStore->CountResumed(kTlsRequester);
    const std::string sCipher = pstTls->Cipher(), sSubject = pstTls->PeerSubject();
    if (sRefusal_.empty())
        Log(kInfo, sToken_, "admitted",
            "conn admitted from " + sPeer_ + " over " + sVersion + " (" + sCipher + ")" +
                (sSubject.empty() ? std::string() : ", client certificate \"" + sSubject + "\""),
            {Str("peer", sPeer_), Str("tls", sVersion), Str("cipher", sCipher), Str("client", sSubject)});
    pstRequesterTls_ = std::move(pstTls);
    apPump_[kToServer]->ReadFrom(pstRequesterTls_.get());
    return true;
}

/* The first DSS within the handshake time-out; the second thread and
 * buffer; the server; then both directions until either ends. */
void RelayConn::Serve()
{
    PrepareSocket(pstRequester_->Fd(), stSet_);
    DssPump &stUp = *apPump_[kToServer];
    const double dHandshakeEndMs = dAcceptedMs_ + stSet_.iHandshakeSec * 1000.0;
    if (pstListenTls_ != nullptr && !OpenRequester(dHandshakeEndMs))
        return;
    if (!stUp.ReadFirst(dHandshakeEndMs))
        return;
    if (bPlainRefused_) {
        (void)TellRefusal(kRefusedLimit, "relay: TLS only on this port; connect with ssl=basic");
        End(kEndTls, "refused: plaintext on a TLS port (--tls required)");
        return;
    }
    if (!sRefusal_.empty()) {
        if (TellRefusal(kRefusedLimit, sRefusal_))
            End(kEndRefused, "refused: " + sRefusal_);
        else
            End(kEndBadBytes, "refused, and its first DSS is no DRDA request to answer");
        return;
    }
    /* The server's direction's thread and buffer, before the server is
     * involved: a shortage is a refusal the requester's driver shows. */
    int iError = 0;
    pstBack_ = stCtx_.pstThreads->Take(&iError);
    pcBackBuffer_ = pstBack_ != nullptr ? stCtx_.pstBuffers->Take() : nullptr;
    if (pcBackBuffer_ == nullptr) {
        const std::string sWhat = pstBack_ == nullptr ? std::string("no thread for the server's direction: ") +
                                                            strerror(iError)
                                                      : std::string("no memory for the server's receive buffer");
        if (pstBack_ != nullptr)
            stCtx_.pstThreads->Give(pstBack_);
        (void)TellRefusal(kRefusedLimit, "relay: out of resources, try again later");
        LogPeer(kPeerAcceptFailed, kWarn, sToken_, "refused", "refused " + sPeer_ + ": " + sWhat,
                {Str("peer", sPeer_), Str("end", "resources")});
        End(kEndFailed, sWhat);
        return;
    }
    /* The opening chain, kept until the end: a server that ends the
     * session unanswered is told to the requester from it. */
    const uint8_t *pcOpening = nullptr;
    size_t ulOpening = 0;
    if (stUp.AtHand(&pcOpening, &ulOpening))
        acOpening_.assign(pcOpening, pcOpening + std::min(ulOpening, kOpeningKept));
    if (!OpenServer()) {
        stCtx_.pstThreads->Give(pstBack_);
        stCtx_.pstBuffers->Give(pcBackBuffer_);
        return;
    }
    apPump_[kToRequester].reset(new DssPump(Wiring(kToRequester)));
    apPump_[kToRequester]->Adopt(pcBackBuffer_);
    dLastMoveMs_.store(NowMs());
    stCtx_.pstThreads->Run(pstBack_, BackMain, this);
    stUp.Run();
    std::unique_lock<std::mutex> stLock(mEnd_);
    cvBackDone_.wait(stLock, [this] { return bBackDone_; });
}

/* Both pumps done: the requester given what it must still read, both
 * sockets released, the end told. */
void RelayConn::Finish()
{
    RelayEnd eEnd;
    std::string sEnd;
    {
        std::lock_guard<std::mutex> stLock(mEnd_);
        eEnd = eEnd_;
        sEnd = sEnd_;
    }
    if (iServer_ >= 0) {
        stCtx_.pstServers->Closed((size_t)iServer_);
        /* The passive checks: a server that takes the connect and ends the
         * session before its first reply refuses it as surely as one that
         * refuses the connect. */
        if (apPump_[kToRequester] && apPump_[kToRequester]->Flow().ulSegments > 0)
            stCtx_.pstServers->Report((size_t)iServer_, kConnectGood, "");
        else if (eEnd == kEndServer)
            stCtx_.pstServers->Report((size_t)iServer_, kConnectRefused, "closed by the server before its first reply");
    }
    if (eEnd == kEndServer || eEnd == kEndNoServer || eEnd == kEndConnect || eEnd == kEndRefused)
        pstRequester_->DeliverQueued(kDeliverMs);
    RelayedConn stDone;
    stDone.sToken = sToken_;
    stDone.sPeer = sPeer_;
    std::string sServerText; /* "HOST:PORT", as configured */
    if (iServer_ >= 0) {
        const ServerAddr stAddr = stCtx_.pstServers->Server((size_t)iServer_);
        stDone.sServer = stAddr.sHost + " port " + stAddr.sPort;
        sServerText = stAddr.Text();
    }
    stDone.dSeconds = (NowMs() - dAcceptedMs_) / 1000.0;
    stDone.eEnd = eEnd;
    stDone.sEnd = sEnd;
    for (int i = 0; i < 2; ++i)
        if (apPump_[i])
            stDone.astWay[i] = apPump_[i]->Flow();
    /* The pumps' buffers go back, and both sockets are released before
     * the end is told. */
    apPump_[kToServer].reset();
    apPump_[kToRequester].reset();
    for (std::unique_ptr<TlsChannel> *ppstTls : {&pstRequesterTls_, &pstServerTls_})
        if (*ppstTls) {
            (*ppstTls)->Close();
            ppstTls->reset();
        }
    std::unique_ptr<PeerSocket> apstGone[2];
    {
        std::lock_guard<std::mutex> stLock(mParts_);
        apstGone[0].swap(pstServer_);
        apstGone[1].swap(pstRequester_);
    }
    apstGone[0].reset();
    apstGone[1].reset();
    if (!sRefusal_.empty()) {
        LogPeer(kPeerLimit, kInfo, sToken_, "refusal",
            eEnd == kEndRefused ? "refusal told to the requester in a DRDA reply" : "refusal not told: " + sEnd,
            {Str("why", sEnd)});
        return;
    }
    if (MetricShard *pstShard = apstShard_[kToServer]) {
        /* The server's figures first: a scrape that sees the connection
         * ended sees them too. */
        if (!sServerText.empty())
            stCtx_.pstMetrics->CountServerEnd(sServerText, stClock_.Requests(), stDone.astWay, (int)eEnd);
        MetricShard::Add(pstShard->aulEnded[eEnd]);
        MetricShard::Add(pstShard->ulClosed);
    }
    /* A login the server refused: who tried, from where, and why (never
     * a password: none is read). */
    LoginFailure stLogin;
    if (stClock_.Failure(&stLogin)) {
        char acCode[8];
        snprintf(acCode, sizeof acCode, "0x%02X", stLogin.ucCode);
        const std::string sWho = stLogin.sUser.empty() ? "a user not seen" : "user \"" + stLogin.sUser + "\"";
        Log(kWarn, sToken_, "login-failed",
            "login failed for " + sWho + " from " + sPeer_ + " at " + stDone.sServer + ": " +
                LoginWords(stLogin.iSlot) + " (security check code " + acCode + ")",
            {Str("peer", sPeer_), Str("user", stLogin.sUser), Str("server", stDone.sServer),
             Str("reason", LoginLabel(stLogin.iSlot)), Str("code", acCode)});
    }
    stCtx_.fnEnded(stDone);
}
