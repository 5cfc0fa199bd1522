/*
 * The relay command of the sample host.
 *
 * Each worker moves both directions of its connection in one thread: it
 * waits until either side has something to read, takes one segment from
 * that side and hands it to the other.  A requester sends a chain of
 * requests and then waits, a server answers with a chain of replies and
 * then waits, so a side is only ever handed bytes while its peer reads.
 *
 * Both sockets of every relayed connection are registered with the pool,
 * so that a stop wakes the worker whichever side it waits on.
 */
#include "qhst_relay.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>

#include "qhst_cmd.h"
#include "qhst_xfer.h"

namespace {

const int kRelayWorkers = 4;
const int kProgressSec = 10;

const QELUINT8 kDssId = 0xD0;
const QELUINT8 kDssChained = 0x40;  /* format byte: a further DSS of the chain follows */
const QELUINT8 kDssContinued = 0x80; /* first length byte: the DSS goes on past this piece */
const QELINT32 kDssHeaderLen = 6;

typedef unsigned long long Count; /* for printf */

const char *const kSideName[2] = {"requester", "server"}; /* the side read, by RelayWay */

/* The module's texts for a side that reads as closed by its peer. */
bool ClosedByPeer(const FailureTexts &stTexts)
{
    return stTexts.sMsg == "Connection reset by peer." && stTexts.sStep == "  Recv";
}

/* As PrintFailure does, for texts already taken. */
void PrintTexts(const std::string &sWhat, QELINT32 iResult, const FailureTexts &stTexts)
{
    fprintf(stderr, "qelhost: %s (result %d):\n%s\n%s\n", sWhat.c_str(), (int)iResult,
            stTexts.sMsg.c_str(), stTexts.sStep.c_str());
}

std::string ContinuedText(const std::string &sFrom, const QELUINT8 *pcHead)
{
    return "a DSS from the " + sFrom + " that continues past its first " +
           std::to_string(((pcHead[0] & 0x7F) << 8) | pcHead[1]) +
           " bytes, which the relay cannot follow";
}

std::string FlowText(const RelayFlow &stFlow)
{
    return std::to_string((Count)stFlow.ulSegments) + " segments (largest " +
           std::to_string((Count)stFlow.ulLargest) + "), " + std::to_string((Count)stFlow.ulBytes) +
           " bytes, " + std::to_string((Count)stFlow.ulChains) + " chains";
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

/* Until SIGINT or SIGTERM (blocked in every thread, taken here), or until
 * the relay stops by itself, with a progress line every kProgressSec
 * seconds in which something moved.  The signal's number, or 0. */
int WaitForStop(const Relay &stRelay, const sigset_t *pstSignals)
{
    const struct timespec stTick = {0, 200 * 1000 * 1000};
    double dNext = NowMs() + kProgressSec * 1000.0;
    uint64_t ulShown = 0; /* segments both ways at the last progress line */
    while (!stRelay.Failed()) {
        const int iSig = sigtimedwait(pstSignals, nullptr, &stTick);
        if (iSig > 0)
            return iSig;
        if (NowMs() < dNext)
            continue;
        dNext = NowMs() + kProgressSec * 1000.0;
        const RelayTotals stNow = stRelay.Totals();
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
        if (sBits.empty() || sBits.size() > 2 || sBits.find_first_not_of("0123456789") != std::string::npos)
            return false;
        stRange.iBits = atoi(sBits.c_str());
        if (stRange.iBits > 32)
            return false;
    }
    const uint32_t ulHost = stRange.iBits == 0 ? 0xFFFFFFFFu : (stRange.iBits == 32 ? 0 : 0xFFFFFFFFu >> stRange.iBits);
    if ((stRange.ulNet & ulHost) != 0)
        return false;
    *pstRange = stRange;
    return true;
}

/* The two connections of one requester, by the side they lead to. */
struct Relay::Pair {
    SckConnEnv *pstRequester;
    SckConnEnv *pstServer;
    SckConnEnv *From(RelayWay eWay) const { return eWay == kToServer ? pstRequester : pstServer; }
    SckConnEnv *To(RelayWay eWay) const { return eWay == kToServer ? pstServer : pstRequester; }
};

Relay::Relay(const RelaySettings &stSet, DoneFn fnDone)
    : AcceptPool(stSet.sPort, stSet.iWorkers), stSet_(stSet), fnDone_(std::move(fnDone))
{
}

Relay::~Relay()
{
    Stop();
    Join();
}

RelayTotals Relay::Totals() const
{
    std::lock_guard<std::mutex> stLock(mTotals_);
    return stTotals_;
}

/* One requester: its server connection, the segments of both ways until
 * either side ends, then the server connection released (the caller
 * releases the requester's) and the figures told. */
void Relay::Handle(HostConn *pstRequester)
{
    SckConnEnv *pstReqConn = &pstRequester->stConn;
    RelayedConn stDone;
    stDone.sToken = pstRequester->stInfo.pCrrTkn;
    if (stSet_.bNoDelay)
        (void)SetNoDelay(pstReqConn->tSocket);
    if (!Track(pstReqConn->tSocket))
        return;
    {
        std::lock_guard<std::mutex> stLock(mTotals_);
        ++stTotals_.ulOpen;
    }

    HostConn stServer(stSet_.sServerPort);
    const QELINT32 iRc = g_stSck.QSckCnnct(&stServer.stConn, g_pzLocalName,
                                           stSet_.sServerHost.c_str(), &stServer.stInfo);
    if (iRc == QSCK_OK && Track(stServer.stConn.tSocket)) {
        if (stSet_.bNoDelay)
            (void)SetNoDelay(stServer.stConn.tSocket);
        Pair stPair{pstReqConn, &stServer.stConn};
        Pump(&stPair, &stDone);
        Untrack(stServer.stConn.tSocket);
    } else if (iRc == QSCK_OK)
        stDone.sEnd = "stopped by the relay";
    else {
        if (iRc == QSCK_FAILED)
            PrintFailure("QSckCnnct to " + stSet_.sServerHost + " port " + stSet_.sServerPort +
                             " failed",
                         iRc, &stServer.stConn);
        else
            fprintf(stderr, "qelhost: connected to %s port %s without a readable local "
                            "address; closed\n",
                    stSet_.sServerHost.c_str(), stSet_.sServerPort.c_str());
        stDone.sEnd = "no connection to the server";
    }
    (void)g_stSck.QSckClose(nullptr, &stServer.stConn);
    Untrack(pstReqConn->tSocket);
    {
        std::lock_guard<std::mutex> stLock(mTotals_);
        --stTotals_.ulOpen;
        ++stTotals_.ulEnded;
    }
    fnDone_(stDone);
}

/* Until a side closes or fails; the reason lands in pstDone->sEnd. */
void Relay::Pump(Pair *pstPair, RelayedConn *pstDone)
{
    Bytes acSeg(QSCK_MAX_SEGMENT);
    for (;;) {
        struct pollfd astWait[2] = {
            {(int)pstPair->From(kToServer)->tSocket, POLLIN, 0},
            {(int)pstPair->From(kToRequester)->tSocket, POLLIN, 0},
        };
        if (poll(astWait, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            pstDone->sEnd = std::string("waiting failed: ") + strerror(errno);
            return;
        }
        /* A side that hung up or failed reads as such in QSckRecvp. */
        for (int i = 0; i < 2; ++i)
            if (astWait[i].revents != 0 && !Move(pstPair, (RelayWay)i, &acSeg, pstDone))
                return;
    }
}

/* Takes one segment from the side eWay reads and hands it to the other,
 * which sends everything waiting once the segment ends a chain.  False
 * when the connection is over. */
bool Relay::Move(Pair *pstPair, RelayWay eWay, Bytes *pacSeg, RelayedConn *pstDone)
{
    SckConnEnv *pstFrom = pstPair->From(eWay);
    SckConnEnv *pstTo = pstPair->To(eWay);
    const std::string sFrom = kSideName[eWay];
    const std::string sTo = kSideName[1 - eWay];
    QELUINT8 *pcSeg = pacSeg->data();
    /* A continued DSS is seen in its first length byte before it is read:
     * the module would wait for as many bytes as its length names, which
     * its sender may never send. */
    QELUINT8 acHead[2];
    if (recv((int)pstFrom->tSocket, acHead, sizeof acHead, MSG_PEEK | MSG_DONTWAIT) == 2 &&
        (acHead[0] & kDssContinued) != 0) {
        pstDone->sEnd = ContinuedText(sFrom, acHead);
        return false;
    }
    QELINT32 iLen = 0;
    QELINT32 iRc = g_stSck.QSckRecvp(pstFrom, pcSeg, &iLen);
    if (iRc != QSCK_SEGMENT_READ) {
        const FailureTexts stTexts = TakeFailure(pstFrom);
        if (Stopping())
            pstDone->sEnd = "stopped by the relay";
        else if (ClosedByPeer(stTexts))
            pstDone->sEnd = "closed by the " + sFrom;
        else {
            PrintTexts("QSckRecvp from the " + sFrom + " failed", iRc, stTexts);
            pstDone->sEnd = "receiving from the " + sFrom + " failed";
        }
        return false;
    }
    if (iLen < kDssHeaderLen || pcSeg[2] != kDssId) {
        pstDone->sEnd = "a segment of " + std::to_string(iLen) + " bytes from the " + sFrom +
                        " that is no DSS";
        return false;
    }
    if ((pcSeg[0] & kDssContinued) != 0) {
        pstDone->sEnd = ContinuedText(sFrom, pcSeg);
        return false;
    }
    /* Pieces no larger than the module's buffer; a chain's last DSS
     * sends everything waiting. */
    const bool bChainEnd = (pcSeg[3] & kDssChained) == 0;
    iRc = SendPieces(pstTo, pcSeg, iLen, 0, QSCK_PKT_SIZE);
    if (iRc == QSCK_OK && bChainEnd)
        iRc = g_stSck.QSckSendp(pstTo, pcSeg, 0);
    if (iRc != QSCK_OK) {
        if (Stopping()) {
            (void)TakeFailure(pstTo);
            pstDone->sEnd = "stopped by the relay";
        } else {
            PrintFailure("QSckSendp to the " + sTo + " failed", iRc, pstTo);
            pstDone->sEnd = "sending to the " + sTo + " failed";
        }
        return false;
    }
    Tally(&pstDone->astWay[eWay], iLen, bChainEnd);
    std::lock_guard<std::mutex> stLock(mTotals_);
    Tally(&stTotals_.astWay[eWay], iLen, bChainEnd);
    return true;
}

void Relay::Tally(RelayFlow *pstFlow, QELINT32 iLen, bool bChainEnd)
{
    pstFlow->ulSegments += 1;
    pstFlow->ulBytes += (uint64_t)iLen;
    pstFlow->ulChains += bChainEnd ? 1 : 0;
    pstFlow->ulLargest = std::max(pstFlow->ulLargest, (uint64_t)iLen);
}

int RunRelay(const Options &stOpt)
{
    /* Blocked before the workers start, so that they inherit the mask and
     * only this thread takes the stop signals. */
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
    Relay stRelay(stSet, ReportRelayed);
    const int iPort = stRelay.Start();
    if (iPort == 0)
        return QHST_EXIT_FAILED;
    printf("relay: %d workers in QSckAccpt on port %d, relaying to %s port %s; stop with Ctrl-C\n",
           stSet.iWorkers, iPort, stSet.sServerHost.c_str(), stSet.sServerPort.c_str());
    const int iSig = WaitForStop(stRelay, &stSignals);
    stRelay.Stop();
    stRelay.Join();
    const RelayTotals stAll = stRelay.Totals();
    printf("relay: stopped%s after %llu connections; %s\n",
           iSig ? (std::string(" by signal ") + std::to_string(iSig)).c_str() : " by a failure",
           (Count)stAll.ulEnded, TotalsText(stAll).c_str());
    return stRelay.Failed() ? QHST_EXIT_FAILED : QHST_EXIT_OK;
}
