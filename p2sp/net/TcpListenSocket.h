// The TCP listening socket for incoming peer connections (network thread). Every accepted
// connection is made by the connection factory, accepted into, and handed to the accept sink.
#pragma once

#include "p2sp/net/AsyncSocket.h"

#include <cstdint>

class AcceptSink;

class TcpListenSocket : public AsyncSocket
{
public:
    static constexpr int kBacklog = 5;
    // A new peer connection without a peer session; null when none can be made.
    using ConnectionFactory = AsyncSocket* (*)();

    explicit TcpListenSocket(ConnectionFactory factory = nullptr) : factory_(factory) {}

    // Stores the sink, creates the socket on the port (engine bind address) and listens. 1 when
    // both succeeded. No address reuse: a port held by anyone else fails.
    int Listen(AcceptSink* sink, uint16_t port);
    void Close() override;
    uint16_t GetPort() const { return port_; }

    void OnAccept(int error) override;
    int OnTimer(uint32_t) override { return 0; }
    void OnReceive(int) override {}
    void OnSend(int) override {}
    void OnClose(int) override {}
    void OnConnect(int) override {}

private:
    ConnectionFactory factory_;
    AcceptSink* sink_ = nullptr;
    uint16_t port_ = 0;
    bool closing_ = false;
};
