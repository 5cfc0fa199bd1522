/*
 * The pump of one direction, driven over a socketpair: the test is the
 * peer on one end, the pump reads the other and hands what it cuts to an
 * outlet of the test's own, which records it (and can be made slow, as a
 * side that reads slowly makes a send slow).  What a user of the relay
 * would see of each case: the bytes handed on, and the end told.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "dss_bytes.h"
#include "dss_pump.h"
#include "pump_buffer.h"
#include "relay_metrics.h"

using namespace hostkit;

namespace {

long long SteadyNowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

/* The side handed to: what it took, and how long each hand-over takes. */
class RecordingOutlet : public PumpOutlet {
  public:
    Sent Hand(const uint8_t *pcBytes, size_t ulLen) override
    {
        if (iDelayMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(iDelayMs.load()));
        std::lock_guard<std::mutex> stLock(mLock);
        acTaken.insert(acTaken.end(), pcBytes, pcBytes + ulLen);
        return kSent;
    }
    Sent Flush() override { return kSent; }
    Bytes Taken()
    {
        std::lock_guard<std::mutex> stLock(mLock);
        return acTaken;
    }
    std::atomic<int> iDelayMs{0};

  private:
    std::mutex mLock;
    Bytes acTaken;
};

/* A pump on its own thread over a socketpair, the test holding the peer's
 * end. */
class PumpRig {
  public:
    explicit PumpRig(PumpLimits stLimits) : stBuffers(64u << 10, 4)
    {
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, aiFd));
        PumpWiring stW;
        stW.eWay = kToServer;
        stW.iFd = aiFd[1];
        stW.pstOut = &stOut;
        stW.stLimits = stLimits;
        stW.pstBuffers = &stBuffers;
        stW.pdLastMoveMs = &dLastMoveMs;
        stW.pstClock = &stClock;
        stW.sToken = "7F000001.1234";
        stW.fnEnd = [this](RelayEnd eEnd, const std::string &sWhy) {
            std::lock_guard<std::mutex> stLock(mEnd);
            if (!bEnded) {
                bEnded = true;
                eEndSeen = eEnd;
                sEndSeen = sWhy;
                llEndedMs = SteadyNowMs();
            }
            (void)shutdown(aiFd[1], SHUT_RDWR);
        };
        pstPump.reset(new DssPump(stW));
        tPump = std::thread([this] { pstPump->Run(); });
    }
    ~PumpRig()
    {
        (void)shutdown(aiFd[1], SHUT_RDWR);
        tPump.join();
        close(aiFd[0]);
        close(aiFd[1]);
    }
    bool Send(const Bytes &acBytes)
    {
        return write(aiFd[0], acBytes.data(), acBytes.size()) == (ssize_t)acBytes.size();
    }
    /* Waits up to iLimitMs for fnDone. */
    template <typename F> bool Within(int iLimitMs, F fnDone)
    {
        for (const long long llEnd = SteadyNowMs() + iLimitMs; SteadyNowMs() < llEnd;) {
            if (fnDone())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return fnDone();
    }
    bool Ended()
    {
        std::lock_guard<std::mutex> stLock(mEnd);
        return bEnded;
    }

    int aiFd[2] = {-1, -1};
    RecordingOutlet stOut;
    BufferPool stBuffers;
    std::atomic<double> dLastMoveMs{0};
    RequestClock stClock;
    std::unique_ptr<DssPump> pstPump;
    std::thread tPump;
    std::mutex mEnd;
    bool bEnded = false;
    RelayEnd eEndSeen = kEndStopped;
    std::string sEndSeen;
    long long llEndedMs = 0;
};

PumpLimits Limits(int iStallSec, int iMinRate)
{
    PumpLimits stLim;
    stLim.iStallSec = iStallSec;
    stLim.iMinRate = iMinRate;
    return stLim;
}

const Bytes kRequest = Dss(0x01, 1, Obj(0x1041, {}));
const Bytes kChained = Dss(0x41, 1, Obj(0x1041, {}));

} // namespace

/* An idle connection holds no receive buffer: the pump gives it back once
 * its side has been quiet between chains, takes one again when bytes come,
 * and hands them on whole. */
TEST(DssPumpTest, QuietSideGivesItsBufferBack)
{
    PumpRig stRig(Limits(30, 1024));
    ASSERT_TRUE(stRig.Send(kRequest));
    ASSERT_TRUE(stRig.Within(5000, [&] { return stRig.stOut.Taken() == kRequest; }));
    EXPECT_TRUE(stRig.Within(5000, [&] { return stRig.stBuffers.InUse() == 0; }))
        << "a buffer is still held after its side went quiet";
    ASSERT_TRUE(stRig.Send(kRequest));
    EXPECT_TRUE(stRig.Within(5000, [&] { return stRig.stOut.Taken() == Cat({kRequest, kRequest}); }));
    EXPECT_FALSE(stRig.Ended()) << stRig.sEndSeen;
}

/* Whole small DSSs into a chain that never ends, each within the stall
 * time-out of the last: the minimum rate ends it within the stall time-out
 * (and the few bytes' worth at that rate), where the stall alone would
 * hold it for ever. */
TEST(DssPumpTest, ChainDrippedWholeDssByDssEndsAtTheMinimumRate)
{
    PumpRig stRig(Limits(1, 1024));
    const long long llStart = SteadyNowMs();
    for (int i = 0; i < 12 && !stRig.Ended(); ++i) {
        (void)stRig.Send(kChained);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    ASSERT_TRUE(stRig.Within(3000, [&] { return stRig.Ended(); })) << "the chain was held open";
    EXPECT_EQ(kEndSlow, stRig.eEndSeen) << stRig.sEndSeen;
    EXPECT_NE(std::string::npos, stRig.sEndSeen.find("slower than the minimum rate of 1024 bytes/s"))
        << stRig.sEndSeen;
    EXPECT_LE(stRig.llEndedMs - llStart, 1000 + 1500);
}

/* With no minimum rate, the same drip is only bounded by the stall
 * time-out between its DSSs, which it keeps: it is still open after more
 * than twice that. */
TEST(DssPumpTest, WithoutAMinimumRateADripWithinTheStallIsKept)
{
    PumpRig stRig(Limits(1, 0));
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(stRig.Send(kChained));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    EXPECT_FALSE(stRig.Ended()) << stRig.sEndSeen;
}

/* The time a send to the other side takes (a slow reader there) is not
 * this side's: a segment whose rest came while the pump was sending is
 * taken, not dropped as stalled. */
TEST(DssPumpTest, TimeSpentSendingIsNotCountedAgainstTheSideRead)
{
    PumpRig stRig(Limits(1, 1024));
    const Bytes acSecond = Dss(0x01, 2, Obj(0x1041, Bytes(100, 0x5A)));
    stRig.stOut.iDelayMs = 1800; /* longer than the stall time-out */
    ASSERT_TRUE(stRig.Send(Cat({kRequest, Bytes(acSecond.begin(), acSecond.begin() + 20)})));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(stRig.Send(Bytes(acSecond.begin() + 20, acSecond.end())));
    EXPECT_TRUE(stRig.Within(6000, [&] { return stRig.stOut.Taken() == Cat({kRequest, acSecond}); }))
        << "ended: " << stRig.sEndSeen;
    EXPECT_FALSE(stRig.Ended()) << stRig.sEndSeen;
}
