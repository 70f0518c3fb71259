/*
 * Holds the links in two maps, adopted or opened ones by CID and incoming ones by key, and changes
 * both only in calls run on the network thread. A command copies its arguments into a closure, Run
 * posts it, and the link is looked up only when the closure runs. An accepted handshake enters
 * through TakeIncoming, which stores the link and announces its key; Adopt then moves it under a
 * CID, or ReleaseIncoming ends it. The list of spare send buffers is used by several threads and
 * has its own mutex.
 */
#include "p2sp/sources/PeerLinkTable.h"

#include "p2sp/kernel/EngineHelpers.h"
#include "p2sp/kernel/EngineLog.h"
#include "p2sp/kernel/KernelMsg.h"
#include "p2sp/net/AsyncNetwork.h"
#include "p2sp/net/TcpConnection.h"
#include "p2sp/sources/PeerLink.h"
#include "p2sp/sources/PeerLinkStats.h"

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace {

using Table = std::map<CID, std::unique_ptr<PeerLink>>;
using Waiting = std::map<uint64_t, std::unique_ptr<PeerLink>>;

// Touched on the network thread only.
Table& Live()
{
    static Table table;
    return table;
}

Waiting& Incoming()
{
    static Waiting waiting;
    return waiting;
}

// Counts up for each accepted handshake, so a late Adopt or ReleaseIncoming cannot hit a newer
// link by an old key.
uint64_t g_nextKey = 1;

PeerLinkEvents* TakeIncoming(PeerTransport* transport, uint32_t ip, uint16_t port, const uint8_t* handshake)
{
    PeerHandshake h;
    // Refuses a handshake with a wrong first byte or protocol name, and one that carries our own
    // peer id, which means the engine has connected to itself.
    if (!ParsePeerHandshake(handshake, &h) || !h.nameMatches ||
        memcmp(h.peerId, g_PeerId, sizeof g_PeerId) == 0) {
        g_EngineLog.Info(L"incoming peer %s:%d refused", FormatIpv4(ip).c_str(), int(ntohs(port)));
        return nullptr;
    }
    std::unique_ptr<PeerLink> link(new PeerLink());
    link->SetPeer(ip, port, PeerLink::kIncomingNatFlag, h.version, h.peerId);
    link->SetTask(0, 0, h.infoHash);
    link->SetTransport(transport);
    link->SetPassive(true);
    uint64_t key = g_nextKey++;
    PeerLinkFacts facts = link->Facts();
    PeerLinkPost m{0, KMSG_INCOMING_PEER, key, 0, 0, 0, {}, {}};
    // The facts travel as the raw bytes of the struct, so whoever reads the message needs the same
    // PeerLinkFacts layout.
    m.data.assign(reinterpret_cast<const uint8_t*>(&facts), reinterpret_cast<const uint8_t*>(&facts) + sizeof facts);
    m.data2.assign(h.infoHash, h.infoHash + 20);
    PeerLink* raw = link.get();
    // Stored before the message goes out, so the key can already be found when the receiver acts
    // on it. The raw pointer stays valid after the move because the map now owns the same object.
    Incoming()[key] = std::move(link);
    PeerLink::Deliver(m);
    return raw;
}

void EnsureInstalled()
{
    // A plain flag without a lock is enough because posted calls run on the network thread;
    // Install must be called there too.
    static bool hooked = false;
    if (!hooked) {
        g_AsyncNetwork.AddStopHook(&PeerLinkTable::CloseAll);
        SetIncomingPeerHandler(&TakeIncoming);
        hooked = true;
    }
}

// Puts the installation before the call itself, so the first command of any kind sets up the stop
// hook and the incoming handler. A result of 0 means that nothing was posted.
int Run(std::function<void()> call)
{
    return g_AsyncNetwork.PostCall([call = std::move(call)] {
        EnsureInstalled();
        call();
    });
}

// Runs fn with the link of the CID on the network thread; the task side's view of the link's
// counters follows.
int WithLink(CID cid, std::function<void(PeerLink&)> fn)
{
    return Run([cid, fn = std::move(fn)] {
        if (PeerLink* link = PeerLinkTable::Find(cid))
            fn(*link);
        // Looked up again because fn may have led to the link's removal, and the first pointer
        // would then dangle.
        if (PeerLink* link = PeerLinkTable::Find(cid))
            PeerLinkStats::Publish(*link, false);
    });
}

// The kept send buffers. Never destroyed: a buffer may come back while the process ends.
struct SendBufferList
{
    std::mutex lock;
    std::vector<std::vector<uint8_t>*> kept;
};

SendBufferList& SendBuffers()
{
    static SendBufferList* list = new SendBufferList();
    return *list;
}

// The deleter of the pointers from TakeSendBuffer, run by whichever thread lets go last. Clearing
// drops the contents but keeps the capacity, which is the point of reuse. A buffer that has grown
// past the limit, or finds the list full, is deleted.
void GiveBackSendBuffer(std::vector<uint8_t>* buffer)
{
    if (buffer->capacity() <= PeerLinkTable::kKeptSendBufferBytes) {
        buffer->clear();
        SendBufferList& list = SendBuffers();
        std::lock_guard<std::mutex> hold(list.lock);
        if (list.kept.size() < PeerLinkTable::kKeptSendBuffers) {
            list.kept.push_back(buffer);
            return;
        }
    }
    delete buffer;
}

// Takes ownership, so the link is deleted on return, after its transport has been released. A null
// link is accepted.
void Drop(std::unique_ptr<PeerLink> link)
{
    if (link)
        link->ReleaseTransport();
}

}  // namespace

int PeerLinkTable::Open(const PeerOpenRequest& q)
{
    int kind = PeerLink::ChooseKind(q.natFlag, q.version);
    if (kind == PeerLink::kKindNone)
        return PeerLink::kKindNone;
    // The request is captured by value, since the caller's copy may be gone when the call runs.
    int posted = Run([q] {
        auto it = Live().find(q.cid);
        if (it != Live().end()) {
            // A CID has one link at most: an older one is closed before the new one takes its
            // place.
            Drop(std::move(it->second));
            Live().erase(it);
        }
        std::unique_ptr<PeerLink> link(new PeerLink());
        link->SetPeer(q.ip, q.port, q.natFlag, q.version, q.hasPeerId ? q.peerId : nullptr);
        link->SetTask(q.taskId, q.cid, q.infoHash);
        link->SetPassive(q.passive);
        PeerLink& l = *link;
        // The link is in the table before Connect runs, so a lookup by CID during the connect
        // finds it. The reference l stays good, as moving the pointer does not move the link.
        Live()[q.cid] = std::move(link);
        // Clears what an earlier link under this CID left, so its counters are not read as those
        // of the new one.
        PeerLinkStats::Forget(q.cid);
        // The caller gets only the kind as its answer, so a connect that fails at once is reported
        // through OnDisconnect like a later loss.
        if (!l.Connect())
            l.OnDisconnect(TcpConnection::kErrConnect, 0);
        else
            PeerLinkStats::Publish(l, true);
    });
    // Without a network thread no connection can be made: the caller closes the CID at once.
    return posted ? kind : -1;
}

int PeerLinkTable::SendHandshake(CID cid, const uint8_t* infoHash)
{
    // Copied now because the closure runs after this method may have returned; infoHash must point
    // at 20 readable bytes.
    std::vector<uint8_t> hash(infoHash, infoHash + 20);
    return WithLink(cid, [hash](PeerLink& l) { l.SendHandshake(hash.data()); });
}

int PeerLinkTable::SendBitfield(CID cid, const uint8_t* bytes, size_t length)
{
    std::vector<uint8_t> b(bytes, bytes + length);
    return WithLink(cid, [b](PeerLink& l) { l.SendBitfield(b.data(), b.size()); });
}

int PeerLinkTable::SendHave(CID cid, uint32_t index)
{
    return WithLink(cid, [index](PeerLink& l) { l.SendHave(index); });
}

int PeerLinkTable::SendRequest(CID cid, uint32_t index, uint32_t begin, uint32_t length)
{
    return WithLink(cid, [=](PeerLink& l) { l.SendRequest(index, begin, length); });
}

int PeerLinkTable::SendPiece(CID cid, uint32_t index, uint32_t begin, uint32_t length, const uint8_t* data)
{
    // Held by a shared pointer so that copying the closure does not copy the data again.
    auto bytes = std::make_shared<std::vector<uint8_t>>(data, data + length);
    return WithLink(cid, [=](PeerLink& l) { l.SendPiece(index, begin, length, bytes->data()); });
}

int PeerLinkTable::SendRequests(CID cid, const std::vector<PeerBlockRef>& blocks)
{
    return WithLink(cid, [blocks](PeerLink& l) {
        for (const PeerBlockRef& b : blocks)
            l.SendRequest(b.index, b.begin, b.length);
    });
}

std::shared_ptr<std::vector<uint8_t>> PeerLinkTable::TakeSendBuffer()
{
    std::vector<uint8_t>* buffer = nullptr;
    {
        SendBufferList& list = SendBuffers();
        std::lock_guard<std::mutex> hold(list.lock);
        if (!list.kept.empty()) {
            // Takes the buffer given back last; with none kept, a new one is made below, so the
            // caller never waits for one.
            buffer = list.kept.back();
            list.kept.pop_back();
        }
    }
    if (!buffer)
        buffer = new std::vector<uint8_t>();
    return std::shared_ptr<std::vector<uint8_t>>(buffer, &GiveBackSendBuffer);
}

size_t PeerLinkTable::KeptSendBuffers()
{
    SendBufferList& list = SendBuffers();
    std::lock_guard<std::mutex> hold(list.lock);
    return list.kept.size();
}

int PeerLinkTable::SendPieces(CID cid, const std::vector<PeerBlockRef>& blocks, const uint8_t* bytes, size_t size)
{
    std::shared_ptr<std::vector<uint8_t>> buffer = TakeSendBuffer();
    // The one copy of this overload: the caller's bytes are free again on return, and the parts
    // share the buffer.
    buffer->assign(bytes, bytes + size);
    return SendPieces(cid, blocks, std::move(buffer), 0, size);
}

int PeerLinkTable::SendPieces(CID cid, const std::vector<PeerBlockRef>& blocks,
                              std::shared_ptr<const std::vector<uint8_t>> buffer, size_t at, size_t size)
{
    // Posted in parts of at most 256 KiB of blocks, all of them reading the one shared buffer
    // (no copy); the parts join the same batch of calls, so they still leave in one send run.
    constexpr size_t kPart = 0x40000;
    if (!buffer || at > buffer->size())
        return 0;
    // Cuts size to what the buffer holds after at: with 150 bytes, at 100 and size 80, 50 remain.
    // The check above keeps the subtraction from wrapping.
    if (size > buffer->size() - at)
        size = buffer->size() - at;
    const size_t end = at + size;
    // With no blocks or no bytes nothing is posted and the answer is still 1.
    int posted = 1;
    for (size_t i = 0; i < blocks.size() && at < end;) {
        std::vector<PeerBlockRef> part;
        size_t partBytes = 0;
        // An empty part takes its first block whatever its length, so a block above kPart goes
        // alone and the loop moves on. With blocks of 16 KiB, 16 fill a part exactly, and 20
        // blocks make parts of 16 and 4.
        for (; i < blocks.size() && (part.empty() || partBytes + blocks[i].length <= kPart); ++i) {
            part.push_back(blocks[i]);
            partBytes += blocks[i].length;
        }
        // The block lengths may add up to more than the bytes left; the range then ends at end,
        // which also ends the outer loop.
        if (partBytes > end - at)
            partBytes = end - at;
        const size_t from = at;
        const size_t until = at + partBytes;
        at = until;
        // WithLink stands left of the &&, so later parts are posted even after one has failed; the
        // result is 1 only if every post succeeded.
        posted = WithLink(cid, [part, buffer, from, until](PeerLink& l) {
            size_t next = from;
            for (const PeerBlockRef& b : part) {
                // A block whose bytes are not all there is not sent, nor are those after it in the
                // part. With 20 KiB left for two blocks of 16 KiB, the first goes out and the
                // second finds only 4 KiB.
                if (b.length > until - next)
                    break;
                l.SendPiece(b.index, b.begin, b.length, buffer->data() + next);
                next += b.length;
            }
        }) && posted;
    }
    return posted;
}

int PeerLinkTable::SendCancel(CID cid, uint32_t index, uint32_t begin, uint32_t length)
{
    return WithLink(cid, [=](PeerLink& l) { l.SendCancel(index, begin, length); });
}

int PeerLinkTable::SendInterested(CID cid)
{
    return WithLink(cid, [](PeerLink& l) { l.SendInterested(); });
}

int PeerLinkTable::SendUnchoke(CID cid)
{
    return WithLink(cid, [](PeerLink& l) { l.SendUnchoke(); });
}

int PeerLinkTable::SendMetaRequest(CID cid, const uint8_t* infoHash)
{
    std::vector<uint8_t> hash(infoHash, infoHash + 20);
    return WithLink(cid, [hash](PeerLink& l) { l.SendMetaRequest(hash.data()); });
}

int PeerLinkTable::SendMetaResponse(CID cid, const uint8_t* bytes, size_t length)
{
    auto b = std::make_shared<std::vector<uint8_t>>(bytes, bytes + length);
    return WithLink(cid, [b](PeerLink& l) { l.SendMetaResponse(b->data(), b->size()); });
}

int PeerLinkTable::DeferRequest(CID cid, uint32_t index, uint32_t begin, uint32_t length)
{
    return WithLink(cid, [=](PeerLink& l) { l.DeferRequest(index, begin, length); });
}

int PeerLinkTable::Adopt(uint64_t key, uint32_t taskId, CID cid)
{
    return Run([=] {
        auto it = Incoming().find(key);
        // The key may be used up already, by an earlier Adopt, a ReleaseIncoming or CloseAll; then
        // nothing happens.
        if (it == Incoming().end())
            return;
        std::unique_ptr<PeerLink> link = std::move(it->second);
        Incoming().erase(it);
        auto old = Live().find(cid);
        if (old != Live().end()) {
            Drop(std::move(old->second));
            Live().erase(old);
        }
        // No info hash is passed: the link got the one from its handshake in TakeIncoming.
        link->SetTask(taskId, cid, nullptr);
        PeerLink& l = *link;
        Live()[cid] = std::move(link);
        PeerLinkStats::Publish(l, true);
        // The peer may have gone while the link waited for a task. The task then hears of the loss
        // with the reason the link kept, instead of a connection.
        if (l.GetState() == PeerLink::kStateDisconnected)
            l.OnDisconnect(l.GetDisconnectReason(), 0);
        else
            l.OnConnected();
    });
}

int PeerLinkTable::Release(CID cid)
{
    return Run([cid] {
        auto it = Live().find(cid);
        if (it == Live().end())
            return;
        std::unique_ptr<PeerLink> link = std::move(it->second);
        // Out of the table before the transport is released, so a lookup made meanwhile no longer
        // finds the link.
        Live().erase(it);
        Drop(std::move(link));
        // Comes after the release, so figures published while closing are removed as well.
        PeerLinkStats::Forget(cid);
    });
}

int PeerLinkTable::ReleaseIncoming(uint64_t key)
{
    return Run([key] {
        auto it = Incoming().find(key);
        if (it == Incoming().end())
            return;
        std::unique_ptr<PeerLink> link = std::move(it->second);
        Incoming().erase(it);
        Drop(std::move(link));
    });
}

void PeerLinkTable::Install() { EnsureInstalled(); }

PeerLink* PeerLinkTable::Find(CID cid)
{
    auto it = Live().find(cid);
    return it == Live().end() ? nullptr : it->second.get();
}

PeerLink* PeerLinkTable::FindIncoming(uint64_t key)
{
    auto it = Incoming().find(key);
    return it == Incoming().end() ? nullptr : it->second.get();
}

size_t PeerLinkTable::Count() { return Live().size(); }
size_t PeerLinkTable::IncomingCount() { return Incoming().size(); }

// Runs as the network's stop hook. Both maps are swapped into locals first, so the loops walk maps
// that nothing else can change, even if closing a link reaches back into the table.
void PeerLinkTable::CloseAll()
{
    Table live;
    live.swap(Live());
    for (auto& entry : live) {
        Drop(std::move(entry.second));
        PeerLinkStats::Forget(entry.first);
    }
    Waiting waiting;
    waiting.swap(Incoming());
    for (auto& entry : waiting)
        Drop(std::move(entry.second));
}
