// The state machine of one UTP connection: the way it opens (a SYN, a traversal request
// through the tracker, or both, chosen from both sides' NAT types), the send ring of queued
// packets and the reorder ring of early ones, acknowledgements with selective
// acknowledgements, retransmission by time-out and by fast resend, the FIN and the linger
// after a local close, keep-alives and the idle end, and the byte stream handed to the peer
// link (the handshake, then whole messages). Everything outside it - the clock, randomness,
// the datagram socket, the speed limiter, the tracker, the adoption of a new incoming peer -
// comes through UtpConnectionEnv, so that it runs without threads, sockets or sleeping. Pure
// code: no Windows header. It lives on the network thread.
#pragma once

#include "p2sp/net/PeerScrambler.h"
#include "p2sp/net/PeerTransport.h"
#include "p2sp/net/UtpCongestion.h"
#include "p2sp/net/UtpConnectionSegment.h"
#include "p2sp/net/UtpFlowRing.h"
#include "p2sp/net/UtpLinkStats.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

class UtpConnectionEnv
{
public:
    virtual uint32_t TickMs() = 0;
    virtual uint64_t Microseconds() = 0;
    virtual uint32_t Random() = 0;
    // One datagram to the remote address (the codec writes the bytes and the checksum).
    virtual void SendSegment(const UtpSegment& segment) = 0;
    virtual bool IsDownloadBlocked() = 0;
    virtual bool IsUploadBlocked() = 0;
    virtual uint32_t GetDownloadLimit() = 0;
    virtual void ConsumeUpload(uint32_t bytes) = 0;
    virtual void ConsumeDownload(uint32_t bytes) = 0;
    virtual bool IsTrackerLoggedIn() = 0;
    virtual int OwnNatType() = 0;
    // Sends the tracker a traversal request for this connection; the sequence value it was
    // sent under, 0 when none went out.
    virtual uint32_t SendTraversalRequest() = 0;
    // The handshake of a new incoming peer: the link that takes the connection, null to refuse.
    virtual PeerLinkEvents* AdoptIncoming(const uint8_t* handshake) = 0;
    // The connection has ended for good (reset, or destroyed): nothing more goes out.
    virtual void OnEnded() = 0;
    // A detail line of the connection's log (written only with the tuning file's PeerLog
    // switch on), and a line that is always written.
    virtual void Log(const std::string& line) = 0;
    virtual void LogAlways(const std::string& line) = 0;

protected:
    ~UtpConnectionEnv() = default;
};

class UtpConnectionCore : private PeerFrameSink
{
public:
    enum State
    {
        kIdle = 0,
        kSynSent = 1,
        kConnected = 2,
        kConnectedFull = 3,  // never entered; treated like kConnected
        kGotFin = 4,
        kClosingDelay = 5,   // never entered
        kFinSent = 6,
        kResetState = 7,
        kDestroyed = 8,
    };
    enum Reason
    {
        kNormal = 0,
        kErrTraversal = 60001,
        kErrSynTimeout = 60002,
        kErrExtension = 60003,
        kErrPeerMismatch = 60004,
        kErrResetOnSyn = 60005,
        kErrReset = 60006,
        kErrTimeout = 60007,
    };
    static constexpr size_t kStreamStart = 32768;
    // One whole message of the largest size plus the packet that completed it.
    static constexpr size_t kStreamLimit = kPeerMaxFrame + kUtpPayloadSize;
    // Piece requests wait while this much is queued unacknowledged; at most this many wait.
    // Well above what a proven peer keeps asked (64 blocks, 1 MiB): a request that waits here
    // comes back one per tick, far slower than the window drains the queue.
    static constexpr size_t kSendBacklog = 2097152;
    static constexpr size_t kDeferredLimit = 64;
    static constexpr uint32_t kTraversalTimerMs = 5000;
    static constexpr uint32_t kOldPacketAckMs = 50;
    static constexpr uint32_t kAckIdle = 0x70000000;
    static constexpr uint32_t kReceiveWindowPackets = 511;

    UtpConnectionCore(UtpConnectionEnv* env, PeerLinkEvents* link);
    ~UtpConnectionCore() = default;

    void SetEnv(UtpConnectionEnv* env) { env_ = env; }
    void SetLink(PeerLinkEvents* link)
    {
        link_ = link;
        framesLink_ = nullptr;
    }
    PeerLinkEvents* GetLink() const { return link_; }
    // The task's info hash and our peer id (sent in the SYN); the peer's NAT type (7 when not
    // known) and whether the link is passive (it sends no traversal request).
    void SetIdentity(const uint8_t* infoHash, const uint8_t* ownPeerId, int peerNat, bool passive);

    // Outgoing: ids from a random seed, then the path (SYN and/or traversal).
    void StartConnect();
    void ChooseConnectPath();
    // Incoming: takes the SYN (false refuses it: the connection is to go unanswered), and
    // sends the answer to it (again for a repeated SYN).
    bool AcceptSyn(const UtpSegment& syn);
    void AnswerSyn();

    // One datagram from the peer (decoded; result tells what the decoder found). 1 when taken.
    int OnSegment(const UtpSegment& s, UtpDecodeResult result, size_t datagramBytes);
    // A RESET for this connection.
    void OnReset();
    // Queues stream bytes (a whole message); false when the connection takes no more.
    bool WriteData(const uint8_t* data, size_t length);
    // A deferred piece request (20-byte record) that comes back through the link later.
    void Defer(const uint8_t* record);
    // Refills the send quota for the time since the last refill (before writing new data).
    void RefillQuotaNow() { cc_.RefillQuota(env_->TickMs()); }
    // Around the datagrams of one run read in a row: the messages they complete go to the link
    // between its OnFramesBegin and OnFramesEnd, and an acknowledgement that fell due within
    // the run goes out once, when it ends (by the same rule: bytes since the last one, or its
    // due time). A connection that closes or ends within a run leaves it at once (its link
    // first gets the run's messages); nothing is sent for it when the run ends. Cancel forgets
    // a run without ending it (nothing is sent, the link hears nothing).
    void BeginReadRun()
    {
        readRun_ = true;
        framesLink_ = nullptr;
    }
    void EndReadRun();
    void CancelReadRun()
    {
        readRun_ = false;
        ackWanted_ = false;
        framesLink_ = nullptr;
    }
    bool InReadRun() const { return readRun_; }
    // Every network tick; -1 once the connection has ended for good.
    int OnTick();
    // Ends the connection with a reason (0 for a local close); the link hears it once.
    void Disconnect(int code);
    // A traversal reply for a request of ours: no more requests. 1 when it was ours.
    int CancelTraversal(uint32_t seqValue);

    // Views.
    int GetState() const { return state_; }
    bool IsEnded() const { return state_ == kResetState || state_ == kDestroyed; }
    bool IsIncoming() const { return incoming_; }
    void SetIncoming(bool incoming) { incoming_ = incoming; }
    uint16_t GetSeed() const { return seed_; }
    uint16_t GetSendId() const { return sendId_; }
    uint16_t GetReceiveId() const { return receiveId_; }
    uint16_t GetNextSeq() const { return nextSeq_; }
    uint16_t GetAckNr() const { return ackNr_; }
    uint32_t QueuedPackets() const { return queued_; }
    size_t QueuedBytes() const { return queuedBytes_; }
    uint32_t ReorderCount() const { return reorderCount_; }
    size_t DeferredCount() const { return deferred_.size(); }
    size_t StreamCapacity() const { return stream_.size(); }
    bool IsReceivePaused() const { return paused_; }
    uint32_t AdvertisedWindow();
    uint32_t TraversalCount() const { return traversalCount_; }
    const std::vector<uint32_t>& TraversalSeqs() const { return traversalSeqs_; }
    bool IsTraversalArmed() const { return traversalArmed_; }
    bool IsWaitingForLogin() const { return waitingLogin_; }
    const uint8_t* SynInfoHash() const { return synInfoHash_; }
    const uint8_t* SynPeerId() const { return synPeerId_; }
    std::string StatsText() const;
    // The counters as a value (one link, ended once the connection has).
    UtpLinkStats Stats() const;
    UtpCongestion& Congestion() { return cc_; }
    const UtpCongestion& Congestion() const { return cc_; }

    uint64_t sentBytes = 0;
    uint64_t receivedBytes = 0;
    uint64_t duplicateReceived = 0;
    uint64_t resentBytes = 0;
    uint64_t fastResentBytes = 0;
    uint32_t resends = 0;       // packets re-sent after a time-out
    uint32_t fastResends = 0;   // packets re-sent from a selective acknowledgement
    uint32_t packetsSent = 0;       // every datagram sent
    uint32_t packetsReceived = 0;   // every datagram that reached the connection
    static constexpr uint32_t kStatsIntervalMs = 1000;

private:
    struct OutPacket
    {
        uint16_t seq = 0;
        uint8_t type = kUtpData;
        std::vector<uint8_t> payload;
        uint64_t sentUs = 0;
        uint32_t transmissions = 0;
        bool resend = false;
    };
    struct InPacket
    {
        uint16_t seq = 0;
        bool fin = false;
        std::vector<uint8_t> payload;
    };

    void Log(const char* format, ...);
    // The link's counters, at most once a second.
    void ReportStatsIfDue(uint32_t now);
    // Packets of the send queue are kept for reuse, payload room included.
    std::unique_ptr<OutPacket> NewOutPacket();
    void Recycle(std::unique_ptr<OutPacket> packet);
    void SendSyn();
    int SendTraversal();
    void ArmTraversalTimer();
    void SendPacket(OutPacket& p);
    void SendData(UtpSegment& s, OutPacket* p);
    void SendAck(bool synAnswer = false);
    void SendKeepAlive();
    void SendFin();
    void Flush();
    void ResetAckTimer();
    void ScheduleAck(uint32_t withinMs);
    void ReadAck(const UtpSegment& s);
    int AckPacket(uint16_t seq);
    uint32_t SelectiveAckBytes(uint16_t base, const uint8_t* mask, size_t length, uint64_t* minRttUs);
    void SelectiveAck(uint16_t base, const uint8_t* mask, size_t length);
    bool OnTimeout();
    void CheckPause();
    void ReceiveData(const UtpSegment& s);
    void Deliver(const uint8_t* data, size_t length);
    void End(int state);
    void QuitReadRun();
    int OnHandshakeFrame(const uint8_t* handshake) override;
    int OnMessageFrame(const uint8_t* frame, size_t length) override;

    UtpConnectionEnv* env_;
    PeerLinkEvents* link_;
    UtpCongestion cc_;
    int state_ = kIdle;
    bool incoming_ = false;
    bool passive_ = false;
    int peerNat_ = 7;
    uint8_t infoHash_[20] = {};
    uint8_t ownPeerId_[20] = {};
    uint8_t synInfoHash_[20] = {};
    uint8_t synPeerId_[20] = {};
    bool synInfoKept_ = false;
    uint16_t seed_ = 0;
    uint16_t receiveId_ = 0;
    uint16_t sendId_ = 0;
    uint16_t nextSeq_ = 1;
    uint16_t ackNr_ = 0;
    uint16_t fastResendSeq_ = 1;
    uint16_t synSeq_ = 0;
    UtpFlowRing<OutPacket> sendRing_;
    uint32_t queued_ = 0;
    size_t queuedBytes_ = 0;
    UtpFlowRing<InPacket> receiveRing_;
    uint32_t reorderCount_ = 0;
    uint16_t finSeq_ = 0;
    bool gotFin_ = false;
    bool finDone_ = false;  // the peer's FIN and everything before it are in
    bool finWaitArmed_ = false;
    uint32_t finWaitSince_ = 0;
    std::vector<uint8_t> stream_;
    size_t streamUsed_ = 0;
    PeerFrameCutter cutter_;
    int streamFailure_ = 0;
    bool paused_ = false;
    bool waitingLogin_ = false;
    bool traversalArmed_ = false;
    uint32_t traversalTime_ = 0;
    uint32_t nextTraversal_ = 0;  // 0: none
    uint32_t traversalCount_ = 0;
    std::vector<uint32_t> traversalSeqs_;
    bool traversalAnswered_ = false;
    uint32_t traversalAnswerTime_ = 0;
    std::deque<std::vector<uint8_t>> deferred_;
    uint8_t dupAcks_ = 0;
    uint32_t bytesSinceAck_ = 0;
    uint32_t ackDue_;
    uint32_t lastSendTick_;
    uint32_t lastStatsTick_ = 0;
    uint32_t lastReceiveTick_;
    uint8_t synAnswerBytes_[8] = {};
    bool readRun_ = false;
    bool ackWanted_ = false;               // due within the run, sent at its end
    PeerLinkEvents* framesLink_ = nullptr;  // the link told OnFramesBegin in this run
    static constexpr size_t kSparePackets = 64;
    std::vector<std::unique_ptr<OutPacket>> spare_;
};
