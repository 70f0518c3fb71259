#include "p2sp/net/UdpListenSocket.h"

#include "p2sp/kernel/EngineLog.h"
#include "p2sp/kernel/KernelBlocks.h"
#include "p2sp/kernel/TuningOptions.h"
#include "p2sp/net/AsyncNetwork.h"
#include "p2sp/net/UdpSink.h"
#include "p2sp/net/UdpSocket.h"
#include "p2sp/net/UtpConnection.h"

namespace {

// The read run held open across FD_READ events of one shared port.
struct HeldRun
{
    const UdpListenSocket* socket = nullptr;
    int reads = 0;
    DWORD start = 0;
};
HeldRun g_run;

void CloseRun()
{
    g_run.socket = nullptr;
    g_run.reads = 0;
    UtpConnection::EndReadRun();
}

}  // namespace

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
    // One datagram per FD_READ: Winsock posts the next event after each read while data remain,
    // so reading on here would leave an event behind per datagram that later finds nothing. The
    // read run stays open over the FD_READ events of this port that follow one another on the
    // network thread (see AsyncNetwork::HoldRun) and ends when the queue has nothing more, when
    // another message comes, or after kReadsPerRun datagrams or the delayed-ack time.
    sockaddr_in from = {};
    int fromLength = sizeof from;
    int got = ReceiveFrom(buffer_.data(), kReceiveBufferSize, reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (got == SOCKET_ERROR || got <= 0)
        return;  // nothing waiting (a spurious event), or an empty datagram read off
    bool hold = g_AsyncNetwork.GetThreadId() == GetCurrentThreadId() && GetHelperWindow();
    if (!hold) {
        UtpConnection::ReadRun run;
        if (sink_)
            sink_->OnReceive(buffer_.data(), got, from);
        return;
    }
    if (g_AsyncNetwork.IsRunHeld() && g_run.socket != this)
        g_AsyncNetwork.CloseHeldRun();
    if (!g_AsyncNetwork.IsRunHeld()) {
        UtpConnection::BeginReadRun();
        g_run.socket = this;
        g_run.reads = 0;
        g_run.start = GetTickCount();
        g_AsyncNetwork.HoldRun(GetHelperWindow(), kSocketMessageBase + UINT(GetSlot()), &CloseRun);
    }
    if (sink_)
        sink_->OnReceive(buffer_.data(), got, from);
    if (++g_run.reads >= kReadsPerRun || GetTickCount() - g_run.start >= GetOption(OPT_UTPDELAYACK_TICK))
        g_AsyncNetwork.CloseHeldRun();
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
