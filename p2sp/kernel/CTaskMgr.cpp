/*
 * Runs the thread that owns the download tasks: it takes kernel messages from a queue in batches
 * and passes each to the interface handler or to the task it concerns. Between messages it ticks
 * the tasks about every 100 ms and, about once a second, compares the queue loads to switch
 * network traffic control. A caller that waits for an answer sends a SyncCall in p1, which the
 * handler completes and releases. Init must succeed before messages are handled, and Uninit ends
 * the thread before it destroys the queue.
 */
#include "p2sp/kernel/CTaskMgr.h"

#include "p2sp/kernel/EngineHelpers.h"
#include "p2sp/kernel/EngineLog.h"
#include "p2sp/kernel/P2SPTask.h"
#include "p2sp/kernel/ProxyMgr.h"
#include "p2sp/kernel/SpeedLimiter.h"
#include "p2sp/kernel/SyncCall.h"
#include "p2sp/kernel/TuningOptions.h"
#include "p2sp/net/AsyncNetwork.h"
#include "p2sp/sources/P2PMgr.h"

#include <cstring>
#include <vector>

// CPU time of the calling thread, kernel and user together, or 0 when the query fails. FILETIME
// counts steps of 100 ns, 10000 to the millisecond: 150000 kernel and 50000 user steps give 20 ms.
uint64_t ThreadCpuMs()
{
    FILETIME created, exited, kernel, user;
    if (!GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user))
        return 0;
    uint64_t k = (uint64_t(kernel.dwHighDateTime) << 32) | kernel.dwLowDateTime;
    uint64_t u = (uint64_t(user.dwHighDateTime) << 32) | user.dwLowDateTime;
    return (k + u) / 10000;
}

// Returns 1 once the thread runs. It returns 0 when the manager already runs, or when the queue or
// the thread cannot be created.
int CTaskMgr::Init()
{
    if (running_ || thread_)
        return 0;
    // Start-up settings: folders, engine log, version text, then livep.dat.
    InitEngineSettings();
    __update_config();
    // The kernel's own seams (disk post, clock) are in place before any task runs.
    P2SPTask::Env();
    BlockingQueue<KernelMsg>::Options options;
    // Messages left at shutdown are dropped, their blocks freed and waiting callers released.
    options.release = &CTaskMgr::FreeMsg;
    if (!queue_.Create(kQueueCapacity, options))
        return 0;
    DWORD now = GetTickCount();
    // Both clocks start at the present, so the first tick comes a good 100 ms after the start and
    // not with the first message.
    lastSecond_ = lastTick_ = now;
    trafficControl_ = false;
    tickRounds_ = 0;
    // Set before the thread exists, because Run loops on this flag and would return at once if it
    // still found 0.
    InterlockedExchange(&running_, 1);
    ResetEvent(stopped_);
    thread_ = CreateThread(nullptr, 0, &CTaskMgr::ThreadEntry, this, 0, nullptr);
    if (!thread_) {
        InterlockedExchange(&running_, 0);
        queue_.Destroy();
        return 0;
    }
    return 1;
}

// Lets the thread finish by itself: the quit message makes it delete its tasks, so no task is
// destroyed on the caller's thread. The queue and the overflow go only after the wait, when Run
// can no longer touch them. A second call finds no thread and does nothing.
void CTaskMgr::Uninit()
{
    if (!thread_)
        return;
    if (running_)
        SendMsg(0, KMSG_QUIT);
    WaitForSingleObject(thread_, INFINITE);
    CloseHandle(thread_);
    thread_ = nullptr;
    InterlockedExchange(&running_, 0);
    queue_.Destroy();
    FreeOverflow();
}

DWORD WINAPI CTaskMgr::ThreadEntry(void* self)
{
    static_cast<CTaskMgr*>(self)->Run();
    return 0;
}

void CTaskMgr::Run()
{
    // This thread is the one that empties the queue, so a send of its own that blocked on a full
    // queue would wait for itself.
    SetNonBlockingSender(true);
    std::vector<KernelMsg> batch;
    batch.reserve(kMaxBatch);
    while (running_) {
        __flush_overflow();
        batch.clear();
        // While messages still sit in the overflow the wait is 5 instead of 100, so that the next
        // round soon tries to move them into the queue.
        size_t count = queue_.PopAll(batch, overflowCount_ ? 5 : 100, kMaxBatch);
        // The batch still counts as queued until each message is handled: the load figures
        // and traffic control see what waits, wherever it waits.
        InterlockedExchange(&batchLeft_, static_cast<long>(count));
        for (size_t i = 0; i < count; ++i) {
            KernelMsg& msg = batch[i];
            InterlockedDecrement(&batchLeft_);
            uint64_t before = CheapClockMs();
            // After KMSG_QUIT the rest of the batch is no longer handled, but each message still
            // reaches FreeMsg, so its block is not lost.
            if (running_)
                Dispatch(msg);
            FreeMsg(msg, nullptr);
            DWORD now = GetTickCount();
            // The unsigned difference stays right when GetTickCount wraps: from 0xFFFFFFF0 to 0x64
            // it is 116. The test sits inside the loop, so a long batch does not hold up the
            // ticks, while a round without messages does no tick.
            if (DWORD(now - lastTick_) > 100) {
                lastTick_ = now;
                bool second = lastSecond_ + 1000 < now;
                if (second)
                    lastSecond_ = lastTick_;
                TickTasks(second);
                if (second) {
                    __check_load();
                    g_ProxyMgr.RefreshIESettings();
                }
            }
            // Covers the handler, the freeing and a tick that followed, so a slow tick is logged
            // under the type of the message before it.
            uint64_t cost = CheapClockMs() - before;
            if (cost >= 50)
                g_EngineLog.Warn(L"[TaskScheduler] type:%d, taskid:%d, cost:%dms, queue:%d.", msg.type, msg.taskId,
                                 static_cast<int>(cost), static_cast<int>(QueuedCount()));
        }
    }
    SetEvent(stopped_);
}

// The hook sees the message first and by reference, so what it changes is what the handlers get.
// Types 0 to 12 are interface commands, all higher ones belong to HandleTaskMsg.
void CTaskMgr::Dispatch(KernelMsg& msg)
{
    if (handlerHook_)
        handlerHook_(msg);
    if (msg.type <= 12)
        HandleInterfaceMsg(msg);
    else
        HandleTaskMsg(msg);
}

// For types with a waiting caller p1 carries a SyncCall. Each such branch must complete it exactly
// once, or the caller keeps waiting, then release it and set p1 to 0: the message still goes to
// FreeMsg, which must not meet the released pointer again.
void CTaskMgr::HandleInterfaceMsg(KernelMsg& msg)
{
    SyncCall* call = IsSyncKernelMsg(msg.type) ? reinterpret_cast<SyncCall*>(static_cast<uintptr_t>(msg.p1)) : nullptr;
    switch (msg.type) {
    case KMSG_CREATE_TASK: {
        // The id is also the answer: 0 tells the caller that no task was made.
        uint32_t id = __CreateTask(reinterpret_cast<HWND>(call->value), call->text1, call->text2);
        call->Complete(static_cast<int32_t>(id));
        call->Release();
        msg.p1 = 0;
        break;
    }
    case KMSG_START:
    case KMSG_STOP:
        if (P2SPTask* task = FindTask(msg.taskId)) {
            if (msg.type == KMSG_START)
                task->Start();
            else
                task->Stop();
        }
        break;
    case KMSG_STOP_SEED:
    case KMSG_REMOVE: {
        auto it = tasks_.find(msg.taskId);
        if (it != tasks_.end()) {
            if (msg.type == KMSG_STOP_SEED)
                it->second->StopSeed();
            else
                it->second->Remove();
            // Both commands end the task's life here. The iterator is no longer valid after this
            // call.
            DeleteTask(it);
        }
        break;
    }
    case KMSG_TASK_INFO: {
        P2SPTask* task = FindTask(msg.taskId);
        int32_t result = 0;
        // The size test keeps the task from writing past the caller's buffer. A missing task or a
        // short buffer gives 0.
        if (task && call->buffer.size() >= sizeof(DownloadProgress))
            result = task->GetTaskInfo(reinterpret_cast<DownloadProgress*>(call->buffer.data()));
        call->Complete(result);
        call->Release();
        msg.p1 = 0;
        break;
    }
    case KMSG_FINISH_TEXT: {
        P2SPTask* task = FindTask(msg.taskId);
        int32_t result = -1;
        if (task) {
            // The length is passed in characters: a buffer of 512 bytes holds 256. The answer is
            // the task's last error, and -1 means that no such task exists.
            task->GetFinishMessage(reinterpret_cast<wchar_t*>(call->buffer.data()),
                                   static_cast<uint32_t>(call->buffer.size() / sizeof(wchar_t)));
            result = task->LastError();
        }
        call->Complete(result);
        call->Release();
        msg.p1 = 0;
        break;
    }
    case KMSG_REG_REREAD:
        g_ProxyMgr.LoadSettings();
        break;
    case KMSG_QUIT:
        // The tasks go while the thread still counts as running. Clearing the flag then ends both
        // the handling of this batch and the loop in Run.
        DeleteAllTasks();
        InterlockedExchange(&running_, 0);
        break;
    case KMSG_OPTION:
        // p1 selects the option: 0 sets the log threshold, 1 the speed limits and 2 reads the
        // tuning file again. Data of an unexpected size is ignored.
        if (msg.p1 == 2)
            __update_config();
        if (msg.p1 == 0 && msg.size == 4 && msg.data) {
            uint32_t level;
            memcpy(&level, msg.data, 4);
            if (level < 4)
                g_EngineLog.SetThreshold(level);
        }
        if (msg.p1 == 1 && msg.size == 12 && msg.data) {
            const uint8_t* record = static_cast<const uint8_t*>(msg.data);
            uint32_t down, up;
            // The download limit is at byte 4 and the upload limit at byte 8; the first four bytes
            // are not read here. memcpy avoids any demand on the block's alignment.
            memcpy(&down, record + 4, 4);
            memcpy(&up, record + 8, 4);
            SetUploadLimit(up);
            SetDownloadLimit(down);
        }
        break;
    default:
        // Status and peer queries have no sender in this system: answer their failure value.
        if (call) {
            call->Complete(call->Result());
            call->Release();
            msg.p1 = 0;
        }
        break;
    }
}

// First handles the types that find their task in another way, concern several tasks or answer a
// waiting caller. What remains is routed by task id and type range.
void CTaskMgr::HandleTaskMsg(KernelMsg& msg)
{
    switch (msg.type) {
    case KMSG_TRACKER_NOTIFY:
    case KMSG_INCOMING_PEER: {
        // The block must hold a whole info hash before any of it is read.
        if (!msg.p2 || msg.p3 < 20)
            return;
        // The sender knows only the info hash, so the task is looked up by it. The result is -1
        // when no task matches, hence the test for a positive id.
        int32_t id = FindTaskIdByInfoHash(reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(msg.p2)));
        if (id > 0) {
            FindTask(static_cast<uint32_t>(id))->OnPeerMessage(msg);
        } else if (msg.type == KMSG_INCOMING_PEER) {
            // No task wants the peer: its link is closed and deleted on the network thread.
            const P2PMgr::Links& links = P2PMgr::Env().links;
            if (links.releaseIncoming)
                links.releaseIncoming(msg.p1);
        }
        return;
    }
    case KMSG_PROXY_CREDENTIALS: {
        // The prompt's answer (or the current credentials again): every waiting task retries
        // or ends as cancelled.
        const ProxyCredential* record =
            msg.data && msg.size == sizeof(ProxyCredential) ? static_cast<const ProxyCredential*>(msg.data) : nullptr;
        bool cancelled = g_ProxyMgr.OnCredentialResult(record) != 0;
        // Wipes the credentials before FreeMsg gives the block back, so they do not linger in
        // freed memory. It must come after OnCredentialResult, which reads the same block.
        if (msg.data && msg.size)
            SecureZeroMemory(msg.data, static_cast<size_t>(msg.size));
        for (auto& entry : tasks_)
            entry.second->OnProxyCredential(cancelled);
        return;
    }
    case KMSG_TRACKER_LOGIN_DONE:
        for (auto& entry : tasks_)
            if (entry.second->UsesPeers())
                entry.second->OnTrackerLogin();
        return;
    case KMSG_TASK_BY_INFOHASH: {
        SyncCall* call = reinterpret_cast<SyncCall*>(static_cast<uintptr_t>(msg.p1));
        // The caller's buffer carries the 20 hash bytes in. A shorter one gives -1, the same as an
        // unknown hash.
        int32_t id = call->buffer.size() >= 20 ? FindTaskIdByInfoHash(call->buffer.data()) : -1;
        call->Complete(id);
        call->Release();
        msg.p1 = 0;
        return;
    }
    case KMSG_UTP_STATS_QUERY: {
        SyncCall* call = reinterpret_cast<SyncCall*>(static_cast<uintptr_t>(msg.p1));
        P2SPTask* task = FindTask(msg.taskId);
        int32_t result = 0;
        // Only a task that has a peer part can answer. Otherwise the result stays 0 and the buffer
        // is left as it was.
        if (task && task->Peers() && call->buffer.size() >= sizeof(UtpLinkStats)) {
            UtpLinkStats total = task->Peers()->UtpTotals();
            memcpy(call->buffer.data(), &total, sizeof total);
            result = 1;
        }
        call->Complete(result);
        call->Release();
        msg.p1 = 0;
        return;
    }
    default:
        break;
    }
    P2SPTask* task = FindTask(msg.taskId);
    // Network and disk results may arrive after their task was deleted. They are dropped here, and
    // Run frees their blocks.
    if (!task)
        return;
    // The comparisons run upwards, so each branch takes only what the one before left: types up to
    // 106 are HTTP, those up to KMSG_UTP_LINK_STATS are peers, and the rest are disk results.
    if (msg.type <= 106)
        task->OnHttpMessage(msg);
    else if (msg.type <= KMSG_UTP_LINK_STATS)
        task->OnPeerMessage(msg);
    else
        task->OnDiskMessage(msg);
}

// Ticks the tasks and adds up their speeds for the peak record. The loop walks tasks_ itself, so a
// Tick must not remove a task from the map.
void CTaskMgr::TickTasks(bool second)
{
    tickRounds_ = tickRounds_ + 1;
    uint32_t totalKiB = 0, p2pKiB = 0;
    for (auto& entry : tasks_) {
        entry.second->Tick(second);
        DownloadProgress record;
        memset(&record, 0, sizeof record);
        if (entry.second->GetTaskInfo(&record)) {
            // The shift turns bytes into KiB per task and drops the remainder. Rates of 1536 from
            // peers and 1536 over HTTP add 1 to the peer sum but 3 to the total, which is added
            // before the shift.
            p2pKiB += record.peerDownRate >> 10;
            totalKiB += (record.peerDownRate + record.httpDownRate) >> 10;
        }
    }
    RecordPeakSpeed(totalKiB, p2pKiB);
}

// The fuller of the two queues decides. Two limits keep the state from flickering: a load of 70
// switches on, a fall to 50 changes nothing, and only 32 or less switches off again.
bool CTaskMgr::NextTrafficControl(bool on, long ownQueued, long diskQueued)
{
    int load = LoadPercent(ownQueued > diskQueued ? ownQueued : diskQueued);
    if (load > 66 && !on)
        return true;
    if (load <= 32 && on)
        return false;
    return on;
}

void CTaskMgr::__update_config()
{
    UpdateTuningOptions(g_ModuleFolder + L"\\livep.dat");
}

// Acts only when the state changes, so AsyncNetwork gets one start or stop per switch and not one
// a second.
void CTaskMgr::__check_load()
{
    long own = QueuedCount();
    // Without a counter the disk load counts as 0, and this thread's own queue decides alone.
    long disk = diskQueueCounter_ ? diskQueueCounter_() : 0;
    bool next = NextTrafficControl(trafficControl_, own, disk);
    if (next == trafficControl_)
        return;
    int ownLoad = LoadPercent(own), diskLoad = LoadPercent(disk);
    int load = ownLoad > diskLoad ? ownLoad : diskLoad;
    if (next) {
        g_EngineLog.Warn(L"[CTaskMgr::__check_load] traffic control start! load:%d disk:%d , taskmgr:%d", load,
                         diskLoad, ownLoad);
        AsyncNetwork::StartTrafficControl();
    } else {
        g_EngineLog.Warn(L"[CTaskMgr::__check_load] traffic control stop! load:%d disk:%d , taskmgr:%d", load,
                         diskLoad, ownLoad);
        AsyncNetwork::StopTrafficControl();
    }
    trafficControl_ = next;
}

// Returns the id of the new task, or 0 on failure. An address that is already loading gives the id
// of its task, whatever path was asked for, while another address for a path in use is refused.
// Both comparisons are exact, including case.
uint32_t CTaskMgr::__CreateTask(HWND owner, const std::wstring& address, const std::wstring& path)
{
    if (P2SPTask* existing = FindTaskByAddress(address))
        return existing->Id();
    if (FindTaskByPath(path))
        return 0;
    // Ids run 1-65535 and wrap; an id that a live task still holds is skipped.
    uint32_t id = 0;
    // Bounded by the number of ids, so the search ends even when all are taken. With nextId_ at
    // 65535 that id is tried and the next candidate is 1; 0 is never given out because it means
    // failure.
    for (uint32_t tries = 0; tries < 0xFFFF; ++tries) {
        uint32_t candidate = nextId_;
        nextId_ = candidate + 1 > 0xFFFF ? 1 : candidate + 1;
        if (tasks_.find(candidate) == tasks_.end()) {
            id = candidate;
            break;
        }
    }
    if (id == 0)
        return 0;
    P2SPTask* task = new P2SPTask();
    // Init gets the id before the map knows the task. Messages queued under that id meanwhile are
    // handled only after this method returns, since it runs on the thread that reads the queue.
    if (task->Init(id, address, path, owner) != 0) {
        g_EngineLog.Error(L"[CTaskMgr::__CreateTask] Init task fail. Id:%d, Vuxel:%s, File:%s", id, address.c_str(),
                          path.c_str());
        task->Release();
        delete task;
        return 0;
    }
    tasks_[id] = task;
    return id;
}

// The entry leaves the map first, so a lookup made during Release no longer finds the task.
// Release has to come before delete.
void CTaskMgr::DeleteTask(std::map<uint32_t, P2SPTask*>::iterator it)
{
    P2SPTask* task = it->second;
    tasks_.erase(it);
    task->Release();
    delete task;
}

void CTaskMgr::DeleteAllTasks()
{
    // DeleteTask erases the entry it gets, so begin() is fetched afresh in each round.
    while (!tasks_.empty())
        DeleteTask(tasks_.begin());
}

P2SPTask* CTaskMgr::FindTask(uint32_t id) const
{
    auto it = tasks_.find(id);
    return it == tasks_.end() ? nullptr : it->second;
}

P2SPTask* CTaskMgr::FindTaskByAddress(const std::wstring& address) const
{
    for (auto& entry : tasks_)
        if (entry.second->Address() == address)
            return entry.second;
    return nullptr;
}

P2SPTask* CTaskMgr::FindTaskByPath(const std::wstring& path) const
{
    for (auto& entry : tasks_)
        if (entry.second->Path() == path)
            return entry.second;
    return nullptr;
}

// Compares as text, because the tasks keep their hash as 40 hex digits: a byte 0xA7 becomes "A7",
// and case is ignored. Tasks without peers, or whose text has another length, cannot match. When
// several match, the lowest id wins.
int32_t CTaskMgr::FindTaskIdByInfoHash(const uint8_t hash[20]) const
{
    if (!hash)
        return -1;
    static const wchar_t kHex[] = L"0123456789ABCDEF";
    wchar_t text[41];
    for (int i = 0; i < 20; ++i) {
        text[2 * i] = kHex[hash[i] >> 4];
        text[2 * i + 1] = kHex[hash[i] & 15];
    }
    text[40] = 0;
    for (auto& entry : tasks_) {
        const std::wstring& own = entry.second->InfoHashText();
        if (entry.second->UsesPeers() && own.size() == 40 && _wcsicmp(own.c_str(), text) == 0)
            return static_cast<int32_t>(entry.first);
    }
    return -1;
}
