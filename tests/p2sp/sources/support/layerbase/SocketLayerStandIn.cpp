// Test stand-in for the base socket layer's pass-through (the last layer of a chain speaks
// Winsock for its socket, events go up the chain to the socket's handlers), so that the proxy
// tests can put their own HTTP-proxy layer under a connection. Built as a library of its own
// and linked after the engine: once the engine defines the base layer, its definitions win and
// nothing here is linked.
#include "p2sp/net/AsyncSocket.h"
#include "p2sp/net/SocketLayer.h"

namespace {
// Winsock reports all of these whatever mask the owner asked for; the owner's mask is applied only
// at the top of the chain, so the layers also see events the owner ignores.
constexpr long kAllEvents = FD_READ | FD_WRITE | FD_OOB | FD_ACCEPT | FD_CONNECT | FD_CLOSE;
}

SocketLayer::~SocketLayer() = default;

// An event climbs until a layer has nothing above it; that one dispatches to the owner, if its
// mask includes the event. The other handlers take the same path.
void SocketLayer::OnAccept(int error)
{
    if (above_)
        above_->OnAccept(error);
    else if (owner_ && (owner_->eventMask_ & FD_ACCEPT))
        owner_->DispatchEvent(FD_ACCEPT, error);
}

void SocketLayer::OnClose(int error)
{
    // Set before the event goes up, so this layer already counts as closed when the owner's
    // handler runs.
    state_ = kClosed;
    if (above_)
        above_->OnClose(error);
    else if (owner_ && (owner_->eventMask_ & FD_CLOSE))
        owner_->DispatchEvent(FD_CLOSE, error);
}

void SocketLayer::OnConnect(int error)
{
    // Each layer the event passes through sets its own state: error 0 gives kConnected, anything
    // else kFailed.
    state_ = error ? kFailed : kConnected;
    if (above_)
        above_->OnConnect(error);
    else if (owner_ && (owner_->eventMask_ & FD_CONNECT))
        owner_->DispatchEvent(FD_CONNECT, error);
}

void SocketLayer::OnReceive(int error)
{
    if (above_)
        above_->OnReceive(error);
    else if (owner_ && (owner_->eventMask_ & FD_READ))
        owner_->DispatchEvent(FD_READ, error);
}

void SocketLayer::OnSend(int error)
{
    if (above_)
        above_->OnSend(error);
    else if (owner_ && (owner_->eventMask_ & FD_WRITE))
        owner_->DispatchEvent(FD_WRITE, error);
}

// The last layer refuses with WSAEOPNOTSUPP, so accepting works only if a layer further down
// overrides this.
int SocketLayer::Accept(AsyncSocket& target, sockaddr* address, int* length)
{
    if (below_)
        return below_->Accept(target, address, length);
    WSASetLastError(WSAEOPNOTSUPP);
    return 0;
}

// Layers are marked closed from the bottom up. Only the states change here; the socket handle is
// left alone.
void SocketLayer::Close()
{
    if (below_)
        below_->Close();
    state_ = kClosed;
}

// Only the last layer becomes kConnecting. WSAAsyncSelect makes the socket non-blocking, so a
// return of 0 with WSAEWOULDBLOCK means the connect is under way and OnConnect brings the outcome.
int SocketLayer::Connect(const sockaddr* address, int length)
{
    if (below_)
        return below_->Connect(address, length);
    state_ = kConnecting;
    return connect(owner_->handle_, address, length) == 0 ? 1 : 0;
}

int SocketLayer::Connect(const char* host, uint16_t port)
{
    if (below_)
        return below_->Connect(host, port);
    // Only dotted addresses are taken: a null host or a name fails with WSAEINVAL, as nothing is
    // looked up here. The parsed value goes into s_addr unswapped, so it must be in network order.
    uint32_t ip = 0;
    if (!host || !AsyncSocket::ParseDottedIPv4(host, &ip)) {
        WSASetLastError(WSAEINVAL);
        return 0;
    }
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = ip;
    return Connect(reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

// The last layer makes the owner's socket, ties its events to the helper window and binds it if
// asked. It returns 1, or 0 on failure, and becomes kCreated only when every step has worked.
int SocketLayer::Create(uint16_t port, int type, long mask, const sockaddr_in* bindAddress)
{
    if (below_)
        return below_->Create(port, type, mask, bindAddress);
    AsyncSocket* s = owner_;
    s->handle_ = socket(AF_INET, type, 0);
    if (s->handle_ == INVALID_SOCKET)
        return 0;
    // The slot must be known before WSAAsyncSelect, since it picks the window message: slot 3
    // listens on kSocketMessageBase + 3. The mask is kept for the dispatch filter.
    s->AttachToSlot();
    s->eventMask_ = mask;
    HWND window = s->GetHelperWindow();
    if (!window || s->slot_ < 0 ||
        WSAAsyncSelect(s->handle_, window, AsyncSocket::kSocketMessageBase + static_cast<UINT>(s->slot_),
                       kAllEvents) != 0) {
        s->Close();
        return 0;
    }
    // With port 0 and no address the bind is left out, and Winsock picks a local port on connect.
    // A given bindAddress is used whole, so the port argument then has no effect.
    if (port != 0 || bindAddress) {
        sockaddr_in any = {};
        any.sin_family = AF_INET;
        any.sin_port = htons(port);
        const sockaddr_in* target = bindAddress ? bindAddress : &any;
        if (bind(s->handle_, reinterpret_cast<const sockaddr*>(target), sizeof *target) != 0) {
            s->Close();
            return 0;
        }
    }
    state_ = kCreated;
    return 1;
}

int SocketLayer::GetPeerName(sockaddr* address, int* length)
{
    if (below_)
        return below_->GetPeerName(address, length);
    // Winsock's 0 for success becomes 1 here, and its error becomes 0. Receive and Send pass
    // Winsock's own result through, so there 0 or SOCKET_ERROR keeps its usual meaning.
    return getpeername(owner_->handle_, address, length) == 0 ? 1 : 0;
}

int SocketLayer::Listen(int value)
{
    if (below_)
        return below_->Listen(value);
    return listen(owner_->handle_, value) == 0 ? 1 : 0;
}

int SocketLayer::Receive(void* buffer, int size, int flags)
{
    if (below_)
        return below_->Receive(buffer, size, flags);
    return recv(owner_->handle_, static_cast<char*>(buffer), size, flags);
}

int SocketLayer::Send(const void* data, int length, int flags)
{
    if (below_)
        return below_->Send(data, length, flags);
    return send(owner_->handle_, static_cast<const char*>(data), length, flags);
}

int SocketLayer::ShutDown(int how)
{
    if (below_)
        return below_->ShutDown(how);
    return shutdown(owner_->handle_, how) == 0 ? 1 : 0;
}

void SocketLayer::OnSocketEvent(int event, int error)
{
    // The engine's own read event takes the same path as FD_READ. Unknown events are dropped.
    switch (event) {
    case FD_READ:
    case AsyncSocket::kEngineRead:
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
