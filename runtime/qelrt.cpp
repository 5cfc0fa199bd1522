/*
 * A small portability runtime: critical sections and memory.
 *
 * The critical section is a three-state lock kept in the caller's 32-bit
 * word (0 free, 1 owned, 2 owned with waiters), parked on with futex(2)
 * so that an uncontended enter and leave are one atomic operation each and
 * a contended one sleeps in the kernel instead of spinning.
 */
#include <linux/futex.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "qelcrit.h"
#include "qelmem.h"

QEL_IDENT(VersionID_CPP_qelrt,
          "@(#)  qelrt.cpp     $Revision: 1.1 $     $Date:: Dec 23 2026$");

#define QELRT_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

enum : QELINT32 { kFree = 0, kOwned = 1, kContended = 2 };

QELINT32 Exchange(QELCRITSECT *piWord, QELINT32 iValue)
{
    return __atomic_exchange_n(piWord, iValue, __ATOMIC_ACQ_REL);
}

bool CompareExchange(QELCRITSECT *piWord, QELINT32 iExpected, QELINT32 iValue)
{
    return __atomic_compare_exchange_n(piWord, &iExpected, iValue, false,
                                       __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
}

void FutexWait(QELCRITSECT *piWord, QELINT32 iExpected)
{
    /* Spurious returns (EINTR, EAGAIN when the word already changed) are
     * fine: the caller re-examines the word. */
    syscall(SYS_futex, piWord, FUTEX_WAIT_PRIVATE, iExpected, nullptr, nullptr, 0);
}

void FutexWakeOne(QELCRITSECT *piWord)
{
    syscall(SYS_futex, piWord, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

} // namespace

/*
 * A zero word already is a free section, so creation only checks that the
 * handle designates a word.  It never resets the word: a second creation
 * of a section that is in use must not hand it to a second owner.
 */
QELRT_EXPORT QELINT32 QelCritSectInit(CRITSECTHANDLE *phSect)
{
    if (phSect == nullptr || *phSect == nullptr)
        return 0;
    return 1;
}

QELRT_EXPORT QELINT32 QelCritSectEnter(CRITSECTHANDLE hSect)
{
    if (CompareExchange(hSect, kFree, kOwned))
        return 1;
    /* Mark the section contended before sleeping so that the owner's leave
     * knows to wake someone; whoever swaps a free word out owns it. */
    while (Exchange(hSect, kContended) != kFree)
        FutexWait(hSect, kContended);
    return 1;
}

QELRT_EXPORT QELINT32 QelCritSectLeave(CRITSECTHANDLE hSect)
{
    if (Exchange(hSect, kFree) == kContended)
        FutexWakeOne(hSect);
    return 1;
}

QELRT_EXPORT QELINT32 QelCritSectDestroy(CRITSECTHANDLE *phSect)
{
    if (phSect == nullptr || *phSect == nullptr)
        return 0;
    return 1;
}

QELRT_EXPORT void *QelMalloc(QELUINT32 ulSize)
{
    /* malloc(0) may return null; a block of at least one byte keeps null
     * meaning exhaustion only. */
    return malloc(ulSize == 0 ? 1 : ulSize);
}

QELRT_EXPORT void QelFree(void *pvBlock)
{
    free(pvBlock);
}
