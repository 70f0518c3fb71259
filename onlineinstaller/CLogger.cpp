/*
 * Sends report addresses from a background thread. Enqueue turns a builder into an address and
 * queues it under the lock; ThreadMain wakes at intervals or on the stop event, takes one entry at
 * a time and calls Send without holding the lock, so a slow server does not block Enqueue. Stop
 * closes the queue to new entries and gives the worker a limited time to drain it. The worker
 * holds its own reference to the shared state, so that state outlasts a Stop that gave up waiting.
 */
#include "onlineinstaller/CLogger.h"

#include "KyvSettings.h"

#include <process.h>
#include <wininet.h>

#include <deque>
#include <utility>

CLogger g_Logger;

namespace {

// A report can wait about this long before an idle worker sees it, since Enqueue signals nothing.
constexpr DWORD kPollMs = 200;
// Time kept back from the stop wait so that the last send has ended before the caller gives up.
constexpr DWORD kStopMarginMs = 500;

struct Pending
{
    HWND owner;
    std::wstring address;
};

}  // namespace

struct CLogger::Shared
{
    CRITICAL_SECTION lock;
    std::deque<Pending> queue;
    // Manual-reset: once set it stays signalled, so each later wait in the worker sees the stop.
    HANDLE stopEvent = nullptr;
    // Gates Enqueue; the worker itself goes by stopEvent.
    bool stopped = true;
    DWORD stopTick = 0;
    DWORD drainMs = 0;
    std::wstring base = L"http://" KYV_REPORT_SERVER_W L"/dimana.htm";

    Shared() { InitializeCriticalSection(&lock); }
    ~Shared()
    {
        if (stopEvent)
            CloseHandle(stopEvent);
        DeleteCriticalSection(&lock);
    }
};

CLogger::CLogger() : shared_(std::make_shared<Shared>()), thread_(nullptr) {}

CLogger::~CLogger()
{
    Stop();
}

std::wstring CLogger::ReportBase() const
{
    EnterCriticalSection(&shared_->lock);
    std::wstring base = shared_->base;
    LeaveCriticalSection(&shared_->lock);
    return base;
}

void CLogger::SetReportBase(const std::wstring& base)
{
    EnterCriticalSection(&shared_->lock);
    shared_->base = base;
    LeaveCriticalSection(&shared_->lock);
}

bool CLogger::IsRunning() const
{
    EnterCriticalSection(&shared_->lock);
    bool running = !shared_->stopped;
    LeaveCriticalSection(&shared_->lock);
    return running;
}

bool CLogger::Start()
{
    if (IsRunning())
        return true;
    if (thread_) {
        // A worker of an earlier run may still be sending: it keeps its own state.
        CloseHandle(thread_);
        thread_ = nullptr;
        auto fresh = std::make_shared<Shared>();
        // The base is copied before the swap, because ReportBase reads the old shared_.
        fresh->base = ReportBase();
        shared_ = fresh;
    }
    if (!shared_->stopEvent)
        shared_->stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!shared_->stopEvent)
        return false;
    ResetEvent(shared_->stopEvent);
    // The heap copy carries one reference across the thread boundary; ThreadMain deletes it, or
    // this method does if no thread was created.
    auto* ref = new std::shared_ptr<Shared>(shared_);
    thread_ = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &CLogger::ThreadMain, ref, 0, nullptr));
    if (!thread_) {
        delete ref;
        return false;
    }
    EnterCriticalSection(&shared_->lock);
    // Entries are accepted from here on, once a worker exists to send them.
    shared_->stopped = false;
    LeaveCriticalSection(&shared_->lock);
    return true;
}

bool CLogger::Enqueue(ILogBuilder* builder, HWND owner)
{
    if (!builder)
        return false;
    bool queued = false;
    EnterCriticalSection(&shared_->lock);
    std::wstring address;
    if (!shared_->stopped && builder->Build(address)) {
        shared_->queue.push_back(Pending{owner, std::move(address)});
        queued = true;
    }
    LeaveCriticalSection(&shared_->lock);
    return queued;
}

void CLogger::Stop(DWORD waitMs)
{
    EnterCriticalSection(&shared_->lock);
    if (shared_->stopped) {
        LeaveCriticalSection(&shared_->lock);
        return;
    }
    shared_->stopped = true;
    shared_->stopTick = GetTickCount();
    // A waitMs of 10000 leaves 9500 ms for draining; 500 or less leaves 0, and reports still
    // queued are dropped.
    shared_->drainMs = waitMs > kStopMarginMs ? waitMs - kStopMarginMs : 0;
    SetEvent(shared_->stopEvent);
    LeaveCriticalSection(&shared_->lock);
    if (thread_) {
        // On a timeout the handle is kept, which tells the next Start to make fresh shared state.
        if (WaitForSingleObject(thread_, waitMs) == WAIT_OBJECT_0) {
            CloseHandle(thread_);
            thread_ = nullptr;
        }
    }
}

// True means that an HTTP status came back, whatever it was, so a 404 counts as answered.
bool CLogger::Send(const std::wstring& address, HWND owner, DWORD timeoutMs)
{
    HINTERNET session = InternetOpenW(nullptr, INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
    if (!session)
        return false;
    DWORD ms = timeoutMs ? timeoutMs : 1;
    InternetSetOptionW(session, INTERNET_OPTION_CONNECT_TIMEOUT, &ms, sizeof ms);
    InternetSetOptionW(session, INTERNET_OPTION_SEND_TIMEOUT, &ms, sizeof ms);
    InternetSetOptionW(session, INTERNET_OPTION_RECEIVE_TIMEOUT, &ms, sizeof ms);
    bool answered = false;
    for (;;) {
        HINTERNET request = InternetOpenUrlW(session, address.c_str(), nullptr, 0, 0, 0);
        if (!request)
            break;
        wchar_t code[32] = {};
        DWORD size = sizeof code;
        if (!HttpQueryInfoW(request, HTTP_QUERY_STATUS_CODE, code, &size, nullptr)) {
            InternetCloseHandle(request);
            break;
        }
        answered = true;
        int status = _wtoi(code);
        if (status == 401 || status == 407) {
            DWORD answer = InternetErrorDlg(owner, request, ERROR_INTERNET_INCORRECT_PASSWORD,
                                            FLAGS_ERROR_UI_FILTER_FOR_ERRORS | FLAGS_ERROR_UI_FLAGS_CHANGE_OPTIONS |
                                                FLAGS_ERROR_UI_FLAGS_GENERATE_DATA,
                                            nullptr);
            // A forced retry opens the address again in the same session; other answers end the
            // loop.
            if (answer == ERROR_INTERNET_FORCE_RETRY) {
                InternetCloseHandle(request);
                continue;
            }
        }
        InternetCloseHandle(request);
        break;
    }
    InternetCloseHandle(session);
    return answered;
}

unsigned __stdcall CLogger::ThreadMain(void* arg)
{
    std::shared_ptr<Shared> shared = std::move(*static_cast<std::shared_ptr<Shared>*>(arg));
    delete static_cast<std::shared_ptr<Shared>*>(arg);
    for (;;) {
        bool stopping = WaitForSingleObject(shared->stopEvent, kPollMs) == WAIT_OBJECT_0;
        for (;;) {
            Pending next;
            DWORD budget = 5000;
            // Checked again for each report, so a stop that arrives during a long queue limits the
            // rest.
            if (!stopping)
                stopping = WaitForSingleObject(shared->stopEvent, 0) == WAIT_OBJECT_0;
            EnterCriticalSection(&shared->lock);
            if (shared->queue.empty()) {
                LeaveCriticalSection(&shared->lock);
                break;
            }
            if (stopping) {
                // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFF00 to
                // 0x100 gives 512 ms.
                DWORD spent = GetTickCount() - shared->stopTick;
                if (spent >= shared->drainMs) {
                    // Out of time: what is left is not sent.
                    shared->queue.clear();
                    LeaveCriticalSection(&shared->lock);
                    break;
                }
                // With 9500 ms to drain and 6000 spent, the next send gets 3500 ms instead of
                // 5000.
                if (shared->drainMs - spent < budget)
                    budget = shared->drainMs - spent;
            }
            next = std::move(shared->queue.front());
            shared->queue.pop_front();
            LeaveCriticalSection(&shared->lock);
            if (!next.address.empty())
                Send(next.address, next.owner, budget);
        }
        // The queue is empty here and Enqueue refuses new entries after a stop, so no entry is
        // left behind.
        if (stopping)
            break;
    }
    return 0;
}
