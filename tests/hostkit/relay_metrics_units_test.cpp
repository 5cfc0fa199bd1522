/*
 * The relay's metrics apart from the program: what the look at a DSS
 * (dss_peek.h) takes from its first piece, what the request clock
 * (relay_metrics.h) times and into which bucket, and the text format a
 * scrape reads (metrics_text.h), read back line by line as a scraper
 * reads it, and by Debian's promtool where it is installed.
 *
 * PeekDss gets copies of exactly the piece, so that in the
 * AddressSanitizer build a look past it is a report.
 */
#include <ctype.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <initializer_list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dss_bytes.h"
#include "dss_peek.h"
#include "metrics_text.h"
#include "relay_metrics.h"

namespace hostkit {
namespace {

/* The same characters (0-9, A-Z, blank) in EBCDIC. */
Bytes Ebcdic(const char *pz)
{
    Bytes ac;
    for (; *pz; ++pz) {
        const char c = *pz;
        ac.push_back(c == ' '                ? 0x40
                     : c >= '0' && c <= '9' ? (uint8_t)(0xF0 + (c - '0'))
                     : c <= 'I'             ? (uint8_t)(0xC1 + (c - 'A'))
                     : c <= 'R'             ? (uint8_t)(0xD1 + (c - 'J'))
                                            : (uint8_t)(0xE2 + (c - 'S')));
    }
    return ac;
}

// The two kinds of object whose SQLCAs the cases expect to be found.
const uint16_t kSqlcard = 0x2408;
const uint16_t kSqldard = 0x2411;

/* An SQLCA as Derby's network server writes it: null indicator, SQLCODE,
 * SQLSTATE, SQLERRPROC, then a null SQLCAXGRP. */
Bytes Sqlca(const Bytes &acState, int32_t iCode = -1, uint8_t cNull = 0x00)
{
    // With a five-character state this is 1 + 4 + 5 + 8 + 1 = 19 bytes, and the class is bytes 5
    // and 6 counted from 0. The extended lengths and the cuts in the case table are worked out
    // from these figures, so a change of the layout here means changing them too.
    return Cat({{cNull}, Be((uint32_t)iCode, 4), acState, Text("CSS10140"), {0xFF}});
}

// A whole SQLCARD with an ASCII state and SQLCODE -1: a 4-byte object header and 19 bytes of
// SQLCA, 23 in all.
Bytes Card(const char *pzState) { return Obj(kSqlcard, Sqlca(Text(pzState))); }

/* The first ulLen bytes. */
Bytes Head(const Bytes &ac, size_t ulLen)
{
    // ulLen must not exceed the size of ac, since the end iterator would then lie outside the
    // vector. The callers here stay inside: 10 and 11 of a 23-byte card, 6 of a 19-byte SQLCA.
    return Bytes(ac.begin(), ac.begin() + (ptrdiff_t)ulLen);
}

/* ---- the look at a DSS ------------------------------------------------------- */

struct PeekCase {
    // Becomes part of the test's name, so it has to be unique in the table and made of letters,
    // digits and underscores.
    const char *pzName;
    Bytes acPiece;
    // Handed to PeekDss as it stands. It decides whether an object longer than the piece is
    // malformed or merely continues in bytes that have not come yet.
    bool bContinued;
    // 0 stands for a piece too short to hold a DSS header, where the other header fields are
    // expected to be zero as well.
    unsigned uType;
    uint16_t usCorr;
    // Follows bit 0x40 of the DSS's format byte: 0x41, 0x52 and 0x43 are chained, 0x02, 0x03 and
    // 0x13 are not. The low four bits of that byte give the type.
    bool bChained;
    int iCp;              /* the first object's code point; -1: none */
    const char *pzClasses; /* the SQLCAs' class labels, in order */
};

// The pieces that PeekDss is shown and what it has to report for each: plain requests, replies and
// objects first, then states it must read, skip or call "other", then lengths that are cut,
// overrun or extended. Most of the odd cases put a readable card behind the odd object, so that
// the classes listed also show whether the walk stopped there or went on.
std::vector<PeekCase> PeekCases()
{
    // Its nested objects have code points of their own; the case expects 0x1041, that of the
    // outermost object.
    const Bytes acExcsat =
        Obj(0x1041, Cat({Obj(0x115E, Text("ij")), Obj(0x116D, Text("seed")),
                         Obj(0x1404, Cat({Be(0x1403, 2), Be(7, 2)}))}));
    /* A whole SQLCARD, one whose length runs past the DSS, and a third. */
    const Bytes acOverrun = Cat(
        {Card("42X05"), Be(0x0100, 2), Be(kSqlcard, 2), Sqlca(Text("22003")), Card("23502")});
    // The two cuts of this card keep its 4-byte header and 6 or 7 bytes of data. Six end after the
    // first character of the class, so no class may be told; seven include both characters, and
    // "42" is told although the rest of the state is absent.
    const Bytes acCard42 = Card("42X05");
    // Two groups need arithmetic. In acOverrun the second object claims 256 bytes where 46 are
    // left: in a whole DSS the walk stops after "42", while in a continued one the class within
    // reach is read too, "42 22", and the third card counts as data of the second. An extended
    // length covers the data without the header: 19 for a bare SQLCA, 21 with two bytes behind it,
    // so 20 over 19 bytes of data is one too many and nothing is told.
    return {
        {"request", Dss(0x41, 1, acExcsat), false, QHST_DSS_REQUEST, 1, true, 0x1041, ""},
        {"reply", Dss(0x52, 1, Obj(0x1443, Obj(0x115E, Text("srv")))), false, QHST_DSS_REPLY, 1,
         true, 0x1443, ""},
        {"sqlcard_ascii", Dss(0x03, 2, acCard42), false, QHST_DSS_OBJECT, 2, false, kSqlcard, "42"},
        {"sqlcard_ebcdic", Dss(0x43, 3, Obj(kSqlcard, Sqlca(Ebcdic("42X05")))), false,
         QHST_DSS_OBJECT, 3, true, kSqlcard, "42"},
        /* The ends of EBCDIC's three runs of letters. */
        {"ebcdic_letters",
         Dss(0x03, 3,
             Cat({Obj(kSqlcard, Sqlca(Ebcdic("AI000"))), Obj(kSqlcard, Sqlca(Ebcdic("JR000"))),
                  Obj(kSqlcard, Sqlca(Ebcdic("SZ000")))})),
         false, QHST_DSS_OBJECT, 3, false, kSqlcard, "AI JR SZ"},
        /* Lower case, and bytes between EBCDIC's runs of letters. */
        {"unreadable_class",
         Dss(0x03, 3,
             Cat({Card("4a000"), Obj(kSqlcard, Sqlca({0xCA, 0xF0, 0xF0, 0xF0, 0xF0})),
                  Obj(kSqlcard, Sqlca({0xF4, 0xE1, 0xF0, 0xF0, 0xF0}))})),
         false, QHST_DSS_OBJECT, 3, false, kSqlcard, "other other other"},
        {"blank_sqlstate",
         Dss(0x03, 4, Cat({Obj(kSqlcard, Sqlca(Text("     "), 0)),
                           Obj(kSqlcard, Sqlca(Ebcdic("     "), 0))})),
         false, QHST_DSS_OBJECT, 4, false, kSqlcard, ""},
        {"success_warning_no_data",
         Dss(0x03, 4,
             Cat({Obj(kSqlcard, Sqlca(Text("00000"), 0)), Obj(kSqlcard, Sqlca(Text("01004"), 0)),
                  Obj(kSqlcard, Sqlca(Text("02000"), 100))})),
         false, QHST_DSS_OBJECT, 4, false, kSqlcard, "00 01 02"},
        /* Null: its own byte alone, or with bytes behind it. */
        {"null_sqlca",
         Dss(0x03, 5, Cat({Obj(kSqlcard, {0xFF}), Obj(kSqlcard, Sqlca(Text("42X05"), -1, 0xFF))})),
         false, QHST_DSS_OBJECT, 5, false, kSqlcard, ""},
        /* The piece ends inside the SQLSTATE: before its class is whole,
         * and just after. */
        {"cut_inside_class", Dss(0x03, 6, Head(acCard42, 4 + 6), true), true, QHST_DSS_OBJECT, 6,
         false, kSqlcard, ""},
        {"cut_after_class", Dss(0x03, 6, Head(acCard42, 4 + 7), true), true, QHST_DSS_OBJECT, 6,
         false, kSqlcard, "42"},
        {"sqlcard_shorter_than_its_class",
         Dss(0x03, 6, Cat({Obj(kSqlcard, Head(Sqlca(Text("42X05")), 6)), Card("23505")})), false,
         QHST_DSS_OBJECT, 6, false, kSqlcard, "23"},
        /* A malformed object ends the walk; in a continued DSS the same
         * length may be true, and the object runs past the piece. */
        {"object_overruns_dss", Dss(0x03, 7, acOverrun), false, QHST_DSS_OBJECT, 7, false, kSqlcard,
         "42"},
        {"object_runs_past_its_piece", Dss(0x03, 7, acOverrun, true), true, QHST_DSS_OBJECT, 7,
         false, kSqlcard, "42 22"},
        {"length_below_header",
         Dss(0x03, 7, Cat({Be(0x0002, 2), Be(kSqlcard, 2), Sqlca(Text("22003")), Card("23502")})),
         false, QHST_DSS_OBJECT, 7, false, kSqlcard, ""},
        {"extended_lengths",
         Dss(0x03, 8,
             Cat({ObjExt(kSqlcard, 4, 19, Sqlca(Text("40001"))),
                  ObjExt(kSqldard, 8, 21, Cat({Sqlca(Ebcdic("XX000")), Be(0, 2)})),
                  ObjExt(kSqlcard, 6, 19, Sqlca(Text("08006")))})),
         false, QHST_DSS_OBJECT, 8, false, kSqlcard, "40 XX 08"},
        {"extended_length_overruns_dss",
         Dss(0x03, 8, Cat({ObjExt(kSqlcard, 4, 0x80000000, Sqlca(Text("42X05"))), Card("23505")})),
         false, QHST_DSS_OBJECT, 8, false, kSqlcard, ""},
        /* Its data would fit, its header with it not. */
        {"extended_length_past_dss_by_a_byte",
         Dss(0x03, 8, ObjExt(kSqlcard, 4, 20, Sqlca(Text("42X05")))), false, QHST_DSS_OBJECT, 8,
         false, kSqlcard, ""},
        {"extended_length_all_ones",
         Dss(0x03, 8, ObjExt(kSqlcard, 8, UINT64_MAX, Sqlca(Text("42X05")))), true,
         QHST_DSS_OBJECT, 8, false, kSqlcard, ""},
        /* It runs to the DSS's end: what looks like a further SQLCARD is
         * its data. */
        {"stream_sqlcard",
         Dss(0x03, 9, Cat({Be(0x8004, 2), Be(kSqlcard, 2), Sqlca(Text("57014")), Card("58004")})),
         false, QHST_DSS_OBJECT, 9, false, kSqlcard, "57"},
        {"sqldard_behind_other_objects",
         Dss(0x03, 9,
             Cat({Obj(0x241A, Bytes(9, 0x76)), Obj(kSqldard, Cat({Sqlca(Text("22001")), Be(0, 2)})),
                  Obj(0x241B, Bytes(30, 0xFF))})),
         false, QHST_DSS_OBJECT, 9, false, 0x241A, "22"},
        {"sqlcas_capped",
         Dss(0x03, 10,
             Cat({Card("23505"), Card("40XL1"), Obj(kSqlcard, Sqlca(Ebcdic("HY000"))),
                  Card("57014"), Card("58004"), Card("0A000")})),
         false, QHST_DSS_OBJECT, 10, false, kSqlcard, "23 40 HY 57"},
        /* Only object DSSs carry the SQLCAs that count. */
        {"sqlcard_in_a_reply_dss", Dss(0x02, 11, acCard42), false, QHST_DSS_REPLY, 11, false,
         kSqlcard, ""},
        /* The same-correlator bit is no chain. */
        {"header_only", Dss(0x13, 12, {}), false, QHST_DSS_OBJECT, 12, false, -1, ""},
        {"part_of_a_header", Dss(0x03, 12, {0x00, 0x0B, 0x24}), false, QHST_DSS_OBJECT, 12, false,
         -1, ""},
        {"shorter_than_a_dss_header", {0x00, 0x05, 0xD0, 0x43, 0x00}, false, 0, 0, false, -1, ""},
    };
}

// Holds no state; it ties the test below to PeekCase as the type of its parameter.
class DssPeekTest : public ::testing::TestWithParam<PeekCase> {};

// Runs one row of the table through PeekDss and compares the header fields, the first code point
// and the classes. The classes are turned into labels and joined with blanks, so that one string
// comparison covers their number, their order and their values.
TEST_P(DssPeekTest, TakesHeaderCodePointAndClasses)
{
    const PeekCase &stCase = GetParam();
    const Bytes acPiece(stCase.acPiece); /* exactly the piece */
    const DssInfo stInfo = PeekDss(acPiece.data(), acPiece.size(), stCase.bContinued);
    EXPECT_EQ(stCase.uType, stInfo.uType);
    EXPECT_EQ(stCase.usCorr, stInfo.usCorr);
    EXPECT_EQ(stCase.bChained, stInfo.bChained);
    // The presence flag is checked in every case, the code point just where one is expected, so
    // its value without the flag is left open.
    EXPECT_EQ(stCase.iCp >= 0, stInfo.bHasCp);
    if (stCase.iCp >= 0) {
        EXPECT_EQ(stCase.iCp, (int)stInfo.usCp);
    }
    // These bounds are assertions because the count drives the loop below: a count above the
    // array's size would have the test itself read past aiClass.
    ASSERT_GE(stInfo.iSqlcas, 0);
    ASSERT_LE(stInfo.iSqlcas, QHST_DSS_SQLCAS);
    std::string sClasses;
    for (int i = 0; i < stInfo.iSqlcas; ++i) {
        // Six bytes hold "other" with its terminator, the longest label these cases expect.
        char acClass[6];
        // The slot has to be in range before it is passed to ClassLabel, so a bad one ends the
        // test here.
        ASSERT_GE(stInfo.aiClass[i], 0);
        ASSERT_LT(stInfo.aiClass[i], QHST_CLASS_SLOTS);
        // The label is copied into a string at once, since it may lie in acClass, which is gone
        // after this turn of the loop.
        sClasses += (i ? " " : "") + std::string(ClassLabel(stInfo.aiClass[i], acClass));
    }
    EXPECT_EQ(stCase.pzClasses, sClasses);
}

// The function at the end names each instance after its row, so a failure reads as
// Cases/DssPeekTest.TakesHeaderCodePointAndClasses/request and one row can be run alone with a
// filter.
INSTANTIATE_TEST_SUITE_P(Cases, DssPeekTest, ::testing::ValuesIn(PeekCases()),
                         [](const ::testing::TestParamInfo<PeekCase> &stInfo) {
                             return std::string(stInfo.param.pzName);
                         });

/* Which SQLSTATEs are failures: all but success, warning and no data. */
/* ---- what a DSS tells of a login ----------------------------------------- */

struct LoginCase {
    const char *pzName;
    Bytes acPiece;
    bool bContinued;
    // A length and not a flag, as PeekDss reports it. A user id of 200 bytes is expected to come
    // back as its first QHST_USER_MAX bytes.
    int iUserLen;       /* -1: no user id */
    // Compared after conversion, so an id sent in EBCDIC and one sent in ASCII are both written
    // here as plain text. It is not looked at when iUserLen is -1.
    std::string sUser;  /* as UserText makes it */
    // An int, so that -1 can stand apart from code 0x00, which is a real value and the one a good
    // login brings.
    int iCode;          /* -1: no check code */
};

// What PeekDss may take from a login and where it has to leave things alone. The accepted forms
// are a user id inside command 0x106E of a request and a one-byte check code inside message 0x1219
// of a reply. Most of the other rows change one condition of these: another command or message,
// another DSS type, a code of two bytes, or an object reaching past the command that holds it.
std::vector<LoginCase> LoginCases()
{
    // Put behind the user id in some rows and without one in another. No expected field holds its
    // text, and the row without a user id must report none instead of taking this object for it.
    const Bytes acPass = Obj(0x11A1, Text("PWSECRET"));
    const Bytes acSecmec = Obj(0x11A2, {0x00, 0x03});
    // Six bytes, C7 E6 E4 E2 C5 D9, hence the expected length of 6; with its object header it
    // takes 10.
    const Bytes acEbcdic = Ebcdic("GWUSER");
    // Two rows turn on the command's length. In user_past_the_command it is 8, which leaves 4
    // bytes for a user object of 10, so there is no user id. In secchk_continued it is 4 + 4 + 10
    // + 100 = 118 while 14 bytes are present: the user object itself is whole, yet none is told,
    // because the command is not. This is stricter than for an SQLCARD, whose class is read from a
    // piece that is cut later.
    return {
        {"secchk_ebcdic_user", Dss(0x41, 3, Obj(0x106E, Cat({acSecmec, Obj(0x11A0, acEbcdic), acPass}))), false,
         6, "GWUSER", -1},
        {"secchk_utf8_user", Dss(0x01, 3, Obj(0x106E, Cat({Obj(0x11A0, Text("dba_2")), acPass}))), false, 5,
         "dba_2", -1},
        {"user_cut_at_its_bound", Dss(0x01, 3, Obj(0x106E, Obj(0x11A0, Bytes(200, 'u')))), false, QHST_USER_MAX,
         std::string(QHST_USER_MAX, 'u'), -1},
        {"secchk_password_only", Dss(0x01, 3, Obj(0x106E, Cat({acSecmec, acPass}))), false, -1, "", -1},
        {"user_past_the_command",
         Dss(0x01, 3, Cat({Be(4 + 4, 2), Be(0x106E, 2), Obj(0x11A0, acEbcdic)})), false, -1, "", -1},
        {"user_in_another_command", Dss(0x01, 3, Obj(0x2001, Obj(0x11A0, acEbcdic))), false, -1, "", -1},
        {"user_in_a_reply", Dss(0x02, 3, Obj(0x106E, Obj(0x11A0, acEbcdic))), false, -1, "", -1},
        {"secchkrm_invalid_password",
         Dss(0x02, 3, Obj(0x1219, Cat({Obj(0x1149, {0x00, 0x08}), Obj(0x11A4, {0x0F})}))), false, -1, "", 0x0F},
        {"secchkrm_good", Dss(0x02, 3, Obj(0x1219, Cat({Obj(0x1149, {0x00, 0x00}), Obj(0x11A4, {0x00})}))), false,
         -1, "", 0x00},
        {"check_code_of_two_bytes", Dss(0x02, 3, Obj(0x1219, Obj(0x11A4, {0x00, 0x0F}))), false, -1, "", -1},
        {"check_code_in_another_reply", Dss(0x02, 3, Obj(0x1443, Obj(0x11A4, {0x0F}))), false, -1, "", -1},
        {"check_code_in_an_object", Dss(0x03, 3, Obj(0x1219, Obj(0x11A4, {0x0F}))), false, -1, "", -1},
        /* A continued DSS whose command runs past its first piece. */
        {"secchk_continued", Dss(0x01, 3, Cat({Be(4 + 4 + 10 + 100, 2), Be(0x106E, 2), Obj(0x11A0, acEbcdic)}), true),
         true, -1, "", -1},
    };
}

class LoginPeekTest : public ::testing::TestWithParam<LoginCase> {};

// Checks presence first and the value after it, for the user id and for the check code alike. A
// row that expects neither therefore says nothing about what acUser or ucSecchkcd contain.
TEST_P(LoginPeekTest, TakesOnlyTheUserIdAndTheCheckCode)
{
    const LoginCase &stCase = GetParam();
    const Bytes acPiece = stCase.acPiece; /* exactly its bytes */
    const DssInfo stInfo = PeekDss(acPiece.data(), acPiece.size(), stCase.bContinued);
    EXPECT_EQ(stCase.iUserLen, stInfo.iUserLen);
    // Without this guard a length of -1 would turn into a huge size_t in the call of UserText.
    if (stInfo.iUserLen >= 0) {
        EXPECT_EQ(stCase.sUser, UserText(stInfo.acUser, (size_t)stInfo.iUserLen));
    }
    // The flag is what tells "no code" from code 0x00, so it is compared even where no code is
    // expected.
    EXPECT_EQ(stCase.iCode >= 0, stInfo.bHasSecchkcd);
    if (stCase.iCode >= 0) {
        EXPECT_EQ(stCase.iCode, stInfo.ucSecchkcd);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, LoginPeekTest, ::testing::ValuesIn(LoginCases()),
                         [](const ::testing::TestParamInfo<LoginCase> &stInfo) {
                             return std::string(stInfo.param.pzName);
                         });

/* Every code has one reason; the named ones their own, the service's
 * errors one together, the rest "other"; user ids in EBCDIC read as
 * text, and bytes that are neither stay as they came. */
TEST(LoginReasons, CodesMapToTheirReasons)
{
    // Codes 0x02 and 0x0A share a label, as do 0x0C, 0x11 and 0xFF, which fall to "other"; the
    // other rows have one each.
    const struct {
        uint8_t ucCode;
        const char *pzLabel;
    } kWant[] = {{0x01, "mechanism-not-supported"}, {0x02, "security-service-error"},
                 {0x0A, "security-service-error"}, {0x0B, "token-invalid"},
                 {0x0E, "password-expired"}, {0x0F, "password-invalid"}, {0x10, "password-missing"},
                 {0x12, "user-missing"}, {0x13, "user-invalid"}, {0x14, "user-revoked"},
                 {0x15, "new-password-invalid"}, {0x16, "authentication-failed"},
                 {0x17, "new-password-missing"}, {0x0C, "other"}, {0x11, "other"}, {0xFF, "other"}};
    // Gathers the distinct labels: 16 rows with one label used twice and another three times leave
    // 13. Comparing that with QHST_LOGIN_SLOTS makes the test fail when a slot is added without a
    // row here, or when two slots are merged.
    std::set<std::string> aNamed;
    for (const auto &stOne : kWant) {
        EXPECT_STREQ(stOne.pzLabel, LoginLabel(LoginSlot(stOne.ucCode))) << (int)stOne.ucCode;
        aNamed.insert(stOne.pzLabel);
    }
    EXPECT_EQ((size_t)QHST_LOGIN_SLOTS, aNamed.size());
    // Written out byte by byte because Ebcdic above has no lower case and no underscore.
    const Bytes acLower = {0x87, 0xA6, 0xA4, 0xA2, 0x85, 0x99, 0x6D, 0xF1}; /* "gwuser_1" */
    EXPECT_EQ("gwuser_1", UserText(acLower.data(), acLower.size()));
    // The middle byte is no text in either code, so the whole id must come back unchanged. The
    // bytes around it, which would read as g and w in EBCDIC, are not converted on their own.
    const Bytes acNeither = {0x87, 0x01, 0xA6};
    EXPECT_EQ(std::string("\x87\x01\xA6"), UserText(acNeither.data(), acNeither.size()));
}

// Each state travels in a DSS of its own and through PeekDss, so ClassFails is asked about a slot
// that the peek really produces. The row "03000" shows that the exemption ends at class 02, and
// "4a000" that a class which cannot be read counts as a failure instead of being passed over.
TEST(DssPeekClasses, FailuresAreAllButSuccessWarningAndNoData)
{
    const struct {
        const char *pzState;
        bool bFails;
    } kCases[] = {{"00000", false}, {"01004", false}, {"02000", false}, {"03000", true},
                  {"0A000", true},  {"22001", true},  {"42X05", true},  {"HY000", true},
                  {"4a000", true}};
    for (const auto &stCase : kCases) {
        const Bytes acDss = Dss(0x03, 1, Card(stCase.pzState));
        const DssInfo stInfo = PeekDss(acDss.data(), acDss.size(), false);
        // Has to hold before aiClass[0] is read: with no SQLCA found, that element would mean
        // nothing.
        ASSERT_EQ(1, stInfo.iSqlcas) << stCase.pzState;
        EXPECT_EQ(stCase.bFails, ClassFails(stInfo.aiClass[0])) << stCase.pzState;
    }
}

/* ---- the request clock ---------------------------------------------------------- */

struct ClockStep {
    char cWhat;      /* 'S': request sent; 'R': reply; 'E': reply that ends its chain */
    uint16_t usCorr;
    // 0 in reply steps, where it is not used: a reply is matched by its correlation id.
    uint16_t usCp;   /* 'S': the command */
    // A point in time in milliseconds, not a delay. The steps start at 1000, so durations come
    // from differences.
    double dMs;
    // Counted over all commands since the start of the case and checked after each step, which
    // pins down when a request is timed and not just that it is.
    int iTimedAfter; /* requests timed so far */
};

struct ClockCase {
    const char *pzName;
    std::vector<ClockStep> aSteps;
    // Requests the clock still holds after the last step, those whose replies have begun included.
    size_t ulWaiting;
    // Listed in the order of the command slots, not in the order of timing, and parted by blanks.
    const char *pzTimed; /* "COMMAND:COUNT/MICROSECONDS" for each command timed */
};

/* Every command's timed requests and their sum, from the counters. */
std::string Timed(const MetricTotals &stAll, int *piCount)
{
    // Adds up each command's buckets, since the count of requests is not kept apart from them. A
    // command with nothing timed is left out, so one EXCSAT of 5 ms alone gives "EXCSAT:1/5000".
    // The count over all commands goes to piCount, which must not be null and is set afresh on
    // each call.
    std::string sOut;
    *piCount = 0;
    for (int c = 0; c < QHST_COMMAND_SLOTS; ++c) {
        uint64_t ulCount = 0;
        // There is one bucket more than there are bounds, for what is slower than the last bound,
        // hence <= and not <.
        for (int b = 0; b <= QHST_LATENCY_BOUNDS; ++b)
            ulCount += stAll.aulLatency[c][b];
        *piCount += (int)ulCount;
        if (ulCount)
            sOut += (sOut.empty() ? "" : " ") + std::string(CommandLabel(c)) + ":" +
                    std::to_string(ulCount) + "/" + std::to_string(stAll.aulLatencyUs[c]);
    }
    return sOut;
}

const uint16_t kExcsat = 0x1041, kPrpsqlstt = 0x200D, kOpnqry = 0x200C, kCntqry = 0x2006,
               kExcsqlimm = 0x200A, kExcsqlstt = 0x200B, kRdbcmm = 0x200E;

// The rule behind the rows: a request lasts until its own last reply, but which reply was the last
// is known only when a reply to a later request comes or the chain ends. With two requests sent at
// 1000, replies to the first at 1010 and to the second at 1020, the first is timed at step 1020
// with 10 ms; the chain's end at 1030 then times the second with 30 ms.
std::vector<ClockCase> ClockCases()
{
    // The less plain rows: an end for request 2 drops an unanswered request 1 without timing it.
    // An end under an unknown id times request 1 if a reply to it was seen, to 1004 and not to the
    // end at 1010; if none was, request 1 goes on waiting. When an id is used twice, the older
    // request is closed first, giving 1000 to 1005 and 1002 to 1010. A reply that comes before its
    // request leaves that request waiting.
    return {
        {"timed_once_at_the_chain_end",
         {{'S', 1, kExcsat, 1000, 0},
          {'R', 1, 0, 1002, 0},
          {'R', 1, 0, 1003.5, 0},
          {'E', 1, 0, 1005, 1}},
         0,
         "EXCSAT:1/5000"},
        {"two_requests_answered_in_one_chain",
         {{'S', 1, kOpnqry, 1000, 0},
          {'S', 2, kCntqry, 1000, 0},
          {'R', 1, 0, 1010, 0},
          {'R', 2, 0, 1020, 1},
          {'E', 2, 0, 1030, 2}},
         0,
         "OPNQRY:1/10000 CNTQRY:1/30000"},
        {"reply_to_a_later_request_closes_earlier",
         {{'S', 1, kExcsqlstt, 1000, 0},
          {'S', 2, kCntqry, 1001, 0},
          {'R', 1, 0, 1004, 0},
          {'R', 2, 0, 1008, 1}},
         1,
         "EXCSQLSTT:1/4000"},
        {"unanswered_request_given_up_untimed",
         {{'S', 1, kExcsqlimm, 1000, 0}, {'S', 2, kRdbcmm, 1000, 0}, {'E', 2, 0, 1006, 1}},
         0,
         "RDBCMM:1/6000"},
        {"unknown_correlation_id",
         {{'S', 1, kExcsat, 1000, 0},
          {'R', 7, 0, 1001, 0},
          {'E', 7, 0, 1002, 0},
          {'E', 1, 0, 1003, 1}},
         0,
         "EXCSAT:1/3000"},
        /* The chain ends on an id of no request: the answered one is timed
         * to its own last reply. */
        {"chain_ends_on_an_unknown_id",
         {{'S', 1, kExcsat, 1000, 0}, {'R', 1, 0, 1004, 0}, {'E', 9, 0, 1010, 1}},
         0,
         "EXCSAT:1/4000"},
        {"same_id_in_two_chains",
         {{'S', 1, kPrpsqlstt, 1000, 0},
          {'S', 1, kExcsqlstt, 1002, 0},
          {'E', 1, 0, 1005, 1},
          {'E', 1, 0, 1010, 2}},
         0,
         "PRPSQLSTT:1/5000 EXCSQLSTT:1/8000"},
        {"reply_before_its_request",
         {{'E', 1, 0, 1000, 0}, {'S', 1, kExcsat, 1001, 0}},
         1,
         ""},
    };
}

class RequestClockTest : public ::testing::TestWithParam<ClockCase> {};

// Plays one case's steps into a new clock with new counters, so that the counts start from zero.
// After each step the number of timed requests is read back through Totals, the way a scrape would
// get it, and at the end the sums and the requests still waiting are compared.
TEST_P(RequestClockTest, TimesRequestsWhenTheirRepliesEnd)
{
    RelayMetrics stMetrics;
    MetricShard *pstShard = stMetrics.Shard();
    RequestClock stClock;
    int iTimed = 0;
    for (const ClockStep &stStep : GetParam().aSteps) {
        if (stStep.cWhat == 'S')
            stClock.Sent(stStep.usCorr, CommandSlot(stStep.usCp), stStep.dMs);
        else
            stClock.Replied(stStep.usCorr, stStep.cWhat == 'E', stStep.dMs, pstShard);
        // Called for the count alone; the text is compared once, after the last step.
        Timed(stMetrics.Totals(), &iTimed);
        EXPECT_EQ(stStep.iTimedAfter, iTimed) << "after " << stStep.cWhat << stStep.usCorr
                                               << " at " << stStep.dMs;
    }
    EXPECT_EQ(GetParam().ulWaiting, stClock.Waiting());
    EXPECT_EQ(GetParam().pzTimed, Timed(stMetrics.Totals(), &iTimed));
}

INSTANTIATE_TEST_SUITE_P(Cases, RequestClockTest, ::testing::ValuesIn(ClockCases()),
                         [](const ::testing::TestParamInfo<ClockCase> &stInfo) {
                             return std::string(stInfo.param.pzName);
                         });

/* A requester that sends and never reads: the oldest requests are given
 * up, untimed even when their replies come. */
TEST(RequestClockBounds, GivesUpTheOldestPastItsLimit)
{
    RelayMetrics stMetrics;
    MetricShard *pstShard = stMetrics.Shard();
    RequestClock stClock;
    const size_t ulMax = RequestClock::kMax;
    // Three more than the clock keeps, so ids 1 to 3 are given up and 4 is the oldest left. The
    // ids are cut to 16 bits, so ulSent has to stay below 65536 for them to be distinct.
    const size_t ulSent = ulMax + 3;
    for (size_t i = 1; i <= ulSent; ++i)
        stClock.Sent((uint16_t)i, CommandSlot(kExcsat), 1000 + (double)i);
    EXPECT_EQ(ulMax, stClock.Waiting());
    int iTimed = 0;
    // Id 1 is no longer known. Although this reply ends a chain, it must neither time a request
    // nor drop one, so the number waiting stays at the limit.
    stClock.Replied(1, true, 2000, pstShard);
    Timed(stMetrics.Totals(), &iTimed);
    EXPECT_EQ(0, iTimed);
    EXPECT_EQ(ulMax, stClock.Waiting());
    // Request i was sent at 1000 + i, so number 4 went out at 1004 and takes 1000 ms, which is
    // 1000000 microseconds in the sum.
    stClock.Replied(4, true, 2004, pstShard); /* the oldest kept */
    EXPECT_EQ("EXCSAT:1/1000000", Timed(stMetrics.Totals(), &iTimed));
    EXPECT_EQ(ulMax - 1, stClock.Waiting());
    // The newest request is answered and ends the chain. It is timed with another 1000 ms, and the
    // unanswered ones before it are given up untimed: the count goes to 2, not to the number sent,
    // and nothing is left waiting.
    stClock.Replied((uint16_t)ulSent, true, 2000 + (double)ulSent, pstShard);
    EXPECT_EQ("EXCSAT:2/2000000", Timed(stMetrics.Totals(), &iTimed));
    EXPECT_EQ(0u, stClock.Waiting());
}

/* The histogram's bounds, in seconds, as the relay documents them. */
const double kBounds[QHST_LATENCY_BOUNDS] = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005,
                                             0.01,   0.025,   0.05,   0.1,   0.25,   0.5,
                                             1,      2.5,     5,      10};

/* The bucket of a single observation; -1 when not exactly one. */
int BucketOf(double dSeconds)
{
    // A shard of its own for each call, so that whatever is counted comes from this one
    // observation.
    std::unique_ptr<MetricShard> pstShard(new MetricShard());
    const int iCommand = CommandSlot(kOpnqry);
    // Observe takes seconds, whereas the clock is given milliseconds.
    pstShard->Observe(iCommand, dSeconds);
    int iAt = -1, iCount = 0;
    for (int b = 0; b <= QHST_LATENCY_BOUNDS; ++b)
        if (uint64_t ulIn = pstShard->aulLatency[iCommand][b].load()) {
            iAt = b;
            iCount += (int)ulIn;
        }
    // An observation that went nowhere or was counted in several buckets gives -1, which equals no
    // expected bucket.
    return iCount == 1 ? iAt : -1;
}

/* Each bound is the last value of its own bucket (the format's "le"). */
TEST(RequestClockBounds, BucketBoundsAreInclusive)
{
    EXPECT_EQ(0, BucketOf(0));
    // Tries each bound itself and the very next double above it. The pair fails if a comparison is
    // < where it should be <=, or if a bound differs slightly from the table. For the last bound,
    // b + 1 is the bucket for everything slower.
    for (int b = 0; b < QHST_LATENCY_BOUNDS; ++b) {
        EXPECT_EQ(b, BucketOf(kBounds[b])) << kBounds[b];
        EXPECT_EQ(b + 1, BucketOf(nextafter(kBounds[b], INFINITY))) << kBounds[b];
    }
    EXPECT_EQ(QHST_LATENCY_BOUNDS, BucketOf(3600));

    /* Through the clock too: replies exactly 1 ms and 10 s after, and
     * one 0.6 us after (a microsecond in the sum, rounded). */
    RelayMetrics stMetrics;
    MetricShard *pstShard = stMetrics.Shard();
    RequestClock stClock;
    const int iCommand = CommandSlot(kExcsat);
    // The three requests go through one clock in turn, each answered before the next is sent, so
    // each end of chain closes just its own request.
    stClock.Sent(1, iCommand, 5000);
    stClock.Replied(1, true, 5001, pstShard);
    stClock.Sent(2, iCommand, 6000);
    stClock.Replied(2, true, 16000, pstShard);
    // 0.0006 ms is 0.6 microseconds, which rounds up to 1; cutting the fraction off would add
    // nothing.
    stClock.Sent(3, iCommand, 7000);
    stClock.Replied(3, true, 7000.0006, pstShard);
    const MetricTotals stAll = stMetrics.Totals();
    EXPECT_EQ(1u, stAll.aulLatency[iCommand][0]);                       /* le 0.0001 */
    EXPECT_EQ(1u, stAll.aulLatency[iCommand][3]);                       /* le 0.001 */
    EXPECT_EQ(1u, stAll.aulLatency[iCommand][QHST_LATENCY_BOUNDS - 1]); /* le 10 */
    // 1000 for 1 ms, 10000000 for 10 s and 1 for the rounded 0.6.
    EXPECT_EQ(10001001u, stAll.aulLatencyUs[iCommand]);
}

/* ---- the text format ------------------------------------------------------------ */

TEST(MetricsText, EscapesLabelValues)
{
    // Backslash, double quote and newline are the characters that change; a tab and the bytes of
    // UTF-8 pass through as they are. The row that mixes them shows that a backslash already in
    // the value is doubled and not taken for the start of an escape.
    const struct {
        const char *pzValue;
        const char *pzLine;
    } kCases[] = {
        {"EXCSAT", "m{k=\"EXCSAT\"} 1\n"},
        {"a\\b", "m{k=\"a\\\\b\"} 1\n"},
        {"say \"hi\"", "m{k=\"say \\\"hi\\\"\"} 1\n"},
        {"two\nlines", "m{k=\"two\\nlines\"} 1\n"},
        {"\\\"\n\\n", "m{k=\"\\\\\\\"\\n\\\\n\"} 1\n"},
        {"tab\tand \xC3\xA9", "m{k=\"tab\tand \xC3\xA9\"} 1\n"},
        {"", "m{k=\"\"} 1\n"},
    };
    for (const auto &stCase : kCases) {
        std::string sOut;
        // The cast makes the value an unsigned 64-bit count, which is written without a fraction
        // or an exponent.
        MetricsText(&sOut).Sample("m", MetricLabels("k", stCase.pzValue), (uint64_t)1);
        EXPECT_EQ(stCase.pzLine, sOut);
    }
    std::string sOut;
    MetricsText stText(&sOut);
    // Labels come out in the order they were added, and a second sample is appended to the same
    // string. Without labels the braces are left out altogether.
    stText.Sample("m", MetricLabels("a", "1").Add("b", "x\"y").Add("c", "3"), (uint64_t)7);
    stText.Sample("m", MetricLabels(), (uint64_t)8);
    EXPECT_EQ("m{a=\"1\",b=\"x\\\"y\",c=\"3\"} 7\nm 8\n", sOut);
}

/* HELP escapes backslashes and newlines, and leaves quotes. */
TEST(MetricsText, FamilyHeadLines)
{
    std::string sOut;
    MetricsText(&sOut).Family("m_total", "counter", "A \\ in \"it\"\nand a line");
    EXPECT_EQ("# HELP m_total A \\\\ in \"it\"\\nand a line\n# TYPE m_total counter\n", sOut);
}

TEST(MetricsText, SampleValues)
{
    // The text has to be as short as it can be and still exact: 0.1 stays "0.1", while a third
    // needs sixteen digits. The values that are not finite have spellings fixed by the format.
    const struct {
        double dValue;
        const char *pzText;
    } kDoubles[] = {
        {0, "0"},
        {0.1, "0.1"},
        {2.5, "2.5"},
        {-3, "-3"},
        {1e-7, "1e-07"},
        {1.0 / 3, "0.3333333333333333"},
        {1766718591.012345, "1766718591.012345"},
        {1e300, "1e+300"},
        {INFINITY, "+Inf"},
        {-INFINITY, "-Inf"},
        {NAN, "NaN"},
    };
    for (const auto &stCase : kDoubles) {
        std::string sOut;
        MetricsText(&sOut).Sample("g", MetricLabels(), stCase.dValue);
        EXPECT_EQ(std::string("g ") + stCase.pzText + "\n", sOut);
        /* The shortest text that reads back as the same value. */
        if (isfinite(stCase.dValue)) {
            // Checks the expected text itself: as the output equals it, reading it back to the
            // same double shows that printing lost nothing. NaN is kept out because it is not
            // equal even to itself.
            EXPECT_EQ(stCase.dValue, strtod(stCase.pzText, nullptr)) << stCase.pzText;
        }
    }
    std::string sOut;
    MetricsText stText(&sOut);
    stText.Sample("c_total", MetricLabels(), (uint64_t)0);
    // The largest count would become 18446744073709551616 if it went through a double, so this
    // line shows that counters are written as integers.
    stText.Sample("c_total", MetricLabels(), UINT64_MAX);
    EXPECT_EQ("c_total 0\nc_total 18446744073709551615\n", sOut);
}

/* Buckets given one by one come out summed, +Inf last, its count the
 * _count. */
TEST(MetricsText, HistogramIsCumulative)
{
    // Three bounds but four buckets, the last being for values above 1. The running sums of 1, 0,
    // 2 and 3 are 1, 1, 3 and 6, and the 6 serves as both the +Inf bucket and the count.
    const double adBounds[] = {0.0001, 0.5, 1};
    const uint64_t aulBuckets[] = {1, 0, 2, 3};
    std::string sOut;
    MetricsText stText(&sOut);
    // The sum is handed in and printed as given, since it cannot be worked out from the buckets.
    // The le label follows the caller's labels, and in the second call it stands alone.
    stText.Histogram("h_seconds", MetricLabels("command", "CNTQRY"), adBounds, aulBuckets, 3, 4.25);
    stText.Histogram("h_seconds", MetricLabels(), adBounds, aulBuckets, 3, 0.5);
    EXPECT_EQ("h_seconds_bucket{command=\"CNTQRY\",le=\"0.0001\"} 1\n"
              "h_seconds_bucket{command=\"CNTQRY\",le=\"0.5\"} 1\n"
              "h_seconds_bucket{command=\"CNTQRY\",le=\"1\"} 3\n"
              "h_seconds_bucket{command=\"CNTQRY\",le=\"+Inf\"} 6\n"
              "h_seconds_sum{command=\"CNTQRY\"} 4.25\n"
              "h_seconds_count{command=\"CNTQRY\"} 6\n"
              "h_seconds_bucket{le=\"0.0001\"} 1\n"
              "h_seconds_bucket{le=\"0.5\"} 1\n"
              "h_seconds_bucket{le=\"1\"} 3\n"
              "h_seconds_bucket{le=\"+Inf\"} 6\n"
              "h_seconds_sum 0.5\n"
              "h_seconds_count 6\n",
              sOut);
}

/* ---- a scrape, read back ---------------------------------------------------------- */

/* One sample line: name{labels} value. */
struct Sample {
    // The metric's name as written, so for a histogram it includes _bucket, _sum or _count.
    std::string sName;
    std::map<std::string, std::string> mLabels; /* values unescaped */
    // Kept as text, so that a large count is compared digit by digit and not after rounding.
    std::string sValue;
    // A key that identifies the series. The map keeps the labels sorted, so two lines that differ
    // just in label order give the same key and are caught as duplicates. The \x01 between labels
    // keeps a value containing a comma or an equals sign from looking like a further label.
    std::string Series() const
    {
        std::string s = sName + "{";
        for (const auto &stLabel : mLabels)
            s += stLabel.first + "=" + stLabel.second + "\x01";
        return s + "}";
    }
};

// Metric names may contain a colon and label names may not, which is what bColon chooses; a digit
// is refused in the first place of either.
bool IsNameChar(char c, bool bFirst, bool bColon)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
           (bColon && c == ':') || (!bFirst && c >= '0' && c <= '9');
}

// Returns the index just past the name that starts at ulAt, or ulAt itself when no name starts
// there, which the callers test for. In "m{k=" it gives 1 from 0 and 3 from 2.
size_t NameEnd(const std::string &s, size_t ulAt, bool bColon)
{
    size_t i = ulAt;
    while (i < s.size() && IsNameChar(s[i], i == ulAt, bColon))
        ++i;
    return i;
}

/* A sample's value: a decimal number, +Inf, -Inf or NaN. */
bool IsValue(const std::string &s)
{
    // Checked by hand and not with strtod, which would also accept forms such as hexadecimal
    // numbers or leading blanks.
    if (s == "+Inf" || s == "-Inf" || s == "NaN")
        return true;
    size_t i = (s.size() > 0 && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
    // Digits before and after the point are counted together, so "5." and ".5" are numbers while
    // "." or a lone sign is not.
    size_t ulDigits = 0;
    for (; i < s.size() && isdigit((unsigned char)s[i]); ++i)
        ++ulDigits;
    if (i < s.size() && s[i] == '.')
        for (++i; i < s.size() && isdigit((unsigned char)s[i]); ++i)
            ++ulDigits;
    if (ulDigits == 0)
        return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '-' || s[i] == '+'))
            ++i;
        // An exponent needs a digit of its own: "1e-07" passes, "1e" and "1e-" do not.
        const size_t ulFrom = i;
        while (i < s.size() && isdigit((unsigned char)s[i]))
            ++i;
        if (i == ulFrom)
            return false;
    }
    // Something left over means it is no value. A timestamp behind the number is refused this way
    // too, since the caller passes the whole rest of the line.
    return i == s.size();
}

/* The line as a sample of the text format, or the reason it is none. */
bool ParseSample(const std::string &sLine, Sample *pstOut, std::string *psWhy)
{
    // Moves i through the line once: name, labels, blank, value. Each refusal assigns its reason
    // and then, after the comma operator, returns false. By that time pstOut may be partly filled,
    // so it is of use only after true.
    size_t i = NameEnd(sLine, 0, true);
    if (i == 0)
        return *psWhy = "no metric name", false;
    pstOut->sName = sLine.substr(0, i);
    if (i < sLine.size() && sLine[i] == '{') {
        ++i;
        // One label per turn. Each turn must start at a label name, so an empty place between two
        // commas is refused.
        while (i < sLine.size() && sLine[i] != '}') {
            const size_t ulName = i;
            i = NameEnd(sLine, i, false);
            if (i == ulName || sLine.compare(i, 2, "=\"") != 0)
                return *psWhy = "no label name and =\"", false;
            const std::string sLabel = sLine.substr(ulName, i - ulName);
            std::string sValue;
            // Starts behind the =" and stops at the closing quote. An escaped quote does not stop
            // it, because the escape branch below has already stepped over that character.
            for (i += 2; i < sLine.size() && sLine[i] != '"'; ++i) {
                if (sLine[i] == '\n')
                    return *psWhy = "a newline in a label value", false;
                if (sLine[i] != '\\') {
                    sValue.push_back(sLine[i]);
                    continue;
                }
                // A backslash as the last character of the line yields '\0' here, which the next
                // test refuses, so nothing is read past the end.
                const char c = ++i < sLine.size() ? sLine[i] : '\0';
                if (c != '\\' && c != '"' && c != 'n')
                    return *psWhy = "an escape the format has not", false;
                sValue.push_back(c == 'n' ? '\n' : c);
            }
            // The loop ran out without meeting a quote. ReadScrape splits its text at newlines, so
            // a newline written without its escape shows up here and not in the check inside the
            // loop.
            if (i == sLine.size())
                return *psWhy = "an unclosed label value", false;
            if (!pstOut->mLabels.emplace(sLabel, sValue).second)
                return *psWhy = "a label twice", false;
            ++i;
            // A comma may also stand right before the closing brace: the loop then sees the brace
            // and ends.
            if (i < sLine.size() && sLine[i] == ',')
                ++i;
            else if (i < sLine.size() && sLine[i] != '}')
                return *psWhy = "no comma between labels", false;
        }
        if (i == sLine.size())
            return *psWhy = "no closing brace", false;
        ++i;
    }
    // Exactly one blank: a second one would become the first character of the value, which IsValue
    // refuses.
    if (i >= sLine.size() || sLine[i] != ' ')
        return *psWhy = "no blank before the value", false;
    pstOut->sValue = sLine.substr(i + 1);
    if (!IsValue(pstOut->sValue))
        return *psWhy = "no value", false;
    return true;
}

/* What a scrape reads: every line a HELP, a TYPE or a sample, each
 * family's HELP and TYPE before its samples and those together, no
 * series twice, each histogram's buckets cumulative with +Inf last and
 * equal to its count.  The samples by series ("name label=value ..."),
 * for their values. */
void ReadScrape(const std::string &sText, std::map<std::string, std::string> *pmValues)
{
    // Goes through the text line by line and remembers the current family, its type and the last
    // bucket of each histogram series. The order matters: HELP and TYPE lines set the family that
    // the samples after them are checked against. The function returns void because the ASSERT
    // macros need that, and they leave this function alone, so a caller has to ask HasFatalFailure
    // before relying on the values.
    std::map<std::string, std::string> &mValues = *pmValues;
    EXPECT_TRUE(!sText.empty() && sText.back() == '\n');
    std::set<std::string> aFamilies, aSeries;
    std::string sFamily, sType; /* the family whose lines these are */
    bool bHelp = false;
    /* A histogram's series without their le: the last bucket's le and count. */
    std::map<std::string, std::pair<double, double>> mBuckets;
    size_t ulFrom = 0;
    for (int iLine = 1; ulFrom < sText.size(); ++iLine) {
        const size_t ulEnd = sText.find('\n', ulFrom);
        const std::string sLine = sText.substr(ulFrom, ulEnd - ulFrom);
        ulFrom = ulEnd == std::string::npos ? sText.size() : ulEnd + 1;
        SCOPED_TRACE("line " + std::to_string(iLine) + ": " + sLine);
        if (sLine.compare(0, 7, "# HELP ") == 0 || sLine.compare(0, 7, "# TYPE ") == 0) {
            const size_t ulName = NameEnd(sLine, 7, true);
            ASSERT_TRUE(ulName > 7 && ulName + 1 < sLine.size() && sLine[ulName] == ' ');
            const std::string sName = sLine.substr(7, ulName - 7);
            // A new name starts a new family and forgets the old one's HELP and TYPE. If the name
            // was met before, the insert fails, which catches a family whose lines are split by
            // those of another.
            if (sName != sFamily) {
                EXPECT_TRUE(aFamilies.insert(sName).second) << "a family twice, or apart";
                sFamily = sName;
                sType.clear();
                bHelp = false;
            }
            const std::string sRest = sLine.substr(ulName + 1);
            if (sLine[2] == 'H') {
                EXPECT_FALSE(bHelp) << "a second HELP";
                bHelp = true;
                continue;
            }
            EXPECT_TRUE(sType.empty()) << "a second TYPE";
            // The three types this reader knows how to check; another one ends the reading.
            ASSERT_TRUE(sRest == "counter" || sRest == "gauge" || sRest == "histogram");
            sType = sRest;
            /* _total is a counter's, and only a counter's. */
            const bool bTotal =
                sFamily.size() > 6 && sFamily.compare(sFamily.size() - 6, 6, "_total") == 0;
            EXPECT_EQ(sType == "counter", bTotal);
            continue;
        }
        Sample stSample;
        std::string sWhy;
        ASSERT_TRUE(ParseSample(sLine, &stSample, &sWhy)) << sWhy;
        ASSERT_TRUE(bHelp && !sType.empty()) << "a sample before its family's HELP and TYPE";
        if (sType != "histogram") {
            EXPECT_EQ(sFamily, stSample.sName) << "a sample of another family";
        } else {
            // The smaller of the two sizes keeps substr from throwing when the sample's name is
            // shorter than the family's.
            const std::string sSuffix =
                stSample.sName.substr(std::min(sFamily.size(), stSample.sName.size()));
            EXPECT_EQ(sFamily, stSample.sName.substr(0, sFamily.size()));
            EXPECT_TRUE(sSuffix == "_bucket" || sSuffix == "_sum" || sSuffix == "_count")
                << sSuffix;
            // A copy under the family's name and without le, so that the buckets, the sum and the
            // count of one series share one entry of mBuckets. The sample itself keeps its le for
            // the checks below and for the key.
            Sample stBare = stSample;
            stBare.sName = sFamily;
            const std::string sLe = stBare.mLabels["le"];
            stBare.mLabels.erase("le");
            auto &stLast = mBuckets[stBare.Series()];
            if (sSuffix == "_bucket") {
                const double dLe = strtod(sLe.c_str(), nullptr);
                const double dCount = strtod(stSample.sValue.c_str(), nullptr);
                EXPECT_TRUE(sLe == "+Inf" || IsValue(sLe)) << sLe;
                // A new entry is {0, 0}, which marks the first bucket, and there is nothing to
                // compare that with. From then on the bounds must grow and the counts must not
                // fall; strtod reads "+Inf" as infinity, so it passes as the greatest bound and
                // nothing can follow it.
                if (stLast.first != 0 || stLast.second != 0) {
                    EXPECT_GT(dLe, stLast.first) << "buckets out of order";
                    EXPECT_GE(dCount, stLast.second) << "buckets not cumulative";
                }
                stLast = {dLe, dCount};
            } else if (sSuffix == "_count") {
                // Needs the count's line to come after the buckets. At that point the last bound
                // seen is infinite and its count must equal this one.
                EXPECT_TRUE(isinf(stLast.first)) << "no +Inf bucket before the count";
                EXPECT_EQ(stLast.second, strtod(stSample.sValue.c_str(), nullptr));
            } else {
                EXPECT_EQ(0u, stSample.mLabels.count("le"));
            }
        }
        EXPECT_TRUE(aSeries.insert(stSample.Series()).second) << "a series twice";
        // A readable key for the tables of expected values, with labels in alphabetical order:
        // "qelhost_relay_dss_total direction=to_requester type=reply".
        std::string sKey = stSample.sName;
        for (const auto &stLabel : stSample.mLabels)
            sKey += " " + stLabel.first + "=" + stLabel.second;
        mValues[sKey] = stSample.sValue;
    }
}

/* The relay's counters with a little of everything, and two servers. */
class MetricsScrapeTest : public ::testing::Test {
  protected:
    // Spreads the counts over two shards, so that a right scrape depends on their being added up:
    // 3 + 2 opened less 2 closed leaves 3 open, and EXCSAT is requested once in each. The
    // durations 0.001 and 0.0025 sit exactly on bounds and sum to 0.0035, while the 30 s lie past
    // the last bound and appear in the +Inf bucket alone.
    MetricsScrapeTest()
    {
        MetricShard *pstOne = stMetrics_.Shard(), *pstTwo = stMetrics_.Shard();
        MetricShard::Add(pstOne->ulOpened, 3);
        MetricShard::Add(pstTwo->ulOpened, 2);
        MetricShard::Add(pstTwo->ulClosed, 2);
        MetricShard::Add(pstOne->aulEnded[0]);
        MetricShard::Add(pstTwo->aulEnded[QHST_END_ALLOW]);
        MetricShard::Add(pstOne->aulBytes[0], 1234);
        MetricShard::Add(pstOne->aulDss[1][TypeSlot(QHST_DSS_REPLY)], 4);
        MetricShard::Add(pstOne->aulRequests[CommandSlot(kExcsat)]);
        MetricShard::Add(pstTwo->aulRequests[CommandSlot(kExcsat)]);
        MetricShard::Add(pstTwo->aulRequests[QHST_COMMAND_SLOTS - 1]);
        pstOne->Observe(CommandSlot(kExcsat), 0.001);
        pstTwo->Observe(CommandSlot(kExcsat), 0.0025);
        pstTwo->Observe(QHST_COMMAND_SLOTS - 1, 30);
        MetricShard::Add(pstOne->aulReplies[ReplySlot(0x1443)]);
        // The class slots are taken from a real peek instead of being written as numbers: two of
        // class 42 and one that cannot be read, which is counted as "other".
        const Bytes acDss = Dss(0x03, 1, Cat({Card("42X05"), Card("42000"), Card("4a000")}));
        const DssInfo stInfo = PeekDss(acDss.data(), acDss.size(), false);
        for (int i = 0; i < stInfo.iSqlcas; ++i)
            MetricShard::Add(pstTwo->aulFailures[stInfo.aiClass[i]]);
    }
    RelayMetrics stMetrics_;
    // Both are up but in different states, so the up value and the state label are shown to be
    // independent. The zeros stand for servers that have not been checked yet.
    const std::vector<ServerSample> aServers_ = {{"localhost:1527", true, 0, 0, 0, 0, 0, "up"},
                                                 {"127.0.0.1:1528", true, 0, 0, 0, 0, 0, "draining"}};
};

// Renders the fixture's counters, has ReadScrape check the form, then compares chosen values as
// text. The zeros in the table matter as much as the rest: they show which series are written
// before anything was counted, such as the end "stopped" or the state "removed".
TEST_F(MetricsScrapeTest, EveryLineReadsBack)
{
    std::map<std::string, std::string> mValues;
    ReadScrape(stMetrics_.Render(aServers_), &mValues);
    // A failed assertion inside ReadScrape ends that function and not this test; without this
    // check the values of a half-read scrape would be compared.
    if (HasFatalFailure())
        return;
    const std::map<std::string, std::string> kWant = {
        {"qelhost_relay_connections_open", "3"},
        {"qelhost_relay_connections_ended_total end=requester", "1"},
        {"qelhost_relay_connections_ended_total end=allow", "1"},
        {"qelhost_relay_connections_ended_total end=stopped", "0"},
        {"qelhost_relay_bytes_total direction=to_server", "1234"},
        {"qelhost_relay_dss_total direction=to_requester type=reply", "4"},
        {"qelhost_relay_requests_total command=EXCSAT", "2"},
        {"qelhost_relay_requests_total command=other", "1"},
        {"qelhost_relay_request_duration_seconds_bucket command=EXCSAT le=0.0005", "0"},
        {"qelhost_relay_request_duration_seconds_bucket command=EXCSAT le=0.001", "1"},
        {"qelhost_relay_request_duration_seconds_bucket command=EXCSAT le=0.0025", "2"},
        {"qelhost_relay_request_duration_seconds_bucket command=EXCSAT le=+Inf", "2"},
        {"qelhost_relay_request_duration_seconds_sum command=EXCSAT", "0.0035"},
        {"qelhost_relay_request_duration_seconds_count command=EXCSAT", "2"},
        {"qelhost_relay_request_duration_seconds_bucket command=other le=10", "0"},
        {"qelhost_relay_request_duration_seconds_bucket command=other le=+Inf", "1"},
        {"qelhost_relay_replies_total message=EXCSATRD", "1"},
        {"qelhost_relay_sql_failures_total class=42", "2"},
        {"qelhost_relay_sql_failures_total class=other", "1"},
        {"qelhost_relay_server_up server=localhost:1527", "1"},
        {"qelhost_relay_server_up server=127.0.0.1:1528", "1"},
        {"qelhost_relay_server_checks_total server=127.0.0.1:1528", "0"},
        {"qelhost_relay_server_last_check_timestamp_seconds server=localhost:1527", "0"},
        {"qelhost_relay_server_state server=localhost:1527 state=up", "1"},
        {"qelhost_relay_server_state server=localhost:1527 state=draining", "0"},
        {"qelhost_relay_server_state server=127.0.0.1:1528 state=draining", "1"},
        {"qelhost_relay_server_state server=127.0.0.1:1528 state=up", "0"},
        {"qelhost_relay_server_state server=127.0.0.1:1528 state=removed", "0"},
    };
    for (const auto &stWant : kWant) {
        const auto itGot = mValues.find(stWant.first);
        ASSERT_NE(mValues.end(), itGot) << stWant.first;
        EXPECT_EQ(stWant.second, itGot->second) << stWant.first;
    }
    /* Every end always; commands, replies and classes once seen. */
    size_t ulEnds = 0, ulCommands = 0, ulClasses = 0;
    // rfind with position 0 matches at the start of the key alone, and the comparison adds 1 or 0.
    // The blank at the end of each prefix makes it match the whole metric name.
    for (const auto &stGot : mValues) {
        ulEnds += stGot.first.rfind("qelhost_relay_connections_ended_total ", 0) == 0;
        ulCommands += stGot.first.rfind("qelhost_relay_requests_total ", 0) == 0;
        ulClasses += stGot.first.rfind("qelhost_relay_sql_failures_total ", 0) == 0;
    }
    EXPECT_EQ((size_t)QHST_END_SLOTS, ulEnds);
    // EXCSAT and "other"; the classes below are 42 and "other".
    EXPECT_EQ(2u, ulCommands);
    EXPECT_EQ(2u, ulClasses);
}

/* The same scrape through Debian's promtool: its parser and its lint. */
TEST_F(MetricsScrapeTest, PromtoolFindsNothing)
{
    const char kPromtool[] = "/usr/bin/promtool";
    // Without the program there is nothing to compare with, so the test is reported as skipped and
    // not as passed.
    if (access(kPromtool, X_OK) != 0)
        GTEST_SKIP() << kPromtool << " is not installed (Debian's prometheus package)";
    // A writable array, because mkstemp puts the name it chose in place of the six X's.
    char acPath[] = "/tmp/relay_metrics_units.XXXXXX";
    const int iFd = mkstemp(acPath);
    ASSERT_GE(iFd, 0);
    const std::string sText = stMetrics_.Render(aServers_);
    ASSERT_EQ((ssize_t)sText.size(), write(iFd, sText.data(), sText.size()));
    close(iFd);
    // The scrape goes in by redirection, as this subcommand reads standard input, and 2>&1 brings
    // the messages on standard error into the pipe as well.
    const std::string sCommand = std::string(kPromtool) + " check metrics < " + acPath + " 2>&1";
    FILE *pstPipe = popen(sCommand.c_str(), "r");
    ASSERT_NE(nullptr, pstPipe);
    std::string sSaid;
    char acBuf[512];
    // Reads to the end of the output before pclose, so that the program is not cut off while it
    // still writes.
    for (size_t ulGot; (ulGot = fread(acBuf, 1, sizeof acBuf, pstPipe)) > 0;)
        sSaid.append(acBuf, ulGot);
    const int iStatus = pclose(pstPipe);
    unlink(acPath);
    EXPECT_EQ(0, iStatus) << sSaid;
    // Silence is required besides the exit status, so that a remark which does not change the
    // status still fails the test.
    EXPECT_EQ("", sSaid);
}

} // namespace
} // namespace hostkit
