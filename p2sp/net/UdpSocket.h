// A plain UDP socket of the network thread whose events go to a sink (the STUN client's two
// sockets live only for one NAT detection).
#pragma once

#include "p2sp/net/AsyncSocket.h"

#include <cstdint>

class UdpSink;

// The address every engine listener and STUN socket binds (a build setting) with that port.
sockaddr_in EngineBindAddress(uint16_t port);
// Close of an engine socket that the network thread knows: unregistered there, then closed.
// closing: the socket's own guard against the network thread's call back into Close.
void CloseThroughNetwork(AsyncSocket* socket, bool* closing);

class UdpSocket : public AsyncSocket
{
public:
    static constexpr int kReceiveBufferSize = 4096;
    static constexpr long kAllEvents = FD_READ | FD_WRITE | FD_OOB | FD_ACCEPT | FD_CONNECT | FD_CLOSE;

    // Creates the socket on the port through the network thread. bindExplicitly: the bind
    // address is given with the port (otherwise the socket is made on the port as it comes).
    // Either way the engine's bind address is used. 1 on success.
    int Bind(bool bindExplicitly, uint16_t port);
    int SetSink(UdpSink* sink)
    {
        sink_ = sink;
        return 1;
    }
    void Close() override;
    // sendto at once; 0 without data or socket.
    int SendTo(uint32_t ipv4HostOrder, uint16_t port, const void* data, int length);
    // Posts a send-to with the address 0.0.0.0:0 so that the data reaches the sink's OnPosted
    // on the network thread. data: a KernelAlloc block; 0 (still the caller's) when not posted.
    int PostSendTo(char* data, int length, uint32_t flags);

    void OnReceive(int error) override;
    void OnPostedSendTo(char* data, int length, const sockaddr_in& address, uint32_t flags) override;
    int OnTimer(uint32_t now) override;
    void OnSend(int) override {}
    void OnAccept(int) override {}
    void OnClose(int) override {}
    void OnConnect(int) override {}

private:
    UdpSink* sink_ = nullptr;
    bool closing_ = false;
};
