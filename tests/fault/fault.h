/*
 * Interposition layer of the tests.
 *
 * Linked into every test program, it defines the system and runtime calls
 * that the module makes (socket, send, QelMalloc, ...) and passes them on
 * to the real ones.  A test can make the n-th call of a kind *made by the
 * module* fail with a chosen result and error number; calls from anywhere
 * else (the test's own peers, the C library) are never touched.  This is
 * how faults that no real peer can cause are produced.  The module's
 * allocations and frees are counted alike, so a test can see that every
 * block it took was given back.
 */
#ifndef QEL_TEST_FAULT_H
#define QEL_TEST_FAULT_H

namespace fault {

enum Call {
    kSocket,
    kSetsockopt,
    kBind,
    kListen,
    kAccept,
    kConnect,
    kGetsockname,
    kGetpeername,
    kSend,
    kRecv,
    kClose,
    kGetservbyname, /* getservbyname_r: "fails" means no such service (see Fail) */
    kGethostbyname, /* gethostbyname_r: "fails" means no such host (see Fail) */
    kQelMalloc,     /* "fails" means null */
    kQelFree,       /* counted only: a free has no way to fail */
    kQelCritSectInit,
    kCallCount
};

/* The nth call of kind eCall from now on (1 = the next one) returns
 * iResult with errno set to iErrno instead of doing its work.  A close
 * still closes the descriptor before it reports the failure.  nth 0 makes
 * every call of that kind fail until Reset.  For the two lookups iResult
 * is what the lookup returns: 0 or below, it found nothing; a positive
 * error number (ERANGE: the work buffer is too small), it could not look.
 * Either way it gives no result. */
void Fail(Call eCall, int nth, int iResult, int iErrno);

/* The nth host lookup from now on (1 = the next one, 0 = every one until
 * Reset) does not ask the resolver: it finds an entry of address family
 * iFamily holding iCount addresses, each the loopback address of that
 * family, and leaves errno at 0. */
void AnswerHost(int nth, int iFamily, int iCount);

/* Shorthand for the usual system-call failure: -1 with iErrno. */
inline void FailNth(Call eCall, int nth, int iErrno) { Fail(eCall, nth, -1, iErrno); }

/* Every call of kind eCall from the module sleeps iMillis first. */
void Delay(Call eCall, int iMillis);

/* Calls of a kind the module has started and finished since Reset. */
int Calls(Call eCall);
int Returns(Call eCall);

/* The block the module's latest QelFree gave back since Reset, or null:
 * the count alone cannot tell which block went. */
void *LastFreed();

/* Disarms every fault and delay and zeroes the counters. */
void Reset();

/* Arms nothing; resets on destruction, so a failing test cannot leave a
 * fault armed for the next one. */
struct Scope {
    Scope() { Reset(); }
    ~Scope() { Reset(); }
    Scope(const Scope &) = delete;
    Scope &operator=(const Scope &) = delete;
};

} // namespace fault

#endif
