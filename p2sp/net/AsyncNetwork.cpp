/*
 * Runs one network thread around a window whose message queue carries the requests of other
 * threads to the sockets. Creating, registering and closing are sent, so the caller waits for
 * them; sends, connects, name lookups and calls are posted in order under postLock_. The window
 * procedure checks a socket against live_ before it acts on a posted request, and the window's
 * timer drives the limiter, the sockets' own timers and the start of queued connects. A stop is a
 * posted message too: it runs the stop hooks and ends the loop, after which window_ is cleared and
 * leftover requests are freed.
 */
#include "p2sp/net/AsyncNetwork.h"

#include "p2sp/kernel/CTaskMgr.h"
#include "p2sp/kernel/EngineLog.h"
#include "p2sp/kernel/KernelMsg.h"
#include "p2sp/kernel/SpeedLimiter.h"
#include "p2sp/net/AsyncSocket.h"
#include "p2sp/net/PendingConnect.h"

#include <process.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cwchar>

AsyncNetwork g_AsyncNetwork;

volatile long AsyncNetwork::trafficControl_ = 0;

namespace {

const wchar_t kNetworkClass[] = L"KyvAsyncNetwork";

// The 32-byte record of every request message: the target socket first; the socket's serial
// last, so that a request never reaches another socket built at a freed address.
struct NetRequest
{
    AsyncSocket* socket;
    union {
        struct
        {
            uint32_t port;
            uint32_t type;
            uint32_t mask;
            uint32_t bindIp;    // network order
            uint32_t bindPort;  // network order
        } create;
        struct
        {
            char* data;
            uint32_t length;
            uint32_t flags;
        } send;
        struct
        {
            char* data;
            uint32_t length;
            uint32_t ip;    // network order
            uint32_t port;  // network order
            uint32_t flags;
        } sendTo;
        struct
        {
            uint32_t ip;    // network order
            uint32_t port;  // network order
        } connect;
        struct
        {
            wchar_t* host;
        } resolve;
        // Fixes the union at 24 bytes. With 4-byte pointers the record is 4 + 24 + 4 = 32 bytes;
        // with 8-byte pointers it is 8 + 24 + 4, padded to 40.
        uint32_t raw[6];
    };
    uint32_t serial;
};
static_assert(sizeof(NetRequest) == (sizeof(void*) == 4 ? 32 : 40), "request record is 32 bytes on 32-bit Windows");

NetRequest* NewRequest(AsyncSocket* socket)
{
    auto* request = new NetRequest;
    // The zero fill leaves pointers that a poster does not set null. A null socket gets serial 0
    // and later fails the live lookup, since InsertLive refuses null.
    memset(request, 0, sizeof *request);
    request->socket = socket;
    request->serial = socket ? socket->GetSerial() : 0;
    return request;
}

// Frees a posted record together with the data it carries.
void DropRequest(UINT message, NetRequest* request)
{
    // The data of both sends goes back through KernelFree, the host name through delete[]. A
    // handler that has passed the data on nulls the pointer first, so the data is not freed twice.
    if (message == AsyncNetwork::kMsgSend)
        KernelFree(request->send.data);
    else if (message == AsyncNetwork::kMsgSendTo)
        KernelFree(request->sendTo.data);
    else if (message == AsyncNetwork::kMsgResolve)
        delete[] request->resolve.host;
    delete request;
}

using CallBatch = std::vector<std::function<void()>>;

// Accepts null, which PostCall relies on after a successful post.
void DropCall(void* batch) { delete static_cast<CallBatch*>(batch); }

// Drops a message of the request range that was never handled.
void DropMessage(const MSG& msg)
{
    // An lParam of 1 marks a record on the heap that belongs to the message. Sent requests carry
    // 0, because their record lies on the waiting sender's stack and must not be deleted.
    if (msg.message == AsyncNetwork::kMsgCall)
        DropCall(reinterpret_cast<void*>(msg.wParam));
    else if (msg.lParam == 1 && msg.wParam)
        DropRequest(msg.message, reinterpret_cast<NetRequest*>(msg.wParam));
}

sockaddr_in MakeAddress(uint32_t ip, uint32_t port)
{
    // Address and port arrive in network order and are stored unchanged; converting them here
    // would swap the bytes a second time.
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = ip;
    address.sin_port = static_cast<u_short>(port);
    return address;
}

// The C runtime's rand gives 15 bits, so two draws make a number of 30 bits, at most 1073741823.
uint32_t Random32() { return (static_cast<uint32_t>(rand()) << 15) ^ static_cast<uint32_t>(rand()); }

} // namespace

// Counting from construction makes the first PumpConnects wait out the spacing as well.
AsyncNetwork::AsyncNetwork() : lastPump_(GetTickCount())
{
    InitializeCriticalSection(&pendingLock_);
    InitializeCriticalSection(&postLock_);
}

AsyncNetwork::~AsyncNetwork()
{
    FreeTimers();
    DeleteCriticalSection(&pendingLock_);
    DeleteCriticalSection(&postLock_);
}

void AsyncNetwork::StartTrafficControl() { InterlockedExchange(&trafficControl_, 1); }
void AsyncNetwork::StopTrafficControl() { InterlockedExchange(&trafficControl_, 0); }
bool AsyncNetwork::IsTrafficControlled() { return trafficControl_ != 0; }

int AsyncNetwork::Start()
{
    if (thread_)
        return 1;
    startEvent_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!startEvent_)
        return 0;
    unsigned id = 0;
    thread_ = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, ThreadMain, this, 0, &id));
    int result = 0;
    if (thread_) {
        threadId_ = id;
        // Waits until ThreadMain has stored its window handle, so that requests can be sent as
        // soon as Start returns. The event can be closed afterwards because the thread does not
        // touch it again.
        result = WaitForSingleObject(startEvent_, INFINITE) == WAIT_OBJECT_0 ? 1 : 0;
    }
    CloseHandle(startEvent_);
    startEvent_ = nullptr;
    return result;
}

int AsyncNetwork::Stop()
{
    HWND window = window_;
    if (!window)
        return 0;
    // Posted as a plain message, this leaves the window in place and lets requests posted earlier
    // go first. ThreadMain destroys the window itself once its loop has ended.
    PostOrdered(WM_DESTROY, 0, 0);
    return 1;
}

int AsyncNetwork::WaitStopped()
{
    if (!thread_)
        return 0;
    g_EngineLog.Info(L"\n%s", traffic_.Report().c_str());
    // Has no time limit, so Stop must come first, and the network thread must not call this on
    // itself. Clearing thread_ afterwards lets Start run again.
    WaitForSingleObject(thread_, INFINITE);
    CloseHandle(thread_);
    thread_ = nullptr;
    threadId_ = 0;
    return 0;
}

unsigned __stdcall AsyncNetwork::ThreadMain(void* self)
{
    auto* network = static_cast<AsyncNetwork*>(self);
    // TaskScheduler sends to this thread and waits: never wait on its queue in turn.
    CTaskMgr::SetNonBlockingSender(true);
    HINSTANCE module = GetModuleHandleW(nullptr);
    WNDCLASSW wc = {};
    wc.lpfnWndProc = WindowProc;
    wc.hInstance = module;
    wc.lpszClassName = kNetworkClass;
    RegisterClassW(&wc);
    HWND window = CreateWindowExW(0, kNetworkClass, kNetworkClass, 0, 0, 0, 0, 0, nullptr, nullptr, module, nullptr);
    // Messages that arrive during CreateWindowExW find window_ different from their window, and
    // WindowProc hands them to the default handling.
    network->window_ = window;
    if (window)
        SetTimer(window, 0, kTickMs, nullptr);
    // The C runtime keeps the state of rand per thread, so the seeding has to happen on the thread
    // that shuffles the timers.
    srand(GetTickCount() ^ GetCurrentThreadId());
    SetEvent(network->startEvent_);

    if (window) {
        MSG msg;
        for (;;) {
            bool got;
            if (network->heldClose_) {
                // A held run ends where the loop would wait: only then is the queue asked twice.
                got = PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE) != FALSE;
                // With nothing queued, the held run is closed before the thread blocks; otherwise
                // its closing work would wait for the next message.
                if (!got) {
                    network->CloseHeldRun();
                    got = GetMessageW(&msg, nullptr, 0, 0) > 0;
                } else if (msg.message == WM_QUIT) {
                    // PeekMessageW reports WM_QUIT like any other message, while GetMessageW
                    // returns 0 for it; this makes both paths end the loop.
                    got = false;
                }
            } else {
                got = GetMessageW(&msg, nullptr, 0, 0) > 0;
            }
            if (!got)
                break;
            // A run is an unbroken series of FD_READ messages for one window. Any other message
            // closes it before being dispatched, so its handler finds the run's work finished.
            if (network->heldClose_ &&
                (msg.hwnd != network->heldWindow_ || msg.message != network->heldMessage_ ||
                 WSAGETSELECTEVENT(msg.lParam) != FD_READ))
                network->CloseHeldRun();
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        // Closes a run still held at the quit while window_ is still set, so that the closing
        // function can post.
        network->CloseHeldRun();
        // Once window_ is cleared under the lock, PostOrdered and PostCall refuse new messages, so
        // the loop below meets everything that was accepted. The open batch is forgotten because
        // that loop deletes it.
        EnterCriticalSection(&network->postLock_);
        network->window_ = nullptr;
        network->openBatch_ = nullptr;
        LeaveCriticalSection(&network->postLock_);
        // Requests posted after the stop are dropped with what they carry.
        while (PeekMessageW(&msg, window, kMsgCreate, kMsgCall, PM_REMOVE))
            DropMessage(msg);
        // DestroyWindow sends a real WM_DESTROY, but window_ is already null, so WindowProc does
        // not run the stop hooks again.
        KillTimer(window, 0);
        DestroyWindow(window);
    }
    // The class can be unregistered only after its window is gone; a later Start registers it
    // anew.
    UnregisterClassW(kNetworkClass, module);
    return 0;
}

LRESULT CALLBACK AsyncNetwork::WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    // The state comes from the global object and not from the window, so the thread has to be
    // started on g_AsyncNetwork.
    AsyncNetwork& network = g_AsyncNetwork;
    if (!hwnd || hwnd != network.window_)
        return DefWindowProcW(hwnd, message, wParam, lParam);
    switch (message) {
    case WM_DESTROY:
        // The hooks run on this thread in the order they were added, before the timers are freed.
        for (void (*hook)() : network.stopHooks_)
            hook();
        network.FreeTimers();
        PostQuitMessage(0);
        return 0;
    case WM_TIMER:
        network.OnTimer();
        return 0;
    case kMsgCall: {
        auto* batch = reinterpret_cast<CallBatch*>(wParam);
        // Closed before it runs: calls posted from here on (by these calls too) go behind it.
        EnterCriticalSection(&network.postLock_);
        // A newer batch may be open by now, if another request was posted between the two; that
        // one must stay open.
        if (network.openBatch_ == batch)
            network.openBatch_ = nullptr;
        LeaveCriticalSection(&network.postLock_);
        network.inCalls_ = true;
        if (batch)
            for (std::function<void()>& call : *batch)
                if (call)
                    call();
        network.inCalls_ = false;
        // Deleted with inCalls_ already false: if destroying a captured object leads to
        // AfterCalls, the function runs at once.
        DropCall(batch);
        std::vector<AfterCall> after;
        // The list is emptied before its functions run, so the next batch starts with a fresh one.
        // The serial is checked for each entry, since a call or an earlier function may have
        // closed the socket.
        after.swap(network.afterCalls_);
        for (const AfterCall& entry : after)
            if (network.IsLive(entry.socket, entry.serial))
                entry.fn(entry.socket);
        return 0;
    }
    default:
        if (message >= kMsgCreate && message <= kMsgResolve)
            return network.HandleRequest(message, wParam, lParam);
        return DefWindowProcW(hwnd, message, wParam, lParam);
    }
}

void AsyncNetwork::HoldRun(HWND window, UINT message, void (*close)())
{
    // A different closing function means different work, so the earlier run ends first. The same
    // function continues its run under the window and message given now.
    if (heldClose_ && heldClose_ != close)
        CloseHeldRun();
    heldClose_ = close;
    heldWindow_ = window;
    heldMessage_ = message;
}

void AsyncNetwork::CloseHeldRun()
{
    void (*close)() = heldClose_;
    if (!close)
        return;
    // Cleared before the call, so that close may hold a new run without having it erased on
    // return.
    heldClose_ = nullptr;
    close();
}

LRESULT AsyncNetwork::HandleRequest(UINT message, WPARAM wParam, LPARAM lParam)
{
    auto* request = reinterpret_cast<NetRequest*>(wParam);
    if (!request)
        return 0;
    AsyncSocket* socket = request->socket;
    LRESULT result = 0;
    switch (message) {
    case kMsgCreate: {
        if (!socket)
            break;
        sockaddr_in bindAddress = MakeAddress(request->create.bindIp, request->create.bindPort);
        // Both parts must be set; an address or a port alone leaves the socket without an explicit
        // bind.
        bool withBind = request->create.bindIp != 0 && request->create.bindPort != 0;
        result = socket->Create(static_cast<uint16_t>(request->create.port), static_cast<int>(request->create.type),
                                static_cast<long>(request->create.mask), withBind ? &bindAddress : nullptr);
        // A socket whose Create failed gets neither a timer nor a live entry, so later posted
        // requests for it are dropped.
        if (result == 1) {
            AddTimer(socket);
            InsertLive(socket);
        }
        break;
    }
    // Adds the live entry alone; unlike a create, it gives the socket no timer.
    case kMsgRegister:
        if (socket)
            InsertLive(socket);
        break;
    case kMsgClose:
        if (socket && IsLive(socket)) {
            // Taken off both lists before the callbacks, so that a close requested again from
            // within OnClose finds the socket not live and does nothing.
            RemoveTimer(socket);
            EraseLive(socket);
            socket->OnClose(0);
            socket->Close();
            result = 1;
        }
        break;
    case kMsgSend:
        if (IsLive(socket, request->serial)) {
            char* data = request->send.data;
            // From here the socket owns the data; the null keeps DropRequest from freeing it. If
            // the socket is not live, the pointer stays and the data is freed with the record.
            request->send.data = nullptr;
            socket->OnPostedSend(data, static_cast<int>(request->send.length), request->send.flags);
        }
        break;
    case kMsgSendTo:
        if (IsLive(socket, request->serial)) {
            char* data = request->sendTo.data;
            request->sendTo.data = nullptr;
            socket->OnPostedSendTo(data, static_cast<int>(request->sendTo.length),
                                   MakeAddress(request->sendTo.ip, request->sendTo.port), request->sendTo.flags);
        }
        break;
    case kMsgConnect:
        if (IsLive(socket, request->serial))
            socket->OnPostedConnect(MakeAddress(request->connect.ip, request->connect.port));
        break;
    case kMsgResolve:
        // The host text remains the record's and is freed right after this call, so a socket that
        // needs it longer must copy it.
        if (IsLive(socket, request->serial))
            socket->OnPostedResolve(request->resolve.host);
        break;
    default:
        break;
    }
    // Frees a posted record even when its socket was gone and nothing was done.
    if (lParam == 1)
        DropRequest(message, request);
    return result;
}

int AsyncNetwork::CreateSocket(AsyncSocket* socket, uint16_t port, int type, long mask, const sockaddr_in* bindAddress)
{
    HWND window = window_;
    if (!socket || !window)
        return 0;
    // The record can lie on the stack because SendMessageW returns only after the window procedure
    // has handled it.
    NetRequest request;
    memset(&request, 0, sizeof request);
    request.socket = socket;
    request.serial = socket->GetSerial();
    request.create.port = port;
    request.create.type = static_cast<uint32_t>(type);
    request.create.mask = static_cast<uint32_t>(mask);
    if (bindAddress) {
        request.create.bindIp = bindAddress->sin_addr.s_addr;
        request.create.bindPort = bindAddress->sin_port;
    }
    return static_cast<int>(SendMessageW(window, kMsgCreate, reinterpret_cast<WPARAM>(&request), 0));
}

int AsyncNetwork::RegisterSocket(AsyncSocket* socket)
{
    HWND window = window_;
    if (!socket || !window)
        return 0;
    NetRequest request;
    memset(&request, 0, sizeof request);
    request.socket = socket;
    request.serial = socket->GetSerial();
    // Waits for the entry to be made, so requests this caller posts afterwards find the socket
    // live.
    SendMessageW(window, kMsgRegister, reinterpret_cast<WPARAM>(&request), 0);
    return 0;
}

int AsyncNetwork::CloseSocket(AsyncSocket* socket)
{
    HWND window = window_;
    if (socket && window) {
        NetRequest request;
        memset(&request, 0, sizeof request);
        request.socket = socket;
        request.serial = socket->GetSerial();
        // Windows handles a sent message ahead of posted ones, so the close can overtake data
        // posted just before it. Those requests then fail the live lookup and are freed unused.
        SendMessageW(window, kMsgClose, reinterpret_cast<WPARAM>(&request), 0);
    }
    return 1;
}

bool AsyncNetwork::PostOrdered(UINT message, WPARAM wParam, LPARAM lParam)
{
    // Under the lock of the calls, so that a call posted after this message runs after it.
    EnterCriticalSection(&postLock_);
    // Closes the open batch. For call A, send S, call B the queue becomes A, S, B; without this
    // line B would join A's batch and run before S.
    openBatch_ = nullptr;
    HWND window = window_;
    bool posted = window && PostMessageW(window, message, wParam, lParam);
    LeaveCriticalSection(&postLock_);
    return posted;
}

int AsyncNetwork::PostSend(AsyncSocket* socket, char* data, int length, uint32_t flags)
{
    // Takes over data, which must be memory that KernelFree can release. The result is 1 even if
    // the post fails; the data is then freed here.
    NetRequest* request = NewRequest(socket);
    request->send.data = data;
    request->send.length = static_cast<uint32_t>(length);
    request->send.flags = flags;
    if (!PostOrdered(kMsgSend, reinterpret_cast<WPARAM>(request), 1))
        DropRequest(kMsgSend, request);
    return 1;
}

int AsyncNetwork::PostSendTo(AsyncSocket* socket, char* data, int length, const sockaddr_in* address, uint32_t flags)
{
    // Without an address the call returns before it takes the data, which stays with the caller.
    if (!address)
        return 0;
    NetRequest* request = NewRequest(socket);
    request->sendTo.data = data;
    request->sendTo.length = static_cast<uint32_t>(length);
    request->sendTo.ip = address->sin_addr.s_addr;
    request->sendTo.port = address->sin_port;
    request->sendTo.flags = flags;
    if (!PostOrdered(kMsgSendTo, reinterpret_cast<WPARAM>(request), 1))
        DropRequest(kMsgSendTo, request);
    return 1;
}

int AsyncNetwork::PostConnect(AsyncSocket* socket, const sockaddr_in& address)
{
    NetRequest* request = NewRequest(socket);
    request->connect.ip = address.sin_addr.s_addr;
    request->connect.port = address.sin_port;
    if (!PostOrdered(kMsgConnect, reinterpret_cast<WPARAM>(request), 1))
        DropRequest(kMsgConnect, request);
    return 1;
}

int AsyncNetwork::PostResolve(AsyncSocket* socket, const wchar_t* host)
{
    NetRequest* request = NewRequest(socket);
    if (host) {
        size_t length = wcslen(host);
        // A copy, terminator included, so the caller may release its text as soon as this returns.
        request->resolve.host = new wchar_t[length + 1];
        memcpy(request->resolve.host, host, (length + 1) * sizeof(wchar_t));
    }
    if (!PostOrdered(kMsgResolve, reinterpret_cast<WPARAM>(request), 1))
        DropRequest(kMsgResolve, request);
    return 0;
}

int AsyncNetwork::PostCall(std::function<void()> call)
{
    // Calls posted while the last posted message is a batch of calls not yet taken join that
    // batch: one window message (one wake-up of the thread) for a run of calls, in order.
    EnterCriticalSection(&postLock_);
    HWND window = window_;
    if (window && openBatch_) {
        openBatch_->push_back(std::move(call));
        LeaveCriticalSection(&postLock_);
        return 1;
    }
    CallBatch* batch = nullptr;
    bool posted = false;
    if (window) {
        batch = new CallBatch;
        batch->push_back(std::move(call));
        // The lock is held across the post and the assignment. The network thread must take it
        // before running the batch, so it cannot finish and delete the batch before openBatch_
        // points to it.
        if (PostMessageW(window, kMsgCall, reinterpret_cast<WPARAM>(batch), 0)) {
            openBatch_ = batch;
            batch = nullptr;
            posted = true;
        }
    }
    LeaveCriticalSection(&postLock_);
    // Dropped outside the lock: what the calls hold may post again as it goes.
    DropCall(batch);
    return posted ? 1 : 0;
}

void AsyncNetwork::AfterCalls(AsyncSocket* socket, void (*fn)(AsyncSocket*))
{
    // Outside a batch there is nothing to wait for. Inside one, the same function is noted once
    // per socket: three calls that each ask for it lead to one run after the batch.
    if (!inCalls_) {
        fn(socket);
        return;
    }
    for (const AfterCall& entry : afterCalls_)
        if (entry.socket == socket && entry.serial == socket->GetSerial() && entry.fn == fn)
            return;
    afterCalls_.push_back(AfterCall{socket, socket->GetSerial(), fn});
}

void AsyncNetwork::AddStopHook(void (*hook)())
{
    for (void (*h)() : stopHooks_)
        if (h == hook)
            return;
    stopHooks_.push_back(hook);
}

int AsyncNetwork::AddTimer(AsyncSocket* socket)
{
    // One box per socket, or its OnTimer would run twice in a tick.
    for (TimerBox* box : timers_)
        if (box->socket == socket)
            return 1;
    timers_.push_back(new TimerBox{socket});
    return 1;
}

int AsyncNetwork::RemoveTimer(AsyncSocket* socket)
{
    for (TimerBox* box : timers_) {
        if (box->socket == socket) {
            // The box is emptied, not deleted, because a socket may be removed in the middle of a
            // tick while the copied list in OnTimer still points to the box. OnTimer deletes it
            // later.
            box->socket = nullptr;
            return 1;
        }
    }
    return 0;
}

void AsyncNetwork::InsertLive(AsyncSocket* socket)
{
    // Replaces the serial of an older entry at the same address, so requests made for the earlier
    // socket no longer match.
    if (socket)
        live_[socket] = socket->GetSerial();
}

int AsyncNetwork::EraseLive(AsyncSocket* socket) { return live_.erase(socket) ? 1 : 0; }

int AsyncNetwork::IsLive(AsyncSocket* socket) const { return live_.count(socket) ? 1 : 0; }

bool AsyncNetwork::IsLive(AsyncSocket* socket, uint32_t serial) const
{
    auto it = live_.find(socket);
    return it != live_.end() && it->second == serial;
}

void AsyncNetwork::FreeTimers()
{
    for (TimerBox* box : timers_)
        delete box;
    timers_.clear();
}

void AsyncNetwork::OnTimer()
{
    uint32_t now = GetTickCount();
    LimiterTick();

    // Sockets may add timers while they run, which could move the vector's storage; the copy stays
    // valid because the boxes are separate heap objects. It is shuffled so that the turn order
    // changes from tick to tick.
    std::vector<TimerBox*> order(timers_);
    for (size_t i = order.size(); i > 1; --i)
        std::swap(order[i - 1], order[Random32() % i]);
    bool purge = false;
    for (TimerBox* box : order) {
        if (!box->socket) {
            purge = true;
            continue;
        }
        if (!IsLive(box->socket))
            continue;
        // An answer of -1 ends the socket's timer but leaves its live entry, so it can still
        // receive requests.
        if (box->socket->OnTimer(now) == -1) {
            box->socket = nullptr;
            purge = true;
        }
    }
    if (purge) {
        // Deleting inside the predicate works because remove_if applies it exactly once to each
        // element; the erase then discards the leftover tail.
        auto end = std::remove_if(timers_.begin(), timers_.end(), [](TimerBox* box) {
            if (box->socket)
                return false;
            delete box;
            return true;
        });
        timers_.erase(end, timers_.end());
    }
    PumpConnects();
}

int AsyncNetwork::AddPendingConnect(PendingConnect* entry)
{
    // The list holds plain pointers and does not own them, so an entry must be removed before it
    // is destroyed. Null and duplicates are refused with 0.
    EnterCriticalSection(&pendingLock_);
    bool present = std::find(pending_.begin(), pending_.end(), entry) != pending_.end();
    if (!present && entry)
        pending_.push_back(entry);
    LeaveCriticalSection(&pendingLock_);
    return present || !entry ? 0 : 1;
}

int AsyncNetwork::RemovePendingConnect(PendingConnect* entry)
{
    EnterCriticalSection(&pendingLock_);
    auto it = std::find(pending_.begin(), pending_.end(), entry);
    bool found = it != pending_.end();
    if (found)
        pending_.erase(it);
    LeaveCriticalSection(&pendingLock_);
    return found ? 1 : 0;
}

int AsyncNetwork::CountConnecting()
{
    int count = 0;
    EnterCriticalSection(&pendingLock_);
    // Entries stay listed while queued and while connecting, so the list's size says nothing about
    // the limit and each state is asked.
    for (PendingConnect* entry : pending_)
        if (entry->IsConnecting())
            ++count;
    LeaveCriticalSection(&pendingLock_);
    return count;
}

int AsyncNetwork::IsConnectLimitReached() { return CountConnecting() >= connectLimit_ ? 1 : 0; }

int AsyncNetwork::PumpConnects()
{
    uint32_t now = GetTickCount();
    // The unsigned difference survives the wrap of GetTickCount: from 0xFFFFFFF0 to 0x10 it gives
    // 32 ms.
    if (now - lastPump_ <= kPumpSpacingMs)
        return 1;
    lastPump_ = now;
    int count = CountConnecting();
    if (count >= connectLimit_)
        return 0;
    EnterCriticalSection(&pendingLock_);
    // StartConnect runs without the lock and may change pending_, so the walk uses a copy and
    // looks each entry up again before touching it.
    std::vector<PendingConnect*> snapshot(pending_);
    LeaveCriticalSection(&pendingLock_);
    // With a limit of 10 and 7 connecting, at most 3 more are started. Each start uses up one,
    // whatever becomes of it.
    int budget = connectLimit_ - count;
    for (PendingConnect* entry : snapshot) {
        if (budget <= 0)
            break;
        EnterCriticalSection(&pendingLock_);
        bool present = std::find(pending_.begin(), pending_.end(), entry) != pending_.end();
        LeaveCriticalSection(&pendingLock_);
        // StartConnect may close the connection, which takes it off the list.
        if (present && entry->IsQueued()) {
            entry->StartConnect();
            --budget;
        }
    }
    return 1;
}
