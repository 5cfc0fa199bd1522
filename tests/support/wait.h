/*
 * Waiting in tests for other threads, with a deadline, so that a fault
 * fails the test instead of hanging it.
 */
#ifndef QEL_TEST_WAIT_H
#define QEL_TEST_WAIT_H

#include <atomic>

#include "qelcrit.h"

namespace waiting {

/* Whether iCount reached iWant within iTimeoutMs. */
bool ForCount(const std::atomic<int> &iCount, int iWant, int iTimeoutMs);

/* After a lost wake-up, threads sleep for ever on the futex of a section's
 * word.  This wakes every sleeper on piWord directly, again and again,
 * until iDone reaches iWant, and ends the process if even that does not
 * free them within 30 s. */
void WakeSleepersUntil(QELCRITSECT *piWord, const std::atomic<int> &iDone, int iWant);

} // namespace waiting

#endif /* QEL_TEST_WAIT_H */
