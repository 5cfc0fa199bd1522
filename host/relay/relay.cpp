/*
 * What the relay owns beyond its connections: the settings in force, the
 * servers, the totals, the stop of every connection, and the memory
 * given back.
 */
#include "relay.h"

#include <malloc.h>

#include "relay_log.h"

namespace {

/* A connection's threads: their stacks hold the pumps' frames and the
 * log's words; the buffers are on the heap.  Measured use is under a
 * quarter of this. */
const size_t kConnStack = 128u << 10;
/* Threads and buffers kept for the next connections once theirs end. */
const size_t kParkedThreads = 256;
const int kParkedSec = 5;
const size_t kKeptBuffers = 128;
/* Two whole segments and more. */
const size_t kPumpBuffer = 64u << 10;
/* Connections ended, beside those open, before the freed memory is
 * handed back to the system. */
const size_t kTrimAfter = 256;

/* Without --allow, loopback only. */
std::shared_ptr<const RelaySettings> WithDefaults(const RelaySettings &stSet)
{
    std::shared_ptr<RelaySettings> pstSet = std::make_shared<RelaySettings>(stSet);
    if (pstSet->aAllow.empty()) {
        PeerRange stLoopback;
        (void)ParsePeerRange("127.0.0.0/8", &stLoopback);
        pstSet->aAllow.push_back(stLoopback);
    }
    return pstSet;
}

} // namespace

Relay::Relay(const RelaySettings &stSet, DoneFn fnDone)
    : AcceptPool(stSet.sPort, stSet.iWorkers), pstSet_(WithDefaults(stSet)), fnDone_(std::move(fnDone)),
      pstServers_(new ServerPool(*pstSet_)), pstMetrics_(stSet.sMetrics.empty() ? nullptr : new RelayMetrics),
      stBuffers_(kPumpBuffer, kKeptBuffers), stThreads_(kConnStack, kParkedThreads, kParkedSec)
{
}

void Relay::StartChecks()
{
    pstServers_->Start();
}

std::shared_ptr<const RelaySettings> Relay::Settings() const
{
    std::lock_guard<std::mutex> stLock(mSet_);
    return pstSet_;
}

void Relay::Reload(const RelaySettings &stNew)
{
    std::shared_ptr<const RelaySettings> pstOld = Settings();
    RelaySettings stKept = stNew;
    std::string sIgnored;
    auto fnKeep = [&](bool bSame, const char *pzWhat) {
        if (!bSame)
            sIgnored += std::string(sIgnored.empty() ? "" : ", ") + pzWhat;
    };
    fnKeep(stNew.sPort == pstOld->sPort, "the port");
    bool bSameServers = stNew.aServers.size() == pstOld->aServers.size();
    for (size_t i = 0; bSameServers && i < stNew.aServers.size(); ++i)
        bSameServers = stNew.aServers[i].Text() == pstOld->aServers[i].Text();
    fnKeep(bSameServers && stNew.iCheckSec == pstOld->iCheckSec && stNew.iFall == pstOld->iFall &&
               stNew.iRise == pstOld->iRise && stNew.bBalanceLeast == pstOld->bBalanceLeast,
           "the servers or their checks");
    fnKeep(stNew.iWorkers == pstOld->iWorkers, "the workers");
    fnKeep(stNew.sTrace == pstOld->sTrace, "the trace's file");
    fnKeep(stNew.bNoDelay == pstOld->bNoDelay, "TCP_NODELAY");
    fnKeep(stNew.sMetrics == pstOld->sMetrics, "the metrics' address");
    stKept.sPort = pstOld->sPort;
    stKept.sServerHost = pstOld->sServerHost;
    stKept.sServerPort = pstOld->sServerPort;
    stKept.aServers = pstOld->aServers;
    stKept.iCheckSec = pstOld->iCheckSec;
    stKept.iFall = pstOld->iFall;
    stKept.iRise = pstOld->iRise;
    stKept.bBalanceLeast = pstOld->bBalanceLeast;
    stKept.iWorkers = pstOld->iWorkers;
    stKept.sTrace = pstOld->sTrace;
    stKept.bNoDelay = pstOld->bNoDelay;
    stKept.sMetrics = pstOld->sMetrics;
    if (!sIgnored.empty())
        Log(kWarn, "", "reload-ignored", "reload: " + sIgnored + " changed; a restart takes that, kept as it was",
            {Str("ignored", sIgnored)});
    std::shared_ptr<const RelaySettings> pstNew = WithDefaults(stKept);
    {
        std::lock_guard<std::mutex> stLock(mSet_);
        pstSet_ = pstNew;
    }
    pstServers_->ResolveAgain();
}

Relay::~Relay()
{
    pstServers_->Stop();
    StopAccepting();
    Join();
    size_t ulLeft = 0;
    (void)CloseAll(1000, &ulLeft);
    stTrace_.Close();
}

bool Relay::OpenTrace(std::string *psWhy)
{
    const std::string sTrace = Settings()->sTrace;
    return sTrace.empty() || stTrace_.Open(sTrace, psWhy);
}

void Relay::Tidy()
{
    stTrace_.Flush();
    /* The module's buffers and the connections' records of a crowd that
     * has gone stay with the allocator until it is told to give them
     * back. */
    const size_t ulOpen = stRegistry_.Relayed();
    if (ulOpen > ulOpenAtTrim_)
        ulOpenAtTrim_ = ulOpen;
    else if (ulOpenAtTrim_ - ulOpen >= kTrimAfter) {
        (void)malloc_trim(0);
        ulOpenAtTrim_ = ulOpen;
    }
}

bool Relay::WaitForNone(int iWaitMs)
{
    return stRegistry_.WaitForNone(iWaitMs);
}

size_t Relay::CloseAll(int iWaitMs, size_t *pulLeft)
{
    return stRegistry_.CloseAll(iWaitMs, pulLeft);
}

void Relay::Ended(const RelayedConn &stConn)
{
    stTotals_.Ended(stConn);
    fnDone_(stConn);
}
