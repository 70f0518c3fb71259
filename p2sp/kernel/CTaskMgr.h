// The engine's task manager: owns every download task and the worker thread TaskScheduler on
// which all task work runs. Everything that concerns a task reaches it as a KernelMsg.
#pragma once

#include "p2sp/kernel/KernelMsg.h"
#include "p2sp/kernel/KernelQueue.h"

#include <windows.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>

class P2SPTask;

class CTaskMgr : public KernelQueue
{
public:
    // TaskScheduler takes every waiting message per wake-up, at most this many at a time.
    static constexpr size_t kMaxBatch = 256;

    CTaskMgr() : stopped_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
    ~CTaskMgr()
    {
        if (stopped_)
            CloseHandle(stopped_);
    }
    CTaskMgr(const CTaskMgr&) = delete;
    CTaskMgr& operator=(const CTaskMgr&) = delete;

    // Start-up settings, the kernel queue and the TaskScheduler thread; 1 or 0.
    int Init();
    // Message 8, join the thread, drop what is left in the queue.
    void Uninit();

    // Where the disk thread's queue load comes from (the disk scheduler registers it).
    void SetDiskQueueCounter(std::function<long()> counter) { diskQueueCounter_ = std::move(counter); }

    // Traffic control: the switch rule (on above 66, off at 32 or below).
    static bool NextTrafficControl(bool on, long ownQueued, long diskQueued);

    // Lookups, on TaskScheduler only.
    P2SPTask* FindTask(uint32_t id) const;
    P2SPTask* FindTaskByAddress(const std::wstring& address) const;
    P2SPTask* FindTaskByPath(const std::wstring& path) const;
    int32_t FindTaskIdByInfoHash(const uint8_t hash[20]) const;
    size_t TaskCount() const { return tasks_.size(); }

    // Seam for tests: a hook run before each handler.
    void SetHandlerHookForTest(std::function<void(const KernelMsg&)> hook) { handlerHook_ = std::move(hook); }
    void SetNextIdForTest(uint32_t id) { nextId_ = id; }
    // How many tick rounds TaskScheduler has run since Init.
    uint32_t TickRoundsForTest() const { return tickRounds_; }

private:
    static DWORD WINAPI ThreadEntry(void* self);
    void Run();
    void Dispatch(KernelMsg& msg);
    void HandleInterfaceMsg(KernelMsg& msg);
    void HandleTaskMsg(KernelMsg& msg);
    void TickTasks(bool second);
    void __check_load();
    // Reads livep.dat from the module folder (at Init and on option type 2).
    void __update_config();
    uint32_t __CreateTask(HWND owner, const std::wstring& address, const std::wstring& path);
    void DeleteTask(std::map<uint32_t, P2SPTask*>::iterator it);
    void DeleteAllTasks();

    HANDLE thread_ = nullptr;
    HANDLE stopped_ = nullptr;
    uint32_t nextId_ = 1;
    DWORD lastSecond_ = 0;
    DWORD lastTick_ = 0;
    std::map<uint32_t, P2SPTask*> tasks_;
    bool trafficControl_ = false;
    volatile uint32_t tickRounds_ = 0;
    std::function<long()> diskQueueCounter_;
    std::function<void(const KernelMsg&)> handlerHook_;
};

extern CTaskMgr g_TaskMgr;

// Kernel plus user CPU time of the calling thread, in milliseconds.
uint64_t ThreadCpuMs();
