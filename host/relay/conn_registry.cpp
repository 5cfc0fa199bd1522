/*
 * The registry of the relay's connections.
 */
#include "conn_registry.h"

#include <chrono>

#include "server_connect.h"

ConnRegistry::Place ConnRegistry::Add(RegistryEntry *pstEntry, int iMaxRelayed, int iMaxRefusing,
                                      int *piRelayed)
{
    std::lock_guard<std::mutex> stLock(mLock_);
    *piRelayed = (int)ulRelayed_;
    if (bClosing_)
        return kClosing;
    if ((int)ulRelayed_ < iMaxRelayed) {
        mapEntries_.emplace(pstEntry, false);
        ++ulRelayed_;
        return kRelayed;
    }
    if ((int)ulRefusing_ < iMaxRefusing) {
        mapEntries_.emplace(pstEntry, true);
        ++ulRefusing_;
        return kRefusing;
    }
    return kFull;
}

void ConnRegistry::Remove(RegistryEntry *pstEntry)
{
    {
        std::lock_guard<std::mutex> stLock(mLock_);
        auto itEntry = mapEntries_.find(pstEntry);
        if (itEntry != mapEntries_.end()) {
            --(itEntry->second ? ulRefusing_ : ulRelayed_);
            mapEntries_.erase(itEntry);
        }
        cvGone_.notify_all();
    }
    delete pstEntry;
}

size_t ConnRegistry::Relayed() const
{
    std::lock_guard<std::mutex> stLock(mLock_);
    return ulRelayed_;
}

bool ConnRegistry::WaitForNone(int iWaitMs)
{
    std::unique_lock<std::mutex> stLock(mLock_);
    return cvGone_.wait_for(stLock, std::chrono::milliseconds(iWaitMs), [this] { return mapEntries_.empty(); });
}

size_t ConnRegistry::CloseAll(int iWaitMs, size_t *pulLeft)
{
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(iWaitMs);
    std::unique_lock<std::mutex> stLock(mLock_);
    bClosing_ = true;
    const size_t ulCount = mapEntries_.size();
    for (;;) {
        for (auto &stEntry : mapEntries_)
            stEntry.first->Stop();
        const auto tNext =
            std::min(tEnd, std::chrono::steady_clock::now() + std::chrono::milliseconds(kInterruptAgainMs));
        cvGone_.wait_until(stLock, tNext, [this] { return mapEntries_.empty(); });
        if (mapEntries_.empty() || std::chrono::steady_clock::now() >= tEnd)
            break;
    }
    *pulLeft = mapEntries_.size();
    return ulCount;
}

std::vector<ConnSnapshot> ConnRegistry::List() const
{
    std::vector<ConnSnapshot> aOut;
    std::lock_guard<std::mutex> stLock(mLock_);
    aOut.reserve(ulRelayed_);
    for (const auto &stEntry : mapEntries_) {
        if (stEntry.second)
            continue;
        aOut.emplace_back();
        stEntry.first->Snapshot(&aOut.back());
    }
    return aOut;
}

size_t ConnRegistry::StopWhere(const std::function<bool(const ConnSnapshot &)> &fnWhich, const std::string &sWhy)
{
    size_t ulStopped = 0;
    std::lock_guard<std::mutex> stLock(mLock_);
    for (const auto &stEntry : mapEntries_) {
        if (stEntry.second)
            continue;
        ConnSnapshot stNow;
        stEntry.first->Snapshot(&stNow);
        if (!fnWhich(stNow))
            continue;
        stEntry.first->StopFor(sWhy);
        ++ulStopped;
    }
    return ulStopped;
}
