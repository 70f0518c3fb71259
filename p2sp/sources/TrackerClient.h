// The engine's one connection to the tracker service: it logs the engine in, keeps the login
// alive, announces and withdraws shared info hashes, asks for peers and hands what the server
// sends to the task manager as value messages (200 peer list, 201 notify, 215 login done).
// Everything but the request builders runs on the network thread; builders only raise the
// sequence counter atomically and post a value block (never a pointer).
//
// The client reaches its UDP socket, the task manager, the clock and the name lookups through
// its port (below); the engine's start binds the port to the shared UDP port, tests replace it.
#pragma once

#include "p2sp/net/UdpSink.h"
#include "p2sp/sources/TrackerPackets.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class TrackerChannel;

struct TrackerRequest
{
    uint32_t created = 0;  // tick count when built
    int taskId = 0;        // 0 for login and heartbeat
    uint32_t lastSend = 0;
    TrackerPacket packet;  // the request owns its packet
    int sendCount = 0;
    uint16_t Type() const { return packet.size() >= 4 ? TrackerType(packet.data()) : 0; }
};

struct TrackerAgent
{
    uint32_t ip = 0;  // host order
    uint16_t port = 0;
};

class TrackerClient : public UdpSink
{
public:
    // Posted operations (the flags of a post through the UDP socket).
    enum Operation : uint32_t
    {
        kOpSendFirst = 0,
        kOpAppend = 2,
        kOpTrackerResolved = 3,
        kOpTrackerLookupFailed = 4,
        kOpAgentResolved = 5,
        kOpAgentLookupFailed = 6,
        kOpReleasePeer = 7,
        kOpShutdown = 8,
        kOpCloseChannel = 9,
    };
    static constexpr uint32_t kMsgPeerList = 200;
    static constexpr uint32_t kMsgNotify = 201;
    static constexpr uint32_t kMsgLoginDone = 215;
    static constexpr uint32_t kRotateAfterMs = 256000;
    static constexpr uint32_t kHeartbeatMs = 128000;
    static constexpr uint32_t kKeepAliveMs = 40000;
    static constexpr uint32_t kExpireMs = 900000;
    static constexpr int kDropAfterSends = 20;
    static constexpr uint16_t kServerPort = 80;

    struct Port
    {
        // The shared UDP port: open on firstPort (or the next four) with a default destination
        // port; send to the default destination; send anywhere; the default destination.
        std::function<bool(uint16_t destinationPort, uint16_t firstPort)> open;
        std::function<bool()> isOpen;
        std::function<int(const uint8_t* data, int length)> send;
        std::function<int(const uint8_t* data, int length, uint16_t port, uint32_t ip)> sendTo;
        std::function<void(uint32_t ip, uint16_t port)> setDestination;
        std::function<uint32_t()> destinationIp;
        std::function<uint16_t()> destinationPort;
        // Hands a KernelAlloc block to OnPosted on the network thread (false: still the caller's).
        std::function<bool(char* block, int length, uint32_t operation)> post;
        std::function<void()> close;
        // Tick count in ms.
        std::function<uint32_t()> clock;
        // A value message to the task manager: type, task id, p1-p3, a block and a second block.
        std::function<void(uint32_t type, int taskId, uint32_t p1, uint32_t p2, uint32_t p3,
                           const std::vector<uint8_t>& data, const std::vector<uint8_t>& data2)>
            kernel;
        // Own NAT type, WAN address found by STUN (host order), the listening TCP port and the
        // LAN address (host order).
        std::function<uint8_t()> natType;
        std::function<uint32_t()> stunWanIp;
        std::function<uint16_t()> listenPort;
        std::function<uint32_t()> lanIp;
        // Upload limit, 4-second upload average, peak total and peak peer rates (B/s).
        std::function<void(uint32_t* limit, uint32_t* average, uint32_t* peakTotal, uint32_t* peakP2p)> rates;
        // A new peer id into the 20 bytes.
        std::function<void(char* peerId)> newPeerId;
        // Starts the lookup of a host name; the answer comes back through OnResolved.
        std::function<void(const std::string& host)> lookup;
        // A new NAT detection without the login flag (after a login while Blocked or unknown).
        std::function<void()> detectNat;
        // The agent channel: made and connected with its first bytes buffered (null when its
        // socket cannot be made).
        std::function<TrackerChannel*(TrackerClient* sink, uint32_t ip, uint16_t port)> makeChannel;
        // Operation 7: the block names the link to close and delete.
        std::function<void(const char* block, int length)> releasePeer;
        std::function<void()> stopListening;
        // The DNS-proxy IPv4 of the name lookups (status record).
        std::function<uint32_t()> dnsProxyIp;
        // The UTP side: datagrams that begin with four zero bytes (sender in host order), the
        // traversal replies (the request's sequence value and the result byte) and the tick.
        std::function<int(const uint8_t* data, int length, uint32_t ip, uint16_t port)> utpPacket;
        std::function<int(uint32_t seq, uint8_t result)> traversalReply;
        std::function<void(uint32_t now)> utpTick;
    };
    static constexpr size_t kStatusBytes = 32;

    TrackerClient();
    ~TrackerClient() override;
    TrackerClient(const TrackerClient&) = delete;
    TrackerClient& operator=(const TrackerClient&) = delete;

    void SetPort(Port port) { port_ = std::move(port); }
    Port& GetPortSeams() { return port_; }
    void SetHosts(std::string trackerHost, std::string agentHost, uint32_t fallbackIp)
    {
        trackerHost_ = std::move(trackerHost);
        agentHost_ = std::move(agentHost);
        fallbackIp_ = fallbackIp;
    }
    void SetPeerId(const char id[20]);
    const char* PeerId() const { return peerId_; }

    // ---- Network thread ----
    // Opens the shared UDP port on the listening port, starts both lookups, posts the first login.
    bool Login();
    int SendTo(const uint8_t* data, int length, uint16_t port, uint32_t ip);
    uint32_t GetServerIp() const;
    uint16_t GetServerPort() const;

    int OnTimer(uint32_t now) override;
    void OnReceive(const char* data, int length, const sockaddr_in& from) override;
    void OnPosted(char* data, int length, const sockaddr_in& address, uint32_t flags) override;
    void OnSend(int error) override;
    void OnChannelClosed(int error);
    // One frame from the agent channel (its sender is the current agent).
    void OnChannelFrame(const uint8_t* data, size_t length);
    // A tracker packet from the current server (or the agent); sender in network order.
    void OnReply(const uint8_t* packet, size_t length, uint32_t fromIp, uint16_t fromPort);

    // ---- Any thread ----
    uint32_t ReserveSeq(uint32_t length) { return seq_.fetch_add(length); }
    uint32_t SequenceCounter() const { return seq_.load(); }
    bool QueryPeers(int taskId, const uint8_t hash[20]);
    bool Share(int taskId, const uint8_t hash[20]);
    bool DelShare(int taskId, const uint8_t hash[20]);
    bool PostLogin(bool urgent);
    // Operation 7: the incoming peer link waiting under key is closed and deleted on the
    // network thread (no task wants it). The block carries the key as 8 bytes.
    bool PostReleasePeer(uint64_t key);
    // The logout datagram, sent at once (stop of the engine).
    int SendLogout();
    // Stop: operation 8 posted, the logout sent at once, the UDP socket closed.
    bool Uninit();
    // The 32-byte status record (its first u32, the size, is the asker's).
    bool GetStatus(uint8_t* record) const;
    // Lookup thread: the addresses (host order) of a looked-up name; none = failed.
    void OnResolved(const std::string& host, const std::vector<uint32_t>& addresses);

    // Server choice by the SHA-1 of the own /24 WAN network over the sorted list: the index in
    // that order, -1 when the list is empty.
    static int ChooseServer(std::vector<uint32_t> servers, uint32_t wanIp, uint32_t tick, uint32_t* chosen);

    // ---- State (tests, status) ----
    bool LoggedIn() const { return loggedIn_; }
    bool ProxyMode() const { return proxyMode_; }
    const std::deque<std::unique_ptr<TrackerRequest>>& Pending() const { return pending_; }
    const std::deque<std::unique_ptr<TrackerRequest>>& Waiting() const { return waiting_; }
    const std::vector<uint32_t>& Servers() const { return servers_; }
    const std::vector<TrackerAgent>& Agents() const { return agents_; }
    TrackerAgent CurrentAgent() const { return agent_; }
    TrackerChannel* Channel() const { return channel_; }
    uint32_t WanIp() const { return wanIp_; }
    uint16_t WanPort() const { return wanPort_; }
    uint32_t RotationCount() const { return rotation_; }

private:
    uint32_t Now() const;
    std::unique_ptr<TrackerRequest> BuildLogin();
    std::unique_ptr<TrackerRequest> MakeRequest(int taskId, TrackerPacket packet) const;
    bool PostRequest(std::unique_ptr<TrackerRequest> request, uint32_t operation);
    std::unique_ptr<TrackerRequest> TakePosted(const char* data, int length) const;
    int UdpSend(const TrackerPacket& packet);
    // Through the channel in proxy mode, else over UDP.
    void SendQueued(TrackerRequest& request);
    void Retransmit(bool backoff);
    void Relogin();
    void SendHeartbeat();
    void SendKeepAlive();
    void SendViaChannel(const TrackerPacket& packet);
    void CloseChannel();
    void OnLoginReply(const uint8_t* packet, int taskId);
    void ApplyServerList(const std::vector<uint32_t>& addresses);

    Port port_;
    std::string trackerHost_, agentHost_;
    uint32_t fallbackIp_ = 0;
    char peerId_[20] = {};
    std::atomic<uint32_t> seq_{0};
    std::deque<std::unique_ptr<TrackerRequest>> pending_, waiting_;
    TrackerChannel* channel_ = nullptr;
    uint32_t heartbeatStamp_ = 0, lastReplyStamp_ = 0, keepAliveStamp_ = 0;
    uint32_t lastChannelSend_ = 0;
    bool channelSent_ = false;
    uint16_t udpPort_ = 0;
    uint32_t matchedSinceSend_ = 0, matchedSendCount_ = 0, matchedAge_ = 0;
    uint32_t wanIp_ = 0;
    uint16_t wanPort_ = 0;
    bool loggedIn_ = false, peerListSeen_ = false, proxyMode_ = false;
    std::vector<uint32_t> servers_;
    std::vector<TrackerAgent> agents_;
    int trackerLookups_ = 0, agentLookups_ = 0;
    TrackerAgent agent_;
    uint32_t rotation_ = 0;
    // Closed channels, deleted on the next tick (a channel closes from inside its own handlers).
    std::vector<TrackerChannel*> retired_;
};
