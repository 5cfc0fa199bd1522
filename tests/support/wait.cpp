/*
 * Waiting in tests for other threads.
 */
#include "support/wait.h"

#include <limits.h>
#include <linux/futex.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace waiting {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

bool ForCount(const std::atomic<int> &iCount, int iWant, int iTimeoutMs)
{
    const auto tDeadline = steady_clock::now() + milliseconds(iTimeoutMs);
    while (iCount.load() < iWant) {
        // The count is read before the clock, so a count already reached gives true even with a
        // time-out of 0.
        if (steady_clock::now() >= tDeadline)
            return false;
        std::this_thread::sleep_for(milliseconds(1));
    }
    return true;
}

void WakeSleepersUntil(QELCRITSECT *piWord, const std::atomic<int> &iDone, int iWant)
{
    const auto tDeadline = steady_clock::now() + milliseconds(30000);
    while (iDone.load() < iWant) {
        if (steady_clock::now() >= tDeadline) {
            fprintf(stderr, "threads still blocked in the section after waking them\n");
            fflush(nullptr);
            // _exit runs no destructors and does not flush stdio, hence the fflush before it.
            _exit(1);
        }
        // The wake leaves the word unchanged, so a woken thread may go back to sleep; that is why
        // it is repeated until iDone is reached.
        syscall(SYS_futex, piWord, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
        std::this_thread::sleep_for(milliseconds(1));
    }
}

} // namespace waiting
