/*
 * The relay's trace: one line for every DSS that crosses, naming what it
 * carries by DDM code point, never what is in it.
 *
 * A line:
 *
 *   TIME TOKEN WAY TYPE corr=N chain=C samecorr=S len=L cont=yes|no[ total=T pieces=P] OBJECTS
 *
 * TIME is UTC with microseconds; TOKEN the correlation token the module
 * gave the requester's connection; WAY "r>s" (requester to server) or
 * "s>r"; TYPE request, reply, object, communications, or the DSS type
 * in hex; C and S the chaining and same-correlator bits (1 or 0); L the
 * length of the DSS's first (or only) piece.  A continued DSS adds its
 * whole length and the number of its pieces.  OBJECTS are the DDM objects
 * of the DSS, each as NAME(0xCODE):LENGTH, LENGTH counting its data (the
 * header not); the command or reply message of a request or reply DSS is
 * followed by its parameters in brackets, the same way.  No value is
 * ever written: passwords, security tokens, SQL text and data all appear
 * as their lengths.
 */
#ifndef QHST_TRACE_H
#define QHST_TRACE_H

#include <stdint.h>
#include <stdio.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

/* The name of a DDM code point, or null for one this host does not know. */
const char *DdmName(uint16_t usCp);

/* What one DSS was, for its trace line. */
struct DssSeen {
    const char *pzToken = "";
    bool bToServer = true;
    const uint8_t *pcPiece = nullptr; /* the first (or only) piece, its header included */
    size_t ulPieceLen = 0;
    bool bContinued = false;
    uint64_t ulTotal = 0; /* all pieces, for a continued DSS */
    int iPieces = 1;
};

/* Appends the line (with its newline) for stDss to *psOut. */
void DescribeDss(const DssSeen &stDss, std::string *psOut);

/* The trace file: connections gather their lines and hand them over in
 * chunks; a writer thread of its own puts them in the file, so that no
 * relaying thread ever waits for the disk. */
class TraceFile {
  public:
    ~TraceFile();
    /* False, with the reason, when the file cannot be written. */
    bool Open(const std::string &sPath, std::string *psWhy);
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

    std::mutex mFile_;
    std::condition_variable cvWriter_; /* work for the writer */
    std::condition_variable cvRoom_;   /* room in the queue */
    std::string sQueued_;
    bool bFlush_ = false;
    bool bStop_ = false;
    std::atomic<bool> bOn_{false};
    FILE *pstFile_ = nullptr;
    std::thread tWriter_;
};

#endif /* QHST_TRACE_H */
