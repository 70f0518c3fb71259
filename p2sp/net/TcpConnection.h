// One KyvP connection over TCP: an engine socket on the network thread that offers the
// PeerTransport operations to its peer link. It opens outgoing connections through the network
// thread's connect limiter, adopts sockets accepted by the TCP listener, scrambles the head of
// every message it sends and unscrambles what it receives, recognises the handshake, cuts the
// stream into messages, keeps to the engine's download and upload limits, and holds back piece
// requests while its send buffer is full or uploads are blocked. Every failure ends the
// connection with one of its reasons (40301-40304) to the link.
#pragma once

#include "p2sp/net/AsyncSocket.h"
#include "p2sp/net/PeerScrambler.h"
#include "p2sp/net/PeerTransport.h"
#include "p2sp/net/PendingConnect.h"

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

class TcpConnection : public AsyncSocket, public PeerTransport, public PendingConnect, private PeerFrameSink
{
public:
    enum Reason
    {
        kErrReceive = 40301,  // receiving failed, or the peer closed (error 0)
        kErrSend = 40302,
        kErrConnect = 40303,
        kErrFraming = 40304,  // bad or refused handshake, bad length, message too long
    };
    // The receive buffer starts at its limit: it is full with a message still incomplete only
    // when that message needs more than the limit.
    static constexpr size_t kReceiveLimit = kPeerMaxFrame;
    static constexpr size_t kReceiveStart = kReceiveLimit;
    // Behind the buffer, room for what the socket holds at once (its 128 KiB buffer, which the
    // system doubles): a read takes all of it behind an incomplete message, instead of two or
    // three reads of what is free in the buffer (each read is a round trip to the system).
    static constexpr size_t kReadAhead = 2 * 131072;
    // While this much waits in the send buffer, piece requests wait too; at most this many
    // requests wait per connection (later ones are dropped).
    static constexpr size_t kSendBacklog = 4194304;
    static constexpr size_t kDeferredLimit = 64;
    // Requests handed to the task that got no answer for this long stop counting as sent.
    static constexpr uint32_t kUnansweredMs = 10000;
    static constexpr uint32_t kControlFlag = 4;

    explicit TcpConnection(PeerLinkEvents* link = nullptr);
    ~TcpConnection() override;

    // For the TCP listener: the factory of its accepted connections, and what its accept sink
    // does with each (the connection then lives by itself until its handshake finds a link,
    // and ends itself when it finds none). 1 when the connection was taken.
    static AsyncSocket* NewIncoming();
    static int TakeAccepted(AsyncSocket* connection, const sockaddr_in& from);

    // Socket buffer size for a download limit (bytes per second, 0 = none).
    static int SocketBufferSize(uint32_t downloadLimit);

    // PeerTransport.
    int Connect(uint32_t ip, uint16_t port) override;
    int Accept(uint32_t ip, uint16_t port) override;
    void Close(int flag) override;
    int Send(const void* data, int length) override;
    // On the network thread the two parts go straight into the send buffer (no joined copy).
    int SendParts(const void* head, int headLength, const void* body, int bodyLength) override;
    void SetScramble(int flag) override;
    uint32_t GetIdleTime() override;
    uint64_t GetSentBytes() override { return handedBytes_; }
    uint64_t GetReceivedBytes() override { return receivedBytes_; }
    int IsIncoming() override { return incoming_ ? 1 : 0; }
    int PostControl(const uint8_t* record) override;
    int GetProtocol() override { return kProtocolTcp; }
    std::string GetStatsText() override { return std::string(); }

    // AsyncSocket (network thread).
    void Close() override;
    void OnClose(int error) override;
    void OnConnect(int error) override;
    void OnReceive(int error) override;
    void OnSend(int error) override;
    void OnPostedConnect(const sockaddr_in& address) override;
    void OnPostedSend(char* data, int length, uint32_t flags) override;
    int OnTimer(uint32_t now) override;

    // PendingConnect (network thread).
    void StartConnect() override;
    void SetConnectState(int state) override { connectState_ = state; }
    bool IsQueued() const override { return connectState_ == kQueued; }
    bool IsConnecting() const override { return connectState_ == kConnecting; }

    // Ends the connection once: the socket goes, then the link hears the reason.
    void CloseWithReason(int reason, int error);
    // The link of an accepted socket, once its handshake found one.
    void SetLink(PeerLinkEvents* link) { link_ = link; }
    PeerLinkEvents* GetLink() const { return link_; }

    // Views (network thread).
    uint32_t GetRemoteIp() const { return ip_; }
    uint16_t GetRemotePort() const { return port_; }
    int GetConnectState() const { return connectState_; }
    size_t SendBacklog() const { return sendBuffer_.size() - sendOffset_; }
    size_t DeferredCount() const { return deferred_.size(); }
    size_t ReceiveCapacity() const { return receiveCapacity_; }
    bool IsReadPaused() const { return readPaused_; }
    bool IsEnded() const { return ended_; }

private:
    int OnHandshakeFrame(const uint8_t* handshake) override;
    int OnMessageFrame(const uint8_t* frame, size_t length) override;
    void SendBuffered();
    // Appends one message (head plain, or in wire form when scrambled is set) to the send buffer,
    // counts it, and has the buffer sent after the run of calls.
    void Queue(const uint8_t* head, size_t headLength, const uint8_t* body, size_t bodyLength, bool scrambled);
    bool Defer(const uint8_t* record);
    bool OnNetworkThread() const;
    void LeaveLimiter();

    PeerLinkEvents* link_;
    uint32_t ip_ = 0;
    uint16_t port_ = 0;
    sockaddr_in address_{};
    int connectState_ = kInitial;
    bool incoming_ = false;
    bool writable_ = false;
    bool readPaused_ = false;
    bool ended_ = false;
    bool handshakeSent_ = false;
    uint32_t lastSendTick_ = 0;
    uint32_t lastReceiveTick_ = 0;
    PeerFrameCutter cutter_;
    std::vector<uint8_t> sendBuffer_;
    size_t sendOffset_ = 0;
    std::vector<uint8_t> receive_;  // the buffer (receiveCapacity_ bytes), then the read-ahead
    size_t receiveCapacity_ = 0;
    size_t receiveUsed_ = 0;
    uint64_t receivedBytes_ = 0;
    uint64_t sentBytes_ = 0;
    uint64_t handedBytes_ = 0;
    std::deque<std::vector<uint8_t>> deferred_;
    // Bytes of the requests handed to the task and not answered yet; the tick of the last
    // request handed on or answer sent.
    uint64_t requestedBytes_ = 0;
    uint32_t lastAnswerTick_ = 0;
};
