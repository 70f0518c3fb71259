// What a TCP listening socket hands every accepted connection to (network thread).
#pragma once

#include <winsock2.h>

class AsyncSocket;

class AcceptSink
{
public:
    virtual ~AcceptSink() = default;
    // connection: the accepted peer connection (a TcpConnection, made by the listener's
    // connection factory), owned by the sink from here on; from: the peer's address.
    virtual int OnAccept(AsyncSocket* connection, const sockaddr_in& from) = 0;
};
