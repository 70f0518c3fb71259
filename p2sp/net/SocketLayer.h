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

    // Stores the state; a change is reported to the owner (kind 0, new state, old state).
    // False when the owner deleted this layer in that call.
    bool SetState(int state);
    // The owner's OnLayerCallback (this layer, kind, value 1, value 2), keeping the Winsock
    // error as it was. False when the owner deleted this layer in that call.
    bool NotifyOwner(int kind, intptr_t value1, intptr_t value2);
    // Sends the event to the layer above (or, with toAbove false, to this layer) through the
    // owner's helper window (message 0x400, handled before the call returns). False when the
    // layer went in the handler.
    bool PostLayerEvent(long event, int error, bool toAbove = true);

    int GetState() const { return state_; }
    int GetLayerError() const { return error_; }
    AsyncSocket* GetOwner() const { return owner_; }

protected:
    friend class AsyncSocket;

    // Marks a call into the owner during which the owner may delete this layer: the
    // destructor sets every open mark, so that the caller knows not to touch the layer again.
    struct Alive
    {
        explicit Alive(SocketLayer* layer) : layer_(layer), prev_(layer->alive_) { layer->alive_ = this; }
        ~Alive()
        {
            if (!gone_)
                layer_->alive_ = prev_;
        }
        bool Gone() const { return gone_; }
        SocketLayer* layer_;
        Alive* prev_;
        bool gone_ = false;
    };
    Alive* alive_ = nullptr;

    // The owner's handler of the event, when the owner's mask has its bit.
    void DispatchToOwner(long event, int error);

    AsyncSocket* owner_ = nullptr;
    int state_ = kNoSocket;
    int error_ = 0;
    SocketLayer* below_ = nullptr;
    SocketLayer* above_ = nullptr;
};
