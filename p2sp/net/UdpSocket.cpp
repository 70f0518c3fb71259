/*
 * Sends and receives datagrams for a sink, and holds the bind address and close helpers that the
 * listening sockets share. Direct sends go out at once; posted ones come back through
 * OnPostedSendTo on the network thread, where the sink takes over the block. Incoming datagrams
 * and timer ticks go straight to the sink; without one, datagrams are dropped and the timer result
 * is 0.
 */
#include "p2sp/net/UdpSocket.h"

#include "p2sp/kernel/KernelBlocks.h"
#include "p2sp/net/AsyncNetwork.h"
#include "p2sp/net/UdpSink.h"

#include "KyvSettings.h"

sockaddr_in EngineBindAddress(uint16_t port)
{
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    uint32_t ip = 0;
    // When the text doesn't parse, the address stays 0, which binds to all interfaces. The parsed
    // value is stored without htonl, so it has to be in network order already.
    if (AsyncSocket::ParseDottedIPv4(KYV_LISTEN_ADDRESS, &ip))
        address.sin_addr.s_addr = ip;
    return address;
}

int UdpSocket::Bind(bool bindExplicitly, uint16_t port)
{
    (void)bindExplicitly;  // the engine's bind address is always given
    sockaddr_in address = EngineBindAddress(port);
    return g_AsyncNetwork.CreateSocket(this, port, SOCK_DGRAM, kAllEvents, &address) == 1 ? 1 : 0;
}

void UdpSocket::Close() { CloseThroughNetwork(this, &closing_); }

void CloseThroughNetwork(AsyncSocket* socket, bool* closing)
{
    // The network thread's close unregisters the socket and calls Close again: that inner call
    // only closes the handle.
    if (!*closing && socket->GetSocketHandle() != INVALID_SOCKET && g_AsyncNetwork.GetWindow()) {
        *closing = true;
        g_AsyncNetwork.CloseSocket(socket);
        *closing = false;
    }
    // The qualified name bypasses the virtual Close, which would lead straight back here.
    socket->AsyncSocket::Close();
}

int UdpSocket::SendTo(uint32_t ipv4HostOrder, uint16_t port, const void* data, int length)
{
    if (!data || length <= 0 || GetSocketHandle() == INVALID_SOCKET)
        return 0;
    return AsyncSocket::SendTo(data, length, port, ipv4HostOrder);
}

int UdpSocket::PostSendTo(char* data, int length, uint32_t flags)
{
    // The address carries just the family, so the sink has to find the destination itself.
    sockaddr_in none = {};
    none.sin_family = AF_INET;
    return g_AsyncNetwork.PostSendTo(this, data, length, &none, flags);
}

void UdpSocket::OnReceive(int error)
{
    if (error)
        return;
    char buffer[kReceiveBufferSize];
    sockaddr_in from = {};
    int fromLength = sizeof from;
    int got = ReceiveFrom(buffer, sizeof buffer, reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (got <= 0 || got == SOCKET_ERROR)
        return;
    if (sink_)
        sink_->OnReceive(buffer, got, from);
}

void UdpSocket::OnPostedSendTo(char* data, int length, const sockaddr_in& address, uint32_t flags)
{
    if (sink_)
        sink_->OnPosted(data, length, address, flags);
    else
        KernelFree(data);
}

int UdpSocket::OnTimer(uint32_t now) { return sink_ ? sink_->OnTimer(now) : 0; }
