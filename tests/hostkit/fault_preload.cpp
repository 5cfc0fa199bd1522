/*
 * The tests' interposition layer (tests/fault) preloaded into a program
 * a test starts, the sample host, and armed from that program's
 * environment before its main runs:
 *
 *   LD_PRELOAD=librelay_fault.so QHST_FAULT="send 2 110" qelhost relay ...
 *
 * makes the second send the module makes fail with -1 and errno 110.
 * Only the module's own calls are counted and failed; the host's and the
 * C library's pass untouched.  This is how a test of the running relay
 * meets a failure no real peer on loopback can cause.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "fault.h"

namespace {

struct NamedCall {
    const char *pzName;
    fault::Call eCall;
};

const NamedCall kCalls[] = {
    {"socket", fault::kSocket},   {"setsockopt", fault::kSetsockopt}, {"accept", fault::kAccept},
    {"connect", fault::kConnect}, {"send", fault::kSend},             {"recv", fault::kRecv},
    {"close", fault::kClose},
};

/* A plan that does not read stops the program: a test that meant to arm
 * a fault must not pass on a run that had none. */
__attribute__((constructor)) void ArmFromEnvironment()
{
    const char *pzPlan = getenv("QHST_FAULT");
    if (pzPlan == nullptr || *pzPlan == '\0')
        return;
    char acCall[32] = {0};
    int nth = 0, iErrno = 0;
    if (sscanf(pzPlan, "%31s %d %d", acCall, &nth, &iErrno) == 3 && nth >= 0 && iErrno > 0)
        for (const NamedCall &stNamed : kCalls)
            if (strcmp(stNamed.pzName, acCall) == 0) {
                fault::FailNth(stNamed.eCall, nth, iErrno);
                return;
            }
    fprintf(stderr, "fault: QHST_FAULT \"%s\" is no \"CALL NTH ERRNO\" of a known call\n", pzPlan);
    abort();
}

} // namespace
