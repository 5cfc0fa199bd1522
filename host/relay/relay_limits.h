/*
 * What the system lets the relay hold.  Every relayed connection costs
 * two descriptors, two threads, about four memory maps (a stack and its
 * guard each thread) and some address space (two stacks, the module's two
 * send buffers, and one pump buffer: a direction holds one only while it
 * moves bytes, and a request and its reply take turns).  At the start
 * and on each reload
 * the relay reads the system's limits and what is in use already, and
 * lowers --max-connections to what they hold, saying which limit did it.
 *
 * FitConnections is the arithmetic alone, over the figures read, so that
 * it can be tried in a table; ReadSystemLimits reads them.  Figures are
 * 64-bit and every sum and product saturates instead of wrapping.
 */
#ifndef QHST_RELAY_RELAY_LIMITS_H
#define QHST_RELAY_RELAY_LIMITS_H

#include <stddef.h>
#include <stdint.h>

#include <string>

/* No limit of that kind, or one not enforced on this process. */
const uint64_t kNoLimit = UINT64_MAX;

/* The stack of each of a connection's two threads: twice what the
 * relay's whole test suite runs in (every test passes with 32 KiB), as a
 * 32-bit relay's address space holds ten thousand connections only with
 * stacks this small.  The sanitizers need far more: their shadow
 * frames. */
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const size_t kRelayThreadStack = 4u << 20;
#else
const size_t kRelayThreadStack = 64u << 10;
#endif

/* The figures FitConnections works from.  A limit is kNoLimit where there
 * is none; "used" figures count what runs now, this process included. */
struct SystemLimits {
    uint64_t ulDescriptors = kNoLimit;   /* RLIMIT_NOFILE, soft, after raising it */
    uint64_t ulUserThreadMax = kNoLimit; /* RLIMIT_NPROC, soft; kNoLimit for a privileged user */
    uint64_t ulUserThreads = 0;          /* threads of this real user */
    uint64_t ulPidMax = kNoLimit;        /* /proc/sys/kernel/pid_max */
    uint64_t ulThreadsMax = kNoLimit;    /* /proc/sys/kernel/threads-max */
    uint64_t ulMachineThreads = 0;       /* threads on the machine */
    uint64_t ulMapMax = kNoLimit;        /* /proc/sys/vm/max_map_count */
    uint64_t ulMapsUsed = 0;             /* this process's maps */
    uint64_t ulAddressMax = kNoLimit;    /* the address space: RLIMIT_AS, and the target's own */
    uint64_t ulAddressUsed = 0;          /* this process's mapped bytes */
    uint64_t ulThreadStack = kRelayThreadStack;
    uint64_t ulOpenConns = 0;            /* relayed connections open now: their cost is in use */
};

/* What one connection costs, and what is kept free beyond the connections
 * (the relay's own threads and files, the heap's growth). */
const uint64_t kConnDescriptors = 2;
const uint64_t kConnThreads = 2;
const uint64_t kMapsPerThread = 2;
const uint64_t kSpareDescriptors = 64; /* the listener, the trace, the log, the metrics */
const uint64_t kSpareThreads = 32;
const uint64_t kSpareMaps = 256;
const uint64_t kSpareAddress = 64ull << 20;
const uint64_t kGuardBytes = 4096;
const uint64_t kModuleBuffers = 2 * (32ull << 10); /* the module's send buffer, one a side */
/* A direction holds its receive buffer only while a DSS or chain moves,
 * and a request and its reply take turns: one a connection. */
const uint64_t kPumpBuffers = 64ull << 10;

/* The address space a connection takes. */
uint64_t ConnAddressBytes(uint64_t ulThreadStack);

/* What the limits hold against the connections wanted. */
struct ConnectionFit {
    int iMaxConns = 0;  /* iWanted, or lower where a limit binds; at least 1 */
    std::string sLimit; /* the limit that bound it ("the thread limit (ulimit -u)"); empty: none */
    std::string sWhy;   /* that limit's figures, in words; empty: none bound */
};

/* The connections the limits hold, at most iWanted.  Descriptors are not
 * among them: a relay out of descriptors only fails accepts for a while
 * (see DescriptorsShort). */
ConnectionFit FitConnections(int iWanted, const SystemLimits &stLimits);

/* The line told when fewer descriptors than iMaxConns needs are there;
 * empty when they are enough. */
std::string DescriptorsShort(int iMaxConns, const SystemLimits &stLimits);

/* The descriptors iMaxConns connections need. */
uint64_t DescriptorsWanted(int iMaxConns);

/* Raises the soft RLIMIT_NOFILE towards ulWant, as far as the hard limit
 * lets it.  The soft limit after. */
uint64_t RaiseDescriptorLimit(uint64_t ulWant);

/* The system's figures now, for this process; ulOpenConns is left at 0. */
SystemLimits ReadSystemLimits();

/* "--max-connections 1000 lowered to 120: the thread limit (ulimit -u) ..." */
std::string LoweredText(int iWanted, const ConnectionFit &stFit);

#endif /* QHST_RELAY_RELAY_LIMITS_H */
