/*
 * Decides for each block request whether it is answered from memory, waits for a running read or
 * goes to the disk alone, and keeps the held bytes within the budget. Add counts a new piece's
 * size before its read starts, and the caller must end that read with Filled, which hands back the
 * waiting requests. An entry under read is never evicted, so its share of the budget stays taken
 * until then.
 */
#include "p2sp/kernel/PieceReadCache.h"

std::list<PieceReadCache::Entry>::iterator PieceReadCache::Find(uint32_t index)
{
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
        if (it->index == index)
            return it;
    return entries_.end();
}

bool PieceReadCache::MakeRoom(size_t size)
{
    if (size > budget_)
        return false;
    // Walks from the least recently used end: with the default 2 MiB and four pieces of 512 KiB
    // held, a fifth drops one.
    for (auto it = entries_.end(); used_ + size > budget_ && it != entries_.begin();) {
        --it;
        if (it->reading)
            continue;
        used_ -= it->size;
        if (it->bytes.capacity() > spare_.capacity())
            spare_.swap(it->bytes);
        it = entries_.erase(it);
    }
    return used_ + size <= budget_;
}

PieceReadCache::Answer PieceReadCache::Add(const PieceBlockRequest& request, uint32_t pieceSize,
                                           const uint8_t** bytes)
{
    auto it = Find(request.index);
    if (it != entries_.end() && it->size != pieceSize) {
        // Not the piece it was: forget it unless a read is under way.
        if (it->reading)
            return kBypass;
        used_ -= it->size;
        entries_.erase(it);
        it = entries_.end();
    }
    if (it != entries_.end()) {
        entries_.splice(entries_.begin(), entries_, it);
        if (it->reading) {
            it->waiting.push_back(request);
            return kWait;
        }
        if (bytes)
            *bytes = it->bytes.data();
        return kServe;
    }
    if (!MakeRoom(pieceSize))
        return kBypass;
    entries_.push_front(Entry{request.index, pieceSize, true, {}, {request}});
    used_ += pieceSize;
    return kRead;
}

std::vector<PieceBlockRequest> PieceReadCache::Filled(uint32_t index, const uint8_t* bytes, uint32_t length)
{
    std::vector<PieceBlockRequest> waiting;
    auto it = Find(index);
    if (it == entries_.end() || !it->reading)
        return waiting;
    waiting.swap(it->waiting);
    if (!bytes || length != it->size) {
        used_ -= it->size;
        entries_.erase(it);
        return waiting;
    }
    // Reuses the dropped piece's buffer, so assign allocates nothing when its capacity suffices.
    it->bytes.swap(spare_);
    spare_.clear();
    it->bytes.assign(bytes, bytes + length);
    it->reading = false;
    return waiting;
}
