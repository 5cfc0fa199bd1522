/*
 * The connect to the server, bounded.  The module's connect waits as long
 * as the system does (a server whose listen queue is full leaves a SYN
 * unanswered for minutes); the host ends it by a signal whose handler is
 * installed without SA_RESTART, sent to the connecting thread by a timer
 * of that thread's own, so that the system's connect returns EINTR and
 * the module reports a failure.  A stop interrupts it the same way.
 */
#ifndef QHST_RELAY_SERVER_CONNECT_H
#define QHST_RELAY_SERVER_CONNECT_H

#include <pthread.h>

#include "qelsock.h"

/* Installs the signal's handler; once, before connections start.  False
 * when the system refuses. */
bool PrepareConnectInterrupt();

/* QSckCnnct, given up after iSeconds: its result, and in *pbTimedOut
 * whether the time-out ended it. */
QELINT32 ConnectWithin(SckConnEnv *pstConn, const char *pzLocal, const char *pzHost,
                       ProtoExtraInfo *pstInfo, int iSeconds, bool *pbTimedOut);

/* Interrupts the connect that tThread is in (or is about to make: the
 * caller sends again, every kInterruptAgainMs, while the thread has not
 * come out). */
void InterruptConnect(pthread_t tThread);
const int kInterruptAgainMs = 100;

#endif /* QHST_RELAY_SERVER_CONNECT_H */
