// The task manager's queue and its posting side: every thread of the engine hands its
// messages to TaskScheduler through it. It knows messages, not tasks, so the network thread
// and the download sources post without depending on the task layer.
#pragma once

#include "p2sp/kernel/BlockingQueue.h"
#include "p2sp/kernel/KernelMsg.h"

#include <windows.h>

#include <cstdint>
#include <deque>

class SyncCall;

class KernelQueue
{
public:
    static constexpr uint32_t kQueueCapacity = 0x4000;
    static constexpr DWORD kSyncTimeoutMs = 32000;

    KernelQueue();
    ~KernelQueue();
    KernelQueue(const KernelQueue&) = delete;
    KernelQueue& operator=(const KernelQueue&) = delete;

    bool IsRunning() const { return running_ != 0; }

    // Posted messages. The data block (when data and size are both non-zero) is copied.
    int SendMsg(uint32_t taskId, uint32_t type, uint64_t p1 = 0, uint64_t p2 = 0, uint64_t p3 = 0,
                const void* data = nullptr, uint64_t size = 0);
    // As SendMsg, but the block (a KernelAlloc block of size bytes) is handed over as it is;
    // on failure it is freed.
    int SendMsgBlock(uint32_t taskId, uint32_t type, uint64_t p1, uint64_t p2, void* block, uint64_t size,
                     uint64_t p3 = 0);
    // A message of values only whose size field carries a number (no block).
    int SendMsgValues(uint32_t taskId, uint32_t type, uint64_t p1, uint64_t p2, uint64_t p3, uint64_t size);
    int SendMsgData(uint32_t taskId, uint32_t type, const void* data, uint64_t size, uint64_t p1 = 0);
    // As SendMsg with a second copied block whose pointer goes into p2 and size into p3.
    int SendMsgEx(uint32_t taskId, uint32_t type, uint64_t p1, const void* data, uint64_t size,
                  const void* data2, uint64_t size2);
    // Posts a synchronous message carrying the completion record and waits for the answer at
    // most the sync time-out. Returns 1 when posted (whether or not the answer came), 0 when
    // not running or the post failed; answered tells whether the handler finished in time.
    int SendMsgSync(uint32_t taskId, uint32_t type, SyncCall* call, bool* answered = nullptr);

    // Load figures (read without the lock): messages in the queue and those of the batch in
    // hand not yet handled.
    long QueuedCount() const { return queue_.Count() + batchLeft_; }

    // Marks the calling thread as one that TaskScheduler itself may wait on (disk thread,
    // network thread, TaskScheduler). Its sends never block on a full queue: they wait in an
    // overflow list, in order, that TaskScheduler moves into the queue as slots free up.
    static void SetNonBlockingSender(bool on);
    static bool IsNonBlockingSender();
    long OverflowCount() const { return overflowCount_; }

    // Load of a queue in percent.
    static int LoadPercent(long queued) { return static_cast<int>(queued * 100 / kQueueCapacity); }

    // Seam for tests: the synchronous time-out.
    void SetSyncTimeoutForTest(DWORD ms) { syncTimeoutMs_ = ms; }
    // Seam for tests: how many synchronous calls have been queued so far.
    long SyncPostsForTest() const { return syncPosts_; }

protected:
    int __sendmsg_knl(const KernelMsg& msg);
    // A blocking sender waits at most timeoutMs for room in a full queue.
    int __sendmsg_knl(const KernelMsg& msg, DWORD timeoutMs);
    void __flush_overflow();
    void FreeOverflow();
    // Frees a message's blocks; a synchronous one releases its waiting caller.
    static void FreeMsg(KernelMsg& msg, void* user);

    volatile long running_ = 0;
    BlockingQueue<KernelMsg> queue_;
    volatile long batchLeft_ = 0;
    DWORD syncTimeoutMs_ = kSyncTimeoutMs;
    CRITICAL_SECTION overflowLock_;
    std::deque<KernelMsg> overflow_;
    volatile long overflowCount_ = 0;
    volatile long syncPosts_ = 0;
};

// Milliseconds of a clock that costs no system round trip (the slow-message warnings of the
// engine threads take it around every message; a handler that waits shows as slow too).
inline uint64_t CheapClockMs() { return GetTickCount64(); }
