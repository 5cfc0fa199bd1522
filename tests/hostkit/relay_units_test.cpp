/*
 * The relay's read path apart from the program: what the framer
 * (dss_frame.h) makes of bytes as they arrive, and the trace line
 * (dss_describe.h) of a DSS, after its time field, to the character.
 *
 * Both get copies of exactly the bytes at hand, so that in the
 * AddressSanitizer build a look past them is a report.
 */
#include <stddef.h>
#include <stdint.h>

#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dss_bytes.h"
#include "dss_describe.h"
#include "dss_frame.h"

namespace hostkit {
namespace {

/* ---- the framer ---------------------------------------------------------- */

struct FrameCase {
    const char *pzName;
    std::vector<Bytes> aArrivals;
    /* Per arrival (" | " between), every cut in turn: "LEN:HEC" for a
     * segment (H: it begins a DSS, E: the DSS ends, C: so does the chain;
     * '-' where not), "more" or "bad:CLAIMED". */
    const char *pzCuts;
};

/* The relay's loop: after each arrival, cut and take whole segments until
 * the framer wants more; a DSS that is no DSS ends the stream. */
std::string Cuts(const std::vector<Bytes> &aArrivals)
{
    DssFramer stFramer;
    Bytes acHave;
    std::string sLog;
    for (const Bytes &acArrival : aArrivals) {
        acHave.insert(acHave.end(), acArrival.begin(), acArrival.end());
        if (!sLog.empty())
            sLog += " | ";
        size_t ulHead = 0;
        for (bool bFirst = true;; bFirst = false) {
            const Bytes acAtHand(acHave.begin() + (ptrdiff_t)ulHead, acHave.end());
            const DssCut stCut = stFramer.Next(acAtHand.data(), acAtHand.size());
            if (!bFirst)
                sLog += ' ';
            if (stCut.eKind == DssCut::kMore) {
                sLog += "more";
                break;
            }
            if (stCut.eKind == DssCut::kBad)
                return sLog + "bad:" + std::to_string(stCut.ulLen);
            sLog += std::to_string(stCut.ulLen) + ":" + (stCut.bDssHead ? "H" : "-") +
                    (stCut.bDssEnd ? "E" : "-") + (stCut.bChainEnd ? "C" : "-");
            stFramer.Take(stCut, acAtHand.data());
            EXPECT_EQ(!stCut.bDssEnd, stFramer.InDss()) << sLog;
            EXPECT_EQ(!stCut.bChainEnd, stFramer.InChain()) << sLog;
            ulHead += stCut.ulLen;
        }
        acHave.erase(acHave.begin(), acHave.begin() + (ptrdiff_t)ulHead);
    }
    return sLog;
}

std::vector<FrameCase> FrameCases()
{
    const Bytes acTen = Dss(0x01, 1, {0x00, 0x04, 0x10, 0x41});
    /* A continued DSS: a first piece of 8, pieces of 4, 2 (empty) and 3;
     * the data bytes of the pieces are no DSS header. */
    const Bytes acCont = Cat({Dss(0x01, 1, {0xAA, 0xBB}, true), Piece({0x41, 0x42}, true),
                              Piece({}, true), Piece({0x43}, false)});
    const Bytes acFirstMore = Dss(0x03, 1, {0x01, 0x02}, true);
    return {
        {"whole", {acTen}, "10:HEC more"},
        {"two_arrivals",
         {Bytes(acTen.begin(), acTen.begin() + 7), Bytes(acTen.begin() + 7, acTen.end())},
         "more | 10:HEC more"},
        {"length_split",
         {Bytes(acTen.begin(), acTen.begin() + 1), Bytes(acTen.begin() + 1, acTen.end())},
         "more | 10:HEC more"},
        /* Two length bytes say nothing yet of 0xD0. */
        {"head_waits_for_its_third_byte",
         {{0x00, 0x0A}, Bytes(acTen.begin() + 2, acTen.end())},
         "more | 10:HEC more"},
        {"smallest_dss", {Dss(0x02, 9, {})}, "6:HEC more"},
        {"back_to_back_chain",
         {Cat({Dss(0x41, 1, {1, 2, 3, 4}), Dss(0x51, 1, {}), Dss(0x01, 2, {1, 2, 3, 4, 5, 6})})},
         "10:HE- 6:HE- 12:HEC more"},
        {"too_short", {{0x00, 0x05}}, "bad:5"},
        {"too_short_continued", {{0x80, 0x05, 0xD0}}, "bad:5"},
        /* Nothing behind a segment that is no DSS is cut. */
        {"no_d0_at_three_bytes", {Cat({{0x00, 0x0A, 0xC0}, acTen})}, "bad:10"},
        {"no_d0_in_a_later_arrival", {{0x00, 0x0A}, {0xC0}}, "more | bad:10"},
        {"continued_in_one_arrival", {acCont}, "8:H-- 4:--- 2:--- 3:-EC more"},
        /* Arrivals that end inside each piece's length field. */
        {"continued_lengths_split",
         {Bytes(acCont.begin(), acCont.begin() + 1), Bytes(acCont.begin() + 1, acCont.begin() + 9),
          Bytes(acCont.begin() + 9, acCont.begin() + 16), Bytes(acCont.begin() + 16, acCont.end())},
         "more | 8:H-- more | 4:--- 2:--- more | 3:-EC more"},
        {"largest_pieces",
         {Cat({Dss(0x03, 1, Bytes(32761, 0x41), true), Piece(Bytes(32765, 0x42), false)})},
         "32767:H-- 32767:-EC more"},
        {"piece_of_one", {Cat({acFirstMore, {0x80, 0x01}})}, "8:H-- bad:1"},
        {"piece_of_none", {Cat({acFirstMore, {0x00, 0x00}})}, "8:H-- bad:0"},
        /* The chain bit is the first piece's: a continuation piece's
         * fourth byte is data. */
        {"chained_by_first_piece",
         {Cat({Dss(0x41, 1, {1, 2}, true), Piece({0x00, 0x00}, false), Dss(0x01, 2, {})})},
         "8:H-- 4:-E- 6:HEC more"},
        {"unchained_by_first_piece",
         {Cat({Dss(0x01, 1, {1, 2}, true), Piece({0x40, 0x40}, false)})},
         "8:H-- 4:-EC more"},
    };
}

class DssFramerTest : public ::testing::TestWithParam<FrameCase> {};

TEST_P(DssFramerTest, CutsWhatHasArrived)
{
    EXPECT_EQ(GetParam().pzCuts, Cuts(GetParam().aArrivals));
}

INSTANTIATE_TEST_SUITE_P(Cases, DssFramerTest, ::testing::ValuesIn(FrameCases()),
                         [](const ::testing::TestParamInfo<FrameCase> &stInfo) {
                             return std::string(stInfo.param.pzName);
                         });

/* ---- the trace line ------------------------------------------------------- */

struct DescribeCase {
    const char *pzName;
    Bytes acPiece;        /* the DSS, or its first piece */
    uint64_t ulTotal = 0; /* when it continues: all pieces with their length fields */
    uint64_t ulPieces = 1;
    bool bToServer = true;
    const char *pzLine = ""; /* after the time field and the token, without the newline */
};

const char kToken[] = "7F000001.C0DE";

/* The line's form: "YYYY-MM-DDTHH:MM:SS.uuuuuuZ ", the rest, one newline
 * at the end; the rest without its newline, or "(no line)". */
std::string AfterTime(const std::string &sLine)
{
    static const char kForm[] = "dddd-dd-ddTdd:dd:dd.ddddddZ ";
    const size_t ulForm = sizeof kForm - 1;
    if (sLine.size() <= ulForm || sLine.find('\n') != sLine.size() - 1)
        return "(no line)";
    for (size_t i = 0; i < ulForm; ++i)
        if (kForm[i] == 'd' ? sLine[i] < '0' || sLine[i] > '9' : sLine[i] != kForm[i])
            return "(no line)";
    return sLine.substr(ulForm, sLine.size() - ulForm - 1);
}

std::vector<DescribeCase> DescribeCases()
{
    /* SECCHK with a 2-byte parameter, a user name and a password. */
    const Bytes acSecchk =
        Obj(0x106E, Cat({Obj(0x11A2, {0x00, 0x03}), Obj(0x11A0, Text("seeduser")),
                         Obj(0x11A1, Text("seedpass"))}));
    return {
        /* An extended length of all ones: no wrap, nothing read past it. */
        {"reproducer",
         {0x00, 0x1e, 0xd0, 0x01, 0x00, 0x01, 0x80, 0x0c, 0x10, 0x41, 0xff, 0xff, 0xff, 0xff, 0xff,
          0xff, 0xff, 0xff, 0x80, 0x0c, 0x11, 0x5e, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00},
         0,
         1,
         true,
         "r>s request corr=1 chain=0 samecorr=0 len=30 cont=no ?(0x1041):left=24"},
        {"two_byte_lengths", Dss(0x41, 1, acSecchk), 0, 1, true,
         "r>s request corr=1 chain=1 samecorr=0 len=40 cont=no SECCHK(0x106E):30 "
         "[SECMEC(0x11A2):2 USRID(0x11A0):8 PASSWORD(0x11A1):8]"},
        {"reply_message",
         Dss(0x02, 2, Obj(0x1219, Cat({Obj(0x1149, {0x00, 0x00}), Obj(0x11A4, {0x00})}))), 0, 1,
         false,
         "s>r reply corr=2 chain=0 samecorr=0 len=21 cont=no SECCHKRM(0x1219):11 "
         "[SVRCOD(0x1149):2 SECCHKCD(0x11A4):1]"},
        {"command_without_parameters", Dss(0x01, 2, Obj(0x200E, {})), 0, 1, true,
         "r>s request corr=2 chain=0 samecorr=0 len=10 cont=no RDBCMM(0x200E):0 []"},
        /* An object DSS's objects are never taken for parameters. */
        {"extended_lengths_4_6_8",
         Dss(0x03, 2,
             Cat({ObjExt(0x2414, 4, 5, Text("abcde")), ObjExt(0x241B, 6, 3, Text("xyz")),
                  ObjExt(0x146C, 8, 2, {0x00, 0x08})})),
         0, 1, true,
         "r>s object corr=2 chain=0 samecorr=0 len=46 cont=no SQLSTT(0x2414):5 "
         "QRYDTA(0x241B):3 EXTDTA(0x146C):2"},
        {"extended_command_and_parameter",
         Dss(0x01, 3,
             ObjExt(0x200C, 4, 25,
                    Cat({Obj(0x2114, Be(32767, 4)), ObjExt(0x2113, 8, 5, Text("PKG01"))}))),
         0, 1, true,
         "r>s request corr=3 chain=0 samecorr=0 len=39 cont=no OPNQRY(0x200C):25 "
         "[QRYBLKSZ(0x2114):4 PKGNAMCSN(0x2113):5]"},
        {"stream_object", Dss(0x03, 4, Cat({{0x80, 0x04, 0x14, 0x6C}, Text("blob-of")})), 0, 1,
         false, "s>r object corr=4 chain=0 samecorr=0 len=17 cont=no EXTDTA(0x146C):stream"},
        {"stream_parameter",
         Dss(0x01, 5,
             Obj(0x200B, Cat({Obj(0x2105, {0xF1}), {0x80, 0x04, 0x24, 0x12}, Text("abc")}))),
         0, 1, true,
         "r>s request corr=5 chain=0 samecorr=0 len=22 cont=no EXCSQLSTT(0x200B):12 "
         "[RDBCMTOK(0x2105):1 SQLDTA(0x2412):stream]"},
        /* Malformed: nothing after it is walked, so its bytes stay out. */
        {"object_length_below_header",
         Dss(0x03, 1, Cat({{0x00, 0x02, 0x24, 0x1B}, Text("secretsecret")})), 0, 1, true,
         "r>s object corr=1 chain=0 samecorr=0 len=22 cont=no ?(0x241B):left=16"},
        {"parameter_length_below_header",
         Dss(0x01, 1,
             Obj(0x106E,
                 Cat({Obj(0x11A2, {0x00, 0x03}), {0x00, 0x03, 0x11, 0xA1}, Text("seedpass")}))),
         0, 1, true,
         "r>s request corr=1 chain=0 samecorr=0 len=28 cont=no SECCHK(0x106E):18 "
         "[SECMEC(0x11A2):2 ?(0x11A1):left=12]"},
        {"object_overruns_dss", Dss(0x03, 1, Cat({{0x01, 0x00, 0x24, 0x1B}, Text("0123456789")})),
         0, 1, true, "r>s object corr=1 chain=0 samecorr=0 len=20 cont=no ?(0x241B):left=14"},
        {"extended_length_overruns_dss", Dss(0x03, 1, ObjExt(0x2414, 4, 0x80000000, Text("abcd"))),
         0, 1, true, "r>s object corr=1 chain=0 samecorr=0 len=18 cont=no ?(0x2414):left=12"},
        {"command_overruns_dss",
         Dss(0x01, 1, Cat({{0x00, 0x40, 0x10, 0x6E}, Obj(0x11A1, Text("pw"))})), 0, 1, true,
         "r>s request corr=1 chain=0 samecorr=0 len=16 cont=no ?(0x106E):left=10"},
        /* The command's own length bounds its parameters; the walk goes
         * on after the command. */
        {"parameter_overruns_command",
         Dss(0x01, 1,
             Cat({{0x00, 0x0A, 0x10, 0x6E, 0x00, 0x20, 0x11, 0xA1},
                  Text("pw"),
                  Obj(0x2414, Text("abc"))})),
         0, 1, true,
         "r>s request corr=1 chain=0 samecorr=0 len=23 cont=no SECCHK(0x106E):6 "
         "[?(0x11A1):left=6] SQLSTT(0x2414):3"},
        {"unknown_code_point", Dss(0x03, 1, Obj(0x7777, Text("abc"))), 0, 1, true,
         "r>s object corr=1 chain=0 samecorr=0 len=13 cont=no ?(0x7777):3"},
        {"unknown_extended_size", Dss(0x03, 1, Cat({{0x80, 0x06, 0x24, 0x14}, Text("abcd")})), 0, 1,
         true, "r>s object corr=1 chain=0 samecorr=0 len=14 cont=no ?(0x2414):left=8"},
        /* Continued DSSs: only the first piece is walked, against the
         * length of the whole DSS. */
        {"piece_ends_three_bytes_into_a_header",
         Dss(0x03, 1, Cat({Obj(0x2414, Text("12345678")), {0x80, 0x0C, 0x14}}), true), 37, 2, true,
         "r>s object corr=1 chain=0 samecorr=0 len=21 cont=yes total=37 pieces=2 "
         "SQLSTT(0x2414):8 ?:left=3"},
        {"piece_ends_inside_an_extended_length", Dss(0x03, 1, {0x80, 0x0C, 0x14, 0x6C, 0x00}, true),
         40022, 3, true,
         "r>s object corr=1 chain=0 samecorr=0 len=11 cont=yes total=40022 pieces=3 "
         "?(0x146C):left=5"},
        {"object_runs_past_its_piece",
         Dss(0x03, 1, ObjExt(0x146C, 8, 40000, Bytes(20, 0x42)), true), 40022, 3, true,
         "r>s object corr=1 chain=0 samecorr=0 len=38 cont=yes total=40022 pieces=3 "
         "EXTDTA(0x146C):40000"},
        {"parameters_run_past_their_piece",
         Dss(0x01, 1,
             ObjExt(
                 0x200B, 4, 40000,
                 Cat({Obj(0x2113, Text("PKGNAME1")), ObjExt(0x2412, 4, 39980, Bytes(10, 0x42))})),
             true),
         40016, 2, true,
         "r>s request corr=1 chain=0 samecorr=0 len=44 cont=yes total=40016 pieces=2 "
         "EXCSQLSTT(0x200B):40000 [PKGNAMCSN(0x2113):8 SQLDTA(0x2412):39980]"},
        /* Types and bits of the format byte. */
        {"reply_chained_same_correlator", Dss(0x52, 0xFFFF, {}), 0, 1, false,
         "s>r reply corr=65535 chain=1 samecorr=1 len=6 cont=no"},
        {"communications", Dss(0x14, 7, {}), 0, 1, false,
         "s>r communications corr=7 chain=0 samecorr=1 len=6 cont=no"},
        {"request_without_reply", Dss(0x05, 8, Obj(0x200E, {})), 0, 1, true,
         "r>s request-noreply corr=8 chain=0 samecorr=0 len=10 cont=no "
         "RDBCMM(0x200E):0 []"},
        {"type_without_a_name", Dss(0x2A, 9, Obj(0x2414, {})), 0, 1, true,
         "r>s 0xA corr=9 chain=0 samecorr=0 len=10 cont=no SQLSTT(0x2414):0"},
    };
}

class DssDescribeTest : public ::testing::TestWithParam<DescribeCase> {};

/* Code points and lengths only; the line is appended to what the caller
 * gathers. */
TEST_P(DssDescribeTest, ShowsCodePointsAndLengths)
{
    const DescribeCase &stCase = GetParam();
    const Bytes acPiece(stCase.acPiece); /* exactly the piece */
    DssSeen stSeen;
    stSeen.pzToken = kToken;
    stSeen.bToServer = stCase.bToServer;
    stSeen.pcPiece = acPiece.data();
    stSeen.ulPieceLen = acPiece.size();
    if (stCase.ulTotal != 0) {
        stSeen.bContinued = true;
        stSeen.ulTotal = stCase.ulTotal;
        stSeen.ulPieces = stCase.ulPieces;
    }
    const std::string sBefore = "an earlier line\n";
    std::string sOut = sBefore;
    DescribeDss(stSeen, &sOut);
    ASSERT_EQ(0u, sOut.rfind(sBefore, 0)) << sOut;
    EXPECT_EQ(std::string(kToken) + " " + stCase.pzLine, AfterTime(sOut.substr(sBefore.size())))
        << sOut;
}

INSTANTIATE_TEST_SUITE_P(Cases, DssDescribeTest, ::testing::ValuesIn(DescribeCases()),
                         [](const ::testing::TestParamInfo<DescribeCase> &stInfo) {
                             return std::string(stInfo.param.pzName);
                         });

} // namespace
} // namespace hostkit
