/*
 * Worker threads of the sample host that all wait in QSckAccpt on one
 * endpoint (one SckProtoEnv, and so one listening socket) and hand every
 * connection they get to the serving command's own Handle.  The echo
 * server and the relay are both built on it.
 *
 * Stopping: the module leaves it to the host to wake threads that wait in
 * accept or in a receive.  The pool shuts the listening socket down (on
 * Linux every accept waiting on it then fails) and every socket a worker
 * has registered with Track (its receive then sees the end of the
 * stream); the workers take the failures that follow as their signal to
 * end.
 *
 * A listener that other processes hold too (one the service manager made
 * and keeps, or one handed to a successor) is never shut down: that would
 * end it for all of them, and connects queued on it would be reset.  The
 * pool then wakes its own workers in accept with a signal (kWakeSignal,
 * whose handler does nothing and restarts nothing), again and again until
 * each has seen that it is to stop, and only closes its own descriptor.
 */
#ifndef QHST_POOL_H
#define QHST_POOL_H

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qhst_mod.h"

class AcceptPool {
  public:
    /* sPort: a number or a service; "0": the system picks a free port. */
    AcceptPool(const std::string &sPort, int iWorkers);
    /* A derived pool calls Stop and Join in its own destructor, so that no
     * worker is still in Handle while its members go. */
    virtual ~AcceptPool();
    AcceptPool(const AcceptPool &) = delete;
    AcceptPool &operator=(const AcceptPool &) = delete;

    /* Accepts through iFd, a listening socket the process already holds
     * (given at its start), instead of making one: the module finds the
     * endpoint's record filled and accepts on it.  Called before Start;
     * the listener is taken as shared (ShareListener).  false, with the
     * reason, when iFd is no listening TCP socket. */
    bool UseListener(int iFd, std::string *psWhy);
    /* From now on the listener is shared with another process: a stop
     * wakes the workers without shutting it down. */
    void ShareListener();
    /* The listening socket's descriptor, or -1 while there is none. */
    int ListenerFd();
    /* Starts the workers and waits until the listener exists.  The port
     * it listens on, or 0 when making it failed (the texts are printed). */
    int Start();
    /* Starts the workers only; the caller waits for ListenerPort. */
    void StartWorkers();
    /* The port the endpoint listens on, or 0 while it has no listener. */
    int ListenerPort();
    /* Wakes every worker, in accept or in a connection; they end. */
    void Stop();
    /* Wakes the workers in accept only: no new connection is taken, those
     * being served go on.  On a shared listener it returns once every
     * worker has left accept (at most kLeaveAcceptMs), and a connection a
     * worker took meanwhile is served, not refused: another process may
     * be waiting for it on the same queue. */
    void StopAccepting();
    /* Waits for the workers, then releases the endpoint's listener. */
    void Join();
    /* The signal that wakes a worker in accept on a shared listener. */
    static int WakeSignal();
    static const int kLeaveAcceptMs = 3000;
    /* Whether a worker stopped the pool because QSckAccpt failed. */
    bool Failed() const { return bFailed_; }

  protected:
    /* One accepted connection that has its token; the pool releases it
     * when this returns.  A Handle that keeps the connection beyond that
     * moves the records out and leaves them zeroed (releasing a zeroed
     * record does nothing). */
    virtual void Handle(HostConn *pstHost) = 0;
    /* Registers a socket so that a stop can wake its worker; false when
     * the pool is already stopping. */
    bool Track(QSOCKET tSocket);
    /* Before the socket is released, so that a stop never shuts down a
     * descriptor that has been closed and reused. */
    void Untrack(QSOCKET tSocket);
    bool Stopping() const { return bStopping_; }
    /* A QSckAccpt that failed while the pool was not stopping, its texts
     * still in pstConn: true to accept again (the listener stays open
     * after a failed accept), false to stop the pool with the failure
     * printed, which is what the pool does unless told otherwise. */
    virtual bool KeepAccepting(SckConnEnv *pstConn);

  private:
    int WaitForListener();
    void WakeAll();
    void WakeAccepting();
    void Work();
    void Fail(SckConnEnv *pstConn, QELINT32 iResult);

    const std::string sPort_;
    const int iWorkers_;
    SckProtoEnv stProto_{}; /* shared by all workers, read under the master section */
    std::vector<std::thread> aWorkers_;
    std::atomic<bool> bStopping_{false};
    std::atomic<bool> bShared_{false};   /* the listener is not the pool's alone */
    std::atomic<bool> bNoAccept_{false}; /* a shared listener's workers leave accept */
    std::mutex mAccepting_;              /* guards aAccepting_ */
    std::vector<pthread_t> aAccepting_;  /* workers in QSckAccpt, or about to be */
    std::atomic<bool> bFailed_{false};
    std::atomic<int> iRunning_{0}; /* workers not yet ended */
    std::mutex mLive_;             /* guards aLive_ */
    std::vector<QSOCKET> aLive_;   /* sockets of the connections being served */
};

#endif /* QHST_POOL_H */
