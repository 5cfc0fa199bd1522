/*
 * The relay's log lines and its words for what it does.
 */
#include "relay_log.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

#include <mutex>

namespace {

// Builds each log line as one string, in text or JSON form, and writes it under one lock to a file
// or the error stream. OpenLog sets the destination and form, ReopenLog swaps the file under the
// same path, and Log reads that shared state for each line. LogEnded and LogTexts compose a
// message plus machine-readable fields and pass both to Log, with FlowText and TotalsText
// supplying the traffic wording. IsPeerGone stands apart: it only classifies failure texts.
typedef unsigned long long Count; /* for printf */

std::mutex g_mLog; /* guards the three below */
FILE *g_pstLog = nullptr; /* null: the error stream */
std::string g_sLogPath;
bool g_bJson = false;

// Indexed by LogLevel, so the order must match that enum.
const char *const kLevels[] = {"info", "warn", "error"};

std::string UtcNow()
{
    struct timeval stNow;
    gettimeofday(&stNow, nullptr);
    struct tm stTm;
    const time_t tSec = stNow.tv_sec;
    gmtime_r(&tSec, &stTm);
    // Months count from 0 and years from 1900, hence the offsets below. Microseconds are
    // zero-padded to six digits: 4200 prints as .004200Z.
    char acTime[96];
    snprintf(acTime, sizeof acTime, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", stTm.tm_year + 1900,
             stTm.tm_mon + 1, stTm.tm_mday, stTm.tm_hour, stTm.tm_min, stTm.tm_sec,
             (long)stNow.tv_usec);
    return acTime;
}

/* sText as a JSON string, quotes included. */
std::string Quoted(const std::string &sText)
{
    std::string sOut = "\"";
    for (unsigned char cChar : sText) {
        if (cChar == '"' || cChar == '\\') {
            sOut.push_back('\\');
            sOut.push_back((char)cChar);
        } else if (cChar < 0x20) {
            char acEsc[8];
            snprintf(acEsc, sizeof acEsc, "\\u%04x", cChar);
            sOut.append(acEsc);
        } else {
            sOut.push_back((char)cChar);
        }
    }
    sOut.push_back('"');
    return sOut;
}

FILE *OpenForAppend(const std::string &sPath, std::string *psWhy)
{
    FILE *pstFile = fopen(sPath.c_str(), "a");
    if (pstFile == nullptr)
        *psWhy = sPath + ": " + strerror(errno);
    return pstFile;
}

} // namespace

bool OpenLog(const std::string &sPath, bool bJson, std::string *psWhy)
{
    FILE *pstFile = nullptr;
    // Opened before the lock is taken and before any setting changes, so a failure leaves the
    // current log as it was. An empty path keeps pstFile null, which Log takes as the error
    // stream.
    if (!sPath.empty() && (pstFile = OpenForAppend(sPath, psWhy)) == nullptr)
        return false;
    std::lock_guard<std::mutex> stLock(g_mLog);
    g_pstLog = pstFile;
    g_sLogPath = sPath;
    g_bJson = bJson;
    return true;
}

bool ReopenLog(std::string *psWhy)
{
    std::lock_guard<std::mutex> stLock(g_mLog);
    if (g_sLogPath.empty())
        return true;
    FILE *pstFile = OpenForAppend(g_sLogPath, psWhy);
    if (pstFile == nullptr)
        return false;
    // Closed only once the new file is open. g_pstLog is not null here, since a non-empty path is
    // stored only together with an open file, and the lock keeps other threads from writing to the
    // closed one.
    fclose(g_pstLog);
    g_pstLog = pstFile;
    return true;
}

LogField Num(const char *pzKey, double dValue)
{
    char acNum[32];
    // Fixed notation with six decimals: 1.5 becomes 1.500000.
    snprintf(acNum, sizeof acNum, "%.6f", dValue);
    return {pzKey, acNum, true};
}

LogField Num(const char *pzKey, unsigned long long ullValue)
{
    return {pzKey, std::to_string(ullValue), true};
}

LogField Str(const char *pzKey, const std::string &sValue)
{
    return {pzKey, sValue, false};
}

void Log(LogLevel eLevel, const std::string &sToken, const char *pzEvent, const std::string &sMsg,
         std::initializer_list<LogField> aFields)
{
    // Taken before the lock, so a line that had to wait shows when it was logged, and neighbouring
    // lines can be slightly out of time order.
    const std::string sTime = UtcNow();
    std::lock_guard<std::mutex> stLock(g_mLog);
    std::string sLine;
    if (g_bJson) {
        sLine = "{\"time\":" + Quoted(sTime) + ",\"level\":" + Quoted(kLevels[eLevel]) +
                ",\"token\":" + (sToken.empty() ? std::string("null") : Quoted(sToken)) +
                ",\"event\":" + Quoted(pzEvent) + ",\"msg\":" + Quoted(sMsg);
        // Keys go in unescaped, so they must be plain JSON-ready names; number values go in
        // without quotes. The text form uses neither the fields nor pzEvent.
        for (const LogField &stField : aFields)
            sLine += std::string(",\"") + stField.pzKey +
                     "\":" + (stField.bNumber ? stField.sValue : Quoted(stField.sValue));
        sLine += "}\n";
    } else {
        sLine = sTime + " " + kLevels[eLevel] + " " + (sToken.empty() ? "-" : sToken) +
                " relay: " + sMsg + "\n";
    }
    FILE *pstOut = g_pstLog ? g_pstLog : stderr;
    fputs(sLine.c_str(), pstOut);
    fflush(pstOut);
}

std::string FlowText(const RelayFlow &stFlow)
{
    std::string sText = std::to_string((Count)stFlow.ulSegments) + " segments (largest " +
                        std::to_string((Count)stFlow.ulLargest) + "), " +
                        std::to_string((Count)stFlow.ulBytes) + " bytes, " +
                        std::to_string((Count)stFlow.ulChains) + " chains";
    if (stFlow.ulContinued != 0)
        sText += ", " + std::to_string((Count)stFlow.ulContinued) + " continued";
    return sText;
}

std::string TotalsText(const RelayFlow astWay[2])
{
    return "requester to server " + FlowText(astWay[kToServer]) + "; server to requester " +
           FlowText(astWay[kToRequester]);
}

void LogEnded(const RelayedConn &stConn)
{
    char acSec[32];
    snprintf(acSec, sizeof acSec, "%.3f", stConn.dSeconds);
    const RelayFlow &stUp = stConn.astWay[kToServer];
    const RelayFlow &stDown = stConn.astWay[kToRequester];
    // An empty sServer drops the "to" part from the message, but the JSON field stays, as an empty
    // string. The Count casts pick the integer overload of Num, as an unsigned long would be
    // ambiguous between the two.
    Log(kInfo, stConn.sToken, "ended",
        std::string("conn ended after ") + acSec + " s, from " + stConn.sPeer +
            (stConn.sServer.empty() ? "" : " to " + stConn.sServer) + ": " +
            TotalsText(stConn.astWay) + "; " + stConn.sEnd,
        {Str("peer", stConn.sPeer), Str("server", stConn.sServer), Num("seconds", stConn.dSeconds),
         Str("end", EndCode(stConn.eEnd)),
         Num("dss_to_server", (Count)stUp.ulSegments), Num("bytes_to_server", (Count)stUp.ulBytes),
         Num("continued_to_server", (Count)stUp.ulContinued),
         Num("dss_to_requester", (Count)stDown.ulSegments),
         Num("bytes_to_requester", (Count)stDown.ulBytes),
         Num("continued_to_requester", (Count)stDown.ulContinued), Str("why", stConn.sEnd)});
}

void LogTexts(const std::string &sToken, const std::string &sWhat, QELINT32 iResult,
              const FailureTexts &stTexts)
{
    // The result field is built by hand because it can be negative: -1 must stay -1, which the
    // unsigned Num would not keep.
    Log(kError, sToken, "failure",
        sWhat + " (result " + std::to_string((int)iResult) + "): \"" + stTexts.sMsg + "\" \"" +
            stTexts.sStep + "\"",
        {Str("what", sWhat), LogField{"result", std::to_string((int)iResult), true}, Str("text", stTexts.sMsg),
         Str("step", stTexts.sStep)});
}

bool IsPeerGone(const FailureTexts &stTexts)
{
    // Whole texts are compared, leading spaces and letter case included. A reset reported at
    // another step gives false.
    if (stTexts.sMsg == "Connection reset by peer.")
        return stTexts.sStep == "  Recv" || stTexts.sStep == "  recv" ||
               stTexts.sStep == "  Send" || stTexts.sStep == "  send";
    return stTexts.sMsg == "send Returned 32." && stTexts.sStep == "  send"; /* EPIPE */
}
