/*
 * The relay's log lines and its words for what it does.
 */
#include "relay_log.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "qhst_note.h"
#include "qhst_xfer.h"

namespace {

// Turns events into text or JSON lines and gets them to a descriptor without making the caller
// wait for the output. Log forms the line in the caller's thread and queues it under mQueue; one
// detached writer, started by the first OpenLog or Log, takes the queue and writes with the lock
// released. LogPeer puts a limiter in front, and what that holds back is told by a later line, by
// the writer's rounds or by LogHeldBack. Lines lost to a full queue or a failed write are counted,
// and told once a write works. mQueue and mLimits are never held together.
typedef unsigned long long Count; /* for printf */

/* Bytes queued past which a line is lost: a thousand lines and more,
 * which a working output takes at once. */
const size_t kQueueLimit = 256 << 10;
/* The writer's round when nothing comes: held-back lines are told, and a
 * failed output tried again, at most this late. */
const int kRoundMs = 1000;

// Indexed by LogLevel, as kKindNames below is by LogKind, so the order must follow the enums.
const char *const kLevels[] = {"info", "warn", "error"};
const char *const kKindNames[kLogKinds] = {"allow", "limit", "bad-bytes", "accept-failed",
                                           "no-peer-address"};

/* Where the lines go: a descriptor, closed with the last holder unless it
 * is the error stream's. */
struct LogOutput {
    // The error stream unless a file is put in, so a log never opened still has somewhere to
    // write.
    int iFd = 2;
    ~LogOutput()
    {
        if (iFd != 2)
            (void)close(iFd);
    }
};

/* The log's state, made at first use and never destroyed: the writer is
 * never joined, and a line logged while the process exits finds it. */
struct LogState {
    std::mutex mQueue; /* guards the members up to the limiters */
    // cvWork wakes the writer, cvIdle those waiting in FlushLog.
    std::condition_variable cvWork, cvIdle;
    std::string sQueued;
    uint64_t ulQueuedLines = 0;
    bool bWriting = false;     /* the writer holds a batch */
    bool bLastFailed = false;  /* the last write failed: retried each round */
    uint64_t ulUntold = 0;     /* lines lost and not yet told */
    std::string sLostWhy;      /* why the first of them was */
    // Shared with the writer for the length of a batch: OpenLog and ReopenLog can replace it
    // meanwhile, and the old descriptor is closed only when the writer lets go.
    std::shared_ptr<LogOutput> pstOut = std::make_shared<LogOutput>();
    std::string sPath;
    bool bStarted = false;
    // Atomic because Log reads it before it takes mQueue.
    std::atomic<bool> bJson{false};
    std::mutex mLimits; /* guards the limiters */
    LineLimiter astLimits[kLogKinds] = {
        {kPeerLineBurst, kPeerLinesPerSec}, {kPeerLineBurst, kPeerLinesPerSec},
        {kPeerLineBurst, kPeerLinesPerSec}, {kPeerLineBurst, kPeerLinesPerSec},
        {kPeerLineBurst, kPeerLinesPerSec}};
};

LogState &State()
{
    // The language makes this initialisation happen once, even when two threads log first at the
    // same time.
    static LogState *pstState = new LogState;
    return *pstState;
}

std::string UtcNow()
{
    struct timeval stNow;
    gettimeofday(&stNow, nullptr);
    struct tm stTm;
    const time_t tSec = stNow.tv_sec;
    gmtime_r(&tSec, &stTm);
    char acTime[96];
    snprintf(acTime, sizeof acTime, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", stTm.tm_year + 1900,
             stTm.tm_mon + 1, stTm.tm_mday, stTm.tm_hour, stTm.tm_min, stTm.tm_sec,
             (long)stNow.tv_usec);
    return acTime;
}

// The text form carries only time, level, token and message; the event and the fields appear in
// JSON alone, so sMsg has to say by itself what matters.
std::string LineOf(bool bJson, LogLevel eLevel, const std::string &sToken, const char *pzEvent,
                   const std::string &sMsg, std::initializer_list<LogField> aFields)
{
    const std::string sTime = UtcNow();
    if (!bJson)
        return sTime + " " + kLevels[eLevel] + " " + (sToken.empty() ? "-" : TextEscaped(sToken)) +
               " relay: " + TextEscaped(sMsg) + "\n";
    std::string sLine = "{\"time\":" + JsonQuoted(sTime) + ",\"level\":" + JsonQuoted(kLevels[eLevel]) +
                        ",\"token\":" + (sToken.empty() ? std::string("null") : JsonQuoted(sToken)) +
                        ",\"event\":" + JsonQuoted(pzEvent) + ",\"msg\":" + JsonQuoted(sMsg);
    // A number goes in unquoted, so its sValue must already be a valid JSON number.
    for (const LogField &stField : aFields)
        sLine += "," + JsonQuoted(stField.pzKey) + ":" +
                 (stField.bNumber ? stField.sValue : JsonQuoted(stField.sValue));
    sLine += "}\n";
    return sLine;
}

/* The whole of ulLen bytes, or false with *pulDone the bytes written and
 * *piErrno why not. */
bool WriteAll(int iFd, const char *pcData, size_t ulLen, size_t *pulDone, int *piErrno)
{
    size_t ulDone = 0;
    // write may take fewer bytes than offered, to a pipe for one, so the loop goes on from where
    // it stopped.
    while (ulDone < ulLen) {
        const ssize_t lRc = write(iFd, pcData + ulDone, ulLen - ulDone);
        if (lRc < 0 && errno == EINTR)
            continue;
        // A write that takes nothing and sets no error is reported as EIO; going round again could
        // spin for ever.
        if (lRc <= 0) {
            *pulDone = ulDone;
            *piErrno = lRc < 0 ? errno : EIO;
            return false;
        }
        ulDone += (size_t)lRc;
    }
    *pulDone = ulDone;
    return true;
}

/* Lines lost: counted at once, told when a write works again.  Under
 * mQueue. */
void Lost(LogState &stLog, uint64_t ulLines, const std::string &sWhy)
{
    if (ulLines == 0)
        return;
    CountLogLost(ulLines);
    // The reason kept is that of the first loss since the count was last 0; later ones only add to
    // the number.
    if (stLog.ulUntold == 0)
        stLog.sLostWhy = sWhy;
    stLog.ulUntold += ulLines;
}

/* The lines held back by the limiters for iAfterMs or more, each kind's
 * told. */
void TellHeld(int iAfterMs = kRoundMs)
{
    LogState &stLog = State();
    uint64_t aulHeld[kLogKinds] = {};
    {
        // The counts are taken under mLimits and told after it is released, as Log takes mQueue.
        std::lock_guard<std::mutex> stLock(stLog.mLimits);
        for (int i = 0; i < kLogKinds; ++i)
            aulHeld[i] = stLog.astLimits[i].Held(NowMs(), iAfterMs);
    }
    for (int i = 0; i < kLogKinds; ++i)
        if (aulHeld[i] != 0)
            Log(kWarn, "", "held-back",
                std::to_string((Count)aulHeld[i]) + " more like this (" + kKindNames[i] +
                    ") held back by the log's limit",
                {Str("kind", kKindNames[i]), Num("more", (Count)aulHeld[i])});
}

/* The writer: takes the whole queue, and writes it outside the lock, the
 * line that tells of lost lines first. */
void WriteQueued()
{
    LogState &stLog = State();
    std::string sBatch;
    std::unique_lock<std::mutex> stLock(stLog.mQueue);
    for (;;) {
        // Lines queued wake the writer at once. Lost lines alone do so only if the last write
        // worked; after a failure they wait for the round to run out, which keeps a broken output
        // from being tried without pause. A round that times out goes on below with an empty
        // queue, so TellHeld still gets its turn.
        stLog.cvWork.wait_for(stLock, std::chrono::milliseconds(kRoundMs), [&] {
            return !stLog.sQueued.empty() || (stLog.ulUntold != 0 && !stLog.bLastFailed);
        });
        // sBatch is empty here, so the swap empties the queue without copying a byte under the
        // lock.
        sBatch.swap(stLog.sQueued);
        const uint64_t ulLines = stLog.ulQueuedLines;
        stLog.ulQueuedLines = 0;
        const uint64_t ulUntold = stLog.ulUntold;
        const std::string sWhy = stLog.sLostWhy;
        std::shared_ptr<LogOutput> pstOut = stLog.pstOut;
        const bool bJson = stLog.bJson.load();
        // The queue is empty from here on while its lines are not yet written; this flag keeps
        // FlushLog from taking that for done.
        stLog.bWriting = true;
        stLock.unlock();

        bool bOk = true, bTold = false;
        size_t ulDone = 0;
        int iErrno = 0;
        if (ulUntold != 0) {
            const std::string sTell =
                LineOf(bJson, kWarn, "", "lines-lost",
                       std::to_string((Count)ulUntold) + " log lines lost: " + sWhy,
                       {Num("lost", (Count)ulUntold), Str("why", sWhy)});
            // If this line fails, the batch is not tried at all, and ulDone then counts bytes of
            // this line, not of the batch.
            bOk = bTold = WriteAll(pstOut->iFd, sTell.data(), sTell.size(), &ulDone, &iErrno);
        }
        uint64_t ulFailed = 0; /* lines of the batch not written whole */
        if (bOk && !sBatch.empty())
            bOk = WriteAll(pstOut->iFd, sBatch.data(), sBatch.size(), &ulDone, &iErrno);
        // With the telling line failed, every line of the batch is lost. Otherwise the newlines
        // from ulDone on are counted, a line cut in half included: of three lines of 10 bytes
        // stopped after 15, the newlines at 19 and 29 remain, so two are lost.
        if (!bOk)
            ulFailed = ulUntold != 0 && !bTold
                           ? ulLines
                           : (uint64_t)std::count(sBatch.begin() + (long)ulDone, sBatch.end(), '\n');
        sBatch.clear();
        // Let go before the lock is taken again, so that closing a replaced output holds up nobody
        // who logs.
        pstOut.reset();

        stLock.lock();
        stLog.bWriting = false;
        stLog.bLastFailed = !bOk;
        // Subtracted, not set to 0: Log may have lost more lines during the write, and those are
        // still to be told.
        if (bTold)
            stLog.ulUntold -= ulUntold;
        // Also reached after success, when ulFailed is 0 and Lost does nothing.
        Lost(stLog, ulFailed, std::string("the log's output failed (") + strerror(iErrno) + ")");
        stLog.cvIdle.notify_all();
        // TellHeld logs through Log, which locks mQueue; calling it with the lock held would
        // deadlock.
        stLock.unlock();
        TellHeld();
        stLock.lock();
    }
}

/* The writer started, once; under mQueue. */
void StartWriter(LogState &stLog)
{
    if (stLog.bStarted)
        return;
    stLog.bStarted = true;
    std::thread(WriteQueued).detach();
}

std::shared_ptr<LogOutput> OpenForAppend(const std::string &sPath, std::string *psWhy)
{
    // O_APPEND puts each write at the file's current end, also after another program has cut the
    // file short. O_CLOEXEC keeps the descriptor out of programs started later.
    const int iFd = open(sPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (iFd < 0) {
        *psWhy = sPath + ": " + strerror(errno);
        return nullptr;
    }
    std::shared_ptr<LogOutput> pstOut = std::make_shared<LogOutput>();
    pstOut->iFd = iFd;
    return pstOut;
}

/* The host's notes as lines of the log. */
void NoteToLog(const char *pzEvent, const char *pzText)
{
    // This event goes through its kind's limiter; the other notes are logged as errors without
    // one.
    if (strcmp(pzEvent, "no-peer-address") == 0)
        LogPeer(kPeerNoAddress, kWarn, "", pzEvent, pzText);
    else
        Log(kError, "", pzEvent, pzText);
}

} // namespace

bool OpenLog(const std::string &sPath, bool bJson, std::string *psWhy)
{
    std::shared_ptr<LogOutput> pstOut = std::make_shared<LogOutput>();
    // The file is opened before any state changes, so on failure the log goes on as it was. An
    // empty path keeps the error stream.
    if (!sPath.empty() && (pstOut = OpenForAppend(sPath, psWhy)) == nullptr)
        return false;
    LogState &stLog = State();
    {
        std::lock_guard<std::mutex> stLock(stLog.mQueue);
        stLog.pstOut = pstOut;
        stLog.sPath = sPath;
        stLog.bJson = bJson;
        StartWriter(stLog);
    }
    if (g_pfnHostNote != NoteToLog)
        g_pfnHostNote = NoteToLog;
    return true;
}

bool ReopenLog(std::string *psWhy)
{
    LogState &stLog = State();
    std::string sPath;
    {
        std::lock_guard<std::mutex> stLock(stLog.mQueue);
        // Copied out, so that the open, which may be slow, runs without the lock.
        sPath = stLog.sPath;
    }
    // The error stream has no path to open again, so there is nothing to do.
    if (sPath.empty())
        return true;
    std::shared_ptr<LogOutput> pstOut = OpenForAppend(sPath, psWhy);
    if (pstOut == nullptr)
        return false;
    std::lock_guard<std::mutex> stLock(stLog.mQueue);
    // A batch being written still goes to the old file; the next one goes to the new.
    stLog.pstOut = pstOut;
    return true;
}

void LogHeldBack()
{
    // With 0 ms there is no minimum age, unlike in the writer's rounds, which wait for kRoundMs.
    TellHeld(0);
}

bool FlushLog(int iWaitMs)
{
    LogState &stLog = State();
    std::unique_lock<std::mutex> stLock(stLog.mQueue);
    // Log starts the writer before it queues a line, so without a writer nothing can be waiting.
    if (!stLog.bStarted)
        return true;
    stLog.cvWork.notify_one();
    // False when iWaitMs runs out first. True says that the queue is empty and no batch is under
    // way, not that the lines arrived: a failed batch leaves the queue as well.
    return stLog.cvIdle.wait_for(stLock, std::chrono::milliseconds(iWaitMs), [&] {
        return stLog.sQueued.empty() && !stLog.bWriting;
    });
}

const char *LogKindName(LogKind eKind)
{
    return kKindNames[eKind];
}

LogField Num(const char *pzKey, double dValue)
{
    return {pzKey, JsonNumber(dValue), true};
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
    LogState &stLog = State();
    // Formed before the lock is taken, which keeps the time under mQueue short.
    const std::string sLine = LineOf(stLog.bJson.load(), eLevel, sToken, pzEvent, sMsg, aFields);
    std::lock_guard<std::mutex> stLock(stLog.mQueue);
    StartWriter(stLog);
    // Only the waiting lines count, not the batch the writer holds, so the two together can reach
    // about twice kQueueLimit. The new line is the one dropped; those queued before it stay.
    if (stLog.sQueued.size() + sLine.size() > kQueueLimit) {
        Lost(stLog, 1, "the log's queue was full (its output took nothing for a while)");
        return;
    }
    stLog.sQueued += sLine;
    ++stLog.ulQueuedLines;
    stLog.cvWork.notify_one();
}

void LogPeer(LogKind eKind, LogLevel eLevel, const std::string &sToken, const char *pzEvent,
             const std::string &sMsg, std::initializer_list<LogField> aFields)
{
    LogState &stLog = State();
    uint64_t ulHeld = 0;
    bool bTake;
    {
        std::lock_guard<std::mutex> stLock(stLog.mLimits);
        bTake = stLog.astLimits[eKind].Take(NowMs(), &ulHeld);
    }
    // What was held back is told first, ahead of the line that is let through now.
    if (ulHeld != 0)
        Log(kWarn, "", "held-back",
            std::to_string((Count)ulHeld) + " more like this (" + kKindNames[eKind] +
                ") held back by the log's limit",
            {Str("kind", kKindNames[eKind]), Num("more", (Count)ulHeld)});
    if (bTake)
        Log(eLevel, sToken, pzEvent, sMsg, aFields);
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

/* A connection that brought bytes that are no DRDA ends with a line of a
 * peer's doing: a flood of them is held to its kind's limit. */
void LogEnded(const RelayedConn &stConn)
{
    char acSec[32];
    snprintf(acSec, sizeof acSec, "%.3f", stConn.dSeconds);
    const RelayFlow &stUp = stConn.astWay[kToServer];
    const RelayFlow &stDown = stConn.astWay[kToRequester];
    const std::string sMsg = std::string("conn ended after ") + acSec + " s, from " + stConn.sPeer +
                             (stConn.sServer.empty() ? "" : " to " + stConn.sServer) + ": " +
                             TotalsText(stConn.astWay) + "; " + stConn.sEnd;
    // The array behind a named initializer_list lives as long as the list itself, so it can be
    // handed to either call below.
    const std::initializer_list<LogField> aFields = {
        Str("peer", stConn.sPeer), Str("server", stConn.sServer), Num("seconds", stConn.dSeconds),
        Str("end", EndCode(stConn.eEnd)),
        Num("dss_to_server", (Count)stUp.ulSegments), Num("bytes_to_server", (Count)stUp.ulBytes),
        Num("continued_to_server", (Count)stUp.ulContinued),
        Num("dss_to_requester", (Count)stDown.ulSegments),
        Num("bytes_to_requester", (Count)stDown.ulBytes),
        Num("continued_to_requester", (Count)stDown.ulContinued), Str("why", stConn.sEnd)};
    if (stConn.eEnd == kEndBadBytes)
        LogPeer(kPeerBadBytes, kInfo, stConn.sToken, "ended", sMsg, aFields);
    else
        Log(kInfo, stConn.sToken, "ended", sMsg, aFields);
}

void LogTexts(const std::string &sToken, const std::string &sWhat, QELINT32 iResult,
              const FailureTexts &stTexts)
{
    // The result is a number already in text, so its field is built by hand with bNumber set, and
    // JSON shows it unquoted.
    Log(kError, sToken, "failure",
        sWhat + " (result " + std::to_string((int)iResult) + "): \"" + stTexts.sMsg + "\" \"" +
            stTexts.sStep + "\"",
        {Str("what", sWhat), LogField{"result", std::to_string((int)iResult), true}, Str("text", stTexts.sMsg),
         Str("step", stTexts.sStep)});
}

bool IsPeerGone(const FailureTexts &stTexts)
{
    // The texts are compared whole, the two leading spaces of the step included, so a change of
    // wording where they are made would turn a departed peer into an ordinary failure here.
    if (stTexts.sMsg == "Connection reset by peer.")
        return stTexts.sStep == "  Recv" || stTexts.sStep == "  recv" ||
               stTexts.sStep == "  Send" || stTexts.sStep == "  send";
    return stTexts.sMsg == "send Returned 32." && stTexts.sStep == "  send"; /* EPIPE */
}
