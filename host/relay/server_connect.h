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
#include "qhst_mod.h"

/* Installs the signal's handler; once, before connections start.  False
 * when the system refuses. */
bool PrepareConnectInterrupt();

/* QSckCnnct, given up after iSeconds: its result, and in *pbTimedOut
 * whether the time-out ended it. */
QELINT32 ConnectWithin(SckConnEnv *pstConn, const char *pzLocal, const char *pzHost,
                       ProtoExtraInfo *pstInfo, int iSeconds, bool *pbTimedOut);

/* The same, given up at dEndMs on the NowMs() clock: a check's connect
 * takes what is left of the check's one deadline. */
QELINT32 ConnectBefore(SckConnEnv *pstConn, const char *pzLocal, const char *pzHost,
                       ProtoExtraInfo *pstInfo, double dEndMs, bool *pbTimedOut);

/* What a connect to a server tells of that server.  A connect the relay
 * itself could not make (out of descriptors, buffers or memory, or of
 * local ports) tells nothing of the server: it is neither a good connect
 * nor a failed one. */
enum ConnectOutcome {
    kConnectGood,
    kConnectRefused,       /* refused, reset or unreachable: the server's failure */
    kConnectTimedOut,      /* no answer within the connect time-out */
    kConnectLocalShortage, /* the relay's own shortage */
};
/* The outcome of a connect from its result, the module's texts of its
 * failure and whether the time-out ended it. */
ConnectOutcome ClassifyConnect(QELINT32 iRc, const FailureTexts &stTexts, bool bTimedOut);
/* Whether the module's texts tell of the relay's own shortage: EMFILE,
 * ENFILE, ENOBUFS, ENOMEM or EADDRNOTAVAIL in any step. */
bool IsLocalShortage(const FailureTexts &stTexts);

/* Interrupts the connect that tThread is in (or is about to make: the
 * caller sends again, every kInterruptAgainMs, while the thread has not
 * come out). */
void InterruptConnect(pthread_t tThread);
const int kInterruptAgainMs = 100;

#endif /* QHST_RELAY_SERVER_CONNECT_H */
