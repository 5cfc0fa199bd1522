/*
 * What the relay owns beyond its connections: the settings in force, the
 * servers, the totals, the stop of every connection, and the memory
 * given back.
 */
#include "relay.h"

#include <malloc.h>

#include "relay_limits.h"
#include "relay_log.h"

namespace {

/* Threads and buffers kept for the next connections once theirs end. */
const size_t kParkedThreads = 256;
const int kParkedSec = 5;
const size_t kKeptBuffers = 128;
/* Two whole segments and more. */
const size_t kPumpBuffer = 64u << 10;
/* Connections ended, beside those open, before the freed memory is
 * handed back to the system. */
const size_t kTrimAfter = 256;

} // namespace

Relay::Relay(const RelaySettings &stSet, DoneFn fnDone)
    : AcceptPool(stSet.sPort, stSet.iWorkers), stStore_(stSet, [this] { return stTotals_.Read().ulOpen; }),
      fnDone_(std::move(fnDone)), pstServers_(new ServerPool(*stStore_.Current())), pstMetrics_(stSet.sMetrics.empty() ? nullptr : new RelayMetrics),
      stBuffers_(kPumpBuffer, kKeptBuffers), stThreads_(kRelayThreadStack, kParkedThreads, kParkedSec, TlsThreadEnd)
{
}

bool Relay::LoadTls(std::string *psWhy)
{
    if (!stTls_.Load(*stStore_.Current(), psWhy))
        return false;
    pstServers_->UseTls(&stTls_);
    return true;
}

void Relay::StartChecks()
{
    pstServers_->Start();
}

std::shared_ptr<const RelaySettings> Relay::Settings() const
{
    return stStore_.Current();
}

ReloadOutcome Relay::Reload(const RelaySettings &stNew)
{
    const ReloadOutcome stOutcome = stStore_.Reload(stNew);
    (void)pstServers_->Reload(*stStore_.Current());
    stTls_.Reload(*stStore_.Current());
    std::string sText = "reloaded\n";
    for (const std::string &sApplied : stOutcome.aApplied)
        sText += "applied: " + sApplied + "\n";
    for (const std::string &sKept : stOutcome.aKept)
        sText += "kept: " + sKept + "\n";
    if (stOutcome.iLoweredTo != 0)
        sText += "max-connections lowered to " + std::to_string(stOutcome.iLoweredTo) + " by the system's limits\n";
    Reloaded(sText);
    return stOutcome;
}

void Relay::ReloadFailed(const std::string &sWhy)
{
    Reloaded("error: reload failed: " + sWhy + "; the settings stay as they were\n");
}

void Relay::Reloaded(const std::string &sText)
{
    std::lock_guard<std::mutex> stLock(mReloaded_);
    ++ulReloads_;
    sReloaded_ = sText;
}

Relay::~Relay()
{
    if (pstAdmin_)
        pstAdmin_->Stop();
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
