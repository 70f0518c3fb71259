/*
 * Runs the peer side of a task from two sides of the same data: records_ owns what is known about
 * each peer, conns_ owns the open connections by CID, and a connection's record pointer links the
 * two and may become null. Peers enter through OnTrackerPeers, which connects out, or
 * OnIncomingPeer, which adopts a waiting link; the On... methods then feed records and meters, and
 * the Send... methods pass work to the callbacks in env_.links. Close ends a connection but leaves
 * its record, so a known address is remembered. Setup has to run before peers are asked for,
 * because queries and link specs carry its task id and info hash.
 */
#include "p2sp/sources/P2PMgr.h"

#include "p2sp/kernel/AnsiText.h"
#include "p2sp/kernel/EngineHelpers.h"
#include "p2sp/kernel/EngineLog.h"
#include "p2sp/kernel/PieceLength.h"
#include "p2sp/kernel/TuningOptions.h"

#include <windows.h>

#include <algorithm>
#include <cstring>

namespace {

// Passed to Close as the error when an incoming peer replaces a connection to the same address and
// id tail.
constexpr uint32_t kDuplicateIdError = 504;

// Swaps the two bytes of a port for display. 0xE11A becomes 0x00E1 | 0xE11A00 = 0xE11AE1, since
// the shifts work on int, and the cast keeps the low 16 bits: 0x1AE1, port 6881.
uint16_t HostPort(uint16_t networkPort)
{
    return static_cast<uint16_t>(networkPort >> 8 | networkPort << 8);
}

// Gives 0 to 15 for a digit in either case and -1 for anything else, which Setup takes as the end
// of the hash text.
int HexDigit(wchar_t c)
{
    if (c >= L'0' && c <= L'9')
        return c - L'0';
    if (c >= L'a' && c <= L'f')
        return c - L'a' + 10;
    if (c >= L'A' && c <= L'F')
        return c - L'A' + 10;
    return -1;
}

// Put32 and Put16 copy with memcpy because the packed records place fields at offsets that are not
// aligned, such as +74 in GetStat. The bytes go out in the host's order.
void Put32(uint8_t* at, uint32_t value) { memcpy(at, &value, 4); }
void Put16(uint8_t* at, uint16_t value) { memcpy(at, &value, 2); }

// Widens each byte to the character of the same value. The cast through unsigned char keeps bytes
// from 0x80 up from being sign-extended: 0xE4 becomes 0x00E4, not 0xFFE4.
std::wstring IdText(const char* id, size_t n)
{
    std::wstring text;
    for (size_t i = 0; i < n; ++i)
        text += static_cast<wchar_t>(static_cast<unsigned char>(id[i]));
    return text;
}

} // namespace

// One object for the whole process, built on the first call. A manager keeps its own copy in env_,
// so a change made here does not reach managers that already exist.
P2PMgr::Services& P2PMgr::Env()
{
    static Services services;
    return services;
}

// env_ is filled before the body runs, which Init needs: it calls Now(), and that reads
// env_.clock.
P2PMgr::P2PMgr(Services services) : env_(std::move(services))
{
    Init();
}

P2PMgr::~P2PMgr()
{
    CloseAll();
}

// Resets the size, limits and meter only; records, connections and the query times stay as they
// are. The option is multiplied by 1000 because requeryMs_ is compared with tick differences in
// milliseconds.
void P2PMgr::Init()
{
    fileSize_ = 0;
    pieceCount_ = 0;
    maxPeers_ = 50;
    requeryMs_ = GetOption(OPT_P2PFULLQRY) * 1000;
    metaBudget_ = 0;
    meter_.Reset(Now());
}

// Millisecond tick, from the injected clock if there is one. It wraps at 32 bits, so times are
// compared by unsigned subtraction, which stays right across one wrap.
uint32_t P2PMgr::Now() const
{
    return env_.clock ? env_.clock() : GetTickCount();
}

// Takes two hex digits per byte, so "1F" gives 1 << 4 | 15 = 0x1F. At the first character that is
// no digit the loop stops and the remaining bytes stay zero; digits past the 40th are ignored. A
// maxPeers outside 5 to 100 leaves the current limit in place.
void P2PMgr::Setup(const std::wstring& hashText, uint64_t fileSize, uint32_t taskId, int maxPeers)
{
    memset(infoHash_, 0, sizeof infoHash_);
    for (size_t i = 0; i + 1 < hashText.size() && i / 2 < sizeof infoHash_; i += 2) {
        int hi = HexDigit(hashText[i]), lo = HexDigit(hashText[i + 1]);
        if (hi < 0 || lo < 0)
            break;
        infoHash_[i / 2] = static_cast<uint8_t>(hi << 4 | lo);
    }
    taskId_ = taskId;
    if (maxPeers >= 5 && maxPeers <= 100)
        maxPeers_ = maxPeers;
    SetFileSize(fileSize);
}

// The first non-zero size wins and later calls change nothing, so the piece count cannot shift
// under bit-fields already stored. A pieceCount_ of 0 means the size is not known yet, and other
// methods test for that.
void P2PMgr::SetFileSize(uint64_t size)
{
    if (size == 0 || fileSize_ != 0)
        return;
    fileSize_ = size;
    uint32_t pieceLength = GetPieceLength(size);
    // Rounds up so that a short last piece counts: 10 bytes in pieces of 4 give (10 + 3) / 4 = 3.
    pieceCount_ = pieceLength ? static_cast<uint32_t>((size + pieceLength - 1) / pieceLength) : 0;
}

void P2PMgr::Event(const wchar_t* name, const std::wstring& text)
{
    if (env_.trackEvent)
        env_.trackEvent(taskId_, name, text);
}

// ---- Asking for peers ----

void P2PMgr::CheckRequestPeers()
{
    if (conns_.size() >= static_cast<size_t>(maxPeers_ / 5))
        return;
    if (Now() - lastQueryTick_ <= requeryMs_)
        return;
    SendRequestPeers();
}

void P2PMgr::SendRequestPeers()
{
    g_EngineLog.Info(L"SendRequestPeers");
    ++queries_;
    Event(L"GETPEER_REQ", L"");
    // The time is taken when the request goes out, not when an answer comes, so an unanswered
    // query also waits the full interval before the next one.
    lastQueryTick_ = lastQueryStatTick_ = Now();
    if (env_.queryPeers)
        env_.queryPeers(taskId_, infoHash_);
}

void P2PMgr::Share()
{
    if (env_.share)
        env_.share(taskId_, infoHash_);
}

int P2PMgr::GetAddressClass(uint32_t ip)
{
    const uint8_t a = static_cast<uint8_t>(ip & 0xFF), b = static_cast<uint8_t>(ip >> 8 & 0xFF);
    if (a == 0 || a == 255 || (a == 169 && b == 254))
        return 0;
    if (a == 10 || a == 127 || (a == 172 && (b & 0xF0) == 16) || (a == 192 && b == 168))
        return 1;
    return 2;
}

// Handles both a tracker's answer and a notify of peers that want to reach us. New addresses get a
// record and a connection attempt each; a refused, empty or malformed list returns early and
// leaves the requery interval as it was.
void P2PMgr::OnTrackerPeers(uint32_t length, const uint8_t* packet, uint32_t senderIp, uint16_t senderPort,
                            uint32_t roundTripMs)
{
    PeerListView list;
    if (!list.Read(packet, length, static_cast<uint32_t>(maxPeers_))) {
        g_EngineLog.Error(L"[%d.] Tracker返回非法的PEERS信息", taskId_);
        return;
    }
    // Only a tracker's answer updates the swarm totals and writes the GETPEER event; a notify
    // leaves the last totals standing.
    const bool notify = list.FromNotify();
    if (!notify) {
        serverPeers_ = list.peers;
        serverSeeds_ = list.seeds;
        Event(L"GETPEER", FormatWString(L"RES(%d)-CNT(%d)-ALLPEER(%d)-ALLSEED(%d)-IP(%ls)-PORT(%d)-COST(%d)",
                                        list.result, list.count, list.peers, list.seeds, FormatIpv4(senderIp).c_str(),
                                        senderPort, roundTripMs));
    }
    // Room for 40 digits and the terminating zero; each pass writes two digits and a zero that the
    // next pass overwrites.
    char hash[41] = {};
    for (int i = 0; i < 20; ++i)
        wsprintfA(hash + 2 * i, "%02X", list.infoHash[i]);
    g_EngineLog.Info(L"[%d.] 返回PEER hash %s, count %d, server_peer %d, server_seed %d", taskId_,
                     AnsiToWide(hash).c_str(), list.count, list.peers, list.seeds);
    if (list.result != 0) {
        g_EngineLog.Error(L"[%d.] result = %d ，Tracker没有返回PEERS信息", taskId_, list.result);
        return;
    }
    if (list.listed == 0) {
        g_EngineLog.Error(L"[%d.] 没有返回PEERS", taskId_);
        return;
    }
    uint32_t ownIp = 0;
    uint16_t ownPort = 0;
    if (env_.ownAddress)
        env_.ownAddress(&ownIp, &ownPort);
    // Entries that name no reachable peer (0.x, 224.0.0.0/3, port 0) are not in the view.
    for (const PeerListView::Usable& u : list.usable) {
        const PeerListEntry& e = u.entry;
        // The list can contain this host itself; skipping it avoids a connection to our own
        // listening port.
        if (e.ip == ownIp && e.port == ownPort)
            continue;
        PeerRecord* known = nullptr;
        for (auto& r : records_)
            if (r->SameAddress(e.ip, e.port)) {
                known = r.get();
                break;
            }
        // A known address is left alone when it comes in a tracker's answer or its handshake is
        // done. A notify for one in any other state drops the old record and its connection and
        // starts afresh as passive.
        if (known) {
            if (!notify || known->state == PEER_HANDSHAKEN)
                continue;
            g_EngineLog.Info(L"Free duplicated cid %d", known->cid);
            // A record keeps its CID after its connection closes, so the CID alone does not prove
            // a link: the connection must also point back to this record.
            if (conns_.count(known->cid) && conns_[known->cid]->record == known)
                Close(known->cid, CLOSE_RELEASE, 0);
            RemoveRecord(known);
        }
        auto record = std::make_unique<PeerRecord>();
        record->ip = e.ip;
        record->port = e.port;
        record->nat = e.nat;
        record->version = e.version;
        record->passive = notify ? 1 : 0;
        record->SetIdTail(e.tail);
        // The raw pointer is taken before the move. It stays valid when records_ grows, because
        // the vector moves the unique_ptrs and not the records they own.
        PeerRecord* r = record.get();
        records_.push_back(std::move(record));
        CID cid = g_ConnIds.Allocate(CID_KIND_PEER);
        // On failure only the connection goes. The record stays, so a later tracker answer finds
        // the address known and does not try it again; a notify does.
        if (!Connect(cid, r))
            Close(cid, CLOSE_P2PCONN, 0);
    }
    // A list of 50 or more entries selects the full-list interval, a shorter one the partial-list
    // interval, both turned from seconds into milliseconds.
    requeryMs_ = (list.listed > 49 ? GetOption(OPT_P2PFULLQRY) : GetOption(OPT_P2PPARTQRY)) * 1000;
}

// ---- Connections ----

void P2PMgr::WriteConnRecord(CID cid, const PeerRecord& record, int kind)
{
    Event(L"CIDCONN", FormatWString(L"ID(%u)-TYPE(p2p)-IP(%ls)-PORT(%d)-NAT(%d)-type(%u)", cid,
                                    FormatIpv4(record.ip).c_str(), HostPort(record.port), record.nat,
                                    static_cast<uint32_t>(kind)));
}

// Enters the connection in conns_ and ties it to the record before the link is made. It returns 0
// when no link came about and leaves the entry there for the caller to Close, which also gives
// back the CID.
int P2PMgr::Connect(CID cid, PeerRecord* record)
{
    auto conn = std::make_unique<P2PConnection>();
    conn->cid = cid;
    conn->start = Now();
    conn->meter.Reset(conn->start);
    conn->record = record;
    P2PConnection* c = conn.get();
    conns_[cid] = std::move(conn);
    record->cid = cid;

    PeerLinkSpec spec;
    spec.taskId = taskId_;
    spec.cid = cid;
    spec.ip = record->ip;
    spec.port = record->port;
    spec.nat = record->nat;
    spec.version = record->version;
    spec.passive = record->passive;
    memcpy(spec.peerId, record->peerId, sizeof spec.peerId);
    memcpy(spec.infoHash, infoHash_, sizeof spec.infoHash);
    int kind = env_.links.connect ? env_.links.connect(spec) : -1;
    // Both LINK_NONE and -1, as well as an absent connect callback, end here; the CIDCONN event is
    // written only for a link that exists.
    if (kind != LINK_TCP && kind != LINK_UTP) {
        c->kind = LINK_NONE;
        return 0;
    }
    c->kind = kind;
    WriteConnRecord(cid, *record, kind);
    return 1;
}

// Settles duplicates first, then the limit, then adopts the link. On the two refusals before
// adoption the waiting link is released by its key, as no CID exists for it yet.
int P2PMgr::OnIncomingPeer(const IncomingPeer& peer, CID* cidOut)
{
    if (cidOut)
        *cidOut = kNoCid;
    // Only looked up here. The record is removed after the tie-break below, since a connection of
    // ours that wins may still be using it.
    PeerRecord* known = nullptr;
    for (auto& r : records_)
        if (r->SameAddress(peer.ip, peer.port)) {
            known = r.get();
            break;
        }
    if (known)
        g_EngineLog.Info(L"Peer Duplicated %s %d", FormatIpv4(peer.ip).c_str(), HostPort(peer.port));
    for (auto& entry : conns_) {
        PeerRecord* r = entry.second->record;
        // The same peer may show up with another port, so the match is on the address and the last
        // 12 of the 20 id bytes, not on the port.
        if (r && r->ip == peer.ip && memcmp(r->IdTail(), peer.peerId + 8, 12) == 0) {
            // Two peers that connect to each other at the same time (a list on one side, a
            // notify on the other) would each close their own connection for the other's and
            // lose both: the one opened by the lower peer id stays, on both sides alike. A UTP
            // connection to a peer behind a symmetric NAT (4, 5) sends no SYN, only traversal
            // requests: it never reaches the peer itself, and the peer connecting in is its answer.
            bool waitsForPeer = entry.second->kind == LINK_UTP && (r->nat == 4 || r->nat == 5);
            if (!entry.second->incoming && !waitsForPeer && memcmp(g_PeerId, peer.peerId, sizeof g_PeerId) < 0) {
                g_EngineLog.Info(L"[%d.%3d] Peer %s:%d connected to us as well, kept ours", taskId_, entry.first,
                                 FormatIpv4(peer.ip).c_str(), HostPort(peer.port));
                if (env_.links.releaseIncoming)
                    env_.links.releaseIncoming(peer.key);
                return 0;
            }
            // Close erases this entry from conns_, which invalidates the loop's iterator, so the
            // loop has to end right after it.
            Close(entry.first, CLOSE_P2PCONN, kDuplicateIdError);
            break;
        }
    }
    if (known) {
        if (conns_.count(known->cid) && conns_[known->cid]->record == known)
            Close(known->cid, CLOSE_RELEASE, 0);
        RemoveRecord(known);
    }
    // A task takes no more peers than its limit, whoever starts the connection.
    if (conns_.size() >= static_cast<size_t>(maxPeers_)) {
        g_EngineLog.Info(L"[%d.] Peer limit %d, refused %s:%d", taskId_, maxPeers_, FormatIpv4(peer.ip).c_str(),
                         HostPort(peer.port));
        if (env_.links.releaseIncoming)
            env_.links.releaseIncoming(peer.key);
        return 0;
    }
    auto record = std::make_unique<PeerRecord>();
    record->ip = peer.ip;
    record->port = peer.port;
    record->nat = 7;
    record->version = static_cast<uint16_t>(peer.version);
    record->passive = 1;
    record->SetIdTail(peer.peerId + 8);
    PeerRecord* r = record.get();
    records_.push_back(std::move(record));
    CID cid = g_ConnIds.Allocate(CID_KIND_PEER);

    auto conn = std::make_unique<P2PConnection>();
    conn->cid = cid;
    conn->start = Now();
    conn->meter.Reset(conn->start);
    conn->record = r;
    conn->incoming = 1;
    conn->kind = peer.protocol == 3 ? LINK_UTP : LINK_TCP;
    // Copied now because conn is empty after the move into conns_.
    int kind = conn->kind;
    conns_[cid] = std::move(conn);
    r->cid = cid;
    PeerLinkSpec spec;
    spec.taskId = taskId_;
    spec.cid = cid;
    spec.ip = r->ip;
    spec.port = r->port;
    spec.nat = 7;
    spec.version = r->version;
    spec.passive = 1;
    memcpy(spec.peerId, r->peerId, sizeof spec.peerId);
    memcpy(spec.infoHash, infoHash_, sizeof spec.infoHash);
    // The link may have gone while it waited. Then the new connection is closed and its CID
    // released, cidOut keeps kNoCid, and the record stays in the list.
    if (!env_.links.adopt || !env_.links.adopt(peer.key, spec)) {
        Close(cid, CLOSE_P2PCONN, 0);
        g_EngineLog.Info(L"Remove cid %d ", cid);
        return 0;
    }
    WriteConnRecord(cid, *r, kind);
    ++incomingAdopted_;
    if (cidOut)
        *cidOut = cid;
    return 1;
}

// Clears the pointers in conns_ before the record is destroyed, as connections do not own it. This
// is why an open connection can have no record, and why the handlers test for null.
void P2PMgr::RemoveRecord(PeerRecord* record)
{
    for (auto& entry : conns_)
        if (entry.second->record == record)
            entry.second->record = nullptr;
    records_.erase(std::remove_if(records_.begin(), records_.end(),
                                  [record](const std::unique_ptr<PeerRecord>& r) { return r.get() == record; }),
                   records_.end());
}

// The one way out of conns_: writes the closing event, returns the CID, releases the link and
// erases the entry. An unknown CID does nothing, so closing twice is harmless. The peer's record
// is neither changed nor removed.
void P2PMgr::Close(CID cid, int reason, uint32_t error)
{
    auto it = conns_.find(cid);
    if (it == conns_.end())
        return;
    P2PConnection& c = *it->second;
    uint32_t elapsed = Now() - c.start;
    uint64_t volume = c.meter.DownTotal();
    // Average bytes per second over the connection's life, computed in 64 bits before the cast:
    // 500000 bytes in 2000 ms give 250000. A connection closed within the same tick gives 0
    // instead of dividing by zero.
    uint32_t rate = elapsed ? static_cast<uint32_t>(volume * 1000 / elapsed) : 0;
    // Has to be read before release below, which deletes the link that holds these figures.
    std::string stats = env_.links.statsText ? env_.links.statsText(cid) : std::string();
    // links is non-zero only once OnUtpStats has stored a report. That last report moves into
    // utpClosed_ as the entry leaves conns_, so UtpTotals counts each link once.
    if (c.utp.links) {
        UtpLinkStats last = c.utp;
        last.ended = 1;
        utpClosed_ += last;
    }
    Event(L"CIDCLOSE",
          FormatWString(L"ID(%u)-TYPE(p2p)-REASON(%ls)-ERRCODE(%u)-Vol(%lld)-Rate(%u)-ConnMs(%d)-BitMs(%d)-Protocol(%d)-%s",
                        cid, CloseReasonName(reason), error, static_cast<long long>(volume), rate, c.handshakeMs,
                        c.bitfieldMs, c.Protocol(), stats.c_str()));
    g_ConnIds.Release(cid);
    if (env_.links.release)
        env_.links.release(cid);
    // Comes last because c refers into this entry; callers must not use a P2PConnection pointer
    // after Close.
    conns_.erase(it);
}

// Each report replaces the one before it, so the counters are taken as running totals and not as
// increments. Setting links to 1 marks the connection as one with a report, for Close and
// UtpTotals.
int P2PMgr::OnUtpStats(CID cid, const UtpLinkStats& stats)
{
    P2PConnection* c = Conn(cid);
    if (!c || c->kind != LINK_UTP)
        return 0;
    c->utp = stats;
    c->utp.links = 1;
    return 1;
}

UtpLinkStats P2PMgr::UtpTotals() const
{
    UtpLinkStats total = utpClosed_;
    for (const auto& entry : conns_)
        if (entry.second->utp.links)
            total += entry.second->utp;
    return total;
}

// The records go first, so every pointer to them is cleared beforehand. The loop takes the first
// entry anew each time because Close erases it.
void P2PMgr::CloseAll()
{
    for (auto& entry : conns_)
        entry.second->record = nullptr;
    records_.clear();
    while (!conns_.empty())
        Close(conns_.begin()->first, CLOSE_RELEASE, 0);
}

P2PConnection* P2PMgr::Conn(CID cid)
{
    auto it = conns_.find(cid);
    return it == conns_.end() ? nullptr : it->second.get();
}

const P2PConnection* P2PMgr::Find(CID cid) const
{
    auto it = conns_.find(cid);
    return it == conns_.end() ? nullptr : it->second.get();
}

// The gate for sends that need a finished handshake: null for an unknown CID, a connection without
// a record, or a peer in any other state.
PeerRecord* P2PMgr::HandshakenPeer(CID cid)
{
    P2PConnection* c = Conn(cid);
    return c && c->record && c->record->state == PEER_HANDSHAKEN ? c->record : nullptr;
}

// ---- Events of one connection ----

int P2PMgr::OnHandshake(CID cid)
{
    P2PConnection* c = Conn(cid);
    if (!c || !c->record)
        return 0;
    // Set before SendMetaRequest, which sends nothing to a peer that is not in this state.
    c->record->state = PEER_HANDSHAKEN;
    c->handshakeMs = static_cast<int>(Now() - c->start);
    // Each handshake uses up one unit of the budget, whether or not the request could be sent.
    if (metaBudget_ > 0) {
        --metaBudget_;
        SendMetaRequest(cid);
    }
    return 1;
}

// Stores the peer's pieces and answers with "interested". Until the file size is known any length
// is accepted; after that it must be exact: 10 pieces need (10 + 7) / 8 = 2 bytes.
int P2PMgr::OnBitfield(CID cid, const uint8_t* bytes, uint32_t length)
{
    P2PConnection* c = Conn(cid);
    if (!c || !c->record)
        return 0;
    // A bit-field that does not fit the file says nothing reliable about the peer's pieces.
    if (pieceCount_ && length != (pieceCount_ + 7) / 8) {
        g_EngineLog.Info(L"[%d.%3d] bitfield of %u bytes ignored, %u pieces", taskId_, cid, length, pieceCount_);
        return 0;
    }
    c->record->bits.Assign(bytes, static_cast<int32_t>(length));
    // Clears the spare bits of the last byte (6 of 16 for 10 pieces). Left set, they would push
    // Count() past the piece count and spoil the equality test in CountSeeds.
    if (pieceCount_)
        c->record->bits.ClearFrom(pieceCount_);
    c->bitfieldMs = static_cast<int>(Now() - c->start);
    if (env_.links.sendInterested)
        env_.links.sendInterested(cid);
    return 1;
}

int P2PMgr::OnHave(CID cid, uint32_t index)
{
    P2PConnection* c = Conn(cid);
    if (!c || !c->record)
        return 0;
    if (!pieceCount_ || index >= pieceCount_)
        return 0;
    BitField& bits = c->record->bits;
    // A peer may announce single pieces without having sent a bit-field, so the field is grown to
    // hold all pieces before the bit is set.
    if (bits.Empty() || static_cast<uint32_t>(bits.Length()) * 8 < pieceCount_)
        bits.Grow(static_cast<int32_t>((pieceCount_ + 7) / 8));
    return bits.SetBit(index, 1) ? 1 : 0;
}

// Counts the bytes for the task and the connection even when the record is gone; only the per-peer
// figures need it.
int P2PMgr::OnPieceData(CID cid, uint32_t bytes)
{
    P2PConnection* c = Conn(cid);
    if (!c)
        return 0;
    uint32_t now = Now();
    meter_.Add(bytes, 1, now);
    c->meter.Add(bytes, 1, now);
    payloadReceived_ += bytes;
    if (c->record) {
        c->record->bytesReceived += bytes;
        ++c->record->piecesReceived;
        c->record->lastDataTick = now;
    }
    return 1;
}

int P2PMgr::OnPieceRequest(CID cid, uint32_t index, uint32_t begin, uint32_t length)
{
    P2PConnection* c = Conn(cid);
    if (!c)
        return 0;
    lastRequestIndex_ = index;
    ++requests_;
    // Stays 0 without a record. GetAddressClass(0) is 0, so such a request counts as not private
    // and is deferred while uploads are blocked.
    uint32_t ip = 0;
    if (c->record) {
        ip = c->record->ip;
        lastRequestIp_ = ip;
        lastRequestPort_ = c->record->port;
        ++c->record->requestsReceived;
        c->record->lastRequestedIndex = static_cast<int>(index);
        c->record->lastRequestTick = Now();
    }
    // The upload block does not apply to peers on private addresses (class 1); those are served at
    // once.
    if (env_.uploadBlocked && env_.uploadBlocked() && GetAddressClass(ip) != 1) {
        if (env_.links.deferRequest)
            env_.links.deferRequest(cid, index, begin, length);
        return 0;
    }
    return 1;
}

int P2PMgr::OnDisconnect(CID cid, uint32_t reason)
{
    P2PConnection* c = Conn(cid);
    if (!c)
        return 0;
    // The state is set first because Close frees the connection, while the record lives on and
    // shows the peer as closed.
    if (c->record)
        c->record->state = PEER_CLOSED;
    Close(cid, CLOSE_P2PCONN, reason);
    return 1;
}

int P2PMgr::CloseSeed(CID cid)
{
    P2PConnection* c = Conn(cid);
    if (!c)
        return 0;
    if (c->record)
        c->record->state = PEER_CLOSED;
    Close(cid, CLOSE_RELEASE, 0);
    return 1;
}

// ---- Sending ----

int P2PMgr::SendRequest(CID cid, uint32_t index, uint32_t begin, uint32_t end)
{
    if (!HandshakenPeer(cid) || end < begin || !env_.links.sendRequest)
        return 0;
    if (holds_ && env_.links.sendRequests) {
        held_.push_back(HeldSend{cid, false, PeerBlockRef{index, begin, end - begin}});
        return 1;
    }
    return env_.links.sendRequest(cid, index, begin, end - begin);
}

int P2PMgr::SendCancel(CID cid, uint32_t index, uint32_t begin, uint32_t end)
{
    if (!Conn(cid) || end < begin || !env_.links.sendCancel)
        return 0;
    return env_.links.sendCancel(cid, index, begin, end - begin);
}

int P2PMgr::SendUnchoke(CID cid)
{
    if (!Conn(cid) || !env_.links.sendUnchoke)
        return 0;
    return env_.links.sendUnchoke(cid);
}

int P2PMgr::SendMetaRequest(CID cid)
{
    if (!HandshakenPeer(cid) || !env_.links.sendMetaRequest)
        return 0;
    return env_.links.sendMetaRequest(cid, infoHash_);
}

int P2PMgr::SendMetaResponse(CID cid, const uint8_t* bytes, uint32_t length)
{
    if (!HandshakenPeer(cid) || !env_.links.sendMetaResponse)
        return 0;
    int sent = env_.links.sendMetaResponse(cid, bytes, length);
    // Counted whatever the link answered; only a missing handshake or callback, which returns
    // above, leaves the counters alone.
    ++metaSent_;
    metaBytesSent_ += length;
    return sent;
}

int P2PMgr::SendBitfield(CID cid, const uint8_t* bytes, uint32_t length)
{
    if (!HandshakenPeer(cid) || !env_.links.sendBitfield)
        return 0;
    return env_.links.sendBitfield(cid, bytes, length);
}

// Books the bytes on every meter first and then queues or sends, so a held piece shows in the
// speed figures before it leaves.
int P2PMgr::SendPiece(CID cid, uint32_t index, uint32_t begin, uint32_t length, const uint8_t* data)
{
    PeerRecord* r = HandshakenPeer(cid);
    if (!r)
        return 0;
    uint32_t now = Now();
    meter_.Add(length, 0, now);
    Conn(cid)->meter.Add(length, 0, now);
    r->bytesSent += length;
    pieceBytesSent_ += length;
    // A held piece is copied into heldBytes_, so the caller may reuse data on return. held_ stores
    // only lengths, so both must grow together and in the same order for FlushSends to find each
    // piece's bytes.
    if (holds_ && env_.links.sendPieces && env_.links.sendPiece && data) {
        held_.push_back(HeldSend{cid, true, PeerBlockRef{index, begin, length}});
        if (!heldBytes_)
            heldBytes_ = env_.links.takeSendBuffer && env_.links.sendHeldPieces ? env_.links.takeSendBuffer()
                                                                                : nullptr;
        if (!heldBytes_)
            heldBytes_ = std::make_shared<std::vector<uint8_t>>();
        heldBytes_->insert(heldBytes_->end(), data, data + length);
        return 1;
    }
    return env_.links.sendPiece ? env_.links.sendPiece(cid, index, begin, length, data) : 0;
}

void P2PMgr::ReleaseSends()
{
    // Only the outermost release flushes; a release without a hold is ignored and cannot drive the
    // count below zero.
    if (holds_ > 0 && --holds_ == 0)
        FlushSends();
}

// Sends the queue as runs of neighbours with the same CID and kind. Two requests to CID 3, a
// 16384-byte piece to 3 and one to 5 make three calls, the pieces at offsets 0 and 16384 of the
// buffer.
void P2PMgr::FlushSends()
{
    std::vector<HeldSend> held;
    std::shared_ptr<std::vector<uint8_t>> bytes;
    // Both queues are emptied into locals before any callback runs, so a send made from a callback
    // starts a new queue and does not disturb this loop.
    held.swap(held_);
    bytes.swap(heldBytes_);
    const bool shared = env_.links.takeSendBuffer && env_.links.sendHeldPieces;
    size_t at = 0;
    std::vector<PeerBlockRef> run;
    for (size_t i = 0; i < held.size();) {
        size_t j = i;
        size_t size = 0;
        run.clear();
        for (; j < held.size() && held[j].cid == held[i].cid && held[j].piece == held[i].piece; ++j) {
            run.push_back(held[j].block);
            if (held[j].piece)
                size += held[j].block.length;
        }
        if (!held[i].piece)
            env_.links.sendRequests(held[i].cid, run);
        else if (shared)
            env_.links.sendHeldPieces(held[i].cid, run, bytes, at, size);
        else
            env_.links.sendPieces(held[i].cid, run, bytes->data() + at, size);
        // size is 0 for a run of requests, so only pieces move the offset.
        at += size;
        i = j;
    }
    // A buffer that nobody else holds keeps its room for the next run (a fresh buffer would grow
    // from nothing); a shared one comes back through its owner once the calls holding it have run.
    if (bytes && bytes.use_count() == 1 && !heldBytes_) {
        bytes->clear();
        heldBytes_.swap(bytes);
    }
}

// Tells a peer about a piece only if it has finished its handshake, has shown which pieces it
// holds and lacks this one.
void P2PMgr::BroadcastHave(uint32_t index)
{
    for (auto& entry : conns_) {
        PeerRecord* r = entry.second->record;
        if (!r || r->state != PEER_HANDSHAKEN || r->bits.Empty() || r->bits.GetBit(index))
            continue;
        if (env_.links.sendHave)
            env_.links.sendHave(entry.first, index);
    }
}

void P2PMgr::DisconnectSeeds()
{
    if (!pieceCount_)
        return;
    for (auto& entry : conns_) {
        PeerRecord* r = entry.second->record;
        if (!r || r->state != PEER_HANDSHAKEN || r->bits.Count() < pieceCount_)
            continue;
        g_EngineLog.Info(L"[%d.%3d] Disconnect seed %s:%d", taskId_, entry.first, FormatIpv4(r->ip).c_str(),
                         HostPort(r->port));
        // Asks for the close by message instead of calling Close, which would erase from the map
        // this loop is walking.
        if (env_.postSeedClose)
            env_.postSeedClose(taskId_, entry.first);
    }
}

// ---- Figures ----

int P2PMgr::CountSeeds() const
{
    int seeds = 0;
    for (const auto& r : records_)
        if (pieceCount_ && r->bits.Count() == pieceCount_)
            ++seeds;
    return seeds;
}

// Null outputs are skipped. One reading of the clock serves all figures, so rates and averages
// refer to the same moment; averages run from the meter's start tick.
void P2PMgr::GetSpeedInfo(uint64_t* fileSize, uint32_t* connections, uint32_t* upRate, uint32_t* downRate,
                          uint32_t* upAverage, uint32_t* downAverage, uint64_t* upTotal)
{
    uint32_t now = Now();
    uint32_t elapsed = now - meter_.StartTick();
    if (fileSize)
        *fileSize = fileSize_;
    if (connections)
        *connections = static_cast<uint32_t>(conns_.size());
    if (upRate)
        *upRate = meter_.GetUpSpeed(10, now);
    if (downRate)
        *downRate = meter_.GetDownSpeed(10, now);
    if (upAverage)
        *upAverage = elapsed ? static_cast<uint32_t>(meter_.UpTotal() * 1000 / elapsed) : 0;
    if (downAverage)
        *downAverage = elapsed ? static_cast<uint32_t>(meter_.DownTotal() * 1000 / elapsed) : 0;
    if (upTotal)
        *upTotal = meter_.UpTotal();
}

std::wstring P2PMgr::GetPeerListText() const
{
    std::wstring text = L"<";
    for (const auto& r : records_) {
        // Whole percent, rounded down: 3 of 8 pieces give 300 / 8 = 37.
        uint32_t full = pieceCount_ ? r->bits.Count() * 100 / pieceCount_ : 0;
        text += FormatWString(L"%ls:%d-ID(%ls)-NAT(%d)-VER(%d)-STAT(%d)-FULL(%d%%)-DNVOL(%u)-UPVOL(%u),",
                              FormatIpv4(r->ip).c_str(), HostPort(r->port), IdText(r->peerId, 20).c_str(), r->nat,
                              r->version, r->state, full, r->bytesReceived, r->bytesSent);
    }
    return text + L">";
}

// Reads the caller's capacity at +8 and entry pointer at +16, and writes the number of records at
// +4. That number is the total, not the entries copied, so a call with a null pointer tells how
// much room is needed. Entries are 98 bytes apart.
int P2PMgr::GetPeerInfo(uint8_t* query)
{
    if (!query)
        return 1;
    uint32_t maximum = 0;
    memcpy(&maximum, query + 8, 4);
    Put32(query + 4, static_cast<uint32_t>(records_.size()));
    uint8_t* entries = nullptr;
    memcpy(&entries, query + 16, sizeof entries);
    if (!entries)
        return 1;
    size_t n = std::min<size_t>(maximum, records_.size());
    for (size_t i = 0; i < n; ++i) {
        const PeerRecord& r = *records_[i];
        uint8_t* e = entries + i * 98;
        Put32(e + 0, r.ip);
        Put16(e + 4, r.port);
        memcpy(e + 6, r.peerId, 20);
        Put32(e + 26, static_cast<uint32_t>(r.nat));
        Put32(e + 30, r.version);
        Put32(e + 34, static_cast<uint32_t>(r.state));
        const P2PConnection* c = Find(r.cid);
        uint64_t sent = 0, received = 0;
        // The record may still carry the CID of a closed connection, so the connection must point
        // back to it. Otherwise the protocol and transport bytes at +38 to +49 are not written.
        if (c && c->record == &r && env_.links.transportBytes && env_.links.transportBytes(r.cid, &sent, &received)) {
            Put32(e + 38, static_cast<uint32_t>(c->Protocol()));
            Put32(e + 42, static_cast<uint32_t>(sent));
            Put32(e + 46, static_cast<uint32_t>(received));
        }
        Put32(e + 50, r.bytesReceived);
        Put32(e + 54, static_cast<uint32_t>(r.piecesReceived));
        Put32(e + 58, r.bytesSent);
        Put32(e + 62, static_cast<uint32_t>(r.requestsReceived));
        Put32(e + 66, pieceCount_ && r.bits.Count() == pieceCount_ ? 1 : 0);
        Put32(e + 74, r.bits.Count());
        Put32(e + 78, pieceCount_);
        Put32(e + 82, r.lastDataTick);
        Put32(e + 86, r.lastRequestTick);
    }
    return 1;
}

// Fills a packed record from +4 on; the first four bytes are left to the caller. All rates use the
// same reading of the clock.
int P2PMgr::GetStat(uint8_t* s)
{
    if (!s)
        return 1;
    uint32_t now = Now();
    uint32_t conns = static_cast<uint32_t>(conns_.size());
    uint32_t seeds = static_cast<uint32_t>(CountSeeds());
    Put32(s + 4, conns);
    Put32(s + 8, seeds);
    Put32(s + 12, conns - seeds);
    Put32(s + 16, incomingAdopted_);
    Put32(s + 20, conns);
    Put32(s + 24, queries_);
    Put32(s + 28, serverPeers_);
    Put32(s + 32, serverSeeds_);
    Put32(s + 36, meter_.GetDownSpeed(6, now));
    Put32(s + 40, meter_.GetUpSpeed(6, now));
    Put32(s + 44, requests_);
    Put32(s + 48, pieceBytesSent_);
    Put32(s + 52, payloadReceived_);
    Put32(s + 56, metaSent_);
    Put32(s + 60, metaBytesSent_);
    Put32(s + 64, lastRequestIndex_);
    Put32(s + 68, lastRequestIp_);
    // The only 16-bit field; it puts the next one at +74, off a 4-byte boundary.
    Put16(s + 72, lastRequestPort_);
    Put32(s + 74, lastQueryStatTick_);
    Put32(s + 78, 0);
    Put32(s + 82, 0);
    return 1;
}
