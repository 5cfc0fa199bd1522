/*
 * ping against a stand-in DRDA server: a thread that reads the request,
 * checks it is a well-formed EXCSAT, and answers with a reply built here,
 * byte by byte, independently of the host's own encoder and decoder.
 */
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host_run.h"

namespace hostkit {
namespace {

/* ---- building the server's side of the exchange ------------------------- */

/* Upper- and lower-case letters, digits, blank, '/', '.' and '-' in
 * EBCDIC; that is all the texts below use. */
Bytes Ebcdic(const std::string &sText)
{
    Bytes acOut;
    for (char c : sText) {
        if (c >= 'A' && c <= 'I')
            acOut.push_back((uint8_t)(0xC1 + (c - 'A')));
        else if (c >= 'J' && c <= 'R')
            acOut.push_back((uint8_t)(0xD1 + (c - 'J')));
        else if (c >= 'S' && c <= 'Z')
            acOut.push_back((uint8_t)(0xE2 + (c - 'S')));
        else if (c >= 'a' && c <= 'i')
            acOut.push_back((uint8_t)(0x81 + (c - 'a')));
        else if (c >= 'j' && c <= 'r')
            acOut.push_back((uint8_t)(0x91 + (c - 'j')));
        else if (c >= 's' && c <= 'z')
            acOut.push_back((uint8_t)(0xA2 + (c - 's')));
        else if (c >= '0' && c <= '9')
            acOut.push_back((uint8_t)(0xF0 + (c - '0')));
        else
            acOut.push_back(c == ' ' ? 0x40 : c == '/' ? 0x61 : c == '.' ? 0x4B : 0x60);
    }
    return acOut;
}

Bytes Text(unsigned uCp, const std::string &sText)
{
    return Ddm(uCp, Ebcdic(sText));
}

Bytes Levels(const std::vector<std::pair<unsigned, unsigned>> &aLevels)
{
    Bytes acData;
    for (const auto &stLevel : aLevels) {
        Put16(&acData, stLevel.first);
        Put16(&acData, stLevel.second);
    }
    return Ddm(0x1404, acData);
}

const std::vector<std::pair<unsigned, unsigned>> kLevels = {
    {0x1403, 7}, {0x2407, 7}, {0x1474, 5}, {0x240F, 7}, {0x1440, 7}};

Bytes GoodReply(uint8_t cFormat)
{
    return Dss(cFormat, 1,
               Ddm(0x1443, Cat({Text(0x115E, "fake-ext 1"), Levels(kLevels),
                                Text(0x1147, "QFAKE/TEST"), Text(0x116D, "fakesrv"),
                                Text(0x115A, "FAK01020")})));
}

/* ---- reading the host's request ------------------------------------------- */

/* The parameters of a well-formed EXCSAT request DSS, by code point;
 * empty (with a failure recorded) when it is not one. */
std::map<unsigned, Bytes> ExcsatParams(const Bytes &acDss)
{
    std::map<unsigned, Bytes> aParams;
    EXPECT_GE(acDss.size(), 10u);
    if (acDss.size() < 10)
        return aParams;
    EXPECT_EQ(acDss.size(), Get16(acDss, 0));
    EXPECT_EQ(0xD0, acDss[2]);
    EXPECT_EQ(0x01, acDss[3]) << "a request, not chained to anything";
    EXPECT_EQ(1u, Get16(acDss, 4)) << "correlation id";
    EXPECT_EQ(acDss.size() - 6, Get16(acDss, 6)) << "command length";
    EXPECT_EQ(0x1041u, Get16(acDss, 8)) << "EXCSAT";
    for (size_t ulAt = 10; ulAt + 4 <= acDss.size();) {
        const size_t ulLen = Get16(acDss, ulAt);
        EXPECT_GE(ulLen, 4u);
        EXPECT_LE(ulAt + ulLen, acDss.size());
        if (ulLen < 4 || ulAt + ulLen > acDss.size())
            break;
        aParams[Get16(acDss, ulAt + 2)] =
            Bytes(acDss.begin() + (long)ulAt + 4, acDss.begin() + (long)(ulAt + ulLen));
        ulAt += ulLen;
    }
    return aParams;
}

void CheckExcsat(const Bytes &acDss)
{
    std::map<unsigned, Bytes> aParams = ExcsatParams(acDss);
    for (unsigned uCp : {0x115Eu, 0x116Du, 0x115Au, 0x1404u, 0x1147u})
        EXPECT_EQ(1u, aParams.count(uCp)) << "parameter " << std::hex << uCp;
    EXPECT_EQ(Ebcdic("QELHOST/LINUX"), aParams[0x1147]) << "class name, in EBCDIC";
    const Bytes &acLevels = aParams[0x1404];
    ASSERT_EQ(0u, acLevels.size() % 4);
    std::vector<std::pair<unsigned, unsigned>> aLevels;
    for (size_t i = 0; i < acLevels.size(); i += 4)
        aLevels.emplace_back(Get16(acLevels, i), Get16(acLevels, i + 2));
    EXPECT_EQ(kLevels, aLevels);
}

/* ---- the stand-in server -------------------------------------------------- */

enum class Answer { kReply, kClose, kSilent };

/* Reads one request, keeps it, and answers as told. */
class FakeDrda {
  public:
    FakeDrda(Bytes acReply, Answer eAnswer)
        : stPeer_([this, acReply, eAnswer](int iFd) {
              Bytes acRequest;
              if (!ReadSegment(iFd, &acRequest))
                  return;
              Keep(acRequest);
              if (eAnswer == Answer::kReply)
                  WriteAll(iFd, acReply);
              if (eAnswer != Answer::kClose)
                  WaitForClose(iFd);
          })
    {
    }
    int Port() const { return stPeer_.Port(); }
    Bytes Request()
    {
        std::lock_guard<std::mutex> stLock(mRequest_);
        return acRequest_;
    }

  private:
    void Keep(const Bytes &acRequest)
    {
        std::lock_guard<std::mutex> stLock(mRequest_);
        acRequest_ = acRequest;
    }
    std::mutex mRequest_;
    Bytes acRequest_;
    RawPeer stPeer_; /* last: its thread ends before the rest goes */
};

struct PingCase {
    const char *pzName;
    Bytes acReply;
    Answer eAnswer;
    int iExit;
    std::vector<std::string> aLines; /* lines the output must have */
    const char *pzWhy;               /* why the reply was refused, or null */
};

class PingTest : public ::testing::TestWithParam<PingCase> {};

TEST_P(PingTest, AnswersAsTheServerDid)
{
    const PingCase &stCase = GetParam();
    FakeDrda stServer(stCase.acReply, stCase.eAnswer);
    ASSERT_NE(0, stServer.Port());
    const RunResult stRun = RunHost({"ping", "--wait", "2", "127.0.0.1", std::to_string(stServer.Port())});
    EXPECT_EQ(stCase.iExit, stRun.iExit) << stRun.sOut;
    for (const std::string &sLine : stCase.aLines)
        EXPECT_TRUE(stRun.HasLine(sLine)) << "missing: " << sLine << "\n" << stRun.sOut;
    if (stCase.pzWhy) {
        EXPECT_TRUE(stRun.HasLine("qelhost: 127.0.0.1 port " + std::to_string(stServer.Port()) +
                                  ": " + stCase.pzWhy))
            << stRun.sOut;
    }
    const Bytes acRequest = stServer.Request();
    ASSERT_FALSE(acRequest.empty()) << "no request reached the server";
    CheckExcsat(acRequest);
}

const PingCase kPingCases[] = {
    {"ReplyDss", GoodReply(0x02), Answer::kReply, 0,
     {"  server class name: QFAKE/TEST", "  release level:     FAK01020",
      "  server name:       fakesrv", "  external name:     fake-ext 1",
      "  manager levels:    AGENT 7, SQLAM 7, CMNTCPIP 5, RDB 7, SECMGR 7"},
     nullptr},
    /* Some servers answer in an object DSS; parameters in any order, and
     * those the host does not know, are fine. */
    {"ObjectDssOtherOrder",
     Dss(0x03, 1,
         Ddm(0x1443, Cat({Text(0x115A, "FAK01020"), Ddm(0x1199, {1, 2, 3}),
                          Text(0x1147, "QFAKE/TEST"), Levels({{0x1403, 7}, {0x1C99, 0}})}))),
     Answer::kReply, 0,
     {"  server class name: QFAKE/TEST", "  release level:     FAK01020",
      "  server name:       (not sent)", "  manager levels:    AGENT 7, 0x1C99 0"},
     nullptr},
    {"SyntaxError",
     Dss(0x02, 1, Ddm(0x124C, Cat({Ddm(0x1149, {0x00, 0x08}), Ddm(0x114A, {0x01})}))),
     Answer::kReply, 1, {}, "the server answered SYNTAXRM, not EXCSATRD"},
    {"ParameterOverrun",
     Dss(0x02, 1, Cat({Bytes{0x00, 0x10, 0x14, 0x43}, Bytes{0x00, 0x20, 0x11, 0x47}, Ebcdic("QFAKE/TEST")})),
     Answer::kReply, 1, {}, "a malformed parameter at byte 10 of the reply"},
    {"OtherCorrelationId", Dss(0x02, 7, Ddm(0x1443, Text(0x1147, "QFAKE/TEST"))), Answer::kReply, 1,
     {}, "a reply for correlation id 7, not 1"},
    {"NoDss", Cat({Bytes{0x00, 0x0A, 0xC0, 0x02, 0x00, 0x01}, Bytes{0x00, 0x04, 0x14, 0x43}}),
     Answer::kReply, 1, {}, "no DSS: its third byte is 0xC0, not 0xD0"},
    {"ServerCloses", {}, Answer::kClose, 1, {"Connection reset by peer.", "  Recv"}, nullptr},
    /* The module waits without limit; ping's own time-out on the
     * descriptor ends the wait with the module's texts. */
    {"ServerSilent", {}, Answer::kSilent, 1, {"Operation would block.", "  recv"}, nullptr},
};

INSTANTIATE_TEST_SUITE_P(Cases, PingTest, ::testing::ValuesIn(kPingCases),
                         [](const ::testing::TestParamInfo<PingCase> &stInfo) {
                             return std::string(stInfo.param.pzName);
                         });

TEST(PingReplyTest, ClosedPortPrintsBothTexts)
{
    const RunResult stRun = RunHost({"ping", "127.0.0.1", std::to_string(ClosedPort())});
    EXPECT_EQ(1, stRun.iExit) << stRun.sOut;
    EXPECT_TRUE(stRun.HasLine("Connection refused.")) << stRun.sOut;
    EXPECT_TRUE(stRun.HasLine("  Connect")) << stRun.sOut;
}

} // namespace
} // namespace hostkit
