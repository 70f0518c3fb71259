// The peer side of one download task, driven from TaskScheduler: asks the tracker for peers of
// the task's info hash, keeps every peer it heard of (PeerRecord), connects to new ones, adopts
// peers that connect to it, and keeps one P2PConnection per open connection by CID. The links
// and their transports live on the network thread; this side reaches them only through the
// operations in Links, by CID, with values.
#pragma once

#include "p2sp/kernel/ConnIdRegistry.h"
#include "p2sp/kernel/SpeedMeter.h"
#include "p2sp/net/UtpLinkStats.h"
#include "p2sp/sources/P2PConnection.h"
#include "p2sp/sources/P2PMgrPeerList.h"
#include "p2sp/sources/PeerRecord.h"
#include "p2sp/sources/PeerWire.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

// What a link on the network thread is made with.
struct PeerLinkSpec
{
    uint32_t taskId = 0;
    CID cid = kNoCid;
    uint32_t ip = 0;    // network order
    uint16_t port = 0;  // network order
    int nat = 0;
    int version = 0;
    int passive = 0;
    char peerId[20] = {};
    uint8_t infoHash[20] = {};
};

// A peer that connected to us and sent its handshake: the link waits on the network thread
// under its key (p1 of message 202) until a task adopts it or it is released.
struct IncomingPeer
{
    uint64_t key = 0;
    uint32_t ip = 0;    // network order
    uint16_t port = 0;  // network order
    int version = 0;
    int protocol = 1;   // of the link's transport: 1 TCP, 3 UTP
    char peerId[20] = {};
    uint8_t infoHash[20] = {};
};

class P2PMgr
{
public:
    // The links on the network thread, by CID. Every send answers what the link's send did
    // (0: nothing sent).
    struct Links
    {
        // Creates the link and starts its connection: the kind chosen (LINK_TCP, LINK_UTP),
        // LINK_NONE when no transport fits the peer, -1 when the socket could not be made.
        std::function<int(const PeerLinkSpec&)> connect;
        // Gives the waiting incoming link the task, its CID and info hash and sends our
        // handshake: 1 adopted, 0 the link is gone.
        std::function<int(uint64_t key, const PeerLinkSpec&)> adopt;
        // Closes and deletes an incoming link that no task takes.
        std::function<void(uint64_t key)> releaseIncoming;
        // Closes the transport and deletes the link.
        std::function<void(CID)> release;
        std::function<int(CID, const uint8_t*, uint32_t)> sendBitfield;
        std::function<int(CID, uint32_t)> sendHave;
        std::function<int(CID, uint32_t, uint32_t, uint32_t)> sendRequest;
        std::function<int(CID, uint32_t, uint32_t, uint32_t, const uint8_t*)> sendPiece;
        // Several requests, or several pieces (their bytes one after another), of one
        // connection in one call; without them each goes on its own.
        std::function<int(CID, const std::vector<PeerBlockRef>&)> sendRequests;
        std::function<int(CID, const std::vector<PeerBlockRef>&, const uint8_t*, size_t)> sendPieces;
        // With both: the held pieces' bytes are gathered in a buffer taken from takeSendBuffer
        // and handed over shared (bytes at..at+size of it) rather than copied again.
        std::function<std::shared_ptr<std::vector<uint8_t>>()> takeSendBuffer;
        std::function<int(CID, const std::vector<PeerBlockRef>&, std::shared_ptr<const std::vector<uint8_t>>,
                          size_t at, size_t size)>
            sendHeldPieces;
        std::function<int(CID, uint32_t, uint32_t, uint32_t)> sendCancel;
        std::function<int(CID)> sendInterested;
        std::function<int(CID)> sendUnchoke;
        std::function<int(CID, const uint8_t*)> sendMetaRequest;
        std::function<int(CID, const uint8_t*, uint32_t)> sendMetaResponse;
        std::function<int(CID, uint32_t, uint32_t, uint32_t)> deferRequest;
        // The link's transport bytes sent and received (for the peer query); false without one.
        std::function<bool(CID, uint64_t*, uint64_t*)> transportBytes;
        // The transport's statistics text (empty for TCP).
        std::function<std::string(CID)> statsText;
    };
    // Everything else the manager reaches.
    struct Services
    {
        Links links;
        // TrackerClient::QueryPeers (task id, info hash).
        std::function<void(uint32_t, const uint8_t*)> queryPeers;
        // TrackerClient::Share (task id, info hash): the task announces its complete file.
        std::function<void(uint32_t, const uint8_t*)> share;
        std::function<bool()> uploadBlocked;
        // Track-log EVENT of the task (task id, name, text).
        std::function<void(uint32_t, const std::wstring&, const std::wstring&)> trackEvent;
        // This host's LAN address and TCP listening port, both network order.
        std::function<void(uint32_t*, uint16_t*)> ownAddress;
        // Kernel message 214 for a CID of the task (task id, CID).
        std::function<void(uint32_t, CID)> postSeedClose;
        std::function<uint32_t()> clock;
    };

    // What every task's peer manager is made with; the engine's start fills it, tests replace
    // it.
    static Services& Env();

    explicit P2PMgr(Services services = Services());
    ~P2PMgr();
    P2PMgr(const P2PMgr&) = delete;
    P2PMgr& operator=(const P2PMgr&) = delete;

    void Init();
    // Hash text of 40 hexadecimal digits; maximum peers kept only between 5 and 100.
    void Setup(const std::wstring& hashText, uint64_t fileSize, uint32_t taskId, int maxPeers);
    void Start() { SendRequestPeers(); }
    void Stop() { CloseAll(); }
    void Remove() {}
    void CheckRequestPeers();
    void SendRequestPeers();
    void SetFileSize(uint64_t size);
    void SetMetaBudget(int budget) { metaBudget_ = budget; }
    // TrackerClient::Share for the task's info hash.
    void Share();

    // Kernel messages 200 and 201 (the raw peer list).
    void OnTrackerPeers(uint32_t length, const uint8_t* packet, uint32_t senderIp, uint16_t senderPort,
                        uint32_t roundTripMs);
    // 202: 1 and the new CID, or 0 (the link was released).
    int OnIncomingPeer(const IncomingPeer& peer, CID* cid);
    int OnHandshake(CID cid);
    int OnBitfield(CID cid, const uint8_t* bytes, uint32_t length);
    int OnHave(CID cid, uint32_t index);
    int OnPieceData(CID cid, uint32_t bytes);
    // 1 serve now, 0 deferred or unknown.
    int OnPieceRequest(CID cid, uint32_t index, uint32_t begin, uint32_t length);
    int OnDisconnect(CID cid, uint32_t reason);
    int CloseSeed(CID cid);
    // A UTP link's counters (message 218): kept with its connection until it closes.
    int OnUtpStats(CID cid, const UtpLinkStats& stats);
    // The task's UTP links summed: those closed and the last report of each open one.
    UtpLinkStats UtpTotals() const;

    int SendRequest(CID cid, uint32_t index, uint32_t begin, uint32_t end);
    int SendCancel(CID cid, uint32_t index, uint32_t begin, uint32_t end);
    int SendUnchoke(CID cid);
    int SendMetaRequest(CID cid);
    int SendMetaResponse(CID cid, const uint8_t* bytes, uint32_t length);
    int SendBitfield(CID cid, const uint8_t* bytes, uint32_t length);
    int SendPiece(CID cid, uint32_t index, uint32_t begin, uint32_t length, const uint8_t* data);
    void BroadcastHave(uint32_t index);
    // Requests and pieces sent from HoldSends until the matching ReleaseSends (holds nest) are
    // counted at once and leave together when the last hold ends: one call for each run of
    // one connection's requests or pieces, in the order they were sent.
    void HoldSends() { ++holds_; }
    void ReleaseSends();
    // A hold for one scope; a null manager holds nothing.
    class SendHold
    {
    public:
        explicit SendHold(P2PMgr* mgr) : mgr_(mgr)
        {
            if (mgr_)
                mgr_->HoldSends();
        }
        ~SendHold()
        {
            if (mgr_)
                mgr_->ReleaseSends();
        }
        SendHold(const SendHold&) = delete;
        SendHold& operator=(const SendHold&) = delete;

    private:
        P2PMgr* mgr_;
    };
    void DisconnectSeeds();

    void Close(CID cid, int reason, uint32_t error);
    void CloseAll();

    int CountSeeds() const;
    void GetSpeedInfo(uint64_t* fileSize, uint32_t* connections, uint32_t* upRate, uint32_t* downRate,
                      uint32_t* upAverage, uint32_t* downAverage, uint64_t* upTotal);
    std::wstring GetPeerListText() const;
    // Messages 11 and 12 (packed records); both 1.
    int GetPeerInfo(uint8_t* query);
    int GetStat(uint8_t* record);

    // Address class of an IPv4 in network order: 0 unusable, 1 private, 2 public.
    static int GetAddressClass(uint32_t ip);

    // Read-outs.
    const std::vector<std::unique_ptr<PeerRecord>>& Records() const { return records_; }
    const P2PConnection* Find(CID cid) const;
    size_t ConnectionCount() const { return conns_.size(); }
    int MaxPeers() const { return maxPeers_; }
    uint32_t PieceCount() const { return pieceCount_; }
    uint32_t RequeryMs() const { return requeryMs_; }
    int MetaBudget() const { return metaBudget_; }
    uint32_t QueriesSent() const { return queries_; }
    uint32_t IncomingAdopted() const { return incomingAdopted_; }
    const uint8_t* InfoHash() const { return infoHash_; }

private:
    uint32_t Now() const;
    P2PConnection* Conn(CID cid);
    PeerRecord* HandshakenPeer(CID cid);
    int Connect(CID cid, PeerRecord* record);
    void RemoveRecord(PeerRecord* record);
    void Event(const wchar_t* name, const std::wstring& text);
    void WriteConnRecord(CID cid, const PeerRecord& record, int kind);
    void FlushSends();

    struct HeldSend
    {
        CID cid;
        bool piece;
        PeerBlockRef block;
    };

    Services env_;
    int holds_ = 0;
    std::vector<HeldSend> held_;
    std::shared_ptr<std::vector<uint8_t>> heldBytes_;  // the held pieces' bytes, in order
    uint64_t fileSize_ = 0;
    uint32_t pieceCount_ = 0;
    uint32_t taskId_ = 0;
    uint8_t infoHash_[20] = {};
    int maxPeers_ = 50;
    uint32_t requeryMs_ = 0;
    int metaBudget_ = 0;
    uint32_t serverPeers_ = 0, serverSeeds_ = 0;
    uint32_t queries_ = 0, requests_ = 0, incomingAdopted_ = 0, payloadReceived_ = 0, pieceBytesSent_ = 0,
             metaSent_ = 0, metaBytesSent_ = 0;
    uint32_t lastQueryTick_ = 0, lastQueryStatTick_ = 0;
    bool queried_ = false;
    uint32_t lastRequestIndex_ = 0, lastRequestIp_ = 0;
    uint16_t lastRequestPort_ = 0;
    SpeedMeter meter_;
    UtpLinkStats utpClosed_;
    std::vector<std::unique_ptr<PeerRecord>> records_;
    std::map<CID, std::unique_ptr<P2PConnection>> conns_;
};
