/*
 * Composes status request paths and sends them as HTTP GETs, either from a worker thread or on the
 * caller's thread. Between Start and Stop, Enqueue appends a path to the shared queue, and the
 * worker takes the paths out one at a time and passes them to SendStatus. Send calls SendStatus
 * directly, so it needs no Start. The queue, host and port are touched under one lock, which is
 * released before the network is used, so a slow server does not block Enqueue.
 */
#include "onlineinstaller/StatusReporter.h"

#include "KyvSettings.h"

#include <process.h>
#include <tlhelp32.h>
#include <wininet.h>

#include <cstdlib>
#include <cwchar>
#include <deque>

namespace {

constexpr size_t kMaxPathChars = 1023;
// Enqueue signals nothing, so an idle worker notices a new path only when this wait runs out, up
// to half a second later.
constexpr DWORD kIdleWaitMs = 500;
// A send never hangs on a server that accepts and stays silent.
constexpr DWORD kNetTimeoutMs = 5000;
constexpr DWORD kRequestFlags = 0x8440C100;  // RELOAD, NO_CACHE_WRITE, KEEP_CONNECTION,
                                              // IGNORE_REDIRECT_TO_HTTP(S), PRAGMA_NOCACHE

void SetTimeouts(HINTERNET handle)
{
    DWORD ms = kNetTimeoutMs;
    InternetSetOptionW(handle, INTERNET_OPTION_CONNECT_TIMEOUT, &ms, sizeof ms);
    InternetSetOptionW(handle, INTERNET_OPTION_SEND_TIMEOUT, &ms, sizeof ms);
    InternetSetOptionW(handle, INTERNET_OPTION_RECEIVE_TIMEOUT, &ms, sizeof ms);
}

// True means that a status code could be read, whatever its value: a 404 counts as answered just
// like a 200.
bool SendStatus(const std::wstring& host, unsigned short port, const std::wstring& path)
{
    HINTERNET session = InternetOpenW(nullptr, INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
    if (!session)
        return false;
    // Set on the session before connecting, because the connection and request handles inherit its
    // timeouts.
    SetTimeouts(session);
    bool answered = false;
    HINTERNET connection = InternetConnectW(session, host.c_str(), port, nullptr, nullptr,
                                            INTERNET_SERVICE_HTTP, 0, 0);
    if (connection) {
        HINTERNET request = HttpOpenRequestW(connection, L"GET", path.c_str(), L"HTTP/1.1",
                                             nullptr, nullptr, kRequestFlags, 0);
        if (request) {
            if (HttpSendRequestW(request, nullptr, 0, nullptr, 0)) {
                DWORD code = 0, size = sizeof code;
                answered = HttpQueryInfoW(request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER,
                                          &code, &size, nullptr) != FALSE;
            }
            InternetCloseHandle(request);
        }
        InternetCloseHandle(connection);
    }
    InternetCloseHandle(session);
    return answered;
}

}  // namespace

std::wstring BuildStatusPath(int code, const std::wstring& mid, const std::wstring& from,
                             const std::wstring& version, int count, const wchar_t* appKey,
                             const wchar_t* suffix)
{
    std::wstring path = L"/instcomp.htm?soft=323&status=" + std::to_wstring(code) + L"&mid=" + mid +
                        L"&from=" + from + L"&ver=" + version + L"&count=" + std::to_wstring(count);
    if (appKey) {
        path += L"&appkey=";
        path += appKey;
    }
    if (suffix)
        path += suffix;
    // The cut takes the end of the text, so the suffix is lost first: a path of 1030 characters
    // loses its last 7.
    if (path.size() > kMaxPathChars)
        path.resize(kMaxPathChars);
    return path;
}

int CountInstallerProcesses()
{
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return 0;
    int count = 0;
    PROCESSENTRY32W entry;
    // Process32FirstW fails unless the size is filled in beforehand.
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        // Only the part after the last backslash is compared, so a matching folder name does not
        // count. The calling process is counted too if its own name matches.
        const wchar_t* name = entry.szExeFile;
        // Some systems give the full image path here.
        if (const wchar_t* slash = wcsrchr(name, L'\\'))
            name = slash + 1;
        if (_wcsicmp(name, KYV_CLIENT_NAME_W L".exe") == 0 || wcsstr(name, KYV_CLIENT_NAME_W L"_"))
            ++count;
    }
    CloseHandle(snapshot);
    return count;
}

// State shared with the worker, which keeps its own reference: a worker that outlives Stop's
// wait never touches freed memory.
struct StatusReporter::Shared
{
    // Guards queue, host and port; the stop event is used without it.
    CRITICAL_SECTION lock;
    std::deque<std::wstring> queue;
    HANDLE stopEvent = nullptr;
    std::wstring host = KYV_STATUS_SERVER_W;
    unsigned short port = static_cast<unsigned short>(_wtoi(KYV_STATUS_SERVER_PORT_W));

    Shared() { InitializeCriticalSection(&lock); }
    ~Shared()
    {
        if (stopEvent)
            CloseHandle(stopEvent);
        DeleteCriticalSection(&lock);
    }
};

StatusReporter::StatusReporter() : shared_(std::make_shared<Shared>()), thread_(nullptr), started_(false) {}

StatusReporter::~StatusReporter()
{
    Stop();
}

// The worker copies host and port as it takes each path, so a change also applies to paths still
// waiting in the queue.
void StatusReporter::SetServer(const std::wstring& host, unsigned short port)
{
    EnterCriticalSection(&shared_->lock);
    shared_->host = host;
    shared_->port = port;
    LeaveCriticalSection(&shared_->lock);
}

void StatusReporter::Start()
{
    if (started_)
        return;
    // A manual-reset event stays set while the worker drains the queue after a stop request. On a
    // restart it must be reset, or the new worker would end as soon as its queue was empty.
    if (!shared_->stopEvent)
        shared_->stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    else
        ResetEvent(shared_->stopEvent);
    // The thread argument is a raw pointer, so a heap copy of the shared_ptr carries the reference
    // across. ThreadMain deletes that copy; if no thread was created, it is deleted here.
    auto* ref = new std::shared_ptr<Shared>(shared_);
    thread_ = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &StatusReporter::ThreadMain, ref, 0, nullptr));
    if (!thread_)
        delete ref;
    started_ = true;
}

void StatusReporter::Stop(DWORD waitMs)
{
    if (!started_)
        return;
    if (shared_->stopEvent)
        SetEvent(shared_->stopEvent);
    if (thread_) {
        // On a timeout the thread runs on; closing the handle only gives up this side's access to
        // it.
        WaitForSingleObject(thread_, waitMs);
        CloseHandle(thread_);
        thread_ = nullptr;
    }
    started_ = false;
    // A worker still sending keeps the old state; the next Start gets a fresh one.
    if (shared_.use_count() > 1) {
        // The fresh state has no event yet, so the next Start creates one instead of resetting the
        // one the old worker still has to see set.
        auto fresh = std::make_shared<Shared>();
        fresh->host = shared_->host;
        fresh->port = shared_->port;
        shared_ = fresh;
    }
}

int StatusReporter::Enqueue(const wchar_t* path)
{
    if (!path || !started_)
        return 0;
    EnterCriticalSection(&shared_->lock);
    // The text is copied, so the caller may reuse its buffer at once.
    shared_->queue.emplace_back(path);
    LeaveCriticalSection(&shared_->lock);
    return 1;
}

// Blocks the caller for the whole request and bypasses the queue, so it can overtake reports
// queued earlier.
bool StatusReporter::Send(const std::wstring& path) const
{
    EnterCriticalSection(&shared_->lock);
    std::wstring host = shared_->host;
    unsigned short port = shared_->port;
    LeaveCriticalSection(&shared_->lock);
    return SendStatus(host, port, path);
}

unsigned __stdcall StatusReporter::ThreadMain(void* arg)
{
    std::shared_ptr<Shared> shared = std::move(*static_cast<std::shared_ptr<Shared>*>(arg));
    delete static_cast<std::shared_ptr<Shared>*>(arg);
    for (;;) {
        std::wstring path, host;
        unsigned short port = 0;
        bool taken = false, empty;
        EnterCriticalSection(&shared->lock);
        if (!shared->queue.empty()) {
            path = std::move(shared->queue.front());
            shared->queue.pop_front();
            taken = true;
            host = shared->host;
            port = shared->port;
        }
        // Looked at after the pop: with two paths queued, the first pass sends and loops at once,
        // and the second sends and then waits.
        empty = shared->queue.empty();
        LeaveCriticalSection(&shared->lock);
        if (taken)
            SendStatus(host, port, path);
        if (empty) {
            DWORD waited = WaitForSingleObject(shared->stopEvent, kIdleWaitMs);
            if (waited == WAIT_OBJECT_0) {
                EnterCriticalSection(&shared->lock);
                // A path may have been queued during the send or the wait, so the queue is checked
                // again before leaving. If it is not empty, the loop goes on and finds the event
                // still set next time.
                bool drained = shared->queue.empty();
                LeaveCriticalSection(&shared->lock);
                if (drained)
                    break;
            }
        }
    }
    return 0;
}
