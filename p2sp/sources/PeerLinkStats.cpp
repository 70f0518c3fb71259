/*
 * Keeps a copy of each link's figures in one map by CID, behind one lock, so readers never touch a
 * link. Publishing gathers the figures from the link and stores them with the tick of the write;
 * the read methods copy them out through Get. An entry stays until Forget removes it.
 */
#include "p2sp/sources/PeerLinkStats.h"

#include "p2sp/sources/PeerLink.h"

#include <windows.h>

#include <map>

namespace {

struct Slot
{
    PeerLinkStats::Entry entry;
    uint32_t tick = 0;
};

struct Board
{
    Board() { InitializeCriticalSection(&lock); }
    CRITICAL_SECTION lock;
    std::map<CID, Slot> slots;
};

Board& TheBoard()
{
    static Board* board = new Board();  // outlives every thread that may still read it
    return *board;
}

class Locked
{
public:
    Locked() : board_(TheBoard()) { EnterCriticalSection(&board_.lock); }
    ~Locked() { LeaveCriticalSection(&board_.lock); }
    Board* operator->() { return &board_; }

private:
    Board& board_;
};

}  // namespace

void PeerLinkStats::Publish(const PeerLink& link, bool force)
{
    if (link.GetCid() == 0 || !link.GetTransport())
        return;
    uint32_t now = GetTickCount();
    // The early check spares an unforced call from gathering figures it would throw away. Its lock
    // ends with this block, so the link is read without it, and the store below can pass force as
    // true.
    if (!force) {
        Locked board;
        auto it = board->slots.find(link.GetCid());
        if (it != board->slots.end() && now - it->second.tick < kRefreshMs)
            return;
    }
    Entry e;
    e.sent = link.GetSentBytes();
    e.received = link.GetReceivedBytes();
    e.protocol = link.GetProtocol();
    e.text = link.GetStatsText();
    Publish(link.GetCid(), e, now, true);
}

void PeerLinkStats::Publish(CID cid, const Entry& entry, uint32_t now, bool force)
{
    Locked board;
    auto it = board->slots.find(cid);
    // Unsigned subtraction survives the wrap of the tick count: from 0xFFFFFFF0 to 0x10 is 32 ms,
    // still too young.
    if (!force && it != board->slots.end() && now - it->second.tick < kRefreshMs)
        return;
    Slot& slot = board->slots[cid];
    slot.entry = entry;
    slot.tick = now;
}

void PeerLinkStats::Forget(CID cid)
{
    Locked board;
    board->slots.erase(cid);
}

bool PeerLinkStats::Get(CID cid, Entry* entry)
{
    Locked board;
    auto it = board->slots.find(cid);
    if (it == board->slots.end())
        return false;
    // A null entry only asks whether the CID is known.
    if (entry)
        *entry = it->second.entry;
    return true;
}

bool PeerLinkStats::Read(CID cid, uint64_t* sent, uint64_t* received)
{
    Entry e;
    if (!Get(cid, &e))
        return false;
    if (sent)
        *sent = e.sent;
    if (received)
        *received = e.received;
    return true;
}

std::string PeerLinkStats::Text(CID cid)
{
    Entry e;
    return Get(cid, &e) ? e.text : std::string();
}

size_t PeerLinkStats::Count()
{
    Locked board;
    return board->slots.size();
}
