// The UTP demultiplexer: the one global object that routes the UTP datagrams of the shared UDP
// port (network thread only). A datagram belongs to a connection by the sender's IPv4, port and
// connection id; a SYN that belongs to none makes an incoming connection; a datagram that
// belongs to none gets one RESET per (address, id, sequence number) within the drop list's
// memory; the tracker's traversal replies go to the connection that asked.
//
// Pure code: addresses are host order, and the socket, clock, random numbers and the maker of
// incoming connections come through the port below, so the whole of it runs in tests and in
// the host fuzz build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

// What the demultiplexer sees of one connection. A connection registers when it starts and
// unregisters before it ends or is deleted.
class UtpDemuxConnection
{
public:
    virtual uint32_t RemoteIp() const = 0;  // host order
    virtual uint16_t RemotePort() const = 0;
    // The id the peer puts in its datagrams to us, and the one we put in ours.
    virtual uint16_t ReceiveId() const = 0;
    virtual uint16_t SendId() const = 0;
    // Waiting for the answer to its SYN: then a datagram from another port of the same host
    // reaches it too (the connection takes it only when it acknowledges the SYN, and only then
    // moves to that port).
    virtual bool SynSent() const = 0;
    // A datagram with the receive id from the remote address (any datagram but a SYN or RESET).
    virtual int OnPacket(const uint8_t* data, int length, uint32_t ip, uint16_t port) = 0;
    // A RESET with the send or receive id from the remote address: the connection ends.
    virtual void OnReset() = 0;
    // A SYN from the remote address with id = the send id, for an incoming connection: the
    // first opens the connection (address, ids, state connected) and sends its answer; a repeat
    // sends the same answer again. 0 refuses it: nothing was sent.
    virtual int OnSyn(const uint8_t* data, int length, uint32_t ip, uint16_t port) = 0;
    // 1 when the value was one of its traversal requests (its retries stop).
    virtual int CancelTraversal(uint32_t seq) = 0;
    // A peer link has taken over the incoming connection (its handshake arrived): from then on
    // the link's owner deletes it.
    virtual bool Adopted() const = 0;
    // Closes and deletes an incoming connection that no link took.
    virtual void Discard() = 0;
    // The peer at ip:port has just brought its handshake (info hash, 20-byte peer id) over a
    // connection of its own: an outgoing connection of the same task to it that has heard
    // nothing from it (its SYN unanswered) ends and gives way to that one. True when it ended.
    virtual bool GiveWay(uint32_t ip, uint16_t port, const uint8_t* infoHash, const uint8_t* peerId) { return false; }

protected:
    ~UtpDemuxConnection() = default;
};

class UtpDemux
{
public:
    static constexpr size_t kMaxDropEntries = 1000;
    static constexpr uint32_t kDropMemoryMs = 10000;
    static constexpr size_t kMaxUnadopted = 32;

    struct Port
    {
        // The datagram to ip:port now (the tracker client's UDP socket).
        std::function<int(const uint8_t* data, int length, uint32_t ip, uint16_t port)> send;
        // Tick count in ms.
        std::function<uint32_t()> clock;
        std::function<uint32_t()> random;
        // A new incoming connection without a peer link (null: none can be made).
        std::function<UtpDemuxConnection*()> makeIncoming;
    };

    struct DropEntry
    {
        uint32_t ip = 0;
        uint16_t port = 0;
        uint16_t connectionId = 0;
        uint16_t seq = 0;
        uint32_t stamp = 0;  // added or last seen
    };

    void SetPort(Port port) { port_ = std::move(port); }
    Port& GetPort() { return port_; }

    void Register(UtpDemuxConnection* connection);
    // 1 when it was in the list.
    int Unregister(UtpDemuxConnection* connection);
    int Send(const uint8_t* data, int length, uint32_t ip, uint16_t port);
    // One datagram that begins with four zero bytes, as it arrived. The routed connection's
    // result, 1 for a handled SYN or RESET, 0 when dropped or answered with a RESET.
    int OnPacket(const uint8_t* data, int length, uint32_t ip, uint16_t port);
    void SendReset(uint16_t connectionId, uint16_t theirSeq, uint16_t ourSeq, uint32_t ip, uint16_t port);
    // An incoming connection from ip:port brought the peer's handshake: every other connection
    // to that peer that has heard nothing from it gives way (see UtpDemuxConnection::GiveWay).
    // How many ended.
    int GiveWay(uint32_t ip, uint16_t port, const uint8_t* infoHash, const uint8_t* peerId,
                const UtpDemuxConnection* incoming);
    // A traversal reply from the tracker: 1 when a connection had sent that request.
    int CancelTraversal(uint32_t seq, uint8_t result);
    // Every network tick: forgets old drop entries; deletes incoming connections that ended, or
    // that no link took within UTPTIMEOUT.
    void OnTimer(uint32_t now);
    // Forgets everything without deleting (the end of the program, tests).
    void Clear();

    const std::vector<UtpDemuxConnection*>& Connections() const { return connections_; }
    const std::vector<DropEntry>& DropList() const { return drops_; }
    // Incoming connections no link has taken yet.
    size_t UnadoptedCount() const;

private:
    struct Incoming
    {
        UtpDemuxConnection* connection = nullptr;
        uint32_t created = 0;
        bool ended = false;  // unregistered before a link took it: deleted on the next tick
    };

    uint32_t Now() const;
    int OnSyn(const uint8_t* data, int length, uint16_t id, uint32_t ip, uint16_t port);
    void OnUnknown(uint8_t type, uint16_t id, uint16_t seq, uint32_t ip, uint16_t port);
    void ExpireDrops(uint32_t now);

    Port port_;
    std::vector<UtpDemuxConnection*> connections_;
    std::vector<Incoming> incoming_;
    std::vector<DropEntry> drops_;
};

extern UtpDemux g_UtpDemux;
