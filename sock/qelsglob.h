/*
 * Globals of the connection source, included by it alone.
 */
#ifndef QELSGLOB_H
#define QELSGLOB_H

/* Declared for export in qsck_fun.h.  The master critical section: zero at load, which the runtime takes as a
 * free section, and the handle the lock wrappers pass to the runtime. */
QELCRITSECT stMasterSem = 0;
CRITSECTHANDLE MasterSem = &stMasterSem;

/* 0 until the first connect or accept has run the start-up, then 1. */
static QELINT32 g_bFirstTIme = 0;

/* Makes the test-and-set of g_bFirstTIme and the start-up it triggers one
 * step: later callers wait until a start-up under way has finished. */
static pthread_once_t g_stFirstUse = PTHREAD_ONCE_INIT;

#endif /* QELSGLOB_H */
