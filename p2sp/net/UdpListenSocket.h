// The engine's one shared UDP port (network thread). Its owner, the tracker client, is its sink
// and sorts what arrives: tracker packets, and datagrams that begin with four zero bytes for
// UTP. Sends go to a default destination or to any address.
#pragma once

#include "p2sp/net/AsyncSocket.h"

#include <cstdint>
#include <vector>

class UdpSink;

class UdpListenSocket : public AsyncSocket
{
public:
    static constexpr int kReceiveBufferSize = 65535;
    static constexpr int kPortAttempts = 5;
    static constexpr int kBufferBytes = 0x80000;
    static constexpr uint32_t kNoDestination = 0xFFFFFFFFu;
    // Datagrams at most in one read run (one datagram per FD_READ).
    static constexpr int kReadsPerRun = 64;

    UdpListenSocket();

    // Opens the socket on firstPort, else on each of the next four ports; logs every attempt;
    // sets both socket buffers to 512 KiB. The default destination port is stored first. True
    // when the last attempt succeeded.
    bool UdpListening(uint16_t destinationPort, uint16_t firstPort);
    bool SetSink(UdpSink* sink)
    {
        sink_ = sink;
        return true;
    }
    void Close() override;
    // Posts a send-to addressed to the default destination; the sink's OnPosted gets it on the
    // network thread. data: a KernelAlloc block (still the caller's when false).
    bool PostSend(char* data, int length, uint32_t flags);
    // sendto the default destination at once; 0 without a destination or socket.
    int Send(const void* data, int length, int flags = 0) override;
    // sendto at once; 0 without a socket.
    int SendTo(const void* data, int length, uint16_t port, uint32_t ipv4HostOrder, int flags = 0) override;
    using AsyncSocket::SendTo;

    void SetDestination(uint32_t ipv4HostOrder, uint16_t port)
    {
        destinationIp_ = ipv4HostOrder;
        destinationPort_ = port;
    }
    uint32_t GetDestinationIp() const { return destinationIp_; }
    uint16_t GetDestinationPort() const { return destinationPort_; }
    // The port the socket was made on (0 when none).
    uint16_t GetPort() const { return port_; }

    // Its own read tells a spurious FD_READ (nothing waiting) and reads empty datagrams off.
    bool ReadsOwnEvents() const override { return true; }
    void OnReceive(int error) override;
    void OnSend(int error) override;
    void OnPostedSendTo(char* data, int length, const sockaddr_in& address, uint32_t flags) override;
    int OnTimer(uint32_t now) override;
    void OnAccept(int) override {}
    void OnClose(int) override {}
    void OnConnect(int) override {}

private:
    uint32_t destinationIp_ = kNoDestination;
    uint16_t destinationPort_ = 80;
    uint16_t port_ = 0;
    UdpSink* sink_ = nullptr;
    bool closing_ = false;
    std::vector<char> buffer_;
};
