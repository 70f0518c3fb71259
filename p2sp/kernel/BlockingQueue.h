// Bounded ring queue between engine threads: any number of producers, one consumer.
// A producer blocks while the ring is full, the consumer sleeps (with a time-out) while it is
// empty. Built on an in-process lock and two condition variables: an uncontended push or pop
// stays inside the process (a kernel object would cost a round trip to the system for every
// wait and every release). Items are copied by value into preallocated slots. The consumer
// may take every waiting item in one go (PopAll): one lock and one wake-up of the producers
// for the whole batch.
#pragma once

#include <windows.h>

#include <cstdint>
#include <new>
#include <vector>

struct BlockingQueueWatcher
{
    // op: 0 drain, 1 push, 2 pop
    virtual void Before(int op, const void* item) = 0;
    virtual void After(int op, const void* item) = 0;

protected:
    ~BlockingQueueWatcher() = default;
};

template <typename T>
class BlockingQueue
{
public:
    using ReleaseFn = void (*)(T& item, void* user);

    struct Options
    {
        ReleaseFn release = nullptr;
        void* user = nullptr;
        BlockingQueueWatcher* watcher = nullptr;
    };

    BlockingQueue()
    {
        InitializeCriticalSectionAndSpinCount(&lock_, kSpinCount);
        InitializeConditionVariable(&notEmpty_);
        InitializeConditionVariable(&notFull_);
    }
    BlockingQueue(const BlockingQueue&) = delete;
    BlockingQueue& operator=(const BlockingQueue&) = delete;
    virtual ~BlockingQueue()
    {
        Destroy();
        DeleteCriticalSection(&lock_);
    }

    // 1 on success, 0 on failure (capacity 0, already created, or the ring could not be
    // allocated); on failure the queue stays empty.
    int Create(uint32_t capacity, const Options& options = Options())
    {
        EnterCriticalSection(&lock_);
        if (capacity == 0 || ring_ != nullptr) {
            LeaveCriticalSection(&lock_);
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return 0;
        }
        T* ring = new (std::nothrow) T[static_cast<size_t>(capacity) + 1]();
        if (!ring) {
            LeaveCriticalSection(&lock_);
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return 0;
        }
        ring_ = ring;
        slotCount_ = capacity + 1;
        count_ = 0;
        readIndex_ = writeIndex_ = 0;
        options_ = options;
        // The gates are open for the queue's whole life; Destroy closes them, which ends
        // every wait still in progress.
        producerGate_ = consumerGate_ = pauseGate_ = true;
        LeaveCriticalSection(&lock_);
        return 1;
    }

    // Waits without limit for a free slot; false when the queue does not exist (any more).
    bool Push(const T& item) { return Put(item, false, INFINITE); }

    // As Push, but the item becomes the next one popped.
    bool PushFront(const T& item) { return Put(item, true, INFINITE); }

    // As Push, but waits at most timeoutMs; false on time-out (nothing stored).
    bool TryPush(const T& item, DWORD timeoutMs) { return Put(item, false, timeoutMs); }

    // Waits at most timeoutMs for an item; false on time-out or failure.
    bool Pop(T& out, DWORD timeoutMs)
    {
        EnterCriticalSection(&lock_);
        if (!WaitForItem(timeoutMs)) {
            LeaveCriticalSection(&lock_);
            return false;
        }
        Notify(true, 2, &ring_[readIndex_]);
        out = ring_[readIndex_];
        readIndex_ = Next(readIndex_);
        InterlockedDecrement(&count_);
        Notify(false, 2, &out);
        bool wake = waitingProducers_ != 0;
        LeaveCriticalSection(&lock_);
        if (wake)
            WakeConditionVariable(&notFull_);
        return true;
    }

    // Waits at most timeoutMs for the first item, then takes it and every other item waiting
    // (at most maxItems) under the same lock, in queue order, appended to out. Returns how
    // many were taken; 0 on time-out or failure.
    size_t PopAll(std::vector<T>& out, DWORD timeoutMs, size_t maxItems = SIZE_MAX)
    {
        if (maxItems == 0)
            return 0;
        EnterCriticalSection(&lock_);
        if (!WaitForItem(timeoutMs)) {
            LeaveCriticalSection(&lock_);
            return 0;
        }
        size_t taken = 0;
        do {
            Notify(true, 2, &ring_[readIndex_]);
            out.push_back(ring_[readIndex_]);
            readIndex_ = Next(readIndex_);
            InterlockedDecrement(&count_);
            Notify(false, 2, &out.back());
            ++taken;
        } while (taken < maxItems && readIndex_ != writeIndex_);
        bool wake = waitingProducers_ != 0;
        LeaveCriticalSection(&lock_);
        if (wake) {
            if (taken == 1)
                WakeConditionVariable(&notFull_);
            else
                WakeAllConditionVariable(&notFull_);
        }
        return taken;
    }

    // Discards every queued item (through the release callback, if any). 0 when the lock
    // could not be had within timeoutMs; nothing is changed then.
    int Drain(DWORD timeoutMs)
    {
        if (!ring_)
            return 0;
        if (!LockWithin(timeoutMs))
            return 0;
        if (!ring_) {
            LeaveCriticalSection(&lock_);
            return 0;
        }
        DiscardAll();
        bool wake = waitingProducers_ != 0;
        LeaveCriticalSection(&lock_);
        if (wake)
            WakeAllConditionVariable(&notFull_);
        return 1;
    }

    // Number of queued items; read without the lock, as a load figure.
    long Count() const { return count_; }
    uint32_t Capacity() const { return slotCount_ ? slotCount_ - 1 : 0; }
    bool IsCreated() const { return ring_ != nullptr; }

    // Slot numbers, for tests of the ring itself.
    uint32_t ReadIndex() const { return readIndex_; }
    uint32_t WriteIndex() const { return writeIndex_; }

    void Destroy()
    {
        EnterCriticalSection(&lock_);
        if (!ring_) {
            LeaveCriticalSection(&lock_);
            return;
        }
        DiscardAll();
        delete[] ring_;
        ring_ = nullptr;
        slotCount_ = 0;
        producerGate_ = consumerGate_ = pauseGate_ = false;
        LeaveCriticalSection(&lock_);
        WakeAllConditionVariable(&notFull_);
        WakeAllConditionVariable(&notEmpty_);
    }

private:
    // A short spin before sleeping: the lock is held only for a copy into or out of a slot.
    static constexpr DWORD kSpinCount = 1000;

    bool Put(const T& item, bool front, DWORD timeoutMs)
    {
        EnterCriticalSection(&lock_);
        if (!WaitForSlot(timeoutMs)) {
            LeaveCriticalSection(&lock_);
            return false;
        }
        Notify(true, 1, &item);
        if (front) {
            readIndex_ = readIndex_ == 0 ? slotCount_ - 1 : readIndex_ - 1;
            ring_[readIndex_] = item;
        } else {
            ring_[writeIndex_] = item;
            writeIndex_ = Next(writeIndex_);
        }
        InterlockedIncrement(&count_);
        Notify(false, 1, &item);
        bool wake = waitingConsumers_ != 0;
        LeaveCriticalSection(&lock_);
        if (wake)
            WakeConditionVariable(&notEmpty_);
        return true;
    }

    // Both waits run with the lock held and return with it held; true when the ring (still)
    // exists and has an item, or a free slot, within the time-out.
    bool WaitForItem(DWORD timeoutMs)
    {
        return WaitUntil(notEmpty_, waitingConsumers_, timeoutMs, [this] {
            return !ring_ || (pauseGate_ && consumerGate_ && readIndex_ != writeIndex_);
        }) && ring_ != nullptr;
    }

    bool WaitForSlot(DWORD timeoutMs)
    {
        return WaitUntil(notFull_, waitingProducers_, timeoutMs, [this] {
            return !ring_ || (producerGate_ && static_cast<uint32_t>(count_) + 1 < slotCount_);
        }) && ring_ != nullptr;
    }

    template <typename Ready>
    bool WaitUntil(CONDITION_VARIABLE& cv, long& waiters, DWORD timeoutMs, Ready ready)
    {
        if (ready())
            return true;
        if (timeoutMs == 0)
            return false;
        const ULONGLONG start = GetTickCount64();
        for (;;) {
            DWORD slice = INFINITE;
            if (timeoutMs != INFINITE) {
                ULONGLONG spent = GetTickCount64() - start;
                if (spent >= timeoutMs)
                    return ready();
                slice = static_cast<DWORD>(timeoutMs - spent);
            }
            ++waiters;
            SleepConditionVariableCS(&cv, &lock_, slice);
            --waiters;
            if (ready())
                return true;
        }
    }

    // Takes the lock, giving up after timeoutMs. Only Drain needs a bounded lock, and only
    // at shutdown, so a polling wait is good enough here.
    bool LockWithin(DWORD timeoutMs)
    {
        if (timeoutMs == INFINITE) {
            EnterCriticalSection(&lock_);
            return true;
        }
        const ULONGLONG start = GetTickCount64();
        while (!TryEnterCriticalSection(&lock_)) {
            if (GetTickCount64() - start >= timeoutMs)
                return false;
            Sleep(1);
        }
        return true;
    }

    // With the lock held.
    void DiscardAll()
    {
        while (readIndex_ != writeIndex_) {
            T& item = ring_[readIndex_];
            Notify(true, 0, &item);
            if (options_.release)
                options_.release(item, options_.user);
            Notify(false, 0, &item);
            readIndex_ = Next(readIndex_);
        }
        InterlockedExchange(&count_, 0);
    }

    uint32_t Next(uint32_t index) const { return index + 1 == slotCount_ ? 0 : index + 1; }

    void Notify(bool before, int op, const T* item)
    {
        if (!options_.watcher)
            return;
        if (before)
            options_.watcher->Before(op, item);
        else
            options_.watcher->After(op, item);
    }

    CRITICAL_SECTION lock_;
    CONDITION_VARIABLE notEmpty_;
    CONDITION_VARIABLE notFull_;
    long waitingProducers_ = 0;
    long waitingConsumers_ = 0;
    bool producerGate_ = false;
    bool consumerGate_ = false;
    bool pauseGate_ = false;
    T* ring_ = nullptr;
    volatile long count_ = 0;
    uint32_t slotCount_ = 0;
    uint32_t readIndex_ = 0;
    uint32_t writeIndex_ = 0;
    Options options_;
};
