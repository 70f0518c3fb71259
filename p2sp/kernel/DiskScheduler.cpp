/*
 * Runs file commands on one dedicated thread and gathers their results on the way back. Post
 * queues a DiskCmd from the calling thread, Run pops commands in batches, and ExecuteOne applies
 * each to the task's entry in files_, which has no lock of its own. Files report into batch_,
 * which merges neighbouring piece results before passing them to the sink. Start must come before
 * Post, and running_ gates posting, the loop and each command. A block accepted by the queue is
 * freed through ReleaseCmd, whether its command ran or was dropped.
 */
#include "p2sp/kernel/DiskScheduler.h"

#include "p2sp/kernel/CTaskMgr.h"
#include "p2sp/kernel/EngineLog.h"
#include "p2sp/kernel/KernelMsg.h"

#include <cstdlib>
#include <cstring>
#include <string>

volatile long g_DiskValidDataEnabled = 0;
DiskScheduler g_DiskScheduler;

DiskScheduler::DiskScheduler(DiskResultSink* sink) : sink_(sink), batch_(sink) {}

// Gathers piece results that come without data and passes everything else straight on. A return of
// 1 for a gathered result only means it is held, not that the sink has taken it.
int DiskScheduler::ResultBatch::Send(uint32_t taskId, uint32_t type, uint64_t p1, uint64_t p2, uint64_t p3,
                                     const void* data, uint32_t size)
{
    if (!out_)
        return 0;
    if (type == KMSG_PIECE_FINISHED && !data) {
        // One message carries one task id, so a result of another task first sends off what is
        // held.
        if (!pending_.empty() && taskId != taskId_)
            Flush();
        taskId_ = taskId;
        pending_.push_back(PieceResult{static_cast<uint32_t>(p1), static_cast<uint32_t>(p2), static_cast<uint32_t>(p3)});
        // For example, 300 results of one task in a row leave as a message of 256 when the 256th
        // arrives, and the other 44 with the next Flush.
        if (pending_.size() >= kMaxPieceResults)
            Flush();
        return 1;
    }
    // Every other result keeps its place after the piece results found before it.
    Flush();
    return out_->Send(taskId, type, p1, p2, p3, data, size);
}

int DiskScheduler::ResultBatch::SendBlock(uint32_t taskId, uint32_t type, uint64_t p1, uint64_t p2, uint64_t p3,
                                          void* block, uint32_t size)
{
    if (!out_) {
        // The block is used up here even though 0 is returned, so the caller must not free it
        // again.
        KernelFree(block);
        return 0;
    }
    Flush();
    return out_->SendBlock(taskId, type, p1, p2, p3, block, size);
}

void DiskScheduler::ResultBatch::Flush()
{
    if (pending_.empty() || !out_)
        return;
    // A lone result travels in p1 to p3 with null data, several travel as a PieceResult array with
    // p1 to p3 zero. The receiver has to handle both forms.
    if (pending_.size() == 1) {
        const PieceResult& r = pending_[0];
        out_->Send(taskId_, KMSG_PIECE_FINISHED, r.piece, r.good, r.error, nullptr, 0);
    } else {
        // The array belongs to pending_ and is cleared right after the call, so the sink may not
        // keep this pointer.
        out_->Send(taskId_, KMSG_PIECE_FINISHED, 0, 0, 0, pending_.data(),
                   static_cast<uint32_t>(pending_.size() * sizeof(PieceResult)));
    }
    pending_.clear();
}

// Files were given a pointer to batch_, so they are destroyed in the body, while that member still
// exists.
DiskScheduler::~DiskScheduler()
{
    if (thread_)
        Stop();
    DestroyFiles();
}

DWORD DiskScheduler::EnableManageVolumePrivilege()
{
    // Cleared first, so that every failing path below leaves the flag at 0.
    InterlockedExchange(&g_DiskValidDataEnabled, 0);
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token))
        return GetLastError();
    TOKEN_PRIVILEGES privileges;
    privileges.PrivilegeCount = 1;
    privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    DWORD error = ERROR_SUCCESS;
    if (!LookupPrivilegeValueW(nullptr, L"SeManageVolumePrivilege", &privileges.Privileges[0].Luid))
        error = GetLastError();
    else if (!AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr))
        error = GetLastError();
    else
        error = GetLastError();  // ERROR_NOT_ALL_ASSIGNED when the privilege is not held
    CloseHandle(token);
    if (error == ERROR_SUCCESS)
        InterlockedExchange(&g_DiskValidDataEnabled, 1);
    return error;
}

int DiskScheduler::Start()
{
    // After a DISK_STOP command running_ is 0 but thread_ is still set, so Stop has to be called
    // before a new start succeeds.
    if (thread_ || running_)
        return 0;
    // The result is ignored on purpose of the flow: without the privilege the thread still starts
    // and the flag stays 0.
    EnableManageVolumePrivilege();
    BlockingQueue<DiskCmd>::Options options;
    // Commands dropped at stop still own their blocks.
    options.release = &DiskScheduler::ReleaseCmd;
    options.user = this;
    if (!queue_.Create(kQueueCapacity, options))
        return 0;
    // Set before the thread exists, because Run tests it at once and would return if it were still
    // 0.
    InterlockedExchange(&running_, 1);
    thread_ = CreateThread(nullptr, 0, &DiskScheduler::ThreadEntry, this, 0, nullptr);
    if (!thread_) {
        InterlockedExchange(&running_, 0);
        queue_.Destroy();
        return 0;
    }
    return 1;
}

int DiskScheduler::Post(uint32_t taskId, uint32_t type, uint32_t p1, uint32_t p2, const void* data, uint32_t size,
                        bool copy)
{
    if (!running_)
        return 0;
    DiskCmd cmd{type, taskId, p1, p2, size, const_cast<void*>(data)};
    bool copied = false;
    if (copy && data && size) {
        cmd.data = KernelAlloc(size);
        if (!cmd.data)
            return 0;
        memcpy(cmd.data, data, size);
        copied = true;
    }
    // No thread waits for ever on the disk: a full queue is waited on for a bounded time, and
    // not at all while the disk is known to be stalled.
    // Counted before the push: the disk thread may carry the write out at once.
    const LONG64 writeBytes = type == DISK_WRITE ? static_cast<LONG64>(size) : 0;
    InterlockedExchangeAdd64(&writeBytes_, writeBytes);
    if (!queue_.TryPush(cmd, stalled_ ? 0 : postTimeoutMs_)) {
        // The command never entered the queue, so ReleaseCmd will not see it and the byte count is
        // taken back here. Only a copy made above is freed; a handed-over block stays with the
        // caller.
        InterlockedExchangeAdd64(&writeBytes_, -writeBytes);
        if (copied)
            KernelFree(cmd.data);
        // Logged once per stall: later posts find stalled_ set and fail without waiting, until one
        // gets in and clears it.
        if (queue_.IsCreated() && !stalled_) {
            InterlockedExchange(&stalled_, 1);
            g_EngineLog.Error(L"[DiskScheduler::Post] disk queue full for %d ms, queue:%d",
                              static_cast<int>(postTimeoutMs_), static_cast<int>(queue_.Count()));
        }
        return 0;
    }
    if (stalled_)
        InterlockedExchange(&stalled_, 0);
    return 1;
}

void DiskScheduler::Stop()
{
    // Cleared before the wait, so that new posts are refused and Run leaves its loop. The command
    // in hand is finished, the rest of its batch is released without being carried out.
    InterlockedExchange(&running_, 0);
    if (!thread_) {
        queue_.Destroy();
        DestroyFiles();
        return;
    }
    DWORD wait = WaitForSingleObject(thread_, kStopWaitMs);
    CloseHandle(thread_);
    thread_ = nullptr;
    if (wait != WAIT_OBJECT_0) {
        // The thread is still inside a command: it keeps its queue and files, which the
        // process's exit releases.
        g_EngineLog.Error(L"[DiskScheduler::Stop] disk thread did not end within %d ms", static_cast<int>(kStopWaitMs));
        return;
    }
    queue_.Destroy();
    DestroyFiles();
}

void DiskScheduler::DestroyFiles()
{
    for (auto& entry : files_)
        delete entry.second;
    files_.clear();
}

// Counterpart of Post: takes a write's bytes off writeBytes_ and frees the block if the disk
// thread owns it. It must run exactly once per queued command, or the count drifts.
void DiskScheduler::ReleaseCmd(DiskCmd& cmd, void* user)
{
    if (user && cmd.type == DISK_WRITE)
        InterlockedExchangeAdd64(&static_cast<DiskScheduler*>(user)->writeBytes_, -static_cast<LONG64>(cmd.size));
    if (DiskCmdOwnsData(cmd.type))
        KernelFree(cmd.data);
    cmd.data = nullptr;
}

CDiskFile* DiskScheduler::FileForTest(uint32_t taskId) const
{
    auto it = files_.find(taskId);
    return it == files_.end() ? nullptr : it->second;
}

DWORD WINAPI DiskScheduler::ThreadEntry(void* self)
{
    // TaskScheduler may be waiting on the disk queue: never wait on its queue in turn.
    CTaskMgr::SetNonBlockingSender(true);
    static_cast<DiskScheduler*>(self)->Run();
    return 0;
}

void DiskScheduler::Run()
{
    std::vector<DiskCmd> cmds;
    cmds.reserve(kMaxBatch);
    while (running_) {
        cmds.clear();
        size_t count = queue_.PopAll(cmds, 100, kMaxBatch);
        // Popped commands are no longer in the queue's count, so QueuedCount adds these. With 256
        // popped and the third being carried out, 253 are left.
        InterlockedExchange(&batchLeft_, static_cast<long>(count));
        for (size_t i = 0; i < count; ++i) {
            DiskCmd& cmd = cmds[i];
            InterlockedDecrement(&batchLeft_);
            uint64_t before = CheapClockMs();
            if (commandHook_)
                commandHook_(cmd);
            // Tested for each command, since a stop may come in mid-batch; the skipped ones still
            // go through ReleaseCmd.
            if (running_)
                ExecuteOne(cmd);
            ReleaseCmd(cmd, this);
            uint64_t cost = CheapClockMs() - before;
            if (cost >= kSlowCommandMs)
                g_EngineLog.Warn(L"[DiskScheduler] type:%d, taskid:%d, cost:%dms, queue:%d.", cmd.type, cmd.taskId,
                                 static_cast<int>(cost), static_cast<int>(queue_.Count()));
        }
        // The results of the batch are on their way before the thread waits again.
        batch_.Flush();
        // Raised after the flush, so whoever sees the new count knows the results were sent.
        // Skipped commands are counted too.
        InterlockedExchangeAdd(&handled_, static_cast<long>(count));
    }
    batch_.Flush();
}

// Unlike Run, this does not call ReleaseCmd, so the command's block and writeBytes_ are left as
// they are.
void DiskScheduler::Execute(DiskCmd& cmd)
{
    ExecuteOne(cmd);
    batch_.Flush();
    InterlockedIncrement(&handled_);
}

// The first switch handles commands that can do without an open file, the second those that need
// one. A command for a task with no file is dropped without a result.
void DiskScheduler::ExecuteOne(DiskCmd& cmd)
{
    auto it = files_.find(cmd.taskId);
    CDiskFile* file = it == files_.end() ? nullptr : it->second;
    switch (cmd.type) {
    case DISK_OPEN:
    case DISK_OPEN_SEED: {
        if (file)
            return;  // one file per task: the second open is dropped
        // For example, p1 = 0 and p2 = 1 give 4294967296 bytes.
        uint64_t size = DiskCmdValue(cmd);
        std::wstring path;
        if (cmd.data && cmd.size >= sizeof(wchar_t)) {
            const wchar_t* text = static_cast<const wchar_t*>(cmd.data);
            size_t chars = cmd.size / sizeof(wchar_t);
            // cmd.size is in bytes and bounds the scan, so a missing terminator does no harm: 8
            // bytes are 4 characters, and "a.b" with its terminator yields 3.
            path.assign(text, wcsnlen(text, chars));
        }
        file = new (std::nothrow) CDiskFile(cmd.taskId, size, &batch_);
        if (!file) {
            // No file object exists to report this failure, so it is sent from here with the error
            // code in p2.
            if (sink_)
                batch_.Send(cmd.taskId, KMSG_FILE_OPENED, 0, ERROR_NOT_ENOUGH_MEMORY, 0, nullptr, 0);
            return;
        }
        // The entry stays whatever Open achieves, so a further open for this task is dropped until
        // DISK_CLOSE removes it.
        files_[cmd.taskId] = file;
        file->Open(path, size, cmd.type == DISK_OPEN_SEED);
        return;
    }
    case DISK_STOP:
        InterlockedExchange(&running_, 0);
        return;
    default:
        break;
    }
    if (!file)
        return;
    switch (cmd.type) {
    case DISK_PIECE_HASHES:
        file->SetPieceHashes(static_cast<const uint8_t*>(cmd.data), cmd.size);
        break;
    case DISK_WRITE:
        file->Write(DiskCmdValue(cmd), static_cast<const uint8_t*>(cmd.data), cmd.size);
        break;
    case DISK_CHECK_PIECE:
        file->CheckPiece(cmd.p1);
        break;
    case DISK_READ:
        // Here cmd.data is the requester's own value and is passed through, not read as a buffer.
        file->Read(DiskCmdValue(cmd), cmd.data, cmd.size);
        break;
    case DISK_CHECK_FILE:
        // The length is passed in characters: 80 bytes make 40.
        file->CheckFile(static_cast<const wchar_t*>(cmd.data), cmd.data ? cmd.size / sizeof(wchar_t) : 0);
        break;
    case DISK_CLOSE: {
        // Copied out first, because the object is gone by the time DeleteFileW needs the path.
        std::wstring path = file->Path();
        delete file;
        files_.erase(it);
        if (cmd.p1 == 1 && !path.empty())
            DeleteFileW(path.c_str());
        break;
    }
    case DISK_RENAME: {
        // Without usable data the target stays empty and RenameFile is still called with it.
        std::wstring target;
        if (cmd.data && cmd.size >= sizeof(wchar_t)) {
            const wchar_t* text = static_cast<const wchar_t*>(cmd.data);
            target.assign(text, wcsnlen(text, cmd.size / sizeof(wchar_t)));
        }
        file->RenameFile(target);
        break;
    }
    default:
        break;
    }
}
