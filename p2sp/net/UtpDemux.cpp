#include "p2sp/net/UtpDemux.h"

#include "p2sp/kernel/EngineLog.h"
#include "p2sp/kernel/TuningOptions.h"
#include "p2sp/net/UtpPacket.h"

#include <algorithm>
#include <string>

UtpDemux g_UtpDemux;

namespace
{
std::wstring Dotted(uint32_t ip)
{
    return std::to_wstring(ip >> 24) + L"." + std::to_wstring((ip >> 16) & 0xFF) + L"." +
           std::to_wstring((ip >> 8) & 0xFF) + L"." + std::to_wstring(ip & 0xFF);
}
} // namespace

uint32_t UtpDemux::Now() const { return port_.clock ? port_.clock() : 0; }

void UtpDemux::Register(UtpDemuxConnection* connection)
{
    if (connection && std::find(connections_.begin(), connections_.end(), connection) == connections_.end())
        connections_.push_back(connection);
}

int UtpDemux::Unregister(UtpDemuxConnection* connection)
{
    auto it = std::find(connections_.begin(), connections_.end(), connection);
    if (it == connections_.end())
        return 0;
    connections_.erase(it);
    for (auto in = incoming_.begin(); in != incoming_.end(); ++in) {
        if (in->connection != connection)
            continue;
        // A link's owner deletes an adopted connection; one nobody took is ours to delete, but
        // not from inside its own call.
        if (connection->Adopted())
            incoming_.erase(in);
        else
            in->ended = true;
        break;
    }
    return 1;
}

int UtpDemux::Send(const uint8_t* data, int length, uint32_t ip, uint16_t port)
{
    return port_.send ? port_.send(data, length, ip, port) : 0;
}

void UtpDemux::SendReset(uint16_t connectionId, uint16_t theirSeq, uint16_t ourSeq, uint32_t ip, uint16_t port)
{
    std::vector<uint8_t> reset = utp::BuildReset(connectionId, ourSeq, theirSeq);
    Send(reset.data(), static_cast<int>(reset.size()), ip, port);
}

namespace {

// A datagram that carries a checksum (not 0) which its bytes fail: damaged on the way.
bool Damaged(const uint8_t* data, size_t length, const utp::Header& h)
{
    return h.checksum != 0 && UtpCrc32(data + 8, length - 8) != h.checksum;
}

}  // namespace

int UtpDemux::OnPacket(const uint8_t* data, int length, uint32_t ip, uint16_t port)
{
    utp::Header h;
    if (length < 0 || !utp::ReadHeader(data, static_cast<size_t>(length), &h))
        return 0;
    if (data[0] | data[1] | data[2] | data[3])
        return 0;
    if (h.version != utp::kVersion)
        return 0;

    // A RESET is never answered with a RESET: two engines would answer each other for ever.
    if (GetOption(OPT_UTPENABLE_UP) == 0) {
        if (h.type != utp::kReset)
            SendReset(h.connectionId, h.seq, static_cast<uint16_t>(port_.random ? port_.random() : 0), ip, port);
        return 0;
    }

    if (h.type == utp::kSyn)
        return OnSyn(data, length, h.connectionId, ip, port);
    // A RESET carries no checksum; one that has a checksum and fails it is another datagram
    // damaged on the way (an acknowledgement with one bit of its type changed reads as a
    // RESET), and must not end a connection.
    if (h.type == utp::kReset && Damaged(data, size_t(length), h))
        return 0;

    // Find first, call after: the connection may leave the list from inside its handler. The
    // exact address wins over a connection that waits for its SYN answer from any port.
    UtpDemuxConnection* target = nullptr;
    UtpDemuxConnection* waiting = nullptr;
    for (UtpDemuxConnection* c : connections_) {
        if (c->RemoteIp() != ip)
            continue;
        if (h.type == utp::kReset) {
            if (c->RemotePort() == port && (h.connectionId == c->SendId() || h.connectionId == c->ReceiveId())) {
                target = c;
                break;
            }
            continue;
        }
        if (h.connectionId != c->ReceiveId())
            continue;
        if (c->RemotePort() == port) {
            target = c;
            break;
        }
        if (!waiting && c->SynSent())
            waiting = c;
    }
    if (!target)
        target = waiting;
    if (target) {
        if (h.type == utp::kReset) {
            target->OnReset();
            return 1;
        }
        return target->OnPacket(data, length, ip, port);
    }
    // A damaged datagram is dropped unanswered, like any that fails its checksum.
    if (!Damaged(data, size_t(length), h))
        OnUnknown(h.type, h.connectionId, h.seq, ip, port);
    return 0;
}

int UtpDemux::OnSyn(const uint8_t* data, int length, uint16_t id, uint32_t ip, uint16_t port)
{
    // A repeated SYN: the connection it made answers again.
    for (const Incoming& in : incoming_) {
        UtpDemuxConnection* c = in.connection;
        if (!in.ended && c->RemoteIp() == ip && c->RemotePort() == port && c->SendId() == id)
            return c->OnSyn(data, length, ip, port) ? 1 : 0;
    }
    // Incoming connections that no link has taken yet are capped; a SYN beyond the cap goes
    // unanswered, so that the peer's next SYN may find room.
    if (UnadoptedCount() >= kMaxUnadopted || !port_.makeIncoming)
        return 0;
    UtpDemuxConnection* c = port_.makeIncoming();
    if (!c)
        return 0;
    Register(c);
    incoming_.push_back(Incoming{c, Now(), false});
    if (c->OnSyn(data, length, ip, port))
        return 1;
    // Refused: deleted unanswered.
    auto it = std::find_if(incoming_.begin(), incoming_.end(), [c](const Incoming& in) { return in.connection == c; });
    if (it != incoming_.end())
        incoming_.erase(it);
    auto reg = std::find(connections_.begin(), connections_.end(), c);
    if (reg != connections_.end())
        connections_.erase(reg);
    c->Discard();
    return 0;
}

void UtpDemux::OnUnknown(uint8_t type, uint16_t id, uint16_t seq, uint32_t ip, uint16_t port)
{
    if (type == utp::kReset)
        return;
    uint32_t now = Now();
    ExpireDrops(now);
    for (DropEntry& e : drops_) {
        if (e.connectionId == id && e.ip == ip && e.port == port && e.seq == seq) {
            e.stamp = now;
            return;
        }
    }
    if (drops_.size() > kMaxDropEntries)
        return;
    g_EngineLog.Debug(L"[UTP] %s:%d seed [%5d] Drop packet , pkt_seq_nr:%d, pkt_flags:%d", Dotted(ip).c_str(),
                      port, id, seq, type);
    drops_.push_back(DropEntry{ip, port, id, seq, now});
    SendReset(id, seq, static_cast<uint16_t>(port_.random ? port_.random() : 0), ip, port);
}

void UtpDemux::ExpireDrops(uint32_t now)
{
    drops_.erase(std::remove_if(drops_.begin(), drops_.end(),
                                [now](const DropEntry& e) { return now - e.stamp >= kDropMemoryMs; }),
                 drops_.end());
}

int UtpDemux::GiveWay(uint32_t ip, uint16_t port, const uint8_t* infoHash, const uint8_t* peerId,
                      const UtpDemuxConnection* incoming)
{
    // A connection that ends leaves the list from inside its call.
    std::vector<UtpDemuxConnection*> candidates;
    for (UtpDemuxConnection* c : connections_)
        if (c != incoming && c->RemoteIp() == ip && c->RemotePort() == port && c->SynSent())
            candidates.push_back(c);
    int ended = 0;
    for (UtpDemuxConnection* c : candidates)
        if (std::find(connections_.begin(), connections_.end(), c) != connections_.end() &&
            c->GiveWay(ip, port, infoHash, peerId))
            ++ended;
    return ended;
}

int UtpDemux::CancelTraversal(uint32_t seq, uint8_t)
{
    for (UtpDemuxConnection* c : connections_)
        if (c->CancelTraversal(seq))
            return 1;
    return 0;
}

size_t UtpDemux::UnadoptedCount() const
{
    return static_cast<size_t>(std::count_if(incoming_.begin(), incoming_.end(), [](const Incoming& in) {
        return !in.ended && !in.connection->Adopted();
    }));
}

void UtpDemux::OnTimer(uint32_t now)
{
    ExpireDrops(now);
    uint32_t timeout = GetOption(OPT_UTPTIMEOUT);
    std::vector<UtpDemuxConnection*> doomed;
    for (auto it = incoming_.begin(); it != incoming_.end();) {
        UtpDemuxConnection* c = it->connection;
        // An adopted one stays only to recognise a repeated SYN until it unregisters.
        if (it->ended || (!c->Adopted() && now - it->created >= timeout)) {
            doomed.push_back(c);
            it = incoming_.erase(it);
        } else {
            ++it;
        }
    }
    for (UtpDemuxConnection* c : doomed) {
        auto reg = std::find(connections_.begin(), connections_.end(), c);
        if (reg != connections_.end())
            connections_.erase(reg);
        c->Discard();
    }
}

void UtpDemux::Clear()
{
    connections_.clear();
    incoming_.clear();
    drops_.clear();
}
