// The engine's task manager: owns every download task and the worker thread TaskScheduler on
// which all task work runs. Everything that concerns a task reaches it as a KernelMsg.
#pragma once

#include "p2sp/kernel/BlockingQueue.h"
#include "p2sp/kernel/KernelMsg.h"

#include <windows.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>

class P2SPTask;
class SyncCall;

class CTaskMgr
{
public:
    static constexpr uint32_t kQueueCapacity = 0x4000;
    static constexpr DWORD kSyncTimeoutMs = 32000;
    // TaskScheduler takes every waiting message per wake-up, at most this many at a time.
    static constexpr size_t kMaxBatch = 256;

    CTaskMgr();
    ~CTaskMgr();
    CTaskMgr(const CTaskMgr&) = delete;
    CTaskMgr& operator=(const CTaskMgr&) = delete;

    // Start-up settings, the kernel queue and the TaskScheduler thread; 1 or 0.
    int Init();
    // Message 8, join the thread, drop what is left in the queue.
    void Uninit();
    bool IsRunning() const { return running_ != 0; }

    // Posted messages. The data block (when data and size are both non-zero) is copied.
    int SendMsg(uint32_t taskId, uint32_t type, uint64_t p1 = 0, uint64_t p2 = 0, uint64_t p3 = 0,
                const void* data = nullptr, uint64_t size = 0);
    // As SendMsg, but the block (a KernelAlloc block of size bytes) is handed over as it is;
    // on failure it is freed.
    int SendMsgBlock(uint32_t taskId, uint32_t type, uint64_t p1, uint64_t p2, void* block, uint64_t size);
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

    // Where the disk thread's queue load comes from (the disk scheduler registers it).
    void SetDiskQueueCounter(std::function<long()> counter) { diskQueueCounter_ = std::move(counter); }

    // Traffic control: load of a queue in percent, and the switch rule (on above 66, off at
    // 32 or below).
    static int LoadPercent(long queued) { return static_cast<int>(queued * 100 / kQueueCapacity); }
    static bool NextTrafficControl(bool on, long ownQueued, long diskQueued);

    // Lookups, on TaskScheduler only.
    P2SPTask* FindTask(uint32_t id) const;
    P2SPTask* FindTaskByAddress(const std::wstring& address) const;
    P2SPTask* FindTaskByPath(const std::wstring& path) const;
    int32_t FindTaskIdByInfoHash(const uint8_t hash[20]) const;
    size_t TaskCount() const { return tasks_.size(); }

    // Seams for tests: the synchronous time-out, and a hook run before each handler.
    void SetSyncTimeoutForTest(DWORD ms) { syncTimeoutMs_ = ms; }
    void SetHandlerHookForTest(std::function<void(const KernelMsg&)> hook) { handlerHook_ = std::move(hook); }
    void SetNextIdForTest(uint32_t id) { nextId_ = id; }
    // How many tick rounds TaskScheduler has run since Init.
    uint32_t TickRoundsForTest() const { return tickRounds_; }

private:
    static DWORD WINAPI ThreadEntry(void* self);
    void Run();
    int __sendmsg_knl(const KernelMsg& msg);
    // A blocking sender waits at most timeoutMs for room in a full queue.
    int __sendmsg_knl(const KernelMsg& msg, DWORD timeoutMs);
    void Dispatch(KernelMsg& msg);
    void HandleInterfaceMsg(KernelMsg& msg);
    void HandleTaskMsg(KernelMsg& msg);
    void TickTasks(bool second);
    void __check_load();
    // Reads livep.dat from the module folder (at Init and on option type 2).
    void __update_config();
    void __flush_overflow();
    void FreeOverflow();
    uint32_t __CreateTask(HWND owner, const std::wstring& address, const std::wstring& path);
    void DeleteTask(std::map<uint32_t, P2SPTask*>::iterator it);
    void DeleteAllTasks();
    static void FreeMsg(KernelMsg& msg, void* user);

    HANDLE thread_ = nullptr;
    HANDLE stopped_ = nullptr;
    uint32_t nextId_ = 1;
    DWORD lastSecond_ = 0;
    DWORD lastTick_ = 0;
    volatile long running_ = 0;
    std::map<uint32_t, P2SPTask*> tasks_;
    BlockingQueue<KernelMsg> queue_;
    volatile long batchLeft_ = 0;
    bool trafficControl_ = false;
    volatile uint32_t tickRounds_ = 0;
    DWORD syncTimeoutMs_ = kSyncTimeoutMs;
    std::function<long()> diskQueueCounter_;
    CRITICAL_SECTION overflowLock_;
    std::deque<KernelMsg> overflow_;
    volatile long overflowCount_ = 0;
    std::function<void(const KernelMsg&)> handlerHook_;
};

extern CTaskMgr g_TaskMgr;

// Kernel plus user CPU time of the calling thread, in milliseconds.
uint64_t ThreadCpuMs();
// Milliseconds of a clock that costs no system round trip (the slow-message warnings of the
// engine threads take it around every message; a handler that waits shows as slow too).
inline uint64_t CheapClockMs() { return GetTickCount64(); }
