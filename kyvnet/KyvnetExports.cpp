// The exported functions of Kyvnet.dll and the table of download objects behind the handles.
#include "kyvnet/DownloadObject.h"
#include "kyvnet/KyvnetApi.h"

#include <cstring>
#include <map>
#include <memory>

namespace {

using kyvnet::DownloadObject;

// Guards g_objects and g_nextHandle. The exported functions hold it just for the lookup or change
// in the table and call into a DownloadObject after releasing it, so a long Wait on one object
// does not block calls for the others.
CRITICAL_SECTION g_lock;
std::map<KyvHttpHandle, std::shared_ptr<DownloadObject>>* g_objects = nullptr;
KyvHttpHandle g_nextHandle = 1;
// 1 once Winsock has been started; put back to 0 when WSAStartup fails, so that the next create
// tries again.
LONG g_wsaStarted = 0;

// The shared_ptr is copied under the lock, so the object stays alive for the caller even when
// another thread deletes the handle meanwhile. Null for handle 0 and for a handle that is not in
// the table.
std::shared_ptr<DownloadObject> Find(KyvHttpHandle h)
{
    if (!h)
        return nullptr;
    EnterCriticalSection(&g_lock);
    std::shared_ptr<DownloadObject> obj;
    if (g_objects) {
        auto it = g_objects->find(h);
        if (it != g_objects->end())
            obj = it->second;
    }
    LeaveCriticalSection(&g_lock);
    return obj;
}

} // namespace

extern "C" {

KyvHttpHandle HttpCreateDownloadObj()
{
    if (InterlockedCompareExchange(&g_wsaStarted, 1, 0) == 0) {
        WSADATA wsa;
        if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) {
            g_wsaStarted = 0;
            return 0;
        }
    }
    std::shared_ptr<DownloadObject> obj;
    // A failed allocation or constructor becomes handle 0 here instead of an exception crossing
    // the C interface.
    try {
        obj = std::make_shared<DownloadObject>();
    } catch (...) {
        return 0;
    }
    EnterCriticalSection(&g_lock);
    KyvHttpHandle h = 0;
    if (g_objects) {
        // Passes over 0, which stands for no object, and over handles still in use, which can come
        // up again once the counter has wrapped.
        while (g_nextHandle == 0 || g_objects->count(g_nextHandle))
            g_nextHandle++;
        h = g_nextHandle++;
        (*g_objects)[h] = obj;
    }
    LeaveCriticalSection(&g_lock);
    return h;
}

void HttpDeleteDownloadObj(KyvHttpHandle h)
{
    // The entry leaves the table first, so new calls with this handle find nothing. The local
    // reference then keeps the object alive while it is cancelled and waited for outside the lock.
    std::shared_ptr<DownloadObject> obj;
    EnterCriticalSection(&g_lock);
    if (g_objects) {
        auto it = g_objects->find(h);
        if (it != g_objects->end()) {
            obj = it->second;
            g_objects->erase(it);
        }
    }
    LeaveCriticalSection(&g_lock);
    if (obj) {
        obj->Cancel();
        obj->Wait();
    }
}

void HttpInitDownPara(HttpDownPara* para)
{
    if (!para)
        return;
    memset(para, 0, sizeof *para);
    // The zeros already mean no reconnects and default time-outs, so resuming is the one value to
    // set.
    para->flags = KYVNET_FLAG_RESUME;
}

int HttpDownload(KyvHttpHandle h, const HttpDownPara* para, int)
{
    std::shared_ptr<DownloadObject> obj = Find(h);
    if (!obj || !para || !para->url || !para->localFile || !*para->url || !*para->localFile)
        return 0;
    return obj->Start(para->url, para->localFile, para->flags, para->maxReconnects, para->connectTimeoutMs,
                      para->stallTimeoutMs) ? 1 : 0;
}

int HttpDownloadExW(KyvHttpHandle h, const wchar_t* url, const wchar_t* localFile, uint32_t flags)
{
    std::shared_ptr<DownloadObject> obj = Find(h);
    if (!obj || !url || !localFile || !*url || !*localFile)
        return 0;
    // The three zeros are the reconnects, the connect time-out and the stall time-out.
    return obj->Start(kyvnet::Narrow(url), kyvnet::Narrow(localFile), flags, 0, 0, 0) ? 1 : 0;
}

void HttpCancel(KyvHttpHandle h)
{
    if (auto obj = Find(h))
        obj->Cancel();
}

void HttpWait(KyvHttpHandle h)
{
    if (auto obj = Find(h))
        obj->Wait();
}

void HttpResetAll()
{
    std::map<KyvHttpHandle, std::shared_ptr<DownloadObject>> all;
    EnterCriticalSection(&g_lock);
    if (g_objects)
        all.swap(*g_objects);
    LeaveCriticalSection(&g_lock);
    // Every object is told to stop before the first wait, so the stops overlap: three downloads
    // that need 50 ms each end after about 50 ms, not 150.
    for (auto& entry : all)
        entry.second->Cancel();
    for (auto& entry : all)
        entry.second->Wait();
}

int HttpGetState(KyvHttpHandle h, int* httpStatus, int* attempt)
{
    // Cleared before the lookup, so an unknown handle leaves zeros and not the caller's old
    // values.
    if (httpStatus)
        *httpStatus = 0;
    if (attempt)
        *attempt = 0;
    auto obj = Find(h);
    return obj ? obj->State(httpStatus, attempt) : 0;
}

int HttpGetConnectState(KyvHttpHandle h)
{
    auto obj = Find(h);
    return obj ? obj->ConnectState() : 0;
}

uint64_t HttpGetContentLength(KyvHttpHandle h)
{
    auto obj = Find(h);
    return obj ? obj->ContentLength() : 0;
}

uint64_t HttpGetReceivedLength(KyvHttpHandle h)
{
    auto obj = Find(h);
    return obj ? obj->ReceivedLength() : 0;
}

uint64_t HttpGetResumedLength(KyvHttpHandle h)
{
    auto obj = Find(h);
    return obj ? obj->ResumedLength() : 0;
}

uint32_t HttpGetCurrentSpeed(KyvHttpHandle h)
{
    auto obj = Find(h);
    return obj ? obj->CurrentSpeed() : 0;
}

int HttpGetLastError(KyvHttpHandle h, const char** text)
{
    if (text)
        *text = nullptr;
    auto obj = Find(h);
    return obj ? obj->LastError(text) : 0;
}

int HttpGetLastErrorW(KyvHttpHandle h, const wchar_t** text)
{
    if (text)
        *text = nullptr;
    auto obj = Find(h);
    return obj ? obj->LastErrorW(text) : 0;
}

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved)
{
    if (reason == DLL_PROCESS_ATTACH) {
        InitializeCriticalSection(&g_lock);
        // Without memory for the table DllMain returns FALSE, and the DLL does not load.
        g_objects = new (std::nothrow) std::map<KyvHttpHandle, std::shared_ptr<DownloadObject>>();
        return g_objects != nullptr;
    }
    if (reason == DLL_PROCESS_DETACH) {
        // Nothing may be waited for under the loader lock: objects still open are told to stop
        // and left to the end of the process (the host deletes its objects before unloading).
        if (g_objects) {
            for (auto& entry : *g_objects)
                entry.second->Cancel();
            // reserved is null when the DLL is unloaded and set when the process ends; the table
            // is freed just in the first case, and then only when empty.
            if (!reserved && g_objects->empty()) {
                delete g_objects;
                g_objects = nullptr;
            }
        }
    }
    return TRUE;
}

} // extern "C"
