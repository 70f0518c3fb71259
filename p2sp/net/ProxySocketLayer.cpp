/*
 * Routes a connection through a proxy while the socket above still sees ordinary connect, accept,
 * read and write events. Connect or Listen stores the target and a mode and connects to the proxy;
 * OnConnect then starts the SOCKS handshake and OnReceive feeds it the replies. While a mode is
 * set, Send and Receive answer would-block; Succeed or EndHandshake clears it and posts the events
 * the socket waits for. Without a proxy type the calls go straight to the base layer.
 */
#include "p2sp/net/ProxySocketLayer.h"

#include "p2sp/kernel/AnsiText.h"
#include "p2sp/net/AsyncSocket.h"

#include <algorithm>
#include <cstring>

namespace {

// Overwrites the characters first, since clear alone would leave them in the string's buffer.
void Wipe(std::string* text)
{
    std::fill(text->begin(), text->end(), '\0');
    text->clear();
}

} // namespace

ProxySocketLayer::~ProxySocketLayer() { WipeCredentials(); }

void ProxySocketLayer::WipeCredentials()
{
    Wipe(&user_);
    Wipe(&password_);
    auth_ = false;
}

void ProxySocketLayer::SetProxy(int type, const std::string& host, uint16_t port)
{
    SetProxyWithAuth(type, host, port, std::string(), std::string());
}

void ProxySocketLayer::SetProxyWithAuth(int type, const std::string& host, uint16_t port, const std::string& user,
                                        const std::string& password)
{
    WipeCredentials();
    type_ = type;
    proxyHost_ = host;
    proxyPort_ = port;
    user_ = user;
    // A password without a user name is dropped, so auth_ is true exactly when there is a user.
    password_ = user.empty() ? std::string() : password;
    auth_ = !user_.empty();
}

SocketLayer* ProxySocketLayer::CreateForConnection(int layerType, const std::wstring& host, uint32_t port,
                                                   const std::wstring& user, const std::wstring& password)
{
    // Checked before the cast to 16 bits, which would turn 65616 into port 80.
    if (port == 0 || port > 0xFFFF)
        return nullptr;
    auto* layer = new ProxySocketLayer;
    std::string narrowUser = WideToAnsi(user);
    std::string narrowPassword = WideToAnsi(password);
    layer->SetProxyWithAuth(layerType, WideToAnsi(host), static_cast<uint16_t>(port), narrowUser, narrowPassword);
    // The layer has its own copies by now, so the narrow ones are wiped before their memory is
    // released.
    Wipe(&narrowUser);
    Wipe(&narrowPassword);
    return layer;
}

// After a false result the callers return without touching a member of the layer again; new
// callers must keep to this.
bool ProxySocketLayer::Status(int status, intptr_t value) { return NotifyOwner(1, status, value); }

void ProxySocketLayer::Forget()
{
    handshake_.reset();
    mode_ = SocksHandshake::kModeNone;
}

// Names the base method to get past this class's own Connect, which would take the proxy for a
// target.
int ProxySocketLayer::ConnectToProxy() { return SocketLayer::Connect(proxyHost_.c_str(), proxyPort_); }

// ---------------------------------------------------------------- connecting

int ProxySocketLayer::Connect(const char* host, uint16_t port)
{
    if (type_ == SocksHandshake::kTypeNone)
        return SocketLayer::Connect(host, port);
    uint32_t ip = 0;
    if (host && AsyncSocket::ParseDottedIPv4(host, &ip)) {
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = ip;
        int ok = Connect(reinterpret_cast<const sockaddr*>(&address), sizeof address);
        // The address overload clears targetName_, so the text is stored after it. Would-block
        // counts as started, although the result is then 0.
        if (ok || WSAGetLastError() == WSAEWOULDBLOCK)
            targetName_ = host;
        return ok;
    }
    std::string name = host ? host : "";
    // SOCKS types are asked whether they can carry a bare name (address 0) before any connection
    // is made; an HTTP proxy gets the name from the socket above.
    if (type_ != SocksHandshake::kTypeHttp && !SocksHandshake::TakesTarget(type_, 0, name)) {
        if (!Status(SocksHandshake::kStatusNoNames))
            return 0;
        WSASetLastError(WSAEINVAL);
        return 0;
    }
    int ok = ConnectToProxy();
    // Saved at once, because the owner's status handler may change the thread's last error; it is
    // put back before the return.
    int error = WSAGetLastError();
    if (!ok && error != WSAEWOULDBLOCK) {
        Status(SocksHandshake::kStatusUnreachable, 0);
        WSASetLastError(error);
        return 0;
    }
    targetPort_ = port;
    targetIp_ = 0;
    targetName_ = name;
    mode_ = SocksHandshake::kModeConnect;
    // A connect still in progress returns 1 here with WSAEWOULDBLOCK as the last error; the
    // address overload returns the base layer's own result.
    WSASetLastError(ok ? 0 : WSAEWOULDBLOCK);
    return 1;
}

int ProxySocketLayer::Connect(const sockaddr* address, int length)
{
    if (type_ == SocksHandshake::kTypeNone)
        return SocketLayer::Connect(address, length);
    if (!address || length < static_cast<int>(sizeof(sockaddr_in)) || address->sa_family != AF_INET) {
        WSASetLastError(WSAEINVAL);
        return 0;
    }
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    targetIp_ = in->sin_addr.s_addr;
    targetPort_ = ntohs(in->sin_port);
    targetName_.clear();
    // Set before the connect, so a hard failure has to take it back; otherwise Send and Receive
    // would keep answering would-block.
    mode_ = SocksHandshake::kModeConnect;
    int ok = ConnectToProxy();
    int error = WSAGetLastError();
    if (!ok && error != WSAEWOULDBLOCK) {
        mode_ = SocksHandshake::kModeNone;
        Status(SocksHandshake::kStatusUnreachable, 0);
        WSASetLastError(error);
        return 0;
    }
    return ok;
}

int ProxySocketLayer::Listen(int value)
{
    if (type_ == SocksHandshake::kTypeNone)
        return SocketLayer::Listen(value);
    // Listening through a proxy begins with an outgoing connection to it; the proxy does the
    // listening.
    int ok = ConnectToProxy();
    int error = WSAGetLastError();
    if (!ok && error != WSAEWOULDBLOCK) {
        Status(SocksHandshake::kStatusUnreachable, 0);
        WSASetLastError(error);
        return 0;
    }
    targetPort_ = 0;
    // With a proxy the value is no backlog: it is kept as the target address that the handshake
    // receives, with port 0.
    targetIp_ = static_cast<uint32_t>(value);
    targetName_.clear();
    mode_ = SocksHandshake::kModeBind;
    return 1;
}

// ---------------------------------------------------------------- the handshake

bool ProxySocketLayer::EndHandshake(int error)
{
    // Chosen before Forget, which resets the mode it depends on. A bind reports its end as an
    // accept, a connect as a connect.
    long event = mode_ == SocksHandshake::kModeBind ? FD_ACCEPT : FD_CONNECT;
    Forget();
    return PostLayerEvent(event, error);
}

bool ProxySocketLayer::Succeed()
{
    long first = mode_ == SocksHandshake::kModeBind ? FD_ACCEPT : FD_CONNECT;
    Forget();
    // The handshake did its own reads, so the socket gets a fresh read and write event after the
    // connect or accept. A false result stops the chain.
    return PostLayerEvent(first, 0) && PostLayerEvent(FD_READ, 0) && PostLayerEvent(FD_WRITE, 0);
}

bool ProxySocketLayer::SendRequest(const std::string& bytes)
{
    int sent = SocketLayer::Send(bytes.data(), static_cast<int>(bytes.size()), 0);
    if (sent == static_cast<int>(bytes.size()))
        return true;
    // A request the socket would not take whole at once is a failed handshake.
    int error = sent == SOCKET_ERROR ? WSAGetLastError() : WSAECONNABORTED;
    // The socket above needs a final error: would-block would look like a connect in progress, and
    // 0 like success.
    if (error == WSAEWOULDBLOCK || error == 0)
        error = WSAECONNABORTED;
    if (Status(SocksHandshake::kStatusFailed))
        EndHandshake(error);
    return false;
}

void ProxySocketLayer::OnConnect(int error)
{
    if (type_ == SocksHandshake::kTypeNone) {
        PostLayerEvent(FD_CONNECT, error);
        return;
    }
    // No connect or bind is waiting for this event.
    if (mode_ == SocksHandshake::kModeNone)
        return;
    if (error) {
        if (Status(SocksHandshake::kStatusUnreachable, error))
            EndHandshake(error);
        return;
    }
    if (handshake_)
        return;  // the first request went out already
    if (type_ == SocksHandshake::kTypeHttp) {
        // The socket above now talks to the proxy directly.
        Forget();
        // The mode is cleared by now, so a Send made in answer to these events goes through to the
        // proxy.
        if (PostLayerEvent(FD_CONNECT, 0))
            PostLayerEvent(FD_WRITE, 0);
        return;
    }
    // The first request goes out here; the replies arrive through OnReceive, which does nothing in
    // a handshake mode until this object exists.
    handshake_ = std::make_unique<SocksHandshake>(type_, mode_, targetIp_, targetPort_, targetName_, user_, password_);
    SendRequest(handshake_->Start());
}

void ProxySocketLayer::OnReceive(int error)
{
    if (mode_ == SocksHandshake::kModeNone) {
        PostLayerEvent(FD_READ, error);
        return;
    }
    if (error && !PostLayerEvent(FD_READ, error))
        return;
    if (!handshake_)
        return;
    uint8_t buffer[512];
    // Reads no more than the handshake wants, so bytes the target sends right behind the last
    // reply stay in the socket for the layer above. A want of 600 is read as at most 512 bytes
    // first, then the rest.
    while (handshake_ && handshake_->Wanted() > 0) {
        int want = static_cast<int>(std::min(handshake_->Wanted(), sizeof buffer));
        int got = SocketLayer::Receive(buffer, want, 0);
        if (got == 0)
            return;  // the proxy closed: its FD_CLOSE follows
        if (got < 0) {
            int readError = WSAGetLastError();
            // The handshake keeps what it was fed so far, and the next read event goes on from
            // there.
            if (readError == WSAEWOULDBLOCK)
                return;
            if (Status(SocksHandshake::kStatusFailed))
                EndHandshake(readError);
            return;
        }
        std::string next;
        switch (handshake_->Feed(buffer, static_cast<size_t>(got), &next)) {
        case SocksHandshake::kNeedMore:
            break;
        case SocksHandshake::kSend:
            // After a failed send the handshake may already be gone, so the loop must not look at
            // it again.
            if (!SendRequest(next))
                return;
            break;
        case SocksHandshake::kListening: {
            ListenAddress where{handshake_->ListenIp(), handshake_->ListenPortNetwork()};
            // Address 0 stands for the proxy's own address, taken from the connection to it. The
            // base method is needed, as this class's GetPeerName reports the target instead.
            if (where.ip == 0) {
                sockaddr_in peer = {};
                int length = sizeof peer;
                if (!SocketLayer::GetPeerName(reinterpret_cast<sockaddr*>(&peer), &length)) {
                    if (Status(SocksHandshake::kStatusFailed))
                        EndHandshake(WSAECONNABORTED);
                    return;
                }
                where.ip = peer.sin_addr.s_addr;
            }
            // The owner gets a pointer to a local and must copy the address during the call. The
            // mode stays set, because the loop goes on to wait for the incoming peer.
            if (!Status(SocksHandshake::kStatusListenAddress, reinterpret_cast<intptr_t>(&where)))
                return;
            break;
        }
        case SocksHandshake::kDone:
            Succeed();
            return;
        case SocksHandshake::kFailed:
            if (Status(handshake_->GetStatus()))
                EndHandshake(WSAECONNABORTED);
            return;
        }
    }
}

// ---------------------------------------------------------------- other operations

int ProxySocketLayer::Send(const void* data, int length, int flags)
{
    // Data from above would land in the middle of the handshake; would-block makes the caller wait
    // for the write event that Succeed posts.
    if (mode_ != SocksHandshake::kModeNone) {
        WSASetLastError(WSAEWOULDBLOCK);
        return SOCKET_ERROR;
    }
    return SocketLayer::Send(data, length, flags);
}

int ProxySocketLayer::Receive(void* buffer, int size, int flags)
{
    // A read from above would take reply bytes away from the handshake.
    if (mode_ != SocksHandshake::kModeNone) {
        WSASetLastError(WSAEWOULDBLOCK);
        return SOCKET_ERROR;
    }
    return SocketLayer::Receive(buffer, size, flags);
}

int ProxySocketLayer::GetPeerName(sockaddr* address, int* length)
{
    if (type_ == SocksHandshake::kTypeNone)
        return SocketLayer::GetPeerName(address, length);
    // Reports the target, not the proxy: the base call fills the structure, then address and port
    // are replaced. targetIp_ is in network order already, targetPort_ in host order. A target
    // known only by name has address 0 and ends in WSAENOTCONN below.
    if (state_ == kConnected && targetIp_ != 0 && targetPort_ != 0 && address && length &&
        *length >= static_cast<int>(sizeof(sockaddr_in))) {
        if (!SocketLayer::GetPeerName(address, length))
            return 0;
        auto* in = reinterpret_cast<sockaddr_in*>(address);
        in->sin_addr.s_addr = targetIp_;
        in->sin_port = htons(targetPort_);
        return 1;
    }
    WSASetLastError(state_ == kNoSocket ? WSAENOTSOCK : WSAENOTCONN);
    return 0;
}

int ProxySocketLayer::Accept(AsyncSocket& target, sockaddr* address, int* length)
{
    if (type_ == SocksHandshake::kTypeNone)
        return SocketLayer::Accept(target, address, length);
    // The connection bound through the proxy is the accepted one.
    if (address && length)
        GetPeerName(address, length);
    return 1;
}

void ProxySocketLayer::Close()
{
    // The host and credentials go while type_ stays, so the layer needs SetProxy again before
    // another connect.
    WipeCredentials();
    proxyHost_.clear();
    targetName_.clear();
    Forget();
    SocketLayer::Close();
}
