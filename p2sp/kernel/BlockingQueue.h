// Bounded ring queue between engine threads: any number of producers, one consumer.
// A producer blocks while the ring is full, the consumer sleeps (with a time-out) while it is
// empty. Built on Win32 kernel objects; items are copied by value into preallocated slots.
// The consumer may take every waiting item in one go (PopAll): one lock and one release of
// the free slots for the whole batch.
#pragma once

#include <windows.h>

#include <cstdint>
#include <initializer_list>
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

    BlockingQueue() = default;
    BlockingQueue(const BlockingQueue&) = delete;
    BlockingQueue& operator=(const BlockingQueue&) = delete;
    virtual ~BlockingQueue() { Destroy(); }

    // 1 on success, 0 on failure (capacity 0, already created, or an object could not be
    // made); on failure everything made so far is released again.
    int Create(uint32_t capacity, const Options& options = Options())
    {
        if (capacity == 0 || ring_ != nullptr) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return 0;
        }
        DWORD error = ERROR_SUCCESS;
        mutex_ = CreateMutexW(nullptr, FALSE, nullptr);
        freeSlots_ = mutex_ ? CreateSemaphoreW(nullptr, capacity, capacity, nullptr) : nullptr;
        usedSlots_ = freeSlots_ ? CreateSemaphoreW(nullptr, 0, capacity, nullptr) : nullptr;
        consumerGate_ = usedSlots_ ? CreateEventW(nullptr, TRUE, TRUE, nullptr) : nullptr;
        producerGate_ = consumerGate_ ? CreateEventW(nullptr, TRUE, TRUE, nullptr) : nullptr;
        pauseGate_ = producerGate_ ? CreateWaitableTimerW(nullptr, TRUE, nullptr) : nullptr;
        if (pauseGate_) {
            LARGE_INTEGER due;
            due.QuadPart = 0;
            if (!SetWaitableTimer(pauseGate_, &due, 0, nullptr, nullptr, FALSE))
                error = GetLastError();
        } else {
            error = GetLastError();
        }
        if (error == ERROR_SUCCESS) {
            ring_ = new (std::nothrow) T[capacity + 1]();
            if (!ring_)
                error = ERROR_NOT_ENOUGH_MEMORY;
        }
        if (error != ERROR_SUCCESS) {
            CloseObjects();
            SetLastError(error);
            return 0;
        }
        slotCount_ = capacity + 1;
        count_ = 0;
        readIndex_ = writeIndex_ = 0;
        options_ = options;
        producerSet_[0] = mutex_;
        producerSet_[1] = freeSlots_;
        producerSet_[2] = producerGate_;
        consumerSet_[0] = mutex_;
        consumerSet_[1] = usedSlots_;
        consumerSet_[2] = consumerGate_;
        return 1;
    }

    // Waits without limit for a free slot; false when the queue does not exist (any more).
    bool Push(const T& item) { return Put(item, false); }

    // As Push, but the item becomes the next one popped.
    bool PushFront(const T& item) { return Put(item, true); }

    // As Push, but waits at most timeoutMs; false on time-out (nothing stored).
    bool TryPush(const T& item, DWORD timeoutMs) { return Put(item, false, timeoutMs); }

    // Waits at most timeoutMs for an item; false on time-out or failure.
    bool Pop(T& out, DWORD timeoutMs)
    {
        if (!ring_)
            return false;
        if (WaitForSingleObject(pauseGate_, INFINITE) != WAIT_OBJECT_0)
            return false;
        if (WaitForMultipleObjects(3, consumerSet_, TRUE, timeoutMs) != WAIT_OBJECT_0)
            return false;
        Notify(true, 2, &ring_[readIndex_]);
        out = ring_[readIndex_];
        readIndex_ = Next(readIndex_);
        InterlockedDecrement(&count_);
        Notify(false, 2, &out);
        ReleaseSemaphore(freeSlots_, 1, nullptr);
        ReleaseMutex(mutex_);
        return true;
    }

    // Waits at most timeoutMs for the first item, then takes it and every other item waiting
    // (at most maxItems) under the same lock, in queue order, appended to out. Returns how
    // many were taken; 0 on time-out or failure.
    size_t PopAll(std::vector<T>& out, DWORD timeoutMs, size_t maxItems = SIZE_MAX)
    {
        if (!ring_ || maxItems == 0)
            return 0;
        if (WaitForSingleObject(pauseGate_, INFINITE) != WAIT_OBJECT_0)
            return 0;
        if (WaitForMultipleObjects(3, consumerSet_, TRUE, timeoutMs) != WAIT_OBJECT_0)
            return 0;
        // One used slot is taken by the wait; each further one is taken from the semaphore
        // without waiting (it is signalled for every item in the ring).
        size_t taken = 0;
        do {
            Notify(true, 2, &ring_[readIndex_]);
            out.push_back(ring_[readIndex_]);
            readIndex_ = Next(readIndex_);
            InterlockedDecrement(&count_);
            Notify(false, 2, &out.back());
            ++taken;
        } while (taken < maxItems && readIndex_ != writeIndex_ &&
                 WaitForSingleObject(usedSlots_, 0) == WAIT_OBJECT_0);
        ReleaseSemaphore(freeSlots_, static_cast<LONG>(taken), nullptr);
        ReleaseMutex(mutex_);
        return taken;
    }

    // Discards every queued item (through the release callback, if any). 0 when the mutex
    // could not be had within timeoutMs; nothing is changed then.
    int Drain(DWORD timeoutMs)
    {
        if (!ring_)
            return 0;
        if (WaitForSingleObject(mutex_, timeoutMs) != WAIT_OBJECT_0)
            return 0;
        while (readIndex_ != writeIndex_) {
            T& item = ring_[readIndex_];
            Notify(true, 0, &item);
            if (options_.release)
                options_.release(item, options_.user);
            Notify(false, 0, &item);
            readIndex_ = Next(readIndex_);
            ReleaseSemaphore(freeSlots_, 1, nullptr);
            WaitForSingleObject(usedSlots_, INFINITE);
        }
        InterlockedExchange(&count_, 0);
        ReleaseMutex(mutex_);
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
        if (!ring_)
            return;
        Drain(INFINITE);
        delete[] ring_;
        ring_ = nullptr;
        slotCount_ = 0;
        CloseObjects();
    }

private:
    bool Put(const T& item, bool front, DWORD timeoutMs = INFINITE)
    {
        if (!ring_)
            return false;
        if (WaitForMultipleObjects(3, producerSet_, TRUE, timeoutMs) != WAIT_OBJECT_0)
            return false;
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
        ReleaseSemaphore(usedSlots_, 1, nullptr);
        ReleaseMutex(mutex_);
        return true;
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

    void CloseObjects()
    {
        for (HANDLE* h : {&mutex_, &freeSlots_, &usedSlots_, &consumerGate_, &producerGate_, &pauseGate_}) {
            if (*h) {
                CloseHandle(*h);
                *h = nullptr;
            }
        }
    }

    HANDLE mutex_ = nullptr;
    HANDLE freeSlots_ = nullptr;
    HANDLE usedSlots_ = nullptr;
    HANDLE consumerGate_ = nullptr;
    HANDLE producerGate_ = nullptr;
    HANDLE pauseGate_ = nullptr;
    T* ring_ = nullptr;
    volatile long count_ = 0;
    uint32_t slotCount_ = 0;
    uint32_t readIndex_ = 0;
    uint32_t writeIndex_ = 0;
    HANDLE producerSet_[3] = {};
    HANDLE consumerSet_[3] = {};
    Options options_;
};
