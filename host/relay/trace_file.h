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

/* The trace file: connections gather their lines and hand them over in
 * chunks; a writer thread of its own puts them in the file, so that no
 * relaying thread ever waits for the disk. */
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
    /* Queues a chunk of whole lines.  Waits only when the writer is far
     * behind. */
    void Write(const std::string &sChunk);
    /* Asks the writer to put what is queued in the file now. */
    void Flush();
    /* Writes everything queued, then closes the file. */
    void Close();

  private:
    void WriteQueued();

    std::mutex mFile_;  /* guards the queue and the flags */
    std::mutex mWrite_; /* guards pstFile_ while the writer writes */
    std::string sPath_;
    std::condition_variable cvWriter_; /* work for the writer */
    std::condition_variable cvRoom_;   /* room in the queue */
    std::string sQueued_;
    bool bFlush_ = false;
    bool bStop_ = false;
    std::atomic<bool> bOn_{false};
    FILE *pstFile_ = nullptr;
    std::thread tWriter_;
};

#endif /* QHST_RELAY_TRACE_FILE_H */
