/*
 * Threads for the relay's connections, parked between tasks: a
 * connection takes one (a parked thread, or a new one when none is
 * parked), hands it a task, and the thread parks again when the task
 * returns.  In steady state no thread is made and no stack mapped per
 * connection.  At most a fixed number stay parked, each for a few
 * seconds; a thread finishing a task beyond that number ends, and so
 * does one parked for longer, so the stacks of a crowd that has gone are
 * given back, and an idle relay holds no thread of this pool.  Threads are taken before they are needed, so that a
 * connection knows it has its threads before it commits to anything
 * (the server's connect), and a failure to make one is told to the
 * requester instead of cutting a session in two.
 */
#ifndef QHST_RELAY_THREAD_POOL_H
#define QHST_RELAY_THREAD_POOL_H

#include <stddef.h>

#include <condition_variable>
#include <mutex>
#include <vector>

class ThreadPool {
  public:
    struct Worker;
    typedef void (*TaskFn)(void *pvArg);

    /* What a thread calls as it ends, before the pool lets it go: the
     * per-thread state of libraries its tasks used (OpenSSL's), freed
     * while the process surely still runs.  A detached thread's own
     * exit handlers may run after the pool, and the process, are gone. */
    typedef void (*EndFn)();

    /* Threads of ulStack bytes of stack; at most ulKeepParked parked,
     * each at most iParkedSec; pfnEnd (null: none) as each ends. */
    ThreadPool(size_t ulStack, size_t ulKeepParked, int iParkedSec, EndFn pfnEnd = nullptr);
    /* Ends the parked threads and waits until every thread is out; the
     * caller has ended every task first. */
    ~ThreadPool();
    ThreadPool(const ThreadPool &) = delete;
    ThreadPool &operator=(const ThreadPool &) = delete;

    /* A thread for a task to come, or null with the error number in
     * *piError when none could be made. */
    Worker *Take(int *piError);
    /* Starts pfnTask(pvArg) on a thread from Take. */
    void Run(Worker *pstWorker, TaskFn pfnTask, void *pvArg);
    /* Gives back a thread from Take that will run no task. */
    void Give(Worker *pstWorker);

    /* Threads alive, and of those the parked ones. */
    size_t Threads() const;
    size_t Parked() const;

  private:
    static void *Main(void *pvWorker);
    void Serve(Worker *pstWorker);

    const size_t ulStack_, ulKeepParked_;
    const int iParkedSec_;
    const EndFn pfnEnd_;
    mutable std::mutex mLock_; /* guards everything below and each worker's task */
    std::condition_variable cvGone_;
    std::vector<Worker *> apParked_;
    size_t ulThreads_ = 0;
    bool bClosing_ = false;
};

#endif /* QHST_RELAY_THREAD_POOL_H */
