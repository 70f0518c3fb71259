// One KyvP connection over UTP on the network thread: the PeerTransport a peer link drives,
// around the pure state machine (UtpConnectionCore). It owns no Winsock socket - it is an
// engine socket only to be registered with the network thread, take its ticks and its posted
// sends - and every datagram goes out through the shared UDP port. What lies around it (the
// datagram codec, the shared port, the demultiplexer's list, the tracker's traversal request
// and login, the clocks) comes through one Wire set at start. After a local close it stays,
// without its link, until its queued data and FIN are acknowledged or its time-out gives up:
// when the link deletes it first, a successor takes its state over and ends by itself.
#pragma once

#include "p2sp/net/AsyncSocket.h"
#include "p2sp/net/PeerTransport.h"
#include "p2sp/net/UtpConnectionCore.h"
#include "p2sp/net/UtpDemux.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class UtpConnection : public AsyncSocket, public PeerTransport, public UtpDemuxConnection, private UtpConnectionEnv
{
public:
    static constexpr uint32_t kControlFlag = 4;
    // The reason an outgoing connection that gave way to the peer's own ends with: the peer
    // manager's code for a duplicate connection to one peer.
    static constexpr int kGaveWay = 504;

    struct Wire
    {
        const UtpConnectionCodec* codec = nullptr;
        // One datagram to ip:port (host order) through the shared UDP port.
        std::function<int(const uint8_t* data, int length, uint32_t ip, uint16_t port)> send;
        // Into and out of the demultiplexer's list.
        std::function<void(UtpConnection*)> attach;
        std::function<void(UtpConnection*)> detach;
        // Builds and sends the tracker's traversal request for the connection; its sequence
        // value, 0 when none went out.
        std::function<uint32_t(UtpConnection*)> sendTraversal;
        std::function<bool()> loggedIn;
        // An incoming connection brought the peer's handshake (info hash, peer id): our
        // outgoing connections to that peer that heard nothing give way (the demultiplexer).
        std::function<void(UtpConnection* incoming, const uint8_t* infoHash, const uint8_t* peerId)> giveWay;
        // Clock seam: tick count (ms) and microseconds; empty for the system clocks.
        std::function<uint32_t()> tick;
        std::function<uint64_t()> microseconds;
    };
    // Around the datagrams the shared port reads in a row (network thread, over its FD_READ
    // events that follow one another):
    // each connection they reach tells its link where the run's messages begin and end, so that
    // blocks in a row go on together, and sends the acknowledgement the run made due once, at
    // its end. Runs nest; only the outermost counts.
    class ReadRun
    {
    public:
        ReadRun() { BeginReadRun(); }
        ~ReadRun() { EndReadRun(); }
        ReadRun(const ReadRun&) = delete;
        ReadRun& operator=(const ReadRun&) = delete;
    };
    static void BeginReadRun();
    static void EndReadRun();
    static void SetWire(Wire wire);
    static Wire& GetWire();
    // The demultiplexer's maker of incoming connections.
    static UtpDemuxConnection* NewIncoming();

    // An outgoing connection for its link (peer id may be null), or (link null) an incoming one
    // that the demultiplexer makes for a SYN.
    UtpConnection(PeerLinkEvents* link, const uint8_t* infoHash, const uint8_t* peerId, int peerNat, bool passive);
    ~UtpConnection() override;

    // PeerTransport. Addresses in network order.
    int Connect(uint32_t ip, uint16_t port) override;
    int Accept(uint32_t ip, uint16_t port) override;
    void Close(int flag) override;
    int Send(const void* data, int length) override;
    void SetScramble(int) override {}
    uint32_t GetIdleTime() override { return 0; }
    uint64_t GetSentBytes() override { return core_ ? core_->sentBytes : 0; }
    uint64_t GetReceivedBytes() override { return core_ ? core_->receivedBytes : 0; }
    int IsIncoming() override { return incoming_ ? 1 : 0; }
    int PostControl(const uint8_t* record) override;
    int GetProtocol() override { return kProtocolUtp; }
    std::string GetStatsText() override { return core_ ? core_->StatsText() : std::string(); }

    // AsyncSocket (network thread).
    void OnClose(int error) override;
    void OnConnect(int) override {}
    void OnReceive(int) override {}
    void OnSend(int) override {}
    void OnPostedConnect(const sockaddr_in& address) override;
    void OnPostedSendTo(char* data, int length, const sockaddr_in& address, uint32_t flags) override;
    int OnTimer(uint32_t now) override;

    // The demultiplexer's side (network thread). Addresses in host order.
    uint32_t RemoteIp() const override { return ip_; }
    uint16_t RemotePort() const override { return port_; }
    uint16_t ReceiveId() const override { return core_->GetReceiveId(); }
    uint16_t SendId() const override { return core_->GetSendId(); }
    bool SynSent() const override { return core_->GetState() == UtpConnectionCore::kSynSent; }
    // A datagram with our receive id from the remote host.
    int OnPacket(const uint8_t* data, int length, uint32_t ip, uint16_t port) override;
    void OnReset() override;
    // A SYN for an incoming connection: the first opens it and answers, a repeat is answered
    // again; 0 refuses it (nothing sent).
    int OnSyn(const uint8_t* data, int length, uint32_t ip, uint16_t port) override;
    int CancelTraversal(uint32_t seq) override { return core_->CancelTraversal(seq); }
    // A link took the incoming connection: its owner deletes it from then on.
    bool Adopted() const override { return adopted_; }
    // Closes and deletes an incoming connection that no link took.
    void Discard() override;
    // Only an outgoing connection of the task to ip:port still waiting for its SYN's answer.
    bool GiveWay(uint32_t ip, uint16_t port, const uint8_t* infoHash, const uint8_t* peerId) override;

    UtpConnectionCore& Core() { return *core_; }
    const uint8_t* InfoHash() const { return infoHash_; }
    const uint8_t* PeerPeerId() const { return peerId_; }
    bool IsPassive() const { return passive_; }
    // Successors still lingering after their links let them go (network thread).
    static int LingeringCount();

private:
    // A successor that finishes a close alone.
    explicit UtpConnection(std::unique_ptr<UtpConnectionCore> core, const UtpConnection& from);

    // UtpConnectionEnv.
    uint32_t TickMs() override;
    uint64_t Microseconds() override;
    static uint64_t ReadMicroseconds();
    uint32_t Random() override;
    void SendSegment(const UtpSegment& segment) override;
    bool IsDownloadBlocked() override;
    bool IsUploadBlocked() override;
    uint32_t GetDownloadLimit() override;
    void ConsumeUpload(uint32_t bytes) override;
    void ConsumeDownload(uint32_t bytes) override;
    bool IsTrackerLoggedIn() override;
    int OwnNatType() override;
    uint32_t SendTraversalRequest() override;
    PeerLinkEvents* AdoptIncoming(const uint8_t* handshake) override;
    void OnEnded() override;
    void Log(const std::string& line) override;
    void LogAlways(const std::string& line) override;

    bool OnNetworkThread() const;
    // The bytes sent on the network thread since the last write, queued as one.
    void WritePending();
    void Leave();
    void JoinReadRun();
    void LeaveReadRun();

    std::unique_ptr<UtpConnectionCore> core_;
    uint32_t ip_ = 0;     // host order
    uint16_t port_ = 0;
    bool incoming_ = false;
    bool adopted_ = false;
    bool passive_ = false;
    bool attached_ = false;
    bool lingering_ = false;
    bool left_ = false;
    bool inReadRun_ = false;
    uint8_t infoHash_[20] = {};
    uint8_t peerId_[20] = {};
    uint32_t random_;
    std::vector<uint8_t> pending_;
    static constexpr size_t kPendingKeep = 262144;
};
