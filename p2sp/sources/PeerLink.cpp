/*
 * Carries one peer connection between its transport and the task manager. Going out, Connect picks
 * a transport by NAT flag and peer version, and the Send methods build a message and give it to
 * that transport. Coming in, the transport calls the On methods, which check the handshake, decode
 * frames and post kernel messages through Deliver. Between the start and end of a read's frames,
 * adjoining full blocks of a piece, or requests in a row, are held and posted as one message. Post
 * sends out whatever is held first, which keeps the order of arrival. While its CID is 0 a link
 * posts nothing but its handshake.
 */
#include "p2sp/sources/PeerLink.h"

#include "p2sp/kernel/CTaskMgr.h"
#include "p2sp/kernel/EngineHelpers.h"
#include "p2sp/kernel/EngineLog.h"
#include "p2sp/kernel/KernelBlocks.h"
#include "p2sp/kernel/KernelMsg.h"
#include "p2sp/kernel/TuningOptions.h"
#include "p2sp/net/TcpConnection.h"
#include "p2sp/net/UtpConnection.h"
#include "p2sp/sources/PeerLinkStats.h"

#include <winsock2.h>

#include <cstring>

namespace {

// One hook shared by all links, built on first use. While it is empty, messages go to the task
// manager.
PeerLink::PostHook& Hook()
{
    static PeerLink::PostHook hook;
    return hook;
}

int PostToTaskMgr(const PeerLinkPost& m)
{
    // With a second block, p2 and p3 are not passed on: the second block takes their place in the
    // message.
    if (!m.data2.empty())
        return g_TaskMgr.SendMsgEx(m.taskId, m.type, m.p1, m.data.empty() ? nullptr : m.data.data(), m.data.size(),
                                   m.data2.data(), m.data2.size());
    // No block but a size: the size is itself a value, such as the length of a request or a
    // cancel.
    if (m.data.empty() && m.size)
        return g_TaskMgr.SendMsgValues(m.taskId, m.type, m.p1, m.p2, m.p3, m.size);
    return g_TaskMgr.SendMsg(m.taskId, m.type, m.p1, m.p2, m.p3, m.data.empty() ? nullptr : m.data.data(),
                             m.data.size());
}

int Task(uint32_t t) { return static_cast<int>(t); }

// Blocks held back for one message: whole 16 KiB blocks only, at most 256 KiB.
constexpr size_t kHeldBlock = 0x4000;
// 0x40000 / 0x4000 = 16 blocks in one message at most. HoldPiece also reserves this many bytes,
// and its pointers into held_ depend on that.
constexpr size_t kHeldLimit = 0x40000;
// Requests held back for one message.
constexpr size_t kHeldRequests = 256;

}  // namespace

void PeerLink::SetPostHook(PostHook hook) { Hook() = std::move(hook); }

int PeerLink::Deliver(const PeerLinkPost& m) { return Hook() ? Hook()(m) : PostToTaskMgr(m); }

// The block must come from KernelAlloc and belongs to the caller no longer once this is called:
// without a hook it goes to the task manager uncopied, with a hook it is copied into the message
// and freed here.
int PeerLink::DeliverBlock(uint32_t type, uint64_t p1, uint64_t p2, uint64_t p3, uint8_t* block, size_t size)
{
    if (!Hook())
        return g_TaskMgr.SendMsgBlock(taskId_, type, p1, p2, block, size, p3);
    PeerLinkPost m{taskId_, type, p1, p2, p3, 0, {}, {}};
    m.data.assign(block, block + size);
    KernelFree(block);
    return Hook()(m);
}

// An open peer (flag 0) falls back to TCP, a peer behind a NAT has no fallback. Version 59 gives
// TCP with flag 0 but kKindNone with any other flag; version 60 gives UTP in both cases if the
// option for that case is on.
int PeerLink::ChooseKind(int natFlag, int version)
{
    if (natFlag == 0)
        return GetOption(OPT_UTPENABLE_NAT0) && version >= 60 ? kKindUtp : kKindTcp;
    return GetOption(OPT_UTPENABLE_DOWN) && version >= 60 ? kKindUtp : kKindNone;
}

PeerLink::PeerLink()
{
    uint32_t now = GetTickCount();
    stampConnect_[0] = stampHandshake_[0] = stampBitfield_[0] = stampFirstPiece_[0] = now;
}

PeerLink::~PeerLink()
{
    if (transport_) {
        // The member is cleared before the delete, so a callback made while the transport is being
        // destroyed finds a link without one.
        PeerTransport* t = transport_;
        transport_ = nullptr;
        delete t;
    }
}

// A null peerId keeps the id already stored. Otherwise exactly 20 raw bytes are read; the id is
// not a terminated string.
void PeerLink::SetPeer(uint32_t ip, uint16_t port, int natFlag, int version, const char* peerId)
{
    ip_ = ip;
    port_ = port;
    natFlag_ = natFlag;
    version_ = version;
    if (peerId)
        memcpy(peerId_, peerId, sizeof peerId_);
}

// A CID other than 0 is what lets OnMessage pass on the peer's messages. A null infoHash keeps the
// present one, for instance the hash an incoming handshake brought.
void PeerLink::SetTask(uint32_t taskId, CID cid, const uint8_t* infoHash)
{
    taskId_ = taskId;
    cid_ = cid;
    if (infoHash)
        memcpy(infoHash_, infoHash, sizeof infoHash_);
}

// The link owns the transport from here on: ReleaseTransport or the destructor deletes it, unless
// OnTransportGone comes first. Connect then uses it and chooses none of its own.
void PeerLink::SetTransport(PeerTransport* transport) { transport_ = transport; }

int PeerLink::Connect()
{
    if (!transport_) {
        kind_ = ChooseKind(natFlag_, version_);
        // kind_ stays kKindNone, so the caller can tell "no transport fits" from a connection that
        // failed to start.
        if (kind_ == kKindNone)
            return 0;
        if (kind_ == kKindUtp) {
            bool knownId = false;
            // An id of zeros only means the peer's id is not known yet; the transport then gets
            // null instead of the zeros.
            for (char c : peerId_)
                knownId = knownId || c != 0;
            transport_ = new UtpConnection(this, infoHash_, knownId ? reinterpret_cast<const uint8_t*>(peerId_) : nullptr,
                                           natFlag_, passive_);
        } else {
            transport_ = new TcpConnection(this);
        }
    }
    uint32_t now = GetTickCount();
    // In each stamp pair, [0] is the start and [1] the moment the event came. All four waits are
    // counted from the start of the connection.
    stampConnect_[0] = stampHandshake_[0] = stampBitfield_[0] = stampFirstPiece_[0] = now;
    g_EngineLog.Info(L"[%d.%3d] connect to %s:%d NAT %d", Task(taskId_), int(cid_), FormatIpv4(ip_).c_str(),
                     int(ntohs(port_)), natFlag_);
    return transport_->Connect(ip_, port_);
}

void PeerLink::ReleaseTransport()
{
    // Close may call back into the link. With the member already cleared, such a call sees no
    // transport: sends return 0 and OnTransportGone changes nothing.
    PeerTransport* t = transport_;
    transport_ = nullptr;
    if (t) {
        t->Close(1);
        delete t;
    }
}

// Only forgets the pointer and deletes nothing. The comparison keeps a late report from an earlier
// transport from dropping the present one.
void PeerLink::OnTransportGone(PeerTransport* transport)
{
    if (transport_ == transport)
        transport_ = nullptr;
}

int PeerLink::GetProtocol() const { return transport_ ? transport_->GetProtocol() : 0; }
std::string PeerLink::GetStatsText() const { return transport_ ? transport_->GetStatsText() : std::string(); }
uint64_t PeerLink::GetSentBytes() const { return transport_ ? transport_->GetSentBytes() : 0; }
uint64_t PeerLink::GetReceivedBytes() const { return transport_ ? transport_->GetReceivedBytes() : 0; }
int PeerLink::IsIncoming() const { return transport_ ? transport_->IsIncoming() : 0; }

// A snapshot that is posted as raw bytes, so PeerLinkFacts must stay a plain struct without
// pointers or strings.
PeerLinkFacts PeerLink::Facts() const
{
    PeerLinkFacts f{};
    f.ip = ip_;
    f.port = port_;
    f.protocol = static_cast<uint16_t>(GetProtocol());
    f.version = version_;
    f.natFlag = natFlag_;
    f.incoming = IsIncoming();
    f.kind = kind_;
    memcpy(f.peerId, peerId_, sizeof f.peerId);
    memcpy(f.infoHash, infoHash_, sizeof f.infoHash);
    return f;
}

// b & (b - 1) clears the lowest set bit, so the inner loop runs once per set bit: 0xB0, 0xA0,
// 0x80, 0 counts 3. It covers the last bit-field only, since a later have message does not change
// peerBits_.
uint32_t PeerLink::CountPeerPieces() const
{
    uint32_t n = 0;
    for (uint8_t b : peerBits_)
        for (; b; b &= uint8_t(b - 1))
            ++n;
    return n;
}

std::wstring PeerLink::AddressText() const { return FormatIpv4(ip_); }

bool PeerLink::IsOwnId(const char* peerId) const { return memcmp(peerId, g_PeerId, sizeof g_PeerId) == 0; }

int PeerLink::Post(uint32_t type, uint64_t p1, uint64_t p2, uint64_t p3, const uint8_t* data, size_t size,
                   uint64_t valueSize)
{
    // PostHeld delivers directly and not through Post, so this does not recurse.
    PostHeld();  // what came before stays before
    PeerLinkPost m{taskId_, type, p1, p2, p3, valueSize, {}, {}};
    if (data && size)
        m.data.assign(data, data + size);
    return Deliver(m);
}

// ---------------------------------------------------------------- sending

int PeerLink::SendBytes(const PeerBytes& bytes, int id)
{
    // Noted before the send, so lastSent_ names the last message tried, whether or not it went
    // out.
    lastSent_ = id;
    if (!transport_)
        return 0;
    return transport_->Send(bytes.data(), static_cast<int>(bytes.size()));
}

// The state moves only when the send returned non-zero: the first success makes kStateNew into
// kStateHandshakeSent, a second makes that kStateHandshaken. Other states stay as they are.
int PeerLink::SendHandshake(const uint8_t* infoHash)
{
    int result = SendBytes(BuildPeerHandshake(infoHash, g_PeerId), PEER_HANDSHAKE);
    if (result) {
        if (state_ == kStateNew)
            state_ = kStateHandshakeSent;
        else if (state_ == kStateHandshakeSent)
            state_ = kStateHandshaken;
    }
    return result;
}

int PeerLink::SendBitfield(const uint8_t* bytes, size_t length)
{
    g_EngineLog.Info(L"[%d.%3d] send bitfield %s:%d", Task(taskId_), int(cid_), AddressText().c_str(),
                     int(ntohs(port_)));
    return SendBytes(BuildPeerBitfield(bytes, length), PEER_BITFIELD);
}

int PeerLink::SendHave(uint32_t index) { return SendBytes(BuildPeerHave(index), PEER_HAVE); }

int PeerLink::SendRequest(uint32_t index, uint32_t begin, uint32_t length)
{
    g_EngineLog.Info(L"[%d.%3d] Send request index(%d) begin %d length %d", Task(taskId_), int(cid_), int(index),
                     int(begin), int(length));
    return SendBytes(BuildPeerRequest(index, begin, length), PEER_REQUEST);
}

int PeerLink::SendPiece(uint32_t index, uint32_t begin, uint32_t length, const uint8_t* data)
{
    // The head and the data go to the transport as they are: it joins them in its send buffer.
    PeerBytes head = BuildPeerPieceHead(index, begin, length);
    // Counts the head as well as the data, while pieceBytesReceived_ counts data only; the two do
    // not compare byte for byte.
    pieceBytesSent_ += head.size() + length;
    lastSent_ = PEER_PIECE;
    if (!transport_)
        return 0;
    return transport_->SendParts(head.data(), static_cast<int>(head.size()), data, static_cast<int>(length));
}

int PeerLink::SendCancel(uint32_t index, uint32_t begin, uint32_t length)
{
    return SendBytes(BuildPeerCancel(index, begin, length), PEER_CANCEL);
}

int PeerLink::SendInterested() { return SendBytes(BuildPeerSimple(PEER_INTERESTED), PEER_INTERESTED); }
int PeerLink::SendUnchoke() { return SendBytes(BuildPeerSimple(PEER_UNCHOKE), PEER_UNCHOKE); }

int PeerLink::SendMetaRequest(const uint8_t* infoHash)
{
    g_EngineLog.Info(L"[%d.%3d] [Meta] p2p request %s:%d", Task(taskId_), int(cid_), AddressText().c_str(),
                     int(ntohs(port_)));
    return SendBytes(BuildPeerMetaRequest(infoHash), PEER_META_REQUEST);
}

int PeerLink::SendMetaResponse(const uint8_t* bytes, size_t length)
{
    return SendBytes(BuildPeerMetaResponse(bytes, length), PEER_META_RESPONSE);
}

// The request travels to the transport as a 20-byte record and comes back through OnRequestDue,
// which posts it like a fresh one.
int PeerLink::DeferRequest(uint32_t index, uint32_t begin, uint32_t length)
{
    if (!transport_)
        return 0;
    uint8_t record[20];
    BuildDeferredRecord(index, begin, length, record);
    return transport_->PostControl(record);
}

// ---------------------------------------------------------------- network thread

void PeerLink::OnConnected()
{
    g_EngineLog.Info(L"[%d.%3d] connected from %s:%d", Task(taskId_), int(cid_), AddressText().c_str(),
                     int(ntohs(port_)));
    // connected_ is also set when the peer's handshake came first. Returning here keeps a second
    // handshake from being sent.
    if (connected_)
        return;
    connected_ = true;
    stampConnect_[1] = GetTickCount();
    SendHandshake(infoHash_);
}

// Returns 1 when the handshake is accepted and 0 when it is refused. A link that is already shaken
// or disconnected refuses any further one.
int PeerLink::OnHandshake(const uint8_t* handshake)
{
    lastReceived_ = PEER_HANDSHAKE;
    PeerHandshake h;
    if (state_ >= kStateHandshaken || !ParsePeerHandshake(handshake, &h))
        return 0;
    // Only a peer of our protocol, on our task, that is not ourselves.
    if (!h.nameMatches || IsOwnId(h.peerId)) {
        g_EngineLog.Info(L"[%d.%3d] Handshake refused %s:%d", Task(taskId_), int(cid_), AddressText().c_str(),
                         int(ntohs(port_)));
        return 0;
    }
    uint32_t now = GetTickCount();
    if (state_ == kStateHandshakeSent) {
        // We named the task in our own handshake, so the answer must carry the same info hash.
        if (memcmp(h.infoHash, infoHash_, sizeof infoHash_) != 0) {
            g_EngineLog.Info(L"[%d.%3d] Handshake refused %s:%d", Task(taskId_), int(cid_), AddressText().c_str(),
                             int(ntohs(port_)));
            return 0;
        }
        stampHandshake_[1] = now;
        // The id from the handshake replaces whatever SetPeer stored.
        memcpy(peerId_, h.peerId, sizeof peerId_);
        version_ = h.version;
        g_EngineLog.Info(L"[%d.%3d] Handshake with %s:%d %d", Task(taskId_), int(cid_), AddressText().c_str(),
                         int(ntohs(port_)), version_);
        state_ = kStateHandshaken;
        PeerLinkFacts f = Facts();
        Post(KMSG_HANDSHAKE_DONE, cid_, 0, 0, reinterpret_cast<const uint8_t*>(&f), sizeof f);
        return 1;
    }
    // The peer spoke first.
    stampConnect_[0] = stampHandshake_[0] = stampBitfield_[0] = stampFirstPiece_[0] = now;
    // The connect time of an incoming link is not measured: its connect and handshake stamps all
    // hold this moment, so both waits are 0.
    stampConnect_[1] = stampHandshake_[1] = now;
    memcpy(peerId_, h.peerId, sizeof peerId_);
    version_ = h.version;
    // The link takes the hash the peer asked for. This must come before SendHandshake and Facts,
    // which both use it.
    memcpy(infoHash_, h.infoHash, sizeof infoHash_);
    connected_ = true;
    SendHandshake(infoHash_);
    PeerLinkFacts f = Facts();
    // Posted even with CID 0, when no task has the link yet; the facts carry the info hash and the
    // peer's address.
    Post(KMSG_HANDSHAKE_DONE, cid_, 0, 0, reinterpret_cast<const uint8_t*>(&f), sizeof f);
    return 1;
}

int PeerLink::OnMessage(const uint8_t* frame, size_t length)
{
    PeerMessage m;
    PeerDecodeResult r = DecodePeerMessage(frame, length, &m);
    // A frame that does not decode is dropped, and the transport gets the same 1 as for a handled
    // one.
    if (r != PEER_DECODED)
        return 1;
    lastReceived_ = m.id;
    // A peer no task has taken yet is heard only through its handshake.
    if (cid_ == 0)
        return 1;
    // The address text only for a line that is written: most messages are pieces.
    const bool info = g_EngineLog.Logs(LOG_INFO);
    const bool haveLine = m.id == PEER_HAVE && g_EngineLog.Logs(LOG_DEBUG);
    std::wstring where = info || haveLine ? AddressText() : std::wstring();
    int port = int(ntohs(port_));
    int t = Task(taskId_), c = int(cid_);
    switch (m.id) {
    case PEER_UNCHOKE:
        if (info)
            g_EngineLog.Info(L"[%d.%3d] recv unchoke %s :%d ", t, c, where.c_str(), port);
        Post(KMSG_UNCHOKE, cid_);
        break;
    case PEER_INTERESTED:
        if (info)
            g_EngineLog.Info(L"[%d.%3d] recv interest %s :%d ", t, c, where.c_str(), port);
        Post(KMSG_INTERESTED, cid_);
        break;
    case PEER_HAVE:
        if (haveLine)
            g_EngineLog.Debug(L"[%d.%3d] recv have %s :%d , %d", t, c, where.c_str(), port, int(m.index));
        Post(KMSG_HAVE, cid_, m.index);
        break;
    case PEER_BITFIELD: {
        stampBitfield_[1] = GetTickCount();
        // A new bit-field replaces the old one as a whole; nothing is merged.
        peerBits_.assign(m.data, m.data + m.dataLength);
        if (info)
            g_EngineLog.Info(L"[%d.%3d] recv bitfield  %18s:%d, %d bytes, done:%d", t, c, where.c_str(), port,
                             int(m.dataLength), int(CountPeerPieces()));
        Post(KMSG_BITFIELD, cid_, 0, 0, m.data, m.dataLength);
        break;
    }
    case PEER_REQUEST:
        if (info)
            g_EngineLog.Info(L"[%d.%3d] recv piece request index %d begin %d length %d, %s:%d", t, c, int(m.index),
                             int(m.begin), int(m.length), where.c_str(), port);
        HoldRequest(m.index, m.begin, m.length);
        break;
    case PEER_PIECE:
        if (firstPiece_) {
            firstPiece_ = false;
            stampFirstPiece_[1] = GetTickCount();
        }
        pieceBytesReceived_ += m.dataLength;
        if (info)
            g_EngineLog.Info(L"[%d.%3d] recv piece   index %d begin %d length %d from %s :%d", t, c, int(m.index),
                             int(m.begin), int(m.length), where.c_str(), port);
        HoldPiece(m.index, m.begin, m.data, m.dataLength);
        break;
    case PEER_CANCEL:
        if (info)
            g_EngineLog.Info(L"[%d.%3d] recv cancel %s :%d , index %d begin %d length %d", t, c, where.c_str(), port,
                             int(m.index), int(m.begin), int(m.length));
        // Post sends held requests first, so a cancel cannot overtake the request it is meant for.
        Post(KMSG_CANCEL, cid_, m.index, m.begin, nullptr, 0, m.length);
        break;
    case PEER_META_REQUEST: {
        // The hash is read for the log line only; the message names the task by the CID.
        uint8_t hash[20];
        memcpy(hash, m.data, sizeof hash);
        if (info)
            g_EngineLog.Info(L"[%d.%3d] recv meta req  %18s:%d, %s", t, c, where.c_str(), port, HashToHex(hash).c_str());
        Post(KMSG_METADATA_REQUEST, cid_);
        break;
    }
    case PEER_META_RESPONSE:
        if (info)
            g_EngineLog.Info(L"[%d.%3d] recv Meta File from %s :%d , %d", t, c, where.c_str(), port, int(m.dataLength));
        Post(KMSG_METADATA_RESPONSE, cid_, 0, 0, m.data, m.dataLength);
        break;
    default:
        break;  // choke: nothing to do
    }
    return 1;
}

void PeerLink::OnFramesBegin()
{
    framing_ = true;
    inPlace_ = false;
}

// Promises that the frames stay where they are until OnFramesEnd, which lets HoldPiece keep
// pointers instead of copies.
void PeerLink::OnFramesBeginInPlace()
{
    framing_ = true;
    inPlace_ = true;
}

void PeerLink::OnFramesEnd()
{
    // What is held must go out before this returns, because in-place blocks point into a buffer
    // the transport may reuse after the read.
    framing_ = false;
    PostHeld();
    inPlace_ = false;
}

void PeerLink::PostHeld()
{
    PostHeldPieces();
    PostHeldRequests();
}

void PeerLink::HoldRequest(uint32_t index, uint32_t begin, uint32_t length)
{
    if (!framing_) {
        OnRequestDue(index, begin, length);
        return;
    }
    // HoldPiece does the same for requests, so at most one of the two kinds is held at a time and
    // arrival order survives.
    PostHeldPieces();
    // Three 32-bit values, 12 bytes, in the machine's own byte order. kPeerRequestRecord must
    // match this size, as PostHeldRequests counts and copies by it.
    const uint32_t record[3] = {index, begin, length};
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(record);
    heldRequests_.insert(heldRequests_.end(), bytes, bytes + sizeof record);
    if (heldRequests_.size() >= kHeldRequests * kPeerRequestRecord)
        PostHeldRequests();
}

// A single request travels as plain values (p2, p3, size), several as one block of records. The
// receiver has to handle both forms.
void PeerLink::PostHeldRequests()
{
    if (heldRequests_.empty())
        return;
    PeerLinkPost m{taskId_, KMSG_REQUEST, cid_, 0, 0, 0, {}, {}};
    if (heldRequests_.size() == kPeerRequestRecord) {
        // One request goes as it always did.
        uint32_t record[3];
        memcpy(record, heldRequests_.data(), sizeof record);
        m.p2 = record[0];
        m.p3 = record[1];
        m.size = record[2];
        heldRequests_.clear();
    } else {
        // The swap moves the records out without a copy and leaves heldRequests_ empty for the
        // next run.
        m.data.swap(heldRequests_);
    }
    Deliver(m);
}

// Adds a full block to the held run or starts a new run with it. Any block that does not join
// sends the present run out first.
void PeerLink::HoldPiece(uint32_t index, uint32_t begin, const uint8_t* data, size_t length)
{
    PostHeldRequests();
    const size_t heldBytes = heldBlocks_.size() * kHeldBlock;
    // Joining needs the same piece, a full block and room: with 16 blocks held, the next one
    // starts a new run.
    const bool joins = heldBytes != 0 && index == heldIndex_ && length == kHeldBlock &&
                       heldBytes + length <= kHeldLimit;
    // After the run's end (file order), or just before its first byte (from the end backwards).
    const bool up = joins && !heldDescending_ && begin == heldBegin_ + heldBytes;
    // A single held block may grow either way; the second block fixes the direction. With one
    // block held at 0x3C000, a block at 0x38000 ends at 0x3C000 and joins downwards, one at
    // 0x40000 joins upwards. The 64-bit sum keeps a begin near the 32-bit limit from wrapping to 0
    // and matching a run that starts there.
    const bool down = joins && (heldDescending_ || heldBytes == kHeldBlock) && uint64_t(begin) + length == heldBegin_;
    if (!up && !down)
        PostHeldPieces();
    // A short block, such as the end of a piece, or one outside a read goes out alone at once.
    if (!framing_ || length != kHeldBlock) {
        Post(KMSG_PIECE_DATA, cid_, index, begin, data, length);
        return;
    }
    if (heldBlocks_.empty()) {
        heldIndex_ = index;
        heldBegin_ = begin;
        heldDescending_ = false;
    } else if (down) {
        // The run's first byte moves down with each such block, so heldBegin_ is already the right
        // offset for the finished message.
        heldBegin_ = begin;
        heldDescending_ = true;
    }
    if (inPlace_) {
        heldBlocks_.push_back(data);  // the frame stays in the transport's buffer until the read ends
        return;
    }
    // Frames that may move are copied; the reserve keeps the copies in place.
    if (held_.capacity() < kHeldLimit)
        held_.reserve(kHeldLimit);
    // heldBlocks_ points into held_, so held_ must not reallocate during a run. The limit of 16
    // blocks is exactly the reserved size, and clear() keeps the capacity for the next run.
    const size_t at = held_.size();
    held_.insert(held_.end(), data, data + length);
    heldBlocks_.push_back(held_.data() + at);
}

void PeerLink::PostHeldPieces()
{
    if (heldBlocks_.empty())
        return;
    // The message's block is filled once, in file order (blocks held from the end backwards
    // are turned round), and handed over as it is.
    const size_t blocks = heldBlocks_.size();
    const bool descending = heldDescending_;
    // If no memory is given, the held run is still cleared and no message goes out for it.
    uint8_t* block = static_cast<uint8_t*>(KernelAlloc(blocks * kHeldBlock));
    if (block) {
        // For a descending run the first to arrive goes last. Blocks from 0x3C000, 0x38000 and
        // 0x34000 land at offsets 0x8000, 0x4000 and 0, with heldBegin_ at 0x34000.
        for (size_t i = 0; i < blocks; ++i)
            memcpy(block + (descending ? blocks - 1 - i : i) * kHeldBlock, heldBlocks_[i], kHeldBlock);
    }
    // Emptied before the delivery, so nothing can be posted twice. heldIndex_ and heldBegin_ keep
    // their values because the call below still needs them.
    heldBlocks_.clear();
    held_.clear();
    heldDescending_ = false;
    if (block)
        DeliverBlock(KMSG_PIECE_DATA, cid_, heldIndex_, heldBegin_, block, blocks * kHeldBlock);
}

// Reached from HoldRequest outside a read and by the transport when a deferred request falls due.
// The CID is checked at that moment, so a link no task holds drops it.
void PeerLink::OnRequestDue(uint32_t index, uint32_t begin, uint32_t length)
{
    if (cid_ != 0)
        Post(KMSG_REQUEST, cid_, index, begin, nullptr, 0, length);
}

void PeerLink::OnTransportStats(const UtpLinkStats& stats)
{
    if (cid_ != 0)
        Post(KMSG_UTP_LINK_STATS, cid_, 0, 0, reinterpret_cast<const uint8_t*>(&stats), sizeof stats);
}

// Keeps the transport: deleting it is left to ReleaseTransport or the destructor.
void PeerLink::OnDisconnect(int reason, int error)
{
    reason_ = reason;
    g_EngineLog.Info(L"[%d.%3d] Disconnect %18s:%d, status %d , Reason %d , api %d", Task(taskId_), int(cid_),
                     AddressText().c_str(), int(ntohs(port_)), state_, reason, error);
    // Set before the counters are published and the message is posted, so both show the link as
    // ended. OnHandshake refuses from here on.
    state_ = kStateDisconnected;
    PeerLinkStats::Publish(*this, true);  // the last counters, before the task closes its side
    // Post first sends what this read still holds, so blocks received before the end reach the
    // task ahead of the disconnect message.
    if (cid_ != 0)
        Post(KMSG_PEER_DISCONNECTED, cid_, static_cast<uint64_t>(reason));
    // The read that ended here is not finished: nothing of its frames is kept.
    heldBlocks_.clear();
    held_.clear();
    heldDescending_ = false;
    inPlace_ = false;
}
