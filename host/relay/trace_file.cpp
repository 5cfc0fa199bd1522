/*
 * The trace file and its writer thread.
 */
#include "trace_file.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <chrono>

namespace {

const size_t kWriteBatch = 1 << 20;  /* queued bytes that wake the writer at once */
const size_t kQueueLimit = 64 << 20; /* queued bytes past which connections wait */
const int kWriteEveryMs = 200;       /* the writer's round when little is queued */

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
    bStop_ = false;
    tWriter_ = std::thread(&TraceFile::WriteQueued, this);
    bOn_ = true;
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
    std::lock_guard<std::mutex> stLock(mWrite_);
    fclose(pstFile_);
    pstFile_ = pstNew;
    return true;
}

void TraceFile::Write(const std::string &sChunk)
{
    std::unique_lock<std::mutex> stLock(mFile_);
    cvRoom_.wait(stLock, [&] { return sQueued_.size() < kQueueLimit || bStop_; });
    sQueued_.append(sChunk);
    if (sQueued_.size() >= kWriteBatch)
        cvWriter_.notify_one();
}

void TraceFile::Flush()
{
    std::lock_guard<std::mutex> stLock(mFile_);
    bFlush_ = true;
    cvWriter_.notify_one();
}

/* The writer: takes the whole queue and writes it outside the lock, then
 * hands the file's buffer to the system, so a reader of the file sees
 * every line at most one round late. */
void TraceFile::WriteQueued()
{
    std::string sOut;
    std::unique_lock<std::mutex> stLock(mFile_);
    for (;;) {
        cvWriter_.wait_for(stLock, std::chrono::milliseconds(kWriteEveryMs),
                           [&] { return bStop_ || bFlush_ || sQueued_.size() >= kWriteBatch; });
        const bool bLast = bStop_;
        bFlush_ = false;
        sOut.swap(sQueued_);
        cvRoom_.notify_all();
        stLock.unlock();
        if (!sOut.empty()) {
            std::lock_guard<std::mutex> stFile(mWrite_);
            fwrite(sOut.data(), 1, sOut.size(), pstFile_);
            fflush(pstFile_);
            sOut.clear();
        }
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
        cvRoom_.notify_all();
    }
    tWriter_.join();
    fclose(pstFile_);
    pstFile_ = nullptr;
}
