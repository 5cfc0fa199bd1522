/*
 * The trace file and its writer thread.
 */
#include "trace_file.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include "qhst_xfer.h"
#include "relay_log.h"

namespace {

typedef unsigned long long Count; /* for printf */

const size_t kWriteBatch = 1 << 20;  /* queued bytes that wake the writer at once */
const size_t kQueueLimit = 64 << 20; /* queued bytes past which a chunk is lost */
const int kWriteEveryMs = 200;       /* the writer's round when little is queued */
const int kTellLostMs = 1000;        /* between two lines that tell of lost trace */

/* The bytes a file holds, or 0. */
uint64_t SizeOf(FILE *pstFile)
{
    struct stat stStat;
    return fstat(fileno(pstFile), &stStat) == 0 ? (uint64_t)stStat.st_size : 0;
}

} // namespace

TraceFile::~TraceFile()
{
    Close();
}

bool TraceFile::Open(const std::string &sPath, std::string *psWhy)
{
    pstFile_ = fopen(sPath.c_str(), "a");
    if (pstFile_ == nullptr) {
        *psWhy = sPath + ": " + strerror(errno);
        return false;
    }
    sPath_ = sPath;
    setvbuf(pstFile_, nullptr, _IOFBF, 1 << 20);
    bool bRoom;
    {
        std::lock_guard<std::mutex> stLock(mFile_);
        ulHeld_ = SizeOf(pstFile_);
        bStop_ = false;
        bRoom = HasRoom();
    }
    tWriter_ = std::thread(&TraceFile::WriteQueued, this);
    bOn_ = bRoom;
    if (!bRoom)
        TellStopped();
    return true;
}

bool TraceFile::Reopen(std::string *psWhy)
{
    if (!tWriter_.joinable())
        return true;
    FILE *pstNew = fopen(sPath_.c_str(), "a");
    if (pstNew == nullptr) {
        *psWhy = sPath_ + ": " + strerror(errno);
        return false;
    }
    setvbuf(pstNew, nullptr, _IOFBF, 1 << 20);
    bool bWasFull, bRoom;
    {
        std::lock_guard<std::mutex> stFile(mWrite_);
        fclose(pstFile_);
        pstFile_ = pstNew;
        /* The queue goes to the new file: it counts with what that holds. */
        std::lock_guard<std::mutex> stLock(mFile_);
        bWasFull = bFull_;
        ulHeld_ = SizeOf(pstNew) + sQueued_.size();
        bRoom = HasRoom();
        bOn_ = bRoom;
    }
    if (bWasFull && bRoom)
        Log(kInfo, "", "trace-resumed", "trace on again in " + sPath_ + ", which has room",
            {Str("trace", sPath_)});
    else if (!bWasFull && !bRoom)
        TellStopped();
    return true;
}

bool TraceFile::HasRoom()
{
    bFull_ = ulMaxBytes_ != 0 && ulHeld_ >= ulMaxBytes_;
    return !bFull_;
}

void TraceFile::TellStopped()
{
    Log(kWarn, "", "trace-stopped",
        "trace stopped: " + sPath_ + " holds " + std::to_string((Count)ulMaxBytes_) +
            " bytes, the most --trace-max-size allows; a reload (SIGHUP) opens it again",
        {Str("trace", sPath_), Num("max_size", (Count)ulMaxBytes_)});
}

void TraceFile::Write(const std::string &sChunk)
{
    bool bStopped = false;
    {
        std::lock_guard<std::mutex> stLock(mFile_);
        if (bFull_)
            return;
        size_t ulTake = sChunk.size();
        if (ulMaxBytes_ != 0 && ulTake > ulMaxBytes_ - ulHeld_) {
            /* The whole lines that fit, and the trace stops. */
            const size_t ulRoom = (size_t)std::min<uint64_t>(ulMaxBytes_ - ulHeld_, ulTake);
            const size_t ulEnd = ulRoom == 0 ? std::string::npos : sChunk.rfind('\n', ulRoom - 1);
            ulTake = ulEnd == std::string::npos ? 0 : ulEnd + 1;
            bFull_ = bStopped = true;
            bOn_ = false;
        }
        if (sQueued_.size() + ulTake > kQueueLimit) {
            const uint64_t ulLines = (uint64_t)std::count(sChunk.begin(), sChunk.begin() + (long)ulTake, '\n');
            CountTraceLost(kTraceQueueFull, ulLines, ulTake);
            ulUntoldLines_ += ulLines;
            ulUntoldBytes_ += ulTake;
        } else {
            sQueued_.append(sChunk, 0, ulTake);
            ulHeld_ += ulTake;
            if (sQueued_.size() >= kWriteBatch || bStopped)
                cvWriter_.notify_one();
        }
    }
    if (bStopped)
        TellStopped();
}

void TraceFile::Flush()
{
    std::lock_guard<std::mutex> stLock(mFile_);
    bFlush_ = true;
    cvWriter_.notify_one();
}

/* The writer: takes the whole queue and writes it outside the lock, then
 * hands the file's buffer to the system, so a reader of the file sees
 * every line at most one round late.  Chunks lost meanwhile are told in
 * the log, at most once every kTellLostMs. */
void TraceFile::WriteQueued()
{
    std::string sOut;
    double dToldMs = 0;
    std::unique_lock<std::mutex> stLock(mFile_);
    for (;;) {
        cvWriter_.wait_for(stLock, std::chrono::milliseconds(kWriteEveryMs),
                           [&] { return bStop_ || bFlush_ || sQueued_.size() >= kWriteBatch; });
        const bool bLast = bStop_;
        bFlush_ = false;
        sOut.swap(sQueued_);
        uint64_t ulLostLines = 0, ulLostBytes = 0;
        if (ulUntoldLines_ != 0 && NowMs() >= dToldMs + kTellLostMs) {
            ulLostLines = ulUntoldLines_;
            ulLostBytes = ulUntoldBytes_;
            ulUntoldLines_ = ulUntoldBytes_ = 0;
            dToldMs = NowMs();
        }
        stLock.unlock();
        if (!sOut.empty()) {
            std::lock_guard<std::mutex> stFile(mWrite_);
            fwrite(sOut.data(), 1, sOut.size(), pstFile_);
            fflush(pstFile_);
            sOut.clear();
        }
        if (ulLostLines != 0)
            Log(kWarn, "", "trace-lost",
                std::to_string((Count)ulLostLines) + " trace lines (" + std::to_string((Count)ulLostBytes) +
                    " bytes) lost: the trace's writer was behind",
                {Num("lines", (Count)ulLostLines), Num("bytes", (Count)ulLostBytes)});
        stLock.lock();
        if (bLast && sQueued_.empty())
            return;
    }
}

void TraceFile::Close()
{
    if (!tWriter_.joinable())
        return;
    bOn_ = false;
    {
        std::lock_guard<std::mutex> stLock(mFile_);
        bStop_ = true;
        cvWriter_.notify_one();
    }
    tWriter_.join();
    fclose(pstFile_);
    pstFile_ = nullptr;
}
