#include "p2sp/kernel/P2SPApi.h"

#include "p2sp/kernel/CTaskMgr.h"
#include "p2sp/kernel/DiskScheduler.h"
#include "p2sp/kernel/EngineLog.h"
#include "p2sp/kernel/KernelMsg.h"
#include "p2sp/kernel/SpeedLimiter.h"
#include "p2sp/kernel/SyncCall.h"
#include "p2sp/net/AsyncNetwork.h"
#include "p2sp/net/UpnpPortMapper.h"

#include <algorithm>
#include <cstring>

int Init()
{
    g_EngineLog.Debug(L"[Init] ---------- start ----------");
    // Registered before TaskScheduler runs, which reads it once a second.
    g_TaskMgr.SetDiskQueueCounter([] { return g_DiskScheduler.QueuedCount(); });
    if (!g_TaskMgr.Init())
        return -1;
    g_AsyncNetwork.Start();
    g_DiskScheduler.Start();
    UpdateRegInfo();
    g_EngineLog.Debug(L"[Init]---------- end ----------");
    return 0;
}

void Login()
{
    g_EngineLog.Debug(L"[Login] ---------- start ----------");
    g_EngineLog.Debug(L"[Login] ---------- end ----------");
}

int Uninit()
{
    g_EngineLog.Debug(L"[Uninit] ---------- start ----------");
    g_DiskScheduler.Stop();
    g_AsyncNetwork.Stop();
    g_AsyncNetwork.WaitStopped();
    g_UPnPPortMapper.RemoveAllMappings();
    g_TaskMgr.Uninit();
    UnregisterClassW(L"KyvAsyncHelper", GetModuleHandleW(nullptr));
    UnregisterClassW(L"KyvAsyncNetwork", GetModuleHandleW(nullptr));
    g_EngineLog.Debug(L"[Uninit]---------- end ----------");
    return 0;
}

int CreateP2SPTask(HWND owner, const wchar_t* address, const wchar_t* filePath)
{
    if (!address || !filePath)
        return -1;
    int result = -1;
    if (g_TaskMgr.IsRunning()) {
        if (SyncCall* call = SyncCall::Create(-1)) {
            call->text1 = address;
            call->text2 = filePath;
            call->value = reinterpret_cast<uintptr_t>(owner);
            bool answered = false;
            if (g_TaskMgr.SendMsgSync(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(owner)), KMSG_CREATE_TASK,
                                      call, &answered)) {
                if (answered)
                    result = call->Result();
                call->Release();
            } else {
                call->Release();
                call->Release();
            }
        }
    }
    g_EngineLog.Debug(L"----------[CreateP2SPTask] ID:%d, Url:%s, file:%s----------", result, address, filePath);
    return result;
}

namespace {

// Runs one synchronous query whose answer lands in the record's own buffer; the caller's
// buffer is written here, on the caller's thread, only when the answer came in time.
int RunQuery(uint32_t taskId, uint32_t type, int32_t failure, size_t bufferBytes, void* out, size_t outBytes)
{
    if (!g_TaskMgr.IsRunning())
        return failure;
    SyncCall* call = SyncCall::Create(failure);
    if (!call)
        return failure;
    call->buffer.assign(bufferBytes, 0);
    if (out && outBytes)
        memcpy(call->buffer.data(), out, std::min(bufferBytes, outBytes));
    bool answered = false;
    int result = failure;
    if (g_TaskMgr.SendMsgSync(taskId, type, call, &answered)) {
        if (answered) {
            result = call->Result();
            if (out && outBytes)
                memcpy(out, call->buffer.data(), std::min(bufferBytes, outBytes));
        }
        call->Release();
    } else {
        call->Release();
        call->Release();
    }
    return result;
}

} // namespace

int GetTaskInfo(int taskId, DownloadProgress* progress)
{
    if (!progress)
        return 0;
    return RunQuery(static_cast<uint32_t>(taskId), KMSG_TASK_INFO, 0, sizeof(DownloadProgress), progress,
                    sizeof(DownloadProgress));
}

int GetFinishMessage(int taskId, wchar_t* buffer, int length)
{
    g_EngineLog.Debug(L"----------[GetFinishMessage] ID:%d----------", taskId);
    if (!buffer || length <= 0)
        return RunQuery(static_cast<uint32_t>(taskId), KMSG_FINISH_TEXT, -1, 0, nullptr, 0);
    size_t bytes = static_cast<size_t>(length) * sizeof(wchar_t);
    return RunQuery(static_cast<uint32_t>(taskId), KMSG_FINISH_TEXT, -1, bytes, buffer, bytes);
}

void StartTask(int taskId)
{
    g_EngineLog.Debug(L"----------[StartTask] ID:%d----------", taskId);
    g_TaskMgr.SendMsg(static_cast<uint32_t>(taskId), KMSG_START);
}

void StopTask(int taskId)
{
    g_EngineLog.Debug(L"----------[StopTask] ID:%d----------", taskId);
    g_TaskMgr.SendMsg(static_cast<uint32_t>(taskId), KMSG_STOP);
}

void RemoveTask(int taskId)
{
    g_EngineLog.Debug(L"----------[RemoveTask] ID:%d----------", taskId);
    g_TaskMgr.SendMsg(static_cast<uint32_t>(taskId), KMSG_REMOVE);
}

int StopSeed(int taskId)
{
    g_EngineLog.Debug(L"----------[StopSeed] ID:%d----------", taskId);
    return g_TaskMgr.SendMsg(static_cast<uint32_t>(taskId), KMSG_STOP_SEED) ? 1 : 0;
}

void UpdateRegInfo()
{
    g_EngineLog.Debug(L"----------[UpdateRegInfo]----------");
    g_TaskMgr.SendMsg(0, KMSG_REG_REREAD);
}

int SetP2spOption(int type, const void* data, int length)
{
    g_EngineLog.Debug(L"----------[SetP2spOption] type:%d, length:%d----------", type, length);
    if (!g_TaskMgr.IsRunning())
        return 0;
    if (data && length > 0)
        return g_TaskMgr.SendMsgData(0, KMSG_OPTION, data, static_cast<uint64_t>(length), static_cast<uint32_t>(type));
    return g_TaskMgr.SendMsg(0, KMSG_OPTION, static_cast<uint32_t>(type));
}

int SetSpeedLimit(const SpeedLimitRecord* limits)
{
    if (!limits)
        return 0;
    SetUploadLimit(limits->uploadLimit);
    SetDownloadLimit(limits->downloadLimit);
    return 1;
}
