// The side of an outgoing TCP connection that the connect limiter of the network thread holds
// back: at most AsyncNetwork::kConnectLimit connects are in progress at once.
#pragma once

class PendingConnect
{
public:
    enum State
    {
        kInitial = 0,
        kConnecting = 1,
        kQueued = 2,
        kDone = 3,
        kClosed = 4,
    };

    virtual void StartConnect() = 0;
    virtual void SetConnectState(int state) = 0;
    virtual bool IsQueued() const = 0;
    virtual bool IsConnecting() const = 0;

protected:
    ~PendingConnect() = default;
};
