/*
 * The limits the system sets the relay, read from /proc and getrlimit,
 * and the connections they hold.
 */
#include "relay_limits.h"

#include <ctype.h>
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <vector>

namespace {

/* The two capabilities that free a process from RLIMIT_NPROC, as bits
 * of /proc/self/status's CapEff. */
const int kCapSysAdmin = 21;
const int kCapSysResource = 24;

/* The address space a process of this target can map, were RLIMIT_AS
 * unlimited: 3 GiB for a 32-bit one (what a 32-bit kernel leaves it; a
 * 64-bit kernel gives 4, of which the libraries and the heap take their
 * share), 128 TiB for a 64-bit one. */
const uint64_t kTargetAddress = sizeof(void *) == 4 ? 3ull << 30 : 1ull << 47;

// A sum past 64 bits becomes kNoLimit, the largest value. As a "used" figure that leaves nothing
// free in Holds, where a wrapped small sum would seem to leave plenty.
uint64_t AddSat(uint64_t ulA, uint64_t ulB)
{
    uint64_t ulSum = 0;
    return __builtin_add_overflow(ulA, ulB, &ulSum) ? kNoLimit : ulSum;
}

uint64_t MulSat(uint64_t ulA, uint64_t ulB)
{
    uint64_t ulProduct = 0;
    return __builtin_mul_overflow(ulA, ulB, &ulProduct) ? kNoLimit : ulProduct;
}

/* ulA - ulB, or 0 where ulB is the larger. */
uint64_t SubFloor(uint64_t ulA, uint64_t ulB)
{
    return ulA > ulB ? ulA - ulB : 0;
}

std::string Num(uint64_t ulValue)
{
    return std::to_string((unsigned long long)ulValue);
}

// Whole MiB, rounded down: 1.9 MiB reads "1 MiB".
std::string MiB(uint64_t ulBytes)
{
    return Num(ulBytes >> 20) + " MiB";
}

/* One limit that a connection takes ulEach of: the connections it holds,
 * those open included, and its figures in words. */
struct Bound {
    // kNoLimit until worked out, so a limit that is not there can never be the one that binds.
    uint64_t ulHolds = kNoLimit;
    const char *pzLimit = "";
    std::string sWhy;
};

// What is left of ulMax after the use and the spare, divided by the cost of one connection, plus
// the connections open. With ulMax 1000, 200 used, 32 spare, 2 each and 10 open: 768 / 2 + 10 =
// 394.
Bound Holds(const char *pzLimit, uint64_t ulMax, uint64_t ulUsed, uint64_t ulSpare, uint64_t ulEach,
            uint64_t ulOpen)
{
    Bound stBound;
    stBound.pzLimit = pzLimit;
    // Without a limit, or with a cost of nothing, the bound stays at kNoLimit; this also keeps the
    // division below from a zero divisor.
    if (ulMax == kNoLimit || ulEach == 0)
        return stBound;
    const uint64_t ulFree = SubFloor(ulMax, AddSat(ulUsed, ulSpare));
    // What the open connections take is already in ulUsed, so they are added back; otherwise they
    // would be counted against the limit twice.
    stBound.ulHolds = AddSat(ulOpen, ulFree / ulEach);
    return stBound;
}

/* A number from a file of one ("32768\n"), or kNoLimit. */
uint64_t ReadNumber(const char *pzPath)
{
    FILE *pstFile = fopen(pzPath, "re");
    if (pstFile == nullptr)
        return kNoLimit;
    unsigned long long ullValue = 0;
    const bool bRead = fscanf(pstFile, "%llu", &ullValue) == 1;
    fclose(pstFile);
    return bRead ? (uint64_t)ullValue : kNoLimit;
}

uint64_t SoftLimit(int iResource)
{
    struct rlimit stLimit;
    // A limit that cannot be read counts as none.
    if (getrlimit(iResource, &stLimit) != 0 || stLimit.rlim_cur == RLIM_INFINITY)
        return kNoLimit;
    return (uint64_t)stLimit.rlim_cur;
}

/* The value of a "Name:\tvalue" line of a /proc status file, or "". */
std::string StatusField(const std::string &sStatus, const char *pzName)
{
    // The newline ties the name to the start of a line, so it cannot match the tail of a longer
    // name.
    const std::string sKey = std::string("\n") + pzName + ":";
    // The newline put in front lets the very first line match too.
    const size_t ulAt = ("\n" + sStatus).find(sKey);
    if (ulAt == std::string::npos)
        return "";
    // ulAt counts in the text with the added newline, hence the - 1. For "Uid:\t5" the key has 5
    // characters and is found at 0, so ulFrom is 4, the tab after the colon.
    const size_t ulFrom = ulAt + sKey.size() - 1;
    const size_t ulEnd = sStatus.find('\n', ulFrom);
    std::string sValue = sStatus.substr(ulFrom, ulEnd == std::string::npos ? std::string::npos : ulEnd - ulFrom);
    const size_t ulFirst = sValue.find_first_not_of(" \t");
    return ulFirst == std::string::npos ? "" : sValue.substr(ulFirst);
}

std::string ReadAll(const std::string &sPath)
{
    // A file that cannot be opened gives an empty string, in which StatusField finds nothing.
    std::ifstream stIn(sPath);
    std::stringstream stAll;
    stAll << stIn.rdbuf();
    return stAll.str();
}

/* The kernel does not hold root, nor a process with CAP_SYS_ADMIN or
 * CAP_SYS_RESOURCE, to RLIMIT_NPROC. */
bool FreeOfThreadLimit(const std::string &sOwnStatus)
{
    if (getuid() == 0)
        return true;
    // CapEff is hexadecimal without a prefix. A missing field converts to 0, which means no
    // capability and so a limit that applies.
    const unsigned long long ullCaps = strtoull(StatusField(sOwnStatus, "CapEff").c_str(), nullptr, 16);
    return (ullCaps >> kCapSysAdmin & 1) || (ullCaps >> kCapSysResource & 1);
}

/* The threads of every process whose real user is uUid. */
uint64_t ThreadsOfUser(uid_t uUid)
{
    DIR *pstProc = opendir("/proc");
    if (pstProc == nullptr)
        return 0;
    uint64_t ulThreads = 0;
    const std::string sUid = std::to_string((unsigned long)uUid);
    while (struct dirent *pstEntry = readdir(pstProc)) {
        // Only the entries of /proc named by a number are processes.
        if (!isdigit((unsigned char)pstEntry->d_name[0]))
            continue;
        // A process can end between readdir and this read; its text is then empty, its user
        // matches no number, and it is not counted.
        const std::string sStatus = ReadAll(std::string("/proc/") + pstEntry->d_name + "/status");
        const std::string sUids = StatusField(sStatus, "Uid"); /* real, effective, saved, fs */
        // The first of the four ids is the real user, the one RLIMIT_NPROC counts by.
        if (sUids.substr(0, sUids.find_first_of(" \t")) == sUid)
            ulThreads += strtoull(StatusField(sStatus, "Threads").c_str(), nullptr, 10);
    }
    closedir(pstProc);
    return ulThreads;
}

/* The scheduling entities on the machine: /proc/loadavg's "running/all". */
uint64_t MachineThreads()
{
    const std::string sLoad = ReadAll("/proc/loadavg");
    const size_t ulSlash = sLoad.find('/');
    // The fourth field looks like "1/80": the number after the slash is wanted, and strtoull stops
    // at the space behind it. An unreadable file gives 0.
    return ulSlash == std::string::npos ? 0 : strtoull(sLoad.c_str() + ulSlash + 1, nullptr, 10);
}

} // namespace

// With 64 KiB stacks: 2 * (65536 + 4096) = 139264 for the threads, and 65536 each for the module's
// and the pump's buffers, 270336 bytes or 264 KiB in all.
uint64_t ConnAddressBytes(uint64_t ulThreadStack)
{
    return AddSat(MulSat(kConnThreads, AddSat(ulThreadStack, kGuardBytes)),
                  kModuleBuffers + kPumpBuffers);
}

uint64_t DescriptorsWanted(int iMaxConns)
{
    // A negative count is taken as 0 before the cast, which would make it huge. 1000 connections
    // want 2 * 1000 + 64 = 2064.
    return AddSat(MulSat((uint64_t)std::max(iMaxConns, 0), kConnDescriptors), kSpareDescriptors);
}

// Makes one Bound for each limit, then lets the tightest one below the wanted number decide. The
// words for every bound are made up front, also where its limit is kNoLimit; they are shown only
// for the one chosen, which has a real limit.
ConnectionFit FitConnections(int iWanted, const SystemLimits &stLim)
{
    const uint64_t ulOpen = stLim.ulOpenConns;
    const uint64_t ulEachAddress = ConnAddressBytes(stLim.ulThreadStack);
    const uint64_t ulEachMaps = MulSat(kConnThreads, kMapsPerThread);
    const std::string sEachThreads = ", " + Num(kConnThreads) + " a connection";
    std::vector<Bound> aBounds;
    aBounds.push_back(Holds("the thread limit (ulimit -u)", stLim.ulUserThreadMax, stLim.ulUserThreads,
                            kSpareThreads, kConnThreads, ulOpen));
    aBounds.back().sWhy = Num(stLim.ulUserThreadMax) + " threads, " + Num(stLim.ulUserThreads) +
                          " of this user's running, " + Num(kSpareThreads) + " kept spare" +
                          sEachThreads;
    aBounds.push_back(Holds("the process ids (kernel.pid_max)", stLim.ulPidMax, stLim.ulMachineThreads,
                            kSpareThreads, kConnThreads, ulOpen));
    aBounds.back().sWhy = Num(stLim.ulPidMax) + " ids, " + Num(stLim.ulMachineThreads) +
                          " threads running on the machine, " + Num(kSpareThreads) + " kept spare" +
                          sEachThreads;
    aBounds.push_back(Holds("the machine's thread limit (kernel.threads-max)", stLim.ulThreadsMax,
                            stLim.ulMachineThreads, kSpareThreads, kConnThreads, ulOpen));
    aBounds.back().sWhy = Num(stLim.ulThreadsMax) + " threads, " + Num(stLim.ulMachineThreads) +
                          " running on the machine, " + Num(kSpareThreads) + " kept spare" +
                          sEachThreads;
    aBounds.push_back(Holds("the memory maps (vm.max_map_count)", stLim.ulMapMax, stLim.ulMapsUsed,
                            kSpareMaps, ulEachMaps, ulOpen));
    aBounds.back().sWhy = Num(stLim.ulMapMax) + " maps, " + Num(stLim.ulMapsUsed) + " in use, " +
                          Num(kSpareMaps) + " kept spare, " + Num(ulEachMaps) + " a connection";
    aBounds.push_back(Holds("the address space", stLim.ulAddressMax, stLim.ulAddressUsed, kSpareAddress,
                            ulEachAddress, ulOpen));
    aBounds.back().sWhy = MiB(stLim.ulAddressMax) + ", " + MiB(stLim.ulAddressUsed) + " in use, " +
                          MiB(kSpareAddress) + " kept spare, " + Num(ulEachAddress >> 10) +
                          " KiB a connection";

    ConnectionFit stFit;
    // At least 1, which also makes the cast to unsigned in the loop below harmless.
    stFit.iMaxConns = std::max(iWanted, 1);
    const Bound *pstLeast = nullptr;
    // A limit that holds exactly the wanted number does not bind, and of two equal ones the first
    // pushed is named. The pointer into aBounds stays valid because nothing is pushed any more.
    for (const Bound &stBound : aBounds)
        if (stBound.ulHolds < (uint64_t)stFit.iMaxConns && (!pstLeast || stBound.ulHolds < pstLeast->ulHolds))
            pstLeast = &stBound;
    if (pstLeast != nullptr) {
        // A limit with room for none still leaves one connection. The value fits an int, being
        // below iMaxConns.
        stFit.iMaxConns = (int)std::max<uint64_t>(pstLeast->ulHolds, 1);
        stFit.sLimit = pstLeast->pzLimit;
        stFit.sWhy = pstLeast->sWhy;
    }
    return stFit;
}

std::string DescriptorsShort(int iMaxConns, const SystemLimits &stLimits)
{
    if (stLimits.ulDescriptors == kNoLimit || stLimits.ulDescriptors >= DescriptorsWanted(iMaxConns))
        return "";
    return Num(stLimits.ulDescriptors) + " descriptors (ulimit -n) hold fewer than the " +
           std::to_string(iMaxConns) +
           " connections --max-connections allows; accepts fail while they are used up";
}

uint64_t RaiseDescriptorLimit(uint64_t ulWant)
{
    struct rlimit stLimit;
    if (getrlimit(RLIMIT_NOFILE, &stLimit) != 0)
        return kNoLimit;
    // Only ever raises: a later call with a smaller ulWant leaves the limit where it is.
    if (stLimit.rlim_cur != RLIM_INFINITY && (uint64_t)stLimit.rlim_cur < ulWant) {
        // rlim_t may be narrower than 64 bits on a 32-bit target, so ulWant is held to its largest
        // value first instead of being cut by the cast.
        const rlim_t ulTo = (rlim_t)std::min<uint64_t>(ulWant, (uint64_t)(rlim_t)-1);
        stLimit.rlim_cur = stLimit.rlim_max == RLIM_INFINITY ? ulTo : std::min(ulTo, stLimit.rlim_max);
        (void)setrlimit(RLIMIT_NOFILE, &stLimit);
    }
    // Read back rather than assumed, so a setrlimit that was refused shows as the old limit.
    return SoftLimit(RLIMIT_NOFILE);
}

SystemLimits ReadSystemLimits()
{
    SystemLimits stLim;
    const std::string sOwn = ReadAll("/proc/self/status");
    stLim.ulDescriptors = SoftLimit(RLIMIT_NOFILE);
    // For a process the kernel does not hold to the limit, the maximum stays kNoLimit and the walk
    // through /proc is spared; so it is where the limit is unlimited.
    if (!FreeOfThreadLimit(sOwn)) {
        stLim.ulUserThreadMax = SoftLimit(RLIMIT_NPROC);
        if (stLim.ulUserThreadMax != kNoLimit)
            stLim.ulUserThreads = ThreadsOfUser(getuid());
    }
    stLim.ulPidMax = ReadNumber("/proc/sys/kernel/pid_max");
    stLim.ulThreadsMax = ReadNumber("/proc/sys/kernel/threads-max");
    stLim.ulMachineThreads = MachineThreads();
    stLim.ulMapMax = ReadNumber("/proc/sys/vm/max_map_count");
    const std::string sMaps = ReadAll("/proc/self/maps");
    // /proc/self/maps has one line for each map.
    stLim.ulMapsUsed = (uint64_t)std::count(sMaps.begin(), sMaps.end(), '\n');
    // Never kNoLimit: without RLIMIT_AS the target's own address space still bounds it.
    stLim.ulAddressMax = std::min(SoftLimit(RLIMIT_AS), kTargetAddress);
    // VmSize is given in kB, and strtoull stops before the unit.
    stLim.ulAddressUsed = MulSat(strtoull(StatusField(sOwn, "VmSize").c_str(), nullptr, 10), 1024);
    return stLim;
}

std::string LoweredText(int iWanted, const ConnectionFit &stFit)
{
    return "--max-connections " + std::to_string(iWanted) + " lowered to " +
           std::to_string(stFit.iMaxConns) + ": " + stFit.sLimit + " holds no more (" + stFit.sWhy + ")";
}
