/*
 * What the tests of the relay's log share: the relay with its output on
 * a pipe that a test reads when it likes, or closes, as a log shipper
 * does; a strict reader of JSON lines; a requester served once.
 */
#ifndef QHST_TEST_RELAY_LOG_KIT_H
#define QHST_TEST_RELAY_LOG_KIT_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "relay_kit.h"

namespace hostkit {

/* `qelhost relay ARGS` with both of its streams on a pipe that this test
 * reads only when told to, and may close: what a log shipper does. */
class PipedRelay {
  public:
    // Port() stays 0 when the pipe or the spawn fails, or when the relay has not told its port
    // within 15 s, so a test checks it before anything else. A positive iPipeBytes asks for a pipe
    // of about that size, so that an unread log fills it after a few lines.
    explicit PipedRelay(const std::vector<std::string> &aArgs, int iPipeBytes = 0)
    {
        int aiPipe[2];
        // Close-on-exec keeps the child from inheriting either end as such; the copies made below
        // on 1 and 2 lose the flag and stay open. Were the child to hold the read end too,
        // CloseReader() would not leave the pipe without a reader.
        if (pipe2(aiPipe, O_CLOEXEC) != 0)
            return;
        if (iPipeBytes > 0)
            (void)fcntl(aiPipe[1], F_SETPIPE_SZ, iPipeBytes);
        const char *pzOther = getenv("QHST_TEST_PROGRAM");
        const std::string sProgram = pzOther && *pzOther ? pzOther : QHST_PROGRAM;
        std::vector<std::string> aAll{sProgram, "relay"};
        aAll.insert(aAll.end(), aArgs.begin(), aArgs.end());
        // These pointers go into the strings of aAll, so aAll must not change between here and the
        // spawn.
        std::vector<char *> apArgv;
        for (std::string &sArg : aAll)
            apArgv.push_back(&sArg[0]);
        apArgv.push_back(nullptr);
        posix_spawn_file_actions_t stActions;
        posix_spawn_file_actions_init(&stActions);
        posix_spawn_file_actions_adddup2(&stActions, aiPipe[1], 1);
        posix_spawn_file_actions_adddup2(&stActions, aiPipe[1], 2);
        if (posix_spawn(&iPid_, sProgram.c_str(), &stActions, nullptr, apArgv.data(), environ) != 0)
            iPid_ = -1;
        posix_spawn_file_actions_destroy(&stActions);
        // The test's own copy of the write end has to go, or read() would never report the end of
        // the stream after the relay exits.
        close(aiPipe[1]);
        iFd_ = aiPipe[0];
        // The comma in the pattern matters: the output may arrive in pieces, and without it a port
        // cut short, such as 432 of 43210, would match.
        const std::string sPort = WaitFor("workers in QSckAccpt on port ([0-9]+),", 15000);
        iPort_ = sPort.empty() ? 0 : atoi(sPort.c_str());
    }
    ~PipedRelay()
    {
        // After Stop() has collected the child its pid may belong to another process, so it is no
        // longer signalled.
        if (iPid_ > 0 && iExit_ == -2) {
            kill(iPid_, SIGKILL);
            waitpid(iPid_, nullptr, 0);
        }
        CloseReader();
    }
    PipedRelay(const PipedRelay &) = delete;
    PipedRelay &operator=(const PipedRelay &) = delete;

    int Port() const { return iPort_; }
    /* Never 0 or -1, which kill() takes for a whole group. */
    pid_t Pid() const { return iPid_ > 0 ? iPid_ : 0x7FFFFFFF; }
    const std::string &Out() const { return sOut_; }

    /* Reads until a line of what was read (from the start) matches
     * pzPattern: its first group, or "" after iLimitMs. */
    std::string WaitFor(const char *pzPattern, int iLimitMs = 10000)
    {
        const std::regex stPattern(pzPattern);
        const long long llEnd = SteadyMs() + iLimitMs;
        // Each round searches everything read so far, so a line that an earlier call already took
        // in is found too. The last line may still lack its end.
        for (;;) {
            std::istringstream stIn(sOut_);
            for (std::string sLine; std::getline(stIn, sLine);) {
                std::smatch stMatch;
                if (std::regex_search(sLine, stMatch, stPattern))
                    return stMatch.size() > 1 ? stMatch[1].str() : stMatch[0].str();
            }
            // False from ReadSome() means that no more can come, which ends the wait early. Bytes
            // just read are searched before the clock is looked at again.
            if (SteadyMs() >= llEnd || !ReadSome((int)(llEnd - SteadyMs())))
                return "";
        }
    }
    /* Whatever arrives within iMs. */
    void ReadFor(int iMs)
    {
        for (const long long llEnd = SteadyMs() + iMs; SteadyMs() < llEnd && ReadSome((int)(llEnd - SteadyMs()));)
            ;
    }
    void CloseReader()
    {
        if (iFd_ >= 0)
            close(iFd_);
        // Forgetting the number makes a second call, such as the destructor's, harmless: it may by
        // then name another open file.
        iFd_ = -1;
    }
    /* Still running (not exited, not killed). */
    bool Running()
    {
        return iExit_ == -2 && waitpid(iPid_, &iStatus_, WNOHANG) == 0;
    }
    /* Sends iSignal; the exit status (128 + signal when killed), or -1
     * when it had not exited after iLimitMs.  Reads the rest meanwhile
     * when the reader is open. */
    int Stop(int iSignal, int iLimitMs, bool bRead = true)
    {
        kill(iPid_, iSignal);
        const long long llEnd = SteadyMs() + iLimitMs;
        while (SteadyMs() < llEnd) {
            // Polling rather than blocking lets the loop empty the pipe between looks, so a relay
            // with much left to write is not held up by a full one.
            if (waitpid(iPid_, &iStatus_, WNOHANG) == iPid_) {
                iExit_ = WIFEXITED(iStatus_) ? WEXITSTATUS(iStatus_) : 128 + WTERMSIG(iStatus_);
                // What the relay wrote just before it exited is still in the pipe; the end of the
                // stream normally cuts these 500 ms short.
                if (bRead)
                    ReadFor(500);
                return iExit_;
            }
            // With the reader closed ReadSome() returns at once, so the pause keeps this loop from
            // spinning.
            if (bRead && iFd_ >= 0)
                (void)ReadSome(20);
            else
                SleepMs(20);
        }
        // iExit_ is still -2 here, so the destructor kills and collects the child.
        return -1;
    }

  private:
    // False means the reader is closed, the stream has ended or the read failed. A wait in which
    // nothing came gives true, so callers must watch the time themselves.
    bool ReadSome(int iWaitMs)
    {
        if (iFd_ < 0)
            return false;
        struct pollfd stPoll = {iFd_, POLLIN, 0};
        if (poll(&stPoll, 1, iWaitMs) <= 0)
            return true;
        char acBuf[8192];
        const ssize_t lGot = read(iFd_, acBuf, sizeof acBuf);
        if (lGot > 0)
            sOut_.append(acBuf, (size_t)lGot);
        return lGot > 0;
    }

    pid_t iPid_ = -1;
    int iFd_ = -1;
    int iPort_ = 0;
    int iStatus_ = 0;
    int iExit_ = -2; /* -2: not collected */
    std::string sOut_;
};

// A last piece without a newline counts as a line, so JsonLines() reports a log cut off in
// mid-line as bad.
inline std::vector<std::string> LinesOf(const std::string &sText)
{
    std::vector<std::string> aLines;
    std::istringstream stIn(sText);
    for (std::string sLine; std::getline(stIn, sLine);)
        aLines.push_back(sLine);
    return aLines;
}

/* A strict reader of one JSON object a line: every byte valid UTF-8,
 * no raw control byte in a string, escapes as JSON has them.  The
 * top-level members (strings decoded, other values as written). */
class JsonLine {
  public:
    explicit JsonLine(const std::string &sLine) : s_(sLine)
    {
        // The encoding is checked over the whole line first. After the object only blanks may
        // follow up to the end, which is what refuses {"a":1} x.
        bOk_ = Utf8(sLine) && Object(true) && (Space(), i_ == s_.size());
    }
    bool Ok() const { return bOk_; }
    std::string operator[](const std::string &sKey) const
    {
        // A missing key reads as "", and so does a member that is an object or an array, as
        // Value() gives no text for those.
        auto it = aMembers_.find(sKey);
        return it == aMembers_.end() ? std::string() : it->second;
    }

  private:
    static bool Utf8(const std::string &sText)
    {
        const unsigned char *pc = (const unsigned char *)sText.data();
        for (size_t i = 0, n = sText.size(); i < n;) {
            const unsigned c = pc[i];
            // Length 0 marks a byte that cannot start a character: a continuation byte, 0xC0 or
            // 0xC1 (overlong forms), or anything above 0xF4.
            size_t ulLen = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
            if (ulLen == 0 || i + ulLen > n)
                return false;
            // The second byte has narrower bounds after four lead bytes: 0xE0 and 0xF0 would
            // otherwise allow overlong forms, 0xED surrogates, and 0xF4 values above U+10FFFF.
            const unsigned cLow = c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80;
            const unsigned cHigh = c == 0xED ? 0x9F : c == 0xF4 ? 0x8F : 0xBF;
            if (ulLen > 1 && (pc[i + 1] < cLow || pc[i + 1] > cHigh))
                return false;
            for (size_t k = 2; k < ulLen; ++k)
                if ((pc[i + k] & 0xC0) != 0x80)
                    return false;
            i += ulLen;
        }
        return true;
    }
    void Space()
    {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t'))
            ++i_;
    }
    bool Take(char c)
    {
        Space();
        if (i_ < s_.size() && s_[i_] == c) {
            ++i_;
            return true;
        }
        return false;
    }
    // Three bytes are enough, since uCp comes from four hex digits. 0xE9 gives 0xC0|3 and
    // 0x80|0x29, that is C3 A9.
    static void PutUtf8(std::string *psOut, unsigned uCp)
    {
        if (uCp < 0x80) {
            psOut->push_back((char)uCp);
        } else if (uCp < 0x800) {
            psOut->push_back((char)(0xC0 | (uCp >> 6)));
            psOut->push_back((char)(0x80 | (uCp & 0x3F)));
        } else {
            psOut->push_back((char)(0xE0 | (uCp >> 12)));
            psOut->push_back((char)(0x80 | ((uCp >> 6) & 0x3F)));
            psOut->push_back((char)(0x80 | (uCp & 0x3F)));
        }
    }
    bool String(std::string *psOut)
    {
        if (!Take('"'))
            return false;
        while (i_ < s_.size()) {
            const unsigned char c = (unsigned char)s_[i_++];
            if (c == '"')
                return true;
            if (c < 0x20)
                return false;
            if (c != '\\') {
                psOut->push_back((char)c);
                continue;
            }
            if (i_ >= s_.size())
                return false;
            const char e = s_[i_++];
            // strchr() also finds the terminating zero, so a zero byte after the backslash has to
            // be ruled out separately.
            const char *pzSimple = strchr("\"\\/bfnrt", e);
            if (pzSimple && e != 0) {
                static const char kTo[] = "\"\\/\b\f\n\r\t";
                psOut->push_back(kTo[pzSimple - "\"\\/bfnrt"]);
            } else if (e == 'u' && i_ + 4 <= s_.size() &&
                       s_.substr(i_, 4).find_first_not_of("0123456789abcdefABCDEF") == std::string::npos) {
                // The digits are checked beforehand because strtoul() alone would take a sign,
                // leading blanks or fewer than four digits.
                const unsigned uCp = (unsigned)strtoul(s_.substr(i_, 4).c_str(), nullptr, 16);
                if (uCp >= 0xD800 && uCp <= 0xDFFF)
                    return false; /* the log writes no surrogate halves */
                PutUtf8(psOut, uCp);
                i_ += 4;
            } else {
                return false;
            }
        }
        return false;
    }
    bool Value(std::string *psOut)
    {
        Space();
        if (i_ >= s_.size())
            return false;
        if (s_[i_] == '"')
            return String(psOut);
        if (s_[i_] == '{')
            return Object(false);
        // Elements are checked for form and then dropped. After a comma another value must follow,
        // so [1,] is refused.
        if (s_[i_] == '[') {
            ++i_;
            if (Take(']'))
                return true;
            do {
                std::string sSkip;
                if (!Value(&sSkip))
                    return false;
            } while (Take(','));
            return Take(']');
        }
        for (const char *pzWord : {"null", "true", "false"})
            if (s_.compare(i_, strlen(pzWord), pzWord) == 0) {
                i_ += strlen(pzWord);
                *psOut = pzWord;
                return true;
            }
        // For 01 this matches just the 0; the 1 left over is neither a comma nor a closing brace,
        // so the caller refuses the line.
        static const std::regex kNumber("^-?(0|[1-9][0-9]*)(\\.[0-9]+)?([eE][-+]?[0-9]+)?");
        std::smatch stMatch;
        const std::string sRest = s_.substr(i_);
        if (!std::regex_search(sRest, stMatch, kNumber))
            return false;
        *psOut = stMatch[0].str();
        i_ += stMatch[0].length();
        return true;
    }
    // Only the outermost object stores its members and refuses a repeated key; nested ones are
    // checked for form alone.
    bool Object(bool bTop)
    {
        if (!Take('{'))
            return false;
        if (Take('}'))
            return true;
        do {
            std::string sKey, sValue;
            if (!String(&sKey) || !Take(':') || !Value(&sValue))
                return false;
            if (bTop && !aMembers_.emplace(sKey, sValue).second)
                return false; /* a key twice */
        } while (Take(','));
        return Take('}');
    }

    std::string s_;
    // The next byte to read, shared by all the parsing methods; after a failure it is left
    // wherever parsing stopped.
    size_t i_ = 0;
    bool bOk_ = false;
    std::map<std::string, std::string> aMembers_;
};

/* Each line of a JSON log parses; the lines whose event is pzEvent. */
inline std::vector<JsonLine> JsonLines(const std::string &sOut, const char *pzEvent, int *piBad)
{
    // Every call goes through the whole output again and starts *piBad from zero, so a bad line is
    // a test failure in each call.
    std::vector<JsonLine> aFound;
    *piBad = 0;
    for (const std::string &sLine : LinesOf(sOut)) {
        JsonLine stLine(sLine);
        if (!stLine.Ok()) {
            ++*piBad;
            ADD_FAILURE() << "not JSON of valid UTF-8: " << sLine;
        } else if (stLine["event"] == pzEvent) {
            aFound.push_back(stLine);
        }
    }
    return aFound;
}

/* GET /metrics on iPort: the value of a sample without labels, or -1. */
inline double ScrapeValue(int iPort, const std::string &sSample)
{
    const int iFd = ConnectLoopback(iPort);
    if (iFd < 0)
        return -1;
    // With HTTP/1.0 the endpoint closes after its answer, and that close is what ends the read
    // loop before its 10 s.
    const std::string sAsk = "GET /metrics HTTP/1.0\r\n\r\n";
    std::string sAll;
    if (WriteAll(iFd, Bytes(sAsk.begin(), sAsk.end()))) {
        char acBuf[8192];
        for (const long long llEnd = SteadyMs() + 10000; SteadyMs() < llEnd;) {
            struct pollfd stPoll = {iFd, POLLIN, 0};
            if (poll(&stPoll, 1, 1000) <= 0)
                continue;
            const ssize_t lGot = read(iFd, acBuf, sizeof acBuf);
            if (lGot <= 0)
                break;
            sAll.append(acBuf, (size_t)lGot);
        }
    }
    close(iFd);
    // The newline before and the blank after make the whole name match, so neither a longer name
    // nor one with labels is taken. The 2 added below steps over those two characters to the
    // number.
    const size_t ulAt = sAll.find("\n" + sSample + " ");
    return ulAt == std::string::npos ? -1 : strtod(sAll.c_str() + ulAt + sSample.size() + 2, nullptr);
}

/* One EXCSAT through the relay on a connection of its own. */
inline bool Served(int iPort)
{
    const int iFd = ConnectLoopback(iPort);
    const bool bOk = iFd >= 0 && Exchange(iFd);
    if (iFd >= 0)
        close(iFd);
    return bOk;
}

} // namespace hostkit

#endif /* QHST_TEST_RELAY_LOG_KIT_H */
