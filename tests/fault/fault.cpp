/*
 * Interposition layer of the tests; see fault.h.
 */
#include "fault.h"

#include <dlfcn.h>
#include <errno.h>
#include <link.h>
#include <netdb.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>

#include "qelcrit.h"
#include "qelmem.h"

namespace fault {
namespace {

// Puts functions of the same name in front of the socket, lookup, memory and critical-section
// calls. Each takes its return address, and FromModule sends callers outside the module straight
// on to the function found by Real. A call from the module passes through Intercept, which counts
// it, applies the delay and compares the count with the plan of its kind. The planned or the real
// outcome then goes back, and the return counter rises. Fail, AnswerHost and Delay set the plans,
// and one mutex keeps plans and call counts in step.
struct Plan {
    // Stored as an absolute call count since Reset, not as the distance the test passed in; Fail
    // and AnswerHost convert it.
    int iNth = -1; /* -1 disarmed, 0 always, n > 0 the n-th call */
    int iResult = -1;
    int iErrno = 0;
    // Independent of iNth: a disarmed plan can still delay its calls.
    int iDelayMs = 0;
    bool bAnswer = false; /* host lookups only: a made-up entry, see AnswerHost */
    int iFamily = 0;
    int iCount = 0;
};

// Held while a plan is read or changed, and while a call is counted against it. The return
// counters and the last freed block are atomics that calls update without it.
std::mutex g_mtx;
Plan g_astPlan[kCallCount];
std::atomic<int> g_aiCalls[kCallCount];
std::atomic<int> g_aiReturns[kCallCount];
std::atomic<void *> g_pvLastFreed{nullptr};

/* Address range of the module's code, found once. */
struct Range {
    uintptr_t ulLo = 0, ulHi = 0;
};

// Callback of dl_iterate_phdr: 0 goes on to the next loaded object, 1 ends the walk, so the first
// object whose path contains the name is used.
int FindModule(struct dl_phdr_info *pstInfo, size_t, void *pvRange)
{
    if (pstInfo->dlpi_name == nullptr || strstr(pstInfo->dlpi_name, "libqelsock") == nullptr)
        return 0;
    Range *pstRange = static_cast<Range *>(pvRange);
    for (int i = 0; i < pstInfo->dlpi_phnum; ++i) {
        const ElfW(Phdr) &stPh = pstInfo->dlpi_phdr[i];
        if (stPh.p_type != PT_LOAD)
            continue;
        uintptr_t ulLo = pstInfo->dlpi_addr + stPh.p_vaddr;
        uintptr_t ulHi = ulLo + stPh.p_memsz;
        // An ulLo of 0 means no segment was seen yet. The range grows to span every PT_LOAD
        // segment, data as well as code, including gaps between them.
        if (pstRange->ulLo == 0 || ulLo < pstRange->ulLo)
            pstRange->ulLo = ulLo;
        if (ulHi > pstRange->ulHi)
            pstRange->ulHi = ulHi;
    }
    return 1;
}

// Tells by the return address who made the call. If no object matched, the range stays 0 to 0, no
// address lies in it, and every call passes through uncounted.
bool FromModule(void *pvCaller)
{
    // Initialised by the first call, even when threads race for it, and kept from then on. The
    // module must therefore be loaded before the first interposed call.
    static const Range stRange = [] {
        Range stFound;
        dl_iterate_phdr(FindModule, &stFound);
        return stFound;
    }();
    uintptr_t ul = reinterpret_cast<uintptr_t>(pvCaller);
    return ul >= stRange.ulLo && ul < stRange.ulHi;
}

/* Decides the fate of one call from the module: true when it must fail,
 * with *piResult and errno set for the failure. */
bool Intercept(Call eCall, int *piResult, int *piErrno, Plan *pstPlan = nullptr)
{
    int iDelay;
    bool bFail = false;
    {
        std::lock_guard<std::mutex> lock(g_mtx);
        // Every call from the module counts, armed or not, since Fail bases its target on this
        // number.
        int iSeen = ++g_aiCalls[eCall];
        Plan &stPlan = g_astPlan[eCall];
        iDelay = stPlan.iDelayMs;
        // A plan with n > 0 strikes once: the count only rises until Reset, so it meets iNth a
        // single time and the plan is spent without being disarmed.
        if (stPlan.iNth == 0 || (stPlan.iNth > 0 && iSeen == stPlan.iNth)) {
            bFail = true;
            *piResult = stPlan.iResult;
            *piErrno = stPlan.iErrno;
            // The copy is taken under the lock, so the caller can use the plan afterwards while a
            // test arms another.
            if (pstPlan != nullptr)
                *pstPlan = stPlan;
        }
    }
    // Sleeps after the lock is released; otherwise one delayed call would hold up every other
    // intercepted call and any test trying to arm or reset a plan.
    if (iDelay > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(iDelay));
    return bFail;
}

template <typename Fn> Fn Real(const char *pzName)
{
    // RTLD_NEXT searches the objects after this one. A plain lookup by name could find the
    // interposing function itself and recurse without end.
    void *pv = dlsym(RTLD_NEXT, pzName);
    if (pv == nullptr)
        abort();
    return reinterpret_cast<Fn>(pv);
}

/* Runs the real call unless the plan says to fail it.  Returns the result;
 * errno is the real call's or the planned one. */
#define INTERPOSE(kind, type, name, ...)                                                           \
    void *pvCaller = __builtin_return_address(0);                                                  \
    static const auto pfnReal = Real<type>(name);                                                  \
    if (!FromModule(pvCaller))                                                                     \
        return pfnReal(__VA_ARGS__);                                                               \
    int iResult = 0, iErrno = 0;                                                                   \
    if (Intercept(kind, &iResult, &iErrno)) {                                                      \
        ++g_aiReturns[kind];                                                                       \
        errno = iErrno;                                                                            \
        return iResult;                                                                            \
    }                                                                                              \
    auto rv = pfnReal(__VA_ARGS__);                                                                \
    int iSaved = errno;                                                                            \
    ++g_aiReturns[kind];                                                                           \
    errno = iSaved;                                                                                \
    return rv

/* A host entry of the plan's family and address count, laid out in the
 * caller's work buffer as the real lookup does. */
int MakeHost(const Plan &stPlan, struct hostent *pstHost, char *pcBuf, size_t ulLen,
             struct hostent **ppstResult, int *piHErr)
{
    static const char acName[] = "made-up.test";
    const size_t ulAddrLen = stPlan.iFamily == AF_INET6 ? 16 : 4;
    /* The addresses, the end of their list, the end of the aliases' list. */
    const size_t ulPointers = (size_t)stPlan.iCount + 2;
    // With 8-byte pointers, two IPv4 addresses need 4 * 8 + 2 * 4 + 13 = 53 bytes, the 13 being
    // the name with its terminator.
    const size_t ulNeed =
        ulPointers * sizeof(char *) + (size_t)stPlan.iCount * ulAddrLen + sizeof acName;
    const uintptr_t ulAlign = alignof(char *);
    // Rounds up to pointer alignment, because the caller's buffer may start anywhere: with 8-byte
    // pointers 0x1003 becomes 0x1008. The skipped bytes count against ulLen in the check below.
    const uintptr_t ulAt = (reinterpret_cast<uintptr_t>(pcBuf) + ulAlign - 1) & ~(ulAlign - 1);
    // Checked before anything is written to the buffer. A caller that retries with a larger one
    // makes a new call for the count, so a plan for one single call does not cover the retry.
    if (ulAt + ulNeed > reinterpret_cast<uintptr_t>(pcBuf) + ulLen) {
        *ppstResult = nullptr;
        *piHErr = NETDB_INTERNAL;
        errno = ERANGE;
        return ERANGE;
    }
    char **ppcPointers = reinterpret_cast<char **>(ulAt);
    char *pcAddr = reinterpret_cast<char *>(ppcPointers + ulPointers);
    for (int i = 0; i < stPlan.iCount; ++i, pcAddr += ulAddrLen) {
        memset(pcAddr, 0, ulAddrLen);
        if (ulAddrLen == 4) {
            const unsigned char acLoop[4] = {127, 0, 0, 1};
            memcpy(pcAddr, acLoop, 4);
        } else {
            // The IPv6 loopback address is fifteen zero bytes followed by a 1.
            pcAddr[15] = 1;
        }
        ppcPointers[i] = pcAddr;
    }
    // Two terminators in a row: the first ends the address list, the second is the whole, empty
    // alias list. With iCount 0 both lists are empty.
    ppcPointers[stPlan.iCount] = nullptr;
    ppcPointers[stPlan.iCount + 1] = nullptr;
    // The loop left pcAddr just behind the last address, which is where the name goes; it needs no
    // alignment.
    memcpy(pcAddr, acName, sizeof acName);
    pstHost->h_name = pcAddr;
    pstHost->h_aliases = ppcPointers + stPlan.iCount + 1;
    pstHost->h_addrtype = stPlan.iFamily;
    pstHost->h_length = (int)ulAddrLen;
    pstHost->h_addr_list = ppcPointers;
    *ppstResult = pstHost;
    *piHErr = 0;
    errno = 0;
    return 0;
}

} // namespace

// Replaces an earlier plan of this kind but leaves its delay in force.
void Fail(Call eCall, int nth, int iResult, int iErrno)
{
    std::lock_guard<std::mutex> lock(g_mtx);
    // After 3 calls, nth 2 gives 5: call 4 goes through, call 5 fails and call 6 goes through
    // again. The lock keeps a call from being counted between reading the counter and storing the
    // target.
    g_astPlan[eCall].iNth = nth == 0 ? 0 : g_aiCalls[eCall] + nth;
    g_astPlan[eCall].iResult = iResult;
    g_astPlan[eCall].iErrno = iErrno;
    // Without this, an earlier AnswerHost would turn a planned lookup failure into a made-up
    // answer.
    g_astPlan[eCall].bAnswer = false;
}

// Shares the plan slot with Fail for host lookups, so whichever of the two ran last decides.
void AnswerHost(int nth, int iFamily, int iCount)
{
    std::lock_guard<std::mutex> lock(g_mtx);
    Plan &stPlan = g_astPlan[kGethostbyname];
    stPlan.iNth = nth == 0 ? 0 : g_aiCalls[kGethostbyname] + nth;
    stPlan.iResult = 0;
    stPlan.iErrno = 0;
    stPlan.bAnswer = true;
    stPlan.iFamily = iFamily;
    stPlan.iCount = iCount;
}

void Delay(Call eCall, int iMillis)
{
    std::lock_guard<std::mutex> lock(g_mtx);
    g_astPlan[eCall].iDelayMs = iMillis;
}

// Counted on entry, before any delay, while Returns counts on the way out. A difference between
// them shows calls still sleeping or blocked.
int Calls(Call eCall) { return g_aiCalls[eCall]; }
int Returns(Call eCall) { return g_aiReturns[eCall]; }
void *LastFreed() { return g_pvLastFreed; }

void Reset()
{
    std::lock_guard<std::mutex> lock(g_mtx);
    // Plans and call counters are cleared under one lock, since a target computed from the old
    // count would be wrong for the new one.
    for (int i = 0; i < kCallCount; ++i) {
        g_astPlan[i] = Plan();
        g_aiCalls[i] = 0;
        g_aiReturns[i] = 0;
    }
    g_pvLastFreed = nullptr;
}

} // namespace fault

using namespace fault;

extern "C" {

// C linkage gives it the plain symbol name that the module's call refers to. The return address is
// read by a macro in each function, as a helper function would see an address in this layer
// instead.
int socket(int iDomain, int iType, int iProto)
{
    INTERPOSE(fault::kSocket, int (*)(int, int, int), "socket", iDomain, iType, iProto);
}

int setsockopt(int iFd, int iLevel, int iName, const void *pvVal, socklen_t ulLen)
{
    INTERPOSE(fault::kSetsockopt, int (*)(int, int, int, const void *, socklen_t), "setsockopt",
              iFd, iLevel, iName, pvVal, ulLen);
}

int bind(int iFd, const struct sockaddr *pstAddr, socklen_t ulLen)
{
    INTERPOSE(fault::kBind, int (*)(int, const struct sockaddr *, socklen_t), "bind", iFd, pstAddr,
              ulLen);
}

int listen(int iFd, int iBacklog)
{
    INTERPOSE(fault::kListen, int (*)(int, int), "listen", iFd, iBacklog);
}

// A planned failure returns before the real call, so the address and length outputs stay as the
// caller left them.
int accept(int iFd, struct sockaddr *pstAddr, socklen_t *pulLen)
{
    INTERPOSE(fault::kAccept, int (*)(int, struct sockaddr *, socklen_t *), "accept", iFd, pstAddr,
              pulLen);
}

int connect(int iFd, const struct sockaddr *pstAddr, socklen_t ulLen)
{
    INTERPOSE(fault::kConnect, int (*)(int, const struct sockaddr *, socklen_t), "connect", iFd,
              pstAddr, ulLen);
}

int getsockname(int iFd, struct sockaddr *pstAddr, socklen_t *pulLen)
{
    INTERPOSE(fault::kGetsockname, int (*)(int, struct sockaddr *, socklen_t *), "getsockname",
              iFd, pstAddr, pulLen);
}

int getpeername(int iFd, struct sockaddr *pstAddr, socklen_t *pulLen)
{
    INTERPOSE(fault::kGetpeername, int (*)(int, struct sockaddr *, socklen_t *), "getpeername",
              iFd, pstAddr, pulLen);
}

// A planned result need not be negative: 3 reports three bytes as sent although nothing went out.
ssize_t send(int iFd, const void *pvBuf, size_t ulLen, int iFlags)
{
    INTERPOSE(fault::kSend, ssize_t (*)(int, const void *, size_t, int), "send", iFd, pvBuf, ulLen,
              iFlags);
}

ssize_t recv(int iFd, void *pvBuf, size_t ulLen, int iFlags)
{
    INTERPOSE(fault::kRecv, ssize_t (*)(int, void *, size_t, int), "recv", iFd, pvBuf, ulLen,
              iFlags);
}

int close(int iFd)
{
    void *pvCaller = __builtin_return_address(0);
    static const auto pfnReal = fault::Real<int (*)(int)>("close");
    int iResult = 0, iErrno = 0;
    // The order of the test matters: Intercept runs only for the module, so closes from elsewhere
    // are neither counted nor able to use up a plan.
    if (!FromModule(pvCaller) || !Intercept(fault::kClose, &iResult, &iErrno)) {
        int iRc = pfnReal(iFd);
        if (FromModule(pvCaller)) {
            // Keeps the real call's errno whatever the bookkeeping does.
            int iSaved = errno;
            ++fault::g_aiReturns[fault::kClose];
            errno = iSaved;
        }
        return iRc;
    }
    /* As on Linux, the descriptor is gone even when close reports failure. */
    pfnReal(iFd);
    ++fault::g_aiReturns[fault::kClose];
    // Set last, because the real close above may have changed errno.
    errno = iErrno;
    return iResult;
}

int getservbyname_r(const char *pzName, const char *pzProto, struct servent *pstBuf, char *pcBuf,
                    size_t ulLen, struct servent **ppstResult)
{
    using Fn = int (*)(const char *, const char *, struct servent *, char *, size_t,
                       struct servent **);
    void *pvCaller = __builtin_return_address(0);
    static const auto pfnReal = fault::Real<Fn>("getservbyname_r");
    int iResult = 0, iErrno = 0;
    if (FromModule(pvCaller) && Intercept(fault::kGetservbyname, &iResult, &iErrno)) {
        ++fault::g_aiReturns[fault::kGetservbyname];
        *ppstResult = nullptr;
        errno = iErrno;
        // A lookup reports "not found" as 0 with a null result, so -1 from FailNth becomes 0,
        // while a positive ERANGE is returned as it is.
        return iResult > 0 ? iResult : 0;
    }
    int iRc = pfnReal(pzName, pzProto, pstBuf, pcBuf, ulLen, ppstResult);
    if (FromModule(pvCaller)) {
        int iSaved = errno;
        ++fault::g_aiReturns[fault::kGetservbyname];
        errno = iSaved;
    }
    return iRc;
}

int gethostbyname_r(const char *pzName, struct hostent *pstBuf, char *pcBuf, size_t ulLen,
                    struct hostent **ppstResult, int *piHErr)
{
    using Fn = int (*)(const char *, struct hostent *, char *, size_t, struct hostent **, int *);
    void *pvCaller = __builtin_return_address(0);
    static const auto pfnReal = fault::Real<Fn>("gethostbyname_r");
    int iResult = 0, iErrno = 0;
    fault::Plan stPlan;
    if (FromModule(pvCaller) && Intercept(fault::kGethostbyname, &iResult, &iErrno, &stPlan)) {
        ++fault::g_aiReturns[fault::kGethostbyname];
        if (stPlan.bAnswer)
            return fault::MakeHost(stPlan, pstBuf, pcBuf, ulLen, ppstResult, piHErr);
        *ppstResult = nullptr;
        *piHErr = iResult > 0 ? NETDB_INTERNAL : HOST_NOT_FOUND;
        errno = iErrno;
        return iResult > 0 ? iResult : 0;
    }
    int iRc = pfnReal(pzName, pstBuf, pcBuf, ulLen, ppstResult, piHErr);
    if (FromModule(pvCaller)) {
        int iSaved = errno;
        ++fault::g_aiReturns[fault::kGethostbyname];
        errno = iSaved;
    }
    return iRc;
}

void *QelMalloc(QELUINT32 ulSize)
{
    void *pvCaller = __builtin_return_address(0);
    static const auto pfnReal = fault::Real<void *(*)(QELUINT32)>("QelMalloc");
    int iResult = 0, iErrno = 0;
    if (FromModule(pvCaller) && Intercept(fault::kQelMalloc, &iResult, &iErrno)) {
        ++fault::g_aiReturns[fault::kQelMalloc];
        errno = iErrno;
        // Null whatever iResult the plan holds; only its errno is used.
        return nullptr;
    }
    void *pv = pfnReal(ulSize);
    if (FromModule(pvCaller))
        ++fault::g_aiReturns[fault::kQelMalloc];
    return pv;
}

void QelFree(void *pvBlock)
{
    void *pvCaller = __builtin_return_address(0);
    static const auto pfnReal = fault::Real<void (*)(void *)>("QelFree");
    int iResult = 0, iErrno = 0;
    /* Counted (and delayed) like the other calls; a planned failure has
     * nothing to change, since the block has to go either way. */
    const bool bCounted = FromModule(pvCaller);
    if (bCounted)
        (void)Intercept(fault::kQelFree, &iResult, &iErrno);
    pfnReal(pvBlock);
    if (bCounted) {
        int iSaved = errno;
        // Only the address is kept, for comparison; the block is already freed. It is stored
        // before the counter rises, so a test that sees the new count does not read an older
        // block.
        fault::g_pvLastFreed = pvBlock;
        ++fault::g_aiReturns[fault::kQelFree];
        errno = iSaved;
    }
}

// A planned result skips the real creation, so even a planned 1 reports success with the section
// left untouched.
QELINT32 QelCritSectInit(CRITSECTHANDLE *phSect)
{
    INTERPOSE(fault::kQelCritSectInit, QELINT32 (*)(CRITSECTHANDLE *), "QelCritSectInit", phSect);
}

} // extern "C"
