/*
 * The relay's trace file: the lines of every DSS that crosses (their form
 * is in dss_describe.h), written by a thread of the file's own.
 */
#ifndef QHST_RELAY_TRACE_FILE_H
#define QHST_RELAY_TRACE_FILE_H

#include <stdint.h>
#include <stdio.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "log_text.h"

/* The trace file: connections gather their lines and hand them over in
 * chunks; a writer thread of its own puts them in the file, so that no
 * relaying thread ever waits for the disk.  Nothing that hands lines
 * over waits: a chunk that finds the queue full is lost and counted
 * (TraceLinesLost, kTraceQueueFull), and told in the log about once a
 * second.  The file may hold at most a set number of bytes (what it
 * held when opened counted): the chunk that would pass it is cut at
 * its last whole line within it, and the trace stops with a line in the
 * log, until a reopen finds a file with room. */
class TraceFile {
  public:
    ~TraceFile();
    /* Appends to the file; false, with the reason, when it cannot be
     * written. */
    bool Open(const std::string &sPath, std::string *psWhy);
    /* Opens the file again under its name (after a rotation): the lines
     * from now on go to the new file.  False with the reason, the old
     * file kept. */
    bool Reopen(std::string *psWhy);
    bool On() const { return bOn_.load(std::memory_order_relaxed); }
    /* The most bytes the file may hold (0: no bound), set before Open. */
    void SetMaxSize(uint64_t ulMaxBytes) { ulMaxBytes_ = ulMaxBytes; }
    /* Whether a line of ulLineBytes may be traced for a direction of a
     * connection that has moved ulConnBytesMoved bytes and traced
     * *pulConnTraced (log_text.h, TraceAllowed): the line's bytes are
     * added when it may; a line refused is counted as lost. */
    bool Allow(uint64_t ulConnBytesMoved, uint64_t *pulConnTraced, size_t ulLineBytes)
    {
        return TraceAllowed(ulConnBytesMoved, pulConnTraced, ulLineBytes);
    }
    /* Queues a chunk of whole lines; never waits. */
    void Write(const std::string &sChunk);
    /* Asks the writer to put what is queued in the file now. */
    void Flush();
    /* Writes everything queued, then closes the file. */
    void Close();

  private:
    void WriteQueued();
    /* Whether the file's bytes (ulHeld_) leave room; false stops the
     * trace.  Under mFile_. */
    bool HasRoom();
    void TellStopped();

    std::mutex mFile_;  /* guards the queue and the flags */
    std::mutex mWrite_; /* guards pstFile_ while the writer writes */
    std::string sPath_;
    std::condition_variable cvWriter_; /* work for the writer */
    std::string sQueued_;
    uint64_t ulMaxBytes_ = 0;
    uint64_t ulHeld_ = 0;        /* bytes in the file and queued for it */
    bool bFull_ = false;         /* the file is at its most: no trace */
    uint64_t ulUntoldLines_ = 0; /* lost to a full queue, not yet told */
    uint64_t ulUntoldBytes_ = 0;
    bool bFlush_ = false;
    bool bStop_ = false;
    std::atomic<bool> bOn_{false};
    FILE *pstFile_ = nullptr;
    std::thread tWriter_;
};

#endif /* QHST_RELAY_TRACE_FILE_H */
