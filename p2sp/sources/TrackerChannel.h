// The TCP fallback to the tracker's agent host (network thread): peer queries are written back
// to back, and replies come back as frames that their own length field delimits.
#pragma once

#include "p2sp/net/AsyncSocket.h"

#include <cstdint>
#include <vector>

class TrackerClient;

class TrackerChannel : public AsyncSocket
{
public:
    static constexpr int kReadBytes = 4096;

    TrackerChannel(TrackerClient* sink, uint32_t ip, uint16_t port) : sink_(sink), ip_(ip), port_(port) {}
    ~TrackerChannel() override = default;

    // Makes the socket (lingering off) and connects with `first` already buffered; false when
    // the socket cannot be made or the connect fails at once.
    virtual bool Open(const uint8_t* first, size_t length);
    // Buffers the bytes and sends what the socket takes; false when the channel closed.
    virtual bool SendPacket(const uint8_t* data, size_t length);
    // Takes the socket off the network thread's tables; the owner deletes the object later.
    virtual void Shut();
    // Sends what is buffered while connected; false on a send error.
    bool Flush();
    bool IsConnected() const { return connected_; }
    uint32_t GetIp() const { return ip_; }
    uint16_t GetPort() const { return port_; }
    size_t Buffered() const { return sendBuffer_.size(); }

    // Received bytes: appended and cut into frames for the sink. False when a frame length
    // cannot hold a head (1-7): the channel must close.
    bool Absorb(const uint8_t* data, size_t length);

    void OnAccept(int) override {}
    void OnClose(int error) override;
    void OnConnect(int error) override;
    void OnReceive(int error) override;
    void OnSend(int error) override;
    void OnPostedSend(char* data, int, uint32_t) override;
    int OnTimer(uint32_t now) override;

protected:
    void SetConnected(bool connected) { connected_ = connected; }

private:
    TrackerClient* sink_;
    uint32_t ip_;
    uint16_t port_;
    std::vector<uint8_t> receiveBuffer_;
    std::vector<uint8_t> sendBuffer_;
    bool connected_ = false;
    bool stopped_ = false;
    bool created_ = false;  // a zero length field: nothing more is delivered
};
