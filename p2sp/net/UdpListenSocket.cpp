#include "p2sp/net/UdpListenSocket.h"

#include "p2sp/kernel/EngineLog.h"
#include "p2sp/kernel/KernelBlocks.h"
#include "p2sp/net/AsyncNetwork.h"
#include "p2sp/net/UdpSink.h"
#include "p2sp/net/UdpSocket.h"
#include "p2sp/net/UtpConnection.h"

UdpListenSocket::UdpListenSocket() : buffer_(kReceiveBufferSize) {}

bool UdpListenSocket::UdpListening(uint16_t destinationPort, uint16_t firstPort)
{
    destinationPort_ = destinationPort;
    bool ok = false;
    for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
        uint16_t port = static_cast<uint16_t>(firstPort + attempt);
        sockaddr_in address = EngineBindAddress(port);
        ok = g_AsyncNetwork.CreateSocket(this, port, SOCK_DGRAM, UdpSocket::kAllEvents, &address) == 1;
        if (ok) {
            port_ = port;
            g_EngineLog.Info(L"[UdpListening] Port %u", static_cast<unsigned>(port));
            break;
        }
        g_EngineLog.Error(L"[UdpListening] Err: %d", GetLastError());
    }
    if (ok) {
        int size = kBufferBytes;
        SetSockOpt(SO_RCVBUF, &size, sizeof size);
        SetSockOpt(SO_SNDBUF, &size, sizeof size);
    }
    return ok;
}

void UdpListenSocket::Close()
{
    CloseThroughNetwork(this, &closing_);
    port_ = 0;
}

bool UdpListenSocket::PostSend(char* data, int length, uint32_t flags)
{
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(destinationPort_);
    address.sin_addr.s_addr = htonl(destinationIp_);
    return g_AsyncNetwork.PostSendTo(this, data, length, &address, flags) == 1;
}

int UdpListenSocket::Send(const void* data, int length, int flags)
{
    if (destinationIp_ == kNoDestination || GetSocketHandle() == INVALID_SOCKET)
        return 0;
    return AsyncSocket::SendTo(data, length, destinationPort_, destinationIp_, flags);
}

int UdpListenSocket::SendTo(const void* data, int length, uint16_t port, uint32_t ipv4HostOrder, int flags)
{
    if (GetSocketHandle() == INVALID_SOCKET)
        return 0;
    return AsyncSocket::SendTo(data, length, port, ipv4HostOrder, flags);
}

void UdpListenSocket::OnReceive(int error)
{
    if (error)
        return;
    // Each FD_READ costs a round through the window's message queue and the wineserver, so the
    // datagrams queued by then are read in one go, up to kReadsPerEvent so that the other
    // sockets are served; the last read re-arms FD_READ for any left. No look at the queue
    // comes first: a read that finds nothing ends the run (an event with nothing waiting), and
    // an empty datagram is read off like any other and carries nothing.
    UtpConnection::ReadRun run;
    for (int reads = 0; reads < kReadsPerEvent && GetSocketHandle() != INVALID_SOCKET; ++reads) {
        sockaddr_in from = {};
        int fromLength = sizeof from;
        int got = ReceiveFrom(buffer_.data(), kReceiveBufferSize, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (got == SOCKET_ERROR || got < 0)
            return;
        if (got == 0)
            continue;
        if (sink_)
            sink_->OnReceive(buffer_.data(), got, from);
    }
}

void UdpListenSocket::OnSend(int error)
{
    if (!error && sink_)
        sink_->OnSend(0);
}

void UdpListenSocket::OnPostedSendTo(char* data, int length, const sockaddr_in& address, uint32_t flags)
{
    if (sink_)
        sink_->OnPosted(data, length, address, flags);
    else
        KernelFree(data);
}

int UdpListenSocket::OnTimer(uint32_t now) { return sink_ ? sink_->OnTimer(now) : 0; }
