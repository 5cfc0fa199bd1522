/*
 * How a relayed connection's end is told, and what reaches the other
 * side before it: a peer that leaves between the pieces of a continued
 * DSS left inside it; the whole DSSs that came before bytes that are no
 * DSS delivered; a send that fails for a reason of its own told as a
 * failure, never as the other side's close.
 */
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "relay_kit.h"

namespace hostkit {
namespace {

/* The first piece of a continued DSS, whole: its length's high bit says
 * a further piece follows. */
Bytes FirstPieceOnly(uint8_t cFormat, unsigned uCorr)
{
    Bytes acPiece = Dss(cFormat, uCorr, Bytes(32767 - 6, 0x5A));
    acPiece[0] |= 0x80;
    return acPiece;
}

Bytes Reply(unsigned uCorr, uint8_t cFormat = 0x02)
{
    return Dss(cFormat, uCorr, Ddm(0x1443, Ddm(0x1147, {0xC4, 0xC2})));
}

/* Ten bytes whose third is not 0xD0. */
const Bytes kNoDss = {0x00, 0x0A, 0xC0, 0x02, 0x00, 0x01, 0x00, 0x04, 0x14, 0x43};

/* ---- a close between the pieces of a continued DSS ------------------------ */

struct BetweenCase {
    const char *pzName;
    bool bServer; /* the server leaves, or the requester */
    const char *pzEnd;
};

std::ostream &operator<<(std::ostream &stOut, const BetweenCase &stCase)
{
    return stOut << stCase.pzName;
}

class ClosedBetweenPiecesTest : public ::testing::TestWithParam<BetweenCase> {};

/* The first piece has crossed whole, so nothing of the DSS waits in the
 * relay when its sender closes: only the open DSS tells it was inside. */
TEST_P(ClosedBetweenPiecesTest, IsToldAsInsideADss)
{
    const BetweenCase &stCase = GetParam();
    std::atomic<bool> bPieceIn{false};
    RawPeer stServer([&](int iFd) {
        Bytes acSeg;
        if (!ReadSegment(iFd, &acSeg) || !WriteAll(iFd, Reply(1)))
            return;
        if (stCase.bServer) {
            (void)WriteAll(iFd, FirstPieceOnly(0x03, 1)); /* and the kit closes it */
            return;
        }
        Bytes acPiece(32767);
        bPieceIn = ReadExact(iFd, acPiece.data(), acPiece.size());
        WaitForClose(iFd);
    });
    RelayRun stRelay(stServer.Port(), {});
    ASSERT_NE(0, stRelay.Port()) << stRelay.Stop(SIGKILL).sOut;
    const int iFd = ConnectLoopback(stRelay.Port());
    ASSERT_GE(iFd, 0);
    ASSERT_TRUE(Exchange(iFd));
    if (stCase.bServer) {
        Bytes acPiece(32767);
        EXPECT_TRUE(ReadExact(iFd, acPiece.data(), acPiece.size())) << "the first piece did not cross";
        EXPECT_TRUE(WaitForClose(iFd, 10000)) << "the requester's side stayed open";
    } else {
        EXPECT_TRUE(WriteAll(iFd, FirstPieceOnly(0x03, 2)));
        for (const long long llEnd = SteadyMs() + 10000; !bPieceIn && SteadyMs() < llEnd;)
            SleepMs(10);
        EXPECT_TRUE(bPieceIn) << "the first piece did not reach the server";
    }
    close(iFd);
    EXPECT_NE("", stRelay.WaitFor(stCase.pzEnd)) << stCase.pzEnd << "\n" << stRelay.Stop(SIGTERM).sOut;
}

INSTANTIATE_TEST_SUITE_P(
    Relay, ClosedBetweenPiecesTest,
    ::testing::Values(BetweenCase{"Requester", false, " relay: conn ended .*; closed by the requester inside a DSS$"},
                      BetweenCase{"Server", true, " relay: conn ended .*; closed by the server inside a DSS$"}),
    [](const ::testing::TestParamInfo<BetweenCase> &stInfo) { return stInfo.param.pzName; });

/* ---- whole DSSs, then bytes that are no DSS -------------------------------- */

struct JunkCase {
    const char *pzName;
    bool bServer; /* the server sends them, or the requester */
    const char *pzEnd;
};

std::ostream &operator<<(std::ostream &stOut, const JunkCase &stCase)
{
    return stOut << stCase.pzName;
}

class JunkAfterDssTest : public ::testing::TestWithParam<JunkCase> {};

/* Two DSSs of a chain that stays open, then the bytes in the same send:
 * the chain's DSSs are whole, and reach the other side byte for byte
 * before the connection ends. */
TEST_P(JunkAfterDssTest, WholeDsssBeforeItAreDelivered)
{
    const JunkCase &stCase = GetParam();
    const Bytes acWhole =
        stCase.bServer ? Cat({Reply(2, 0x42), Reply(2, 0x52)}) : Cat({Excsat(0x41, 2), Excsat(0x51, 2)});
    Bytes acAtServer(acWhole.size());
    std::atomic<bool> bServerGot{false};
    RawPeer stServer([&](int iFd) {
        Bytes acSeg;
        if (!ReadSegment(iFd, &acSeg) || !WriteAll(iFd, Reply(1)))
            return;
        if (stCase.bServer) {
            if (ReadSegment(iFd, &acSeg) && WriteAll(iFd, Cat({acWhole, kNoDss})))
                WaitForClose(iFd);
            return;
        }
        bServerGot = ReadExact(iFd, acAtServer.data(), acAtServer.size(), 10000);
        WaitForClose(iFd);
    });
    RelayRun stRelay(stServer.Port(), {});
    ASSERT_NE(0, stRelay.Port()) << stRelay.Stop(SIGKILL).sOut;
    const int iFd = ConnectLoopback(stRelay.Port());
    ASSERT_GE(iFd, 0);
    ASSERT_TRUE(Exchange(iFd));
    if (stCase.bServer) {
        Bytes acGot(acWhole.size());
        ASSERT_TRUE(WriteAll(iFd, Excsat(0x01, 2)));
        EXPECT_TRUE(ReadExact(iFd, acGot.data(), acGot.size(), 10000))
            << "the " << acWhole.size() << " bytes of whole DSSs did not reach the requester";
        EXPECT_TRUE(acGot == acWhole) << "the DSSs changed on their way";
    } else {
        ASSERT_TRUE(WriteAll(iFd, Cat({acWhole, kNoDss})));
    }
    EXPECT_TRUE(WaitForClose(iFd, 10000)) << "the requester's side stayed open";
    close(iFd);
    EXPECT_NE("", stRelay.WaitFor(stCase.pzEnd)) << stCase.pzEnd;
    const RunResult stDone = stRelay.Stop(SIGTERM);
    if (!stCase.bServer) {
        EXPECT_TRUE(bServerGot) << "the " << acWhole.size() << " bytes of whole DSSs did not reach the server\n"
                                << stDone.sOut;
        EXPECT_TRUE(acAtServer == acWhole) << "the DSSs changed on their way";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Relay, JunkAfterDssTest,
    ::testing::Values(JunkCase{"FromServer", true,
                               " relay: conn ended .*: requester to server 2 segments .*; server to "
                               "requester 3 segments .*; a segment of 10 bytes from the server that is "
                               "no DSS$"},
                      JunkCase{"FromRequester", false,
                               " relay: conn ended .*: requester to server 3 segments .*; a segment of "
                               "10 bytes from the requester that is no DSS$"}),
    [](const ::testing::TestParamInfo<JunkCase> &stInfo) { return stInfo.param.pzName; });

/* ---- a send that fails ------------------------------------------------------ */

/* The relay started with the interposition layer preloaded and the plan
 * QHST_FAULT in its environment (see fault_preload.cpp). */
class FaultedRelay {
  public:
    FaultedRelay(int iServerPort, const std::string &sPlan)
    {
        const PreloadEnv stEnv(QHST_FAULT_PRELOAD, {{"QHST_FAULT", sPlan}});
        pstRelay.reset(new RelayRun(iServerPort, {}));
    }
    std::unique_ptr<RelayRun> pstRelay;
};

struct SendCase {
    const char *pzName;
    int nth; /* the module's send that fails: 1 the first EXCSAT, 2 its reply, 3 the second EXCSAT */
    int iErrno;
    const char *pzTo;  /* the side sent to */
    const char *pzMsg; /* the module's text of the failure */
};

std::ostream &operator<<(std::ostream &stOut, const SendCase &stCase)
{
    return stOut << stCase.pzName;
}

class FailedSendTest : public ::testing::TestWithParam<SendCase> {};

/* A peer that vanished without a reset (the retransmissions timed out),
 * or a send the system could not take: a failure, with the module's
 * texts, and never a close by the side sent to. */
TEST_P(FailedSendTest, IsToldAsAFailureNotAClose)
{
    const SendCase &stCase = GetParam();
    RawServer stServer(AnswerEveryChain);
    FaultedRelay stFaulted(stServer.Port(),
                           "send " + std::to_string(stCase.nth) + " " + std::to_string(stCase.iErrno));
    RelayRun &stRelay = *stFaulted.pstRelay;
    ASSERT_NE(0, stRelay.Port()) << stRelay.Stop(SIGKILL).sOut;
    const int iFd = ConnectLoopback(stRelay.Port());
    ASSERT_GE(iFd, 0);
    if (stCase.nth == 3) {
        ASSERT_TRUE(Exchange(iFd));
    }
    EXPECT_FALSE(Exchange(iFd)) << "a reply came through the failed send";
    EXPECT_TRUE(WaitForClose(iFd, 10000)) << "the requester's side stayed open";
    close(iFd);
    const std::string sTo = stCase.pzTo;
    const std::string sTexts = stRelay.WaitFor((" error 7F000001\\.[0-9A-F]{4} relay: QSckSendp to the " + sTo +
                                                " failed \\(result -?[0-9]+\\): (\".*\" \".*\")$")
                                                   .c_str());
    EXPECT_EQ(std::string("\"") + stCase.pzMsg + "\" \"  send\"", sTexts);
    const std::string sEnd = stRelay.WaitFor(" relay: conn ended .*; ([^;]*)$");
    const RunResult stDone = stRelay.Stop(SIGTERM);
    EXPECT_EQ("sending to the " + sTo + " failed", sEnd) << stDone.sOut;
    EXPECT_EQ(0, stDone.iExit) << stDone.sOut;
    EXPECT_EQ(std::string::npos, stDone.sOut.find("closed by the")) << stDone.sOut;
}

INSTANTIATE_TEST_SUITE_P(
    Relay, FailedSendTest,
    ::testing::Values(SendCase{"RequesterTimedOut", 2, ETIMEDOUT, "requester", "Connection timed out."},
                      SendCase{"RequesterNoBuffers", 2, ENOBUFS, "requester", "No buffer space available."},
                      SendCase{"ServerIoError", 3, EIO, "server", "send Returned 5."},
                      SendCase{"FirstDssToServer", 1, EHOSTUNREACH, "server", "No route to host."}),
    [](const ::testing::TestParamInfo<SendCase> &stInfo) { return stInfo.param.pzName; });

} // namespace
} // namespace hostkit
