// The transport-neutral end of one KyvP connection: it chooses and creates the transport of an
// outgoing connection, writes every message, decodes every message the transport cut out of
// the stream and turns each into a kernel message (203-213) for the task manager. It lives on
// the network thread only (PeerLinkTable holds it by CID); the task side names it by its CID.
#pragma once

#include "p2sp/kernel/ConnIdRegistry.h"
#include "p2sp/kernel/KernelMsg.h"
#include "p2sp/net/PeerTransport.h"
#include "p2sp/sources/PeerWire.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// One message a link hands to the task manager.
struct PeerLinkPost
{
    uint32_t taskId;
    uint32_t type;
    uint64_t p1;
    uint64_t p2;
    uint64_t p3;
    uint64_t size;  // the size field of a message without a block (204, 209: the length)
    std::vector<uint8_t> data;
    std::vector<uint8_t> data2;  // second block (p2 and p3 then carry it)
};

class PeerLink : public PeerLinkEvents
{
public:
    enum Kind
    {
        kKindTcp = 0,
        kKindNone = 1,
        kKindUtp = 2,
    };
    enum State
    {
        kStateNew = 0,
        kStateHandshakeSent = 1,
        kStateHandshaken = 2,
        kStateDisconnected = 3,
    };
    static constexpr int kIncomingNatFlag = 7;

    // Where every kernel message goes: the task manager's queue unless a test replaces it.
    using PostHook = std::function<int(const PeerLinkPost&)>;
    static void SetPostHook(PostHook hook);
    static int Deliver(const PeerLinkPost& message);
    // The transport a link would get: TCP for a reachable peer, UTP for one of version 60 or
    // more when the options allow it, none for a peer behind a NAT otherwise.
    static int ChooseKind(int natFlag, int version);

    PeerLink();
    ~PeerLink();
    PeerLink(const PeerLink&) = delete;
    PeerLink& operator=(const PeerLink&) = delete;

    // ip and port in network order; peerId may be null.
    void SetPeer(uint32_t ip, uint16_t port, int natFlag, int version, const char* peerId);
    void SetTask(uint32_t taskId, CID cid, const uint8_t* infoHash);
    void SetTransport(PeerTransport* transport);
    void SetPassive(bool passive) { passive_ = passive; }
    // 1 when the connection was started; 0 when it could not be, or no transport was chosen
    // (kind 1). A peer behind a NAT gets no TCP connection; UTP is not carried yet.
    int Connect();
    void ReleaseTransport();

    CID GetCid() const { return cid_; }
    uint32_t GetTaskId() const { return taskId_; }
    uint32_t GetIp() const { return ip_; }
    uint16_t GetPort() const { return port_; }
    const char* GetPeerId() const { return peerId_; }
    const uint8_t* GetInfoHash() const { return infoHash_; }
    int GetNatFlag() const { return natFlag_; }
    int GetVersion() const { return version_; }
    int GetKind() const { return kind_; }
    int GetState() const { return state_; }
    int GetProtocol() const;
    std::string GetStatsText() const;
    uint64_t GetSentBytes() const;
    uint64_t GetReceivedBytes() const;
    int IsIncoming() const;
    bool IsPassive() const { return passive_; }
    bool IsConnected() const { return connected_; }
    int GetDisconnectReason() const { return reason_; }
    uint64_t GetPieceBytesSent() const { return pieceBytesSent_; }
    uint64_t GetPieceBytesReceived() const { return pieceBytesReceived_; }
    // The bytes of the peer's last bit-field (piece 0 in the highest bit of the first byte).
    const std::vector<uint8_t>& GetPeerBitfield() const { return peerBits_; }
    uint32_t CountPeerPieces() const;
    PeerTransport* GetTransport() const { return transport_; }
    PeerLinkFacts Facts() const;

    // Sending: the transport's send result, 0 without a transport.
    int SendHandshake(const uint8_t* infoHash);
    int SendBitfield(const uint8_t* bytes, size_t length);
    int SendHave(uint32_t index);
    int SendRequest(uint32_t index, uint32_t begin, uint32_t length);
    int SendPiece(uint32_t index, uint32_t begin, uint32_t length, const uint8_t* data);
    int SendCancel(uint32_t index, uint32_t begin, uint32_t length);
    int SendInterested();
    int SendUnchoke();
    int SendMetaRequest(const uint8_t* infoHash);
    int SendMetaResponse(const uint8_t* bytes, size_t length);
    // A request the task does not serve now: the transport gives it back later (209).
    int DeferRequest(uint32_t index, uint32_t begin, uint32_t length);

    // PeerLinkEvents (network thread).
    void OnConnected() override;
    int OnHandshake(const uint8_t* handshake) override;
    int OnMessage(const uint8_t* frame, size_t length) override;
    void OnFramesBegin() override;
    void OnFramesBeginInPlace() override;
    void OnFramesEnd() override;
    void OnDisconnect(int reason, int error) override;
    void OnRequestDue(uint32_t index, uint32_t begin, uint32_t length) override;
    void OnTransportGone(PeerTransport* transport) override;
    void OnTransportStats(const UtpLinkStats& stats) override;

private:
    int SendBytes(const PeerBytes& bytes, int id);
    int Post(uint32_t type, uint64_t p1 = 0, uint64_t p2 = 0, uint64_t p3 = 0, const uint8_t* data = nullptr,
             size_t size = 0, uint64_t valueSize = 0);
    void HoldPiece(uint32_t index, uint32_t begin, const uint8_t* data, size_t length);
    void PostHeldPieces();
    // Hands a KernelAlloc block over to the task manager (or, in tests, to the hook).
    int DeliverBlock(uint32_t type, uint64_t p1, uint64_t p2, uint64_t p3, uint8_t* block, size_t size);
    void HoldRequest(uint32_t index, uint32_t begin, uint32_t length);
    void PostHeldRequests();
    void PostHeld();
    bool IsOwnId(const char* peerId) const;
    std::wstring AddressText() const;

    PeerTransport* transport_ = nullptr;
    std::vector<uint8_t> peerBits_;
    uint32_t taskId_ = 0;
    CID cid_ = 0;
    char peerId_[20] = {};
    uint8_t infoHash_[20] = {};
    int natFlag_ = 0;
    uint32_t ip_ = 0;
    uint16_t port_ = 0;
    int version_ = 0;
    int kind_ = kKindTcp;
    int state_ = kStateNew;
    int lastReceived_ = -1;
    int lastSent_ = -1;
    bool connected_ = false;
    bool passive_ = false;
    bool firstPiece_ = true;
    uint64_t pieceBytesSent_ = 0;
    uint64_t pieceBytesReceived_ = 0;
    int reason_ = 0;
    uint32_t stampConnect_[2] = {};
    uint32_t stampHandshake_[2] = {};
    uint32_t stampBitfield_[2] = {};
    uint32_t stampFirstPiece_[2] = {};
    // Whole blocks of one piece that join into one run, received in one read: one message 208.
    // A peer may answer a piece's blocks from its end backwards: such blocks are held in the
    // order they came (descending) and put in file order when the run goes out.
    bool framing_ = false;
    bool inPlace_ = false;  // the read's frames stay put: held blocks are pointers into them
    std::vector<const uint8_t*> heldBlocks_;  // each held block, in the order it came
    std::vector<uint8_t> held_;  // copies of the blocks when the frames may move
    uint32_t heldIndex_ = 0;
    uint32_t heldBegin_ = 0;  // the run's first byte within the piece
    bool heldDescending_ = false;
    // Requests received in one read: one message 209 (records of index, begin, length).
    std::vector<uint8_t> heldRequests_;
};
