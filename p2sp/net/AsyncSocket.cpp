/*
 * Turns Winsock's window-message notifications into calls on socket objects. Sockets attached on
 * one thread share one hidden helper window, and each open socket holds a slot in that window's
 * table; the slot number is the offset of the message its events arrive under. A socket therefore
 * needs its helper, then its handle, then its slot, and only then its event selection. With layers
 * added, most calls enter at the first layer while network events enter at the last one and go
 * through the layers; without them both go straight between Winsock and the handlers. The helper
 * list and its reference counts are locked, the slot tables are not.
 */
#include "p2sp/net/AsyncSocket.h"

#include "p2sp/net/SocketLayer.h"

#include <atomic>
#include <cstring>
#include <vector>

namespace {

const wchar_t kHelperClass[] = L"KyvAsyncHelper";

// Starts at 1 and gives each socket object its own serial, so that a new socket built at a freed
// one's address can be told from it.
std::atomic<uint32_t> g_nextSerial{1};

// A lookup buffer whose socket closed while Winsock still owned it: freed when its completion
// message comes (Winsock may still write into it until then).
struct OrphanLookup
{
    HANDLE handle;
    char* buffer;
};

// Index i of the table belongs to message kSocketMessageBase + i, so an entry must keep its index
// for as long as its socket has events selected.
struct AsyncHelperWindow
{
    HWND hwnd = nullptr;
    AsyncSocket** table = nullptr;
    int capacity = 0;
    // Where the next search for an empty slot begins; a hint only, the slot there may be taken.
    int nextFree = 0;
    int used = 0;
    bool released = false;  // no socket is attached any more: destroy on the window's thread
    std::vector<OrphanLookup> orphans;
};

// Ties the lock's lifetime to the list. The lock covers the links and the refs of the records;
// what a window holds (table, orphans) is used without it.
struct HelperList
{
    HelperList() { InitializeCriticalSection(&lock); }
    ~HelperList() { DeleteCriticalSection(&lock); }
    CRITICAL_SECTION lock;
    AsyncHelperRecord* head = nullptr;
};

HelperList g_helpers;

void DestroyHelperWindow(AsyncHelperWindow* window)
{
    if (window->hwnd) {
        // Cleared first because DestroyWindow sends further messages to the window procedure,
        // which then finds no state and leaves them to DefWindowProcW instead of using a structure
        // about to be freed.
        SetWindowLongPtrW(window->hwnd, GWLP_USERDATA, 0);
        DestroyWindow(window->hwnd);
    }
    delete[] window->table;
    // Buffers of lookups still running stay with Winsock: they are not freed here.
    delete window;
}

} // namespace

// One per thread that has sockets attached. refs counts those sockets; the record goes with the
// last of them, while the window itself may live a little longer when that happens on another
// thread.
struct AsyncHelperRecord
{
    AsyncHelperWindow* window;
    int refs;
    DWORD threadId;
    AsyncHelperRecord* next;
};

// Handles four kinds of message: socket events by slot, events posted by layers, finished host
// lookups, and the request to destroy the window. Messages that come before the state is stored or
// after it is cleared get default handling.
LRESULT CALLBACK AsyncHelperWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    auto* window = reinterpret_cast<AsyncHelperWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!window)
        return DefWindowProcW(hwnd, message, wParam, lParam);

    // This range grows with the table and is tested first, so the layer and lookup messages must
    // lie beyond the largest range the table can reach.
    if (message >= AsyncSocket::kSocketMessageBase &&
        message < AsyncSocket::kSocketMessageBase + static_cast<UINT>(window->capacity)) {
        AsyncSocket* socket = window->table[message - AsyncSocket::kSocketMessageBase];
        SOCKET handle = static_cast<SOCKET>(wParam);
        // A message may still be queued when its socket closes and the slot passes to another. The
        // handle in wParam then differs from the new owner's, and the event is dropped. An
        // accepted handle that has not selected its own events yet is filtered the same way.
        if (!socket || handle == INVALID_SOCKET || handle != socket->handle_)
            return 0;
        long event = WSAGETSELECTEVENT(lParam);
        int error = WSAGETSELECTERROR(lParam);
        if (event == FD_READ && error == 0) {
            if (socket->IsDatagram() && socket->ReadsOwnEvents() && !socket->lastLayer_) {
                // Its own reads tell a spurious event (nothing waiting) and empty datagrams.
            } else if (socket->IsDatagram()) {
                // An empty datagram shows as nothing waiting, yet the event comes back only after
                // a receive: take the empty ones off here so that the socket never goes deaf.
                bool waiting = false;
                // Each receive lets Winsock post FD_READ again, so stopping after 64 empty
                // datagrams loses nothing: whatever is still queued brings a new event, and a
                // flood of empties can't hold the thread.
                for (int i = 0; i < 64 && !waiting; ++i) {
                    char byte;
                    int got = recv(handle, &byte, 1, MSG_PEEK);
                    if (got > 0) {
                        waiting = true;
                    } else if (got == 0) {
                        // The peek left the empty datagram in the queue; this second receive takes
                        // it off.
                        recv(handle, &byte, 1, 0);
                    } else {
                        int peekError = WSAGetLastError();
                        // A datagram longer than the one-byte buffer makes even a peek fail with
                        // this error, which proves that there is data. Other errors except
                        // WSAEWOULDBLOCK just lead to another try.
                        if (peekError == WSAEMSGSIZE)
                            waiting = true;
                        else if (peekError == WSAEWOULDBLOCK)
                            break;
                    }
                }
                if (!waiting)
                    return 0;
            } else {
                // A handler may already have read the bytes this event announced. With nothing
                // pending the event is dropped, so OnReceive isn't called for an empty stream; a
                // failed query is passed on as the event's error.
                u_long pending = 0;
                if (ioctlsocket(handle, FIONREAD, &pending) != 0)
                    error = WSAGetLastError();
                else if (pending == 0)
                    return 0;
            }
        }
        // The last layer is the one nearest the network, so it sees the event before the layers
        // above it and the socket's own handlers.
        if (socket->lastLayer_)
            socket->lastLayer_->OnSocketEvent(static_cast<int>(event), error);
        else
            socket->DispatchEvent(event, error);
        return 0;
    }

    if (message == AsyncSocket::kLayerMessage) {
        auto* socket = reinterpret_cast<AsyncSocket*>(wParam);
        auto* record = reinterpret_cast<AsyncLayerEvent*>(lParam);
        if (socket && record && socket->handle_ != INVALID_SOCKET) {
            // The code packs the event in the low 16 bits and the error above them: 0x27460020
            // gives event 32 (FD_CLOSE) and error 0x2746 = 10054 (WSAECONNRESET).
            long event = static_cast<long>(record->code & 0xFFFF);
            int error = static_cast<int>(record->code >> 16);
            if (record->layer)
                record->layer->OnSocketEvent(static_cast<int>(event), error);
            else if (socket->eventMask_ & event)
                socket->DispatchEvent(event, error);
        }
        // The message owns its record, so it is freed even when the socket has closed and the
        // event is ignored.
        delete record;
        return 0;
    }

    if (message == AsyncSocket::kLookupMessage) {
        HANDLE lookup = reinterpret_cast<HANDLE>(wParam);
        int error = WSAGETASYNCERROR(lParam);
        // Abandoned lookups are matched first: their socket no longer knows the handle, and all
        // that is left to do is free the buffer.
        for (size_t i = 0; i < window->orphans.size(); ++i) {
            if (window->orphans[i].handle == lookup) {
                delete[] window->orphans[i].buffer;
                window->orphans.erase(window->orphans.begin() + static_cast<long>(i));
                return 0;
            }
        }
        AsyncSocket* socket = nullptr;
        // The message carries only the lookup's handle, so the socket is found by a walk through
        // the whole table. A socket must therefore hold a slot for its lookup to be answered.
        for (int i = 0; i < window->capacity && !socket; ++i)
            if (window->table[i] && window->table[i]->lookupHandle_ == lookup)
                socket = window->table[i];
        if (!socket)
            return 0;
        sockaddr_in address = {};
        bool found = false;
        if (error == 0) {
            const hostent* entry = reinterpret_cast<const hostent*>(socket->lookupBuffer_);
            if (entry && entry->h_addrtype == AF_INET && entry->h_length == 4 && entry->h_addr_list &&
                entry->h_addr_list[0]) {
                address.sin_family = AF_INET;
                address.sin_port = htons(socket->lookupPort_);
                memcpy(&address.sin_addr, entry->h_addr_list[0], 4);
                found = true;
            } else {
                error = WSAHOST_NOT_FOUND;
            }
        }
        // The hostent points into this buffer, so it is freed only once the address is copied out.
        // Both fields are cleared before any handler runs, which lets OnConnect close the socket
        // or begin another lookup.
        delete[] socket->lookupBuffer_;
        socket->lookupBuffer_ = nullptr;
        socket->lookupHandle_ = nullptr;
        if (!found) {
            socket->OnConnect(error);
            return 0;
        }
        if (!socket->Connect(reinterpret_cast<const sockaddr*>(&address), sizeof address)) {
            // WSAEWOULDBLOCK means the connect is under way and its result will come as
            // FD_CONNECT. Any other error brings no event, so it is reported to OnConnect here.
            int connectError = WSAGetLastError();
            if (connectError != WSAEWOULDBLOCK)
                socket->OnConnect(connectError);
        }
        return 0;
    }

    // Returns without default handling, which would destroy the window even though sockets may
    // still be using it.
    if (message == WM_CLOSE) {
        // The last socket of this window went away on another thread.
        if (window->released)
            DestroyHelperWindow(window);
        return 0;
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

AsyncSocket::AsyncSocket() : serial_(g_nextSerial.fetch_add(1)) {}

// Close must come first: giving back the slot and handing over a running lookup's buffer both need
// helper_, which DetachHelper clears.
AsyncSocket::~AsyncSocket()
{
    AsyncSocket::Close();
    DetachHelper();
}

bool AsyncSocket::ParseDottedIPv4(const char* text, uint32_t* networkOrder)
{
    if (!text)
        return false;
    uint32_t parts[4];
    const char* p = text;
    for (int i = 0; i < 4; ++i) {
        if (*p < '0' || *p > '9')
            return false;
        uint32_t value = 0;
        int digits = 0;
        while (*p >= '0' && *p <= '9') {
            value = value * 10 + static_cast<uint32_t>(*p - '0');
            // Checked after every digit, so value never gets past 2559 and can't overflow.
            if (++digits > 3 || value > 255)
                return false;
            ++p;
        }
        parts[i] = value;
        if (i < 3) {
            if (*p != '.')
                return false;
            ++p;
        }
    }
    if (*p != '\0')
        return false;
    if (networkOrder)
        *networkOrder = htonl((parts[0] << 24) | (parts[1] << 16) | (parts[2] << 8) | parts[3]);
    return true;
}

// Opens, selects events and binds, or leaves no socket open: any failed step closes the handle
// again. A given bindAddress wins over port; with neither, the socket stays unbound. With layers
// the whole job goes to the first one.
int AsyncSocket::Create(uint16_t port, int type, long mask, const sockaddr_in* bindAddress)
{
    if (handle_ != INVALID_SOCKET) {
        lastError_ = WSAEALREADY;
        WSASetLastError(WSAEALREADY);
        return 0;
    }
    AttachHelper();
    type_ = type;
    if (firstLayer_)
        return firstLayer_->Create(port, type, mask, bindAddress);

    handle_ = socket(AF_INET, type, 0);
    if (handle_ == INVALID_SOCKET) {
        lastError_ = WSAGetLastError();
        return 0;
    }
    // The slot comes before AsyncSelect because its number is part of the message being
    // registered. When the table is full, slot_ stays negative and AsyncSelect fails with
    // WSAENOBUFS.
    AttachToSlot();
    bool ok = AsyncSelect(mask) != 0;
    if (ok) {
        if (bindAddress) {
            ok = bind(handle_, reinterpret_cast<const sockaddr*>(bindAddress), sizeof *bindAddress) == 0;
        } else if (port != 0) {
            sockaddr_in any = {};
            any.sin_family = AF_INET;
            any.sin_port = htons(port);
            ok = bind(handle_, reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0;
        }
    }
    if (!ok) {
        // Saved before Close, whose own Winsock calls may change the thread's last error, and put
        // back for the caller afterwards.
        lastError_ = WSAGetLastError();
        Close();
        WSASetLastError(lastError_);
        return 0;
    }
    return 1;
}

// A null address binds to all interfaces with a port picked by the system. Goes to the handle
// directly, past any layers.
int AsyncSocket::Bind(const sockaddr_in* address)
{
    sockaddr_in any = {};
    any.sin_family = AF_INET;
    const sockaddr_in* target = address ? address : &any;
    return bind(handle_, reinterpret_cast<const sockaddr*>(target), sizeof *target) == 0 ? 1 : 0;
}

// The mask replaces the previous one rather than adding to it. With layers it is only stored, and
// filters the layer events meant for the socket itself.
int AsyncSocket::AsyncSelect(long mask)
{
    eventMask_ = mask;
    if (firstLayer_)
        return 1;
    if (handle_ == INVALID_SOCKET || slot_ < 0 || !helper_) {
        WSASetLastError(handle_ == INVALID_SOCKET ? WSAENOTSOCK : WSAENOBUFS);
        return 0;
    }
    return WSAAsyncSelect(handle_, helper_->window->hwnd, kSocketMessageBase + static_cast<UINT>(slot_), mask) == 0
               ? 1
               : 0;
}

int AsyncSocket::Listen(int backlog)
{
    if (firstLayer_)
        return firstLayer_->Listen(backlog);
    return listen(handle_, backlog) == 0 ? 1 : 0;
}

int AsyncSocket::Accept(AsyncSocket& target, sockaddr* address, int* length)
{
    if (firstLayer_)
        return firstLayer_->Accept(target, address, length);
    return AcceptFrom(handle_, target, address, length);
}

// Takes one connection into target, which must not have a socket open. The new handle inherits the
// listener's window and message number, so its events are dropped by the handle check until target
// calls AsyncSelect for its own slot.
int AsyncSocket::AcceptFrom(SOCKET listener, AsyncSocket& target, sockaddr* address, int* length)
{
    SOCKET accepted = accept(listener, address, length);
    if (accepted == INVALID_SOCKET)
        return 0;
    if (target.handle_ != INVALID_SOCKET) {
        // The connection has already left the listener's queue, so it has to be closed here or its
        // handle would leak.
        closesocket(accepted);
        WSASetLastError(WSAEALREADY);
        return 0;
    }
    target.AttachHelper();
    target.handle_ = accepted;
    target.type_ = SOCK_STREAM;
    target.AttachToSlot();
    return 1;
}

// Can be called repeatedly: each part is skipped once it is cleared. The helper stays attached, so
// the object can be created again. Layers are closed and forgotten but not deleted, so they must
// be added anew before the next Create.
void AsyncSocket::Close()
{
    if (firstLayer_)
        firstLayer_->Close();
    if (handle_ != INVALID_SOCKET) {
        closesocket(handle_);
        DetachFromSlot();
        handle_ = INVALID_SOCKET;
    }
    firstLayer_ = nullptr;
    lastLayer_ = nullptr;
    if (lookupHandle_) {
        WSACancelAsyncRequest(lookupHandle_);
        if (helper_)
            helper_->window->orphans.push_back({lookupHandle_, lookupBuffer_});
        // The buffer now belongs to the orphan list; clearing the pointer keeps the delete[] below
        // from freeing it under Winsock.
        lookupHandle_ = nullptr;
        lookupBuffer_ = nullptr;
    }
    delete[] lookupBuffer_;
    lookupBuffer_ = nullptr;
}

// Returns 0 with WSAEWOULDBLOCK in the usual non-blocking case, which is not a failure: the
// outcome arrives through OnConnect.
int AsyncSocket::Connect(const sockaddr* address, int length)
{
    if (firstLayer_)
        return firstLayer_->Connect(address, length);
    return connect(handle_, address, length) == 0 ? 1 : 0;
}

// A dotted address connects at once and returns as the overload above does. A name starts a lookup
// and returns 1 with the last error set to WSAEWOULDBLOCK; the connect follows from the lookup
// message, and a failed lookup ends in OnConnect with its error.
int AsyncSocket::Connect(const char* host, uint16_t port)
{
    if (firstLayer_)
        return firstLayer_->Connect(host, port);
    if (!host) {
        WSASetLastError(WSAEINVAL);
        return 0;
    }
    uint32_t ip = 0;
    if (ParseDottedIPv4(host, &ip)) {
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = ip;
        return Connect(reinterpret_cast<const sockaddr*>(&address), sizeof address);
    }
    if (!helper_) {
        WSASetLastError(WSAENOTSOCK);
        return 0;
    }
    // One lookup per socket: a new one abandons the one before, whose answer must not start a
    // connect to the old host.
    if (lookupHandle_) {
        WSACancelAsyncRequest(lookupHandle_);
        helper_->window->orphans.push_back({lookupHandle_, lookupBuffer_});
        lookupHandle_ = nullptr;
        lookupBuffer_ = nullptr;
    }
    delete[] lookupBuffer_;
    lookupBuffer_ = new char[kLookupBufferSize];
    lookupHandle_ = WSAAsyncGetHostByName(helper_->window->hwnd, kLookupMessage, host, lookupBuffer_,
                                          kLookupBufferSize);
    if (!lookupHandle_) {
        delete[] lookupBuffer_;
        lookupBuffer_ = nullptr;
        return 0;
    }
    // Kept because the lookup's answer holds only the address. It is delivered as a window
    // message, so on the helper's thread the port is set before it is handled.
    lookupPort_ = port;
    WSASetLastError(WSAEWOULDBLOCK);
    return 1;
}

int AsyncSocket::Receive(void* buffer, int size, int flags)
{
    if (firstLayer_)
        return firstLayer_->Receive(buffer, size, flags);
    return recv(handle_, static_cast<char*>(buffer), size, flags);
}

int AsyncSocket::Send(const void* data, int length, int flags)
{
    if (firstLayer_)
        return firstLayer_->Send(data, length, flags);
    return send(handle_, static_cast<const char*>(data), length, flags);
}

int AsyncSocket::SendTo(const void* data, int length, uint16_t port, uint32_t ipv4HostOrder, int flags)
{
    if (firstLayer_)
        return firstLayer_->Send(data, length, flags);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(ipv4HostOrder);
    return sendto(handle_, static_cast<const char*>(data), length, flags, reinterpret_cast<const sockaddr*>(&address),
                  sizeof address);
}

// A malformed address fails with WSAEINVAL and -1, the same value sendto gives on failure; no name
// lookup is tried.
int AsyncSocket::SendTo(const void* data, int length, uint16_t port, const char* dottedIp, int flags)
{
    if (firstLayer_)
        return firstLayer_->Send(data, length, flags);
    uint32_t ip = 0;
    if (dottedIp && !ParseDottedIPv4(dottedIp, &ip)) {
        WSASetLastError(WSAEINVAL);
        return -1;
    }
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = ip;
    return sendto(handle_, static_cast<const char*>(data), length, flags, reinterpret_cast<const sockaddr*>(&address),
                  sizeof address);
}

int AsyncSocket::ReceiveFrom(void* buffer, int size, sockaddr* address, int* length, int flags)
{
    if (firstLayer_)
        return firstLayer_->Receive(buffer, size, flags);
    return recvfrom(handle_, static_cast<char*>(buffer), size, flags, address, length);
}

int AsyncSocket::GetPeerName(sockaddr* address, int* length)
{
    if (firstLayer_)
        return firstLayer_->GetPeerName(address, length);
    return getpeername(handle_, address, length) == 0 ? 1 : 0;
}

int AsyncSocket::SetSockOpt(int option, const void* value, int length, int level)
{
    return setsockopt(handle_, level, option, static_cast<const char*>(value), length) == 0 ? 1 : 0;
}

// Layers can only be added while no socket is open. Adding A and then B makes A the first and B
// the last, with A above B: calls from the socket enter at A, network events at B. The socket
// keeps plain pointers, so a layer must outlive its use here.
int AsyncSocket::AddLayer(SocketLayer* layer)
{
    if (!layer || handle_ != INVALID_SOCKET)
        return 0;
    layer->owner_ = this;
    if (!firstLayer_) {
        layer->above_ = nullptr;
        firstLayer_ = layer;
    } else {
        layer->above_ = lastLayer_;
        lastLayer_->below_ = layer;
    }
    layer->below_ = nullptr;
    lastLayer_ = layer;
    return 1;
}

void AsyncSocket::RemoveAllLayers()
{
    firstLayer_ = nullptr;
    lastLayer_ = nullptr;
}

void AsyncSocket::OnAccept(int) {}
void AsyncSocket::OnClose(int) {}
void AsyncSocket::OnConnect(int) {}
void AsyncSocket::OnReceive(int) {}
void AsyncSocket::OnSend(int) {}
void AsyncSocket::OnPostedResolve(const wchar_t*) {}
void AsyncSocket::OnResolved(int, const hostent*) {}
void AsyncSocket::OnPostedConnect(const sockaddr_in&) {}
void AsyncSocket::OnPostedSend(char*, int, uint32_t) {}
void AsyncSocket::OnPostedSendTo(char*, int, const sockaddr_in&, uint32_t) {}
int AsyncSocket::OnTimer(uint32_t) { return 0; }
int AsyncSocket::OnLayerCallback(SocketLayer*, int, intptr_t, intptr_t) { return 1; }

// The last step for events from Winsock and for those from layers. kEngineRead reaches OnReceive
// just as FD_READ does; unknown events are ignored.
void AsyncSocket::DispatchEvent(long event, int error)
{
    switch (event) {
    case FD_READ:
    case kEngineRead:
        OnReceive(error);
        break;
    case FD_WRITE:
        OnSend(error);
        break;
    case FD_ACCEPT:
        OnAccept(error);
        break;
    case FD_CONNECT:
        OnConnect(error);
        break;
    case FD_CLOSE:
        OnClose(error);
        break;
    default:
        break;
    }
}

HWND AsyncSocket::GetHelperWindow() const { return helper_ ? helper_->window->hwnd : nullptr; }

// Joins the calling thread's helper, creating it on first use. The window belongs to that thread,
// so the socket's handlers run there, and the thread has to pump messages. Returns 1 even if the
// window could not be made; that shows later, when AsyncSelect fails.
int AsyncSocket::AttachHelper()
{
    if (helper_)
        return 1;
    DWORD thread = GetCurrentThreadId();
    EnterCriticalSection(&g_helpers.lock);
    AsyncHelperRecord* record = g_helpers.head;
    while (record && record->threadId != thread)
        record = record->next;
    if (record) {
        ++record->refs;
    } else {
        HINSTANCE module = GetModuleHandleW(nullptr);
        WNDCLASSW wc = {};
        wc.lpfnWndProc = AsyncHelperWindowProc;
        wc.hInstance = module;
        wc.lpszClassName = kHelperClass;
        // Fails for every helper after the first since the class already exists, which does no
        // harm, so the result is not checked.
        RegisterClassW(&wc);
        auto* window = new AsyncHelperWindow;
        window->hwnd = CreateWindowExW(0, kHelperClass, kHelperClass, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, module,
                                       nullptr);
        if (window->hwnd)
            SetWindowLongPtrW(window->hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(window));
        record = new AsyncHelperRecord{window, 1, thread, g_helpers.head};
        g_helpers.head = record;
    }
    helper_ = record;
    LeaveCriticalSection(&g_helpers.lock);
    return 1;
}

// Gives up this socket's share of the helper. The last one unlinks the record under the lock, so a
// later socket on that thread finds none and builds a fresh window.
void AsyncSocket::DetachHelper()
{
    if (!helper_)
        return;
    EnterCriticalSection(&g_helpers.lock);
    AsyncHelperRecord* record = helper_;
    helper_ = nullptr;
    if (--record->refs <= 0) {
        AsyncHelperRecord** link = &g_helpers.head;
        while (*link && *link != record)
            link = &(*link)->next;
        if (*link)
            *link = record->next;
        AsyncHelperWindow* window = record->window;
        if (record->threadId == GetCurrentThreadId() || !window->hwnd) {
            DestroyHelperWindow(window);
        } else {
            // A window can only be destroyed by its own thread; when that thread has ended,
            // its windows are gone already.
            window->released = true;
            if (!PostMessageW(window->hwnd, WM_CLOSE, 0, 0)) {
                // The window is gone with its thread, so the handle is cleared to make
                // DestroyHelperWindow free only the memory.
                window->hwnd = nullptr;
                DestroyHelperWindow(window);
            }
        }
        delete record;
    }
    LeaveCriticalSection(&g_helpers.lock);
}

// Takes the first empty slot from nextFree on, wrapping round: with 100 slots and nextFree 99 it
// tries 99, 0, 1 and so on. Going round like this leaves a freed slot unused for a while, so late
// messages seldom meet a new owner. If all are taken, slot_ stays negative.
void AsyncSocket::AttachToSlot()
{
    if (!helper_)
        return;
    AsyncHelperWindow* window = helper_->window;
    if (!window->table) {
        window->table = new AsyncSocket*[kTableStep]();
        window->capacity = kTableStep;
        window->nextFree = 0;
        window->used = 0;
    }
    if (slot_ >= 0)
        return;
    // Grows while about ten slots are still free, up to kTableLimit: a table of 100 would grow
    // once 90 are used.
    if (window->used >= window->capacity - 10 && window->capacity < kTableLimit) {
        int grown = window->capacity + kTableStep;
        if (grown > kTableLimit)
            grown = kTableLimit;
        auto** table = new AsyncSocket*[grown]();
        // Entries keep their index in the larger table, so the message numbers already registered
        // with Winsock stay valid.
        memcpy(table, window->table, sizeof(AsyncSocket*) * static_cast<size_t>(window->capacity));
        delete[] window->table;
        window->table = table;
        window->capacity = grown;
    }
    for (int i = 0; i < window->capacity; ++i) {
        int index = (window->nextFree + i) % window->capacity;
        if (!window->table[index]) {
            window->table[index] = this;
            slot_ = index;
            ++window->used;
            window->nextFree = (index + 1) % window->capacity;
            return;
        }
    }
}

void AsyncSocket::DetachFromSlot()
{
    if (!helper_ || slot_ < 0)
        return;
    AsyncHelperWindow* window = helper_->window;
    // The entry is cleared only if it is still this socket, so that another's slot and the used
    // count stay untouched.
    if (window->table && slot_ < window->capacity && window->table[slot_] == this) {
        window->table[slot_] = nullptr;
        --window->used;
    }
    slot_ = -1;
}

// Counts the records in the list; a window already released but still waiting for its WM_CLOSE is
// not included.
int AsyncSocket::HelperWindowCount()
{
    int count = 0;
    EnterCriticalSection(&g_helpers.lock);
    for (AsyncHelperRecord* record = g_helpers.head; record; record = record->next)
        ++count;
    LeaveCriticalSection(&g_helpers.lock);
    return count;
}

// Looks at the calling thread's helper only: 0 when it has none, or when no socket has taken a
// slot there yet.
int AsyncSocket::HelperTableCapacity()
{
    int capacity = 0;
    DWORD thread = GetCurrentThreadId();
    EnterCriticalSection(&g_helpers.lock);
    for (AsyncHelperRecord* record = g_helpers.head; record; record = record->next)
        if (record->threadId == thread)
            capacity = record->window->capacity;
    LeaveCriticalSection(&g_helpers.lock);
    return capacity;
}
