/*
 * Opens a listening TCP socket and turns accept events into connection objects that the sink takes
 * over. The sink has to be set through Listen, since an accepted connection is deleted when there
 * is none. Closing goes through the helper shared with the UDP sockets.
 */
#include "p2sp/net/TcpListenSocket.h"

#include "p2sp/kernel/EngineLog.h"
#include "p2sp/net/AcceptSink.h"
#include "p2sp/net/AsyncNetwork.h"
#include "p2sp/net/UdpSocket.h"

int TcpListenSocket::Listen(AcceptSink* sink, uint16_t port)
{
    sink_ = sink;
    sockaddr_in address = EngineBindAddress(port);
    if (g_AsyncNetwork.CreateSocket(this, port, SOCK_STREAM, UdpSocket::kAllEvents, &address) != 1)
        return 0;
    if (!AsyncSocket::Listen(kBacklog)) {
        SetLastError(WSAGetLastError());
        return 0;
    }
    port_ = port;
    return 1;
}

void TcpListenSocket::Close()
{
    CloseThroughNetwork(this, &closing_);
    port_ = 0;
}

void TcpListenSocket::OnAccept(int error)
{
    if (error)
        return;
    AsyncSocket* connection = factory_ ? factory_() : nullptr;
    if (!connection)
        return;
    sockaddr_in from = {};
    int fromLength = sizeof from;
    if (!AsyncSocket::Accept(*connection, reinterpret_cast<sockaddr*>(&from), &fromLength) || !sink_) {
        delete connection;
        return;
    }
    // Accept can succeed and still leave the address zero; the connection itself is then asked for
    // its peer before logging and hand-over.
    if (from.sin_addr.s_addr == 0) {
        fromLength = sizeof from;
        connection->GetPeerName(reinterpret_cast<sockaddr*>(&from), &fromLength);
    }
    char dotted[16];
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&from.sin_addr.s_addr);
    wsprintfA(dotted, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    wchar_t wide[16];
    for (int i = 0; i < 16; ++i)
        wide[i] = static_cast<wchar_t>(dotted[i]);
    g_EngineLog.Info(L"tcp accept from %s:%d ", wide, static_cast<int>(ntohs(from.sin_port)));
    sink_->OnAccept(connection, from);
}
