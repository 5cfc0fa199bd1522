/*
 * The module at scale, side by side with the floor (plain blocking POSIX
 * sockets with the module's settings: keep-alive, 32764-byte system
 * buffers, the pieces of a turn gathered into a 32764-byte buffer and sent
 * when the end turns to receive).
 *
 *   qelscale hold --n N [--reps R] [--turns T]
 *       N connections held at once, one thread per connection on each
 *       side: the time to connect all, the round trips of 1 KiB turns
 *       handed over in 64-byte pieces, the resident memory per connection
 *       of each side.
 *   qelscale churn --seconds S [--threads P] [--allow-failures]
 *       connect, one turn, close (the requester first), as fast as P
 *       threads can for S seconds: connections per second.
 *   qelscale probe [--ports "LO HI"] [--files N] [--address-mb M]
 *       both ends in this one process, one connection after another, until
 *       the first failure: how many, and the module's two texts (with a
 *       port range, a descriptor limit or an address-space limit of its
 *       own when asked).
 *
 * Every trial runs in a network namespace of its own (so needs root): a
 * child moves into a fresh one, brings loopback up, raises its descriptor
 * limit and starts the serving end as a process of its own.  Traffic is
 * on 127.0.0.1 only.  The module and the floor alternate within one run.
 * Exit status 1 when any connection failed or any byte came back wrong.
 */
#include "qsck_ver.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr int kServerPort = 5000;
constexpr int kTurnBytes = 1024;
constexpr int kPieceBytes = 64;
constexpr size_t kStackBytes = 64 * 1024;

int64_t NowNs()
{
    struct timespec stTs;
    clock_gettime(CLOCK_MONOTONIC, &stTs);
    return (int64_t)stTs.tv_sec * 1000000000 + stTs.tv_nsec;
}

/* A "Vm...:" figure of /proc/PID/status, in kB. */
long StatusKb(pid_t iPid, const char *pzKey)
{
    char acPath[64];
    snprintf(acPath, sizeof acPath, "/proc/%d/status", (int)iPid);
    FILE *pFile = fopen(acPath, "r");
    if (pFile == nullptr)
        return -1;
    char acLine[256];
    long lKb = -1;
    while (fgets(acLine, sizeof acLine, pFile) != nullptr)
        if (strncmp(acLine, pzKey, strlen(pzKey)) == 0 && sscanf(acLine + strlen(pzKey), ": %ld kB", &lKb) == 1)
            break;
    fclose(pFile);
    return lKb;
}

long RssKb(pid_t iPid) { return StatusKb(iPid, "VmRSS"); }

/* The same from a status file opened earlier: readable with no
 * descriptor left. */
long StatusKbAt(int iFd, const char *pzKey)
{
    char acText[4096];
    ssize_t l = pread(iFd, acText, sizeof acText - 1, 0);
    if (l <= 0)
        return -1;
    acText[l] = '\0';
    const char *pc = strstr(acText, pzKey);
    long lKb = -1;
    if (pc == nullptr || sscanf(pc + strlen(pzKey), ": %ld kB", &lKb) != 1)
        return -1;
    return lKb;
}

[[noreturn]] void Die(const char *pzWhat)
{
    fprintf(stderr, "qelscale: %s: %s\n", pzWhat, strerror(errno));
    _exit(1);
}

/* ---- The namespace ------------------------------------------------------ */

void WriteProc(const char *pzPath, const std::string &sValue)
{
    FILE *pFile = fopen(pzPath, "w");
    if (pFile == nullptr || fputs(sValue.c_str(), pFile) < 0 || fclose(pFile) != 0)
        Die(pzPath);
}

/* Moves this (single-threaded) process into a new network namespace with
 * loopback up and the local ports of pzPortRange ("LO HI", or null: the
 * system's), and gives it ulFiles descriptors (0: the limit it has). */
void EnterFreshNetwork(rlim_t ulFiles, const char *pzPortRange)
{
    if (unshare(CLONE_NEWNET) != 0)
        Die("unshare(CLONE_NEWNET) (run as root)");
    int iFd = socket(AF_INET, SOCK_DGRAM, 0);
    struct ifreq stReq;
    memset(&stReq, 0, sizeof stReq);
    strcpy(stReq.ifr_name, "lo");
    if (iFd < 0 || ioctl(iFd, SIOCGIFFLAGS, &stReq) != 0)
        Die("loopback flags");
    stReq.ifr_flags |= IFF_UP;
    if (ioctl(iFd, SIOCSIFFLAGS, &stReq) != 0)
        Die("loopback up");
    close(iFd);
    if (pzPortRange != nullptr)
        WriteProc("/proc/sys/net/ipv4/ip_local_port_range", pzPortRange);
    /* Raised up to the hard limit; beyond it only with the privilege to. */
    struct rlimit stLim;
    if (ulFiles != 0 && getrlimit(RLIMIT_NOFILE, &stLim) == 0) {
        struct rlimit stUp = {ulFiles, std::max(ulFiles, stLim.rlim_max)};
        if (setrlimit(RLIMIT_NOFILE, &stUp) != 0) {
            stUp = {std::min(ulFiles, stLim.rlim_max), stLim.rlim_max};
            if (setrlimit(RLIMIT_NOFILE, &stUp) != 0)
                Die("setrlimit(RLIMIT_NOFILE)");
        }
    }
}

/* ---- Turns -------------------------------------------------------------- */

/* A 1 KiB segment whose body depends on the connection and the turn. */
void FillTurn(uint8_t *pcSeg, uint32_t ulConn, uint32_t ulTurn)
{
    pcSeg[0] = (uint8_t)(kTurnBytes >> 8);
    pcSeg[1] = (uint8_t)kTurnBytes;
    uint32_t ulX = ulConn * 2654435761u ^ (ulTurn + 1) * 40503u;
    for (int i = 2; i < kTurnBytes; ++i) {
        ulX = ulX * 1103515245u + 12345u;
        pcSeg[i] = (uint8_t)(ulX >> 16);
    }
}

/* One end of a connection: the module's or the floor's. */
struct End {
    virtual ~End() = default;
    virtual bool Connect() = 0;
    /* Sends pcSeg in pieces and reads one segment into pcReply. */
    virtual bool Turn(const uint8_t *pcSeg, uint8_t *pcReply, int *piLen) = 0;
    virtual void Close() = 0;
    std::string sWhy;
};

struct ModuleEnd : End {
    SckConnEnv stEnv{};
    ProtoExtraInfo stInfo{};
    bool Failed()
    {
        char acErr1[QSCK_HOLD_SIZE], acErr2[QSCK_HOLD_SIZE];
        QSckError(&stEnv, acErr1, acErr2);
        sWhy = std::string(acErr1) + " /" + acErr2;
        return false;
    }
    bool Connect() override
    {
        memset(&stInfo, 0, sizeof stInfo);
        snprintf(stInfo.ebTpName, sizeof stInfo.ebTpName, "%d", kServerPort);
        if (QSckCnnct(&stEnv, "SCALE", "127.0.0.1", &stInfo) != QSCK_OK)
            return Failed();
        return true;
    }
    bool Turn(const uint8_t *pcSeg, uint8_t *pcReply, int *piLen) override
    {
        for (int i = 0; i < kTurnBytes; i += kPieceBytes)
            if (QSckSendp(&stEnv, pcSeg + i, kPieceBytes) != QSCK_OK)
                return Failed();
        QELINT32 iLen = 0;
        if (QSckRecvp(&stEnv, pcReply, &iLen) != QSCK_SEGMENT_READ)
            return Failed();
        *piLen = iLen;
        return true;
    }
    void Close() override { QSckClose(nullptr, &stEnv); }
};

bool SetFloorOptions(int iFd)
{
    int iOn = 1, iSize = QSCK_PKT_SIZE;
    return setsockopt(iFd, SOL_SOCKET, SO_KEEPALIVE, &iOn, sizeof iOn) == 0 &&
           setsockopt(iFd, SOL_SOCKET, SO_RCVBUF, &iSize, sizeof iSize) == 0 &&
           setsockopt(iFd, SOL_SOCKET, SO_SNDBUF, &iSize, sizeof iSize) == 0;
}

bool SendAll(int iFd, const uint8_t *pc, size_t ulLen)
{
    while (ulLen > 0) {
        ssize_t l = send(iFd, pc, ulLen, MSG_NOSIGNAL);
        if (l <= 0)
            return false;
        pc += l;
        ulLen -= (size_t)l;
    }
    return true;
}

bool RecvAll(int iFd, uint8_t *pc, size_t ulLen)
{
    while (ulLen > 0) {
        ssize_t l = recv(iFd, pc, ulLen, 0);
        if (l <= 0)
            return false;
        pc += l;
        ulLen -= (size_t)l;
    }
    return true;
}

/* A segment: its 2-byte length, then the rest; false at the end. */
bool RecvSegment(int iFd, uint8_t *pcSeg, int *piLen)
{
    if (!RecvAll(iFd, pcSeg, 2))
        return false;
    int iLen = pcSeg[0] << 8 | pcSeg[1];
    if (iLen > 2 && !RecvAll(iFd, pcSeg + 2, (size_t)iLen - 2))
        return false;
    *piLen = iLen;
    return true;
}

struct FloorEnd : End {
    int iFd = -1;
    uint8_t *pcBuf = nullptr;
    int iHeld = 0;
    ~FloorEnd() override { free(pcBuf); }
    bool Failed(const char *pzStep)
    {
        sWhy = std::string(strerror(errno)) + " /  " + pzStep;
        return false;
    }
    bool Connect() override
    {
        pcBuf = static_cast<uint8_t *>(malloc(QSCK_PKT_SIZE));
        iFd = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (iFd < 0)
            return Failed("socket");
        if (!SetFloorOptions(iFd))
            return Failed("setsockopt");
        struct sockaddr_in stAddr;
        memset(&stAddr, 0, sizeof stAddr);
        stAddr.sin_family = AF_INET;
        stAddr.sin_port = htons(kServerPort);
        stAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(iFd, (struct sockaddr *)&stAddr, sizeof stAddr) != 0)
            return Failed("connect");
        return true;
    }
    bool Turn(const uint8_t *pcSeg, uint8_t *pcReply, int *piLen) override
    {
        for (int i = 0; i < kTurnBytes; i += kPieceBytes) {
            memcpy(pcBuf + iHeld, pcSeg + i, kPieceBytes);
            iHeld += kPieceBytes;
        }
        bool bSent = SendAll(iFd, pcBuf, (size_t)iHeld);
        iHeld = 0;
        if (!bSent)
            return Failed("send");
        if (!RecvSegment(iFd, pcReply, piLen))
            return Failed("recv");
        return true;
    }
    void Close() override
    {
        if (iFd >= 0)
            close(iFd);
        iFd = -1;
    }
};

End *MakeEnd(bool bModule)
{
    if (bModule)
        return new ModuleEnd;
    return new FloorEnd;
}

/* ---- Threads with small stacks ------------------------------------------ */

struct Starter {
    std::function<void()> fn;
};

void *RunStarter(void *pv)
{
    Starter *pS = static_cast<Starter *>(pv);
    pS->fn();
    delete pS;
    return nullptr;
}

pthread_t StartThread(std::function<void()> fn)
{
    pthread_attr_t stAttr;
    pthread_attr_init(&stAttr);
    pthread_attr_setstacksize(&stAttr, kStackBytes);
    pthread_t tThread;
    int iRc = pthread_create(&tThread, &stAttr, RunStarter, new Starter{std::move(fn)});
    pthread_attr_destroy(&stAttr);
    if (iRc != 0) {
        errno = iRc;
        Die("pthread_create");
    }
    return tThread;
}

/* Holds threads until opened. */
class Gate {
  public:
    void Wait()
    {
        std::unique_lock<std::mutex> stLock(mtx_);
        cv_.wait(stLock, [this] { return bOpen_; });
    }
    void Open()
    {
        std::lock_guard<std::mutex> stLock(mtx_);
        bOpen_ = true;
        cv_.notify_all();
    }

  private:
    std::mutex mtx_;
    std::condition_variable cv_;
    bool bOpen_ = false;
};

/* ---- The serving process ------------------------------------------------ */

std::atomic<int> g_iServeErrors{0};

/* Until an accepting thread has made the endpoint's listener; the record
 * is read under the master section, where the module writes it. */
void WaitForListener(const SckProtoEnv &stProto)
{
    for (;;) {
        GetSem();
        const int iMade = stProto.iAccptCnt;
        RelSem();
        if (iMade)
            return;
        usleep(1000);
    }
}

/* One worker: accepts a connection, echoes every segment until the
 * requester closes; again and again when bLoop. */
void ModuleWorker(SckProtoEnv *pstProto, bool bLoop)
{
    uint8_t *pcSeg = static_cast<uint8_t *>(malloc(QSCK_MAX_SEGMENT));
    do {
        SckConnEnv stEnv{};
        ProtoExtraInfo stInfo{};
        snprintf(stInfo.ebTpName, sizeof stInfo.ebTpName, "%d", kServerPort);
        char acRemote[QSCK_HOLD_SIZE];
        if (QSckAccpt(pstProto, &stEnv, "SCALE", acRemote, &stInfo) != QSCK_OK) {
            ++g_iServeErrors;
            break;
        }
        QELINT32 iLen = 0;
        while (QSckRecvp(&stEnv, pcSeg, &iLen) == QSCK_SEGMENT_READ) {
            if (QSckSendp(&stEnv, pcSeg, iLen) != QSCK_OK || QSckSendp(&stEnv, nullptr, 0) != QSCK_OK) {
                ++g_iServeErrors;
                break;
            }
        }
        char acErr1[QSCK_HOLD_SIZE], acErr2[QSCK_HOLD_SIZE];
        QSckError(&stEnv, acErr1, acErr2);
        /* The requester's close is "Connection reset by peer." at Recv. */
        if (strcmp(acErr2, "  Recv") != 0)
            ++g_iServeErrors;
        QSckClose(nullptr, &stEnv);
    } while (bLoop);
    free(pcSeg);
}

int FloorListener()
{
    int iFd = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    struct sockaddr_in stAddr;
    memset(&stAddr, 0, sizeof stAddr);
    stAddr.sin_family = AF_INET;
    stAddr.sin_port = htons(kServerPort);
    stAddr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (iFd < 0 || !SetFloorOptions(iFd) || bind(iFd, (struct sockaddr *)&stAddr, sizeof stAddr) != 0 ||
        listen(iFd, SOMAXCONN) != 0)
        Die("floor listener");
    return iFd;
}

void FloorWorker(int iListen, bool bLoop)
{
    uint8_t *pcSeg = static_cast<uint8_t *>(malloc(QSCK_MAX_SEGMENT));
    do {
        int iFd = accept(iListen, nullptr, nullptr);
        if (iFd < 0) {
            ++g_iServeErrors;
            break;
        }
        int iLen = 0;
        while (RecvSegment(iFd, pcSeg, &iLen)) {
            if (!SendAll(iFd, pcSeg, (size_t)iLen)) {
                ++g_iServeErrors;
                break;
            }
        }
        close(iFd);
    } while (bLoop);
    free(pcSeg);
}

/* The serving process: iWorkers threads, each on one connection at a time
 * (bLoop: one after another).  Writes its resident size before the first
 * thread, then "ready", to iReady; ends when iStop reaches its end, with
 * status 1 when a worker met anything but a requester's close. */
[[noreturn]] void Serve(bool bModule, int iWorkers, bool bLoop, int iReady, int iStop)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    dprintf(iReady, "%ld\n", RssKb(getpid()));
    SckProtoEnv stProto{};
    int iListen = -1;
    if (!bModule)
        iListen = FloorListener();
    for (int i = 0; i < iWorkers; ++i) {
        pthread_t t = StartThread(bModule ? std::function<void()>([&stProto, bLoop] { ModuleWorker(&stProto, bLoop); })
                                          : std::function<void()>([iListen, bLoop] { FloorWorker(iListen, bLoop); }));
        pthread_detach(t);
    }
    if (bModule) {
        WaitForListener(stProto); /* the first worker makes it */
    }
    dprintf(iReady, "ready\n");
    close(iReady);
    char c;
    while (read(iStop, &c, 1) > 0) {
    }
    _exit(g_iServeErrors.load() == 0 ? 0 : 1);
}

struct Server {
    pid_t iPid = -1;
    int iStop = -1;
    long lRssBeforeKb = 0;
};

Server StartServer(bool bModule, int iWorkers, bool bLoop)
{
    int aiReady[2], aiStop[2];
    if (pipe(aiReady) != 0 || pipe(aiStop) != 0)
        Die("pipe");
    pid_t iPid = fork();
    if (iPid < 0)
        Die("fork");
    if (iPid == 0) {
        close(aiReady[0]);
        close(aiStop[1]);
        Serve(bModule, iWorkers, bLoop, aiReady[1], aiStop[0]);
    }
    close(aiReady[1]);
    close(aiStop[0]);
    FILE *pFile = fdopen(aiReady[0], "r");
    char acLine[64] = "";
    Server stSrv;
    stSrv.iPid = iPid;
    stSrv.iStop = aiStop[1];
    if (fgets(acLine, sizeof acLine, pFile) == nullptr || sscanf(acLine, "%ld", &stSrv.lRssBeforeKb) != 1 ||
        fgets(acLine, sizeof acLine, pFile) == nullptr || strcmp(acLine, "ready\n") != 0) {
        fprintf(stderr, "qelscale: the serving process did not start\n");
        _exit(1);
    }
    fclose(pFile);
    return stSrv;
}

/* Stops the serving process; true when it met no fault. */
bool StopServer(Server &stSrv)
{
    close(stSrv.iStop);
    int iStatus = 0;
    waitpid(stSrv.iPid, &iStatus, 0);
    return WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0;
}

/* ---- Trials (each in a child of its own, in its own namespace) ---------- */

const char *Name(bool bModule) { return bModule ? "module" : "floor"; }

/* Runs fnTrial in a child in a fresh namespace and returns the line it
 * printed; empty when it failed. */
std::string InChild(rlim_t ulFiles, const char *pzPortRange, int iSeconds,
                    const std::function<std::string()> &fnTrial)
{
    int aiOut[2];
    if (pipe(aiOut) != 0)
        Die("pipe");
    fflush(stdout);
    pid_t iPid = fork();
    if (iPid < 0)
        Die("fork");
    if (iPid == 0) {
        close(aiOut[0]);
        alarm((unsigned)iSeconds); /* a trial that hangs ends, and fails */
        EnterFreshNetwork(ulFiles, pzPortRange);
        std::string sLine = fnTrial();
        if (write(aiOut[1], sLine.data(), sLine.size()) != (ssize_t)sLine.size())
            _exit(1);
        _exit(0);
    }
    close(aiOut[1]);
    std::string sOut;
    char acBuf[512];
    ssize_t l;
    while ((l = read(aiOut[0], acBuf, sizeof acBuf)) > 0)
        sOut.append(acBuf, (size_t)l);
    close(aiOut[0]);
    int iStatus = 0;
    waitpid(iPid, &iStatus, 0);
    if (!WIFEXITED(iStatus) || WEXITSTATUS(iStatus) != 0) {
        fprintf(stderr, "qelscale: trial failed (%s %d)%s%s\n", WIFSIGNALED(iStatus) ? "signal" : "status",
                WIFSIGNALED(iStatus) ? WTERMSIG(iStatus) : WEXITSTATUS(iStatus), sOut.empty() ? "" : ": ",
                sOut.c_str());
        return "";
    }
    return sOut;
}

struct HoldResult {
    double dConnectMs = 0, dP50Us = 0, dP99Us = 0, dClientKb = 0, dServerKb = 0;
};

/* N connections at once, one thread each; prints one result line. */
std::string HoldTrial(bool bModule, int iN, int iTurns)
{
    Server stSrv = StartServer(bModule, iN, false);
    const long lClientBeforeKb = RssKb(getpid());
    std::atomic<int> iConnected{0}, iTurned{0}, iFailed{0}, iWrong{0};
    std::atomic<int64_t> lLastConnectNs{0};
    std::vector<std::vector<int64_t>> aalRtt((size_t)iN);
    std::mutex mtxWhy;
    std::string sWhy;
    Gate stStart, stTurn, stClose;
    std::vector<pthread_t> atThreads;
    for (int i = 0; i < iN; ++i) {
        atThreads.push_back(StartThread([&, i] {
            End *pEnd = MakeEnd(bModule);
            uint8_t *pcSeg = static_cast<uint8_t *>(malloc(kTurnBytes));
            uint8_t *pcReply = static_cast<uint8_t *>(malloc(QSCK_MAX_SEGMENT));
            stStart.Wait();
            bool bOk = pEnd->Connect();
            int64_t lNow = NowNs(), lSeen = lLastConnectNs.load();
            while (lNow > lSeen && !lLastConnectNs.compare_exchange_weak(lSeen, lNow)) {
            }
            ++iConnected;
            stTurn.Wait();
            for (int t = 0; bOk && t < iTurns; ++t) {
                FillTurn(pcSeg, (uint32_t)i, (uint32_t)t);
                int iLen = 0;
                int64_t lT0 = NowNs();
                bOk = pEnd->Turn(pcSeg, pcReply, &iLen);
                aalRtt[(size_t)i].push_back(NowNs() - lT0);
                if (bOk && (iLen != kTurnBytes || memcmp(pcSeg, pcReply, kTurnBytes) != 0))
                    ++iWrong;
            }
            if (!bOk) {
                ++iFailed;
                std::lock_guard<std::mutex> stLock(mtxWhy);
                if (sWhy.empty())
                    sWhy = pEnd->sWhy;
            }
            ++iTurned;
            stClose.Wait();
            pEnd->Close();
            free(pcSeg);
            free(pcReply);
            delete pEnd;
        }));
    }
    const int64_t lStartNs = NowNs();
    stStart.Open();
    while (iConnected.load() < iN)
        usleep(1000);
    const double dConnectMs = (double)(lLastConnectNs.load() - lStartNs) / 1e6;
    stTurn.Open();
    while (iTurned.load() < iN)
        usleep(1000);
    const long lClientKb = RssKb(getpid()), lServerKb = RssKb(stSrv.iPid);
    stClose.Open();
    for (pthread_t t : atThreads)
        pthread_join(t, nullptr);
    const bool bServerOk = StopServer(stSrv);

    std::vector<int64_t> alAll;
    for (auto &al : aalRtt)
        alAll.insert(alAll.end(), al.begin(), al.end());
    std::sort(alAll.begin(), alAll.end());
    auto Pct = [&](double d) { return alAll.empty() ? 0.0 : (double)alAll[(size_t)(d * (double)(alAll.size() - 1))] / 1e3; };
    char acLine[512];
    snprintf(acLine, sizeof acLine,
             "impl=%s n=%d connect_ms=%.1f p50_us=%.1f p99_us=%.1f client_kb=%.2f server_kb=%.2f failed=%d wrong=%d server_ok=%d why=%s\n",
             Name(bModule), iN, dConnectMs, Pct(0.50), Pct(0.99),
             (double)(lClientKb - lClientBeforeKb) / iN, (double)(lServerKb - stSrv.lRssBeforeKb) / iN,
             iFailed.load(), iWrong.load(), bServerOk ? 1 : 0, sWhy.empty() ? "-" : sWhy.c_str());
    return acLine;
}

/* Connect, one turn, close, on iThreads threads for iSeconds. */
std::string ChurnTrial(bool bModule, int iThreads, int iSeconds)
{
    Server stSrv = StartServer(bModule, iThreads, true);
    std::atomic<long> lDone{0}, lFailed{0}, lWrong{0};
    std::atomic<bool> bStop{false};
    std::mutex mtxWhy;
    std::map<std::string, long> mapWhy;
    std::vector<pthread_t> atThreads;
    const int64_t lStartNs = NowNs();
    for (int i = 0; i < iThreads; ++i) {
        atThreads.push_back(StartThread([&, i] {
            uint8_t acSeg[kTurnBytes];
            uint8_t *pcReply = static_cast<uint8_t *>(malloc(QSCK_MAX_SEGMENT));
            for (uint32_t t = 0; !bStop.load(std::memory_order_relaxed); ++t) {
                End *pEnd = MakeEnd(bModule);
                FillTurn(acSeg, (uint32_t)i, t);
                int iLen = 0;
                bool bOk = pEnd->Connect() && pEnd->Turn(acSeg, pcReply, &iLen);
                if (bOk && (iLen != kTurnBytes || memcmp(acSeg, pcReply, kTurnBytes) != 0))
                    ++lWrong;
                if (bOk) {
                    ++lDone;
                } else {
                    ++lFailed;
                    std::lock_guard<std::mutex> stLock(mtxWhy);
                    ++mapWhy[pEnd->sWhy];
                }
                pEnd->Close();
                delete pEnd;
            }
            free(pcReply);
        }));
    }
    usleep((useconds_t)iSeconds * 1000000);
    bStop = true;
    for (pthread_t t : atThreads)
        pthread_join(t, nullptr);
    const double dSeconds = (double)(NowNs() - lStartNs) / 1e9;
    /* The serving side ends with connections still being closed: only
     * faults seen before the stop count. */
    const bool bServerOk = StopServer(stSrv);
    std::string sWhy;
    for (auto &stW : mapWhy)
        sWhy += (sWhy.empty() ? "" : "; ") + stW.first + " x" + std::to_string(stW.second);
    char acLine[1024];
    snprintf(acLine, sizeof acLine,
             "impl=%s threads=%d seconds=%.1f done=%ld per_s=%.0f failed=%ld wrong=%ld server_ok=%d why=%s\n",
             Name(bModule), iThreads, dSeconds, lDone.load(), (double)lDone.load() / dSeconds, lFailed.load(),
             lWrong.load(), bServerOk ? 1 : 0, sWhy.empty() ? "-" : sWhy.c_str());
    return acLine;
}

/* Both ends in this process, one connection at a time, until one fails. */
std::string ProbeTrial(int iMax, long lAddressMb)
{
    if (lAddressMb > 0) {
        /* Stands in for a full address space: allocations and mappings fail
         * beyond it as they do when a 32-bit process has used its 4 GiB. */
        struct rlimit stAs = {(rlim_t)lAddressMb << 20, (rlim_t)lAddressMb << 20};
        if (setrlimit(RLIMIT_AS, &stAs) != 0)
            Die("setrlimit(RLIMIT_AS)");
    }
    const int iStatus = open("/proc/self/status", O_RDONLY);
    SckProtoEnv stProto{};
    std::vector<SckConnEnv *> apEnvs;
    std::string sResult;
    int iPairs = 0;
    for (; iPairs < iMax; ++iPairs) {
        SckConnEnv *pOut = new SckConnEnv{};
        ProtoExtraInfo stInfo{};
        snprintf(stInfo.ebTpName, sizeof stInfo.ebTpName, "%d", kServerPort);
        char acErr1[QSCK_HOLD_SIZE], acErr2[QSCK_HOLD_SIZE];
        if (iPairs == 0) {
            /* The listener is made by the first accept, which blocks: a
             * thread of its own makes it and takes the first connection. */
            SckConnEnv *pIn = new SckConnEnv{};
            ProtoExtraInfo stInInfo = stInfo;
            char acRemote[QSCK_HOLD_SIZE];
            std::atomic<int> iRc{99};
            pthread_t t = StartThread([&] { iRc = QSckAccpt(&stProto, pIn, "SCALE", acRemote, &stInInfo); });
            WaitForListener(stProto);
            if (QSckCnnct(pOut, "SCALE", "127.0.0.1", &stInfo) != QSCK_OK) {
                QSckError(pOut, acErr1, acErr2);
                sResult = std::string("connect: ") + acErr1 + " /" + acErr2;
                break;
            }
            pthread_join(t, nullptr);
            apEnvs.push_back(pOut);
            apEnvs.push_back(pIn);
            continue;
        }
        if (QSckCnnct(pOut, "SCALE", "127.0.0.1", &stInfo) != QSCK_OK) {
            QSckError(pOut, acErr1, acErr2);
            sResult = std::string("connect: ") + acErr1 + " /" + acErr2;
            delete pOut;
            break;
        }
        apEnvs.push_back(pOut);
        SckConnEnv *pIn = new SckConnEnv{};
        ProtoExtraInfo stInInfo = stInfo;
        char acRemote[QSCK_HOLD_SIZE];
        if (QSckAccpt(&stProto, pIn, "SCALE", acRemote, &stInInfo) != QSCK_OK) {
            QSckError(pIn, acErr1, acErr2);
            sResult = std::string("accept: ") + acErr1 + " /" + acErr2;
            delete pIn;
            break;
        }
        apEnvs.push_back(pIn);
    }
    if (sResult.empty())
        sResult = "no failure";
    char acLine[512];
    snprintf(acLine, sizeof acLine, "probe connections=%d descriptors_held=%zu rss_kb=%ld vm_kb=%ld first_failure=%s\n",
             iPairs, apEnvs.size() + 1, StatusKbAt(iStatus, "VmRSS"), StatusKbAt(iStatus, "VmSize"), sResult.c_str());
    for (SckConnEnv *p : apEnvs) {
        QSckClose(nullptr, p);
        delete p;
    }
    QSckClose(&stProto, nullptr);
    return acLine;
}

/* ---- Command line ------------------------------------------------------- */

double Field(const std::string &sLine, const char *pzKey)
{
    std::string sKey = std::string(" ") + pzKey + "=";
    size_t ul = (" " + sLine).find(sKey);
    return ul == std::string::npos ? -1 : atof(sLine.c_str() + ul + sKey.size() - 1);
}

double Median(std::vector<double> ad)
{
    if (ad.empty())
        return 0;
    std::sort(ad.begin(), ad.end());
    size_t n = ad.size();
    return n % 2 ? ad[n / 2] : (ad[n / 2 - 1] + ad[n / 2]) / 2;
}

/* Which copy of the module this process runs. */
std::string ModulePath()
{
    Dl_info stInfo;
    if (dladdr(reinterpret_cast<void *>(&QSckCnnct), &stInfo) == 0 || stInfo.dli_fname == nullptr)
        return "?";
    char acReal[4096];
    return realpath(stInfo.dli_fname, acReal) ? acReal : stInfo.dli_fname;
}

int Usage()
{
    fprintf(stderr, "usage: qelscale hold --n N [--reps R] [--turns T]\n"
                    "       qelscale churn [--seconds S] [--threads P] [--reps R] [--allow-failures]\n"
                    "       qelscale probe [--ports \"LO HI\"] [--max N] [--files N] [--address-mb M]\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return Usage();
    const std::string sMode = argv[1];
    int iN = 100, iReps = 1, iTurns = 5, iSeconds = 60, iThreads = 4, iMax = 1000000;
    rlim_t ulFiles = 0;
    long lAddressMb = 0;
    bool bAllowFailures = false;
    const char *pzPorts = nullptr;
    for (int i = 2; i < argc; ++i) {
        std::string s = argv[i];
        auto Next = [&]() -> const char * { return i + 1 < argc ? argv[++i] : "0"; };
        if (s == "--n") iN = atoi(Next());
        else if (s == "--reps") iReps = atoi(Next());
        else if (s == "--turns") iTurns = atoi(Next());
        else if (s == "--seconds") iSeconds = atoi(Next());
        else if (s == "--threads") iThreads = atoi(Next());
        else if (s == "--max") iMax = atoi(Next());
        else if (s == "--files") ulFiles = (rlim_t)atol(Next());
        else if (s == "--ports") pzPorts = Next();
        else if (s == "--address-mb") lAddressMb = atol(Next());
        else if (s == "--allow-failures") bAllowFailures = true;
        else return Usage();
    }
    if (iN < 1 || iReps < 1 || iTurns < 1 || iSeconds < 1 || iThreads < 1)
        return Usage();
    setvbuf(stdout, nullptr, _IOLBF, 0);
    printf("# module %s, %d-bit\n", ModulePath().c_str(), (int)(8 * sizeof(void *)));

    bool bBad = false;
    if (sMode == "hold") {
        std::map<bool, std::vector<HoldResult>> mapRuns;
        for (int r = 0; r < iReps; ++r) {
            for (int k = 0; k < 2; ++k) {
                const bool bModule = (r + k) % 2 == 0; /* the order alternates */
                std::string sLine = InChild((rlim_t)iN + 1024, nullptr, 120 + iN / 20,
                                            [&] { return HoldTrial(bModule, iN, iTurns); });
                printf("%s", sLine.empty() ? "trial failed\n" : sLine.c_str());
                if (sLine.empty() || Field(sLine, "failed") != 0 || Field(sLine, "wrong") != 0 ||
                    Field(sLine, "server_ok") != 1) {
                    bBad = true;
                    continue;
                }
                mapRuns[bModule].push_back({Field(sLine, "connect_ms"), Field(sLine, "p50_us"),
                                            Field(sLine, "p99_us"), Field(sLine, "client_kb"),
                                            Field(sLine, "server_kb")});
            }
        }
        auto Med = [&](bool bModule, double HoldResult::*pField) {
            std::vector<double> ad;
            for (auto &st : mapRuns[bModule])
                ad.push_back(st.*pField);
            return Median(ad);
        };
        printf("| %d | %.1f / %.1f | %.2f | %.1f / %.1f | %.1f / %.1f | %.1f / %.1f | %.1f / %.1f |\n", iN,
               Med(true, &HoldResult::dConnectMs), Med(false, &HoldResult::dConnectMs),
               Med(false, &HoldResult::dConnectMs) > 0 ? Med(true, &HoldResult::dConnectMs) / Med(false, &HoldResult::dConnectMs) : 0,
               Med(true, &HoldResult::dP50Us), Med(false, &HoldResult::dP50Us), Med(true, &HoldResult::dP99Us),
               Med(false, &HoldResult::dP99Us), Med(true, &HoldResult::dClientKb), Med(false, &HoldResult::dClientKb),
               Med(true, &HoldResult::dServerKb), Med(false, &HoldResult::dServerKb));
    } else if (sMode == "churn") {
        std::map<bool, std::vector<double>> mapRate;
        for (int r = 0; r < iReps; ++r) {
            for (int k = 0; k < 2; ++k) {
                const bool bModule = (r + k) % 2 == 0;
                std::string sLine = InChild(65536, nullptr, iSeconds + 120,
                                            [&] { return ChurnTrial(bModule, iThreads, iSeconds); });
                printf("%s", sLine.empty() ? "trial failed\n" : sLine.c_str());
                if (sLine.empty() || Field(sLine, "wrong") != 0 ||
                    (!bAllowFailures && (Field(sLine, "failed") != 0 || Field(sLine, "server_ok") != 1)))
                    bBad = true;
                if (!sLine.empty())
                    mapRate[bModule].push_back(Field(sLine, "per_s"));
            }
        }
        const double dModule = Median(mapRate[true]), dFloor = Median(mapRate[false]);
        printf("churn: module %.0f/s, floor %.0f/s, module/floor %.3f\n", dModule, dFloor,
               dFloor > 0 ? dModule / dFloor : 0);
    } else if (sMode == "probe") {
        std::string sLine = InChild(ulFiles, pzPorts, 600, [&] { return ProbeTrial(iMax, lAddressMb); });
        printf("%s", sLine.empty() ? "trial failed\n" : sLine.c_str());
        bBad = sLine.empty();
    } else {
        return Usage();
    }
    return bBad ? 1 : 0;
}
