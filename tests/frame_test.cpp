/*
 * The frame of the module: library entry, version text, start-up and
 * shut-down, the master critical section and the memory wrappers.
 */
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fault/fault.h"
#include "qsck_ver.h"
#include "support/wait.h"

/* Shut-down has no effect that can be seen from outside the runtime, so
 * the destruction call itself is watched: this definition wins over the
 * runtime's for the module's calls and passes them on. */
namespace {
std::atomic<int> g_iDestroyCalls{0};
std::atomic<CRITSECTHANDLE *> g_phDestroyed{nullptr};
} // namespace

extern "C" QELINT32 QelCritSectDestroy(CRITSECTHANDLE *phSect)
{
    typedef QELINT32 (*DestroyFn)(CRITSECTHANDLE *);
    static const DestroyFn pfnReal =
        reinterpret_cast<DestroyFn>(dlsym(RTLD_NEXT, "QelCritSectDestroy"));
    if (pfnReal == nullptr)
        abort();
    g_phDestroyed = phSect;
    ++g_iDestroyCalls;
    return pfnReal(phSect);
}

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

const char g_acVersion[] = "Native TCP/IP   WIN32       6.06";

struct InitArgs {
    QELINT32 hDll;
    QELUINT32 dwReason;
    QELINT32 lpReserved;
};

TEST(Frame, InitReturnsOneForAnyArguments)
{
    const InitArgs astArgs[] = {
        {0, 0, 0},        {1, 1, 0},   /* the usual attach */
        {1, 0, 0},        {1, 2, 0}, {1, 3, 0},
        {-1, 0xFFFFFFFFu, -1}, {INT_MIN, 0x80000000u, INT_MAX},
    };
    for (const InitArgs &stArgs : astArgs)
        EXPECT_EQ(QSckInit(stArgs.hDll, stArgs.dwReason, stArgs.lpReserved), 1)
            << stArgs.hDll << " " << stArgs.dwReason << " " << stArgs.lpReserved;
}

TEST(Frame, VersionTextIsFixed)
{
    ASSERT_EQ(strlen(g_acVersion), 32u);
    EXPECT_EQ(std::string(g_acVersion, 16), "Native TCP/IP   ");
    EXPECT_EQ(std::string(g_acVersion + 16, 12), "WIN32       ");
    EXPECT_EQ(std::string(g_acVersion + 28, 4), "6.06");
    EXPECT_STREQ(QSCK_VERSION_TEXT, g_acVersion);
}

/* Whatever iLen says, nothing is written behind the 33 bytes of the text
 * nor behind iLen bytes; a short buffer gets a cut text that still ends
 * with a zero. */
TEST(Frame, GetVerWritesNoMoreThanTextOrBuffer)
{
    const QELINT32 aiLens[] = {INT_MIN, -1, 0, 1, 2, 5, 32, 33, 34, 100};
    const unsigned char cGuard = 0xA5;
    for (QELINT32 iLen : aiLens) {
        SCOPED_TRACE("iLen " + std::to_string(iLen));
        unsigned char acBuf[128];
        memset(acBuf, cGuard, sizeof acBuf);

        GetVer(reinterpret_cast<char *>(acBuf), iLen);

        size_t ulWritten = 0;
        if (iLen >= QSCK_VERSION_SIZE) {
            ulWritten = QSCK_VERSION_SIZE;
            EXPECT_EQ(memcmp(acBuf, g_acVersion, sizeof g_acVersion), 0);
        } else if (iLen > 0) {
            ulWritten = (size_t)iLen;
            EXPECT_EQ(std::string(reinterpret_cast<char *>(acBuf)),
                      std::string(g_acVersion, (size_t)iLen - 1));
            EXPECT_EQ(acBuf[iLen - 1], 0);
        }
        for (size_t i = ulWritten; i < sizeof acBuf; ++i)
            ASSERT_EQ(acBuf[i], cGuard) << "byte " << i << " written";
    }
}

struct StartupCase {
    bool bArmed;     /* false: the real runtime answers */
    int iInitResult; /* what the runtime's creation returns when armed */
    int iExpected;
};

/* Only exactly 1 from the runtime counts as success. */
TEST(Frame, StartupMapsRuntimeResult)
{
    const StartupCase astCases[] = {
        {false, 0, 1}, {true, 1, 1}, {true, 0, -1}, {true, 2, -1}, {true, -5, -1},
    };
    for (const StartupCase &stCase : astCases) {
        SCOPED_TRACE("armed " + std::to_string(stCase.bArmed) + " init " +
                     std::to_string(stCase.iInitResult));
        fault::Scope stFaults;
        if (stCase.bArmed)
            fault::Fail(fault::kQelCritSectInit, 1, stCase.iInitResult, 0);
        EXPECT_EQ(QSckStartup(), stCase.iExpected);
        EXPECT_EQ(fault::Calls(fault::kQelCritSectInit), 1);
    }
    EXPECT_EQ(MasterSem, &stMasterSem) << "start-up must keep the handle on the exported word";
}

TEST(Frame, ShutdownDestroysMasterSection)
{
    const int iBefore = g_iDestroyCalls;
    QSckShutdown();
    EXPECT_EQ(g_iDestroyCalls - iBefore, 1);
    EXPECT_EQ(g_phDestroyed.load(), &MasterSem);
}

/* GetSem and RelSem work on the exported word itself, the one the start-up
 * creates. */
TEST(Frame, MasterSectionLivesInExportedWord)
{
    ASSERT_EQ(MasterSem, &stMasterSem);
    ASSERT_EQ(stMasterSem, 0);
    GetSem();
    EXPECT_NE(stMasterSem, 0);
    RelSem();
    EXPECT_EQ(stMasterSem, 0);
}

TEST(Frame, MasterSectionExcludes)
{
    const int iThreads = 16;
    const int iRounds = 10000;
    ASSERT_EQ(QSckStartup(), 1);

    long lCounter = 0; /* plain on purpose: only the section protects it */
    std::atomic<bool> bGo{false};
    std::atomic<bool> bStop{false};
    std::atomic<int> iDone{0};
    std::vector<std::thread> astThreads;
    for (int t = 0; t < iThreads; ++t)
        astThreads.emplace_back([&] {
            while (!bGo.load())
                std::this_thread::yield();
            for (int i = 0; i < iRounds && !bStop.load(std::memory_order_relaxed); ++i) {
                GetSem();
                long lSeen = lCounter;
                if ((i & 63) == 0)
                    std::this_thread::yield(); /* widen the window a broken lock leaves */
                lCounter = lSeen + 1;
                RelSem();
            }
            ++iDone;
        });
    bGo = true;
    if (!waiting::ForCount(iDone, iThreads, 60000)) {
        ADD_FAILURE() << "threads still waiting for the master section: a lost wake-up";
        bStop = true;
        waiting::WakeSleepersUntil(&stMasterSem, iDone, iThreads);
    }
    for (std::thread &stThread : astThreads)
        stThread.join();

    EXPECT_EQ(lCounter, (long)iThreads * iRounds);
    EXPECT_EQ(stMasterSem, 0);
}

/* The block handed out is all zero even where the allocator had left
 * garbage: a freed block of the same size, filled with a pattern, is what
 * the allocator most likely hands out next.  The fence behind it keeps the
 * freed block from merging into the free top of the heap, which could be
 * handed back to the system and return as fresh zero pages. */
TEST(Frame, SckMallocZeroFills)
{
    for (int iRound = 0; iRound < 4; ++iRound) {
        void *pvDirty = malloc(QSCK_PKT_SIZE);
        void *pvFence = malloc(64);
        ASSERT_NE(pvDirty, nullptr);
        ASSERT_NE(pvFence, nullptr);
        /* Through a pointer the compiler cannot see into: a plain memset
         * right before free is a dead store and is left out. */
        static void *(*volatile pfnFill)(void *, int, size_t) = memset;
        pfnFill(pvDirty, 0xDB, QSCK_PKT_SIZE);
        free(pvDirty);

        unsigned char *pcBlock = static_cast<unsigned char *>(SckMalloc(QSCK_PKT_SIZE));
        ASSERT_NE(pcBlock, nullptr);
        size_t ulNonZero = 0;
        for (size_t i = 0; i < QSCK_PKT_SIZE; ++i)
            ulNonZero += pcBlock[i] != 0;
        EXPECT_EQ(ulNonZero, 0u) << "round " << iRound;
        SckFree(pcBlock);
        free(pvFence);
    }
}

TEST(Frame, SckMallocReturnsNullWhenRuntimeHasNoMemory)
{
    fault::Scope stFaults;
    fault::FailNth(fault::kQelMalloc, 1, ENOMEM);
    EXPECT_EQ(SckMalloc(QSCK_PKT_SIZE), nullptr);
    EXPECT_EQ(fault::Calls(fault::kQelMalloc), 1);

    void *pvBlock = SckMalloc(QSCK_PKT_SIZE); /* only that one call failed */
    EXPECT_NE(pvBlock, nullptr);
    SckFree(pvBlock);
}

} // namespace
