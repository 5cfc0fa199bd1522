/*
 * Listeners a relay is given instead of making them, and the relay that
 * takes over from a running one.
 *
 * Given at the start: the service manager's socket activation passes
 * listening sockets from descriptor 3 on, with LISTEN_FDS (how many),
 * LISTEN_PID (the process they are for: any other ignores them) and, when
 * they are named, LISTEN_FDNAMES (names split by colons).  The one named
 * "metrics" is the metrics endpoint's; the other one, whatever its name,
 * is the requesters'.  A successor is given them the same way by the
 * relay it succeeds, with QELHOST_RELAY_READY_FD naming the pipe on which
 * it says that it accepts.
 *
 * The hand-over: the running relay starts the program file it was started
 * from, read again by its path (an upgraded package's is the new one),
 * with the same arguments; the successor accepts on the same listeners
 * and writes one byte on the pipe.  Only then does the predecessor tell
 * the service manager that the successor is its main process now (only
 * the main process is listened to), stop accepting (without shutting the
 * shared listeners down) and drain.  A successor
 * that exits, closes the pipe or stays silent for kSuccessorWaitMs is
 * ended, and the predecessor goes on serving.
 */
#ifndef QHST_RELAY_LISTEN_FDS_H
#define QHST_RELAY_LISTEN_FDS_H

#include <sys/types.h>

#include <string>
#include <vector>

/* What the start of this process was given; -1: nothing. */
struct InheritedFds {
    int iRelay = -1;   /* the requesters' listener */
    int iMetrics = -1; /* the metrics endpoint's listener */
    int iReady = -1;   /* the predecessor's pipe: this relay is a successor */
};

/* Reads the environment and removes the variables from it, so that
 * nothing this process starts takes them as its own.  false, with the
 * reason, when they name descriptors that are not there or not
 * listening, or two for the requesters. */
bool TakeInheritedFds(InheritedFds *pstFds, std::string *psWhy);

/* The port a listening socket is bound to, or 0. */
int ListenerPortOf(int iFd);

/* The predecessor told that this relay accepts; the pipe closed. */
void TellPredecessor(int *piReadyFd);

/* Tells the service manager sState ("READY=1", ...) when it asked to be
 * told, by a datagram to $NOTIFY_SOCKET; true when it was told or did not
 * ask. */
bool NotifyServiceManager(const std::string &sState);

/* The program file this process runs, and its arguments, as they were at
 * the start: read from /proc at the start, so that a file replaced later
 * is the one started again. */
struct ProgramLine {
    std::string sPath;
    std::vector<std::string> aArgs; /* argv[0] first */
};
bool ReadProgramLine(ProgramLine *pstLine, std::string *psWhy);

class Successor {
  public:
    enum State { kNone, kWaiting, kAccepting, kFailed };
    static const int kSuccessorWaitMs = 15000;

    Successor() = default;
    ~Successor();
    Successor(const Successor &) = delete;
    Successor &operator=(const Successor &) = delete;

    /* Starts stLine with the requesters' listener and, unless it is -1,
     * the metrics listener; false, with the reason, when it could not be
     * started. */
    bool Start(const ProgramLine &stLine, int iRelayFd, int iMetricsFd, std::string *psWhy);
    /* Without waiting: kWaiting until it tells that it accepts
     * (kAccepting) or fails (kFailed, with *psWhy; it has been ended and
     * reaped, and a new one may be started). */
    State Poll(std::string *psWhy);
    State Current() const { return eState_; }
    pid_t Pid() const { return iPid_; }

  private:
    void Reap(const std::string &sWhy, std::string *psWhy);

    pid_t iPid_ = -1;
    int iReadyFd_ = -1;
    double dDeadlineMs_ = 0;
    State eState_ = kNone;
};

#endif /* QHST_RELAY_LISTEN_FDS_H */
