/*
 * The relay's connections: the list of those open, their stop, their
 * figures.
 */
#include "relay.h"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>

#include "relay_conn.h"
#include "server_connect.h"

namespace {

const char *const kSideName[2] = {"requester", "server"};

/* A stop resends its interrupt this often to a connect that has not
 * come out yet. */
const int kInterruptAgainMs = 100;

} // namespace

const char *FromSide(RelayWay eWay)
{
    return kSideName[eWay];
}

const char *ToSide(RelayWay eWay)
{
    return kSideName[1 - eWay];
}

bool IsTimeOut(RelayEnd eEnd)
{
    return eEnd == kEndHandshake || eEnd == kEndStall || eEnd == kEndChain || eEnd == kEndIdle ||
           eEnd == kEndSend || eEnd == kEndConnect;
}

void RelayFlow::Add(const RelayFlow &stOther)
{
    ulSegments += stOther.ulSegments;
    ulBytes += stOther.ulBytes;
    ulChains += stOther.ulChains;
    ulLargest = std::max(ulLargest, stOther.ulLargest);
    ulContinued += stOther.ulContinued;
}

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
        for (RelayConn *pstConn : aConns_)
            ShutConn(pstConn);
        iCount = (int)aConns_.size();
        while (!cvConns_.wait_for(stLock, std::chrono::milliseconds(kInterruptAgainMs),
                                  [this] { return aConns_.empty(); }))
            for (RelayConn *pstConn : aConns_)
                if (pstConn->bConnecting)
                    InterruptConnect(pstConn->tMain);
    }
    Tidy();
    return iCount;
}

/* Under mConns_. */
void Relay::ShutConn(RelayConn *pstConn)
{
    pstConn->bShut = true;
    for (QSOCKET tSocket : pstConn->atLive)
        if (QSCK_IS_SOCKET(tSocket))
            (void)shutdown((int)tSocket, SHUT_RDWR);
    if (pstConn->bConnecting)
        InterruptConnect(pstConn->tMain);
}

bool Relay::Register(RelayConn *pstConn, int iSlot, QSOCKET tSocket)
{
    std::lock_guard<std::mutex> stLock(mConns_);
    pstConn->atLive[iSlot] = tSocket;
    return !pstConn->bShut;
}

bool Relay::MarkConnecting(RelayConn *pstConn, bool bIn)
{
    std::lock_guard<std::mutex> stLock(mConns_);
    pstConn->bConnecting = bIn;
    pstConn->tMain = pthread_self();
    return !pstConn->bShut;
}

void Relay::Finish(RelayConn *pstConn, bool bOwnThread)
{
    {
        std::lock_guard<std::mutex> stLock(mConns_);
        pstConn->atLive[0] = pstConn->atLive[1] = QSCK_NO_SOCKET;
    }
    (void)g_stSck.QSckClose(nullptr, &pstConn->stServer.stConn);
    (void)g_stSck.QSckClose(nullptr, &pstConn->stRequester.stConn);
    RelayedConn stDone;
    stDone.sToken = pstConn->sToken;
    stDone.eEnd = pstConn->EndCause();
    stDone.sEnd = pstConn->EndText();
    for (int i = 0; i < 2; ++i)
        stDone.astWay[i] = pstConn->astPump[i].Flow();
    {
        std::lock_guard<std::mutex> stLock(mTotals_);
        --stTotals_.ulOpen;
        ++stTotals_.ulEnded;
        stTotals_.ulTimedOut += IsTimeOut(stDone.eEnd) ? 1 : 0;
        for (int i = 0; i < 2; ++i)
            stTotals_.astWay[i].Add(stDone.astWay[i]);
    }
    fnDone_(stDone);
    {
        std::lock_guard<std::mutex> stLock(mConns_);
        aConns_.remove(pstConn);
        if (bOwnThread)
            aEnded_.push_back(pthread_self());
        cvConns_.notify_all();
    }
    delete pstConn;
}
