/*
 * Exposes the download engine as plain functions: it wires the engine's services together at
 * start, takes them down at the end and turns calls in between into messages for the task manager.
 * Init fills the hook tables through which the task, HTTP and listener code reach the track log,
 * proxy manager and port mapper. Task commands are posted without waiting for a result, while
 * queries and task creation wait for an answer through a reference-counted SyncCall. Speed limits
 * and proxy checks go straight to their own modules. Init has to succeed before a task can be
 * created.
 */
#include "p2sp/kernel/P2SPApi.h"

#include "p2sp/kernel/CTaskMgr.h"
#include "p2sp/kernel/DiskScheduler.h"
#include "p2sp/kernel/EngineHelpers.h"
#include "p2sp/kernel/EngineLog.h"
#include "p2sp/kernel/EngineServices.h"
#include "p2sp/kernel/KernelMsg.h"
#include "p2sp/kernel/P2SPTask.h"
#include "p2sp/kernel/P2SPTaskSchedule.h"
#include "p2sp/kernel/PeerServices.h"
#include "p2sp/kernel/ProxyMgr.h"
#include "p2sp/kernel/SpeedLimiter.h"
#include "p2sp/kernel/SyncCall.h"
#include "p2sp/kernel/TrackLog.h"
#include "p2sp/kernel/TrackUpload.h"
#include "p2sp/net/AsyncNetwork.h"
#include "p2sp/net/ListenManager.h"
#include "p2sp/net/ProxySocketLayer.h"
#include "p2sp/net/UpnpPortMapper.h"
#include "p2sp/sources/HttpConnection.h"
#include "p2sp/sources/HttpMgr.h"
#include "p2sp/sources/ProxyAuthenticator.h"

#include <algorithm>
#include <cstring>

namespace {

void TrackHttpEvent(uint32_t taskId, const wchar_t* name, const std::wstring& text)
{
    g_TrackLog.Event(taskId, name, text);
}

// The track log takes the tasks' INFO fields and events, the HTTP side's events and the
// tasks' TIME samples; ended records go to the uploader. Set before TaskScheduler runs.
void StartTrackLog()
{
    g_TrackUploader.Enable();
    TrackLog::Hooks hooks;
    hooks.clock = [] { return static_cast<uint32_t>(GetTickCount()); };
    hooks.randomIndex = [](uint32_t n) { return RandomIndex(n); };
    hooks.submit = [](std::string&& text) { return g_TrackUploader.Submit(std::move(text)); };
    g_TrackLog.Open(std::move(hooks));
    P2SPTask::Env().trackInfo = [](uint32_t id, const std::wstring& name, const std::wstring& value) {
        g_TrackLog.Field(id, name, value);
    };
    P2SPTask::Env().trackEvent = [](uint32_t id, const std::wstring& name, const std::wstring& text) {
        g_TrackLog.Event(id, name, text);
    };
    HttpMgr::Env().event = [](uint32_t id, const wchar_t* name, const std::wstring& text) {
        g_TrackLog.Event(id, name, text);
    };
    HttpConnection::SetEventHook(&TrackHttpEvent);
    TaskScheduleEnv().timeSample = [](uint32_t id, const std::vector<uint32_t>& v) {
        // The sample arrives as a flat list with fixed positions, from the tick in v[0] to the
        // percentage in v[9]. A shorter list would be read past its end, so it is dropped; extra
        // values are ignored.
        if (v.size() < 10)
            return;
        TrackSample s;
        s.tick = v[0];
        s.httpRate = v[1];
        s.httpConns = v[2];
        s.p2pRate = v[3];
        s.p2pConns = v[4];
        s.httpData = v[5];
        s.httpDup = v[6];
        s.p2pData = v[7];
        s.p2pDup = v[8];
        // Cast back to signed, so a negative value survives the unsigned list: 0xFFFFFFFF becomes
        // -1.
        s.percent = static_cast<int32_t>(v[9]);
        g_TrackLog.Sample(id, s);
    };
}

// After the threads that call them have ended.
void RemoveTrackHooks()
{
    P2SPTask::Env().trackInfo = nullptr;
    P2SPTask::Env().trackEvent = nullptr;
    HttpMgr::Env().event = nullptr;
    HttpConnection::SetEventHook(nullptr);
    TaskScheduleEnv().timeSample = nullptr;
}

// The listeners map their TCP port through the engine's UPnP mapper and delete what it mapped.
void WirePortMapping()
{
    ListenManager::Hooks& hooks = g_ListenManager.GetHooks();
    hooks.mapPort = [](uint16_t internalPort, uint16_t externalPort) {
        PortMappingRecord record;
        record.internalPort = internalPort;
        record.externalPort = externalPort;
        record.protocol = 0;
        record.name = "TCP Port";
        // The outcome is narrowed to 1 or 0: a mapping counts only when kDone comes back.
        return g_UPnPPortMapper.MapPort(record, true) == UPnPPortMapper::kDone ? 1 : 0;
    };
    hooks.cancelMapping = [] { g_UPnPPortMapper.Cancel(); };
    hooks.removeMappings = [] { g_UPnPPortMapper.RemoveAllMappings(); };
}

// The HTTP side asks the proxy manager for the proxy of each URL and tells it a new scheme.
void WireProxyManager()
{
    HttpMgr::Env().proxyFor = [](const std::wstring& url, const std::wstring& host, ProxyUrlRecord* record) {
        uint32_t proxyType = 0, authType = 0;
        uint16_t port = 0;
        std::wstring proxyHost, user, password;
        int found = g_ProxyMgr.GetProxyAddrW(url, host, &proxyType, &authType, &proxyHost, &port, &user, &password);
        // Only a result of exactly 1 means that a proxy was found. The fields below are written in
        // that case alone, so a reader must look at found first; the raw result is still returned
        // to the caller.
        record->found = found == 1 ? 1 : 0;
        if (found == 1) {
            record->host = proxyHost;
            record->port = port;
            record->user = user;
            record->password = password;
            record->proxyType = proxyType;
            record->authType = authType;
        }
        // The local copy of the password is overwritten before the string is destroyed.
        // SecureZeroMemory is not dropped by the optimiser as a dead store, which a plain memset
        // could be.
        SecureZeroMemory(&password[0], password.size() * sizeof(wchar_t));
        return found;
    };
    HttpMgr::Env().setAuthType = [](const std::wstring& host, uint16_t port, uint32_t authType) {
        g_ProxyMgr.SetAuthType(host, port, authType);
    };
    // A proxy that refused the task's credentials: the prompt, answered by message 106.
    HttpMgr::Env().credentialPrompt = [](uint32_t taskId, uint32_t proxyType, uint32_t authType,
                                         const std::wstring& host, uint16_t port, const std::wstring& user,
                                         const std::wstring& password, void* owner) {
        return g_ProxyMgr.NotifyWinPop(taskId, proxyType, authType, host.c_str(), port, user.c_str(),
                                       password.c_str(), static_cast<HWND>(owner));
    };
}

} // namespace

int Init()
{
    g_EngineLog.Debug(L"[Init] ---------- start ----------");
    // Registered before TaskScheduler runs, which reads it once a second.
    g_TaskMgr.SetDiskQueueCounter([] { return g_DiskScheduler.QueuedCount(); });
    // A second Init while the engine runs leaves the running track log alone.
    bool fresh = !g_TaskMgr.IsRunning();
    if (fresh)
        StartTrackLog();
    if (!g_TaskMgr.Init()) {
        // Undoes only what this call set up: with fresh false, the log and hooks belong to the
        // engine that is already running.
        if (fresh) {
            g_TrackLog.Close();
            RemoveTrackHooks();
        }
        return -1;
    }
    WirePortMapping();
    // HTTP connections reach their proxies through the proxy layer.
    EngineRoot().connection.proxyLayer = &ProxySocketLayer::CreateForConnection;
    // Started before WireProxyManager points the HTTP side at it, so the hooks lead to a started
    // manager.
    g_ProxyMgr.Start();
    WireProxyManager();
    // HTTP proxies get their Proxy-Authorization lines (Basic, NTLM, Negotiate).
    EngineRoot().connection.proxyAuth = &ProxyAuthenticator::BuildLine;
    g_AsyncNetwork.Start();
    PeerServices::Init();
    g_DiskScheduler.Start();
    UpdateRegInfo();
    g_EngineLog.Debug(L"[Init]---------- end ----------");
    return 0;
}

void Login()
{
    g_EngineLog.Debug(L"[Login] ---------- start ----------");
    PeerServices::StartLogin();
    g_EngineLog.Debug(L"[Login] ---------- end ----------");
}

// The task manager is taken down before the hooks are cleared, because its threads may still call
// them; changing a hook while another thread uses it would be a data race.
int Uninit()
{
    g_EngineLog.Debug(L"[Uninit] ---------- start ----------");
    g_TrackUploader.Stop();
    g_TrackLog.Close();
    g_ProxyMgr.Stop();
    g_DiskScheduler.Stop();
    PeerServices::Uninit();
    g_AsyncNetwork.Stop();
    g_AsyncNetwork.WaitStopped();
    g_ListenManager.RemovePortMappings();
    g_TaskMgr.Uninit();
    RemoveTrackHooks();
    HttpMgr::Env().proxyFor = nullptr;
    HttpMgr::Env().setAuthType = nullptr;
    HttpMgr::Env().credentialPrompt = nullptr;
    // UnregisterClassW fails while a window of the class still exists, so this comes after the
    // services have been stopped.
    UnregisterClassW(L"KyvAsyncHelper", GetModuleHandleW(nullptr));
    UnregisterClassW(L"KyvAsyncNetwork", GetModuleHandleW(nullptr));
    g_EngineLog.Debug(L"[Uninit]---------- end ----------");
    return 0;
}

// Asks the task manager for a task and waits for its answer. The result starts at -1 and changes
// only when a posted call was answered, so a stopped engine, a failed allocation, an unposted
// message and a missing answer look the same to the caller.
int CreateP2SPTask(HWND owner, const wchar_t* address, const wchar_t* filePath)
{
    if (!address || !filePath)
        return -1;
    int result = -1;
    if (g_TaskMgr.IsRunning()) {
        if (SyncCall* call = SyncCall::Create(-1)) {
            call->text1 = address;
            call->text2 = filePath;
            // The window handle travels whole in value; the 32-bit number passed to SendMsgSync is
            // cut from it and cannot replace it in a 64-bit build.
            call->value = reinterpret_cast<uintptr_t>(owner);
            bool answered = false;
            if (g_TaskMgr.SendMsgSync(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(owner)), KMSG_CREATE_TASK,
                                      call, &answered)) {
                if (answered)
                    result = call->Result();
                call->Release();
            } else {
                // A SyncCall starts with two references, the caller's and one for the side that
                // handles the message. A message that was not posted has no handler to drop the
                // second, so both are released here; after a successful post only the caller's is.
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
    // The wait can end before the handler does. A late answer then lands in this buffer, which the
    // handler's reference keeps alive, and not in caller memory that may be gone.
    call->buffer.assign(bufferBytes, 0);
    // The caller's bytes are the starting content, so those the handler leaves alone come back
    // unchanged instead of as zeros.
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

int GetTaskUtpStats(int taskId, UtpLinkStats* stats)
{
    if (!stats)
        return 0;
    return RunQuery(static_cast<uint32_t>(taskId), KMSG_UTP_STATS_QUERY, 0, sizeof(UtpLinkStats), stats,
                    sizeof(UtpLinkStats));
}

int GetFinishMessage(int taskId, wchar_t* buffer, int length)
{
    g_EngineLog.Debug(L"----------[GetFinishMessage] ID:%d----------", taskId);
    // Without a usable buffer the query still runs, with zero bytes, so a caller can ask for the
    // error code alone.
    if (!buffer || length <= 0)
        return RunQuery(static_cast<uint32_t>(taskId), KMSG_FINISH_TEXT, -1, 0, nullptr, 0);
    // length counts characters and the query counts bytes: 256 characters are 512 bytes with the
    // two-byte wchar_t of Windows.
    size_t bytes = static_cast<size_t>(length) * sizeof(wchar_t);
    return RunQuery(static_cast<uint32_t>(taskId), KMSG_FINISH_TEXT, -1, bytes, buffer, bytes);
}

void StartTask(int taskId)
{
    g_EngineLog.Debug(L"----------[StartTask] ID:%d----------", taskId);
    // The result of the post is not passed on, so a caller cannot tell from here whether the
    // message was queued; StopTask and RemoveTask work the same way, while StopSeed reports it.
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
    // Data goes along only when there is some; an option without data takes the shorter call
    // below. The option type is the last argument in both.
    if (data && length > 0)
        return g_TaskMgr.SendMsgData(0, KMSG_OPTION, data, static_cast<uint64_t>(length), static_cast<uint32_t>(type));
    return g_TaskMgr.SendMsg(0, KMSG_OPTION, static_cast<uint32_t>(type));
}

int SetSpeedLimit(const SpeedLimitRecord* limits)
{
    if (!limits)
        return 0;
    // Takes effect without the message queue and without asking IsRunning, unlike an option sent
    // through SetP2spOption.
    SetUploadLimit(limits->uploadLimit);
    SetDownloadLimit(limits->downloadLimit);
    return 1;
}

int CheckProxy(ProxyCheckRecord record, const wchar_t* url, int timeout)
{
    g_EngineLog.Debug(L"----------[CheckProxy] URL:%s, timeout:%d----------", url ? url : L"", timeout);
    if (!url)
        return CProxyMgr::CHECK_FAILED;
    // A negative timeout is passed as 0; cast directly, -1 would become 4294967295 ms, about 49
    // days.
    return g_ProxyMgr.CheckProxy(record, url, timeout > 0 ? static_cast<uint32_t>(timeout) : 0, nullptr);
}

int CheckProxyEx(ProxyCheckRecord record, void* result, const wchar_t* url, int timeout)
{
    g_EngineLog.Debug(L"----------[CheckProxyEx] URL:%s, timeout:%d----------", url ? url : L"", timeout);
    if (!url)
        return CProxyMgr::CHECK_FAILED;
    return g_ProxyMgr.CheckProxy(record, url, timeout > 0 ? static_cast<uint32_t>(timeout) : 0,
                                 static_cast<uint8_t*>(result));
}

void CancelCheckProxy()
{
    g_EngineLog.Debug(L"----------[CancelCheckProxy]----------");
    g_ProxyMgr.CancelCheck();
}
