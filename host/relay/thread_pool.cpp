/*
 * The pool of parked threads.
 */
#include "thread_pool.h"

#include <errno.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <new>

// Hands tasks to detached threads that park between them. Take pops a parked worker or makes a
// thread, and the caller must follow it with either Run or Give. Serve is each thread's loop: it
// waits on its worker's own condition, runs the task unlocked, then parks or ends. One mutex
// guards the parked list, the thread count and the workers' fields. A thread frees its own worker
// and counts itself out last, which is what the destructor waits for.
struct ThreadPool::Worker {
    ThreadPool *pstPool = nullptr;
    std::condition_variable cvTask; /* a task, or the end, for this thread alone */
    TaskFn pfnTask = nullptr;
    void *pvArg = nullptr;
    bool bEnd = false;
};

ThreadPool::ThreadPool(size_t ulStack, size_t ulKeepParked, int iParkedSec, EndFn pfnEnd)
    : ulStack_(ulStack), ulKeepParked_(ulKeepParked), iParkedSec_(iParkedSec), pfnEnd_(pfnEnd)
{
}

ThreadPool::~ThreadPool()
{
    std::unique_lock<std::mutex> stLock(mLock_);
    bClosing_ = true;
    // Only parked threads are woken here; one still in a task sees bClosing_ when the task
    // returns.
    for (Worker *pstWorker : apParked_) {
        pstWorker->bEnd = true;
        pstWorker->cvTask.notify_one();
    }
    apParked_.clear();
    // The wait gives up the lock, which the ending threads need to count themselves out.
    cvGone_.wait(stLock, [this] { return ulThreads_ == 0; });
}

ThreadPool::Worker *ThreadPool::Take(int *piError)
{
    {
        std::lock_guard<std::mutex> stLock(mLock_);
        if (!apParked_.empty()) {
            // The last parked is taken first, so under light load the longer parked ones reach
            // their time-out and end.
            Worker *pstWorker = apParked_.back();
            apParked_.pop_back();
            return pstWorker;
        }
        ++ulThreads_; /* counted before it runs, so that the end waits for it */
    }
    Worker *pstWorker = new (std::nothrow) Worker;
    // Stands as the error when the worker itself could not be allocated.
    int iRc = ENOMEM;
    if (pstWorker != nullptr) {
        pstWorker->pstPool = this;
        pthread_attr_t stAttr;
        pthread_attr_init(&stAttr);
        pthread_attr_setstacksize(&stAttr, ulStack_);
        // No one joins these threads; ulThreads_ and cvGone_ do that work.
        pthread_attr_setdetachstate(&stAttr, PTHREAD_CREATE_DETACHED);
        pthread_t tThread;
        iRc = pthread_create(&tThread, &stAttr, Main, pstWorker);
        pthread_attr_destroy(&stAttr);
    }
    if (iRc == 0)
        return pstWorker;
    // No thread was started, so the worker still belongs to this call; it may be null.
    delete pstWorker;
    std::lock_guard<std::mutex> stLock(mLock_);
    --ulThreads_;
    cvGone_.notify_all();
    *piError = iRc;
    return nullptr;
}

void ThreadPool::Run(Worker *pstWorker, TaskFn pfnTask, void *pvArg)
{
    std::lock_guard<std::mutex> stLock(mLock_);
    // A new thread may not have reached its wait yet. The task is stored under the lock and tested
    // before waiting, so it is not missed.
    pstWorker->pfnTask = pfnTask;
    pstWorker->pvArg = pvArg;
    pstWorker->cvTask.notify_one();
}

void ThreadPool::Give(Worker *pstWorker)
{
    std::lock_guard<std::mutex> stLock(mLock_);
    if (!bClosing_ && apParked_.size() < ulKeepParked_) {
        apParked_.push_back(pstWorker);
        return;
    }
    pstWorker->bEnd = true;
    pstWorker->cvTask.notify_one();
}

size_t ThreadPool::Threads() const
{
    std::lock_guard<std::mutex> stLock(mLock_);
    return ulThreads_;
}

size_t ThreadPool::Parked() const
{
    std::lock_guard<std::mutex> stLock(mLock_);
    return apParked_.size();
}

void *ThreadPool::Main(void *pvWorker)
{
    Worker *pstWorker = static_cast<Worker *>(pvWorker);
    pstWorker->pstPool->Serve(pstWorker);
    return nullptr;
}

/* A task, then parked until the next or the end; the last touch of the
 * pool is the count under its lock, so the pool may go once it is 0. */
void ThreadPool::Serve(Worker *pstWorker)
{
    std::unique_lock<std::mutex> stLock(mLock_);
    for (;;) {
        if (!pstWorker->cvTask.wait_for(stLock, std::chrono::seconds(iParkedSec_),
                                        [pstWorker] { return pstWorker->pfnTask || pstWorker->bEnd; })) {
            /* Parked that long: it ends, unless it was taken meanwhile
             * and its task is on the way. */
            auto itSelf = std::find(apParked_.begin(), apParked_.end(), pstWorker);
            // Absent from the list means Take has handed it out: it waits another period for Run
            // or Give.
            if (itSelf == apParked_.end())
                continue;
            apParked_.erase(itSelf);
            break;
        }
        if (pstWorker->pfnTask == nullptr)
            break;
        const TaskFn pfnTask = pstWorker->pfnTask;
        void *pvArg = pstWorker->pvArg;
        // Cleared before the task runs, or the next wait would return at once and run it again.
        pstWorker->pfnTask = nullptr;
        stLock.unlock();
        pfnTask(pvArg);
        stLock.lock();
        if (bClosing_ || apParked_.size() >= ulKeepParked_)
            break;
        apParked_.push_back(pstWorker);
    }
    delete pstWorker;
    // Called unlocked, but while the thread is still counted, so the pool outlives the call.
    if (pfnEnd_ != nullptr) {
        stLock.unlock();
        pfnEnd_();
        stLock.lock();
    }
    --ulThreads_;
    cvGone_.notify_all();
}
