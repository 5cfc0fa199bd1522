/*
 * What the relay counts and holds as a user reads it: the connections
 * open in its progress and drain lines, the refusals it answers at the
 * connection limit, and its descriptors across reloads of its log.
 */
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dirent.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "relay_kit.h"

namespace hostkit {
namespace {

/* True when the peer has closed iFd (its end or a reset), without
 * waiting. */
bool ClosedNow(int iFd)
{
    struct pollfd stPoll = {iFd, POLLIN, 0};
    if (poll(&stPoll, 1, 0) <= 0)
        return false;
    char cByte;
    return recv(iFd, &cByte, 1, MSG_DONTWAIT | MSG_PEEK) <= 0;
}

/* One open, one ended and one refused at the limit: the progress line
 * and the drain's line count the open one only. */
TEST(RelayOpenCountTest, EndedAndRefusedAreNotCountedOpen)
{
    RawServer stServer(AnswerEveryChain);
    RelayRun stRelay(stServer.Port(), {"--max-connections", "2", "--drain", "1"});
    ASSERT_NE(0, stRelay.Port()) << stRelay.Stop(SIGKILL).sOut;
    const int iKept = ConnectLoopback(stRelay.Port()), iEnded = ConnectLoopback(stRelay.Port());
    ASSERT_TRUE(iKept >= 0 && Exchange(iKept));
    ASSERT_TRUE(iEnded >= 0 && Exchange(iEnded));
    const int iRefused = ConnectLoopback(stRelay.Port());
    Bytes acRefusal;
    EXPECT_TRUE(iRefused >= 0 && Exchange(iRefused, &acRefusal)) << "no refusal in a DRDA reply";
    EXPECT_TRUE(WaitForClose(iRefused, 5000));
    close(iRefused);
    close(iEnded);
    EXPECT_NE("", stRelay.WaitFor(" relay: conn ended .*; closed by the requester$"));
    /* A progress line comes every 10 s in which DSSs crossed: an exchange
     * before each wait makes sure one comes. */
    std::string sProgress;
    for (int i = 0; i < 3 && sProgress.empty(); ++i) {
        EXPECT_TRUE(Exchange(iKept));
        sProgress = stRelay.WaitFor(" relay: (1 connections open, 1 ended); ", 11000);
    }
    EXPECT_EQ("1 connections open, 1 ended", sProgress)
        << "the first progress line: " << stRelay.WaitFor(" relay: ([0-9]+ connections open, [0-9]+ ended); ", 0);
    const RunResult stDone = stRelay.Stop(SIGTERM);
    close(iKept);
    EXPECT_TRUE(std::regex_search(stDone.sOut, std::regex(" relay: signal 15: no longer accepting; 1 "
                                                          "connections open, waiting up to 1 s")))
        << stDone.sOut;
}

/* A refused requester that has not yet sent the DSS its refusal answers
 * holds no room under the limit: with one of two connections open and
 * one such requester waiting, the next requester is relayed. */
TEST(RelayOpenCountTest, WaitingRefusalTakesNoRoomUnderTheLimit)
{
    RawServer stServer(AnswerEveryChain);
    RelayRun stRelay(stServer.Port(), {"--max-connections", "2"});
    ASSERT_NE(0, stRelay.Port()) << stRelay.Stop(SIGKILL).sOut;
    const int iKept = ConnectLoopback(stRelay.Port()), iEnded = ConnectLoopback(stRelay.Port());
    ASSERT_TRUE(iKept >= 0 && Exchange(iKept));
    ASSERT_TRUE(iEnded >= 0 && Exchange(iEnded));
    const int iWaiting = ConnectLoopback(stRelay.Port());
    ASSERT_GE(iWaiting, 0);
    EXPECT_NE("", stRelay.WaitFor(" relay: refused 127\\.0\\.0\\.1 port [0-9]+: 2 connections are open"));
    close(iEnded);
    EXPECT_NE("", stRelay.WaitFor(" relay: conn ended .*; closed by the requester$"));
    const int iNext = ConnectLoopback(stRelay.Port());
    Bytes acReply;
    EXPECT_TRUE(iNext >= 0 && Exchange(iNext, &acReply));
    EXPECT_TRUE(acReply.size() > 10 && Get16(acReply, 8) == 0x1443)
        << "the next requester was answered by the relay, not by the server";
    EXPECT_FALSE(ClosedNow(iWaiting)) << "the refused requester was not left waiting for its DSS";
    for (int iFd : {iNext, iWaiting, iKept})
        close(iFd);
}

/* At the connection limit, refused requesters are answered in a DRDA
 * reply sixteen at a time: of twenty that have sent nothing yet, sixteen
 * wait for their first DSS and get the reply, four are closed at once. */
TEST(RelayRefusalTest, SixteenAtOnceAreAnsweredTheRestClosed)
{
    const int kRefused = 20, kAnswered = 16;
    RawServer stServer(AnswerEveryChain);
    RelayRun stRelay(stServer.Port(), {"--max-connections", "1"});
    ASSERT_NE(0, stRelay.Port()) << stRelay.Stop(SIGKILL).sOut;
    const int iKept = ConnectLoopback(stRelay.Port());
    ASSERT_TRUE(iKept >= 0 && Exchange(iKept));
    std::vector<int> aiFds;
    for (int i = 0; i < kRefused; ++i) {
        aiFds.push_back(ConnectLoopback(stRelay.Port()));
        ASSERT_GE(aiFds.back(), 0);
    }
    /* Those past the bound are closed as soon as they are accepted. */
    std::vector<bool> abClosed(aiFds.size());
    int iClosed = 0;
    for (const long long llEnd = SteadyMs() + 5000; iClosed < kRefused - kAnswered && SteadyMs() < llEnd;
         SleepMs(20)) {
        iClosed = 0;
        for (size_t i = 0; i < aiFds.size(); ++i)
            iClosed += (abClosed[i] = abClosed[i] || ClosedNow(aiFds[i])) ? 1 : 0;
    }
    SleepMs(300);
    int iAnswered = 0;
    for (size_t i = 0; i < aiFds.size(); ++i) {
        const int iFd = aiFds[i];
        if (abClosed[i] || ClosedNow(iFd)) {
            iClosed += abClosed[i] ? 0 : 1;
            continue;
        }
        Bytes acReply;
        iAnswered += Exchange(iFd, &acReply) && acReply.size() > 6 && acReply[2] == 0xD0 ? 1 : 0;
    }
    for (int iFd : aiFds)
        close(iFd);
    EXPECT_EQ(kRefused - kAnswered, iClosed);
    EXPECT_EQ(kAnswered, iAnswered);
    EXPECT_TRUE(Exchange(iKept)) << "the open connection suffered";
    close(iKept);
}

/* ---- the log's descriptor across reloads ------------------------------------ */

std::string ReadText(const std::string &sPath)
{
    std::ifstream stIn(sPath);
    std::stringstream stAll;
    stAll << stIn.rdbuf();
    return stAll.str();
}

/* The files a process has open, as /proc names them. */
std::vector<std::string> OpenFiles(pid_t iPid)
{
    const std::string sDir = "/proc/" + std::to_string(iPid) + "/fd/";
    std::vector<std::string> aFiles;
    DIR *pstDir = opendir(sDir.c_str());
    while (pstDir != nullptr) {
        const struct dirent *pstEntry = readdir(pstDir);
        if (pstEntry == nullptr)
            break;
        char acLink[4096];
        const ssize_t lLen = readlink((sDir + pstEntry->d_name).c_str(), acLink, sizeof acLink - 1);
        if (pstEntry->d_name[0] != '.' && lLen > 0)
            aFiles.push_back(std::string(acLink, (size_t)lLen));
    }
    if (pstDir != nullptr)
        closedir(pstDir);
    return aFiles;
}

/* Five rotations, each a rename and a SIGHUP: the relay holds one
 * descriptor on its log, the new file, and none on the old ones. */
TEST(RelayLogFileTest, EachReloadLetsGoOfTheOldLog)
{
    RawServer stServer(AnswerEveryChain);
    char acPath[] = "/tmp/qelhost-relay-log.XXXXXX";
    const int iTmp = mkstemp(acPath);
    ASSERT_GE(iTmp, 0);
    close(iTmp);
    const std::string sLog = acPath, sOld = sLog + ".1";
    Background stRelay({"relay", "--log-file", sLog, "0", "127.0.0.1", std::to_string(stServer.Port())});
    bool bListening = false;
    for (int i = 0; i < 100 && !bListening; ++i, SleepMs(50))
        bListening = ReadText(sLog).find(" workers in QSckAccpt on port ") != std::string::npos;
    ASSERT_TRUE(bListening) << ReadText(sLog);
    const int iBefore = OpenDescriptors(stRelay.Pid());
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(0, rename(sLog.c_str(), sOld.c_str()));
        kill(stRelay.Pid(), SIGHUP);
        bool bReloaded = false;
        for (int j = 0; j < 100 && !bReloaded; ++j, SleepMs(50))
            bReloaded = ReadText(sLog).find(" relay: reloaded: ") != std::string::npos;
        ASSERT_TRUE(bReloaded) << "reload " << i << " wrote no line to the new log";
    }
    const int iAfter = OpenDescriptors(stRelay.Pid());
    int iOnLog = 0, iOnOld = 0;
    for (const std::string &sFile : OpenFiles(stRelay.Pid())) {
        iOnLog += sFile == sLog ? 1 : 0;
        iOnOld += sFile.rfind(sOld, 0) == 0 ? 1 : 0;
    }
    const RunResult stRun = stRelay.Stop(SIGTERM);
    unlink(sLog.c_str());
    unlink(sOld.c_str());
    EXPECT_EQ(0, stRun.iExit) << stRun.sOut;
    EXPECT_EQ(iBefore, iAfter) << "descriptors before and after five reloads";
    EXPECT_EQ(1, iOnLog) << "descriptors on the log";
    EXPECT_EQ(0, iOnOld) << "descriptors on the rotated logs";
}

} // namespace
} // namespace hostkit
