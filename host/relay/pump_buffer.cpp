/*
 * The pumps' receive buffers.
 */
#include "pump_buffer.h"

#include <sys/mman.h>

BufferPool::BufferPool(size_t ulSize, size_t ulKeep) : ulSize_(ulSize), ulKeep_(ulKeep)
{
    apKept_.reserve(ulKeep);
}

BufferPool::~BufferPool()
{
    for (uint8_t *pcBuf : apKept_)
        (void)munmap(pcBuf, ulSize_);
}

uint8_t *BufferPool::Take()
{
    {
        std::lock_guard<std::mutex> stLock(mLock_);
        ++ulInUse_;
        if (!apKept_.empty()) {
            uint8_t *pcBuf = apKept_.back();
            apKept_.pop_back();
            return pcBuf;
        }
    }
    void *pvBuf = mmap(nullptr, ulSize_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pvBuf != MAP_FAILED)
        return static_cast<uint8_t *>(pvBuf);
    std::lock_guard<std::mutex> stLock(mLock_);
    --ulInUse_;
    return nullptr;
}

void BufferPool::Give(uint8_t *pcBuf)
{
    if (pcBuf == nullptr)
        return;
    {
        std::lock_guard<std::mutex> stLock(mLock_);
        --ulInUse_;
        if (apKept_.size() < ulKeep_) {
            apKept_.push_back(pcBuf);
            return;
        }
    }
    (void)munmap(pcBuf, ulSize_);
}

size_t BufferPool::InUse() const
{
    std::lock_guard<std::mutex> stLock(mLock_);
    return ulInUse_;
}
