/*
 * Runs one UTP connection as a state machine: time, random numbers and sending come through env_,
 * and events go to link_. An opening sends a SYN (StartConnect) or takes one (AcceptSyn).
 * WriteData cuts bytes into numbered packets that stay in sendRing_ until ReadAck frees them.
 * OnSegment passes an arriving packet through ReadAck and ReceiveData to Deliver, which cuts the
 * stream into frames for the link. OnTick drives resends, acknowledgements, keep-alives and
 * time-outs, so it must be called regularly until it returns -1. Disconnect lets the link go at
 * once, while unacknowledged packets may linger in kFinSent until End.
 */
#include "p2sp/net/UtpConnectionCore.h"

#include "base/ByteOrder.h"

#include "p2sp/kernel/TuningOptions.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// The order of the names follows the numeric packet types, since the type is used as the index; 5
// and above give "?".
const char* TypeName(uint8_t type)
{
    static const char* const names[] = {"data", "fin", "ack", "rst", "syn"};
    return type < 5 ? names[type] : "?";
}

}  // namespace

UtpConnectionCore::UtpConnectionCore(UtpConnectionEnv* env, PeerLinkEvents* link)
    : env_(env), link_(link), cc_(env->TickMs())
{
    // The timers start from now, not from 0: a zero lastSendTick_ or lastReceiveTick_ would look
    // like a long silence to the keep-alive and idle tests in OnTick.
    uint32_t now = env_->TickMs();
    ackDue_ = now + kAckIdle;
    lastSendTick_ = now;
    lastReceiveTick_ = now;
    cutter_.scramble = false;
}

// Formats into a fixed buffer, so a line is cut after 511 characters rather than overrunning it.
void UtpConnectionCore::Log(const char* format, ...)
{
    char line[512];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    env_->Log(line);
}

// Takes a used packet from spare_ when there is one. Every field has to be reset here: a left-over
// transmissions count would make Flush take the new packet for one already in flight and never
// send it.
std::unique_ptr<UtpConnectionCore::OutPacket> UtpConnectionCore::NewOutPacket()
{
    if (spare_.empty())
        return std::unique_ptr<OutPacket>(new OutPacket());
    std::unique_ptr<OutPacket> p = std::move(spare_.back());
    spare_.pop_back();
    p->seq = 0;
    p->type = kUtpData;
    p->payload.clear();
    p->sentUs = 0;
    p->transmissions = 0;
    p->resend = false;
    return p;
}

// Takes ownership of an acknowledged packet. Null is ignored, and once kSparePackets are kept a
// further packet is simply freed on return.
void UtpConnectionCore::Recycle(std::unique_ptr<OutPacket> packet)
{
    if (packet && spare_.size() < kSparePackets)
        spare_.push_back(std::move(packet));
}

// A null hash or id leaves the stored one as it was. Has to run before StartConnect, because the
// SYN carries both and ChooseConnectPath reads peerNat_.
void UtpConnectionCore::SetIdentity(const uint8_t* infoHash, const uint8_t* ownPeerId, int peerNat, bool passive)
{
    if (infoHash)
        memcpy(infoHash_, infoHash, sizeof infoHash_);
    if (ownPeerId)
        memcpy(ownPeerId_, ownPeerId, sizeof ownPeerId_);
    peerNat_ = peerNat;
    passive_ = passive;
}

// The window each outgoing packet announces. 0 while paused asks the peer to stop sending;
// otherwise it is the download limit, where a limit of 0 means none is set and the receive
// buffer's limit counts.
uint32_t UtpConnectionCore::AdvertisedWindow()
{
    if (paused_)
        return 0;
    uint32_t limit = env_->GetDownloadLimit();
    return limit ? limit : cc_.receiveBufferLimit;
}

// ---------------------------------------------------------------- opening

void UtpConnectionCore::StartConnect()
{
    uint32_t now = env_->TickMs();
    cc_.currentTimeout = UtpCongestion::kFirstTimeoutMs;
    cc_.retransmitDeadline = now + cc_.currentTimeout;
    seed_ = uint16_t(env_->Random());
    // The two ids differ by one and mirror the peer's. With seed 700 we receive on 700 and send
    // with 701; our SYN carries 700, so the accepting side sends with 700 and receives on 701. A
    // seed of 65535 wraps the send id to 0.
    receiveId_ = seed_;
    sendId_ = uint16_t(seed_ + 1);
    nextSeq_ = 1;
    lastReceiveTick_ = now;
    ChooseConnectPath();
}

// Sets a fallback: if no datagram of at least header size arrives within kTraversalTimerMs, OnTick
// calls SendTraversal. OnSegment disarms it.
void UtpConnectionCore::ArmTraversalTimer()
{
    traversalArmed_ = true;
    traversalTime_ = env_->TickMs() + kTraversalTimerMs;
}

// Chooses between a direct SYN, a traversal request and both, from the peer's NAT number p and our
// own o. For example p 2 with o 3 sends both at once, p 4 sends only the request and stays idle
// until the peer connects in, and p 1 with o 2 sends a SYN with the traversal timer as fallback.
// Can run a second time from OnTick when it had to wait for the login.
void UtpConnectionCore::ChooseConnectPath()
{
    int p = peerNat_;
    int o = env_->OwnNatType();
    if (p == 0) {
        SendSyn();
        ArmTraversalTimer();
        return;
    }
    if (!env_->IsTrackerLoggedIn()) {
        if (p == 1) {
            ArmTraversalTimer();
            SendSyn();
        } else {
            // Nothing is sent on this path; OnTick comes back to ChooseConnectPath once the
            // tracker login is there.
            waitingLogin_ = true;
        }
        return;
    }
    if (p == 4 || p == 5) {
        SendTraversal();
        return;
    }
    if (((o == 2 || o == 3) && p != 1) || ((p == 2 || p == 3) && o == 1)) {
        SendTraversal();
        SendSyn();
        return;
    }
    if (o != 4 && o != 5)
        ArmTraversalTimer();
    SendSyn();
}

// Counts the attempt and sets the time of the next one, then asks the tracker unless this side is
// passive or incoming, where only the count and the timing matter. Returns 0 only without a link.
int UtpConnectionCore::SendTraversal()
{
    if (!link_)
        return 0;
    uint32_t now = env_->TickMs();
    ++traversalCount_;
    // The wait grows with each attempt and is spread by up to a second: with a base of 2000 the
    // third attempt waits 6000 to 6999 ms.
    uint32_t wait = traversalCount_ * GetOption(OPT_UTPTRAVERSAL_BASE) + env_->Random() % 1000;
    nextTraversal_ = now + wait;
    // 0 in nextTraversal_ means that no attempt is planned, so a time that wraps to exactly 0 is
    // moved by 1 ms.
    if (nextTraversal_ == 0)
        nextTraversal_ = 1;
    if (passive_ || incoming_)
        return 1;
    uint32_t seqValue = env_->SendTraversalRequest();
    if (seqValue) {
        traversalSeqs_.push_back(seqValue);
        char line[96];
        snprintf(line, sizeof line, "utp try passive connect seed[%d], timeout %d", int(sendId_), int(wait));
        env_->LogAlways(line);
    }
    return 1;
}

// Matches a tracker answer to one of our requests by its sequence value; 0 says it is not ours. A
// match stops further attempts and starts the wait for the peer, which OnTick limits to UTPTIMEOUT
// while the state is still kIdle.
int UtpConnectionCore::CancelTraversal(uint32_t seqValue)
{
    auto it = std::find(traversalSeqs_.begin(), traversalSeqs_.end(), seqValue);
    if (it == traversalSeqs_.end())
        return 0;
    traversalSeqs_.erase(it);
    nextTraversal_ = 0;
    traversalCount_ = 0;
    traversalAnswered_ = true;
    traversalAnswerTime_ = env_->TickMs();
    return 1;
}

// The SYN takes a sequence number and a place in the send queue like data, so OnTimeout resends it
// without code of its own. synSeq_ remembers the number because OnSegment opens the connection
// only on its acknowledgement.
void UtpConnectionCore::SendSyn()
{
    state_ = kSynSent;
    std::unique_ptr<OutPacket> p(new OutPacket());
    p->seq = nextSeq_;
    p->type = kUtpSyn;
    synSeq_ = nextSeq_;
    ++nextSeq_;
    ++queued_;
    OutPacket& ref = *p;
    // The reference is taken before the move: the ring owns the packet from here on, and p is
    // empty afterwards.
    sendRing_.Put(std::move(p), queued_);
    Log("seed [%5d] send syn %d seq %d", int(sendId_), int(ackNr_), int(synSeq_));
    SendPacket(ref);
}

// Opens an idle connection from the peer's SYN, taking the ids crosswise to the sender's. True
// means that the connection is open, but nothing is sent here: the answer goes out through
// AnswerSyn.
bool UtpConnectionCore::AcceptSyn(const UtpSegment& syn)
{
    if (state_ != kIdle || syn.type != kUtpSyn || !syn.hasPeerInfo)
        return false;
    incoming_ = true;
    seed_ = syn.connId;
    sendId_ = syn.connId;
    receiveId_ = uint16_t(syn.connId + 1);
    ackNr_ = syn.seq;
    nextSeq_ = 1;
    fastResendSeq_ = 1;
    // Set before the identity check below, so a mismatch goes through Disconnect as an open
    // connection does and sends a FIN before it ends.
    state_ = kConnected;
    uint32_t now = env_->TickMs();
    lastReceiveTick_ = now;
    cc_.AddPeerDelay(uint32_t(env_->Microseconds()) - syn.timestamp, now);
    cc_.peerWindow = syn.window;
    if (link_) {
        if (memcmp(syn.infoHash, infoHash_, 20) != 0 || memcmp(syn.peerId, synPeerId_, 20) != 0) {
            Log("seed [%5d] invalid incoming packet", int(sendId_));
            Disconnect(kErrPeerMismatch);
            return false;
        }
        return true;
    }
    // Without a link nobody can judge the SYN yet. Its hash and peer id are kept, and
    // OnHandshakeFrame compares them with the handshake before a link is asked for.
    memcpy(synInfoHash_, syn.infoHash, 20);
    memcpy(synPeerId_, syn.peerId, 20);
    synInfoKept_ = true;
    return true;
}

// Can be called again for a repeated SYN: it changes no connection state and uses no sequence
// number.
void UtpConnectionCore::AnswerSyn()
{
    if (state_ == kConnected || state_ == kConnectedFull)
        SendAck(true);
}

// ---------------------------------------------------------------- sending

void UtpConnectionCore::SendData(UtpSegment& s, OutPacket* p)
{
    uint64_t us = env_->Microseconds();
    s.timestamp = uint32_t(us);
    s.timestampDiff = cc_.replyDelay;
    if (p)
        p->sentUs = us;
    sentBytes += s.WireSize();
    ++packetsSent;
    lastSendTick_ = env_->TickMs();
    env_->SendSegment(s);
}

// Sends a queued packet for the first time or again; the callers have decided that it may go. The
// acknowledgement number and window are filled in afresh, so a resent packet still carries the
// newest acknowledgement.
void UtpConnectionCore::SendPacket(OutPacket& p)
{
    uint32_t n = uint32_t(p.payload.size());
    // curWindow counts payload bytes in flight. A packet marked resend was taken out of it by
    // OnTimeout and is added again; a fast resend is still counted, and adding it twice would
    // shrink the window for good.
    if (p.transmissions == 0 || p.resend)
        cc_.curWindow += n;
    if (p.transmissions == 0 && cc_.MaxSend() < kUtpPayloadSize)
        cc_.quota -= int64_t(n) * 100;
    p.resend = false;
    ++p.transmissions;
    UtpSegment s;
    s.type = p.type;
    // The SYN alone carries our receive id: the peer takes it over as its own send id.
    s.connId = p.type == kUtpSyn ? receiveId_ : sendId_;
    s.window = AdvertisedWindow();
    s.seq = p.seq;
    s.ack = ackNr_;
    s.payload = p.payload.data();
    s.payloadLength = p.payload.size();
    if (p.type == kUtpSyn) {
        s.hasPeerInfo = true;
        memcpy(s.infoHash, infoHash_, 20);
        memcpy(s.peerId, ownPeerId_, 20);
    }
    SendData(s, &p);
}

void UtpConnectionCore::ResetAckTimer()
{
    bytesSinceAck_ = 0;
    ackDue_ = env_->TickMs() + kAckIdle;
}

// Takes the smaller of the time left and withinMs, so an acknowledgement that is not yet due can
// only come sooner: with 80 ms left, 20 gives 20 and 100 keeps 80.
void UtpConnectionCore::ScheduleAck(uint32_t withinMs)
{
    uint32_t now = env_->TickMs();
    uint32_t left = ackDue_ - now;
    ackDue_ = now + std::min(left, withinMs);
}

// Sends an acknowledgement outside the queue: seq shows nextSeq_ without using it up, so a lost
// one is never resent.
void UtpConnectionCore::SendAck(bool synAnswer)
{
    uint8_t mask[4] = {};
    UtpSegment s;
    s.type = kUtpAck;
    s.connId = sendId_;
    s.window = AdvertisedWindow();
    s.seq = nextSeq_;
    s.ack = ackNr_;
    if (reorderCount_ > 0 && state_ < kGotFin) {
        // Bit i stands for packet ackNr_ + 2 + i, since ackNr_ + 1 is by definition the one
        // missing. With ackNr_ 10 and packets 12 and 14 held, bits 0 and 2 are set and the first
        // byte is 5. At most 30 packets are described.
        size_t bits = std::min<size_t>(receiveRing_.Size(), 30);
        for (size_t i = 0; i < bits; ++i)
            if (receiveRing_.Get(uint16_t(ackNr_ + 2 + i)))
                mask[i / 8] |= uint8_t(1u << (i % 8));
        s.sack = mask;
        s.sackLength = 4;
    }
    if (synAnswer) {
        s.hasSynAnswer = true;
    }
    ResetAckTimer();
    SendData(s, nullptr);
}

void UtpConnectionCore::SendKeepAlive()
{
    Log("seed [%5d] send keep-alive", int(sendId_));
    UtpSegment s;
    s.type = kUtpAck;
    s.connId = sendId_;
    s.window = AdvertisedWindow();
    s.seq = nextSeq_;
    // One less than we really have, so the packet acknowledges nothing new to the peer and merely
    // shows that we are alive. It leaves the acknowledgement timer alone, so an acknowledgement
    // still owed goes out as planned.
    s.ack = uint16_t(ackNr_ - 1);
    SendData(s, nullptr);
}

// Queues the bytes and sends what the window allows at once. False means that nothing was queued,
// because the connection is closing, the length is 0 or the send buffer would overflow; the
// overflow also closes the connection.
bool UtpConnectionCore::WriteData(const uint8_t* data, size_t length)
{
    if (state_ > kConnectedFull || length == 0)
        return false;
    if (queuedBytes_ + length > cc_.sendBufferLimit) {
        // The queue never outgrows the send buffer: the ring then stays far below 32768
        // sequence numbers. A writer that overruns it has lost its peer.
        Log("seed [%5d] send queue full, %u bytes queued", int(sendId_), unsigned(queuedBytes_));
        Disconnect(kNormal);
        return false;
    }
    uint32_t now = env_->TickMs();
    // With an empty queue the deadline is left over from earlier packets and may have passed.
    // Without a fresh one the next tick could report a time-out for data sent a moment ago.
    if (queued_ == 0) {
        cc_.currentTimeout = cc_.ComputedRto();
        cc_.retransmitDeadline = now + cc_.currentTimeout;
    }
    size_t offset = 0;
    while (offset < length) {
        size_t n = std::min(length - offset, kUtpPayloadSize);
        std::unique_ptr<OutPacket> p = NewOutPacket();
        p->seq = nextSeq_++;
        p->payload.assign(data + offset, data + offset + n);
        // The upload limit is charged when bytes are queued, header included, and not again for
        // resends.
        env_->ConsumeUpload(uint32_t(kUtpHeaderSize + n));
        ++queued_;
        queuedBytes_ += n;
        sendRing_.Put(std::move(p), queued_);
        offset += n;
    }
    Flush();
    return true;
}

// Walks the queue from oldest to newest and sends packets that are new or marked for resending. It
// stops at the first one the window refuses instead of trying a smaller one behind it, so new data
// leaves in sequence.
void UtpConnectionCore::Flush()
{
    if (state_ > kFinSent)
        return;
    uint32_t now = env_->TickMs();
    uint16_t first = uint16_t(nextSeq_ - queued_);
    for (uint32_t i = 0; i < queued_; ++i) {
        OutPacket* p = sendRing_.Get(uint16_t(first + i));
        if (!p || (p->transmissions && !p->resend))
            continue;
        // i packets are ahead of it: the peer takes none more than 510 past its last in-order one.
        if (!cc_.CanSend(uint32_t(p->payload.size()), i, now))
            break;
        if (p->transmissions) {
            resentBytes += p->payload.size();
            ++resends;
        }
        SendPacket(*p);
        // The packet carried our acknowledgement number, so a separate acknowledgement can wait.
        // Not so with packets held out of order: the mask that tells the peer about the gap goes
        // only in SendAck.
        if (reorderCount_ == 0)
            ResetAckTimer();
    }
}

// Puts the FIN at the end of the queue. When the newest data packet has not gone out yet it
// becomes the FIN and keeps its payload. One already sent cannot change its type, since the peer
// may hold it as plain data, so an empty packet is added.
void UtpConnectionCore::SendFin()
{
    uint32_t now = env_->TickMs();
    if (queued_ == 0) {
        cc_.currentTimeout = cc_.ComputedRto();
        cc_.retransmitDeadline = now + cc_.currentTimeout;
    }
    OutPacket* newest = queued_ ? sendRing_.Get(uint16_t(nextSeq_ - 1)) : nullptr;
    if (newest && newest->transmissions == 0 && newest->type == kUtpData) {
        newest->type = kUtpFin;
    } else {
        std::unique_ptr<OutPacket> p(new OutPacket());
        p->seq = nextSeq_++;
        p->type = kUtpFin;
        ++queued_;
        sendRing_.Put(std::move(p), queued_);
    }
    Log("seed [%5d]: send utp close, pkt_seq_nr:%d, pkt_ack_nr:%d", int(sendId_), int(uint16_t(nextSeq_ - 1)),
        int(ackNr_));
    Flush();
}

// ---------------------------------------------------------------- ending

void UtpConnectionCore::End(int state)
{
    QuitReadRun();
    state_ = state;
    sendRing_.Clear();
    receiveRing_.Clear();
    queued_ = 0;
    queuedBytes_ = 0;
    env_->OnEnded();
}

// A reset that answers our SYN has its own code, so the link can tell a refused opening from a
// broken connection.
void UtpConnectionCore::OnReset()
{
    Disconnect(state_ == kSynSent ? kErrResetOnSyn : kErrReset);
}

// Ends the connection for the link. A reset drops everything and sends nothing; any other code
// sends a FIN if the connection was open. With kNormal the core then stays in kFinSent, otherwise
// it ends here.
void UtpConnectionCore::Disconnect(int code)
{
    PeerLinkEvents* link = link_;
    if (code == kErrResetOnSyn || code == kErrReset) {
        if (IsEnded())
            return;
        // Has to come before link_ is cleared: QuitReadRun closes the link's frame run only while
        // the link is still the current one.
        QuitReadRun();
        Log("seed[%5d] Reset by peer , error code %d ", int(sendId_), code);
        link_ = nullptr;
        End(kResetState);
        if (link) {
            UtpLinkStats last = Stats();
            // Set by hand, because Stats() reports ended only for an ended state and a lingering
            // connection is not there yet. This is the last report the link gets.
            last.ended = 1;
            link->OnTransportStats(last);
            link->OnDisconnect(code, 0);
        }
        return;
    }
    if (state_ > kClosingDelay)
        return;
    QuitReadRun();
    Log("seed[%5d] Disconnect from peer , error code %d, send %llu , recv %llu , re-send %llu , fast-resend %llu , "
        "dup recv %llu",
        int(sendId_), code, (unsigned long long)sentBytes, (unsigned long long)receivedBytes,
        (unsigned long long)resentBytes, (unsigned long long)fastResentBytes, (unsigned long long)duplicateReceived);
    int before = state_;
    // Cleared before the callbacks below, so that whatever they trigger cannot report the end to
    // the link a second time.
    link_ = nullptr;
    deferred_.clear();
    if (before >= kConnected) {
        // The FIN goes behind every queued packet and is resent like them; after a local
        // close (or the peer's FIN) the connection stays until all of it is acknowledged or
        // the retransmission time-out gives up. After a failure it goes out once.
        SendFin();
        state_ = kFinSent;
        if (code != kNormal) {
            OutPacket* fin = sendRing_.Get(uint16_t(nextSeq_ - 1));
            // Flush may have held the FIN back for lack of window. It is sent regardless, because
            // End drops the queue right after.
            if (fin && !fin->transmissions)
                SendPacket(*fin);
            End(kDestroyed);
        }
    } else {
        End(kDestroyed);
    }
    if (link) {
        UtpLinkStats last = Stats();
        last.ended = 1;
        link->OnTransportStats(last);
        link->OnDisconnect(code, 0);
    }
}

// ---------------------------------------------------------------- receiving

int UtpConnectionCore::OnSegment(const UtpSegment& s, UtpDecodeResult result, size_t datagramBytes)
{
    if (IsEnded())
        return 0;
    receivedBytes += datagramBytes;
    ++packetsReceived;
    uint32_t now = env_->TickMs();
    cc_.RefillQuota(now);
    if (datagramBytes < kUtpHeaderSize || result == UtpDecodeResult::kTooShort)
        return 0;
    // Any datagram of header size shows that the peer's packets get through, even one with a bad
    // checksum, so the traversal fallback is dropped before the checks below.
    traversalArmed_ = false;
    if (result == UtpDecodeResult::kBadPayload) {
        Log("seed [%5d] invalid payload %d", int(sendId_), int(s.payloadLength));
        return 0;
    }
    if (result == UtpDecodeResult::kBadChecksum) {
        Log("seed [%5d] crc error", int(sendId_));
        return 0;
    }
    if (result == UtpDecodeResult::kBadExtension) {
        Log("seed [%5d] extent error", int(sendId_));
        Disconnect(kErrExtension);
        return 0;
    }
    // Only datagrams that passed the checks count as a sign of life; damaged ones do not put off
    // the idle time-out.
    lastReceiveTick_ = now;
    Log("seed [%5d] receive %4s, pkt_seq_nr:%5d, pkt_ack_nr:%5d, payload:%4d, flag:%d, ", int(sendId_),
        TypeName(s.type), int(s.seq), int(s.ack), int(s.payloadLength), int(s.type));
    if (state_ == kIdle)
        return s.type == kUtpSyn && AcceptSyn(s) ? 1 : 0;
    if (s.type == kUtpSyn) {
        // The peer did not hear our answer.
        if (incoming_ && s.connId == sendId_)
            AnswerSyn();
        return 0;
    }
    // A reset has no effect here; it is handled by OnReset.
    if (s.type == kUtpReset)
        return 0;
    if (state_ == kSynSent) {
        // Only the answer to our SYN (or a packet that acknowledges it) opens the connection.
        if (s.ack != synSeq_)
            return 0;
        // The peer numbers its packets from 1: starting below that, a lost first packet is
        // waited for instead of skipped.
        ackNr_ = 0;
        if (s.hasSynAnswer)
            memcpy(synAnswerBytes_, s.synAnswer, 8);
    }
    // The distance from the next expected packet, in 16-bit arithmetic. With ackNr_ 20, packet 21
    // gives 0, packet 23 gives 2, and the old packet 20 gives 65535.
    uint16_t r = uint16_t(s.seq - ackNr_ - 1);
    if (r >= kReceiveWindowPackets) {
        Log("[UTP] seed [%5d] drop packet, pkt_seq_nr:%5d, pkt_ack_nr:%5d ", int(sendId_), int(s.seq), int(s.ack));
        // Above 0xFE00 the packet is one of the last 511 already received. The peer sent it again,
        // so it probably missed our acknowledgement, and another one is scheduled.
        if (r > 0xFE00 && s.type != kUtpAck)
            ScheduleAck(kOldPacketAckMs);
        return 0;
    }
    ReadAck(s);
    if (IsEnded())
        return 0;
    if (state_ == kSynSent) {
        // The state changes after ReadAck has taken the SYN out of the queue and before
        // OnConnected, so the link can write at once. The link may also close in that call, hence
        // the test that follows.
        state_ = kConnected;
        if (link_)
            link_->OnConnected();
        if (state_ > kConnectedFull)
            return 1;
    }
    if (queued_)
        Flush();
    if (s.type == kUtpData || s.type == kUtpFin)
        ReceiveData(s);
    // After our close: done once our FIN is acknowledged and the peer's FIN is in.
    if (state_ == kFinSent && queued_ == 0 && finDone_)
        End(kDestroyed);
    return 1;
}

// Takes a data or FIN packet that lies inside the receive window. The next in order is delivered
// with whatever it releases; a later one waits in receiveRing_. A FIN may arrive early, so its
// number is kept and counts only when ackNr_ reaches it.
void UtpConnectionCore::ReceiveData(const UtpSegment& s)
{
    if (state_ != kConnected && state_ != kConnectedFull && state_ != kFinSent)
        return;
    bool deliver = state_ != kFinSent;
    uint16_t r = uint16_t(s.seq - ackNr_ - 1);
    if (s.type == kUtpFin) {
        finSeq_ = s.seq;
        gotFin_ = true;
    }
    bool finReached = false;
    if (r == 0) {
        if (deliver)
            Deliver(s.payload, s.payloadLength);
        ++ackNr_;
        bytesSinceAck_ += uint32_t(s.payloadLength);
        finReached = gotFin_ && ackNr_ == finSeq_;
        // Then whatever waited behind it, in order, up to the FIN.
        while (!finReached && reorderCount_ && state_ <= kFinSent) {
            // With ackNr_ 10 and packets 12 and 13 waiting, the arrival of 11 moves ackNr_ to 11,
            // and this loop then to 12 and 13. It stops at the next gap.
            std::unique_ptr<InPacket> next = receiveRing_.Take(uint16_t(ackNr_ + 1));
            if (!next)
                break;
            --reorderCount_;
            // Tested for each packet, because an earlier Deliver may have closed the connection.
            // The rest is then still acknowledged but no longer delivered.
            if (deliver && state_ <= kConnectedFull)
                Deliver(next->payload.data(), next->payload.size());
            ++ackNr_;
            bytesSinceAck_ += uint32_t(next->payload.size());
            finReached = gotFin_ && ackNr_ == finSeq_;
        }
        ScheduleAck(GetOption(OPT_UTPDELAYACK_TICK));
    } else {
        // Already waiting in the ring: counted and dropped, as storing it again would raise
        // reorderCount_ for one packet twice.
        if (receiveRing_.Get(s.seq)) {
            duplicateReceived += s.payloadLength;
            return;
        }
        if (s.payloadLength || s.type == kUtpFin) {
            std::unique_ptr<InPacket> p(new InPacket());
            p->seq = s.seq;
            p->fin = s.type == kUtpFin;
            p->payload.assign(s.payload, s.payload + s.payloadLength);
            receiveRing_.Put(std::move(p), size_t(r) + 2);
            ++reorderCount_;
            // A gap is reported almost at once, so the peer can resend the missing packet before
            // its time-out runs out.
            ScheduleAck(1);
        }
    }
    if (state_ == kFinSent) {
        // Lingering after our own close: the peer's packets are acknowledged, not delivered.
        if (finReached)
            finDone_ = true;
        SendAck();
        return;
    }
    if (state_ > kConnectedFull)
        return;
    if (finReached) {
        // Sent while the state is still open and before Disconnect queues our own FIN, so the
        // peer's FIN is acknowledged straight away. With finDone_ set, the lingering then waits
        // only for our FIN's acknowledgement.
        SendAck();
        receiveRing_.Clear();
        reorderCount_ = 0;
        state_ = kGotFin;
        finDone_ = true;
        Disconnect(kNormal);
        return;
    }
    CheckPause();
    if (bytesSinceAck_ > GetOption(OPT_UTPDELAYACK_BYTES) || UtpReached(env_->TickMs(), ackDue_)) {
        // Within a read run the acknowledgement is put off to EndReadRun, so many datagrams in a
        // row cost one acknowledgement.
        if (readRun_)
            ackWanted_ = true;
        else
            SendAck();
    }
}

// Leaves a read run early because the connection is closing; a postponed acknowledgement is
// dropped. The fields are cleared before the callback, so a nested call finds no run open.
void UtpConnectionCore::QuitReadRun()
{
    PeerLinkEvents* framed = framesLink_;
    readRun_ = false;
    ackWanted_ = false;
    framesLink_ = nullptr;
    // The messages the run completed go on ahead of whatever the link hears next.
    if (framed && framed == link_)
        framed->OnFramesEnd();
}

void UtpConnectionCore::EndReadRun()
{
    if (!readRun_)
        return;
    readRun_ = false;
    PeerLinkEvents* framed = framesLink_;
    framesLink_ = nullptr;
    if (ackWanted_) {
        ackWanted_ = false;
        // Tested again, because a data packet sent since then may have carried the acknowledgement
        // and reset the timer.
        if ((state_ == kConnected || state_ == kConnectedFull) &&
            (bytesSinceAck_ > GetOption(OPT_UTPDELAYACK_BYTES) || UtpReached(env_->TickMs(), ackDue_)))
            SendAck();
    }
    // A busy receiver may see no tick for seconds: its counters go out at a run's end too.
    ReportStatsIfDue(env_->TickMs());
    if (framed && framed == link_)
        framed->OnFramesEnd();
}

void UtpConnectionCore::ReportStatsIfDue(uint32_t now)
{
    // The unsigned difference stays right when the tick count wraps past 0.
    if (link_ && uint32_t(now - lastStatsTick_) >= kStatsIntervalMs) {
        lastStatsTick_ = now;
        link_->OnTransportStats(Stats());
    }
}

// Stops the peer when downloading is blocked, but not before the handshake, without which no link
// could be found for an incoming connection. The acknowledgement becomes due at once because it
// carries the window of 0.
void UtpConnectionCore::CheckPause()
{
    if (cutter_.handshakeSeen && env_->IsDownloadBlocked() && !paused_) {
        paused_ = true;
        ackDue_ = env_->TickMs();
    }
}

// Appends in-order payload to stream_ and lets the cutter hand out the complete frames. The
// callbacks may close the connection, so callers have to look at state_ afterwards.
void UtpConnectionCore::Deliver(const uint8_t* data, size_t length)
{
    if (!length)
        return;
    env_->ConsumeDownload(uint32_t(length));
    size_t need = streamUsed_ + length;
    if (need > stream_.size()) {
        size_t size = stream_.empty() ? kStreamStart : stream_.size();
        // Doubles up to kStreamLimit, and only as far as needed. The buffer is not shrunk again
        // here, so later deliveries seldom allocate.
        while (size < need && size < kStreamLimit)
            size = std::min(size * 2, kStreamLimit);
        if (size < need) {
            // Bytes the peer was told we have are never dropped: the connection ends instead.
            Log("seed [%5d] stream buffer full, %u bytes", int(sendId_), unsigned(need));
            Disconnect(kNormal);
            return;
        }
        stream_.resize(size);
    }
    memcpy(stream_.data() + streamUsed_, data, length);
    streamUsed_ += length;
    if (!cutter_.handshakeSeen && streamUsed_ >= kPeerHandshakeSize && stream_[0] != kPeerNameLength) {
        // Not a handshake: the whole delivery is ignored.
        streamUsed_ = 0;
        return;
    }
    streamFailure_ = 0;
    // The link hears OnFramesBegin once per read run, with its first delivery. A link adopted
    // during a run starts with the delivery after its handshake, since link_ was still null here.
    if (readRun_ && link_ && framesLink_ != link_) {
        framesLink_ = link_;
        link_->OnFramesBegin();
    }
    int used = cutter_.Cut(stream_.data(), streamUsed_, *this);
    if (state_ > kConnectedFull)
        return;
    if (used < 0) {
        Disconnect(streamFailure_ ? streamFailure_ : kNormal);
        return;
    }
    if (used > 0) {
        // An incomplete frame moves to the front, where the next delivery continues it.
        memmove(stream_.data(), stream_.data() + used, streamUsed_ - size_t(used));
        streamUsed_ -= size_t(used);
    }
}

// With a link the handshake is simply its affair. Without one it has to match the SYN, and the
// environment then supplies the link that gets all later messages.
int UtpConnectionCore::OnHandshakeFrame(const uint8_t* handshake)
{
    if (link_)
        return link_->OnHandshake(handshake);
    // The handshake of an incoming peer names the task and peer its SYN named.
    if (!synInfoKept_ || memcmp(handshake + 28, synInfoHash_, 20) != 0 ||
        memcmp(handshake + 48, synPeerId_, 20) != 0) {
        Log("seed [%5d] handshake differs from the SYN", int(sendId_));
        streamFailure_ = kErrPeerMismatch;
        return 0;
    }
    PeerLinkEvents* link = env_->AdoptIncoming(handshake);
    if (!link)
        return 0;
    link_ = link;
    return 1;
}

int UtpConnectionCore::OnMessageFrame(const uint8_t* frame, size_t length)
{
    if (!link_)
        return 0;
    // A request while the send queue is full waits here, like one the task put off.
    if (length == 17 && frame[4] == 6 && queuedBytes_ >= kSendBacklog) {
        uint8_t record[20] = {};
        memcpy(record, frame, 5);
        for (int i = 0; i < 3; ++i) {
            uint32_t v = ByteOrder::Get32(frame + 5 + 4 * i);
            memcpy(record + 5 + 4 * i, &v, 4);
        }
        Defer(record);
        return 1;
    }
    link_->OnMessage(frame, length);
    return state_ <= kConnectedFull ? 1 : 0;
}

// Keeps a copy of the 20-byte record. At the limit the new request is dropped, and those already
// waiting keep their places.
void UtpConnectionCore::Defer(const uint8_t* record)
{
    if (deferred_.size() >= kDeferredLimit) {
        Log("seed [%5d] too many waiting requests, one dropped", int(sendId_));
        return;
    }
    deferred_.emplace_back(record, record + 20);
}

// ---------------------------------------------------------------- acknowledgements

void UtpConnectionCore::ReadAck(const UtpSegment& s)
{
    uint32_t now = env_->TickMs();
    uint64_t nowUs = env_->Microseconds();
    uint16_t a = s.ack;
    uint32_t q = queued_;
    uint16_t first = uint16_t(nextSeq_ - q);
    // How many packets from the oldest on are acknowledged. With nextSeq_ 10 and 4 queued (6 to
    // 9), ack 7 gives 4 + 7 - 10 + 1 = 2. Ack 5 gives 0, and an older ack wraps to a huge number,
    // which the next test turns into 0.
    uint32_t acks = uint16_t(q + a - nextSeq_ + 1);
    if (acks > q)
        acks = 0;
    // The acknowledgement is no longer stuck just before the oldest packet, so the count of
    // packets held beyond the gap starts over and fast resends are allowed again.
    if (q > 0 && a != uint16_t(first - 1))
        dupAcks_ = 0;
    uint32_t acked = 0;
    uint64_t minRtt = UINT64_MAX;
    for (uint32_t i = 0; i < acks; ++i) {
        OutPacket* p = sendRing_.Get(uint16_t(first + i));
        if (!p || !p->transmissions)
            continue;
        acked += uint32_t(p->payload.size());
        minRtt = std::min(minRtt, nowUs - p->sentUs);
    }
    const bool sack = s.sack && s.sackLength;
    if (sack)
        acked += SelectiveAckBytes(uint16_t(a + 2), s.sack, s.sackLength, &minRtt);
    cc_.AddPeerDelay(uint32_t(nowUs) - s.timestamp, now);
    // 0 means that the peer has not measured a delay for our packets yet, so there is nothing to
    // steer the window by.
    if (s.timestampDiff != 0) {
        cc_.AddOwnDelay(s.timestampDiff, now);
        if (acked > 0)
            cc_.ApplyLedbat(acked, s.timestampDiff, minRtt == UINT64_MAX ? 0 : minRtt, now);
    }
    cc_.peerWindow = s.window;
    if (s.window == 0)
        cc_.zeroWindowTime = now + UtpCongestion::kZeroWindowWaitMs;
    if (UtpBefore16(fastResendSeq_, uint16_t(a + 1)))
        fastResendSeq_ = uint16_t(a + 1);
    for (uint32_t i = 0; i < acks; ++i) {
        // queued_ shrinks with each round, so this names the next packet in sequence. Result 1, a
        // packet already taken by a selective acknowledgement, still counts; 2, one never sent,
        // stops the loop.
        uint16_t seq = uint16_t(nextSeq_ - queued_);
        if (AckPacket(seq) == 2)
            break;
        --queued_;
    }
    if (queued_ == 1) {
        OutPacket* p = sendRing_.Get(uint16_t(nextSeq_ - 1));
        // A single packet that has waited so far goes out on the quota alone, without asking
        // CanSend.
        if (p && !p->transmissions && cc_.quota / 100 >= int64_t(kUtpHeaderSize + p->payload.size())) {
            SendPacket(*p);
            if (reorderCount_ == 0)
                ResetAckTimer();
        }
    }
    if (sack)
        SelectiveAck(uint16_t(a + 2), s.sack, s.sackLength);
    // Packets acknowledged selectively leave holes. When one reaches the front it is skipped,
    // because OnTick looks for its time-out at nextSeq_ - queued_ and would find nothing there.
    while (queued_ > 0 && !sendRing_.Get(uint16_t(nextSeq_ - queued_)))
        --queued_;
}

// Takes one packet out of the queue's accounts: 0 when done, 1 when it is gone already, 2 when it
// was never sent. queued_ is left to the caller, since a selective acknowledgement removes packets
// from the middle.
int UtpConnectionCore::AckPacket(uint16_t seq)
{
    OutPacket* p = sendRing_.Get(seq);
    if (!p)
        return 1;
    if (!p->transmissions)
        return 2;
    std::unique_ptr<OutPacket> packet = sendRing_.Take(seq);
    uint32_t now = env_->TickMs();
    // A packet sent more than once gives no sample, as nobody can tell which copy was
    // acknowledged.
    if (packet->transmissions == 1)
        cc_.AddRttSample(uint32_t((env_->Microseconds() - packet->sentUs) / 1000), now);
    cc_.currentTimeout = cc_.ComputedRto();
    cc_.retransmitDeadline = now + cc_.currentTimeout;
    // Marked packets left curWindow when OnTimeout marked them; taking them off twice would let
    // too much out.
    if (!packet->resend)
        cc_.curWindow -= std::min<uint32_t>(cc_.curWindow, uint32_t(packet->payload.size()));
    queuedBytes_ -= std::min(queuedBytes_, packet->payload.size());
    Recycle(std::move(packet));
    return 0;
}

// Only adds up what the mask acknowledges and removes nothing; SelectiveAck does that later with
// the same walk.
uint32_t UtpConnectionCore::SelectiveAckBytes(uint16_t base, const uint8_t* mask, size_t length, uint64_t* minRttUs)
{
    if (!queued_)
        return 0;
    uint64_t nowUs = env_->Microseconds();
    uint32_t bytes = 0;
    for (int i = int(length * 8) - 1; i >= 0; --i) {
        uint16_t p = uint16_t(base + i);
        if (uint16_t(nextSeq_ - p - 1) >= queued_ - 1)
            continue;
        OutPacket* packet = sendRing_.Get(p);
        if (!packet || !packet->transmissions)
            continue;
        if (mask[i / 8] & (1u << (i % 8))) {
            bytes += uint32_t(packet->payload.size());
            *minRttUs = std::min(*minRttUs, nowUs - packet->sentUs);
        }
    }
    return bytes;
}

// Removes the packets the peer holds beyond a gap and resends those missing, without waiting for
// the time-out. The walk goes from newest to oldest, so c is always the number of held packets
// behind the one looked at.
void UtpConnectionCore::SelectiveAck(uint16_t base, const uint8_t* mask, size_t length)
{
    if (!queued_)
        return;
    uint32_t dupLimit = GetOption(OPT_UTPDUPLICATE_ACK);
    uint32_t c = 0;
    std::vector<uint16_t> candidates;
    for (int i = int(length * 8) - 1; i >= -1; --i) {
        uint16_t p = uint16_t(base + i);
        // Passes over everything but the queue after its oldest packet: with nextSeq_ 10 and 4
        // queued, 7 to 9 are looked at. The oldest is dealt with after the loop.
        if (uint16_t(nextSeq_ - p - 1) >= queued_ - 1)
            continue;
        bool set = i >= 0 && (mask[i / 8] & (1u << (i % 8)));
        // c counts the packets the peer holds beyond a gap: only they say the gap is a loss.
        if (set)
            ++c;
        OutPacket* packet = sendRing_.Get(p);
        if (!packet || !packet->transmissions)
            continue;
        if (set) {
            AckPacket(p);
        } else if (uint16_t(p - fastResendSeq_) < 512 && c >= dupLimit && dupAcks_ < dupLimit &&
                   candidates.size() < 32) {
            candidates.push_back(p);
        }
    }
    // The packet right after the peer's last in-order one, 11 in the example with base 12. It has
    // no bit in the mask.
    uint16_t before = uint16_t(base - 1);
    if (uint16_t(before - fastResendSeq_) <= 255 && c >= dupLimit && dupAcks_ < dupLimit &&
        std::find(candidates.begin(), candidates.end(), before) == candidates.end())
        candidates.push_back(before);
    uint32_t limit = GetOption(OPT_UTPFASTRESEND);
    uint32_t sent = 0;
    bool decayed = false;
    // Backwards, because the candidates were collected from newest to oldest: the oldest gap is
    // closed first.
    for (auto it = candidates.rbegin(); it != candidates.rend(); ++it) {
        OutPacket* packet = sendRing_.Get(*it);
        if (!packet)
            continue;
        if (sent >= limit) {
            // The window shrinks once per acknowledgement, however many packets are resent: here
            // when the limit stops the loop, otherwise after it.
            cc_.DecayWindow(env_->TickMs());
            decayed = true;
            break;
        }
        fastResentBytes += packet->payload.size();
        ++fastResends;
        SendPacket(*packet);
        fastResendSeq_ = uint16_t(*it + 1);
        ++sent;
    }
    if (sent && !decayed)
        cc_.DecayWindow(env_->TickMs());
    dupAcks_ = uint8_t(c);
}

// ---------------------------------------------------------------- time

bool UtpConnectionCore::OnTimeout()
{
    uint32_t now = env_->TickMs();
    uint32_t next = cc_.NextTimeout();
    if (next) {
        Log("seed [%5d] timeout detected, old timeout:%d, new timeout:%d", int(sendId_), int(cc_.currentTimeout),
            int(next));
        cc_.currentTimeout = next;
        cc_.retransmitDeadline = now + next;
        // Back to a single full packet; acknowledgements have to open the window again.
        cc_.maxWindow = uint32_t(kUtpPayloadSize);
        dupAcks_ = 0;
        cc_.quota = std::max<int64_t>(cc_.quota, int64_t(kUtpPayloadSize) * 100);
        uint16_t first = uint16_t(nextSeq_ - queued_);
        OutPacket* oldest = nullptr;
        for (uint32_t i = 0; i < queued_; ++i) {
            OutPacket* p = sendRing_.Get(uint16_t(first + i));
            if (!p)
                continue;
            if (!oldest)
                oldest = p;
            // Packets in flight count as lost, so their bytes leave curWindow. SendPacket adds
            // them again one by one; left in, they would block their own resending.
            if (p->transmissions && !p->resend) {
                p->resend = true;
                cc_.curWindow -= std::min<uint32_t>(cc_.curWindow, uint32_t(p->payload.size()));
            }
        }
        if (oldest) {
            cc_.quota = std::max<int64_t>(cc_.quota, int64_t(kUtpHeaderSize + oldest->payload.size()) * 100);
            if (oldest->transmissions) {
                resentBytes += oldest->payload.size();
                ++resends;
            }
            SendPacket(*oldest);
        }
        return true;
    }
    int64_t cap = int64_t(std::max<uint64_t>(5 * kUtpPayloadSize, cc_.maxWindow / 2)) * 100;
    cc_.quota = std::min(cc_.quota, cap);
    Log("seed [%5d] over max timeout %d", int(sendId_), int(cc_.currentTimeout));
    int code = state_ == kSynSent ? kErrSynTimeout : kErrTimeout;
    Disconnect(code);
    // Makes sure that false means ended, whichever way Disconnect took: OnTick returns -1 on it
    // without looking further.
    if (!IsEnded())
        End(kDestroyed);
    return false;
}

// One step of all timers; -1 says that the connection is over, 0 that it goes on. Every callback
// that can close is followed by a test of the state.
int UtpConnectionCore::OnTick()
{
    if (IsEnded())
        return -1;
    uint32_t now = env_->TickMs();
    cc_.RefillQuota(now);
    Flush();
    ReportStatsIfDue(now);
    if (waitingLogin_ && env_->IsTrackerLoggedIn()) {
        waitingLogin_ = false;
        ChooseConnectPath();
    }
    if (traversalArmed_ && UtpReached(now, traversalTime_)) {
        traversalArmed_ = false;
        SendTraversal();
    }
    // No SYN has gone out or come in yet, so only the traversal is timed here. Retries run until
    // the count passes UTPTRAVERSAL; after the tracker's answer the peer has UTPTIMEOUT to connect
    // in.
    if (state_ == kIdle) {
        if (nextTraversal_ && UtpReached(now, nextTraversal_)) {
            if (traversalCount_ > GetOption(OPT_UTPTRAVERSAL))
                Disconnect(kErrTraversal);
            else
                SendTraversal();
        } else if (traversalAnswered_ && uint32_t(now - traversalAnswerTime_) >= GetOption(OPT_UTPTIMEOUT)) {
            // The tracker answered, the peer never connected in.
            Disconnect(kErrTraversal);
        }
        return IsEnded() ? -1 : 0;
    }
    // At most one waiting request is handed on per tick, in order of arrival, and only while
    // uploading is allowed and the send queue has room. OnMessageFrame would otherwise just be
    // filling the queue past kSendBacklog.
    if (!deferred_.empty() && link_ && !env_->IsUploadBlocked() && queuedBytes_ < kSendBacklog) {
        std::vector<uint8_t> record = std::move(deferred_.front());
        deferred_.pop_front();
        uint32_t index, begin, length;
        memcpy(&index, record.data() + 5, 4);
        memcpy(&begin, record.data() + 9, 4);
        memcpy(&length, record.data() + 13, 4);
        link_->OnRequestDue(index, begin, length);
        if (IsEnded())
            return -1;
    }
    // The peer's packet that reopens its window may be lost, and then both sides would wait for
    // ever. After the wait a small window is assumed, so that a probe can go out and draw an
    // answer.
    if (cc_.peerWindow == 0 && UtpReached(now, cc_.zeroWindowTime))
        cc_.peerWindow = UtpCongestion::kZeroWindowProbe;
    // Only packets in flight time out; a queue held back by the peer's window waits for it.
    OutPacket* oldest = queued_ ? sendRing_.Get(uint16_t(nextSeq_ - queued_)) : nullptr;
    if (oldest && oldest->transmissions && UtpReached(now, cc_.retransmitDeadline)) {
        if (!OnTimeout())
            return -1;
    }
    if (paused_ && !env_->IsDownloadBlocked()) {
        paused_ = false;
        // Due at once, so the test below sends the reopened window in this same tick.
        ackDue_ = now;
    }
    if (state_ == kConnected || state_ == kConnectedFull) {
        if (bytesSinceAck_ > GetOption(OPT_UTPDELAYACK_BYTES) || UtpReached(now, ackDue_))
            SendAck();
        uint32_t keepAlive = GetOption(OPT_UTPKEEPALIVE);
        if (uint32_t(now - lastSendTick_) >= keepAlive)
            SendKeepAlive();
        // Never less than two and a half keep-alive intervals, so a lost keep-alive does not end a
        // healthy connection: an interval of 20000 ms gives at least 50000. The 64-bit type keeps
        // the product from overflowing.
        uint64_t idle = std::max<uint64_t>(GetOption(OPT_UTPTIMEOUT), uint64_t(keepAlive) * 5 / 2);
        if (uint32_t(now - lastReceiveTick_) >= idle) {
            Log("seed [%5d] nothing from the peer for %u ms", int(sendId_), unsigned(now - lastReceiveTick_));
            Disconnect(kErrTimeout);
            return -1;
        }
    }
    if (state_ == kFinSent) {
        // Lingering ends with a silent peer, or UTPTIMEOUT after our FIN was acknowledged when
        // the peer's FIN never comes.
        uint64_t idle = std::max<uint64_t>(GetOption(OPT_UTPTIMEOUT), uint64_t(GetOption(OPT_UTPKEEPALIVE)) * 5 / 2);
        // Armed once, at the first tick that finds the queue empty, so the wait for the peer's FIN
        // is measured from there and not from the close.
        if (queued_ == 0 && !finWaitArmed_) {
            finWaitArmed_ = true;
            finWaitSince_ = now;
        }
        if (uint32_t(now - lastReceiveTick_) >= idle ||
            (finWaitArmed_ && uint32_t(now - finWaitSince_) >= GetOption(OPT_UTPTIMEOUT))) {
            End(kDestroyed);
            return -1;
        }
    }
    cc_.CapQuota();
    return IsEnded() ? -1 : 0;
}

// A snapshot of the counters since the connection began, not the change since the last report.
UtpLinkStats UtpConnectionCore::Stats() const
{
    UtpLinkStats s;
    s.bytesSent = sentBytes;
    s.bytesReceived = receivedBytes;
    s.resentBytes = resentBytes;
    s.fastResentBytes = fastResentBytes;
    s.duplicateReceived = duplicateReceived;
    s.packetsSent = packetsSent;
    s.packetsReceived = packetsReceived;
    s.resends = resends;
    s.fastResends = fastResends;
    s.links = 1;
    s.ended = IsEnded() ? 1 : 0;
    return s;
}

// One line of figures for display. SendQuota is printed as kept, in hundredths of a byte; DupSend
// counts the bytes resent by Flush and OnTimeout, DupFastResend those resent by SelectiveAck.
std::string UtpConnectionCore::StatsText() const
{
    char text[256];
    uint32_t ourDelay = cc_.ownDelay.Value();
    snprintf(text, sizeof text,
             "SendByte(%llu)-RecvByte(%llu)-DupRecv(%llu)-DupSend(%llu)-DupFastResend(%llu)-SendQuota(%d)-MaxWindow(%d)-"
             "OurDelay(%d)-RTT(%d)",
             (unsigned long long)sentBytes, (unsigned long long)receivedBytes, (unsigned long long)duplicateReceived,
             (unsigned long long)resentBytes, (unsigned long long)fastResentBytes, int(cc_.quota), int(cc_.maxWindow),
             int(ourDelay), int(cc_.rtt));
    return text;
}
