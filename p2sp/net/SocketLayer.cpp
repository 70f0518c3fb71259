/*
 * Passes socket operations down the chain of layers, the last of which calls Winsock on the
 * owner's handle, and passes events back up. OnSocketEvent checks an event against state_, updates
 * the state and calls a handler that forwards it to the layer above or, at the top, to the owner.
 * A stored error_ stops further events and data calls until Close clears it. Reporting a state
 * change runs owner code that may delete the layer, so after a false result from SetState,
 * NotifyOwner or PostLayerEvent no member may be touched.
 */
#include "p2sp/net/SocketLayer.h"

#include "p2sp/net/AsyncSocket.h"

#include <cstring>

namespace {

// Winsock is asked for these whatever the owner's mask says, because the layers need events such
// as FD_CONNECT to move their state; DispatchToOwner applies the mask at the top.
constexpr long kAllSixEvents = FD_READ | FD_WRITE | FD_OOB | FD_ACCEPT | FD_CONNECT | FD_CLOSE;

} // namespace

SocketLayer::~SocketLayer()
{
    // Calls into the owner can nest, each with its own mark on the stack, so the whole list is set
    // and not just the newest.
    for (Alive* mark = alive_; mark; mark = mark->prev_)
        mark->gone_ = true;
}

bool SocketLayer::SetState(int state)
{
    int old = state_;
    state_ = state;
    if (old == state || !owner_)
        return true;
    return NotifyOwner(0, state, old);
}

bool SocketLayer::NotifyOwner(int kind, intptr_t value1, intptr_t value2)
{
    if (!owner_)
        return true;
    int saved = WSAGetLastError();
    Alive alive(this);
    owner_->OnLayerCallback(this, kind, value1, value2);
    WSASetLastError(saved);
    return !alive.Gone();
}

// True also when there is no handle or window and nothing was sent: the result tells only whether
// the layer still exists. A close or a failed connect first changes this layer's own state; a
// successful connect leaves it alone.
bool SocketLayer::PostLayerEvent(long event, int error, bool toAbove)
{
    if (!owner_ || owner_->GetSocketHandle() == INVALID_SOCKET)
        return true;
    Alive alive(this);
    if (event == FD_CLOSE) {
        if (error)
            error_ = error;
        if (!SetState(error ? kFailed : kClosed) || alive.Gone())
            return false;
    } else if (event == FD_CONNECT && error) {
        error_ = error;
        if (!SetState(kFailed) || alive.Gone())
            return false;
    }
    HWND window = owner_->GetHelperWindow();
    if (!window)
        return true;
    // Event in the low word, error in the high word, as in a Winsock select message: FD_CONNECT
    // (0x10) with WSAECONNREFUSED (10061, 0x274D) gives 0x274D0010.
    auto* record = new AsyncLayerEvent{toAbove ? above_ : this,
                                       static_cast<uint32_t>(event & 0xFFFF) |
                                           (static_cast<uint32_t>(error & 0xFFFF) << 16)};
    SendMessageW(window, AsyncSocket::kLayerMessage, reinterpret_cast<WPARAM>(owner_),
                 reinterpret_cast<LPARAM>(record));
    return !alive.Gone();
}

void SocketLayer::DispatchToOwner(long event, int error)
{
    if (!owner_)
        return;
    // An engine read is let through by the FD_READ bit, but DispatchEvent still gets the event's
    // own value.
    long bit = event == AsyncSocket::kEngineRead ? FD_READ : event;
    if (owner_->eventMask_ & bit)
        owner_->DispatchEvent(event, error);
}

void SocketLayer::OnAccept(int error)
{
    if (above_)
        above_->OnSocketEvent(FD_ACCEPT, error);
    else
        DispatchToOwner(FD_ACCEPT, error);
}

void SocketLayer::OnClose(int error)
{
    if (above_)
        above_->OnSocketEvent(FD_CLOSE, error);
    else
        DispatchToOwner(FD_CLOSE, error);
}

void SocketLayer::OnConnect(int error)
{
    if (above_)
        above_->OnSocketEvent(FD_CONNECT, error);
    else
        DispatchToOwner(FD_CONNECT, error);
}

void SocketLayer::OnReceive(int error)
{
    if (above_)
        above_->OnSocketEvent(FD_READ, error);
    else
        DispatchToOwner(FD_READ, error);
}

void SocketLayer::OnSend(int error)
{
    if (above_)
        above_->OnSocketEvent(FD_WRITE, error);
    else
        DispatchToOwner(FD_WRITE, error);
}

int SocketLayer::Create(uint16_t port, int type, long mask, const sockaddr_in* bindAddress)
{
    if (below_) {
        int ok = below_->Create(port, type, mask, bindAddress);
        if (ok)
            SetState(kCreated);
        return ok;
    }
    AsyncSocket* owner = owner_;
    SOCKET handle = socket(AF_INET, type, 0);
    if (handle == INVALID_SOCKET) {
        owner->lastError_ = WSAGetLastError();
        return 0;
    }
    owner->handle_ = handle;
    // The slot must exist before WSAAsyncSelect, since its number is part of the window message:
    // slot 3 listens on kSocketMessageBase + 3.
    owner->AttachToSlot();
    owner->eventMask_ = mask;
    bool ok = owner->slot_ >= 0 && owner->helper_ && owner->GetHelperWindow() &&
              WSAAsyncSelect(handle, owner->GetHelperWindow(), AsyncSocket::kSocketMessageBase + owner->slot_,
                             kAllSixEvents) == 0;
    if (ok) {
        sockaddr_in any = {};
        any.sin_family = AF_INET;
        const sockaddr_in* address = bindAddress ? bindAddress : &any;
        ok = bind(handle, reinterpret_cast<const sockaddr*>(address), sizeof *address) == 0;
    }
    if (!ok) {
        // Taken before Close, whose own calls could overwrite it. A missing slot or window may
        // leave no Winsock error, so WSAENOBUFS stands in and the caller never sees a failure with
        // error 0.
        int error = WSAGetLastError();
        owner->lastError_ = error ? error : WSAENOBUFS;
        owner->Close();
        WSASetLastError(owner->lastError_);
        return 0;
    }
    SetState(kCreated);
    return 1;
}

int SocketLayer::Connect(const sockaddr* address, int length)
{
    int ok = 0;
    int error = 0;
    if (below_) {
        ok = below_->Connect(address, length);
    } else {
        ok = connect(owner_->GetSocketHandle(), address, length) == 0 ? 1 : 0;
    }
    // The socket is non-blocking after WSAAsyncSelect, so the usual outcome is 0 with
    // WSAEWOULDBLOCK, which counts as under way. Even an immediate success only reaches
    // kConnecting; kConnected comes with FD_CONNECT in OnSocketEvent.
    error = WSAGetLastError();
    if (ok || error == WSAEWOULDBLOCK) {
        SetState(kConnecting);
        WSASetLastError(ok ? 0 : error);
    }
    return ok;
}

int SocketLayer::Connect(const char* host, uint16_t port)
{
    if (below_) {
        int ok = below_->Connect(host, port);
        int error = WSAGetLastError();
        if (ok || error == WSAEWOULDBLOCK) {
            SetState(kConnecting);
            WSASetLastError(ok ? 0 : error);
        }
        return ok;
    }
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    uint32_t ip = 0;
    if (AsyncSocket::ParseDottedIPv4(host, &ip)) {
        address.sin_addr.s_addr = ip;
    } else {
        // Blocks the calling thread until the name is resolved; a dotted address skips this.
        const hostent* entry = host ? gethostbyname(host) : nullptr;
        if (!entry || entry->h_addrtype != AF_INET || entry->h_length != 4 || !entry->h_addr_list ||
            !entry->h_addr_list[0]) {
            WSASetLastError(WSAEINVAL);
            return 0;
        }
        memcpy(&address.sin_addr, entry->h_addr_list[0], 4);
    }
    // The qualified name bypasses virtual dispatch: a plain Connect would enter the override of a
    // derived layer again.
    return SocketLayer::Connect(reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

int SocketLayer::Listen(int value)
{
    int ok = below_ ? below_->Listen(value) : (listen(owner_->GetSocketHandle(), value) == 0 ? 1 : 0);
    if (ok)
        SetState(kListening);
    return ok;
}

int SocketLayer::Accept(AsyncSocket& target, sockaddr* address, int* length)
{
    if (below_)
        return below_->Accept(target, address, length);
    return AsyncSocket::AcceptFrom(owner_->GetSocketHandle(), target, address, length);
}

namespace {

// Receive, Send and ShutDown run only on a connected layer without an error.
bool Gate(int state, int error)
{
    if (error) {
        WSASetLastError(error);
        return false;
    }
    if (state == SocketLayer::kNoSocket) {
        WSASetLastError(WSAENOTSOCK);
        return false;
    }
    // kClosed is not refused, so after a close without error Receive can still fetch bytes that
    // arrived before it.
    if (state == SocketLayer::kCreated || state == SocketLayer::kConnecting || state == SocketLayer::kListening) {
        WSASetLastError(WSAENOTCONN);
        return false;
    }
    return true;
}

} // namespace

int SocketLayer::Receive(void* buffer, int size, int flags)
{
    if (!Gate(state_, error_))
        return SOCKET_ERROR;
    if (below_)
        return below_->Receive(buffer, size, flags);
    return recv(owner_->GetSocketHandle(), static_cast<char*>(buffer), size, flags);
}

int SocketLayer::Send(const void* data, int length, int flags)
{
    if (!Gate(state_, error_))
        return SOCKET_ERROR;
    if (below_)
        return below_->Send(data, length, flags);
    return send(owner_->GetSocketHandle(), static_cast<const char*>(data), length, flags);
}

int SocketLayer::ShutDown(int how)
{
    // Failure is 0 here, unlike in Receive and Send, because success is reported as 1.
    if (!Gate(state_, error_))
        return 0;
    if (below_)
        return below_->ShutDown(how);
    return shutdown(owner_->GetSocketHandle(), how) == 0 ? 1 : 0;
}

int SocketLayer::GetPeerName(sockaddr* address, int* length)
{
    if (below_)
        return below_->GetPeerName(address, length);
    return getpeername(owner_->GetSocketHandle(), address, length) == 0 ? 1 : 0;
}

void SocketLayer::Close()
{
    SocketLayer* below = below_;
    // Set directly rather than through SetState, so the owner gets no callback while closing. The
    // handle itself is not closed here, even in the last layer.
    state_ = kNoSocket;
    error_ = 0;
    if (below)
        below->Close();
}

void SocketLayer::OnSocketEvent(int event, int error)
{
    if (error_)
        return;
    // Stored before SetState tells the owner, so a Send made from that callback already fails in
    // Gate with this error.
    error_ = error;
    switch (event) {
    case FD_CONNECT:
        if (state_ != kConnecting)
            return;
        // On false the layer no longer exists, and calling OnConnect would use freed memory; the
        // other cases return for the same reason.
        if (!SetState(error ? kFailed : kConnected))
            return;
        OnConnect(error);
        break;
    case FD_CLOSE:
        // A second FD_CLOSE finds kClosed or kFailed and is dropped, so the layers above hear of
        // the close once.
        if (state_ != kConnected)
            return;
        if (!SetState(error ? kFailed : kClosed))
            return;
        OnClose(error);
        break;
    case FD_READ:
    case AsyncSocket::kEngineRead:
        if (state_ != kConnected)
            return;
        if (error && !SetState(kFailed))
            return;
        // A read without error leaves the state alone. Both read events end in OnReceive, which
        // sends FD_READ upward.
        OnReceive(error);
        break;
    case FD_WRITE:
        if (state_ != kConnected)
            return;
        if (error && !SetState(kFailed))
            return;
        OnSend(error);
        break;
    case FD_ACCEPT:
        if (state_ != kListening)
            return;
        if (!SetState(error ? kFailed : kConnected))
            return;
        OnAccept(error);
        break;
    default:
        break;
    }
}
