/*
 * What the benchmark programs share: the workloads (messages cut into
 * segments, and segments handed over in pieces), the three implementations
 * of a connection end that move them, and the serving loop that answers
 * requests with replies.
 *
 *   ModuleEnd  the module: QSckCnnct / QSckAccpt, QSckSendp per piece,
 *              QSckRecvp per segment (its receive flushes the request).
 *   FloorEnd   blocking POSIX code doing the least a correct end can do:
 *              the pieces gathered into one buffer, one send of the whole
 *              message, a 2-byte then a rest recv per segment.  No options.
 *   FloorOptsEnd  the floor with the module's socket settings (keep-alive,
 *              32764-byte system buffers): what is left between it and the
 *              module is the module's own doing.
 *   AsioEnd    Boost.Asio synchronous sockets with a buffered write stream
 *              of the module's buffer size; flushed at the end of a turn.
 *
 * All traffic is on 127.0.0.1.
 */
#ifndef QEL_BENCH_ENDS_H
#define QEL_BENCH_ENDS_H

#include "qsck_ver.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

namespace qb {

/* ---- Time and the watchdog --------------------------------------------- */

inline int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

/* The module's calls block without a time-out, so a peer that stops
 * answering would hang a run: a watchdog ends the process instead, naming
 * what it was doing.  Arm it around every phase that waits on a socket.
 * Armed with descriptors, it shuts those down instead (the blocked calls
 * then fail) and the run goes on. */
class Watchdog {
  public:
    static Watchdog &Get()
    {
        static Watchdog stDog;
        return stDog;
    }
    void Arm(const char *pzWhat, int iSeconds, std::vector<int> aiCut = {})
    {
        std::lock_guard<std::mutex> stLock(stMutex_);
        aiCut_ = std::move(aiCut);
        pzWhat_.store(pzWhat);
        iSeconds_ = iSeconds;
        lDeadlineNs_.store(NowNs() + (int64_t)iSeconds * 1000000000);
    }
    /* How many times it has shut connections down. */
    int Cuts() const { return iCuts_.load(); }
    void Disarm()
    {
        std::lock_guard<std::mutex> stLock(stMutex_);
        aiCut_.clear();
        lDeadlineNs_.store(0);
    }

  private:
    Watchdog()
    {
        std::thread([this] {
            for (;;) {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                int64_t lDeadline = lDeadlineNs_.load();
                if (lDeadline == 0 || NowNs() <= lDeadline)
                    continue;
                std::lock_guard<std::mutex> stLock(stMutex_);
                if (lDeadlineNs_.load() != lDeadline)
                    continue;
                if (aiCut_.empty()) {
                    fprintf(stderr, "watchdog: no progress in \"%s\"; giving up\n", pzWhat_.load());
                    fflush(stderr);
                    _exit(3);
                }
                fprintf(stderr, "watchdog: \"%s\" still waiting after %d s; its connections are shut down\n",
                        pzWhat_.load(), iSeconds_);
                fflush(stderr);
                for (int iFd : aiCut_)
                    (void)shutdown(iFd, SHUT_RDWR);
                ++iCuts_;
                aiCut_.clear();
                lDeadlineNs_.store(0);
            }
        }).detach();
    }
    std::mutex stMutex_;
    std::vector<int> aiCut_;
    std::atomic<int> iCuts_{0};
    int iSeconds_ = 0;
    std::atomic<const char *> pzWhat_{""};
    std::atomic<int64_t> lDeadlineNs_{0};
};

/* Room for every descriptor a run opens (1000 connections have two ends
 * each in one process, the references as many again). */
inline void RaiseFileLimit(rlim_t ulWanted)
{
    struct rlimit stLim;
    if (getrlimit(RLIMIT_NOFILE, &stLim) != 0)
        return;
    if (stLim.rlim_max < ulWanted) {
        struct rlimit stUp = {ulWanted, ulWanted};
        if (setrlimit(RLIMIT_NOFILE, &stUp) == 0)
            return;
    }
    stLim.rlim_cur = std::min<rlim_t>(std::max(stLim.rlim_cur, ulWanted), stLim.rlim_max);
    (void)setrlimit(RLIMIT_NOFILE, &stLim);
}

/* ---- Placement ---------------------------------------------------------- */

/* The CPU the serving threads of the connection sets run on (-1: where the
 * system puts them).  With the requester on another fixed CPU, every
 * implementation's turn crosses between the same two CPUs. */
inline int &ServerCpu()
{
    static int iCpu = -1;
    return iCpu;
}

inline void PinThisThread(int iCpu)
{
    if (iCpu < 0)
        return;
    cpu_set_t stSet;
    CPU_ZERO(&stSet);
    CPU_SET(iCpu, &stSet);
    (void)pthread_setaffinity_np(pthread_self(), sizeof stSet, &stSet);
}

/* ---- Workloads ---------------------------------------------------------- */

/* A message: segments back to back, each beginning with its 2-byte length
 * (most significant first, counting itself), each handed to the end in
 * pieces of at most iPiece bytes (the last piece of a segment may be
 * shorter).  The first segment carries a 4-byte tag behind its length. */
struct Layout {
    int iTotal = 0;
    int iPiece = 0;
    std::vector<int> aiSegs;
    std::vector<uint8_t> acBytes;

    int PiecesOf(int iSeg) const { return (iSeg + iPiece - 1) / iPiece; }
    int Pieces() const
    {
        int n = 0;
        for (int iSeg : aiSegs)
            n += PiecesOf(iSeg);
        return n;
    }
};

/* iTotal bytes in segments of at most iMaxSeg (greedy, the last one takes
 * the rest), pieces of at most iPiece. */
inline Layout MakeLayout(int iTotal, int iMaxSeg, int iPiece, int32_t iTag)
{
    Layout stL;
    stL.iTotal = iTotal;
    stL.iPiece = iPiece;
    for (int iLeft = iTotal; iLeft > 0;) {
        int iSeg = std::min(iLeft, iMaxSeg);
        stL.aiSegs.push_back(iSeg);
        iLeft -= iSeg;
    }
    if (stL.aiSegs.empty() || stL.aiSegs.front() < 6 || stL.aiSegs.back() < 2 || iMaxSeg > 65535) {
        fprintf(stderr, "bad layout %d/%d\n", iTotal, iMaxSeg);
        abort();
    }
    stL.acBytes.resize((size_t)iTotal);
    size_t ulAt = 0;
    for (int iSeg : stL.aiSegs) {
        uint8_t *pc = stL.acBytes.data() + ulAt;
        pc[0] = (uint8_t)(iSeg >> 8);
        pc[1] = (uint8_t)iSeg;
        for (int i = 2; i < iSeg; ++i)
            pc[i] = (uint8_t)(ulAt + (size_t)i);
        ulAt += (size_t)iSeg;
    }
    memcpy(stL.acBytes.data() + 2, &iTag, sizeof iTag);
    return stL;
}

inline int32_t TagOf(const uint8_t *pcSeg)
{
    int32_t iTag;
    memcpy(&iTag, pcSeg + 2, sizeof iTag);
    return iTag;
}

/* One turn: the request the requester sends, the reply the server sends. */
struct Workload {
    std::string sName;
    Layout stReq;
    Layout stRep;
};

/* Filled before the first connection opens and read-only afterwards; the
 * server loops find a request's reply here by the request's tag. */
inline std::vector<Workload> &Workloads()
{
    static std::vector<Workload> astW;
    return astW;
}

inline int AddWorkload(const std::string &sName, int iReq, int iReqSeg, int iReqPiece, int iRep,
                       int iRepSeg, int iRepPiece)
{
    int iId = (int)Workloads().size();
    Workload stW;
    stW.sName = sName;
    stW.stReq = MakeLayout(iReq, iReqSeg, iReqPiece, iId);
    stW.stRep = MakeLayout(iRep, iRepSeg, iRepPiece, iId);
    Workloads().push_back(std::move(stW));
    return iId;
}

/* The workloads of the turns, in both programs alike. */
struct TurnCase {
    std::string sGroup; /* rtt, big or stream */
    std::string sCase;
    int iBytes;  /* of the request */
    int iPieces; /* pieces a segment (rtt, stream) or the piece size (big) */
    int iId;
};

inline std::vector<TurnCase> AddStandardWorkloads()
{
    std::vector<TurnCase> astS;
    /* One segment each way: a request of N bytes (one segment, length
     * field included) handed over in 1, 8 or 64 equal pieces; the reply of
     * the same size and pieces.  32 KiB is 4 bytes more than the module's
     * buffer holds. */
    for (int iBytes : {64, 1024, 16384, 32768})
        for (int iPieces : {1, 8, 64}) {
            std::string sCase = std::to_string(iBytes) + "B/" + std::to_string(iPieces) + "p";
            astS.push_back({"rtt", sCase, iBytes, iPieces,
                            AddWorkload(sCase, iBytes, 65535, iBytes / iPieces, iBytes, 65535,
                                        iBytes / iPieces)});
        }
    /* More than one buffer a turn: segments of 65535 bytes and one for the
     * rest, handed over in 4 KiB pieces, both ways. */
    for (int iBytes : {40960, 71680, 102400, 204800}) {
        std::string sCase = std::to_string(iBytes) + "B";
        astS.push_back(
            {"big", sCase, iBytes, 4096, AddWorkload(sCase, iBytes, 65535, 4096, iBytes, 65535, 4096)});
    }
    /* One way: 32 segments of 32 KiB (1 MiB) in 1 or 8 pieces a segment,
     * then a 64-byte reply. */
    for (int iPieces : {1, 8}) {
        std::string sCase = "32KiBx32/" + std::to_string(iPieces) + "p";
        astS.push_back({"stream", sCase, 32 * 32768, iPieces,
                        AddWorkload(sCase, 32 * 32768, 32768, 32768 / iPieces, 64, 64, 64)});
    }
    return astS;
}

/* The request that ends a server loop: its tag is -1. */
inline const Layout &QuitLayout()
{
    static const Layout stQuit = MakeLayout(64, 64, 64, -1);
    return stQuit;
}

constexpr int kSegRoom = 65536 + 64; /* any segment and then some */

/* ---- Raw socket helpers ------------------------------------------------- */

inline bool SendAll(int iFd, const uint8_t *pc, size_t ulLen)
{
    while (ulLen > 0) {
        ssize_t l = send(iFd, pc, ulLen, MSG_NOSIGNAL);
        if (l < 0 && errno == EINTR)
            continue;
        if (l <= 0)
            return false;
        pc += l;
        ulLen -= (size_t)l;
    }
    return true;
}

inline bool RecvAll(int iFd, uint8_t *pc, size_t ulLen)
{
    while (ulLen > 0) {
        ssize_t l = recv(iFd, pc, ulLen, 0);
        if (l < 0 && errno == EINTR)
            continue;
        if (l <= 0)
            return false;
        pc += l;
        ulLen -= (size_t)l;
    }
    return true;
}

inline struct sockaddr_in Loopback(uint16_t usPort)
{
    struct sockaddr_in stA;
    memset(&stA, 0, sizeof stA);
    stA.sin_family = AF_INET;
    stA.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    stA.sin_port = htons(usPort);
    return stA;
}

inline int LocalPort(int iFd)
{
    struct sockaddr_in stA;
    socklen_t ulLen = sizeof stA;
    return getsockname(iFd, (struct sockaddr *)&stA, &ulLen) == 0 ? ntohs(stA.sin_port) : -1;
}

inline int PeerPort(int iFd)
{
    struct sockaddr_in stA;
    socklen_t ulLen = sizeof stA;
    return getpeername(iFd, (struct sockaddr *)&stA, &ulLen) == 0 ? ntohs(stA.sin_port) : -1;
}

/* The host's own setting on a connection's descriptor; the module is not
 * asked and keeps its options. */
inline bool SetNoDelay(int iFd)
{
    int iOne = 1;
    return setsockopt(iFd, IPPROTO_TCP, TCP_NODELAY, &iOne, sizeof iOne) == 0;
}

/* A connected raw client, or -1. */
inline int RawConnect(uint16_t usPort)
{
    int iFd = socket(AF_INET, SOCK_STREAM, 0);
    if (iFd < 0)
        return -1;
    struct sockaddr_in stA = Loopback(usPort);
    if (connect(iFd, (struct sockaddr *)&stA, sizeof stA) != 0) {
        close(iFd);
        return -1;
    }
    return iFd;
}

/* Waits up to iMs for the peer to close; true when it did. */
inline bool AwaitClose(int iFd, int iMs)
{
    struct pollfd stP = {iFd, POLLIN, 0};
    uint8_t ac[64];
    while (poll(&stP, 1, iMs) == 1) {
        ssize_t l = recv(iFd, ac, sizeof ac, 0);
        if (l == 0)
            return true;
        if (l < 0 && errno != EINTR)
            return false;
    }
    return false;
}

/* ---- The module --------------------------------------------------------- */

/* The endpoint record; its listener is made by the first accept. */
struct ModuleListener {
    SckProtoEnv stProto{};

    /* The port, once another thread's first QSckAccpt has made the
     * listener (read under the master section, where it is written). */
    int WaitPort(int iTimeoutMs = 10000) const
    {
        int64_t lEnd = NowNs() + (int64_t)iTimeoutMs * 1000000;
        for (;;) {
            GetSem();
            int iPort = stProto.iAccptCnt == 1 ? LocalPort((int)stProto.tListen) : -1;
            RelSem();
            if (iPort > 0 || NowNs() > lEnd)
                return iPort;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    void Close() { (void)QSckClose(&stProto, nullptr); }
};

inline void SetTpName(ProtoExtraInfo *pstInfo, const char *pzPort)
{
    memset(pstInfo->ebTpName, ' ', sizeof pstInfo->ebTpName);
    memcpy(pstInfo->ebTpName, pzPort, strlen(pzPort));
}

struct ModuleEnd {
    using Listener = ModuleListener;
    SckConnEnv stEnv{};
    ProtoExtraInfo stInfo{};

    ModuleEnd() = default;
    ModuleEnd(const ModuleEnd &) = delete;
    ModuleEnd &operator=(const ModuleEnd &) = delete;
    ~ModuleEnd() { Close(); } /* safe on a released record */
    int Fd() const { return (int)stEnv.tSocket; }

    bool Connect(uint16_t usPort)
    {
        char acPort[16];
        snprintf(acPort, sizeof acPort, "%u", (unsigned)usPort);
        SetTpName(&stInfo, acPort);
        return QSckCnnct(&stEnv, "BENCHREQ", "127.0.0.1", &stInfo) == QSCK_OK;
    }
    /* "65536" makes the listener bind port 0: the system picks. */
    bool Accept(Listener &stL)
    {
        char acRemote[64];
        SetTpName(&stInfo, "65536");
        return QSckAccpt(&stL.stProto, &stEnv, "BENCHSRV", acRemote, &stInfo) == QSCK_OK;
    }
    bool SendMsg(const Layout &stL)
    {
        const uint8_t *pc = stL.acBytes.data();
        for (int iSeg : stL.aiSegs) {
            for (int iOff = 0; iOff < iSeg; iOff += stL.iPiece)
                if (QSckSendp(&stEnv, pc + iOff, std::min(stL.iPiece, iSeg - iOff)) != QSCK_OK)
                    return false;
            pc += iSeg;
        }
        return true;
    }
    /* The next QSckRecvp flushes by itself; an end that turns to another
     * connection instead must flush explicitly (a zero-length send). */
    bool EndTurn(bool bExplicit) { return !bExplicit || QSckSendp(&stEnv, nullptr, 0) == QSCK_OK; }
    bool RecvSeg(uint8_t *pcBuf, int *piLen)
    {
        QELINT32 iLen = 0;
        bool bOk = QSckRecvp(&stEnv, pcBuf, &iLen) == QSCK_SEGMENT_READ;
        *piLen = iLen;
        return bOk;
    }
    void Close() { (void)QSckClose(nullptr, &stEnv); }
};

/* ---- The floor ---------------------------------------------------------- */

/* The module's socket settings (keep-alive, send and receive buffers of
 * its buffer's size), for the floor that shares them: it tells what the
 * settings cost apart from what the module's code costs. */
inline bool SetModuleOptions(int iFd)
{
    int iOne = 1, iSize = QSCK_PKT_SIZE;
    return setsockopt(iFd, SOL_SOCKET, SO_KEEPALIVE, &iOne, sizeof iOne) == 0 &&
           setsockopt(iFd, SOL_SOCKET, SO_RCVBUF, &iSize, sizeof iSize) == 0 &&
           setsockopt(iFd, SOL_SOCKET, SO_SNDBUF, &iSize, sizeof iSize) == 0;
}

/* bOpts: with the module's socket settings, on the listener (the accepted
 * sockets inherit them) and on the requester before it connects. */
template <bool bOpts> struct RawListener {
    int iFd = -1;
    uint16_t usPort = 0;
    RawListener()
    {
        iFd = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in stA = Loopback(0);
        if (iFd < 0 || (bOpts && !SetModuleOptions(iFd)) ||
            bind(iFd, (struct sockaddr *)&stA, sizeof stA) != 0 || listen(iFd, SOMAXCONN) != 0) {
            perror("floor listener");
            abort();
        }
        usPort = (uint16_t)LocalPort(iFd);
    }
    ~RawListener() { Close(); }
    RawListener(const RawListener &) = delete;
    RawListener &operator=(const RawListener &) = delete;
    int WaitPort(int = 0) const { return usPort; }
    void Close()
    {
        if (iFd >= 0)
            close(iFd);
        iFd = -1;
    }
};

template <bool bOpts> struct RawEnd {
    using Listener = RawListener<bOpts>;
    int iFd = -1;
    std::vector<uint8_t> acOut; /* gathers a message handed over in pieces */

    ~RawEnd() { Close(); }
    int Fd() const { return iFd; }
    bool Connect(uint16_t usPort)
    {
        if (!bOpts)
            return (iFd = RawConnect(usPort)) >= 0;
        struct sockaddr_in stA = Loopback(usPort);
        iFd = socket(AF_INET, SOCK_STREAM, 0);
        return iFd >= 0 && SetModuleOptions(iFd) &&
               connect(iFd, (struct sockaddr *)&stA, sizeof stA) == 0;
    }
    bool Accept(Listener &stL) { return (iFd = accept(stL.iFd, nullptr, nullptr)) >= 0; }

    /* One send of the whole message; pieces are gathered first, unless
     * every segment came in one piece (then the message already is one). */
    bool SendMsg(const Layout &stL)
    {
        if (stL.Pieces() == (int)stL.aiSegs.size())
            return SendAll(iFd, stL.acBytes.data(), (size_t)stL.iTotal);
        if (acOut.size() < (size_t)stL.iTotal)
            acOut.resize((size_t)stL.iTotal);
        const uint8_t *pc = stL.acBytes.data();
        size_t ulAt = 0;
        for (int iSeg : stL.aiSegs) {
            for (int iOff = 0; iOff < iSeg; iOff += stL.iPiece) {
                size_t ulN = (size_t)std::min(stL.iPiece, iSeg - iOff);
                memcpy(acOut.data() + ulAt, pc + iOff, ulN);
                ulAt += ulN;
            }
            pc += iSeg;
        }
        return SendAll(iFd, acOut.data(), ulAt);
    }
    bool EndTurn(bool) { return true; }
    bool RecvSeg(uint8_t *pcBuf, int *piLen)
    {
        *piLen = 0;
        if (!RecvAll(iFd, pcBuf, 2))
            return false;
        int iLen = (pcBuf[0] << 8) | pcBuf[1];
        if (iLen > 2 && !RecvAll(iFd, pcBuf + 2, (size_t)iLen - 2))
            return false;
        *piLen = iLen;
        return true;
    }
    void Close()
    {
        if (iFd >= 0)
            close(iFd);
        iFd = -1;
    }
};

using FloorListener = RawListener<false>;
using FloorEnd = RawEnd<false>;
using FloorOptsEnd = RawEnd<true>;

/* ---- Boost.Asio --------------------------------------------------------- */

/* One context for all Asio ends: synchronous calls never run it, it only
 * owns the sockets' reactor registration. */
inline boost::asio::io_context &AsioContext()
{
    static boost::asio::io_context stIo;
    return stIo;
}

struct AsioListener {
    boost::asio::ip::tcp::acceptor stAcc{
        AsioContext(),
        boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)};
    int WaitPort(int = 0) const { return stAcc.local_endpoint().port(); }
    void Close()
    {
        boost::system::error_code ec;
        stAcc.close(ec);
    }
};

struct AsioEnd {
    using Listener = AsioListener;
    using Socket = boost::asio::ip::tcp::socket;
    boost::asio::buffered_write_stream<Socket> stStream{AsioContext(), QSCK_PKT_SIZE};

    int Fd() { return stStream.next_layer().native_handle(); }
    bool Connect(uint16_t usPort)
    {
        boost::system::error_code ec;
        stStream.next_layer().connect(
            boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), usPort), ec);
        return !ec;
    }
    bool Accept(Listener &stL)
    {
        boost::system::error_code ec;
        stL.stAcc.accept(stStream.next_layer(), ec);
        return !ec;
    }
    bool SendMsg(const Layout &stL)
    {
        boost::system::error_code ec;
        const uint8_t *pc = stL.acBytes.data();
        for (int iSeg : stL.aiSegs) {
            for (int iOff = 0; iOff < iSeg; iOff += stL.iPiece) {
                size_t ulN = (size_t)std::min(stL.iPiece, iSeg - iOff);
                boost::asio::write(stStream, boost::asio::buffer(pc + iOff, ulN), ec);
                if (ec)
                    return false;
            }
            pc += iSeg;
        }
        return true;
    }
    /* Nothing flushes the write stream but the user. */
    bool EndTurn(bool)
    {
        boost::system::error_code ec;
        stStream.flush(ec);
        return !ec;
    }
    bool RecvSeg(uint8_t *pcBuf, int *piLen)
    {
        boost::system::error_code ec;
        *piLen = 0;
        boost::asio::read(stStream.next_layer(), boost::asio::buffer(pcBuf, 2), ec);
        if (ec)
            return false;
        int iLen = (pcBuf[0] << 8) | pcBuf[1];
        if (iLen > 2)
            boost::asio::read(stStream.next_layer(), boost::asio::buffer(pcBuf + 2, (size_t)iLen - 2),
                              ec);
        if (ec)
            return false;
        *piLen = iLen;
        return true;
    }
    void Close()
    {
        boost::system::error_code ec;
        stStream.next_layer().close(ec);
    }
};

/* ---- Turns and the server loop ------------------------------------------ */

/* Reads segments until iTotal bytes have come. */
template <class End> bool RecvMsg(End &stEnd, uint8_t *pcBuf, int iTotal, int iFirst = 0)
{
    int iGot = iFirst;
    while (iGot < iTotal) {
        int iLen = 0;
        if (!stEnd.RecvSeg(pcBuf, &iLen) || iLen < 2)
            return false;
        iGot += iLen;
    }
    return iGot == iTotal;
}

/* One request and its reply, on the requesting side. */
template <class End> bool Turn(End &stEnd, const Workload &stW, uint8_t *pcBuf)
{
    return stEnd.SendMsg(stW.stReq) && stEnd.EndTurn(false) &&
           RecvMsg(stEnd, pcBuf, stW.stRep.iTotal);
}

/* Serves the connections in turn, one request and its reply on each, until
 * a quit request or a failure; then closes them all (the serving side
 * closes first, so the requesters' ports do not linger). */
template <class End> void Serve(std::vector<std::unique_ptr<End>> *papEnds)
{
    std::vector<uint8_t> acBuf(kSegRoom);
    const size_t ulN = papEnds->size();
    /* Turning to another connection means its reply must be pushed out now. */
    const bool bExplicitFlush = ulN > 1;
    for (size_t i = 0;; i = (i + 1) % ulN) {
        End &stEnd = *(*papEnds)[i];
        int iLen = 0;
        if (!stEnd.RecvSeg(acBuf.data(), &iLen) || iLen < 6)
            break;
        int32_t iTag = TagOf(acBuf.data());
        if (iTag < 0 || iTag >= (int32_t)Workloads().size())
            break;
        const Workload &stW = Workloads()[(size_t)iTag];
        if (!RecvMsg(stEnd, acBuf.data(), stW.stReq.iTotal, iLen) || !stEnd.SendMsg(stW.stRep) ||
            !stEnd.EndTurn(bExplicitFlush))
            break;
    }
    for (auto &pEnd : *papEnds)
        pEnd->Close();
}

/* N connections between two ends of one kind, a server thread answering
 * them in turn; the requester must go round in the same order. */
template <class End> class Pool {
  public:
    std::vector<std::unique_ptr<End>> apClient, apServer;
    size_t ulNext = 0;

    bool Open(size_t ulN, bool bNoDelay)
    {
        typename End::Listener stL;
        std::atomic<int> iAccepted{0};
        std::atomic<bool> bFailed{false};
        for (size_t i = 0; i < ulN; ++i) {
            apClient.emplace_back(new End);
            apServer.emplace_back(new End);
        }
        std::thread stAcc([&] {
            for (size_t i = 0; i < ulN; ++i) {
                if (!apServer[i]->Accept(stL)) {
                    bFailed = true;
                    return;
                }
                ++iAccepted;
            }
        });
        int iPort = stL.WaitPort();
        bool bOk = iPort > 0;
        for (size_t i = 0; bOk && i < ulN; ++i)
            bOk = apClient[i]->Connect((uint16_t)iPort);
        if (!bOk) { /* wake the acceptor so that it can be joined */
            for (size_t i = (size_t)iAccepted.load(); i < ulN && !bFailed; ++i) {
                int iFd = RawConnect((uint16_t)iPort);
                if (iFd >= 0)
                    close(iFd);
            }
        }
        stAcc.join();
        stL.Close();
        if (!bOk || bFailed)
            return false;
        /* Accepted in connection order as a rule; matched by port anyway. */
        std::map<int, size_t> mAt;
        for (size_t i = 0; i < ulN; ++i)
            mAt[LocalPort(apClient[i]->Fd())] = i;
        std::vector<std::unique_ptr<End>> apOrdered(ulN);
        for (auto &pEnd : apServer) {
            auto it = mAt.find(PeerPort(pEnd->Fd()));
            if (it == mAt.end() || apOrdered[it->second])
                return false;
            apOrdered[it->second] = std::move(pEnd);
        }
        apServer = std::move(apOrdered);
        if (bNoDelay)
            for (size_t i = 0; i < ulN; ++i)
                if (!SetNoDelay(apClient[i]->Fd()) || !SetNoDelay(apServer[i]->Fd()))
                    return false;
        const int iCpu = ServerCpu();
        stServer_ = std::thread([this, iCpu] {
            PinThisThread(iCpu);
            Serve<End>(&apServer);
            bServed_ = true;
        });
        return true;
    }

    End &Next()
    {
        End &stEnd = *apClient[ulNext];
        ulNext = (ulNext + 1) % apClient.size();
        return stEnd;
    }

    /* The quit request goes where the server waits; the server closes its
     * ends first, then the requesters close theirs.  A server out of step
     * (after a failed turn) is ended by closing the requesters first. */
    void Close()
    {
        if (stServer_.joinable()) {
            End &stEnd = Next();
            (void)(stEnd.SendMsg(QuitLayout()) && stEnd.EndTurn(true));
            for (int i = 0; i < 2000 && !bServed_; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (!bServed_)
                for (auto &pEnd : apClient)
                    pEnd->Close();
            stServer_.join();
        }
        for (auto &pEnd : apClient)
            pEnd->Close();
    }
    ~Pool() { Close(); }

  private:
    std::thread stServer_;
    std::atomic<bool> bServed_{false};
};

} // namespace qb

#endif /* QEL_BENCH_ENDS_H */
