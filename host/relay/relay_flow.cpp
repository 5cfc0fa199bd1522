/*
 * The figures of relayed connections.
 */
#include "relay_flow.h"

#include <algorithm>

namespace {

// Names the two sides of a direction and keeps the running sums over connections. ConnTotals is
// told of each opening and each end, and folds the ended connection's flows into its sums through
// RelayFlow::Add, under one mutex.
const char *const kSideName[2] = {"requester", "server"};

} // namespace

const char *FromSide(RelayWay eWay)
{
    return kSideName[eWay];
}

const char *ToSide(RelayWay eWay)
{
    // With two sides, the other index is 1 - eWay: kToServer (0) gives 1, "server".
    return kSideName[1 - eWay];
}

void RelayFlow::Add(const RelayFlow &stOther)
{
    ulSegments += stOther.ulSegments;
    ulBytes += stOther.ulBytes;
    ulChains += stOther.ulChains;
    ulLargest = std::max(ulLargest, stOther.ulLargest);
    ulContinued += stOther.ulContinued;
}

void ConnTotals::Opened()
{
    std::lock_guard<std::mutex> stLock(mLock_);
    ++stTotals_.ulOpen;
}

void ConnTotals::Refused()
{
    std::lock_guard<std::mutex> stLock(mLock_);
    ++stTotals_.ulRefused;
}

void ConnTotals::Ended(const RelayedConn &stConn)
{
    std::lock_guard<std::mutex> stLock(mLock_);
    // Needs an Opened before it, as the count is unsigned.
    --stTotals_.ulOpen;
    ++stTotals_.ulEnded;
    stTotals_.ulTimedOut += IsTimeOut(stConn.eEnd) ? 1 : 0;
    for (int i = 0; i < 2; ++i)
        stTotals_.astWay[i].Add(stConn.astWay[i]);
}

RelayTotals ConnTotals::Read() const
{
    std::lock_guard<std::mutex> stLock(mLock_);
    return stTotals_;
}
