#include "p2sp/kernel/TrackUpload.h"

#include "p2sp/kernel/AnsiText.h"
#include "p2sp/kernel/EngineHelpers.h"
#include "p2sp/kernel/EngineLog.h"
#include "p2sp/kernel/TrackLog.h"
#include "p2sp/kernel/TuningOptions.h"
#include "p2sp/sources/HttpClient.h"
#include "p2sp/sources/HttpConnection.h"
#include "p2sp/sources/HttpMgr.h"

#include "KyvSettings.h"

#include <process.h>

#include <cstdio>
#include <ctime>
#include <memory>

TrackUploader g_TrackUploader;

namespace {

// The uploader looks at its running flag at least this often while the queue is empty.
constexpr DWORD kPopSliceMs = 250;
// One wait for the connection's event; the connection's own time-outs end a stalled upload.
constexpr DWORD kWaitSliceMs = 1000;

void FreeText(std::string*& text, void*)
{
    delete text;
    text = nullptr;
}

// "<module folder>\TidewellLog\track-<local time to the ms>.log": the date line of the C
// runtime and the uncompressed text.
void WriteTrackFile(const std::string& text)
{
    SYSTEMTIME t;
    GetLocalTime(&t);
    wchar_t name[64];
    swprintf(name, 64, L"track-%04d%02d%02d%02d%02d%02d.%03d.log", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
             t.wSecond, t.wMilliseconds);
    std::wstring path = g_ModuleFolder + L"\\TidewellLog\\" + name;
    FILE* f = _wfopen(path.c_str(), L"wb");
    if (!f)
        return;
    time_t now = time(nullptr);
    const char* date = ctime(&now);
    fprintf(f, "[%s] ", date ? date : "");
    fwrite(text.data(), 1, text.size(), f);
    fputs("\r\n", f);
    fclose(f);
}

} // namespace

TrackUploader::Settings& TrackUploader::Config()
{
    static Settings settings{KYV_STAT_UPLOAD_URL_W, kReceiveTimeoutMs};
    return settings;
}

void TrackUploader::Enable()
{
    std::lock_guard<std::mutex> guard(startLock_);
    stopped_ = false;
}

bool TrackUploader::StartThread()
{
    if (abandoned_)
        return false;
    BlockingQueue<std::string*>::Options options;
    options.release = &FreeText;
    if (!queue_.Create(capacity_, options))
        return false;
    stop_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    InterlockedExchange(&running_, 1);
    thread_ = stop_ ? reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &TrackUploader::ThreadMain, this, 0, nullptr))
                    : nullptr;
    if (!thread_) {
        InterlockedExchange(&running_, 0);
        if (stop_)
            CloseHandle(stop_);
        stop_ = nullptr;
        queue_.Destroy();
        return false;
    }
    return true;
}

bool TrackUploader::Submit(std::string&& text)
{
    std::lock_guard<std::mutex> guard(startLock_);
    if (stopped_)
        return false;
    if (!running_ && !StartThread())
        return false;
    auto* item = new (std::nothrow) std::string(std::move(text));
    if (!item)
        return false;
    // A full queue drops the text: TaskScheduler never waits for the statistics server.
    if (!queue_.TryPush(item, 0)) {
        delete item;
        return false;
    }
    return true;
}

void TrackUploader::Stop()
{
    std::lock_guard<std::mutex> guard(startLock_);
    stopped_ = true;
    if (!running_)
        return;
    InterlockedExchange(&running_, 0);
    // The event first: an upload in progress is left at once, whatever the queue holds.
    SetEvent(stop_);
    std::string* wake = nullptr;
    queue_.TryPush(wake, 0);
    if (WaitForSingleObject(thread_, kStopWaitMs) != WAIT_OBJECT_0) {
        // Never seen: the thread keeps its queue and event, and the uploader stays off.
        g_EngineLog.Error(L"[TrackLog] uploader did not stop within %d ms", static_cast<int>(kStopWaitMs));
        abandoned_ = true;
        return;
    }
    CloseHandle(thread_);
    thread_ = nullptr;
    CloseHandle(stop_);
    stop_ = nullptr;
    queue_.Destroy();
}

unsigned __stdcall TrackUploader::ThreadMain(void* self)
{
    static_cast<TrackUploader*>(self)->Run();
    return 0;
}

void TrackUploader::Run()
{
    while (running_) {
        std::string* text = nullptr;
        if (!queue_.Pop(text, kPopSliceMs))
            continue;
        if (!text)
            continue;
        if (running_)
            Upload(*text);
        delete text;
    }
}

void TrackUploader::Upload(const std::string& text)
{
    if (g_Tuning.trackFile)
        WriteTrackFile(text);
    std::vector<std::pair<std::string, std::string>> fields;
    fields.emplace_back("md5", KYV_STAT_UPLOAD_TOKEN);
    std::string compressed;
    if (!CompressTrackText(text, &compressed))
        return;
    fields.emplace_back("cpsign", "1");
    fields.emplace_back("info", std::move(compressed));
    std::wstring url = Config().address + L"?ver=" + std::to_wstring(kEngineClientNumber);
    PostTrackForm(url, fields, stop_, &running_, Config().receiveTimeoutMs);
}

int PostTrackForm(const std::wstring& url, const std::vector<std::pair<std::string, std::string>>& fields,
                  HANDLE stop, const volatile long* running, uint32_t receiveTimeoutMs)
{
    // The host of the address, for the proxy look-up.
    std::vector<char> narrow(url.size() * 2 + 32);
    HttpUrlParts parts;
    if (!WideToAnsi(url.c_str(), narrow.data(), narrow.size()) || !HttpConnection::CrackUrl(narrow.data(), &parts))
        return 0;
    HttpOpenRequest open;
    open.url = url;
    open.setTimeouts = true;
    open.connectMs = TrackUploader::kConnectTimeoutMs;
    open.sendMs = TrackUploader::kSendTimeoutMs;
    open.receiveMs = receiveTimeoutMs;
    if (HttpMgr::Env().proxyFor) {
        ProxyUrlRecord proxy;
        std::wstring host(parts.host.begin(), parts.host.end());
        if (HttpMgr::Env().proxyFor(url, host, &proxy) && proxy.found) {
            if (proxy.proxyType != 0 && !HttpConnection::CanUseProxy())
                return 0;
            open.proxyType = proxy.proxyType;
            open.authType = proxy.authType;
            open.proxyHost = proxy.host;
            open.proxyPort = proxy.port;
            open.proxyUser = proxy.user;
            open.proxyPassword = proxy.password;
        }
    }
    HANDLE done = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!done)
        return 0;
    int result = 0;
    {
        // The connection lives on the network thread; this thread only posts and reads the
        // handle's result record.
        HttpClient client;
        bool ready = client.Open(open, done) && client.Connect(0) && client.Post(fields);
        // Every stage has its time-out on the network thread; this bound only covers a network
        // thread that has gone away.
        const DWORD limit =
            TrackUploader::kConnectTimeoutMs + TrackUploader::kSendTimeoutMs + receiveTimeoutMs + 10000;
        const DWORD begin = GetTickCount();
        HANDLE handles[2] = {stop, done};
        bool opened = false;
        while (ready && *running && GetTickCount() - begin < limit) {
            DWORD wait = WaitForMultipleObjects(stop ? 2 : 1, stop ? handles : handles + 1, FALSE, kWaitSliceMs);
            if (stop && wait == WAIT_OBJECT_0)
                break;
            HttpClientResult r = client.Result();
            if (r.state != HttpConnection::STATE_CLOSED)
                opened = true;
            if (r.state == HttpConnection::STATE_BODY) {
                result = 1;
                break;
            }
            if ((opened && r.state == HttpConnection::STATE_CLOSED) || r.closeReason != 0) {
                // Ended: answered when a head came, else failed.
                result = r.status != 0 ? 1 : 0;
                break;
            }
        }
        client.Close();
    }
    CloseHandle(done);
    return result;
}
