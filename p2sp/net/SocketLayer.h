// A layer between an AsyncSocket and its Winsock socket (the proxy layer derives from it). The
// socket calls its first layer for every operation; events travel from Winsock into the last
// layer and up the chain to the socket's handlers.
#pragma once

#include <winsock2.h>

#include <cstdint>

class AsyncSocket;

class SocketLayer
{
public:
    enum State
    {
        kNoSocket = 0,
        kCreated = 1,
        kConnecting = 2,
        kListening = 3,
        kConnected = 4,
        kClosed = 5,
        kFailed = 6,
    };

    virtual ~SocketLayer();

    virtual void OnAccept(int error);
    virtual void OnClose(int error);
    virtual void OnConnect(int error);
    virtual void OnReceive(int error);
    virtual void OnSend(int error);

    virtual int Accept(AsyncSocket& target, sockaddr* address, int* length);
    virtual void Close();
    virtual int Connect(const sockaddr* address, int length);
    virtual int Connect(const char* host, uint16_t port);
    virtual int Create(uint16_t port, int type, long mask, const sockaddr_in* bindAddress);
    virtual int GetPeerName(sockaddr* address, int* length);
    virtual int Listen(int value);
    virtual int Receive(void* buffer, int size, int flags);
    virtual int Send(const void* data, int length, int flags);
    virtual int ShutDown(int how);

    // Entry through which the helper window hands a Winsock event to the last layer, or a
    // layer event (helper message 0x400) to the layer it names.
    virtual void OnSocketEvent(int event, int error);

protected:
    friend class AsyncSocket;

    AsyncSocket* owner_ = nullptr;
    int state_ = kNoSocket;
    int error_ = 0;
    SocketLayer* below_ = nullptr;
    SocketLayer* above_ = nullptr;
};
