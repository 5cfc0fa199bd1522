/*
 * The relay's read path against raw peers: DSSs of every shape cross byte
 * for byte, in whatever pieces the peers' bytes arrive; the trace names
 * what crosses and nothing of its values, while the connection is still
 * open; bytes that are no DSS, or a DSS that lies about its lengths, end
 * that connection only.
 */
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "relay_kit.h"

namespace hostkit {
namespace {

/* A DDM object with 4 bytes of extended length (header 0x8008). */
Bytes LongDdm(unsigned uCp, size_t ulDataLen, uint8_t cFill = 0)
{
    Bytes acOut{0x80, 0x08};
    Put16(&acOut, uCp);
    Put16(&acOut, (unsigned)(ulDataLen >> 16));
    Put16(&acOut, (unsigned)(ulDataLen & 0xFFFF));
    for (size_t i = 0; i < ulDataLen; ++i)
        acOut.push_back(cFill ? cFill : (uint8_t)(i * 7 + i / 253));
    return acOut;
}

/* A DDM object with 8 bytes of extended length (header 0x800C). */
Bytes LongerDdm(unsigned uCp, const Bytes &acData)
{
    Bytes acOut{0x80, 0x0C};
    Put16(&acOut, uCp);
    for (int i = 7; i >= 0; --i)
        acOut.push_back((uint8_t)((uint64_t)acData.size() >> (8 * i)));
    acOut.insert(acOut.end(), acData.begin(), acData.end());
    return acOut;
}

/* A continued DSS: a first piece of 32767 bytes, then pieces carrying
 * aPieces bytes of data each (the last gets the rest). */
Bytes ContinuedDss(uint8_t cFormat, unsigned uCorr, const Bytes &acBody,
                   const std::vector<size_t> &aPieces)
{
    const size_t ulFirst = 32767 - 6;
    Bytes acOut;
    Put16(&acOut, 0x8000 | 32767);
    acOut.push_back(0xD0);
    acOut.push_back(cFormat);
    Put16(&acOut, uCorr);
    acOut.insert(acOut.end(), acBody.begin(), acBody.begin() + (long)ulFirst);
    size_t ulAt = ulFirst;
    for (size_t i = 0; i < aPieces.size(); ++i) {
        const bool bLast = i + 1 == aPieces.size();
        const size_t ulLen = bLast ? acBody.size() - ulAt : aPieces[i];
        Put16(&acOut, (bLast ? 0 : 0x8000) | (unsigned)(ulLen + 2));
        acOut.insert(acOut.end(), acBody.begin() + (long)ulAt, acBody.begin() + (long)(ulAt + ulLen));
        ulAt += ulLen;
    }
    return acOut;
}

Bytes Text(const std::string &sText)
{
    return Bytes(sText.begin(), sText.end());
}

/* The trace's lines, read while the relay runs: what it holds once it
 * has iLines lines, or after 5 s. */
std::string TraceOf(const RelayRun &stRelay, long iLines)
{
    std::string sTrace;
    for (int i = 0; i < 50; ++i, SleepMs(100)) {
        sTrace = stRelay.Trace();
        if (std::count(sTrace.begin(), sTrace.end(), '\n') >= iLines)
            break;
    }
    return sTrace;
}

const char kTraceHead[] = "^[0-9-]{10}T[0-9:.]{15}Z 7F000001\\.[0-9A-F]{4} ";

/* Continued DSSs both ways, with pieces of odd sizes and a length field
 * split across two sends, arrive byte for byte; the trace names every
 * DSS and parameter by code point and length (an 8-byte extended length
 * too), holds no value, and is there while the connection is open. */
TEST(RelayTest, ContinuedDssCrossesByteForByte)
{
    const Bytes acRequest = Cat(
        {Dss(0x41, 1,
             Ddm(0x106E, Cat({Ddm(0x11A2, {0x00, 0x03}), Ddm(0x11A0, Text("user7")),
                              Ddm(0x11A1, Text("hunter2")), Ddm(0x9999, {1, 2, 3})}))),
         Dss(0x43, 1, LongerDdm(0x2414, Text("select secret_column"))),
         ContinuedDss(0x03, 1, LongDdm(0x146C, 70000), {1, 32765, 0})});
    const Bytes acReply = Cat({Dss(0x52, 1, Ddm(0x1219, Ddm(0x1149, {0x00, 0x00}))),
                               ContinuedDss(0x03, 1, LongDdm(0x241B, 50000), {0, 10000, 0})});
    Bytes acGot;
    RawPeer stServer([&](int iFd) {
        acGot.resize(acRequest.size());
        if (ReadExact(iFd, acGot.data(), acGot.size()) && WriteAll(iFd, acReply))
            WaitForClose(iFd);
    });
    RelayRun stRelay(stServer.Port(), {}, true);
    ASSERT_NE(0, stRelay.Port()) << stRelay.Stop(SIGKILL).sOut;
    const int iFd = ConnectLoopback(stRelay.Port());
    ASSERT_GE(iFd, 0);
    /* The first DSS and one byte of the second's length, then the rest. */
    const size_t ulSplit = Get16(acRequest, 0) + 1;
    EXPECT_TRUE(WriteAll(iFd, Bytes(acRequest.begin(), acRequest.begin() + (long)ulSplit)));
    SleepMs(100);
    EXPECT_TRUE(WriteAll(iFd, Bytes(acRequest.begin() + (long)ulSplit, acRequest.end())));
    Bytes acBack(acReply.size());
    EXPECT_TRUE(ReadExact(iFd, acBack.data(), acBack.size()));
    EXPECT_TRUE(acBack == acReply) << "the reply changed on its way";
    const std::string sTrace = TraceOf(stRelay, 5);
    close(iFd);
    const std::string sConn = stRelay.WaitFor(" (relay: conn ended .*: .*)$");
    const RunResult stDone = stRelay.Stop(SIGTERM);
    EXPECT_EQ(0, stDone.iExit) << stDone.sOut;
    EXPECT_TRUE(acGot == acRequest) << "the request changed on its way";
    const size_t ulReqTotal = acRequest.size() - Get16(acRequest, 0) - Get16(acRequest, 43);
    const size_t ulRepTotal = acReply.size() - Get16(acReply, 0);
    EXPECT_NE(std::string::npos,
              sConn.find(": requester to server 3 segments (largest " + std::to_string(ulReqTotal) +
                         "), " + std::to_string(acRequest.size()) +
                         " bytes, 1 chains, 1 continued; server to requester 2 segments (largest " +
                         std::to_string(ulRepTotal) + "), " + std::to_string(acReply.size()) +
                         " bytes, 1 chains, 1 continued; closed by the requester"))
        << sConn << "\n" << stDone.sOut;

    for (const std::string &sWant :
         {std::string("r>s request corr=1 chain=1 samecorr=0 len=43 cont=no SECCHK\\(0x106E\\):33 "
                      "\\[SECMEC\\(0x11A2\\):2 USRID\\(0x11A0\\):5 PASSWORD\\(0x11A1\\):7 "
                      "\\?\\(0x9999\\):3\\]$"),
          std::string("r>s object corr=1 chain=1 samecorr=0 len=38 cont=no SQLSTT\\(0x2414\\):20$"),
          "r>s object corr=1 chain=0 samecorr=0 len=32767 cont=yes total=" +
              std::to_string(ulReqTotal) + " pieces=4 EXTDTA\\(0x146C\\):70000$",
          std::string("s>r reply corr=1 chain=1 samecorr=1 len=16 cont=no SECCHKRM\\(0x1219\\):6 "
                      "\\[SVRCOD\\(0x1149\\):2\\]$"),
          "s>r object corr=1 chain=0 samecorr=0 len=32767 cont=yes total=" +
              std::to_string(ulRepTotal) + " pieces=4 QRYDTA\\(0x241B\\):50000$"})
        EXPECT_TRUE(std::regex_search(sTrace, std::regex(kTraceHead + sWant, std::regex::multiline)))
            << sWant << "\n" << sTrace;
    EXPECT_EQ(5, std::count(sTrace.begin(), sTrace.end(), '\n')) << sTrace;
    for (const char *pzValue : {"hunter2", "user7", "secret"})
        EXPECT_EQ(std::string::npos, sTrace.find(pzValue)) << sTrace;
}

/* What is no DSS ends that connection, and the relay goes on. */
TEST(RelayTest, SegmentThatIsNoDssEndsTheConnectionOnly)
{
    RawPeer stServer([](int iFd) {
        Bytes acSeg;
        if (ReadSegment(iFd, &acSeg))
            WriteAll(iFd, {0x00, 0x0A, 0xC0, 0x02, 0x00, 0x01, 0x00, 0x04, 0x14, 0x43});
        WaitForClose(iFd);
    });
    RelayRun stRelay(stServer.Port(), {}, true);
    ASSERT_NE(0, stRelay.Port()) << stRelay.Stop(SIGKILL).sOut;
    const int iFd = ConnectLoopback(stRelay.Port());
    ASSERT_GE(iFd, 0);
    EXPECT_TRUE(WriteAll(iFd, Dss(0x01, 1, Ddm(0x1041, {}))));
    EXPECT_TRUE(WaitForClose(iFd)) << "the requester's side stayed open";
    close(iFd);
    EXPECT_NE("", stRelay.WaitFor(" (relay: conn ended .*: .*; a segment of 10 bytes from the "
                                  "server that is no DSS)$"));
    const RunResult stDone = stRelay.Stop(SIGTERM);
    EXPECT_EQ(0, stDone.iExit) << stDone.sOut;
    EXPECT_TRUE(std::regex_search(stDone.sOut, std::regex(" relay: stopped by signal 15 after 1 "
                                                          "connections \\(0 refused, 0 dropped by "
                                                          "a time-out, 0 closed at the drain's end\\)")))
        << stDone.sOut;
}

/* Bytes that are no DRDA (an HTTP probe, say) end the connection as soon
 * as the third byte shows it, not when the length they seem to claim has
 * come, and no server connection is made for them. */
TEST(RelayTest, BytesThatAreNoDssAreClosedAtOnce)
{
    RawServer stServer(AnswerEveryChain);
    RelayRun stRelay(stServer.Port(), {});
    ASSERT_NE(0, stRelay.Port()) << stRelay.Stop(SIGKILL).sOut;
    const int iFd = ConnectLoopback(stRelay.Port());
    ASSERT_GE(iFd, 0);
    ASSERT_TRUE(WriteAll(iFd, Text("GET / HTTP/1.0\r\n")));
    const long long llMs = MsUntilClosed(iFd, 10000);
    close(iFd);
    EXPECT_GE(llMs, 0);
    EXPECT_LT(llMs, 1000);
    EXPECT_NE("", stRelay.WaitFor(" relay: conn .*; a segment of 18245 bytes from the requester that is "
                                  "no DSS$"));
    EXPECT_EQ(0, stServer.Accepted());
}

/* DSSs whose objects lie about their lengths cross as they are, the
 * trace shows them as malformed, and the relay serves the next requester. */
TEST(RelayTest, LyingLengthsAreTracedAsMalformed)
{
    const Bytes acWrapping = {0x00, 0x1e, 0xd0, 0x01, 0x00, 0x01, 0x80, 0x0c, 0x10, 0x41,
                              0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x80, 0x0c,
                              0x11, 0x5e, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00};
    struct Lie {
        Bytes acDss;
        const char *pzObjects; /* the trace line's end */
    } const astLies[] = {
        {acWrapping, "\\?\\(0x1041\\):left=24$"},
        /* A command whose parameter runs past it. */
        {Dss(0x01, 1, Cat({Bytes{0x00, 0x0A, 0x10, 0x6E, 0x00, 0x20, 0x11, 0xA1}, Text("pw")})),
         "SECCHK\\(0x106E\\):6 \\[\\?\\(0x11A1\\):left=6\\]$"},
        /* A length below its own header, then bytes the walk must not read. */
        {Dss(0x03, 1, Cat({Bytes{0x00, 0x02, 0x24, 0x1B}, Text("secretsecret")})),
         "\\?\\(0x241B\\):left=16$"},
    };
    RawServer stServer(AnswerEveryChain);
    RelayRun stRelay(stServer.Port(), {}, true);
    ASSERT_NE(0, stRelay.Port()) << stRelay.Stop(SIGKILL).sOut;
    for (const Lie &stLie : astLies) {
        const int iFd = ConnectLoopback(stRelay.Port());
        ASSERT_GE(iFd, 0);
        Bytes acReply;
        /* The lie first; an EXCSAT after it makes the server answer. */
        EXPECT_TRUE(WriteAll(iFd, Cat({stLie.acDss, Excsat()})));
        EXPECT_TRUE(ReadSegment(iFd, &acReply, 10000)) << "no answer after " << stLie.pzObjects;
        close(iFd);
    }
    const std::string sTrace = TraceOf(stRelay, 3 * 3);
    for (const Lie &stLie : astLies)
        EXPECT_TRUE(std::regex_search(
            sTrace, std::regex(std::string(kTraceHead) + "r>s .* cont=no " + stLie.pzObjects,
                               std::regex::multiline)))
            << stLie.pzObjects << "\n" << sTrace;
    EXPECT_EQ(std::string::npos, sTrace.find("secret")) << sTrace;
    const RunResult stDone = stRelay.Stop(SIGTERM);
    EXPECT_EQ(0, stDone.iExit) << stDone.sOut;
}

/* The two directions do not wait for each other: a reply reaches the
 * requester while the requester is in the middle of a continued DSS. */
TEST(RelayTest, ReplyCrossesWhileTheRequesterIsInsideAContinuedDss)
{
    const Bytes acLob = ContinuedDss(0x03, 2, LongDdm(0x146C, 40000), {0});
    const size_t ulFirst = 32767;
    RawPeer stServer([&](int iFd) {
        Bytes acSeg;
        Bytes acPiece(ulFirst);
        /* The EXCSAT, then the LOB's first piece: the reply goes out
         * before the rest of the LOB has come. */
        if (ReadSegment(iFd, &acSeg) && ReadExact(iFd, acPiece.data(), acPiece.size()) &&
            WriteAll(iFd, Dss(0x02, 1, Ddm(0x1443, {}))))
            WaitForClose(iFd);
    });
    RelayRun stRelay(stServer.Port(), {});
    ASSERT_NE(0, stRelay.Port()) << stRelay.Stop(SIGKILL).sOut;
    const int iFd = ConnectLoopback(stRelay.Port());
    ASSERT_GE(iFd, 0);
    ASSERT_TRUE(WriteAll(iFd, Excsat(0x41)));
    ASSERT_TRUE(WriteAll(iFd, Bytes(acLob.begin(), acLob.begin() + (long)ulFirst)));
    Bytes acReply;
    EXPECT_TRUE(ReadSegment(iFd, &acReply, 5000)) << "the reply waited for the requester's DSS";
    EXPECT_TRUE(WriteAll(iFd, Bytes(acLob.begin() + (long)ulFirst, acLob.end())));
    close(iFd);
    EXPECT_NE("", stRelay.WaitFor(" relay: conn .*; closed by the requester$"));
}

/* A peer that closes or resets its connection is a close by that peer,
 * whichever direction notices it first. */
struct CloseCase {
    const char *pzName;
    bool bServer; /* the server ends it, or the requester */
    bool bReset;  /* with a reset (SO_LINGER 0), or an ordinary close */
    const char *pzEnd;
};

std::ostream &operator<<(std::ostream &stOut, const CloseCase &stCase)
{
    return stOut << stCase.pzName;
}

class PeerCloseTest : public ::testing::TestWithParam<CloseCase> {};

/* The close that follows sends a reset. */
void ResetOnClose(int iFd)
{
    struct linger stLinger = {1, 0};
    (void)setsockopt(iFd, SOL_SOCKET, SO_LINGER, &stLinger, sizeof stLinger);
}

TEST_P(PeerCloseTest, IsToldAsClosedByThatPeer)
{
    const CloseCase &stCase = GetParam();
    RawServer stServer([&stCase](int iFd) {
        Bytes acSeg;
        if (!ReadSegment(iFd, &acSeg) || !WriteAll(iFd, Dss(0x02, 1, Ddm(0x1443, {}))))
            return;
        if (!stCase.bServer)
            WaitForClose(iFd, 10000);
        else if (stCase.bReset)
            ResetOnClose(iFd); /* and the kit closes it on return */
    });
    RelayRun stRelay(stServer.Port(), {});
    ASSERT_NE(0, stRelay.Port()) << stRelay.Stop(SIGKILL).sOut;
    const int iFd = ConnectLoopback(stRelay.Port());
    ASSERT_GE(iFd, 0);
    Bytes acReply;
    ASSERT_TRUE(WriteAll(iFd, Excsat()) && ReadSegment(iFd, &acReply, 10000));
    if (!stCase.bServer) {
        if (stCase.bReset)
            ResetOnClose(iFd);
        close(iFd);
    } else {
        EXPECT_TRUE(WaitForClose(iFd, 10000)) << "the requester's side stayed open";
        close(iFd);
    }
    EXPECT_NE("", stRelay.WaitFor(stCase.pzEnd)) << stCase.pzEnd;
    const RunResult stDone = stRelay.Stop(SIGTERM);
    EXPECT_EQ(std::string::npos, stDone.sOut.find(" error ")) << "a failure was told:\n" << stDone.sOut;
}

INSTANTIATE_TEST_SUITE_P(
    Relay, PeerCloseTest,
    ::testing::Values(
        CloseCase{"ServerCloses", true, false, " relay: conn .*; closed by the server$"},
        CloseCase{"ServerResets", true, true, " relay: conn .*; closed by the server$"},
        CloseCase{"RequesterCloses", false, false, " relay: conn .*; closed by the requester$"},
        CloseCase{"RequesterResets", false, true, " relay: conn .*; closed by the requester$"}),
    [](const ::testing::TestParamInfo<CloseCase> &stInfo) { return stInfo.param.pzName; });

/* A continued DSS whose two length bytes come apart: within the stall
 * time-out it is framed as sent; past it, the connection is dropped.
 * Either way no value byte is ever taken for a length: neither the log
 * nor the trace shows a number or a code point made of the values,
 * which are "SESE..." ("SE" read as a length is 21317). */
struct SplitCase {
    const char *pzName;
    int iGapMs;
    const char *pzStall;
    const char *pzEnd; /* the connection's end */
};

std::ostream &operator<<(std::ostream &stOut, const SplitCase &stCase)
{
    return stOut << stCase.pzName;
}

class SplitLengthTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitLengthTest, NoValueIsTakenForALength)
{
    const SplitCase &stCase = GetParam();
    /* A: its first piece only 14 bytes, then one piece of 1000 value
     * bytes; B: a longer continued DSS of the same values.  A receive
     * that took A's first length as 0x800E = 32782 bytes would run into
     * B's values and take "SE" for the next length. */
    Bytes acValue(40000, 'S');
    for (size_t i = 1; i < acValue.size(); i += 2)
        acValue[i] = 'E';
    Bytes acA = Dss(0x43, 2, Cat({Bytes{0x80, 0x08, 0x14, 0x6C, 0x00, 0x00, 0x03, 0xE8}}));
    acA[0] = 0x80;
    acA[1] = 14;
    Put16(&acA, 1002);
    acA.insert(acA.end(), acValue.begin(), acValue.begin() + 1000);
    Bytes acBody{0x80, 0x08, 0x14, 0x6C, 0x00, 0x00, 0x9C, 0x40};
    acBody.insert(acBody.end(), acValue.begin(), acValue.end());
    const Bytes acB = ContinuedDss(0x03, 2, acBody, {3000, 0});
    RawServer stServer(AnswerEveryChain);
    RelayRun stRelay(stServer.Port(), {"--stall-timeout", stCase.pzStall}, true);
    ASSERT_NE(0, stRelay.Port()) << stRelay.Stop(SIGKILL).sOut;
    const int iFd = ConnectLoopback(stRelay.Port());
    ASSERT_GE(iFd, 0);
    Bytes acReply;
    ASSERT_TRUE(WriteAll(iFd, Excsat()) && ReadSegment(iFd, &acReply, 10000));
    ASSERT_TRUE(WriteAll(iFd, {acA[0]}));
    SleepMs(stCase.iGapMs);
    (void)WriteAll(iFd, Cat({Bytes(acA.begin() + 1, acA.end()), acB}));
    SleepMs(300);
    close(iFd);
    EXPECT_NE("", stRelay.WaitFor(stCase.pzEnd)) << stCase.pzEnd;
    const std::string sTrace = stRelay.Trace();
    const RunResult stDone = stRelay.Stop(SIGTERM);
    for (const std::string &sText : {stDone.sOut, sTrace})
        for (const char *pzValue : {" 21317", "=21317", " 21331", "=21331", "0x5345", "0x4553", "no DSS"})
            EXPECT_EQ(std::string::npos, sText.find(pzValue)) << pzValue << " in:\n" << sText;
    if (stCase.iGapMs < 1000) {
        for (const std::string &sWant :
             {std::string(" r>s object corr=2 chain=1 samecorr=0 len=14 cont=yes total=1016 "
                          "pieces=2 EXTDTA(0x146C):1000\n"),
              " r>s object corr=2 chain=0 samecorr=0 len=32767 cont=yes total=" +
                  std::to_string(acB.size()) + " pieces=3 EXTDTA(0x146C):40000\n"})
            EXPECT_NE(std::string::npos, sTrace.find(sWant)) << sWant << "\n" << sTrace;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Relay, SplitLengthTest,
    ::testing::Values(SplitCase{"WithinTheStall", 300, "2", " relay: conn .*; closed by the requester$"},
                      SplitCase{"PastTheStall", 1500, "1",
                                " relay: conn .*; dropped: the requester stalled inside a DSS for "
                                "1 s$"}),
    [](const ::testing::TestParamInfo<SplitCase> &stInfo) { return stInfo.param.pzName; });

} // namespace
} // namespace hostkit
