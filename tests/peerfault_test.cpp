/*
 * Faults a real peer or the system causes: a peer that goes away at every
 * byte of a segment, one that half-closes, a receive cut short by a
 * signal, sends to a peer that is gone, running out of descriptors, and
 * sockets handed out as descriptor 0.
 */
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <valgrind/valgrind.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/peer.h"

namespace {

/* A requester connected through the module to a raw server socket. */
class Connected : public testing::Test {
  protected:
    void SetUp() override
    {
        c_.info = peer::InfoWithPort(stServer_.Port());
        ASSERT_EQ(QSCK_OK, QSckCnnct(&c_.env, "LOCAL", "127.0.0.1", &c_.info));
        iPeer_ = stServer_.Accept();
        ASSERT_GE(iPeer_, 0);
    }
    void TearDown() override
    {
        if (iPeer_ >= 0)
            close(iPeer_);
    }
    /* Ends the server side with a reset instead of an orderly close. */
    void ResetPeer()
    {
        struct linger stLinger = {1, 0};
        setsockopt(iPeer_, SOL_SOCKET, SO_LINGER, &stLinger, sizeof stLinger);
        close(iPeer_);
        iPeer_ = -1;
    }

    peer::Listener stServer_;
    peer::Conn c_;
    int iPeer_ = -1;
    char acBuf_[QSCK_MAX_SEGMENT];
};

/* The peer gives up after each possible number of bytes of a 10-byte
 * segment: inside the length field, inside the body, or just before the
 * last byte; it closes, or it resets.  Every cut fails without a length and
 * names the peer's reset. */
TEST_F(Connected, PeerGoneAtEveryOffsetOfASegment)
{
    const std::string stSeg = peer::Segment(10);
    for (bool bReset : {false, true})
        for (size_t ulCut = 0; ulCut < stSeg.size(); ++ulCut) {
            SCOPED_TRACE(std::string(bReset ? "reset" : "close") + " after " +
                         std::to_string(ulCut) + " bytes");
            peer::Conn d;
            d.info = peer::InfoWithPort(stServer_.Port());
            ASSERT_EQ(QSCK_OK, QSckCnnct(&d.env, "LOCAL", "127.0.0.1", &d.info));
            int iFd = stServer_.Accept();
            ASSERT_GE(iFd, 0);
            ASSERT_TRUE(peer::WriteAll(iFd, stSeg.data(), ulCut));
            if (bReset) {
                struct linger stLinger = {1, 0};
                setsockopt(iFd, SOL_SOCKET, SO_LINGER, &stLinger, sizeof stLinger);
            }
            close(iFd);
            QELINT32 iLen = 77;
            EXPECT_EQ(QSCK_FAILED, QSckRecvp(&d.env, acBuf_, &iLen));
            EXPECT_EQ(0, iLen);
            const auto stTexts = peer::Errors(&d.env);
            EXPECT_EQ("Connection reset by peer.", stTexts.first);
            if (!bReset) {
                EXPECT_EQ("  Recv", stTexts.second);
                EXPECT_EQ(0, memcmp(acBuf_, stSeg.data(), ulCut)); /* what came is in place */
            } else {
                /* The reset itself is a failed receive; when the bytes before
                 * it were taken first, the end shows as a receive that moved
                 * nothing. */
                EXPECT_TRUE(stTexts.second == "  recv" || stTexts.second == "  Recv")
                    << stTexts.second;
            }
        }
}

/* A peer that stops sending but still reads: the segment it sent arrives,
 * the next receive finds the end, and the module can still send. */
TEST_F(Connected, PeerHalfClosed)
{
    const std::string stSeg = peer::Segment(300, 7);
    ASSERT_TRUE(peer::WriteAll(iPeer_, stSeg.data(), stSeg.size()));
    ASSERT_EQ(0, shutdown(iPeer_, SHUT_WR));

    QELINT32 iLen = 0;
    ASSERT_EQ(QSCK_SEGMENT_READ, QSckRecvp(&c_.env, acBuf_, &iLen));
    EXPECT_EQ(300, iLen);
    EXPECT_EQ(0, memcmp(acBuf_, stSeg.data(), stSeg.size()));
    EXPECT_EQ(QSCK_FAILED, QSckRecvp(&c_.env, acBuf_, &iLen));
    EXPECT_EQ("  Recv", peer::Errors(&c_.env).second);

    ASSERT_EQ(QSCK_OK, QSckSendp(&c_.env, "after", 5));
    ASSERT_EQ(QSCK_OK, QSckSendp(&c_.env, nullptr, 0));
    char acGot[5];
    ASSERT_TRUE(peer::ReadExact(iPeer_, acGot, sizeof acGot));
    EXPECT_EQ(0, memcmp(acGot, "after", 5));
}

void NoteSignal(int) {}

/* A signal whose handler does not restart system calls ends a blocked
 * receive: the module does not retry it. */
TEST_F(Connected, ReceiveInterruptedBySignal)
{
    struct sigaction stAct, stOld;
    memset(&stAct, 0, sizeof stAct);
    stAct.sa_handler = NoteSignal; /* no SA_RESTART */
    sigemptyset(&stAct.sa_mask);
    ASSERT_EQ(0, sigaction(SIGUSR1, &stAct, &stOld));

    std::atomic<QELINT32> iResult{0};
    std::atomic<bool> bStarted{false};
    QELINT32 iLen = 5;
    std::thread stReader([&] {
        bStarted = true;
        iResult = QSckRecvp(&c_.env, acBuf_, &iLen);
    });
    while (!bStarted)
        std::this_thread::yield();
    /* Keep signalling until the receive has ended: the first signal may
     * come before the thread is inside recv. */
    for (int i = 0; i < 500 && iResult == 0; ++i) {
        pthread_kill(stReader.native_handle(), SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (iResult == 0)
        ResetPeer(); /* unblock the reader whatever happened */
    stReader.join();
    sigaction(SIGUSR1, &stOld, nullptr);

    EXPECT_EQ(QSCK_FAILED, iResult.load());
    EXPECT_EQ(0, iLen);
    EXPECT_EQ(std::make_pair(std::string("recv Returned 4."), std::string("  recv")),
              peer::Errors(&c_.env));
}

/* With the broken-pipe signal at its default action, which ends the
 * process, sends to a reset peer fail and the process lives on. */
TEST_F(Connected, SendingToAGonePeerKeepsProcessAlive)
{
    struct sigaction stOld;
    signal(SIGPIPE, SIG_DFL);
    sigaction(SIGPIPE, nullptr, &stOld);
    ASSERT_EQ(SIG_DFL, stOld.sa_handler);
    ResetPeer();

    std::vector<char> acChunk(QSCK_PKT_SIZE, 'x');
    QELINT32 iResult = QSCK_OK;
    for (int i = 0; i < 100 && iResult == QSCK_OK; ++i) {
        iResult = QSckSendp(&c_.env, acChunk.data(), (QELINT32)acChunk.size());
        if (iResult == QSCK_OK)
            iResult = QSckSendp(&c_.env, nullptr, 0);
    }
    ASSERT_EQ(QSCK_FAILED, iResult);
    const auto stTexts = peer::Errors(&c_.env);
    EXPECT_EQ("  send", stTexts.second);
    EXPECT_TRUE(stTexts.first == "Connection reset by peer." || stTexts.first == "send Returned 32.")
        << stTexts.first;
    /* Now surely past the reset: the broken-pipe error itself. */
    EXPECT_EQ(QSCK_OK, QSckSendp(&c_.env, acChunk.data(), 10));
    EXPECT_EQ(QSCK_FAILED, QSckSendp(&c_.env, nullptr, 0));
    EXPECT_EQ(std::make_pair(std::string("send Returned 32."), std::string("  send")),
              peer::Errors(&c_.env));
}

/* Fills the descriptor table (under a lowered limit) and restores both. */
class NoDescriptors {
  public:
    NoDescriptors()
    {
        getrlimit(RLIMIT_NOFILE, &stSaved_);
        struct rlimit stLow = stSaved_;
        stLow.rlim_cur = 64;
        setrlimit(RLIMIT_NOFILE, &stLow);
        for (int iFd; (iFd = open("/dev/null", O_RDONLY)) >= 0;)
            aiHeld_.push_back(iFd);
    }
    ~NoDescriptors()
    {
        for (int iFd : aiHeld_)
            close(iFd);
        setrlimit(RLIMIT_NOFILE, &stSaved_);
    }
    /* Gives one descriptor back. */
    void Spare()
    {
        close(aiHeld_.back());
        aiHeld_.pop_back();
    }

  private:
    struct rlimit stSaved_;
    std::vector<int> aiHeld_;
};

TEST(DescriptorExhaustion, ConnectAndListenerFailAtSocket)
{
    peer::Listener stServer;
    peer::Conn c;
    c.info = peer::InfoWithPort(stServer.Port());
    SckProtoEnv stProto{};
    peer::Conn d;
    d.info = peer::InfoWithPort("65536");
    char acRemote[16];
    {
        NoDescriptors stFull;
        EXPECT_EQ(QSCK_FAILED, QSckCnnct(&c.env, "LOCAL", "127.0.0.1", &c.info));
        EXPECT_EQ(QSCK_FAILED, QSckAccpt(&stProto, &d.env, "LOCAL", acRemote, &d.info));
    }
    const auto stSocketTexts = std::make_pair(std::string("Socket Returned 24."), std::string("  Socket"));
    EXPECT_EQ(stSocketTexts, peer::Errors(&c.env));
    EXPECT_EQ(QSCK_BAD_SOCKET, c.env.tSocket);
    EXPECT_EQ(nullptr, c.env.pvPkt);
    EXPECT_EQ(stSocketTexts, peer::Errors(&d.env));
    EXPECT_EQ(0, stProto.iAccptCnt);
    /* With descriptors back, the same records work again. */
    EXPECT_EQ(QSCK_OK, QSckCnnct(&c.env, "LOCAL", "127.0.0.1", &c.info));
}

/* A listener exists, but no descriptor is left for the connection an
 * accept would take: that accept fails, the listener stays for the next. */
TEST(DescriptorExhaustion, AcceptFailsAndListenerStays)
{
    /* Under memcheck the descriptor limit is kept by valgrind, not by the
     * kernel: the kernel's accept waits for a connection instead of failing
     * at once, and valgrind's own check comes only after it. */
    if (RUNNING_ON_VALGRIND)
        GTEST_SKIP() << "the kernel's descriptor limit cannot be reached under valgrind";
    SckProtoEnv stProto{};
    peer::Conn c, d;
    c.info = peer::InfoWithPort("65536");
    d.info = c.info;
    char acRemote[16];
    std::atomic<QELINT32> iFirst{99};
    std::thread stWorker([&] { iFirst = QSckAccpt(&stProto, &c.env, "LOCAL", acRemote, &c.info); });
    const int iPort = peer::WaitForListener(stProto);
    const int iFirstClient = iPort > 0 ? peer::ConnectRaw(iPort) : -1;
    stWorker.join();
    ASSERT_EQ(QSCK_OK, iFirst.load());
    {
        NoDescriptors stFull;
        EXPECT_EQ(QSCK_FAILED, QSckAccpt(&stProto, &d.env, "LOCAL", acRemote, &d.info));
    }
    EXPECT_EQ(std::make_pair(std::string("Accept Returned 24."), std::string("  Accept")),
              peer::Errors(&d.env));
    EXPECT_EQ(QSCK_BAD_SOCKET, d.env.tSocket);
    EXPECT_EQ(nullptr, d.env.pvPkt);
    EXPECT_EQ(1, stProto.iAccptCnt);

    const int iClient = peer::ConnectRaw(iPort);
    EXPECT_EQ(QSCK_OK, QSckAccpt(&stProto, &d.env, "LOCAL", acRemote, &d.info));
    EXPECT_EQ(peer::LocalToken(iClient), d.info.pCrrTkn);
    close(iClient);
    close(iFirstClient);
    QSckClose(&stProto, nullptr);
}

/* Descriptor 0 stands for "no socket" in the records.  With the host's
 * standard input closed the system hands out 0 next: the module must move
 * such a socket, or it could never send on it nor close it. */
TEST(DescriptorZero, SocketsNeverLandOnZero)
{
    const int iStdin = dup(0);
    ASSERT_GE(iStdin, 0);
    /* The raw client's socket is made first, so that it does not take 0. */
    const int iClient = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(iClient, 0);
    peer::Listener stServer;
    ASSERT_EQ(0, close(0));

    peer::Conn c;
    c.info = peer::InfoWithPort(stServer.Port());
    const QELINT32 iConnected = QSckCnnct(&c.env, "LOCAL", "127.0.0.1", &c.info);
    const QSOCKET tConnected = c.env.tSocket;
    const bool bZeroFreeAfterConnect = !peer::IsOpen(0);

    SckProtoEnv stProto{};
    peer::Conn d;
    d.info = peer::InfoWithPort("65536");
    char acRemote[16];
    std::atomic<QELINT32> iAccepted{99};
    std::thread stWorker([&] { iAccepted = QSckAccpt(&stProto, &d.env, "LOCAL", acRemote, &d.info); });
    const int iPort = peer::WaitForListener(stProto);
    bool bClientConnected = false;
    if (iPort > 0) {
        struct sockaddr_in stAddr {};
        stAddr.sin_family = AF_INET;
        stAddr.sin_port = htons((uint16_t)iPort);
        stAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bClientConnected = connect(iClient, (struct sockaddr *)&stAddr, sizeof stAddr) == 0;
    }
    if (!bClientConnected && iPort > 0)
        shutdown((int)stProto.tListen, SHUT_RDWR); /* so that the worker returns */
    stWorker.join();

    /* Standard input back before anything is asserted. */
    const bool bZeroFreeAfterAccept = !peer::IsOpen(0);
    ASSERT_EQ(0, dup2(iStdin, 0));
    close(iStdin);

    EXPECT_EQ(QSCK_OK, iConnected) << peer::Errors(&c.env).first;
    EXPECT_NE(0u, tConnected);
    EXPECT_TRUE(bZeroFreeAfterConnect);
    ASSERT_GT(iPort, 0);
    EXPECT_TRUE(bClientConnected);
    EXPECT_EQ(QSCK_OK, iAccepted.load()) << peer::Errors(&d.env).first;
    EXPECT_NE(0u, stProto.tListen);
    EXPECT_NE(0u, d.env.tSocket);
    EXPECT_TRUE(bZeroFreeAfterAccept);

    /* Both connections carry a segment and are closed by their release. */
    const std::string sSeg = peer::Segment(100, 7);
    ASSERT_EQ(QSCK_OK, QSckSendp(&d.env, sSeg.data(), (QELINT32)sSeg.size()));
    ASSERT_EQ(QSCK_OK, QSckSendp(&d.env, nullptr, 0));
    std::string sGot(sSeg.size(), '\0');
    EXPECT_TRUE(peer::ReadExact(iClient, &sGot[0], sGot.size()));
    EXPECT_EQ(sSeg, sGot);
    const int iAcceptedFd = (int)d.env.tSocket, iConnectedFd = (int)tConnected;
    EXPECT_EQ(QSCK_OK, QSckClose(&stProto, &d.env));
    EXPECT_EQ(QSCK_OK, QSckClose(nullptr, &c.env));
    EXPECT_FALSE(peer::IsOpen(iAcceptedFd));
    EXPECT_FALSE(peer::IsOpen(iConnectedFd));
    close(iClient);
}

/* When 0 is the only free descriptor, the socket cannot be moved off it:
 * the connect fails as if no socket could be made, and 0 is free again. */
TEST(DescriptorZero, NoOtherNumberFailsAtSocket)
{
    peer::Listener stServer;
    peer::Conn c;
    c.info = peer::InfoWithPort(stServer.Port());
    const int iStdin = dup(0);
    ASSERT_GE(iStdin, 0);
    QELINT32 iResult;
    bool bZeroFree;
    {
        NoDescriptors stFull;
        close(0);
        iResult = QSckCnnct(&c.env, "LOCAL", "127.0.0.1", &c.info);
        bZeroFree = !peer::IsOpen(0);
    }
    ASSERT_EQ(0, dup2(iStdin, 0));
    close(iStdin);
    EXPECT_EQ(QSCK_FAILED, iResult);
    EXPECT_EQ(std::make_pair(std::string("Socket Returned 24."), std::string("  Socket")),
              peer::Errors(&c.env));
    EXPECT_EQ(QSCK_BAD_SOCKET, c.env.tSocket);
    EXPECT_EQ(nullptr, c.env.pvPkt);
    EXPECT_TRUE(bZeroFree);
}

} // namespace
