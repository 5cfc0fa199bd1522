/*
 * Receive buffers of the relay's pumps: a pump holds one only while a
 * DSS or chain is under way, and gives it back when its side is idle
 * between chains, so an idle connection holds none.  Each buffer is a
 * mapping of its own: its pages are resident only once written, and the
 * memory of a buffer freed goes straight back to the system instead of
 * staying in the allocator.  A few freed buffers are kept for the next
 * taker, so that a busy relay does not map and unmap one per chain.
 */
#ifndef QHST_RELAY_PUMP_BUFFER_H
#define QHST_RELAY_PUMP_BUFFER_H

#include <stddef.h>
#include <stdint.h>

#include <mutex>
#include <vector>

class BufferPool {
  public:
    BufferPool(size_t ulSize, size_t ulKeep);
    ~BufferPool();
    BufferPool(const BufferPool &) = delete;
    BufferPool &operator=(const BufferPool &) = delete;

    size_t Size() const { return ulSize_; }
    /* A buffer of Size() bytes, or null when the system has no memory. */
    uint8_t *Take();
    void Give(uint8_t *pcBuf);
    /* Buffers taken and not given back. */
    size_t InUse() const;

  private:
    const size_t ulSize_, ulKeep_;
    mutable std::mutex mLock_; /* guards the two below */
    std::vector<uint8_t *> apKept_;
    size_t ulInUse_ = 0;
};

#endif /* QHST_RELAY_PUMP_BUFFER_H */
