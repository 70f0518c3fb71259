// What the engine's UDP sockets call: the owner of a UdpListenSocket or UdpSocket implements it.
// Every call runs on the network thread.
#pragma once

#include <winsock2.h>

#include <cstdint>

class UdpSink
{
public:
    virtual ~UdpSink() = default;
    // Every network tick; the result becomes the socket's timer result (-1 takes the socket out
    // of the timer list).
    virtual int OnTimer(uint32_t now) = 0;
    // One datagram as it arrived.
    virtual void OnReceive(const char* data, int length, const sockaddr_in& from) = 0;
    // A send-to request posted through the socket reached the network thread. The data block
    // (KernelAlloc) belongs to the sink from here on; flags is the sink's own operation code.
    virtual void OnPosted(char* data, int length, const sockaddr_in& address, uint32_t flags) = 0;
    // The socket can send again (the shared UDP port only).
    virtual void OnSend(int error) { (void)error; }
};
