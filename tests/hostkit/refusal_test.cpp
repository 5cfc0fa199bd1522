/*
 * The relay's refusal (host/relay/refusal.h) apart from the program:
 * which first DSSs it takes for a requester's EXCSAT, the bytes of the
 * reply it answers with, and what Derby's ij prints of that reply when a
 * loopback peer of the test's own sends it in place of the relay.
 *
 * IsDrdaRequest gets copies of exactly the bytes at hand, so that in the
 * AddressSanitizer build a look past them is a report.
 */
#include <stdint.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dss_describe.h"
#include "dss_frame.h"
#include "host_run.h"
#include "refusal.h"

#ifndef QHST_REFUSAL_IJ
#error "QHST_REFUSAL_IJ names tests/derby/refusal_ij.sh"
#endif

namespace hostkit {
namespace {

Bytes Text(const std::string &s) { return Bytes(s.begin(), s.end()); }

Bytes Be16(unsigned u)
{
    Bytes ac;
    Put16(&ac, u);
    return ac;
}

Bytes Be32(uint32_t ul) { return Cat({Be16(ul >> 16), Be16(ul & 0xFFFF)}); }

/* The bytes with their first two (a DSS's or an object's length) set. */
Bytes WithLength(Bytes ac, unsigned uLen)
{
    ac[0] = (uint8_t)(uLen >> 8);
    ac[1] = (uint8_t)uLen;
    return ac;
}

/* EXCSAT as Derby's client opens with it (the parameters' sizes of its
 * trace), its texts as EBCDIC bytes. */
Bytes DerbyExcsat()
{
    return Ddm(0x1041, Cat({Ddm(0x115E, Bytes(12, 0xC4)), Ddm(0x116D, Bytes(5, 0xC4)),
                            Ddm(0x115A, Bytes(26, 0xC4)),
                            Ddm(0x1404, Cat({Be16(0x1403), Be16(7), Be16(0x2407), Be16(7),
                                             Be16(0x240F), Be16(7), Be16(0x1440), Be16(7),
                                             Be16(0x1C08), Be16(1208)})),
                            Ddm(0x1147, Bytes(10, 0xC4))}));
}

/* ---- which first DSSs are a requester's EXCSAT ---------------------------- */

struct RequestCase {
    const char *pzName;
    Bytes acDss;
    bool bRequest;
    unsigned uCorr; /* when bRequest */
};

std::vector<RequestCase> RequestCases()
{
    const Bytes acExcsat = DerbyExcsat();
    const Bytes acMgr = Ddm(0x1404, Cat({Be16(0x1403), Be16(7)}));
    /* A command whose second parameter runs 1 byte past it, into a second
     * object that keeps the DSS's own length true. */
    const Bytes acParamPast = Cat({WithLength(Ddm(0x1041, Cat({acMgr, acMgr})),
                                              4 + 2 * acMgr.size() - 1),
                                   Ddm(0x2414, {0x00})});
    return {
        {"derby_chained_to_its_accsec", Dss(0x41, 1, acExcsat), true, 1},
        {"unchained_correlation_id", Dss(0x01, 0xA5C3, Ddm(0x1041, acMgr)), true, 0xA5C3},
        {"no_parameters", Dss(0x01, 7, Ddm(0x1041, {})), true, 7},
        /* Only the first object is the command's to answer. */
        {"another_object_behind", Dss(0x01, 2, Cat({Ddm(0x1041, acMgr), Ddm(0x2414, {1, 2})})),
         true, 2},
        {"reply", Dss(0x02, 1, acExcsat), false, 0},
        {"object", Dss(0x43, 1, acExcsat), false, 0},
        {"request_without_reply", Dss(0x05, 1, acExcsat), false, 0},
        {"reserved_format_bit", Dss(0x81, 1, acExcsat), false, 0},
        {"accsec_first", Dss(0x41, 1, Ddm(0x106D, Ddm(0x11A2, {0x00, 0x03}))), false, 0},
        {"header_only", Dss(0x01, 1, {}), false, 0},
        {"command_header_cut", Dss(0x01, 1, {0x00, 0x04, 0x10}), false, 0},
        {"dss_length_claims_more", WithLength(Dss(0x41, 1, acExcsat), 6 + acExcsat.size() + 1),
         false, 0},
        {"dss_length_claims_less", WithLength(Dss(0x41, 1, acExcsat), 6 + acExcsat.size() - 1),
         false, 0},
        {"continued", WithLength(Dss(0x41, 1, acExcsat), 0x8000 | (6 + acExcsat.size())), false,
         0},
        {"command_past_the_dss", Dss(0x01, 1, WithLength(acExcsat, acExcsat.size() + 1)), false,
         0},
        {"command_below_its_header", Dss(0x01, 1, Cat({Be16(3), Be16(0x1041)})), false, 0},
        {"command_extended_length", Dss(0x01, 1, Cat({Be16(0x8008), Be16(0x1041), Be32(8)})),
         false, 0},
        {"parameter_past_the_command", Dss(0x01, 1, acParamPast), false, 0},
        /* Taken for 2 bytes, it would leave a well-formed parameter behind. */
        {"parameter_below_its_header",
         Dss(0x01, 1, Ddm(0x1041, Cat({acMgr, Be16(2), Be16(4), Be16(0x1147)}))), false, 0},
        {"parameter_of_length_zero", Dss(0x01, 1, Ddm(0x1041, Cat({Be16(0), Be16(0x1147)}))),
         false, 0},
        {"parameter_header_cut", Dss(0x01, 1, Ddm(0x1041, Cat({acMgr, Be16(4)}))), false, 0},
        {"parameter_extended_length",
         Dss(0x01, 1, Ddm(0x1041, Cat({Be16(0x8008), Be16(0x1147), Be32(4), Bytes(4, 0xC4)}))),
         false, 0},
    };
}

class RequestTest : public ::testing::TestWithParam<RequestCase> {};

TEST_P(RequestTest, TakesOnlyAWholeExcsat)
{
    const RequestCase &stCase = GetParam();
    const Bytes acAtHand = stCase.acDss; /* exactly its bytes */
    uint16_t usCorr = 0xBEEF;
    EXPECT_EQ(stCase.bRequest, IsDrdaRequest(acAtHand.data(), acAtHand.size(), &usCorr));
    EXPECT_EQ(stCase.bRequest ? stCase.uCorr : 0xBEEFu, usCorr);
}

INSTANTIATE_TEST_SUITE_P(Cases, RequestTest, ::testing::ValuesIn(RequestCases()),
                         [](const ::testing::TestParamInfo<RequestCase> &stInfo) {
                             return std::string(stInfo.param.pzName);
                         });

/* Every cut of Derby's opening DSS short of its end is refused, whether
 * its length field still tells the whole DSS or was set to the cut. */
TEST(RequestCutTest, NoPrefixIsARequest)
{
    const Bytes acWhole = Dss(0x41, 1, DerbyExcsat());
    for (size_t ulCut = 6; ulCut < acWhole.size(); ++ulCut) {
        const Bytes acCut(acWhole.begin(), acWhole.begin() + (ptrdiff_t)ulCut);
        const Bytes acRelabelled = WithLength(acCut, (unsigned)ulCut);
        uint16_t usCorr = 0;
        EXPECT_FALSE(IsDrdaRequest(acCut.data(), acCut.size(), &usCorr)) << ulCut;
        EXPECT_FALSE(IsDrdaRequest(acRelabelled.data(), acRelabelled.size(), &usCorr)) << ulCut;
    }
}

/* ---- the reply's bytes ---------------------------------------------------- */

/* The reply as this test spells it: CMDCHKRM with SVRCOD 128 (session
 * damage) in a reply DSS chained with the same correlation id, then the
 * SQLCARD in an object DSS: SQLCAGRP with SQLCODE -40001, the SQLSTATE,
 * SQLERRPROC; SQLCAXGRP with SQLERRD zero, SQLWARN blank, no RDB name,
 * the text as SQLERRMSG_m, an empty SQLERRMSG_s; no SQLDIAGGRP. */
Bytes SpelledReply(unsigned uCorr, const std::string &sState, const std::string &sText)
{
    const Bytes acCard =
        Cat({{0x00}, Be32((uint32_t)-40001), Text(sState), Text("QELRELAY"), {0x00},
             Bytes(24, 0x00), Bytes(11, ' '), Be16(0), Be16((unsigned)sText.size()), Text(sText),
             Be16(0), {0xFF}});
    return Cat({Dss(0x52, uCorr, Ddm(0x1254, Ddm(0x1149, Be16(128)))),
                Dss(0x03, uCorr, Ddm(0x2408, acCard))});
}

struct ReplyCase {
    const char *pzName;
    RefusalCause eCause;
    unsigned uCorr;
    std::string sWhy;
    const char *pzState;
    std::string sText; /* the message text sent */
};

std::vector<ReplyCase> ReplyCases()
{
    const std::string s70(70, 'x');
    return {
        {"limit", kRefusedLimit, 1, "relay: 1000 connections are open, the most it allows",
         "08004", "relay: 1000 connections are open, the most it allows"},
        {"no_server", kRefusedNoServer, 0xFFFF,
         "relay: the server 127.0.0.1 port 1527 cannot be reached", "08001",
         "relay: the server 127.0.0.1 port 1527 cannot be reached"},
        {"limit_default_text", kRefusedLimit, 3, "", "08004",
         "relay: the connection limit is reached"},
        {"no_server_default_text", kRefusedNoServer, 0, "", "08001",
         "relay: no database server can be reached"},
        {"seventy_bytes_kept", kRefusedLimit, 1, s70, "08004", s70},
        {"longer_cut_at_seventy", kRefusedLimit, 1, s70 + "yz", "08004", s70},
        /* UTF-8, controls and DEL; the SQLERRMC token delimiter 0x14 too. */
        {"outside_printable_ascii", kRefusedNoServer, 1, "caf\xC3\xA9\tend\x14\x7F\n", "08001",
         "caf???end???"},
    };
}

class ReplyTest : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ReplyTest, IsCommandCheckAndSqlcard)
{
    const ReplyCase &stCase = GetParam();
    EXPECT_EQ(SpelledReply(stCase.uCorr, stCase.pzState, stCase.sText),
              RefusalReply(stCase.eCause, (uint16_t)stCase.uCorr, stCase.sWhy));
}

INSTANTIATE_TEST_SUITE_P(Cases, ReplyTest, ::testing::ValuesIn(ReplyCases()),
                         [](const ::testing::TestParamInfo<ReplyCase> &stInfo) {
                             return std::string(stInfo.param.pzName);
                         });

/* ---- the replies to a whole opening chain --------------------------------- */

/* ACCSEC as Derby's client sends it: SECMEC, then RDBNAM. */
Bytes DerbyAccsec(const Bytes &acRdbnam)
{
    return Ddm(0x106D, Cat({Ddm(0x11A2, Be16(3)), Ddm(0x2110, acRdbnam)}));
}

/* The access failure as this test spells it: EXCSATRD with nothing in it
 * for the EXCSAT; RDBAFLRM (SVRCOD 8, the RDBNAM) for the ACCSEC, chained
 * with the same id to an object DSS of TYPDEFNAM QTDSQLJVM in EBCDIC,
 * TYPDEFOVR with both CCSIDs 1208, and the SQLCARD. */
Bytes SpelledAccessFailed(unsigned uExcsat, unsigned uAccsec, const Bytes &acRdbnam,
                          const std::string &sState, const std::string &sText)
{
    const Bytes acCard = SpelledReply(uAccsec, sState, sText);
    const Bytes acSqlcard(acCard.end() - (ptrdiff_t)(Get16(acCard, 16) - 6), acCard.end());
    return Cat({Dss(0x42, uExcsat, Ddm(0x1443, {})),
                Dss(0x52, uAccsec, Ddm(0x221A, Cat({Ddm(0x1149, Be16(8)), Ddm(0x2110, acRdbnam)}))),
                Dss(0x03, uAccsec,
                    Cat({Ddm(0x002F, {0xD8, 0xE3, 0xC4, 0xE2, 0xD8, 0xD3, 0xD1, 0xE5, 0xD4}),
                         Ddm(0x0035, Cat({Ddm(0x119C, Be16(1208)), Ddm(0x119E, Be16(1208))})),
                         acSqlcard}))});
}

struct ChainCase {
    const char *pzName;
    Bytes acAtHand;
    Bytes acWant;
};

std::vector<ChainCase> ChainCases()
{
    const std::string sText = "relay: 3 connections are open, the most it allows";
    const Bytes acName = {0xC7, 0xE6, 0xC4, 0xC2}; /* "GWDB" */
    const Bytes acExcsat = Dss(0x41, 1, DerbyExcsat());
    const Bytes acAccsec = Dss(0x01, 2, DerbyAccsec(acName));
    const Bytes acFailed = SpelledAccessFailed(1, 2, acName, "08004", sText);
    const Bytes acCheck = SpelledReply(1, "08004", sText);
    return {
        {"excsat_and_accsec", Cat({acExcsat, acAccsec}), acFailed},
        /* The next DSS's own id is answered, whatever it is. */
        {"accsec_of_its_own_id", Cat({acExcsat, Dss(0x01, 9, DerbyAccsec(acName))}),
         SpelledAccessFailed(1, 9, acName, "08004", sText)},
        /* Not yet here: the id that follows, and a blank name. */
        {"accsec_not_yet_here", acExcsat, SpelledAccessFailed(1, 2, Bytes(18, 0x40), "08004", sText)},
        {"accsec_half_here", Cat({acExcsat, Bytes(acAccsec.begin(), acAccsec.begin() + 9)}),
         SpelledAccessFailed(1, 2, Bytes(18, 0x40), "08004", sText)},
        {"accsec_header_cut", Cat({acExcsat, Bytes(acAccsec.begin(), acAccsec.begin() + 3)}),
         SpelledAccessFailed(1, 2, Bytes(18, 0x40), "08004", sText)},
        {"accsec_without_name", Cat({acExcsat, Dss(0x01, 2, Ddm(0x106D, Ddm(0x11A2, Be16(3))))}),
         SpelledAccessFailed(1, 2, Bytes(18, 0x40), "08004", sText)},
        {"excsat_alone", Dss(0x01, 1, DerbyExcsat()), acCheck},
        {"chain_goes_on_with_another_command",
         Cat({acExcsat, Dss(0x01, 2, Ddm(0x106E, Ddm(0x11A2, Be16(3))))}), acCheck},
        {"next_is_no_request", Cat({acExcsat, Dss(0x03, 2, DerbyAccsec(acName))}), acCheck},
        {"next_is_no_dss", Cat({acExcsat, Bytes(12, 0xFF)}), acCheck},
        {"next_has_the_same_id", Cat({Dss(0x51, 1, DerbyExcsat()), Dss(0x01, 1, DerbyAccsec(acName))}),
         acCheck},
        {"accsec_parameter_past_it",
         Cat({acExcsat, Dss(0x01, 2, WithLength(DerbyAccsec(acName), DerbyAccsec(acName).size() - 1)),
              Bytes(1, 0)}),
         acCheck},
        {"no_excsat", acAccsec, {}},
        {"first_dss_cut", Bytes(acExcsat.begin(), acExcsat.end() - 1), {}},
    };
}

class ChainReplyTest : public ::testing::TestWithParam<ChainCase> {};

TEST_P(ChainReplyTest, AnswersTheChainAtHand)
{
    const ChainCase &stCase = GetParam();
    const Bytes acAtHand = stCase.acAtHand; /* exactly its bytes */
    EXPECT_EQ(stCase.acWant, RefusalFor(kRefusedLimit, acAtHand.data(), acAtHand.size(),
                                        "relay: 3 connections are open, the most it allows"));
}

INSTANTIATE_TEST_SUITE_P(Cases, ChainReplyTest, ::testing::ValuesIn(ChainCases()),
                         [](const ::testing::TestParamInfo<ChainCase> &stInfo) {
                             return std::string(stInfo.param.pzName);
                         });

/* The relay's own framer cuts the reply into one chain of two DSSs, and
 * its trace walker finds every object inside its DSS. */
TEST(ReplyChainTest, FramesAndTracesAsOneChain)
{
    const Bytes acReply = RefusalReply(kRefusedLimit, 9, std::string(80, 'r'));
    const char *const apzWant[] = {
        "s>r reply corr=9 chain=1 samecorr=1 len=16 cont=no CMDCHKRM(0x1254):6 "
        "[SVRCOD(0x1149):2]\n",
        "s>r object corr=9 chain=0 samecorr=0 len=141 cont=no SQLCARD(0x2408):131\n",
    };
    DssFramer stFramer;
    size_t ulAt = 0;
    for (size_t i = 0; i < 2; ++i) {
        const Bytes acAtHand(acReply.begin() + (ptrdiff_t)ulAt, acReply.end());
        const DssCut stCut = stFramer.Next(acAtHand.data(), acAtHand.size());
        ASSERT_EQ(DssCut::kSegment, stCut.eKind) << i;
        EXPECT_TRUE(stCut.bDssHead && stCut.bDssEnd) << i;
        EXPECT_EQ(i == 1, stCut.bChainEnd) << i;
        DssSeen stSeen;
        stSeen.pzToken = "T";
        stSeen.bToServer = false;
        const Bytes acDss(acAtHand.begin(), acAtHand.begin() + (ptrdiff_t)stCut.ulLen);
        stSeen.pcPiece = acDss.data();
        stSeen.ulPieceLen = acDss.size();
        std::string sLine;
        DescribeDss(stSeen, &sLine);
        const size_t ulFrom = sLine.find(" T ");
        ASSERT_NE(std::string::npos, ulFrom) << sLine;
        EXPECT_EQ(apzWant[i], sLine.substr(ulFrom + 3));
        stFramer.Take(stCut, acAtHand.data());
        ulAt += stCut.ulLen;
    }
    EXPECT_EQ(acReply.size(), ulAt);
}

/* ---- what Derby's ij prints ----------------------------------------------- */

/* tests/derby/refusal_ij.sh PORT TEXT STATE: its exit status and output. */
int RunRefusalIj(int iPort, const std::string &sText, const std::string &sState,
                 std::string *psOut)
{
    int aiPipe[2];
    if (pipe(aiPipe) != 0)
        return -1;
    const std::string sPort = std::to_string(iPort);
    const pid_t iPid = fork();
    if (iPid == 0) {
        dup2(aiPipe[1], 1);
        dup2(aiPipe[1], 2);
        close(aiPipe[0]);
        close(aiPipe[1]);
        execlp("bash", "bash", QHST_REFUSAL_IJ, sPort.c_str(), sText.c_str(), sState.c_str(),
               (char *)nullptr);
        _exit(127);
    }
    close(aiPipe[1]);
    char acBuf[4096];
    for (ssize_t lGot; (lGot = read(aiPipe[0], acBuf, sizeof acBuf)) > 0;)
        psOut->append(acBuf, (size_t)lGot);
    close(aiPipe[0]);
    int iStatus = 0;
    if (iPid < 0 || waitpid(iPid, &iStatus, 0) != iPid)
        return -1;
    return WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : 128 + WTERMSIG(iStatus);
}

enum IjAnswer {
    kIjChain, /* RefusalFor the opening chain, as the relay answers */
    kIjCheck, /* RefusalReply alone: the command check, the text second */
    kIjClose, /* nothing: the peer closes */
};

struct IjCase {
    const char *pzName;
    IjAnswer eAnswer;
    RefusalCause eCause;
    const char *pzWhy;
    const char *pzExpect; /* the text refusal_ij.sh is told to find first */
    const char *pzState;
    int iExit;
};

class RefusalIjTest : public ::testing::TestWithParam<IjCase> {};

/* A peer on loopback in the relay's place: it reads ij's opening chain,
 * answers it, ends its sending side and waits for ij to close. */
TEST_P(RefusalIjTest, IjPrintsTheCauseFirst)
{
    const IjCase &stCase = GetParam();
    std::atomic<int> iSeen{-1};
    std::atomic<unsigned> uCorr{0};
    std::string sOut;
    int iExit = -1;
    {
        RawPeer stPeer([&](int iFd) {
            Bytes acFirst;
            if (!ReadSegment(iFd, &acFirst))
                return;
            uint16_t usCorr = 0;
            iSeen = IsDrdaRequest(acFirst.data(), acFirst.size(), &usCorr) ? 1 : 0;
            uCorr = usCorr;
            Bytes acChain = acFirst;
            for (Bytes acNext = acFirst; acNext.size() >= 4 && (acNext[3] & 0x40) != 0;) {
                if (!ReadSegment(iFd, &acNext))
                    break;
                acChain.insert(acChain.end(), acNext.begin(), acNext.end());
            }
            if (stCase.eAnswer == kIjChain)
                WriteAll(iFd, RefusalFor(stCase.eCause, acChain.data(), acChain.size(), stCase.pzWhy));
            else if (stCase.eAnswer == kIjCheck)
                WriteAll(iFd, RefusalReply(stCase.eCause, usCorr, stCase.pzWhy));
            shutdown(iFd, SHUT_WR);
            WaitForClose(iFd);
        });
        ASSERT_NE(0, stPeer.Port());
        iExit = RunRefusalIj(stPeer.Port(), stCase.pzExpect, stCase.pzState, &sOut);
    }
    EXPECT_EQ(1, iSeen.load()) << "ij's first DSS was not taken for an EXCSAT";
    EXPECT_EQ(1u, uCorr.load());
    EXPECT_EQ(stCase.iExit, iExit) << sOut;
    if (stCase.iExit == 0) {
        EXPECT_NE(std::string::npos,
                  sOut.find(std::string("refusal_ij: ij printed: ERROR ") + stCase.pzState + ": "))
            << sOut;
    }
}

/* The last three show that the check can fail: the command check, whose
 * text ij prints second; a peer that only closes; a text other than the
 * one sent. */
const char kLimitText[] = "relay: 1000 connections are open, the most it allows";
const char kNoServerText[] = "relay: no database server is up";

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusalIjTest,
    ::testing::Values(
        IjCase{"limit", kIjChain, kRefusedLimit, kLimitText, kLimitText, "08004", 0},
        IjCase{"no_server", kIjChain, kRefusedNoServer, kNoServerText, kNoServerText, "08001", 0},
        IjCase{"command_check_prints_it_second", kIjCheck, kRefusedLimit, kLimitText, kLimitText,
               "08004", 1},
        IjCase{"closed_without_reply", kIjClose, kRefusedLimit, "",
               "relay: the connection limit is reached", "08004", 1},
        IjCase{"another_text", kIjChain, kRefusedLimit, "relay: 3 connections are open",
               "relay: 4 connections are open", "08004", 1}),
    [](const ::testing::TestParamInfo<IjCase> &stInfo) {
        return std::string(stInfo.param.pzName);
    });

} // namespace
} // namespace hostkit
