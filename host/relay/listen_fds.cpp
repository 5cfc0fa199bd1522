/*
 * Listeners given at the start, the successor that takes them over, and
 * the service manager's notifications.
 */
#include "listen_fds.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "qhst_xfer.h"

// Passes listening sockets from one process to the next without closing them. TakeInheritedFds
// adopts descriptors announced in environment variables, and Successor::Start lays out the same
// variables and descriptor numbers for a child it runs from a ProgramLine such as ReadProgramLine
// fills. The child answers over a pipe: TellPredecessor writes one byte, and the parent calls Poll
// repeatedly until that byte turns kWaiting into kAccepting, or an exit, a closed pipe or the
// deadline leads through Reap to kFailed. NotifyServiceManager stands apart and sends one datagram
// to the socket named in the environment.
extern char **environ;

namespace {

const int kFirstFd = 3; /* where the service manager's descriptors start */
const char kReadyVar[] = "QELHOST_RELAY_READY_FD";
// Removed from this process's environment once read, and filtered out of the one built for a
// successor, so a stale value can neither reach another child nor appear twice.
const char *const kOwnVars[] = {"LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES", kReadyVar};

bool IsListening(int iFd)
{
    int iListening = 0;
    socklen_t ulLen = sizeof iListening;
    // A descriptor that is no socket makes getsockopt fail and so counts as not listening, as does
    // a socket on which listen was not called.
    return getsockopt(iFd, SOL_SOCKET, SO_ACCEPTCONN, &iListening, &ulLen) == 0 && iListening != 0;
}

/* A decimal number and nothing else, or -1. */
long Number(const char *pzText)
{
    // Nine digits at most keep the value below 2^31, so the later casts to int cannot overflow. A
    // sign or a blank is refused too: "-1" and " 3" both give -1.
    if (pzText == nullptr || *pzText == '\0' || strlen(pzText) > 9 ||
        strspn(pzText, "0123456789") != strlen(pzText))
        return -1;
    return atol(pzText);
}

std::vector<std::string> Split(const std::string &sText, char cAt)
{
    std::vector<std::string> aParts;
    size_t ulFrom = 0;
    // Empty fields are kept, so a part's index stays its position: "a::b" gives "a", "" and "b",
    // and an empty text gives one empty part.
    for (size_t ulAt; (ulAt = sText.find(cAt, ulFrom)) != std::string::npos; ulFrom = ulAt + 1)
        aParts.push_back(sText.substr(ulFrom, ulAt - ulFrom));
    aParts.push_back(sText.substr(ulFrom));
    return aParts;
}

std::string StatusText(int iStatus)
{
    if (WIFEXITED(iStatus))
        return "exited with status " + std::to_string(WEXITSTATUS(iStatus));
    if (WIFSIGNALED(iStatus))
        return "was killed by signal " + std::to_string(WTERMSIG(iStatus));
    return "ended";
}

/* In the child between fork and exec, where only async-signal-safe calls
 * may be made: the decimal digits of a pid written at pzAt. */
void PutPid(char *pzAt, pid_t iPid)
{
    char acDigits[16];
    int iLen = 0;
    unsigned long ulValue = (unsigned long)iPid;
    // Digits come out lowest first and are then copied backwards: 407 is gathered as 7, 0, 4 and
    // written as "407".
    do {
        acDigits[iLen++] = (char)('0' + ulValue % 10);
        ulValue /= 10;
    } while (ulValue != 0 && iLen < (int)sizeof acDigits);
    while (iLen > 0)
        *pzAt++ = acDigits[--iLen];
    *pzAt = '\0';
}

/* Every descriptor from iFrom on closed: those the parent opened without
 * FD_CLOEXEC (the module's sockets among them) must not stay open in the
 * successor, where they would keep a connection the predecessor closes
 * from ending. */
void CloseFrom(int iFrom)
{
#ifdef SYS_close_range
    // One call closes the whole range; where the kernel refuses it, the loop below closes
    // descriptors one by one up to the soft limit, and numbers that are not open merely fail.
    if (syscall(SYS_close_range, (unsigned)iFrom, ~0U, 0U) == 0)
        return;
#endif
    struct rlimit stLimit;
    const long lTop = getrlimit(RLIMIT_NOFILE, &stLimit) == 0 && stLimit.rlim_cur != RLIM_INFINITY
                          ? (long)stLimit.rlim_cur
                          : 65536;
    for (long lFd = iFrom; lFd < lTop; ++lFd)
        (void)close((int)lFd);
}

} // namespace

bool TakeInheritedFds(InheritedFds *pstFds, std::string *psWhy)
{
    *pstFds = InheritedFds();
    const long lPid = Number(getenv("LISTEN_PID"));
    const long lCount = Number(getenv("LISTEN_FDS"));
    const char *pzNames = getenv("LISTEN_FDNAMES");
    // The names are copied into strings before the variables are unset, since a pointer from
    // getenv need not outlast that.
    const std::vector<std::string> aNames = Split(pzNames ? pzNames : "", ':');
    const long lReady = Number(getenv(kReadyVar));
    for (const char *pzVar : kOwnVars)
        (void)unsetenv(pzVar);
    if (lPid != (long)getpid() || lCount <= 0)
        return true; /* for another process, or none */
    for (long i = 0; i < lCount; ++i) {
        const int iFd = kFirstFd + (int)i;
        const std::string sName = (size_t)i < aNames.size() ? aNames[(size_t)i] : "";
        const std::string sWhat = "descriptor " + std::to_string(iFd) +
                                  (sName.empty() ? "" : " (\"" + sName + "\")");
        if (fcntl(iFd, F_GETFD) < 0) {
            *psWhy = "LISTEN_FDS is " + std::to_string(lCount) + " but " + sWhat + " is not open";
            return false;
        }
        if (!IsListening(iFd)) {
            *psWhy = sWhat + " is no listening socket";
            return false;
        }
        (void)fcntl(iFd, F_SETFD, FD_CLOEXEC);
        // Any name but "metrics", a missing one included, means the requesters' listener. With
        // LISTEN_FDS=2 and the names "relay:metrics", descriptor 3 goes to iRelay and 4 to
        // iMetrics; two unnamed listeners collide and are refused.
        int *piSlot = sName == "metrics" ? &pstFds->iMetrics : &pstFds->iRelay;
        if (*piSlot >= 0) {
            *psWhy = "two listeners given for " + std::string(sName == "metrics" ? "the metrics" : "requesters") +
                     ": descriptors " + std::to_string(*piSlot) + " and " + std::to_string(iFd);
            return false;
        }
        *piSlot = iFd;
    }
    // The readiness pipe is optional: a number that is absent, malformed or not open is passed
    // over without failing the start.
    if (lReady >= 0 && fcntl((int)lReady, F_GETFD) >= 0) {
        (void)fcntl((int)lReady, F_SETFD, FD_CLOEXEC);
        pstFds->iReady = (int)lReady;
    }
    return true;
}

int ListenerPortOf(int iFd)
{
    struct sockaddr_in stAddr;
    socklen_t ulLen = sizeof stAddr;
    memset(&stAddr, 0, sizeof stAddr);
    // Only an IPv4 listener has its port told; another address family gives 0, like a failed call.
    if (getsockname(iFd, (struct sockaddr *)&stAddr, &ulLen) != 0 || stAddr.sin_family != AF_INET)
        return 0;
    return ntohs(stAddr.sin_port);
}

void TellPredecessor(int *piReadyFd)
{
    // The descriptor is set to -1 after the first call, so calling again does nothing.
    if (*piReadyFd < 0)
        return;
    const char cAccepting = 'A';
    ssize_t lRc;
    do
        lRc = write(*piReadyFd, &cAccepting, 1);
    while (lRc < 0 && errno == EINTR);
    (void)close(*piReadyFd);
    *piReadyFd = -1;
}

bool NotifyServiceManager(const std::string &sState)
{
    const char *pzSocket = getenv("NOTIFY_SOCKET");
    // Having no service manager to tell counts as success.
    if (pzSocket == nullptr || *pzSocket == '\0')
        return true;
    struct sockaddr_un stAddr;
    memset(&stAddr, 0, sizeof stAddr);
    stAddr.sun_family = AF_UNIX;
    const size_t ulLen = strlen(pzSocket);
    if ((pzSocket[0] != '/' && pzSocket[0] != '@') || ulLen >= sizeof stAddr.sun_path)
        return false;
    memcpy(stAddr.sun_path, pzSocket, ulLen);
    if (pzSocket[0] == '@')
        stAddr.sun_path[0] = '\0'; /* an abstract address */
    const int iFd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (iFd < 0)
        return false;
    // The length covers just the name, because in an abstract address every counted byte is part
    // of it, trailing zeros too. "@abc" gives the family field plus 4 bytes: a zero and "abc".
    const socklen_t ulAddrLen = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + ulLen);
    const bool bSent = sendto(iFd, sState.data(), sState.size(), MSG_NOSIGNAL, (struct sockaddr *)&stAddr,
                              ulAddrLen) == (ssize_t)sState.size();
    (void)close(iFd);
    return bSent;
}

bool ReadProgramLine(ProgramLine *pstLine, std::string *psWhy)
{
    char acPath[4096];
    // readlink writes no terminator, so one byte is held back for it.
    const ssize_t lLen = readlink("/proc/self/exe", acPath, sizeof acPath - 1);
    if (lLen <= 0) {
        *psWhy = std::string("cannot read /proc/self/exe: ") + strerror(errno);
        return false;
    }
    acPath[lLen] = '\0';
    pstLine->sPath = acPath;
    /* The file replaced while this process runs it: its path names the
     * new one. */
    const std::string kDeleted = " (deleted)";
    if (pstLine->sPath.size() > kDeleted.size() &&
        pstLine->sPath.compare(pstLine->sPath.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
        pstLine->sPath.resize(pstLine->sPath.size() - kDeleted.size());
    std::ifstream stIn("/proc/self/cmdline", std::ios::binary);
    const std::string sAll((std::istreambuf_iterator<char>(stIn)), std::istreambuf_iterator<char>());
    if (sAll.empty()) {
        *psWhy = "cannot read /proc/self/cmdline";
        return false;
    }
    // Each argument ends in a zero byte, so the last one is dropped before splitting, or an extra
    // empty argument would follow. An argument that is itself empty at the end survives.
    pstLine->aArgs = Split(sAll.back() == '\0' ? sAll.substr(0, sAll.size() - 1) : sAll, '\0');
    return true;
}

Successor::~Successor()
{
    // Only a successor that has not yet accepted is killed here; one in kAccepting runs on.
    if (eState_ == kWaiting) {
        std::string sWhy;
        Reap("", &sWhy);
    }
    if (iReadyFd_ >= 0)
        (void)close(iReadyFd_);
}

bool Successor::Start(const ProgramLine &stLine, int iRelayFd, int iMetricsFd, std::string *psWhy)
{
    int aiPipe[2];
    if (pipe2(aiPipe, O_CLOEXEC) != 0) {
        *psWhy = std::string("no pipe for it: ") + strerror(errno);
        return false;
    }
    /* All that the child needs is made here: after fork it may only call
     * what is async-signal-safe. */
    std::vector<int> aiGiven{iRelayFd};
    std::string sNames = "relay";
    if (iMetricsFd >= 0) {
        aiGiven.push_back(iMetricsFd);
        sNames += ":metrics";
    }
    aiGiven.push_back(aiPipe[1]);
    // The pipe is left out of the count, as it is no listener: with metrics, the listeners are 3
    // and 4, LISTEN_FDS is 2 and the pipe is 5.
    const int iCount = (int)aiGiven.size() - 1;
    std::vector<std::string> aEnv;
    for (char **ppzVar = environ; *ppzVar != nullptr; ++ppzVar) {
        bool bOwn = false;
        for (const char *pzVar : kOwnVars)
            bOwn = bOwn || (strncmp(*ppzVar, pzVar, strlen(pzVar)) == 0 && (*ppzVar)[strlen(pzVar)] == '=');
        if (!bOwn)
            aEnv.push_back(*ppzVar);
    }
    aEnv.push_back("LISTEN_FDS=" + std::to_string(iCount));
    aEnv.push_back("LISTEN_FDNAMES=" + sNames);
    aEnv.push_back(std::string(kReadyVar) + "=" + std::to_string(kFirstFd + iCount));
    // The child's pid is known only after fork, so this is a writable array with room for the
    // digits, which the child fills in place.
    char acPidVar[32] = "LISTEN_PID=";
    std::vector<char *> apEnv, apArgs;
    // Pointers are taken only once aEnv is complete, since a later push_back could move the
    // strings and leave them dangling.
    for (std::string &sVar : aEnv)
        apEnv.push_back(&sVar[0]);
    apEnv.push_back(acPidVar);
    apEnv.push_back(nullptr);
    std::vector<std::string> aArgs = stLine.aArgs;
    for (std::string &sArg : aArgs)
        apArgs.push_back(&sArg[0]);
    apArgs.push_back(nullptr);
    const char *pzPath = stLine.sPath.c_str();
    const int iHigh = kFirstFd + (int)aiGiven.size();

    const pid_t iPid = fork();
    if (iPid == 0) {
        // A signal mask survives exec, so it is emptied lest the successor start with signals
        // blocked.
        sigset_t stNone;
        sigemptyset(&stNone);
        (void)sigprocmask(SIG_SETMASK, &stNone, nullptr);
        /* First out of the way of 3, 4, 5 (a source may sit on one of
         * them), then into place, where dup2 clears FD_CLOEXEC. */
        int aiHigh[3];
        for (size_t i = 0; i < aiGiven.size(); ++i)
            if ((aiHigh[i] = fcntl(aiGiven[i], F_DUPFD, iHigh)) < 0)
                _exit(126);
        for (size_t i = 0; i < aiGiven.size(); ++i)
            if (dup2(aiHigh[i], kFirstFd + (int)i) < 0)
                _exit(126);
        CloseFrom(iHigh);
        // This must come before execve, as TakeInheritedFds ignores the descriptors unless
        // LISTEN_PID is its own pid.
        PutPid(acPidVar + strlen("LISTEN_PID="), getpid());
        execve(pzPath, apArgs.data(), apEnv.data());
        _exit(127);
    }
    (void)close(aiPipe[1]);
    if (iPid < 0) {
        *psWhy = std::string("cannot start it: ") + strerror(errno);
        (void)close(aiPipe[0]);
        return false;
    }
    (void)fcntl(aiPipe[0], F_SETFL, O_NONBLOCK);
    iPid_ = iPid;
    iReadyFd_ = aiPipe[0];
    dDeadlineMs_ = NowMs() + kSuccessorWaitMs;
    eState_ = kWaiting;
    return true;
}

Successor::State Successor::Poll(std::string *psWhy)
{
    if (eState_ != kWaiting)
        return eState_;
    char cGot = 0;
    // The read does not block: -1 normally means no word yet, and 0 that no write end is left
    // open. The latter can be seen only because Start closed the parent's own copy.
    const ssize_t lGot = read(iReadyFd_, &cGot, 1);
    if (lGot == 1) {
        (void)close(iReadyFd_);
        iReadyFd_ = -1;
        eState_ = kAccepting;
        return eState_;
    }
    int iStatus = 0;
    if (lGot == 0) {
        /* The pipe closed: it exited, or exec failed; its status, when it
         * comes within a moment, says which. */
        for (int i = 0; i < 100; ++i) {
            // Up to 100 tries 10 ms apart, so this call to Poll can take about a second.
            if (waitpid(iPid_, &iStatus, WNOHANG) == iPid_) {
                // Already reaped, so the pid is forgotten before Reap could signal a number the
                // system may have given to another process.
                iPid_ = -1;
                Reap(StatusText(iStatus) + " before it accepted", psWhy);
                return eState_;
            }
            usleep(10 * 1000);
        }
        Reap("closed its pipe without accepting", psWhy);
        return eState_;
    }
    if (waitpid(iPid_, &iStatus, WNOHANG) == iPid_) {
        iPid_ = -1;
        Reap(StatusText(iStatus) + " before it accepted", psWhy);
    } else if (NowMs() >= dDeadlineMs_) {
        Reap("it did not tell that it accepts within " + std::to_string(kSuccessorWaitMs / 1000) + " s",
             psWhy);
    }
    return eState_;
}

/* The successor given up on: killed when it still runs, and reaped. */
void Successor::Reap(const std::string &sWhy, std::string *psWhy)
{
    if (iPid_ > 0) {
        (void)kill(iPid_, SIGKILL);
        int iStatus = 0;
        // SIGKILL cannot be caught, so this blocking wait ends once the child is gone; it is
        // repeated when a signal interrupts it, so that no zombie is left.
        while (waitpid(iPid_, &iStatus, 0) < 0 && errno == EINTR) {
        }
    }
    iPid_ = -1;
    if (iReadyFd_ >= 0)
        (void)close(iReadyFd_);
    iReadyFd_ = -1;
    eState_ = kFailed;
    *psWhy = sWhy;
}
