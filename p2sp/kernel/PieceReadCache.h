// The whole pieces a seeding task has read for its peers' requests, bounded in bytes.
// A peer asks for a piece in blocks of 16 KiB, one request after the other: the first request
// of a piece has the whole piece read from disk at once, the requests that come while that read
// is under way wait for it, and later ones are answered from memory. Pure bookkeeping: the
// caller reads and sends. Used on TaskScheduler only.
#pragma once

#include "p2sp/kernel/ConnIdRegistry.h"

#include <cstddef>
#include <cstdint>
#include <list>
#include <vector>

struct PieceBlockRequest
{
    CID cid;
    uint32_t index, begin, length;
};

class PieceReadCache
{
public:
    // Four pieces of the largest size.
    static constexpr size_t kDefaultBudget = 4 * 524288;

    enum Answer
    {
        kServe,   // the piece is here: *bytes is its first byte (valid until the next change)
        kWait,    // the piece's read is under way: the request waits for it
        kRead,    // the request waits, and the caller reads the whole piece now
        kBypass,  // no room (every piece held has a read under way): read the block alone
    };

    explicit PieceReadCache(size_t budget = kDefaultBudget) : budget_(budget) {}

    // A request inside a piece of pieceSize bytes (begin + length <= pieceSize).
    Answer Add(const PieceBlockRequest& request, uint32_t pieceSize, const uint8_t** bytes);
    // The read of a whole piece ended: with its bytes (length = the piece's size), which are
    // kept, or failed (bytes null), when the piece is forgotten. Returns the requests that
    // waited for it, in their order.
    std::vector<PieceBlockRequest> Filled(uint32_t index, const uint8_t* bytes, uint32_t length);

    size_t Bytes() const { return used_; }
    size_t Pieces() const { return entries_.size(); }

private:
    struct Entry
    {
        uint32_t index;
        uint32_t size;
        bool reading;
        std::vector<uint8_t> bytes;
        std::vector<PieceBlockRequest> waiting;
    };

    std::list<Entry>::iterator Find(uint32_t index);
    // Drops pieces held in memory, least recently used first, until size more bytes fit.
    bool MakeRoom(size_t size);

    size_t budget_;
    size_t used_ = 0;
    // The bytes of the last piece dropped, kept for the next piece read: a piece's worth of
    // fresh memory per read would be mapped, faulted in and unmapped every time.
    std::vector<uint8_t> spare_;
    std::list<Entry> entries_;  // most recently used first
};
