/*
 * Runs the sample host as a child process, collects its output and exit status, and plays the
 * other end of its TCP connections on the loopback address. A run to completion starts the child
 * on a pipe, reads until the stream ends and then collects the status, all against one deadline. A
 * background run keeps the child, the pipe and the text so far between calls, so a test can wait
 * for a line, act, and stop the child later. The socket part offers listeners, a one-connection
 * peer on its own thread and reads with time limits; the last functions build and read big-endian
 * DRDA bytes.
 */
#include "host_run.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <sstream>

#ifndef QHST_PROGRAM
#error "QHST_PROGRAM names the sample host under test"
#endif

namespace hostkit {

namespace {

// The steady clock does not jump when the system time is set, so deadlines made from it hold.
long long NowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Never negative, because poll takes a negative time-out as no limit at all.
int LeftMs(long long llEnd)
{
    long long llLeft = llEnd - NowMs();
    return llLeft > 0 ? (int)llLeft : 0;
}

/* The sample host with its output (both streams, or the error stream on
 * *piErrFd when that is given) on a pipe; -1 when it could not be started. */
pid_t Spawn(const std::vector<std::string> &aArgs, int *piFd, int *piErrFd = nullptr)
{
    int aiPipe[2], aiErr[2] = {-1, -1};
    // O_CLOEXEC keeps the pipe's own descriptors out of the child, and out of other children
    // started meanwhile; a stray copy of the write end would hold back the end of the stream. The
    // copies that dup2 makes as 1 and 2 stay open across the exec.
    if (pipe2(aiPipe, O_CLOEXEC) != 0)
        return -1;
    if (piErrFd != nullptr && pipe2(aiErr, O_CLOEXEC) != 0) {
        close(aiPipe[0]);
        close(aiPipe[1]);
        return -1;
    }
    /* QHST_TEST_PROGRAM runs another build of the sample host instead:
     * how a test is shown to catch what an older build did wrong. */
    const char *pzOther = getenv("QHST_TEST_PROGRAM");
    const std::string sProgram = pzOther && *pzOther ? pzOther : QHST_PROGRAM;
    std::vector<std::string> aAll{sProgram};
    aAll.insert(aAll.end(), aArgs.begin(), aArgs.end());
    // The pointers lead into the strings of aAll, so aAll must not change until posix_spawn has
    // returned.
    std::vector<char *> apArgv;
    for (std::string &sArg : aAll)
        apArgv.push_back(&sArg[0]);
    apArgv.push_back(nullptr);
    posix_spawn_file_actions_t stActions;
    posix_spawn_file_actions_init(&stActions);
    posix_spawn_file_actions_adddup2(&stActions, aiPipe[1], 1);
    posix_spawn_file_actions_adddup2(&stActions, piErrFd ? aiErr[1] : aiPipe[1], 2);
    pid_t iPid = -1;
    int iRc = posix_spawn(&iPid, sProgram.c_str(), &stActions, nullptr, apArgv.data(), environ);
    posix_spawn_file_actions_destroy(&stActions);
    // The parent has to give up its write ends, or its reads would never see the end of the
    // stream.
    close(aiPipe[1]);
    if (piErrFd)
        close(aiErr[1]);
    // posix_spawn returns the error number itself, so anything but 0 is a failure.
    if (iRc != 0) {
        close(aiPipe[0]);
        if (piErrFd)
            close(aiErr[0]);
        return -1;
    }
    *piFd = aiPipe[0];
    if (piErrFd)
        *piErrFd = aiErr[0];
    return iPid;
}

/* Appends what arrives within iWaitMs; false once the stream has ended. */
bool ReadSome(int iFd, std::string *psOut, int iWaitMs)
{
    struct pollfd stPoll = {iFd, POLLIN, 0};
    int iRc = poll(&stPoll, 1, iWaitMs);
    // A time-out or an interrupted wait counts as a stream that is still open; the caller's
    // deadline decides whether to go on.
    if (iRc <= 0)
        return iRc == 0 || errno == EINTR;
    char acBuf[4096];
    ssize_t lGot = read(iFd, acBuf, sizeof acBuf);
    if (lGot > 0)
        psOut->append(acBuf, (size_t)lGot);
    return lGot > 0 || (lGot < 0 && errno == EINTR);
}

void ReadToEnd(int iFd, std::string *psOut, long long llEnd)
{
    while (LeftMs(llEnd) > 0 && ReadSome(iFd, psOut, LeftMs(llEnd)))
        ;
}

/* The exit status, waiting until llEnd; killed after that. */
int ExitOf(pid_t iPid, long long llEnd)
{
    // The status is asked for every 5 ms without blocking, and at least once even if llEnd has
    // passed. A child killed here for lateness gives -1, while one ended by another signal gives
    // 128 plus its number, such as 143 for SIGTERM (15).
    int iStatus = 0;
    for (;;) {
        pid_t iDone = waitpid(iPid, &iStatus, WNOHANG);
        if (iDone == iPid)
            break;
        if (iDone < 0)
            return -1;
        if (LeftMs(llEnd) == 0) {
            kill(iPid, SIGKILL);
            waitpid(iPid, &iStatus, 0);
            return -1;
        }
        usleep(5000);
    }
    if (WIFEXITED(iStatus))
        return WEXITSTATUS(iStatus);
    return 128 + WTERMSIG(iStatus);
}

struct sockaddr_in Loopback(int iPort)
{
    struct sockaddr_in stAddr;
    memset(&stAddr, 0, sizeof stAddr);
    stAddr.sin_family = AF_INET;
    stAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    stAddr.sin_port = htons((uint16_t)iPort);
    return stAddr;
}

int BoundPort(int iFd)
{
    struct sockaddr_in stAddr;
    socklen_t ulLen = sizeof stAddr;
    if (getsockname(iFd, (struct sockaddr *)&stAddr, &ulLen) != 0)
        return 0;
    return ntohs(stAddr.sin_port);
}

// A closed or failed connection counts as readable too; the read that follows tells which it is.
bool WaitReadable(int iFd, int iLimitMs)
{
    struct pollfd stPoll = {iFd, POLLIN, 0};
    int iRc;
    do
        iRc = poll(&stPoll, 1, iLimitMs);
    while (iRc < 0 && errno == EINTR);
    return iRc > 0;
}

} // namespace

// A last line without a line end is returned as well.
std::vector<std::string> RunResult::Lines() const
{
    std::vector<std::string> aLines;
    std::istringstream stIn(sOut);
    for (std::string sLine; std::getline(stIn, sLine);)
        aLines.push_back(sLine);
    return aLines;
}

bool RunResult::HasLine(const std::string &sLine) const
{
    for (const std::string &sHave : Lines())
        if (sHave == sLine)
            return true;
    return false;
}

RunResult RunHost(const std::vector<std::string> &aArgs, int iLimitMs)
{
    RunResult stRun;
    int iFd = -1;
    pid_t iPid = Spawn(aArgs, &iFd);
    if (iPid < 0)
        return stRun;
    // Reading and waiting for the exit share this one deadline, so together they take about
    // iLimitMs at most.
    const long long llEnd = NowMs() + iLimitMs;
    ReadToEnd(iFd, &stRun.sOut, llEnd);
    close(iFd);
    stRun.iExit = ExitOf(iPid, llEnd);
    return stRun;
}

RunResult RunHostApart(const std::vector<std::string> &aArgs, int iLimitMs)
{
    RunResult stRun;
    int iFd = -1, iErrFd = -1;
    pid_t iPid = Spawn(aArgs, &iFd, &iErrFd);
    if (iPid < 0)
        return stRun;
    const long long llEnd = NowMs() + iLimitMs;
    /* The error stream is read after the output ends: the runs this serves
     * write little, far below a pipe's capacity. */
    ReadToEnd(iFd, &stRun.sOut, llEnd);
    ReadToEnd(iErrFd, &stRun.sErr, llEnd);
    close(iFd);
    close(iErrFd);
    stRun.iExit = ExitOf(iPid, llEnd);
    return stRun;
}

Background::Background(const std::vector<std::string> &aArgs)
{
    iPid_ = Spawn(aArgs, &iFd_);
}

Background::~Background()
{
    // Stop sets iPid_ to -1 once it has collected the child, so no signal goes to a process id
    // that may have been given out again.
    if (iPid_ > 0) {
        kill(iPid_, SIGKILL);
        waitpid(iPid_, nullptr, 0);
    }
    if (iFd_ >= 0)
        close(iFd_);
}

std::string Background::WaitFor(const char *pzPattern, int iLimitMs)
{
    const std::regex stPattern(pzPattern);
    const long long llEnd = NowMs() + iLimitMs;
    // The text already kept is searched before each read, so a line that came in during an earlier
    // call is found at once. The result is the first group if the pattern has one, else the whole
    // line; "" means time-out or end of output.
    for (bool bOpen = iFd_ >= 0; bOpen;) {
        for (const std::string &sLine : stRun_.Lines()) {
            std::smatch stMatch;
            if (std::regex_search(sLine, stMatch, stPattern))
                return stMatch.size() > 1 ? stMatch[1].str() : sLine;
        }
        bOpen = LeftMs(llEnd) > 0 && ReadSome(iFd_, &stRun_.sOut, LeftMs(llEnd));
    }
    return "";
}

RunResult Background::Stop(int iSignal, int iLimitMs)
{
    // A second call, or one after a failed start, sends nothing and returns what is kept.
    if (iPid_ <= 0)
        return stRun_;
    kill(iPid_, iSignal);
    const long long llEnd = NowMs() + iLimitMs;
    ReadToEnd(iFd_, &stRun_.sOut, llEnd);
    stRun_.iExit = ExitOf(iPid_, llEnd);
    iPid_ = -1;
    return stRun_;
}

// Binding to port 0 makes the system choose a free port, which is closed again without ever
// listening. Returns 0 on failure.
int ClosedPort()
{
    int iFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in stAddr = Loopback(0);
    int iPort = 0;
    if (iFd >= 0 && bind(iFd, (struct sockaddr *)&stAddr, sizeof stAddr) == 0)
        iPort = BoundPort(iFd);
    if (iFd >= 0)
        close(iFd);
    return iPort;
}

RawListener::RawListener(int iAtPort)
{
    iFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in stAddr = Loopback(iAtPort);
    /* A port named again after a listener on it has gone: its closed
     * connections may still wait there. */
    const int iOn = 1;
    if (iFd >= 0)
        (void)setsockopt(iFd, SOL_SOCKET, SO_REUSEADDR, &iOn, sizeof iOn);
    // iPort is set only when both bind and listen succeed, so callers can tell a failed listener
    // by it.
    if (iFd >= 0 && bind(iFd, (struct sockaddr *)&stAddr, sizeof stAddr) == 0 &&
        listen(iFd, 16) == 0)
        iPort = BoundPort(iFd);
}

RawListener::~RawListener()
{
    if (iFd >= 0)
        close(iFd);
}

RawPeer::RawPeer(std::function<void(int iFd)> fnServe)
{
    const int iListen = stListen_.iFd;
    // The thread serves a single connection and works on its own copies of the descriptor and the
    // function. The 20-second limit lets it end when nobody connects, which the join in the
    // destructor relies on.
    stThread_ = std::thread([iListen, fnServe] {
        if (!WaitReadable(iListen, 20000))
            return;
        int iFd = accept4(iListen, nullptr, nullptr, SOCK_CLOEXEC);
        if (iFd < 0)
            return;
        fnServe(iFd);
        // The thread owns the connection: fnServe must not close it, and returning from fnServe is
        // what ends it for the other side.
        close(iFd);
    });
}

RawPeer::~RawPeer()
{
    // The join comes before the members are destroyed, so the listening socket outlives its use in
    // the thread.
    stThread_.join();
}

int ConnectLoopback(int iPort)
{
    int iFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in stAddr = Loopback(iPort);
    if (iFd >= 0 && connect(iFd, (struct sockaddr *)&stAddr, sizeof stAddr) == 0)
        return iFd;
    if (iFd >= 0)
        close(iFd);
    // On success the caller owns the descriptor and has to close it.
    return -1;
}

// One deadline covers all the pieces, however many reads they take. After false, part of the
// buffer may have been filled.
bool ReadExact(int iFd, void *pvBuf, size_t ulLen, int iLimitMs)
{
    uint8_t *pcAt = static_cast<uint8_t *>(pvBuf);
    const long long llEnd = NowMs() + iLimitMs;
    while (ulLen > 0) {
        if (!WaitReadable(iFd, LeftMs(llEnd)))
            return false;
        ssize_t lGot = read(iFd, pcAt, ulLen);
        if (lGot <= 0)
            return false;
        pcAt += lGot;
        ulLen -= (size_t)lGot;
    }
    return true;
}

bool ReadSegment(int iFd, Bytes *pacSeg, int iLimitMs)
{
    pacSeg->assign(2, 0);
    if (!ReadExact(iFd, pacSeg->data(), 2, iLimitMs))
        return false;
    // The length is big-endian and counts its own two bytes: 00 0A means 10 in all, so 8 more are
    // read. Below 2 it could not even cover itself, and the subtraction further down would wrap.
    size_t ulLen = (size_t)((*pacSeg)[0] << 8 | (*pacSeg)[1]);
    if (ulLen < 2)
        return false;
    pacSeg->resize(ulLen);
    return ReadExact(iFd, pacSeg->data() + 2, ulLen - 2, iLimitMs);
}

bool WriteAll(int iFd, const Bytes &acData)
{
    size_t ulDone = 0;
    while (ulDone < acData.size()) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error return; otherwise SIGPIPE would end the whole test program.
        ssize_t lPut = send(iFd, acData.data() + ulDone, acData.size() - ulDone, MSG_NOSIGNAL);
        if (lPut <= 0)
            return false;
        ulDone += (size_t)lPut;
    }
    return true;
}

bool WaitForClose(int iFd, int iLimitMs)
{
    const long long llEnd = NowMs() + iLimitMs;
    char acBuf[4096];
    while (WaitReadable(iFd, LeftMs(llEnd))) {
        // Data that still arrives is thrown away; the end of the stream and a read error both
        // count as closed.
        if (read(iFd, acBuf, sizeof acBuf) <= 0)
            return true;
    }
    return false;
}

void Put16(Bytes *pacOut, unsigned uValue)
{
    pacOut->push_back((uint8_t)(uValue >> 8));
    pacOut->push_back((uint8_t)uValue);
}

// The caller must make sure that ulAt + 1 is inside acIn, as the index is not checked.
unsigned Get16(const Bytes &acIn, size_t ulAt)
{
    return (unsigned)(acIn[ulAt] << 8 | acIn[ulAt + 1]);
}

Bytes Cat(const std::vector<Bytes> &aParts)
{
    Bytes acOut;
    for (const Bytes &acPart : aParts)
        acOut.insert(acOut.end(), acPart.begin(), acPart.end());
    return acOut;
}

Bytes Ddm(unsigned uCp, const Bytes &acData)
{
    Bytes acOut;
    // The length includes the 4 header bytes and has to fit 16 bits. Code point 0x1149 with the
    // data 00 08 becomes 00 06 11 49 00 08.
    Put16(&acOut, (unsigned)acData.size() + 4);
    Put16(&acOut, uCp);
    acOut.insert(acOut.end(), acData.begin(), acData.end());
    return acOut;
}

Bytes Dss(uint8_t cFormat, unsigned uCorr, const Bytes &acBody)
{
    Bytes acOut;
    // Here the header counts for 6 bytes, so a 15-byte object gives a length of 21, sent as 00 15.
    Put16(&acOut, (unsigned)acBody.size() + 6);
    acOut.push_back(0xD0);
    acOut.push_back(cFormat);
    Put16(&acOut, uCorr);
    acOut.insert(acOut.end(), acBody.begin(), acBody.end());
    return acOut;
}

} // namespace hostkit
