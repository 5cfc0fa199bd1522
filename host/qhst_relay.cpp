/*
 * The relay command of the sample host.
 *
 * One thread a connection moves both of its directions: it waits until
 * either side has something to read, takes one DSS from that side and
 * hands it to the other.  A requester sends a chain of requests and then
 * waits, a server answers with a chain of replies and then waits, so a
 * side is only ever handed bytes while its peer reads.
 *
 * Time-outs are the host's own: the wait for the first DSS and between
 * DSSs is a poll on the connection's descriptor, and a receive time-out
 * on it (SO_RCVTIMEO) bounds a stall inside a DSS, which the module then
 * reports as "Operation would block.".  Stopping shuts both sockets of a
 * connection down; its thread then sees the end of both streams.
 */
#include "qhst_relay.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "qhst_cmd.h"
#include "qhst_xfer.h"

namespace {

const int kRelayWorkers = 4;
const int kProgressSec = 10;
const int kTidyMs = 1000;
const int kAcceptRetryMs = 50;
const int kSpareDescriptors = 64; /* beyond two a connection: listener, trace, output */

const QELUINT8 kDssId = 0xD0;
const QELUINT8 kDssChained = 0x40;   /* format byte: a further DSS of the chain follows */
const QELUINT8 kDssContinued = 0x80; /* first length byte: the DSS goes on past this piece */
const QELINT32 kDssHeaderLen = 6;
const size_t kTraceChunk = 16384; /* trace bytes a connection gathers before handing them over */

/* Every connection has a thread; a small stack lets a 32-bit relay hold
 * a thousand of them.  The sanitizers need more. */
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const size_t kConnStack = 4u << 20;
#else
const size_t kConnStack = 512u << 10;
#endif

typedef unsigned long long Count; /* for printf */

const char *const kSideName[2] = {"requester", "server"}; /* the side read, by RelayWay */

/* The module's texts for a side that reads as closed by its peer, and for
 * a receive that the time-out ended. */
bool ClosedByPeer(const FailureTexts &stTexts)
{
    return stTexts.sMsg == "Connection reset by peer." && stTexts.sStep == "  Recv";
}

bool TimedOut(const FailureTexts &stTexts)
{
    return stTexts.sMsg == "Operation would block." && stTexts.sStep == "  recv";
}

/* As PrintFailure does, for texts already taken. */
void PrintTexts(const std::string &sWhat, QELINT32 iResult, const FailureTexts &stTexts)
{
    fprintf(stderr, "qelhost: %s (result %d):\n%s\n%s\n", sWhat.c_str(), (int)iResult,
            stTexts.sMsg.c_str(), stTexts.sStep.c_str());
}

QELUINT16 Big16(const QELUINT8 *pcAt)
{
    return (QELUINT16)((pcAt[0] << 8) | pcAt[1]);
}

std::string FlowText(const RelayFlow &stFlow)
{
    std::string sText = std::to_string((Count)stFlow.ulSegments) + " segments (largest " +
                        std::to_string((Count)stFlow.ulLargest) + "), " +
                        std::to_string((Count)stFlow.ulBytes) + " bytes, " +
                        std::to_string((Count)stFlow.ulChains) + " chains";
    if (stFlow.ulContinued != 0)
        sText += ", " + std::to_string((Count)stFlow.ulContinued) + " continued";
    return sText;
}

void ReportRelayed(const RelayedConn &stConn)
{
    printf("relay: conn %s: requester to server %s; server to requester %s; %s\n",
           stConn.sToken.c_str(), FlowText(stConn.astWay[kToServer]).c_str(),
           FlowText(stConn.astWay[kToRequester]).c_str(), stConn.sEnd.c_str());
}

std::string TotalsText(const RelayTotals &stTotals)
{
    return "requester to server " + FlowText(stTotals.astWay[kToServer]) +
           "; server to requester " + FlowText(stTotals.astWay[kToRequester]);
}

void Tally(RelayFlow *pstFlow, uint64_t ulLen, bool bChainEnd, bool bContinued)
{
    pstFlow->ulSegments += 1;
    pstFlow->ulBytes += ulLen;
    pstFlow->ulChains += bChainEnd ? 1 : 0;
    pstFlow->ulLargest = std::max(pstFlow->ulLargest, ulLen);
    pstFlow->ulContinued += bContinued ? 1 : 0;
}

/* "127.0.0.1 port 40312", and the address in host order. */
std::string PeerOf(QSOCKET tSocket, uint32_t *pulAddr)
{
    struct sockaddr_in stAddr;
    socklen_t ulLen = sizeof stAddr;
    memset(&stAddr, 0, sizeof stAddr);
    *pulAddr = 0;
    if (getpeername((int)tSocket, (struct sockaddr *)&stAddr, &ulLen) != 0 ||
        stAddr.sin_family != AF_INET)
        return "an unknown peer";
    char acAddr[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &stAddr.sin_addr, acAddr, sizeof acAddr);
    *pulAddr = ntohl(stAddr.sin_addr.s_addr);
    return std::string(acAddr) + " port " + std::to_string(ntohs(stAddr.sin_port));
}

std::string RangeText(const PeerRange &stRange)
{
    struct in_addr stAddr;
    stAddr.s_addr = htonl(stRange.ulNet);
    char acAddr[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &stAddr, acAddr, sizeof acAddr);
    return std::string(acAddr) + "/" + std::to_string(stRange.iBits);
}

} // namespace

bool ParsePeerRange(const std::string &sText, PeerRange *pstRange)
{
    const size_t ulSlash = sText.find('/');
    const std::string sAddr = sText.substr(0, ulSlash);
    struct in_addr stAddr;
    if (sAddr.empty() || inet_pton(AF_INET, sAddr.c_str(), &stAddr) != 1)
        return false;
    PeerRange stRange;
    stRange.ulNet = ntohl(stAddr.s_addr);
    if (ulSlash != std::string::npos) {
        const std::string sBits = sText.substr(ulSlash + 1);
        if (sBits.empty() || sBits.size() > 2 ||
            sBits.find_first_not_of("0123456789") != std::string::npos)
            return false;
        stRange.iBits = atoi(sBits.c_str());
        if (stRange.iBits > 32)
            return false;
    }
    const uint32_t ulHostBits = stRange.iBits == 0    ? 0xFFFFFFFFu
                                : stRange.iBits == 32 ? 0u
                                                      : 0xFFFFFFFFu >> stRange.iBits;
    if ((stRange.ulNet & ulHostBits) != 0)
        return false;
    *pstRange = stRange;
    return true;
}

/* One relayed connection: the requester's records (moved out of the
 * accepting worker's), the server's, and the thread that moves both. */
struct Relay::Conn {
    Conn(Relay *pstRelayIn, const std::string &sServerPort)
        : pstRelay(pstRelayIn), stServer(sServerPort), acSeg(QSCK_MAX_SEGMENT)
    {
    }
    Relay *pstRelay;
    HostConn stRequester{""};
    HostConn stServer;
    std::string sPeer;
    Bytes acSeg;   /* one DSS, or one piece of a continued one */
    Bytes acFirst; /* the first piece of a continued DSS, for its trace line */
    bool abInChain[2] = {false, false}; /* a chain begun and not ended, by RelayWay */
    double dLastMs = 0;                 /* when a DSS last crossed */
    RelayedConn stDone;
    std::string sTrace; /* lines not yet handed to the file */
    /* Guarded by the relay's mConns_: the sockets a stop shuts down. */
    QSOCKET atLive[2] = {QSCK_NO_SOCKET, QSCK_NO_SOCKET}; /* requester, server */
    std::atomic<bool> bShut{false};
    bool bTimedOut = false;

    SckConnEnv *From(RelayWay eWay) { return eWay == kToServer ? &stRequester.stConn : &stServer.stConn; }
    SckConnEnv *To(RelayWay eWay) { return eWay == kToServer ? &stServer.stConn : &stRequester.stConn; }
};

Relay::Relay(const RelaySettings &stSet, DoneFn fnDone)
    : AcceptPool(stSet.sPort, stSet.iWorkers), stSet_(stSet), fnDone_(std::move(fnDone))
{
    if (stSet_.aAllow.empty()) {
        PeerRange stLoopback;
        (void)ParsePeerRange("127.0.0.0/8", &stLoopback);
        stSet_.aAllow.push_back(stLoopback);
    }
}

Relay::~Relay()
{
    StopAccepting();
    Join();
    (void)CloseAll();
    Tidy();
    stTrace_.Close();
}

bool Relay::OpenTrace(std::string *psWhy)
{
    return stSet_.sTrace.empty() || stTrace_.Open(stSet_.sTrace, psWhy);
}

RelayTotals Relay::Totals() const
{
    std::lock_guard<std::mutex> stLock(mTotals_);
    return stTotals_;
}

void Relay::Tidy()
{
    std::vector<pthread_t> aEnded;
    {
        std::lock_guard<std::mutex> stLock(mConns_);
        aEnded.swap(aEnded_);
    }
    for (pthread_t tThread : aEnded)
        pthread_join(tThread, nullptr);
    stTrace_.Flush();
}

bool Relay::WaitForNone(int iWaitMs)
{
    std::unique_lock<std::mutex> stLock(mConns_);
    return cvConns_.wait_for(stLock, std::chrono::milliseconds(iWaitMs),
                             [this] { return aConns_.empty(); });
}

int Relay::CloseAll()
{
    int iCount = 0;
    {
        std::unique_lock<std::mutex> stLock(mConns_);
        bClosing_ = true;
        for (Conn *pstConn : aConns_)
            ShutConn(pstConn);
        iCount = (int)aConns_.size();
        cvConns_.wait(stLock, [this] { return aConns_.empty(); });
    }
    Tidy();
    return iCount;
}

/* Under mConns_. */
void Relay::ShutConn(Conn *pstConn)
{
    pstConn->bShut = true;
    for (QSOCKET tSocket : pstConn->atLive)
        if (QSCK_IS_SOCKET(tSocket))
            (void)shutdown((int)tSocket, SHUT_RDWR);
}

/* In an accepting worker: the peer's address checked, the connection
 * counted and handed to a thread of its own.  What is refused is closed
 * at once, with a line that says why. */
void Relay::Handle(HostConn *pstRequester)
{
    uint32_t ulAddr = 0;
    const std::string sPeer = PeerOf(pstRequester->stConn.tSocket, &ulAddr);
    if (!Admit(*pstRequester, sPeer, ulAddr))
        return;
    Conn *pstConn = new Conn(this, stSet_.sServerPort);
    pstConn->stRequester.stConn = pstRequester->stConn;
    pstConn->stRequester.stInfo = pstRequester->stInfo;
    memset(&pstRequester->stConn, 0, sizeof pstRequester->stConn);
    pstConn->sPeer = sPeer;
    pstConn->stDone.sToken = pstConn->stRequester.stInfo.pCrrTkn;
    pstConn->atLive[0] = pstConn->stRequester.stConn.tSocket;

    std::string sWhy;
    {
        std::lock_guard<std::mutex> stLock(mConns_);
        if (bClosing_ || Stopping())
            sWhy = "the relay is stopping";
        else if ((int)aConns_.size() >= stSet_.iMaxConns)
            sWhy = std::to_string(aConns_.size()) +
                   " connections are open, the most --max-connections allows";
        else
            aConns_.push_back(pstConn);
    }
    if (sWhy.empty()) {
        StartConn(pstConn);
        return;
    }
    printf("relay: refused %s (%s): %s\n", sPeer.c_str(), pstConn->stDone.sToken.c_str(),
           sWhy.c_str());
    {
        std::lock_guard<std::mutex> stLock(mTotals_);
        ++stTotals_.ulRefused;
    }
    (void)g_stSck.QSckClose(nullptr, &pstConn->stRequester.stConn);
    delete pstConn;
}

/* A failed accept leaves the listener open: out of descriptors, say,
 * the relay waits a little and accepts again, and tells of it at most
 * once a second. */
bool Relay::KeepAccepting(SckConnEnv *pstConn)
{
    const FailureTexts stTexts = TakeFailure(pstConn);
    uint64_t ulCount = 0;
    {
        std::lock_guard<std::mutex> stLock(mAcceptFailed_);
        ++ulAcceptFailed_;
        if (NowMs() >= dAcceptFailedShown_ + 1000) {
            dAcceptFailedShown_ = NowMs();
            ulCount = ulAcceptFailed_;
            ulAcceptFailed_ = 0;
        }
    }
    if (ulCount != 0)
        printf("relay: QSckAccpt failed (%s / %s), %llu times since the last such line; "
               "accepting again\n",
               stTexts.sMsg.c_str(), stTexts.sStep.c_str(), (Count)ulCount);
    usleep(kAcceptRetryMs * 1000);
    return true;
}

bool Relay::Admit(const HostConn &stRequester, const std::string &sPeer, uint32_t ulAddr)
{
    for (const PeerRange &stRange : stSet_.aAllow)
        if (ulAddr != 0 && stRange.Holds(ulAddr))
            return true;
    std::string sRanges;
    for (const PeerRange &stRange : stSet_.aAllow)
        sRanges += (sRanges.empty() ? "" : ", ") + RangeText(stRange);
    printf("relay: refused %s (%s): not in the admitted ranges (%s)\n", sPeer.c_str(),
           stRequester.stInfo.pCrrTkn, sRanges.c_str());
    std::lock_guard<std::mutex> stLock(mTotals_);
    ++stTotals_.ulRefused;
    return false;
}

void Relay::StartConn(Conn *pstConn)
{
    {
        std::lock_guard<std::mutex> stLock(mTotals_);
        ++stTotals_.ulOpen;
    }
    pthread_attr_t stAttr;
    pthread_attr_init(&stAttr);
    pthread_attr_setstacksize(&stAttr, kConnStack);
    pthread_t tThread;
    const int iRc = pthread_create(&tThread, &stAttr, ConnMain, pstConn);
    pthread_attr_destroy(&stAttr);
    if (iRc == 0)
        return;
    pstConn->stDone.sEnd = std::string("no thread for it: ") + strerror(iRc);
    Finish(pstConn, false);
}

void *Relay::ConnMain(void *pvConn)
{
    Conn *pstConn = static_cast<Conn *>(pvConn);
    /* The stop signals are taken by the main thread alone. */
    pstConn->pstRelay->Serve(pstConn);
    return nullptr;
}

/* The first DSS within the handshake time-out, then the server, then
 * every DSS of both ways. */
void Relay::Serve(Conn *pstConn)
{
    const QSOCKET tRequester = pstConn->stRequester.stConn.tSocket;
    if (stSet_.bNoDelay)
        (void)SetNoDelay(tRequester);
    (void)SetReceiveLimit(tRequester, stSet_.iHandshakeSec);
    if (ReadFirst(pstConn) && OpenServer(pstConn)) {
        const QELINT32 iLen = Big16(pstConn->acSeg.data()) & 0x7FFF;
        const bool bOk = (pstConn->acSeg[0] & kDssContinued) != 0
                             ? PassContinued(pstConn, kToServer, iLen)
                             : Pass(pstConn, kToServer, iLen);
        if (bOk)
            Pump(pstConn);
    }
    Finish(pstConn, true);
}

/* Reads ulLen bytes of the side eWay reads from its socket itself: within
 * dDeadlineMs (a steady-clock time) when that is not 0, and with no pause
 * longer than the handshake time-out.  False with the end noted. */
bool Relay::ReadRaw(Conn *pstConn, RelayWay eWay, QELUINT8 *pcTo, size_t ulLen, double dDeadlineMs,
                    bool bDssStart)
{
    const int iFd = (int)pstConn->From(eWay)->tSocket;
    const std::string sFrom = kSideName[eWay];
    const int iStallMs = stSet_.iHandshakeSec * 1000;
    for (size_t ulDone = 0; ulDone < ulLen;) {
        int iWaitMs = iStallMs;
        if (dDeadlineMs > 0)
            iWaitMs = (int)std::max(0.0, std::min((double)iStallMs, dDeadlineMs - NowMs()));
        struct pollfd stWait = {iFd, POLLIN, 0};
        const int iReady = poll(&stWait, 1, iWaitMs);
        if (iReady < 0 && errno == EINTR)
            continue;
        if (iReady < 0) {
            pstConn->stDone.sEnd = std::string("waiting failed: ") + strerror(errno);
            return false;
        }
        if (iReady == 0) {
            pstConn->bTimedOut = true;
            pstConn->stDone.sEnd =
                dDeadlineMs > 0 ? "dropped: no complete DSS within the " +
                                      std::to_string(stSet_.iHandshakeSec) + " s handshake time-out"
                                : "dropped: the " + sFrom + " stalled inside a DSS for " +
                                      std::to_string(stSet_.iHandshakeSec) + " s";
            return false;
        }
        const ssize_t lGot = recv(iFd, pcTo + ulDone, ulLen - ulDone, 0);
        if (lGot < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (lGot <= 0) {
            if (pstConn->bShut)
                pstConn->stDone.sEnd = "stopped by the relay";
            else if (lGot == 0)
                pstConn->stDone.sEnd = "closed by the " + sFrom +
                                       (bDssStart && ulDone == 0 ? "" : " inside a DSS");
            else
                pstConn->stDone.sEnd = "receiving from the " + sFrom + " failed: " + strerror(errno);
            return false;
        }
        ulDone += (size_t)lGot;
    }
    return true;
}

/* The requester's first DSS (its first piece, when it continues), whole,
 * before anything else happens. */
bool Relay::ReadFirst(Conn *pstConn)
{
    QELUINT8 *pcSeg = pstConn->acSeg.data();
    const double dDeadlineMs = NowMs() + stSet_.iHandshakeSec * 1000.0;
    if (!ReadRaw(pstConn, kToServer, pcSeg, 2, dDeadlineMs, true))
        return false;
    const QELINT32 iLen = Big16(pcSeg) & 0x7FFF;
    if (iLen < kDssHeaderLen) {
        pstConn->stDone.sEnd = "a first segment of " + std::to_string(iLen) +
                               " bytes from the requester, which is no DSS";
        return false;
    }
    if (!ReadRaw(pstConn, kToServer, pcSeg + 2, (size_t)iLen - 2, dDeadlineMs))
        return false;
    if (pcSeg[2] != kDssId) {
        pstConn->stDone.sEnd = "a first segment of " + std::to_string(iLen) +
                               " bytes from the requester, which is no DSS";
        return false;
    }
    return true;
}

bool Relay::OpenServer(Conn *pstConn)
{
    SckConnEnv *pstServer = &pstConn->stServer.stConn;
    const QELINT32 iRc = g_stSck.QSckCnnct(pstServer, g_pzLocalName, stSet_.sServerHost.c_str(),
                                           &pstConn->stServer.stInfo);
    if (iRc != QSCK_OK) {
        if (iRc == QSCK_FAILED)
            PrintFailure("QSckCnnct to " + stSet_.sServerHost + " port " + stSet_.sServerPort +
                             " failed",
                         iRc, pstServer);
        else
            fprintf(stderr, "qelhost: connected to %s port %s without a readable local "
                            "address; closed\n",
                    stSet_.sServerHost.c_str(), stSet_.sServerPort.c_str());
        pstConn->stDone.sEnd = "no connection to the server";
        return false;
    }
    {
        std::lock_guard<std::mutex> stLock(mConns_);
        pstConn->atLive[1] = pstServer->tSocket;
        if (pstConn->bShut)
            (void)shutdown((int)pstServer->tSocket, SHUT_RDWR);
    }
    if (stSet_.bNoDelay)
        (void)SetNoDelay(pstServer->tSocket);
    (void)SetReceiveLimit(pstServer->tSocket, stSet_.iHandshakeSec);
    pstConn->dLastMs = NowMs();
    return true;
}

/* Until a side closes, fails or times out; the reason lands in sEnd. */
void Relay::Pump(Conn *pstConn)
{
    for (;;) {
        struct pollfd astWait[2] = {
            {(int)pstConn->From(kToServer)->tSocket, POLLIN, 0},
            {(int)pstConn->From(kToRequester)->tSocket, POLLIN, 0},
        };
        const bool bIdleWait =
            stSet_.iIdleSec > 0 && !pstConn->abInChain[kToServer] && !pstConn->abInChain[kToRequester];
        int iWaitMs = -1;
        if (bIdleWait)
            iWaitMs = (int)std::max(0.0, pstConn->dLastMs + stSet_.iIdleSec * 1000.0 - NowMs());
        const int iReady = poll(astWait, 2, iWaitMs);
        if (iReady < 0) {
            if (errno == EINTR)
                continue;
            pstConn->stDone.sEnd = std::string("waiting failed: ") + strerror(errno);
            return;
        }
        if (iReady == 0) {
            if (NowMs() < pstConn->dLastMs + stSet_.iIdleSec * 1000.0)
                continue;
            pstConn->bTimedOut = true;
            pstConn->stDone.sEnd = "dropped: idle between chains for " +
                                   std::to_string(stSet_.iIdleSec) + " s (the idle time-out)";
            return;
        }
        /* A side that hung up or failed reads as such. */
        for (int i = 0; i < 2; ++i)
            if (astWait[i].revents != 0 && !MoveOne(pstConn, (RelayWay)i))
                return;
    }
}

/* One DSS from the side eWay reads to the other.  False when the
 * connection is over. */
bool Relay::MoveOne(Conn *pstConn, RelayWay eWay)
{
    SckConnEnv *pstFrom = pstConn->From(eWay);
    const std::string sFrom = kSideName[eWay];
    QELUINT8 *pcSeg = pstConn->acSeg.data();
    /* The length field, peeked at; the rare sender that splits it is
     * waited for briefly so that a continued DSS is always seen. */
    QELUINT8 acHead[2];
    ssize_t lPeek = recv((int)pstFrom->tSocket, acHead, 2, MSG_PEEK | MSG_DONTWAIT);
    for (double dEnd = NowMs() + stSet_.iHandshakeSec * 1000.0; lPeek == 1 && NowMs() < dEnd;) {
        usleep(1000);
        lPeek = recv((int)pstFrom->tSocket, acHead, 2, MSG_PEEK | MSG_DONTWAIT);
    }
    if (lPeek < 0 && errno == EAGAIN)
        return true; /* nothing after all */
    if (lPeek == 2 && (acHead[0] & kDssContinued) != 0) {
        /* The module would read the first piece's length as the whole;
         * it keeps no bytes of its own, so the relay reads here.  What
         * waits for this side goes first, as QSckRecvp would send it. */
        const QELINT32 iFlush = g_stSck.QSckSendp(pstFrom, pcSeg, 0);
        if (iFlush != QSCK_OK)
            return SendFailed(pstConn, (RelayWay)(1 - eWay), iFlush);
        const QELINT32 iLen = Big16(acHead) & 0x7FFF;
        if (iLen >= kDssHeaderLen && !ReadRaw(pstConn, eWay, pcSeg, (size_t)iLen, 0))
            return false;
        if (iLen < kDssHeaderLen || pcSeg[2] != kDssId) {
            pstConn->stDone.sEnd = "a continued segment of " + std::to_string(iLen) +
                                   " bytes from the " + sFrom + " that is no DSS";
            return false;
        }
        return PassContinued(pstConn, eWay, iLen);
    }
    QELINT32 iLen = 0;
    const QELINT32 iRc = g_stSck.QSckRecvp(pstFrom, pcSeg, &iLen);
    if (iRc != QSCK_SEGMENT_READ) {
        const FailureTexts stTexts = TakeFailure(pstFrom);
        if (pstConn->bShut || Stopping())
            pstConn->stDone.sEnd = "stopped by the relay";
        else if (ClosedByPeer(stTexts))
            pstConn->stDone.sEnd = "closed by the " + sFrom;
        else if (TimedOut(stTexts)) {
            pstConn->bTimedOut = true;
            pstConn->stDone.sEnd = "dropped: the " + sFrom + " stalled inside a DSS for " +
                                   std::to_string(stSet_.iHandshakeSec) + " s";
        } else {
            PrintTexts("QSckRecvp from the " + sFrom + " failed", iRc, stTexts);
            pstConn->stDone.sEnd = "receiving from the " + sFrom + " failed";
        }
        return false;
    }
    if (iLen < kDssHeaderLen || pcSeg[2] != kDssId) {
        pstConn->stDone.sEnd = "a segment of " + std::to_string(iLen) + " bytes from the " + sFrom +
                               " that is no DSS";
        return false;
    }
    return Pass(pstConn, eWay, iLen);
}

/* A whole DSS in acSeg, handed on. */
bool Relay::Pass(Conn *pstConn, RelayWay eWay, QELINT32 iLen)
{
    const QELUINT8 *pcSeg = pstConn->acSeg.data();
    if (!SendOn(pstConn, eWay, pcSeg, iLen))
        return false;
    if (stTrace_.On()) {
        DssSeen stSeen;
        stSeen.pzToken = pstConn->stDone.sToken.c_str();
        stSeen.bToServer = eWay == kToServer;
        stSeen.pcPiece = pcSeg;
        stSeen.ulPieceLen = (size_t)iLen;
        DescribeDss(stSeen, &pstConn->sTrace);
    }
    return EndOfDss(pstConn, eWay, pcSeg[3], (uint64_t)iLen, false);
}

/* A continued DSS whose first piece (iFirstLen bytes) is in acSeg: that
 * piece, then each continuation piece (a 2-byte length that counts
 * itself, its high bit set when another piece follows), read here and
 * handed on as they come. */
bool Relay::PassContinued(Conn *pstConn, RelayWay eWay, QELINT32 iFirstLen)
{
    QELUINT8 *pcSeg = pstConn->acSeg.data();
    const QELUINT8 cFormat = pcSeg[3];
    if (stTrace_.On())
        pstConn->acFirst.assign(pcSeg, pcSeg + iFirstLen);
    if (!SendOn(pstConn, eWay, pcSeg, iFirstLen))
        return false;
    uint64_t ulTotal = (uint64_t)iFirstLen;
    int iPieces = 1;
    for (bool bMore = true; bMore;) {
        if (!ReadRaw(pstConn, eWay, pcSeg, 2, 0))
            return false;
        const QELINT32 iLen = Big16(pcSeg) & 0x7FFF;
        bMore = (pcSeg[0] & kDssContinued) != 0;
        if (iLen < 2) {
            pstConn->stDone.sEnd = "a continuation piece of " + std::to_string(iLen) +
                                   " bytes from the " + kSideName[eWay];
            return false;
        }
        if (!ReadRaw(pstConn, eWay, pcSeg + 2, (size_t)iLen - 2, 0) ||
            !SendOn(pstConn, eWay, pcSeg, iLen))
            return false;
        ulTotal += (uint64_t)iLen;
        ++iPieces;
    }
    if (stTrace_.On()) {
        DssSeen stSeen;
        stSeen.pzToken = pstConn->stDone.sToken.c_str();
        stSeen.bToServer = eWay == kToServer;
        stSeen.pcPiece = pstConn->acFirst.data();
        stSeen.ulPieceLen = pstConn->acFirst.size();
        stSeen.bContinued = true;
        stSeen.ulTotal = ulTotal;
        stSeen.iPieces = iPieces;
        DescribeDss(stSeen, &pstConn->sTrace);
    }
    return EndOfDss(pstConn, eWay, cFormat, ulTotal, true);
}

/* Bytes for the other side, in pieces no larger than the module's buffer. */
bool Relay::SendOn(Conn *pstConn, RelayWay eWay, const QELUINT8 *pcData, QELINT32 iLen)
{
    const QELINT32 iRc = SendPieces(pstConn->To(eWay), pcData, iLen, 0, QSCK_PKT_SIZE);
    return iRc == QSCK_OK || SendFailed(pstConn, eWay, iRc);
}

/* A send towards the side eWay leads to failed: noted, and false. */
bool Relay::SendFailed(Conn *pstConn, RelayWay eWay, QELINT32 iRc)
{
    SckConnEnv *pstTo = pstConn->To(eWay);
    const std::string sTo = kSideName[1 - eWay];
    if (pstConn->bShut || Stopping()) {
        (void)TakeFailure(pstTo);
        pstConn->stDone.sEnd = "stopped by the relay";
    } else {
        PrintFailure("QSckSendp to the " + sTo + " failed", iRc, pstTo);
        pstConn->stDone.sEnd = "sending to the " + sTo + " failed";
    }
    return false;
}

/* A DSS has gone on: the chain's last sends everything waiting, and the
 * figures and the trace take it in. */
bool Relay::EndOfDss(Conn *pstConn, RelayWay eWay, QELUINT8 cFormat, uint64_t ulLen, bool bContinued)
{
    const bool bChainEnd = (cFormat & kDssChained) == 0;
    if (bChainEnd) {
        const QELINT32 iRc = g_stSck.QSckSendp(pstConn->To(eWay), pstConn->acSeg.data(), 0);
        if (iRc != QSCK_OK)
            return SendFailed(pstConn, eWay, iRc);
    }
    pstConn->abInChain[eWay] = !bChainEnd;
    pstConn->dLastMs = NowMs();
    Tally(&pstConn->stDone.astWay[eWay], ulLen, bChainEnd, bContinued);
    {
        std::lock_guard<std::mutex> stLock(mTotals_);
        Tally(&stTotals_.astWay[eWay], ulLen, bChainEnd, bContinued);
    }
    if (stTrace_.On() && (bChainEnd || pstConn->sTrace.size() >= kTraceChunk)) {
        stTrace_.Write(pstConn->sTrace);
        pstConn->sTrace.clear();
    }
    return true;
}

/* Both connections released, the figures told, the thread left to be
 * joined. */
void Relay::Finish(Conn *pstConn, bool bOwnThread)
{
    {
        std::lock_guard<std::mutex> stLock(mConns_);
        pstConn->atLive[0] = pstConn->atLive[1] = QSCK_NO_SOCKET;
    }
    (void)g_stSck.QSckClose(nullptr, &pstConn->stServer.stConn);
    (void)g_stSck.QSckClose(nullptr, &pstConn->stRequester.stConn);
    if (!pstConn->sTrace.empty())
        stTrace_.Write(pstConn->sTrace);
    {
        std::lock_guard<std::mutex> stLock(mTotals_);
        --stTotals_.ulOpen;
        ++stTotals_.ulEnded;
        stTotals_.ulTimedOut += pstConn->bTimedOut ? 1 : 0;
    }
    fnDone_(pstConn->stDone);
    {
        std::lock_guard<std::mutex> stLock(mConns_);
        aConns_.remove(pstConn);
        if (bOwnThread)
            aEnded_.push_back(pthread_self());
        cvConns_.notify_all();
    }
    delete pstConn;
}

/* Until SIGINT or SIGTERM (blocked in every thread, taken here), or until
 * the relay stops by itself, with a progress line every kProgressSec
 * seconds in which something moved.  The signal's number, or 0. */
static int WaitForStop(Relay *pstRelay, const sigset_t *pstSignals)
{
    const struct timespec stTick = {0, 200 * 1000 * 1000};
    double dNext = NowMs() + kProgressSec * 1000.0, dTidy = NowMs() + kTidyMs;
    uint64_t ulShown = 0; /* DSSs both ways at the last progress line */
    while (!pstRelay->Failed()) {
        const int iSig = sigtimedwait(pstSignals, nullptr, &stTick);
        if (iSig > 0)
            return iSig;
        if (NowMs() >= dTidy) {
            pstRelay->Tidy();
            dTidy = NowMs() + kTidyMs;
        }
        if (NowMs() < dNext)
            continue;
        dNext = NowMs() + kProgressSec * 1000.0;
        const RelayTotals stNow = pstRelay->Totals();
        const uint64_t ulSegs =
            stNow.astWay[kToServer].ulSegments + stNow.astWay[kToRequester].ulSegments;
        if (ulSegs == ulShown)
            continue;
        ulShown = ulSegs;
        printf("relay: %llu connections open, %llu ended; %s\n", (Count)stNow.ulOpen,
               (Count)stNow.ulEnded, TotalsText(stNow).c_str());
    }
    return 0;
}

/* Two descriptors a relayed connection: the soft limit is raised towards
 * what --max-connections needs, as far as the hard limit lets it. */
static void RaiseDescriptorLimit(int iMaxConns)
{
    struct rlimit stLimit;
    if (getrlimit(RLIMIT_NOFILE, &stLimit) != 0)
        return;
    const rlim_t ulWant = (rlim_t)iMaxConns * 2 + kSpareDescriptors;
    if (stLimit.rlim_cur < ulWant && stLimit.rlim_cur != RLIM_INFINITY) {
        stLimit.rlim_cur = stLimit.rlim_max == RLIM_INFINITY ? ulWant : std::min(ulWant, stLimit.rlim_max);
        (void)setrlimit(RLIMIT_NOFILE, &stLimit);
        (void)getrlimit(RLIMIT_NOFILE, &stLimit);
    }
    if (stLimit.rlim_cur < ulWant)
        printf("relay: %llu descriptors (ulimit -n) hold fewer than the %d connections "
               "--max-connections allows; accepts fail while they are used up\n",
               (Count)stLimit.rlim_cur, iMaxConns);
}

int RunRelay(const Options &stOpt)
{
    /* Blocked before any thread starts, so that they all inherit the mask
     * and only this thread takes the stop signals. */
    sigset_t stSignals;
    sigemptyset(&stSignals);
    sigaddset(&stSignals, SIGINT);
    sigaddset(&stSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stSignals, nullptr);

    printf("relay: module \"%s\" from %s\n", ModuleVersion().c_str(), stOpt.sLib.c_str());
    RelaySettings stSet;
    stSet.sPort = stOpt.sListenPort;
    stSet.sServerHost = stOpt.sHost;
    stSet.sServerPort = stOpt.sPort;
    stSet.iWorkers = stOpt.iWorkers ? stOpt.iWorkers : kRelayWorkers;
    stSet.bNoDelay = stOpt.bRelayNoDelay;
    stSet.iMaxConns = stOpt.iMaxConns;
    stSet.iHandshakeSec = stOpt.iHandshakeSec;
    stSet.iIdleSec = stOpt.iIdleSec;
    stSet.sTrace = stOpt.sTrace;
    for (const std::string &sAllow : stOpt.aAllow) {
        PeerRange stRange;
        if (ParsePeerRange(sAllow, &stRange)) /* checked with the options */
            stSet.aAllow.push_back(stRange);
    }
    RaiseDescriptorLimit(stSet.iMaxConns);
    Relay stRelay(stSet, ReportRelayed);
    std::string sWhy;
    if (!stRelay.OpenTrace(&sWhy)) {
        fprintf(stderr, "qelhost: relay: cannot write the trace: %s\n", sWhy.c_str());
        return QHST_EXIT_FAILED;
    }
    const int iPort = stRelay.Start();
    if (iPort == 0)
        return QHST_EXIT_FAILED;
    std::string sRanges;
    for (const std::string &sAllow : stOpt.aAllow)
        sRanges += (sRanges.empty() ? "" : ", ") + sAllow;
    printf("relay: %d workers in QSckAccpt on port %d, relaying to %s port %s; stop with Ctrl-C\n",
           stSet.iWorkers, iPort, stSet.sServerHost.c_str(), stSet.sServerPort.c_str());
    printf("relay: admits %s; at most %d connections; handshake time-out %d s; idle time-out %s; "
           "TCP_NODELAY %s; trace %s\n",
           sRanges.empty() ? "127.0.0.0/8" : sRanges.c_str(), stSet.iMaxConns, stSet.iHandshakeSec,
           stSet.iIdleSec ? (std::to_string(stSet.iIdleSec) + " s").c_str() : "none",
           stSet.bNoDelay ? "on" : "off", stSet.sTrace.empty() ? "off" : stSet.sTrace.c_str());
    const int iSig = WaitForStop(&stRelay, &stSignals);
    int iClosed = 0;
    if (iSig != 0) {
        stRelay.StopAccepting();
        const RelayTotals stNow = stRelay.Totals();
        printf("relay: signal %d: no longer accepting; %llu connections open, waiting up to %d s "
               "for them to end\n",
               iSig, (Count)stNow.ulOpen, stOpt.iDrainSec);
        if (!stRelay.WaitForNone(stOpt.iDrainSec * 1000)) {
            iClosed = stRelay.CloseAll();
            printf("relay: closed %d connections still open after %d s\n", iClosed, stOpt.iDrainSec);
        }
    }
    stRelay.Stop();
    stRelay.Join();
    (void)stRelay.CloseAll();
    const RelayTotals stAll = stRelay.Totals();
    printf("relay: stopped%s after %llu connections (%llu refused, %llu dropped by a time-out, %d "
           "closed at the drain's end); %s\n",
           iSig ? (std::string(" by signal ") + std::to_string(iSig)).c_str() : " by a failure",
           (Count)stAll.ulEnded, (Count)stAll.ulRefused, (Count)stAll.ulTimedOut, iClosed,
           TotalsText(stAll).c_str());
    return stRelay.Failed() ? QHST_EXIT_FAILED : QHST_EXIT_OK;
}
