/*
 * The portability runtime on its own: critical sections kept in a caller's
 * word, and memory.
 */
#include <string.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qelcrit.h"
#include "qelmem.h"
#include "support/wait.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

/* Waits up to iTimeoutMs for bFlag; false on time-out. */
bool WaitFor(const std::atomic<bool> &bFlag, int iTimeoutMs)
{
    const auto tDeadline = steady_clock::now() + milliseconds(iTimeoutMs);
    while (!bFlag.load()) {
        if (steady_clock::now() >= tDeadline)
            return false;
        std::this_thread::sleep_for(milliseconds(1));
    }
    return true;
}

TEST(RuntimeSection, InitNeedsAHandleThatDesignatesAWord)
{
    QELCRITSECT iWord = 0;
    CRITSECTHANDLE hSect = &iWord;
    CRITSECTHANDLE hNone = nullptr;

    EXPECT_EQ(QelCritSectInit(nullptr), 0);
    EXPECT_EQ(QelCritSectInit(&hNone), 0);
    EXPECT_EQ(QelCritSectInit(&hSect), 1);
    EXPECT_EQ(hSect, &iWord) << "creation must not move the handle";

    EXPECT_EQ(QelCritSectDestroy(nullptr), 0);
    EXPECT_EQ(QelCritSectDestroy(&hNone), 0);
    EXPECT_EQ(QelCritSectDestroy(&hSect), 1);
}

/* A zero word is a free section: no creation is needed before the first
 * enter, and the word is free again after the leave. */
TEST(RuntimeSection, ZeroWordIsFreeSection)
{
    QELCRITSECT iWord = 0;
    EXPECT_EQ(QelCritSectEnter(&iWord), 1);
    EXPECT_NE(iWord, 0) << "an owned section must not look free";
    EXPECT_EQ(QelCritSectLeave(&iWord), 1);
    EXPECT_EQ(iWord, 0);
}

/* A second creation of a section in use (the host's start-up followed by the
 * implicit one) must not hand the section to a second owner; and the
 * waiter must get it as soon as the owner leaves. */
TEST(RuntimeSection, InitOnHeldSectionKeepsItHeld)
{
    QELCRITSECT iWord = 0;
    CRITSECTHANDLE hSect = &iWord;
    ASSERT_EQ(QelCritSectInit(&hSect), 1);
    ASSERT_EQ(QelCritSectEnter(hSect), 1);

    EXPECT_EQ(QelCritSectInit(&hSect), 1);
    EXPECT_NE(iWord, 0);

    std::atomic<bool> bEntered{false};
    std::atomic<int> iDone{0};
    std::thread stWaiter([&] {
        QelCritSectEnter(hSect);
        bEntered = true;
        QelCritSectLeave(hSect);
        ++iDone;
    });
    EXPECT_FALSE(WaitFor(bEntered, 200)) << "a second thread entered a held section";

    QelCritSectLeave(hSect);
    if (!WaitFor(bEntered, 10000)) {
        ADD_FAILURE() << "the waiter was not woken by the leave";
        waiting::WakeSleepersUntil(&iWord, iDone, 1);
    }
    stWaiter.join();
    EXPECT_EQ(iWord, 0);
}

/* Many threads fighting over a fresh word: a lost update in the plain
 * counter, or two threads inside at once, shows a broken exclusion; the
 * word must be free at the end whatever the contended path left in it. */
TEST(RuntimeSection, ExcludesUnderHeavyContention)
{
    const int iThreads = 16;
    const int iRounds = 20000;
    QELCRITSECT iWord = 0;
    CRITSECTHANDLE hSect = &iWord;
    ASSERT_EQ(QelCritSectInit(&hSect), 1);

    long lCounter = 0;
    std::atomic<int> iInside{0};
    std::atomic<int> iMaxInside{0};
    std::atomic<bool> bGo{false};
    std::atomic<bool> bStop{false};
    std::atomic<int> iDone{0};
    std::vector<std::thread> astThreads;
    for (int t = 0; t < iThreads; ++t)
        astThreads.emplace_back([&] {
            while (!bGo.load())
                std::this_thread::yield();
            for (int i = 0; i < iRounds && !bStop.load(std::memory_order_relaxed); ++i) {
                QelCritSectEnter(hSect);
                int iNow = iInside.fetch_add(1, std::memory_order_relaxed) + 1;
                if (iNow > iMaxInside.load(std::memory_order_relaxed))
                    iMaxInside.store(iNow, std::memory_order_relaxed);
                ++lCounter;
                iInside.fetch_sub(1, std::memory_order_relaxed);
                QelCritSectLeave(hSect);
            }
            ++iDone;
        });
    bGo = true;
    if (!waiting::ForCount(iDone, iThreads, 60000)) {
        ADD_FAILURE() << "threads still waiting for the section: a lost wake-up";
        bStop = true;
        waiting::WakeSleepersUntil(&iWord, iDone, iThreads);
    }
    for (std::thread &stThread : astThreads)
        stThread.join();

    EXPECT_EQ(lCounter, (long)iThreads * iRounds);
    EXPECT_EQ(iMaxInside.load(), 1);
    EXPECT_EQ(iWord, 0);
}

/* Sections in different words are independent: holding one never blocks
 * another. */
TEST(RuntimeSection, SectionsInDifferentWordsAreIndependent)
{
    QELCRITSECT iFirst = 0, iSecond = 0;
    QelCritSectEnter(&iFirst);
    std::atomic<bool> bEntered{false};
    std::thread stOther([&] {
        QelCritSectEnter(&iSecond);
        bEntered = true;
        QelCritSectLeave(&iSecond);
    });
    EXPECT_TRUE(WaitFor(bEntered, 10000));
    QelCritSectLeave(&iFirst);
    stOther.join();
    EXPECT_EQ(iFirst, 0);
    EXPECT_EQ(iSecond, 0);
}

/* Null must mean exhaustion only, so even a request for no bytes gets a
 * block; every block is usable over its whole size and distinct from the
 * others still held. */
TEST(RuntimeMemory, BlocksAreUsableAndDistinct)
{
    const QELUINT32 aulSizes[] = {0, 1, 66, 32764, 1u << 20};
    std::vector<unsigned char *> apcBlocks;
    for (QELUINT32 ulSize : aulSizes) {
        unsigned char *pcBlock = static_cast<unsigned char *>(QelMalloc(ulSize));
        ASSERT_NE(pcBlock, nullptr) << "size " << ulSize;
        memset(pcBlock, 0x5A, ulSize);
        if (ulSize > 0) {
            EXPECT_EQ(pcBlock[ulSize - 1], 0x5A);
        }
        for (unsigned char *pcOther : apcBlocks)
            EXPECT_NE(pcBlock, pcOther);
        apcBlocks.push_back(pcBlock);
    }
    for (unsigned char *pcBlock : apcBlocks)
        QelFree(pcBlock);
    QelFree(nullptr); /* accepted and ignored */
}

} // namespace
