/*
 * Both ends from this module: a requester (QSckCnnct) connected to a server
 * (QSckAccpt) over loopback, talking through QSckSendp and QSckRecvp.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/peer.h"

namespace {

constexpr int kWaitMs = 10000;
const char kServerName[] = "DBSERVER";
const char kRequesterName[] = "REQUESTER";

using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point tStart)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - tStart).count();
}

/* The endpoint read under the master section, taken without blocking (the
 * runtime's word: 0 free, 1 owned), because the server thread makes the
 * listener under it meanwhile. */
int WaitListening(const SckProtoEnv &stProto, const std::atomic<bool> &bGaveUp)
{
    Clock::time_point tStart = Clock::now();
    while (MsSince(tStart) < kWaitMs && !bGaveUp.load()) {
        QELCRITSECT iFree = 0;
        if (__atomic_compare_exchange_n(&stMasterSem, &iFree, 1, false, __ATOMIC_ACQUIRE,
                                        __ATOMIC_RELAXED)) {
            SckProtoEnv stNow = stProto;
            RelSem();
            if (stNow.iAccptCnt == 1)
                return peer::ListenerPort(stNow);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return -1;
}

/* The module's transfers block without limit; in a test they must not. */
void BoundWaits(QSOCKET tSocket)
{
    struct timeval stTime = {kWaitMs / 1000, 0};
    setsockopt((int)tSocket, SOL_SOCKET, SO_RCVTIMEO, &stTime, sizeof stTime);
    setsockopt((int)tSocket, SOL_SOCKET, SO_SNDTIMEO, &stTime, sizeof stTime);
}

std::string Texts(SckConnEnv *pstEnv)
{
    auto prErr = peer::Errors(pstEnv);
    return "\"" + prErr.first + "\" / \"" + prErr.second + "\"";
}

/* The requester and the server connected; each test talks through them,
 * the server's side on a thread of its own. */
class InterplayTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        std::atomic<bool> bAccepted{false};
        stServer.info = peer::InfoWithPort("65536"); /* the system picks the port */
        std::thread thServer([this, &bAccepted] {
            iAccpt_ = QSckAccpt(&stProto_, &stServer.env, kServerName, acServerRemote,
                                &stServer.info);
            bAccepted.store(true);
        });
        int iPort = WaitListening(stProto_, bAccepted);
        if (iPort > 0) {
            stRequester.info = peer::InfoWithPort(iPort);
            iCnnct_ = QSckCnnct(&stRequester.env, kRequesterName, "127.0.0.1", &stRequester.info);
        }
        /* A requester that did not get through leaves the server waiting:
         * a raw client frees it. */
        Clock::time_point tStart = Clock::now();
        while (!bAccepted.load() && MsSince(tStart) < kWaitMs)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        int iKick = -1;
        if (!bAccepted.load() && iPort > 0)
            iKick = peer::ConnectRaw(iPort);
        tStart = Clock::now();
        while (!bAccepted.load() && MsSince(tStart) < kWaitMs)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (!bAccepted.load()) {
            fprintf(stderr, "QSckAccpt blocked beyond recovery\n");
            abort();
        }
        thServer.join();
        if (iKick >= 0)
            close(iKick);
        ASSERT_GT(iPort, 0) << "no listener";
        ASSERT_EQ(0, iAccpt_) << Texts(&stServer.env);
        ASSERT_EQ(0, iCnnct_) << Texts(&stRequester.env);
        BoundWaits(stRequester.env.tSocket);
        BoundWaits(stServer.env.tSocket);
    }

    void TearDown() override { QSckClose(&stProto_, nullptr); }

    SckProtoEnv stProto_{};
    peer::Conn stRequester;
    peer::Conn stServer;
    char acServerRemote[32] = "";
    int iAccpt_ = 1;
    int iCnnct_ = 1;
};

/* Both ends compute the token from the requesting end's address. */
TEST_F(InterplayTest, BothEndsComputeTheSameToken)
{
    std::string sToken = peer::LocalToken((int)stRequester.env.tSocket);
    EXPECT_EQ(sToken, std::string(stRequester.info.pCrrTkn));
    EXPECT_EQ(sToken, std::string(stServer.info.pCrrTkn));
    EXPECT_EQ(sToken, peer::PeerToken((int)stServer.env.tSocket));
    EXPECT_EQ(13, stRequester.info.siCrrLen);
    EXPECT_EQ(13, stServer.info.siCrrLen);
    EXPECT_STREQ("REQUESTER", stRequester.info.pzSrvName);
    EXPECT_STREQ(kServerName, stServer.info.pzSrvName);
    EXPECT_STREQ(kServerName, acServerRemote);
}

/* The body of a segment of iLen bytes as one end sends it: a window of a
 * random pattern whose place depends on the length and on the direction,
 * so that a segment cut, shifted or taken from the other direction shows. */
class Bodies {
  public:
    Bodies() : acPattern_(QSCK_MAX_SEGMENT + kSpread)
    {
        std::mt19937 stRandom(20261223);
        for (auto &c : acPattern_)
            c = (unsigned char)stRandom();
    }
    const unsigned char *Of(int iLen, int iDirection) const
    {
        return acPattern_.data() + (iLen * (31 + 2 * iDirection) + iDirection) % kSpread;
    }

  private:
    static constexpr int kSpread = 8191;
    std::vector<unsigned char> acPattern_;
};

/* Sends one segment of iLen bytes through the buffer: the length, then the
 * body, either whole (a body beyond the buffer goes out directly) or in
 * pieces that fit the buffer. */
bool SendSegment(SckConnEnv *pstEnv, const unsigned char *pcBody, int iLen, bool bWhole)
{
    const unsigned char acHead[2] = {(unsigned char)(iLen >> 8), (unsigned char)iLen};
    if (QSckSendp(pstEnv, acHead, 2) != 0)
        return false;
    const int iPiece = bWhole ? iLen : QSCK_PKT_SIZE;
    for (int iDone = 0; iDone < iLen - 2; iDone += iPiece)
        if (QSckSendp(pstEnv, pcBody + iDone, std::min(iPiece, iLen - 2 - iDone)) != 0)
            return false;
    return true;
}

/* Byte by byte, outside the race detector's bookkeeping: comparing the
 * gigabytes these tests move is the test's own work, done on bytes that
 * only the comparing thread has written, and under the detector it would
 * cost more than all the transfers. */
#if defined(__SANITIZE_THREAD__)
__attribute__((no_sanitize_thread))
#endif
bool SameBytes(const unsigned char *pcA, const unsigned char *pcB, size_t ulLen)
{
    unsigned char cDiff = 0;
    for (size_t i = 0; i < ulLen; ++i)
        cDiff |= (unsigned char)(pcA[i] ^ pcB[i]);
    return cDiff == 0;
}

/* Receives one segment and checks it is iLen bytes of the expected body;
 * the failure's description, or "". */
std::string RecvSegment(SckConnEnv *pstEnv, unsigned char *pcBuf, const unsigned char *pcBody,
                        int iLen)
{
    QELINT32 iGot = 0;
    if (QSckRecvp(pstEnv, pcBuf, &iGot) != 1)
        return "QSckRecvp failed: " + Texts(pstEnv);
    if (iGot != iLen)
        return "length " + std::to_string(iGot);
    if (pcBuf[0] != (unsigned char)(iLen >> 8) || pcBuf[1] != (unsigned char)iLen ||
        !SameBytes(pcBuf + 2, pcBody, (size_t)iLen - 2))
        return "bytes differ";
    return "";
}

/* Every segment size the length field can name crosses both ways intact:
 * the requester sends a segment, the server checks it and answers with one
 * of the same size.  The sizes come in four ranges of about the same
 * number of bytes, each on a connection of its own, so that the ranges run
 * side by side. */
struct SizeRange {
    const char *pzName;
    int iFirst;
    int iLast;
};

const SizeRange g_astSizeRanges[] = {
    {"From2", 2, 32767},
    {"From32768", 32768, 46340},
    {"From46341", 46341, 56754},
    {"From56755", 56755, QSCK_MAX_SEGMENT},
};

class SegmentSizeTest : public InterplayTest, public ::testing::WithParamInterface<SizeRange> {};

TEST_P(SegmentSizeTest, EverySizeCrossesBothWays)
{
    const SizeRange stRange = GetParam();
    /* A segment beyond the buffer leaves in more than one send; with the
     * system's coalescing of small sends left on, each such turn would wait
     * for the peer's delayed acknowledgement, tens of milliseconds a turn.
     * The bytes through the module are the same. */
    const int iOn = 1;
    setsockopt((int)stRequester.env.tSocket, IPPROTO_TCP, TCP_NODELAY, &iOn, sizeof iOn);
    setsockopt((int)stServer.env.tSocket, IPPROTO_TCP, TCP_NODELAY, &iOn, sizeof iOn);

    const Bodies stBodies;
    std::string sServerFail;
    int iServerAt = 0;
    std::thread thServer([&] {
        std::vector<unsigned char> acBuf(QSCK_MAX_SEGMENT);
        SckConnEnv *pstEnv = &stServer.env;
        for (int iLen = stRange.iFirst; iLen <= stRange.iLast; ++iLen) {
            iServerAt = iLen;
            sServerFail = RecvSegment(pstEnv, acBuf.data(), stBodies.Of(iLen, 0), iLen);
            if (sServerFail.empty() &&
                !SendSegment(pstEnv, stBodies.Of(iLen, 1), iLen, iLen % 2 != 0))
                sServerFail = "QSckSendp failed: " + Texts(pstEnv);
            if (!sServerFail.empty())
                break;
        }
        if (sServerFail.empty() && QSckSendp(pstEnv, nullptr, 0) != 0)
            sServerFail = "last flush failed: " + Texts(pstEnv);
        /* Gone at once on a failure, so the requester is not left waiting. */
        QSckClose(nullptr, pstEnv);
    });

    std::vector<unsigned char> acBuf(QSCK_MAX_SEGMENT);
    SckConnEnv *pstEnv = &stRequester.env;
    std::string sFail;
    int iLen = stRange.iFirst;
    for (; iLen <= stRange.iLast && sFail.empty(); ++iLen) {
        if (!SendSegment(pstEnv, stBodies.Of(iLen, 0), iLen, iLen % 2 == 0))
            sFail = "QSckSendp failed: " + Texts(pstEnv);
        else
            sFail = RecvSegment(pstEnv, acBuf.data(), stBodies.Of(iLen, 1), iLen);
    }
    QSckClose(nullptr, pstEnv);
    thServer.join();
    EXPECT_EQ("", sFail) << "requester, segment of " << iLen - 1 << " bytes";
    EXPECT_EQ("", sServerFail) << "server, segment of " << iServerAt << " bytes";
}

INSTANTIATE_TEST_SUITE_P(Sizes, SegmentSizeTest, ::testing::ValuesIn(g_astSizeRanges),
                         [](const ::testing::TestParamInfo<SizeRange> &stInfo) {
                             return std::string(stInfo.param.pzName);
                         });

/* A dialogue of several turns: each request is a few segments written in
 * small pieces, each reply a few segments, some beyond the buffer; at the
 * end the requester leaves and the server sees the peer gone. */
TEST_F(InterplayTest, MultiTurnRequestsAndReplies)
{
    constexpr int kTurns = 5;
    auto RequestLen = [](int iTurn, int k) { return 6 + 1500 * iTurn + 7 * k; };
    auto ReplyLen = [](int iTurn, int k) { return 2 + 9000 * iTurn + 11 * k; };
    std::vector<std::string> asServerFail;
    int iServerEnd = 0;
    std::string sServerEnd;
    std::thread thServer([&] {
        std::vector<unsigned char> acBuf(QSCK_MAX_SEGMENT);
        SckConnEnv *pstEnv = &stServer.env;
        for (int iTurn = 0; iTurn < kTurns; ++iTurn) {
            for (int k = 0; k <= iTurn; ++k) {
                std::string sWant = peer::Segment(RequestLen(iTurn, k), 100 * iTurn + k);
                QELINT32 iGot = 0;
                if (QSckRecvp(pstEnv, acBuf.data(), &iGot) != 1 ||
                    std::string((const char *)acBuf.data(), (size_t)iGot) != sWant)
                    asServerFail.push_back("turn " + std::to_string(iTurn) + " request " +
                                           std::to_string(k) + " " + Texts(pstEnv));
            }
            for (int k = 0; k < 2 + iTurn % 2; ++k) {
                std::string sReply = peer::Segment(ReplyLen(iTurn, k), 1000 + 100 * iTurn + k);
                if (QSckSendp(pstEnv, sReply.data(), (QELINT32)sReply.size()) != 0)
                    asServerFail.push_back("reply " + Texts(pstEnv));
            }
            if (!asServerFail.empty())
                break;
        }
        /* Sends the last reply, then finds the requester gone. */
        QELINT32 iGot = 7;
        iServerEnd = QSckRecvp(pstEnv, acBuf.data(), &iGot);
        sServerEnd = Texts(pstEnv);
        if (iGot != 0)
            asServerFail.push_back("length after the end " + std::to_string(iGot));
        QSckClose(nullptr, pstEnv);
    });

    /* In a function of its own, so that a failed assertion still reaches
     * the close that ends the server's side and the join. */
    [&] {
        std::vector<unsigned char> acBuf(QSCK_MAX_SEGMENT);
        SckConnEnv *pstEnv = &stRequester.env;
        for (int iTurn = 0; iTurn < kTurns; ++iTurn) {
            SCOPED_TRACE("turn " + std::to_string(iTurn));
            for (int k = 0; k <= iTurn; ++k) {
                std::string sReq = peer::Segment(RequestLen(iTurn, k), 100 * iTurn + k);
                /* The length byte by byte, the rest in two pieces. */
                size_t ulHalf = 2 + (sReq.size() - 2) / 2;
                ASSERT_EQ(0, QSckSendp(pstEnv, &sReq[0], 1));
                ASSERT_EQ(0, QSckSendp(pstEnv, &sReq[1], 1));
                ASSERT_EQ(0, QSckSendp(pstEnv, &sReq[2], (QELINT32)(ulHalf - 2)));
                ASSERT_EQ(0, QSckSendp(pstEnv, &sReq[ulHalf], (QELINT32)(sReq.size() - ulHalf)));
            }
            for (int k = 0; k < 2 + iTurn % 2; ++k) {
                std::string sWant = peer::Segment(ReplyLen(iTurn, k), 1000 + 100 * iTurn + k);
                QELINT32 iGot = 0;
                ASSERT_EQ(1, QSckRecvp(pstEnv, acBuf.data(), &iGot)) << Texts(pstEnv);
                EXPECT_EQ(sWant, std::string((const char *)acBuf.data(), (size_t)iGot))
                    << "reply " << k;
            }
        }
    }();
    SckConnEnv *pstEnv = &stRequester.env;
    QSckClose(nullptr, pstEnv);
    thServer.join();
    EXPECT_EQ(std::vector<std::string>(), asServerFail);
    EXPECT_EQ(QSCK_FAILED, iServerEnd);
    EXPECT_EQ("\"Connection reset by peer.\" / \"  Recv\"", sServerEnd);
}

} // namespace
