// The engine's disk thread: all reads and writes of downloaded files go through it, so that
// TaskScheduler never waits for the disk. Tasks post DiskCmd items; the thread carries them out
// on the task's CDiskFile and the outcome returns to the task manager as messages 300-305.
#pragma once

#include "p2sp/kernel/BlockingQueue.h"
#include "p2sp/kernel/CDiskFile.h"
#include "p2sp/kernel/DiskCmd.h"
#include "p2sp/kernel/KernelMsg.h"

#include <windows.h>

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

// Set when the disk scheduler could enable "SeManageVolumePrivilege": files are then pre-sized
// with their valid data length set.
extern volatile long g_DiskValidDataEnabled;

class DiskScheduler
{
public:
    static constexpr uint32_t kQueueCapacity = 0x4000;
    static constexpr DWORD kStopWaitMs = 16000;
    static constexpr uint64_t kSlowCommandMs = 500;
    // The longest a post waits for room in a full queue. Once a post has waited that long in
    // vain the disk counts as stalled and posts fail at once until one finds room again.
    static constexpr DWORD kPostTimeoutMs = 5000;
    // The disk thread takes every waiting command per wake-up, at most this many at a time.
    static constexpr size_t kMaxBatch = 256;
    // Piece results of one task found in a row go up as one message of at most this many.
    static constexpr size_t kMaxPieceResults = 256;

    explicit DiskScheduler(DiskResultSink* sink = TaskMgrDiskSink());
    ~DiskScheduler();
    DiskScheduler(const DiskScheduler&) = delete;
    DiskScheduler& operator=(const DiskScheduler&) = delete;

    // Privilege step, queue, running flag, disk thread; 1 when the thread started.
    int Start();
    // From any thread. With copy set (and data and size non-zero) the block is copied, else the
    // pointer is handed over as it is (the disk thread then frees it, except for reads). Blocks
    // while the queue is full, at most the post time-out. 1 when queued; 0 when stopped, the
    // copy failed or the queue stayed full (the caller still owns a handed-over block then).
    int Post(uint32_t taskId, uint32_t type, uint32_t p1, uint32_t p2, const void* data, uint32_t size, bool copy);
    int Post64(uint32_t taskId, uint32_t type, uint64_t value, const void* data, uint32_t size, bool copy)
    {
        return Post(taskId, type, static_cast<uint32_t>(value), static_cast<uint32_t>(value >> 32), data, size, copy);
    }
    // Clears the running flag, waits for the thread (at most kStopWaitMs), drops the queued
    // commands and destroys every file.
    void Stop();

    bool IsRunning() const { return running_ != 0; }
    // Commands waiting: in the queue and those of the batch in hand not yet carried out.
    long QueuedCount() const { return queue_.Count() + batchLeft_; }
    // Bytes of the writes posted and not yet carried out or dropped.
    int64_t QueuedWriteBytes() const { return writeBytes_; }

    // 0, or the system error code; sets g_DiskValidDataEnabled on success.
    static DWORD EnableManageVolumePrivilege();

    // Runs one command as the disk thread would and sends its results (tests drive the
    // thread-free path with it).
    void Execute(DiskCmd& cmd);
    // Commands the thread has carried out, their results sent (tests).
    long HandledCountForTest() const { return handled_; }
    // Commands of the batch in hand not yet begun (tests).
    long InHandForTest() const { return batchLeft_; }
    // The file of a task, or null; only while the thread is not running (tests).
    CDiskFile* FileForTest(uint32_t taskId) const;
    size_t FileCountForTest() const { return files_.size(); }
    // Tests: a hook the disk thread runs before each command (to stall it), the post time-out.
    void SetCommandHookForTest(std::function<void(const DiskCmd&)> hook) { commandHook_ = std::move(hook); }
    void SetPostTimeoutForTest(DWORD ms) { postTimeoutMs_ = ms; }
    bool IsStalled() const { return stalled_ != 0; }

private:
    // Between the files and the sink: piece results (302) of one task are gathered and go up
    // as one message, before any other result and at the end of each batch of commands.
    class ResultBatch : public DiskResultSink
    {
    public:
        explicit ResultBatch(DiskResultSink* out) : out_(out) {}
        int Send(uint32_t taskId, uint32_t type, uint64_t p1, uint64_t p2, uint64_t p3, const void* data,
                 uint32_t size) override;
        int SendBlock(uint32_t taskId, uint32_t type, uint64_t p1, uint64_t p2, uint64_t p3, void* block,
                      uint32_t size) override;
        void Flush();

    private:
        DiskResultSink* out_;
        uint32_t taskId_ = 0;
        std::vector<PieceResult> pending_;
    };

    static DWORD WINAPI ThreadEntry(void* self);
    void Run();
    void ExecuteOne(DiskCmd& cmd);
    void DestroyFiles();
    static void ReleaseCmd(DiskCmd& cmd, void* user);

    HANDLE thread_ = nullptr;
    volatile long running_ = 0;
    std::map<uint32_t, CDiskFile*> files_;
    BlockingQueue<DiskCmd> queue_;
    DiskResultSink* sink_;
    ResultBatch batch_;
    volatile long handled_ = 0;
    volatile LONG64 writeBytes_ = 0;
    volatile long batchLeft_ = 0;
    std::function<void(const DiskCmd&)> commandHook_;
    DWORD postTimeoutMs_ = kPostTimeoutMs;
    volatile long stalled_ = 0;
};

extern DiskScheduler g_DiskScheduler;
