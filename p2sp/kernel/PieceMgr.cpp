/*
 * Shares out one download between HTTP connections, which get byte ranges, and peers, which get
 * single 16 KiB blocks, and records what arrives. The shared state is blocks_, one mark per block:
 * 0 is free, -1 is done, any other value is the CID it was last handed to. A connection is
 * registered first, then asks for work through AllocRange or AllocSlice and reports data through
 * WriteRange or WriteSlice, which move the request's cursor and turn finished blocks to -1. The
 * size must be set before peers can be served or data recorded. OnPieceFailed reopens a piece and
 * excludes its blocks for the addresses that supplied them, so the next allocation looks
 * elsewhere. Return value 0 goes with a reason in error_ in most paths, and PIECE_FINISHED there
 * is a success.
 */
#include "p2sp/kernel/PieceMgr.h"

#include "p2sp/kernel/EngineHelpers.h"
#include "p2sp/kernel/EngineLog.h"
#include "p2sp/kernel/TorrentInfo.h"

#include <algorithm>
#include <new>

// Shared by every PieceMgr, so Reset leaves it alone. Commit adds HTTP blocks here even when they
// prove duplicates; WriteSlice adds a peer's slice once it is complete.
EngineByteTotals g_EngineBytes;

namespace {

template <typename T>
bool Contains(const std::vector<T>& list, T value)
{
    return std::find(list.begin(), list.end(), value) != list.end();
}

template <typename T>
void AddOnce(std::vector<T>& list, T value)
{
    if (!Contains(list, value))
        list.push_back(value);
}

}  // namespace

// ---- Geometry ----

PieceGeometry PieceGeometry::For(uint64_t length)
{
    // Counts round up so that a short tail gets its own piece, block and bitfield byte. With
    // 16384-byte blocks a length of 40000 gives (40000 + 16383) / 16384 = 3 blocks; 10 pieces need
    // (10 + 7) / 8 = 2 bitfield bytes.
    PieceGeometry g;
    g.length = length;
    // Length 0 still gets a piece of one block, so the divisions by pieceLength and blocksPerPiece
    // here and in other methods have a nonzero divisor while the size is unknown. All counts come
    // out as 0.
    g.pieceLength = length ? GetPieceLength(length) : kPieceBlockSize;
    g.pieceCount = static_cast<uint32_t>((length + g.pieceLength - 1) / g.pieceLength);
    g.blocksPerPiece = g.pieceLength / kPieceBlockSize;
    g.blockCount = static_cast<uint32_t>((length + kPieceBlockSize - 1) / kPieceBlockSize);
    g.pieceBytes = (g.pieceCount + 7) / 8;
    g.blockBytes = (g.blockCount + 7) / 8;
    return g;
}

// The last piece may be shorter than pieceLength; a piece number past the end gives 0 rather than
// an error.
uint32_t PieceGeometry::PieceSize(uint32_t piece) const
{
    // Widened before the multiplication, because a byte position can exceed 32 bits.
    uint64_t begin = uint64_t(piece) * pieceLength;
    if (piece >= pieceCount || begin >= length)
        return 0;
    return static_cast<uint32_t>(std::min<uint64_t>(pieceLength, length - begin));
}

// Same rule as PieceSize, for blocks: with a length of 40000, blocks 0 and 1 have 16384 bytes,
// block 2 has 40000 - 32768 = 7232, and block 3 gives 0.
uint32_t PieceGeometry::BlockSize(uint32_t block) const
{
    uint64_t begin = uint64_t(block) << kPieceBlockShift;
    if (block >= blockCount || begin >= length)
        return 0;
    return static_cast<uint32_t>(std::min<uint64_t>(kPieceBlockSize, length - begin));
}

bool PieceSource::IsExcluded(uint32_t block) const { return excluded.Contains(block); }
bool PieceSource::IsGiven(uint32_t block) const { return given.Contains(block); }

// Returns the numbers in ascending order. bits &= bits - 1 clears the lowest set bit, so the
// middle loop runs once per member; bit 3 of word 1 comes out as 1 * 64 + 3 = 67.
std::vector<uint32_t> BlockSet::Members() const
{
    std::vector<uint32_t> out;
    for (size_t w = 0; w < words_.size(); ++w)
        for (uint64_t bits = words_[w]; bits; bits &= bits - 1) {
            uint32_t bit = 0;
            while (!(bits >> bit & 1))
                ++bit;
            out.push_back(static_cast<uint32_t>(w * 64 + bit));
        }
    return out;
}

// Clears the lowest set bit until the word is 0, so the inner loop runs once per set bit: binary
// 1011 takes three rounds.
size_t BlockSet::Count() const
{
    size_t n = 0;
    for (uint64_t word : words_)
        for (uint64_t bits = word; bits; bits &= bits - 1)
            ++n;
    return n;
}

// ---- Set-up and owners ----

PieceMgr::PieceMgr(uint32_t taskId, Clock clock) : taskId_(taskId), clock_(std::move(clock)) { Reset(); }

PieceMgr::~PieceMgr() = default;

// Milliseconds that wrap to 0 after about 49.7 days. Ages must therefore be taken as the unsigned
// difference now - tick, which stays right across the wrap; comparing two ticks directly does not.
uint32_t PieceMgr::DefaultNow() { return GetTickCount(); }

// Goes back to the state in which the size is unknown. Connections are dropped without
// KeepPartial, since the block map their leftovers refer to goes as well.
void PieceMgr::Reset()
{
    error_ = PIECE_OK;
    length_ = restored_ = errorBytes_ = 0;
    httpDup_ = peerDup_ = peerBytes_ = httpBytes_ = 0;
    for (int i = 0; i < 3; ++i)
        peerData_[i] = peerDupBy_[i] = 0;
    locked_ = false;
    exhausted_ = false;
    torrent_.reset();
    // The zero-length geometry still has usable divisors, unlike a zeroed struct.
    geometry_ = PieceGeometry::For(0);
    verified_.Clear();
    httpOwners_ = peerOwners_ = 0;
    highestOpen_ = windowStart_ = 0;
    httpMinRun_ = 2;
    peerWindow_ = 2;
    blocks_.clear();
    owners_.clear();
    failed_.clear();
    failCount_.clear();
    partial_.clear();
}

// The size can be set once; a second call fails even with the same value until Reset. Connections
// may already exist by then, so their geometry is brought up to date, and an HTTP range handed out
// with an open end is closed here.
int PieceMgr::SetFileSize(uint64_t length)
{
    if (length == 0)
        return Fail(PIECE_NO_SIZE);
    if (length_ != 0)
        return Fail(PIECE_SIZE_SET);
    PieceGeometry g = PieceGeometry::For(length);
    BitField verified;
    // Both allocations come before length_ changes. If one fails, the object still counts as
    // having no size and the call can be repeated.
    if (!verified.Grow(static_cast<int32_t>(g.pieceBytes)))
        return Fail(PIECE_NO_MEMORY);
    try {
        blocks_.assign(g.blockCount, 0);
    } catch (const std::bad_alloc&) {
        return Fail(PIECE_NO_MEMORY);
    }
    length_ = length;
    geometry_ = g;
    verified_ = std::move(verified);
    // FindSlice searches downwards from this block, so it starts at the last one.
    highestOpen_ = static_cast<int32_t>(g.blockCount) - 1;
    for (auto& entry : owners_) {
        PieceOwner& owner = *entry.second;
        owner.geometry = g;
        if (owner.kind != OWNER_HTTP || owner.requests.empty())
            continue;
        PieceRequest& first = owner.requests.front();
        if (first.end != kUnknownRangeEnd)
            continue;
        first.end = length;
        // The open range now covers the file from its cursor on, so these blocks are marked as
        // held; otherwise the next AllocRange would see them as free and hand them out whole
        // instead of splitting the run.
        for (uint64_t b = first.cursor >> kPieceBlockShift; b < g.blockCount; ++b)
            if (blocks_[b] != -1)
                blocks_[b] = static_cast<int32_t>(owner.cid);
    }
    return 1;
}

// Registers a connection of either kind and refuses a CID already in use. As marks in blocks_, 0
// means free and -1 means done, so a CID with either value could not be told from them.
int PieceMgr::NewOwner(CID cid, uint32_t ip, uint16_t port, int32_t kind)
{
    if (owners_.count(cid))
        return Fail(PIECE_OWNER_STATE);
    std::unique_ptr<PieceOwner> owner(new (std::nothrow) PieceOwner());
    if (!owner)
        return Fail(PIECE_NO_MEMORY);
    owner->geometry = geometry_;
    owner->cid = cid;
    owner->ip = ip;
    owner->port = port;
    owner->kind = kind;
    owner->createdTick = Now();
    owners_[cid] = std::move(owner);
    // These counters must follow owners_ exactly: UpdateHighestOpen scales its window by
    // peerOwners_. ReleaseCid and ReleaseAll undo them.
    if (kind == OWNER_PEER)
        ++peerOwners_;
    else
        ++httpOwners_;
    return 1;
}

int PieceMgr::InitCid(CID cid, uint32_t ip, uint16_t port) { return NewOwner(cid, ip, port, OWNER_HTTP); }

// A peer may be registered without a bitfield and send it later through SetOwnerBitfield, or piece
// by piece through SetOwnerHave.
int PieceMgr::InitPeerCid(CID cid, uint32_t ip, uint16_t port, const uint8_t* bits, int32_t length,
                          int32_t transport, int32_t version)
{
    if (!NewOwner(cid, ip, port, OWNER_PEER))
        return 0;
    PieceOwner& owner = *owners_[cid];
    owner.transport = transport;
    owner.version = version;
    // Stray bits behind the last piece would raise Count(), which is compared with pieceCount to
    // recognise a peer that has the whole file.
    if (bits && length > 0) {
        owner.bits.Assign(bits, length);
        if (length_)
            owner.bits.ClearFrom(geometry_.pieceCount);
    }
    return 1;
}

// The marks in blocks_ keep the CID after the connection is gone. IsLivingOwner then fails for
// them, CollectRuns sets them back to 0 and FindSlice no longer takes them for a peer's. An
// unknown CID also returns 1.
int PieceMgr::ReleaseCid(CID cid)
{
    auto it = owners_.find(cid);
    if (it != owners_.end()) {
        // Must come before the erase, because it reads the connection's running request.
        KeepPartial(*it->second);
        if (it->second->kind == OWNER_PEER)
            --peerOwners_;
        else
            --httpOwners_;
        owners_.erase(it);
    }
    return 1;
}

int PieceMgr::ReleaseAll()
{
    for (auto& entry : owners_)
        KeepPartial(*entry.second);
    owners_.clear();
    httpOwners_ = peerOwners_ = 0;
    return 1;
}

// Replaces the peer's whole bitfield. Once the size is known the length must match exactly; before
// that it cannot be checked. For an HTTP connection the call returns 0 and leaves error_ as it
// was.
int PieceMgr::SetOwnerBitfield(CID cid, const uint8_t* bytes, int32_t length)
{
    if (!bytes)
        return Fail(PIECE_NO_ARGUMENT);
    if (length_ && static_cast<uint32_t>(length) != geometry_.pieceBytes)
        return Fail(PIECE_BITFIELD_LENGTH);
    PieceOwner* owner = Owner(cid);
    if (!owner)
        return Fail(PIECE_NO_OWNER);
    if (owner->kind != OWNER_PEER)
        return 0;
    owner->bits.Assign(bytes, length);
    if (length_)
        owner->bits.ClearFrom(geometry_.pieceCount);
    return 1;
}

int PieceMgr::SetOwnerHave(CID cid, uint32_t piece)
{
    PieceOwner* owner = Owner(cid);
    if (!owner)
        return Fail(PIECE_NO_OWNER);
    if (owner->kind != OWNER_PEER)
        return 0;
    // A peer that sent no bitfield starts with an empty one, which is grown to full size at its
    // first piece. While the size is unknown pieceBytes is 0 and nothing is grown here.
    if (owner->bits.Empty() && geometry_.pieceBytes)
        owner->bits.Grow(static_cast<int32_t>(geometry_.pieceBytes));
    if (length_ && piece >= geometry_.pieceCount)
        return Fail(PIECE_BAD_POSITION);
    return owner->bits.SetBit(piece, 1) ? 1 : 0;
}

bool PieceMgr::HasRoom(const PieceOwner& owner) const
{
    // A proven peer keeps several requests in flight: one block per round trip would leave the
    // link idle most of the time. Over TCP 128 blocks (2 MiB): a round trip crosses threads on
    // both sides (a few ms), and the seeder holds back requests once 4 MiB are asked and not
    // yet sent. What arrives meanwhile is bounded by the disk's write hold (in bytes).
    // Over UTP 64 (1 MiB), inside the window a connection advertises (3.5 MiB) and below the
    // 2 MiB its seeder queues before it holds requests back: with 12 (192 KiB) the seeder sent
    // each block as it came and its window was never the bound on lo.
    size_t limit = 1;
    // 81920 is five blocks of 16384 bytes, so a peer stays at one request at a time until more
    // than five blocks' worth of its data has been accepted.
    if (owner.kind == OWNER_PEER && owner.accepted > 81920) {
        if (owner.transport == TRANSPORT_TCP)
            limit = kTcpPeerRequests;
        else if (utpEnabled_ && owner.version >= 60)
            limit = kUtpPeerRequests;
    }
    return owner.requests.size() < limit;
}

// AllocSlice does not test this limit itself, so a caller has to ask here first to keep a peer
// within it. An unknown CID has no room.
bool PieceMgr::HasRoom(CID cid) const
{
    const PieceOwner* owner = Owner(cid);
    return owner && HasRoom(*owner);
}

std::vector<CID> PieceMgr::GetReadySeeds() const
{
    std::vector<CID> seeds;
    // With a piece count of 0 the comparison below would hold for every peer, even one with no
    // bits.
    if (!geometry_.pieceCount)
        return seeds;
    for (auto& entry : owners_) {
        const PieceOwner& owner = *entry.second;
        if (owner.kind == OWNER_PEER && owner.bits.Count() >= geometry_.pieceCount && HasRoom(owner))
            seeds.push_back(entry.first);
    }
    return seeds;
}

std::vector<CID> PieceMgr::GetPeersWithRoom() const
{
    std::vector<CID> peers;
    for (auto& entry : owners_)
        if (entry.second->kind == OWNER_PEER && HasRoom(*entry.second))
            peers.push_back(entry.first);
    return peers;
}

// Finds the record for an address or adds one. It is tied to the address and not to the CID, so
// exclusions outlast a connection and are shared by several connections to one address. Callers
// keep a reference while they look up further sources (__LiftExclusions does), so sources_ must
// not move its elements when it grows.
PieceSource& PieceMgr::GetSource(uint32_t ip, uint32_t port)
{
    for (PieceSource& source : sources_)
        if (source.ip == ip && source.port == port)
            return source;
    sources_.emplace_back();
    sources_.back().ip = ip;
    sources_.back().port = port;
    return sources_.back();
}

PieceOwner* PieceMgr::Owner(CID cid)
{
    auto it = owners_.find(cid);
    return it == owners_.end() ? nullptr : it->second.get();
}

const PieceOwner* PieceMgr::Owner(CID cid) const
{
    auto it = owners_.find(cid);
    return it == owners_.end() ? nullptr : it->second.get();
}

const PieceOwner* PieceMgr::FindOwner(CID cid) const { return Owner(cid); }

// Tells whether a mark names a connection that still exists. Free and done blocks fail, and so do
// blocks whose connection was released.
bool PieceMgr::IsLivingOwner(int32_t mark) const
{
    return mark != 0 && mark != -1 && owners_.count(static_cast<CID>(mark)) != 0;
}

// The last block ends at the file length: with 40000 bytes block 2 ends at 40000, not 49152.
uint64_t PieceMgr::BlockEnd(uint32_t block) const
{
    return std::min<uint64_t>(BlockBegin(block + 1), length_);
}

// Duplicates were added to the received bytes too, so subtracting them cancels them out. The test
// before the subtraction keeps the unsigned result from wrapping to a huge number.
uint64_t PieceMgr::DoneBytes() const
{
    uint64_t in = restored_ + httpBytes_ + peerBytes_;
    uint64_t out = httpDup_ + peerDup_ + errorBytes_;
    return in > out ? in - out : 0;
}

// Leaves out restored bytes, but errorBytes_ also grows when a restored piece fails. With 1 MiB
// received and a restored piece of 4 MiB failing, out exceeds in and the result is 0.
uint64_t PieceMgr::SessionBytes() const
{
    uint64_t in = httpBytes_ + peerBytes_;
    uint64_t out = httpDup_ + peerDup_ + errorBytes_;
    return in > out ? in - out : 0;
}

// ---- Candidates ----

void PieceMgr::CollectRuns(const PieceSource& source, std::vector<RunCandidate>& runs)
{
    // Walks the map once and cuts it into runs of neighbouring blocks with the same mark, leaving
    // out done and excluded blocks. Marks -1, 0, 0, 7, 7, 7 with connection 7 alive give a free
    // run [1, 3) and a held run [3, 6); ends are exclusive.
    uint32_t now = Now();
    uint32_t count = static_cast<uint32_t>(blocks_.size());
    uint32_t i = 0;
    while (i < count) {
        if (IsDone(i) || source.IsExcluded(i)) {
            ++i;
            continue;
        }
        int32_t mark = blocks_[i];
        uint32_t start = i;
        while (i < count && blocks_[i] == mark && !source.IsExcluded(i))
            ++i;
        RunCandidate run{start, i, false};
        if (IsLivingOwner(mark)) {
            run.held = true;
            const PieceOwner& holder = *Owner(static_cast<CID>(mark));
            uint32_t age = now - holder.createdTick;
            // Also keeps the division below away from an age of 0.
            if (age > 1000) {
                uint64_t speed = holder.accepted * 1000 / age;
                uint64_t bytes = BlockEnd(run.end - 1) - BlockBegin(run.start);
                // The holder's average speed in bytes per second would finish this run within a
                // second, so just its last two blocks are offered. At 1,000,000 bytes per second a
                // run of 10 blocks (163840 bytes) shrinks to 2, which NormalRange does not split
                // while httpMinRun_ is 2.
                if (speed != 0 && bytes < speed && run.end - run.start > 2)
                    run.start = run.end - 2;
            }
        } else {
            // The holder is gone, so the blocks become free. In this pass they still form a run of
            // their own beside a neighbouring free run; the next call sees them as one.
            for (uint32_t b = start; b < i; ++b)
                blocks_[b] = 0;
        }
        runs.push_back(run);
    }
}

// Lists single blocks worth asking for now: those that no request points at, and those whose
// requests are old enough for a second copy to make sense. It also frees the former in blocks_, so
// it is not a plain query. DuplicateRange and the second stage of FindSlice use it.
void PieceMgr::CollectBlocks(const PieceSource& source, std::vector<BlockCandidate>& candidates)
{
    uint32_t now = Now();
    // The read mark and the range end of each HTTP holder that got its range or brought data
    // within the last second: the blocks before the mark are on their way from its server, and a
    // duplicate would only race them (and stop the holder where the duplicate lands first); the
    // rest of its range it asks for next.
    struct Way
    {
        uint64_t mark;
        uint64_t end;
    };
    std::map<int32_t, Way> onTheirWay;
    // Without the read mark callback the map stays empty and no block is held back as being on its
    // way.
    if (readMark_)
        for (const auto& entry : owners_) {
            const PieceOwner& owner = *entry.second;
            // The smaller of the two ages counts, so a connection that just got its range is not
            // called quiet for having no data yet.
            uint32_t quiet = std::min(now - owner.lastDataTick, now - owner.lastAllocTick);
            if (owner.kind == OWNER_HTTP && !owner.requests.empty() && quiet < 1000)
                onTheirWay[static_cast<int32_t>(owner.cid)] = Way{readMark_(owner.cid), owner.requests.front().end};
        }
    for (uint32_t i = 0; i < blocks_.size(); ++i) {
        if (IsDone(i) || source.IsExcluded(i))
            continue;
        const Way* way = nullptr;
        if (!onTheirWay.empty()) {
            auto it = onTheirWay.find(blocks_[i]);
            if (it != onTheirWay.end()) {
                way = &it->second;
                // A block that begins before the mark is skipped even if the mark lies inside it.
                if (BlockBegin(i) < way->mark)
                    continue;
            }
        }
        uint64_t first = BlockBegin(i);
        BlockCandidate c{i, blocks_[i], false, 0, 0, 0};
        bool any = false;
        uint32_t latestAlloc = 0, latestData = 0;
        for (auto& entry : owners_) {
            const PieceOwner& owner = *entry.second;
            bool requests = false;
            // A request counts for the block where its cursor stands exactly. The later blocks of
            // an HTTP range, a cursor in the middle of a block and a range with an open end do not
            // count, so such blocks fall through to the case without requesters.
            for (const PieceRequest& r : owner.requests)
                if (r.cursor == first && r.end != kUnknownRangeEnd)
                    requests = true;
            if (!requests)
                continue;
            ++c.requesters;
            if (owner.kind == OWNER_PEER)
                c.peers = true;
            // Ticks wrap: the latest is the one with the smallest age.
            if (!any || now - owner.lastAllocTick < now - latestAlloc)
                latestAlloc = owner.lastAllocTick;
            if (!any || now - owner.lastDataTick < now - latestData)
                latestData = owner.lastDataTick;
            any = true;
        }
        if (!any) {
            // A block of the running range of a holder that is bringing data is not free: set
            // back to 0 it would be a free run for the next range, which its server may be
            // sending by then. It stays the holder's until the holder has been quiet a second.
            if (way && BlockBegin(i) < way->end)
                continue;
            // No request points at this block, so it is freed. The largest possible age, together
            // with peers being false, makes SortBlocks put it ahead of blocks that were asked for
            // recently.
            blocks_[i] = 0;
            c.holder = 0;
            c.age = 0xFFFFFFFFu;
            candidates.push_back(c);
            continue;
        }
        uint32_t age = now - latestAlloc;
        // A fresh request gets time to deliver before a copy is asked for: 200 ms, or 500 ms once
        // three or more connections want the block. Asked for 300 ms ago, a block with two
        // requesters is a candidate and one with three is not.
        if (age < 200 || (c.requesters > 2 && age < 500))
            continue;
        c.age = age;
        c.lastData = latestData;
        candidates.push_back(c);
    }
}

// Blocks that no peer has asked for come first, then the longest wait. The sort is stable, so
// equal candidates stay in ascending block order.
void PieceMgr::SortBlocks(std::vector<BlockCandidate>& candidates)
{
    std::stable_sort(candidates.begin(), candidates.end(), [](const BlockCandidate& a, const BlockCandidate& b) {
        if (a.peers != b.peers)
            return !a.peers;
        return a.age > b.age;
    });
}

// Picks a long stretch for an HTTP connection: a free run whole, or the rear part of a run another
// connection holds. False sends AllocRange on to DuplicateRange.
bool PieceMgr::NormalRange(const PieceSource& source, uint64_t* begin, uint64_t* end)
{
    std::vector<RunCandidate> runs;
    CollectRuns(source, runs);
    if (runs.empty())
        return false;
    // Longest run first; at equal length a free run wins, since taking it disturbs nobody.
    std::stable_sort(runs.begin(), runs.end(), [](const RunCandidate& a, const RunCandidate& b) {
        uint32_t la = a.end - a.start, lb = b.end - b.start;
        if (la != lb)
            return la > lb;
        return !a.held && b.held;
    });
    for (const RunCandidate& run : runs) {
        uint32_t start = run.start;
        uint32_t e = run.end - run.start;
        if (run.held) {
            // Too short to split. If even the longest run is this short and held, nothing behind
            // it is longer, so the search ends and AllocRange turns to single blocks.
            if (e <= httpMinRun_) {
                if (&run == &runs.front())
                    return false;
                continue;
            }
            // The holder keeps the front half, which it reaches first, and the new connection
            // takes the rear.
            start = run.start + e / 2;
            // Moves the split up to a grid line, the coarse grid first and the fine one for runs
            // under two coarse steps; shorter runs keep the plain middle. With a grid of 16
            // blocks, run [10, 90) has its middle at 50 and is split at 64. Both grids must be at
            // least one block, or the division is by 0.
            for (uint64_t step : {kRangeRequestGrid, kRangeRequestFineGrid}) {
                const uint32_t grid = static_cast<uint32_t>(step >> kPieceBlockShift);
                uint32_t up = (start + grid - 1) / grid * grid;
                if (e >= 2 * grid) {
                    if (up < run.end)
                        start = up;
                    break;
                }
            }
            // What the holder has read or asked for already stays its own: a run whose rest is
            // all on its way gives nothing, and the next candidate is looked at.
            uint64_t mark = readMark_ ? readMark_(static_cast<CID>(blocks_[run.start])) : 0;
            // Rounded up, because a block the holder has partly read stays with it: a mark at
            // 40000 lies in block 2 and gives 3.
            uint64_t markBlock = (mark + kPieceBlockSize - 1) >> kPieceBlockShift;
            if (markBlock > start)
                start = markBlock >= run.end ? run.end : static_cast<uint32_t>(markBlock);
            // The claim comes last, after the test that something is left, because it goes to the
            // holder and may push start further back. If it fails, the next run is tried.
            if (start >= run.end || !ClaimSplit(static_cast<CID>(blocks_[run.start]), run.end, &start))
                continue;
        }
        *begin = BlockBegin(start);
        *end = std::min<uint64_t>(BlockBegin(run.end), length_);
        return true;
    }
    return false;
}

// The holder's cut at *start is made where the holder stands now, not where its mark stood
// when it was read: while the mark has moved past the split, the split moves with it. False
// when nothing of the run is left to split.
bool PieceMgr::ClaimSplit(CID holder, uint32_t runEnd, uint32_t* start)
{
    // Without the callback there is nobody to ask and the split stands as computed.
    if (!cutClaim_)
        return true;
    const PieceOwner* owner = Owner(holder);
    // The holder may keep reading while the split is being moved, so the position is claimed anew
    // each round. After four rounds the run is given up rather than chased further.
    for (int round = 0; round < 4 && *start < runEnd; ++round) {
        uint64_t at = BlockBegin(*start);
        // Only a range the split ends early is cut (AllocRange's rule).
        if (!owner || owner->kind != OWNER_HTTP || owner->requests.empty() || owner->requests.front().cursor >= at ||
            at >= owner->requests.front().end)
            return true;
        // A result at or before the split means the holder has not passed it. With the split at
        // block 50 (819200) and a result of 830000, block 50 is partly read and the next try is
        // block 51.
        uint64_t mark = cutClaim_(holder, at);
        if (mark <= at)
            return true;
        uint64_t markBlock = (mark + kPieceBlockSize - 1) >> kPieceBlockShift;
        *start = markBlock >= runEnd ? runEnd : static_cast<uint32_t>(markBlock);
    }
    return false;
}

// Offers just the best single block, so a second copy costs at most one block. Despite the name it
// may be a block nobody is fetching, as CollectBlocks puts those in its list too.
bool PieceMgr::DuplicateRange(const PieceSource& source, uint64_t* begin, uint64_t* end)
{
    std::vector<BlockCandidate> candidates;
    CollectBlocks(source, candidates);
    if (candidates.empty())
        return false;
    SortBlocks(candidates);
    uint32_t d = candidates.front().block;
    *begin = BlockBegin(d);
    *end = BlockEnd(d);
    return true;
}

// Remembers how far a leaving HTTP connection got into its unfinished block, so that AllocRange
// can start the next one behind those bytes. With committed at 32768 and the cursor at 40000, 7232
// bytes of block 2 are kept.
void PieceMgr::KeepPartial(const PieceOwner& owner)
{
    if (owner.kind != OWNER_HTTP || owner.requests.empty() || !length_)
        return;
    const PieceRequest& r = owner.requests.front();
    if (r.cursor <= r.committed || r.cursor >= length_)
        return;
    uint32_t block = static_cast<uint32_t>(r.committed >> kPieceBlockShift);
    // The cursor must lie in the very block that committed points to; the kept amount is a length
    // counted from that block's start and cannot describe anything else.
    if (block >= blocks_.size() || IsDone(block) || (r.cursor >> kPieceBlockShift) != block)
        return;
    if (failed_.count(block / geometry_.blocksPerPiece))
        return;
    uint32_t have = static_cast<uint32_t>(r.cursor - BlockBegin(block));
    // Several connections may have left the same block unfinished; the longest beginning wins.
    uint32_t& kept = partial_[block];
    if (have > kept)
        kept = have;
}

// Entries are not removed when their block is finished, so they are checked here at use. A block
// of a failed piece counts as having nothing.
uint32_t PieceMgr::PartialOf(uint32_t block) const
{
    auto it = partial_.find(block);
    if (it == partial_.end() || block >= blocks_.size() || IsDone(block) ||
        failed_.count(block / geometry_.blocksPerPiece))
        return 0;
    return it->second;
}

// Used for both kinds. AllocRange refuses a busy connection, so an HTTP connection has one request
// at a time, while a peer's requests pile up in the list. lastAllocTick is what CollectBlocks
// measures the age of a request from.
void PieceMgr::AddRequest(PieceOwner& owner, uint64_t begin, uint64_t end)
{
    uint32_t now = Now();
    PieceRequest r;
    r.created = now;
    r.begin = begin;
    r.end = end;
    r.cursor = begin;
    // A range that goes on inside a block counts that block from its start.
    r.committed = begin & ~uint64_t(kPieceBlockSize - 1);
    owner.requests.push_back(r);
    owner.busy = 1;
    owner.lastAllocTick = now;
}

// A source whose blocks were all excluded after failed pieces, and that no other connection
// can relieve, gets those pieces again (each at most kMaxPieceFailures times); after that the
// piece map reports that the download cannot end.
bool PieceMgr::__LiftExclusions(const PieceOwner& owner)
{
    PieceSource& source = SourceOf(owner);
    std::vector<uint32_t> blocked;
    // Finished blocks may still be excluded, but they hold nothing up and are left out.
    for (uint32_t b : source.excluded.Members())
        if (b < blocks_.size() && !IsDone(b))
            blocked.push_back(b);
    if (blocked.empty())
        return false;
    // Connections to the same address share this source and cannot help. One blocked block that
    // another address may still deliver is enough to keep all exclusions in place.
    for (auto& entry : owners_) {
        const PieceOwner& other = *entry.second;
        if (other.ip == owner.ip && other.port == owner.port)
            continue;
        const PieceSource& theirs = GetSource(other.ip, other.port);
        for (uint32_t b : blocked)
            if (!theirs.IsExcluded(b))
                return false;  // another connection can take it
    }
    // The limit is checked for all blocks before any exclusion is removed, so the exclusions are
    // lifted together or not at all.
    for (uint32_t b : blocked) {
        uint32_t piece = b / geometry_.blocksPerPiece;
        if (failCount_[piece] >= kMaxPieceFailures) {
            // Reported once; later calls come here again but find exhausted_ set, and Reset clears
            // it.
            if (!exhausted_)
                g_EngineLog.Error(L"[%d.] piece %d failed %d times, no other source", taskId_, piece,
                                  failCount_[piece]);
            exhausted_ = true;
            return false;
        }
    }
    for (uint32_t b : blocked)
        source.excluded.Remove(b);
    return true;
}

// ---- Allocation ----

std::vector<std::pair<CID, uint64_t>> PieceMgr::TakeRangeCuts()
{
    // The swap empties cuts_, so a cut is reported once. An entry names the connection whose range
    // AllocRange shortened and the new end.
    std::vector<std::pair<CID, uint64_t>> cuts;
    cuts.swap(cuts_);
    return cuts;
}

// Gives an idle HTTP connection its next range: a long run first, then a single block, then both
// again if exclusions could be lifted. The range is marked and recorded before it is returned;
// either output pointer may be null.
int PieceMgr::AllocRange(CID cid, uint64_t* begin, uint64_t* end)
{
    uint64_t b = 0, e = 0;
    int ok = 0;
    PieceOwner* owner = Owner(cid);
    if (locked_)
        error_ = PIECE_LOCKED;
    else if (!owner)
        error_ = PIECE_NO_OWNER;
    else if (owner->busy)
        error_ = PIECE_OWNER_STATE;
    else if (owner->kind != OWNER_HTTP)
        error_ = PIECE_WRONG_KIND;
    else if (!length_) {
        // With the size unknown the connection gets everything from 0 on, with an open end that
        // SetFileSize closes later.
        b = 0;
        e = kUnknownRangeEnd;
        ok = 1;
    } else {
        PieceSource& source = SourceOf(*owner);
        bool split = false;
        // The second round is there for the case that __LiftExclusions made blocks available;
        // without that the loop stops after the first.
        for (int round = 0; round < 2 && !ok; ++round) {
            if (NormalRange(source, &b, &e)) {
                ok = 1;
                split = true;
            } else if (DuplicateRange(source, &b, &e)) {
                ok = 1;
            } else if (round > 0 || !__LiftExclusions(*owner)) {
                break;
            }
        }
        if (!ok)
            error_ = PIECE_NOTHING;
        else {
            // The connection whose range this one splits now ends where this one begins.
            for (auto& entry : owners_) {
                PieceOwner& other = *entry.second;
                // A duplicate block is fetched alongside the connection that already has it in its
                // range, so nobody is cut in that case.
                if (!split || &other == owner || other.kind != OWNER_HTTP || other.requests.empty())
                    continue;
                PieceRequest& r = other.requests.front();
                if (r.cursor < b && b < r.end) {
                    r.end = b;
                    cuts_.emplace_back(other.cid, b);
                }
            }
            // The end is exclusive, so e - 1 is the last byte; this includes a short last block
            // and leaves out the block that begins at e.
            for (uint64_t i = b >> kPieceBlockShift; i <= (e - 1) >> kPieceBlockShift; ++i)
                blocks_[i] = static_cast<int32_t>(cid);
            // What an earlier connection already brought of the first block is not asked again.
            uint32_t have = PartialOf(static_cast<uint32_t>(b >> kPieceBlockShift));
            // Moves the start behind the kept bytes after the marks and cuts were made from the
            // block boundary. With 7232 bytes kept of block 2 the range starts at 40000, and
            // AddRequest still sets committed to 32768, so the block is later counted whole.
            if (have && (b & (kPieceBlockSize - 1)) == 0 && b + have < e)
                b += have;
        }
    }
    uint64_t download = httpBytes_ + peerBytes_ - errorBytes_ - peerDup_ - httpDup_;
    if (!ok) {
        g_EngineLog.Debug(L"[%d.%3d] [AllocRange] fail, errcode:0X%08X. length:%I64d, restore:%I64d, "
                          L"download:%I64d, errlen:%I64d, Pduplen:%I64d, Sduplen:%I64d",
                          taskId_, cid, error_, length_, restored_, download, errorBytes_, peerDup_, httpDup_);
        return 0;
    }
    AddRequest(*owner, b, e);
    g_EngineLog.Debug(L"[%d.%3d] [AllocRange] ok, from %I64d to %I64d. (%I64d) length:%I64d, restore:%I64d, "
                      L"download:%I64d, errlen:%I64d, Pduplen:%I64d, Sduplen:%I64d",
                      taskId_, cid, b, e, e - b, length_, restored_, download, errorBytes_, peerDup_, httpDup_);
    if (begin)
        *begin = b;
    if (end)
        *end = e;
    return 1;
}

bool PieceMgr::UpdateHighestOpen()
{
    // Moves down over finished blocks from where the last call stopped instead of searching the
    // whole map. This works as long as whatever reopens a block raises highestOpen_ again, as
    // OnPieceFailed does.
    int32_t i = std::min<int32_t>(highestOpen_, static_cast<int32_t>(blocks_.size()) - 1);
    while (i >= 0 && IsDone(static_cast<uint32_t>(i)))
        --i;
    if (i < 0) {
        highestOpen_ = windowStart_ = 0;
        return false;
    }
    highestOpen_ = i;
    // Signed 64-bit, so the difference can go below 0 and be clamped. With block 100 open, a
    // peerWindow_ of 2 and 5 peers the window starts at 90.
    int64_t window = int64_t(i) - int64_t(peerWindow_) * peerOwners_;
    windowStart_ = window < 0 ? 0 : static_cast<int32_t>(window);
    return true;
}

// Searches in two stages. The first goes down from the highest open block and takes a free one,
// one whose connection is gone, or one from inside an HTTP connection's run; blocks of living
// peers are passed over. The second, for peers with all pieces, asks for a copy of a block already
// requested. algo tells the log which stage matched.
bool PieceMgr::FindSlice(const PieceOwner& owner, const PieceSource& source, uint32_t* block, int* algo)
{
    uint32_t bpp = geometry_.blocksPerPiece;
    // A peer's requests lie in runs of blocks of one mark: its owner is looked up once a run.
    int32_t seenMark = 0;
    bool seenPeer = false;
    for (int32_t i = highestOpen_; i >= 0; --i) {
        uint32_t u = static_cast<uint32_t>(i);
        if (IsDone(u) || source.IsExcluded(u))
            continue;
        int32_t mark = blocks_[u];
        if (mark != 0) {
            if (mark != seenMark) {
                seenMark = mark;
                const PieceOwner* holder = mark != -1 ? Owner(static_cast<CID>(mark)) : nullptr;
                seenPeer = holder && holder->kind == OWNER_PEER;
            }
            if (seenPeer)
                continue;
            // The first block of a run held by an HTTP connection stays with it.
            if (u > 0 && blocks_[u - 1] != mark)
                continue;
        }
        if (!owner.bits.GetBit(u / bpp))
            continue;
        *block = u;
        *algo = 2;
        return true;
    }
    // A peer with part of the file gets no copies, so AllocSlice fails for it when the first stage
    // finds nothing.
    if (!geometry_.pieceCount || owner.bits.Count() < geometry_.pieceCount)
        return false;
    std::vector<BlockCandidate> candidates;
    CollectBlocks(source, candidates);
    SortBlocks(candidates);
    for (const BlockCandidate& c : candidates) {
        uint64_t first = BlockBegin(c.block);
        bool own = false;
        // A peer must not be asked again for a block it already has a request for.
        for (const PieceRequest& r : owner.requests)
            if (r.cursor == first)
                own = true;
        if (own || !owner.bits.GetBit(c.block / bpp) || source.IsExcluded(c.block))
            continue;
        *block = c.block;
        *algo = 3;
        return true;
    }
    return false;
}

// Gives a peer one block, expressed as a piece and offsets inside it. Unlike AllocRange it accepts
// a busy connection, since a peer may have several requests in flight.
int PieceMgr::AllocSlice(CID cid, uint32_t* piece, uint32_t* begin, uint32_t* end)
{
    PieceOwner* owner = Owner(cid);
    uint32_t block = 0;
    int algo = 0;
    int ok = 0;
    if (locked_)
        error_ = PIECE_LOCKED;
    else if (!length_)
        error_ = PIECE_NO_SIZE;
    else if (!owner)
        error_ = PIECE_NO_OWNER;
    else if (owner->kind != OWNER_PEER)
        error_ = PIECE_WRONG_KIND;
    else if (!UpdateHighestOpen())
        error_ = PIECE_NOTHING;
    else {
        PieceSource& source = SourceOf(*owner);
        // As in AllocRange, the second round runs if exclusions were lifted after the first found
        // nothing.
        for (int round = 0; round < 2 && !ok; ++round) {
            if (FindSlice(*owner, source, &block, &algo))
                ok = 1;
            else if (round > 0 || !__LiftExclusions(*owner))
                break;
        }
        if (!ok)
            error_ = PIECE_NOTHING;
    }
    uint32_t bpp = geometry_.blocksPerPiece;
    uint32_t p = 0, b = 0, e = 0;
    if (ok) {
        // With 16 blocks per piece, block 35 is piece 2 with offset 3 * 16384 = 49152, ending at
        // 65536. A short last block ends earlier, through BlockSize.
        p = block / bpp;
        b = (block % bpp) * kPieceBlockSize;
        e = b + geometry_.BlockSize(block);
        // Read for the log before the mark is overwritten.
        int32_t mark = blocks_[block];
        // Recorded when the block is asked for, while WriteRange records an HTTP source when data
        // arrives. OnPieceFailed relies on it to find who supplied a bad piece.
        SourceOf(*owner).given.Add(block);
        // The block may lie in an HTTP connection's range, which is not cut for it. If the peer
        // finishes first, WriteRange meets the finished block and stops there.
        blocks_[block] = static_cast<int32_t>(cid);
        AddRequest(*owner, BlockBegin(block), BlockEnd(block));
        g_EngineLog.Debug(L"[%d.%3d] AllocSlice ok, index(%d) from %d to %d. i:%d algo:%d owner:%d from_abs:%I64d, "
                          L"to_abs:%I64d",
                          taskId_, cid, p, b, e, block, algo, mark, BlockBegin(block), BlockEnd(block));
    }
    uint64_t download = httpBytes_ + peerBytes_ - errorBytes_ - peerDup_ - httpDup_;
    if (!ok) {
        g_EngineLog.Debug(L"[%d.%3d] AllocSlice fail, errcode:%08X. length:%I64d, restore:%I64d, download:%I64d, "
                          L"errlen:%I64d, Pduplen:%I64d, Sduplen:%I64d",
                          taskId_, cid, error_, length_, restored_, download, errorBytes_, peerDup_, httpDup_);
        return 0;
    }
    g_EngineLog.Debug(L"[%d.%3d] AllocSlice ok, index(%d) from %d to %d. length:%I64d, restore:%I64d, "
                      L"download:%I64d, errlen:%I64d, Pduplen:%I64d, Sduplen:%I64d",
                      taskId_, cid, p, b, e, length_, restored_, download, errorBytes_, peerDup_, httpDup_);
    if (piece)
        *piece = p;
    if (begin)
        *begin = b;
    if (end)
        *end = e;
    return 1;
}

// ---- Recording ----

void PieceMgr::Commit(PieceOwner& owner, uint32_t block, bool* stop)
{
    // Counts one whole block, including a beginning an earlier connection left, since uncommitted
    // bytes were not counted before. If the block was already done it counts as a duplicate too,
    // and stop tells WriteRange to end the range.
    uint32_t size = geometry_.BlockSize(block);
    httpBytes_ += size;
    g_EngineBytes.http += size;
    owner.accepted += size;
    if (IsDone(block)) {
        owner.duplicates += size;
        httpDup_ += size;
        *stop = true;
    } else {
        blocks_[block] = -1;
    }
}

// Ends the connection's request for success and failure alike and returns 0 in both cases, so
// callers of WriteRange must read error_: PIECE_FINISHED means the range is over and a new one may
// be asked for.
int PieceMgr::StopRange(PieceOwner* owner, CID cid, uint64_t begin, uint64_t end)
{
    uint64_t download = httpBytes_ + peerBytes_ - errorBytes_ - peerDup_ - httpDup_;
    if (error_ == PIECE_FINISHED)
        g_EngineLog.Debug(L"[%d.%3d] [WriteRange] ok. from %I64d to %I64d, length:%I64d, restore:%I64d, "
                          L"download:%I64d, errlen:%I64d, Pduplen:%I64d, Sduplen:%I64d",
                          taskId_, cid, begin, end, length_, restored_, download, errorBytes_, peerDup_, httpDup_);
    else
        g_EngineLog.Debug(L"[%d.%3d] [WriteRange] FAIL. from %I64d to %I64d, errcode:%08X. length:%I64d, "
                          L"restore:%I64d, download:%I64d, errlen:%I64d, Pduplen:%I64d, Sduplen:%I64d",
                          taskId_, cid, begin, end, error_, length_, restored_, download, errorBytes_, peerDup_,
                          httpDup_);
    if (owner) {
        owner->requests.clear();
        owner->busy = 0;
    }
    return 0;
}

// Records bytes [begin, end) that arrived for the running range. Data must come in order: begin
// has to be exactly the cursor. Before SetFileSize length_ is 0 and any write fails. Returns 1
// while the range goes on, and 0 through StopRange once it ends.
int PieceMgr::WriteRange(CID cid, uint64_t begin, uint64_t end)
{
    PieceOwner* owner = Owner(cid);
    if (locked_)
        error_ = PIECE_LOCKED;
    else if (begin > length_ || end > length_ || end < begin)
        error_ = PIECE_BAD_POSITION;
    else if (!owner)
        error_ = PIECE_NO_OWNER;
    else if (owner->kind != OWNER_HTTP)
        error_ = PIECE_WRONG_KIND;
    else if (!owner->busy || owner->requests.empty())
        error_ = PIECE_OWNER_STATE;
    else if (begin != owner->requests.front().cursor || begin == length_)
        error_ = PIECE_BAD_POSITION;
    else
        error_ = PIECE_OK;
    if (error_ != PIECE_OK)
        return StopRange(owner, cid, begin, end);

    uint32_t first = static_cast<uint32_t>(begin >> kPieceBlockShift);
    // Another connection finished this block in the meantime. The bytes are counted as received
    // and as duplicates, so they cancel out in DoneBytes, and the connection is freed for other
    // work.
    if (IsDone(first)) {
        httpBytes_ += end - begin;
        httpDup_ += end - begin;
        error_ = PIECE_FINISHED;
        return StopRange(owner, cid, begin, end);
    }
    uint32_t piece = first / geometry_.blocksPerPiece;
    // The first new data for a failed piece must start at a block boundary, because what lay
    // before it in the block was rejected. Removing the entry also lets OnPieceFailed report the
    // piece again.
    if (failed_.count(piece)) {
        if (begin % kPieceBlockSize) {
            error_ = PIECE_FAILED_OFFSET;
            return StopRange(owner, cid, begin, end);
        }
        failed_.erase(piece);
    }
    for (PieceRequest& r : owner->requests)
        if (r.cursor == begin || r.begin == begin) {
            r.cursor = end;
            break;
        }
    owner->lastDataTick = Now();
    PieceSource& source = SourceOf(*owner);
    // For an empty write at position 0, end - 1 would wrap to a huge value.
    if (end > begin)
        for (uint32_t b = first; b <= (end - 1) >> kPieceBlockShift; ++b)
            source.given.Add(b);

    PieceRequest& request = owner->requests.front();
    uint64_t c = request.committed;
    bool stop = false;
    // The last block may be shorter than 16384 bytes and would not count as whole below, so
    // reaching the file end commits everything that remains.
    if (end == length_) {
        for (uint32_t b = static_cast<uint32_t>(c >> kPieceBlockShift); b < geometry_.blockCount; ++b)
            Commit(*owner, b, &stop);
        request.committed = length_;
    } else if (request.cursor - c < kPieceBlockSize && end < request.end) {
        return 1;
    } else {
        // Commits whole blocks and leaves the rest for later writes. With committed at 32768 and
        // end at 70000, blocks 2 and 3 are committed, committed becomes 65536 and 4464 bytes stay
        // open.
        uint32_t last = static_cast<uint32_t>(end >> kPieceBlockShift);
        for (uint32_t b = static_cast<uint32_t>(c >> kPieceBlockShift); b < last; ++b)
            Commit(*owner, b, &stop);
        request.committed = uint64_t(last) << kPieceBlockShift;
    }
    // Besides the file end and a duplicate, the range stops at its own end, which a split may have
    // moved forward since it was handed out, and before a block that is already done. A write
    // running past a moved end still has its whole blocks counted.
    if (stop || end == length_ || end >= request.end || IsDone(static_cast<uint32_t>(end >> kPieceBlockShift))) {
        error_ = PIECE_FINISHED;
        return StopRange(owner, cid, begin, end);
    }
    return 1;
}

// Removes the one request that encloses the slice and leaves the peer's others in flight, where
// StopRange clears the list. Returns 0 for success too, with PIECE_FINISHED in error_.
int PieceMgr::StopSlice(PieceOwner* owner, CID cid, uint32_t piece, uint32_t begin, uint32_t end)
{
    uint64_t download = httpBytes_ + peerBytes_ - errorBytes_ - peerDup_ - httpDup_;
    if (error_ == PIECE_FINISHED)
        g_EngineLog.Debug(L"[%d.%3d] WriteSlice ok. index(%d) from %d to %d, length:%I64d, restore:%I64d, "
                          L"download:%I64d, errlen:%I64d, Pduplen:%I64d, Sduplen:%I64d",
                          taskId_, cid, piece, begin, end, length_, restored_, download, errorBytes_, peerDup_,
                          httpDup_);
    else
        g_EngineLog.Debug(L"[%d.%3d] WriteSlice FAIL. index(%d) from %d to %d, errcode:%08X. length:%I64d, "
                          L"restore:%I64d, download:%I64d, errlen:%I64d, Pduplen:%I64d, Sduplen:%I64d",
                          taskId_, cid, piece, begin, end, error_, length_, restored_, download, errorBytes_,
                          peerDup_, httpDup_);
    if (owner && owner->kind == OWNER_PEER) {
        uint64_t absBegin = uint64_t(piece) * geometry_.pieceLength + begin;
        uint64_t absEnd = uint64_t(piece) * geometry_.pieceLength + end;
        for (auto it = owner->requests.begin(); it != owner->requests.end(); ++it)
            if (it->begin <= absBegin && absEnd <= it->end) {
                owner->requests.erase(it);
                break;
            }
        // The peer stays busy while other requests are open; WriteSlice refuses data from a
        // connection that is not.
        if (owner->requests.empty())
            owner->busy = 0;
    }
    return 0;
}

// Checks a message without changing anything, not even error_. A message may span several requests
// here, while WriteSlice takes a slice that lies inside one, so such a message has to be recorded
// in parts.
bool PieceMgr::AcceptsSlice(CID cid, uint32_t piece, uint32_t begin, uint32_t end) const
{
    const PieceOwner* owner = Owner(cid);
    if (locked_ || !owner || !owner->IsPeer() || !owner->busy || end <= begin || piece >= geometry_.pieceCount ||
        end > geometry_.pieceLength)
        return false;
    uint64_t absBegin = uint64_t(piece) * geometry_.pieceLength + begin;
    uint64_t absEnd = uint64_t(piece) * geometry_.pieceLength + end;
    if (absEnd > length_)
        return false;
    // Consecutive requests may take one message, each from its cursor on.
    for (uint64_t at = absBegin; at < absEnd;) {
        const PieceRequest* next = nullptr;
        for (const PieceRequest& r : owner->requests)
            if (r.cursor == at && r.cursor < r.end) {
                next = &r;
                break;
            }
        if (!next)
            return false;
        // The match required cursor < end, so the position moves forward each round and the loop
        // ends. Requests [0, 16384) and [16384, 32768) together accept a slice from 0 to 32768.
        at = next->end;
    }
    return true;
}

// Records part or all of one requested block from a peer. It must continue at the request's cursor
// and stay within its end. Returns 1 while the request is incomplete; otherwise StopSlice drops
// the request and 0 is returned.
int PieceMgr::WriteSlice(CID cid, uint32_t piece, uint32_t begin, uint32_t end)
{
    PieceOwner* owner = Owner(cid);
    uint64_t absBegin = uint64_t(piece) * geometry_.pieceLength + begin;
    uint64_t absEnd = uint64_t(piece) * geometry_.pieceLength + end;
    PieceRequest* request = nullptr;
    if (owner)
        for (PieceRequest& r : owner->requests)
            if (r.cursor == absBegin && absEnd <= r.end) {
                request = &r;
                break;
            }
    if (locked_)
        error_ = PIECE_LOCKED;
    else if (begin > geometry_.pieceLength || end > geometry_.pieceLength || end < begin ||
             piece >= geometry_.pieceCount || absEnd > length_ || absBegin >= length_)
        error_ = PIECE_BAD_POSITION;
    else if (!owner)
        error_ = PIECE_NO_OWNER;
    else if (!owner->busy)
        error_ = PIECE_OWNER_STATE;
    else if (owner->kind != OWNER_PEER)
        error_ = PIECE_WRONG_KIND;
    else if (!request)
        error_ = PIECE_BAD_POSITION;
    else
        error_ = PIECE_OK;
    if (error_ != PIECE_OK)
        return StopSlice(owner, cid, piece, begin, end);

    // An unknown transport is counted in slot 0, which keeps the index inside the arrays of three.
    int t = owner->transport >= 0 && owner->transport < 3 ? owner->transport : 0;
    uint32_t block = static_cast<uint32_t>(absBegin >> kPieceBlockShift);
    uint64_t size = end - begin;
    // Another connection was faster. The slice counts as received and as duplicate, so the totals
    // of useful bytes do not change.
    if (IsDone(block)) {
        peerBytes_ += size;
        peerDup_ += size;
        owner->duplicates += size;
        peerData_[t] += size;
        peerDupBy_[t] += size;
        error_ = PIECE_FINISHED;
        return StopSlice(owner, cid, piece, begin, end);
    }
    // Same rule as in WriteRange: a failed piece is begun again at a block boundary, and its entry
    // is then removed.
    if (failed_.count(piece)) {
        if (absBegin % kPieceBlockSize) {
            error_ = PIECE_FAILED_OFFSET;
            return StopSlice(owner, cid, piece, begin, end);
        }
        failed_.erase(piece);
    }
    request->cursor = absEnd;
    owner->lastDataTick = Now();
    // The request is complete when the slice reaches its end. After 8192 of 16384 bytes nothing is
    // counted yet; the message that brings the rest counts all 16384.
    for (const PieceRequest& r : owner->requests)
        if (r.end == absEnd) {
            // The whole slice counts, also when it came in several messages.
            uint64_t whole = r.end - r.begin;
            peerBytes_ += whole;
            g_EngineBytes.peer += whole;
            g_EngineBytes.peerByTransport[t] += whole;
            peerData_[t] += whole;
            owner->accepted += whole;
            for (uint32_t b = static_cast<uint32_t>(r.begin >> kPieceBlockShift); b <= (r.end - 1) >> kPieceBlockShift;
                 ++b)
                blocks_[b] = -1;
            error_ = PIECE_FINISHED;
            // StopSlice gets the bounds of the whole request, not of the last message. They are
            // passed as values, because it erases the entry that r refers to.
            return StopSlice(owner, cid, static_cast<uint32_t>(r.begin / geometry_.pieceLength),
                             static_cast<uint32_t>(r.begin % geometry_.pieceLength),
                             static_cast<uint32_t>(r.begin % geometry_.pieceLength + whole));
        }
    return 1;
}

// Takes over the pieces finished in an earlier session. The size must be known and the length must
// match exactly. restored_ is set and not added to, so a repeated call does not count twice.
int PieceMgr::RestoreBitfield(const uint8_t* bytes, int32_t length)
{
    if (locked_)
        return Fail(PIECE_LOCKED);
    if (!length_)
        return Fail(PIECE_NO_SIZE);
    if (!bytes)
        return Fail(PIECE_NO_ARGUMENT);
    if (length < 0 || static_cast<uint32_t>(length) != geometry_.pieceBytes)
        return Fail(PIECE_BITFIELD_LENGTH);
    BitField restored;
    restored.Assign(bytes, length);
    if (restored.Empty())
        return Fail(PIECE_NO_MEMORY);
    // Bits behind the last piece mean nothing.
    restored.ClearFrom(geometry_.pieceCount);
    verified_ = std::move(restored);
    uint32_t n = geometry_.pieceCount;
    uint64_t count = verified_.Count();
    // The last piece may be short, so it is counted with its own size: with pieces of 1 MiB and a
    // length of 2.5 MiB, three restored pieces give 2 MiB + 0.5 MiB. The count is taken after the
    // stray bits were cleared.
    if (count && verified_.GetBit(n - 1))
        restored_ = (count - 1) * geometry_.pieceLength + geometry_.PieceSize(n - 1);
    else
        restored_ = count * geometry_.pieceLength;
    uint32_t bpp = geometry_.blocksPerPiece;
    for (uint32_t p = 0; p < n; ++p) {
        if (!verified_.GetBit(p))
            continue;
        // The last piece may have fewer blocks than the others, so the block count bounds the loop
        // as well.
        for (uint32_t b = p * bpp; b < (p + 1) * bpp && b < geometry_.blockCount; ++b)
            blocks_[b] = -1;
    }
    return 1;
}

// Takes a whole piece back after its check failed: its bytes count as errors, its blocks become
// free, and the connected sources that gave blocks of it are excluded from those blocks.
int PieceMgr::OnPieceFailed(uint32_t piece)
{
    if (locked_ || !length_ || piece >= geometry_.pieceCount)
        return 0;
    // A second report is ignored until new data for the piece has removed the entry, so its bytes
    // are subtracted once per attempt.
    if (failed_.count(piece))
        return 0;
    errorBytes_ += geometry_.PieceSize(piece);
    verified_.SetBit(piece, 0);
    uint32_t bpp = geometry_.blocksPerPiece;
    uint32_t first = piece * bpp;
    // Inclusive, and limited by the block count for a short last piece.
    uint32_t last = std::min(first + bpp, geometry_.blockCount) - 1;
    for (uint32_t b = first; b <= last; ++b) {
        blocks_[b] = 0;
        partial_.erase(b);  // what was kept of a block of this piece is no longer trusted
    }
    failed_[piece] = 1;
    // Unlike failed_, this count is kept when the piece is fetched again; __LiftExclusions
    // compares it with kMaxPieceFailures.
    ++failCount_[piece];
    std::set<PieceSource*> seen;
    for (auto& entry : owners_) {
        PieceSource& source = SourceOf(*entry.second);
        // Several connections to one address share a source, which needs to be handled once.
        if (!seen.insert(&source).second)
            continue;
        // A source loses just the blocks it supplied and may still deliver the rest of the piece.
        for (uint32_t b = first; b <= last; ++b)
            if (source.IsGiven(b))
                source.excluded.Add(b);
    }
    // UpdateHighestOpen moves downwards only. Without this, peers would not find the reopened
    // blocks above the current position.
    if (highestOpen_ < static_cast<int32_t>(last))
        highestOpen_ = static_cast<int32_t>(last);
    return 1;
}

// Sets the verified bit and nothing else; the marks in blocks_ come from the write methods and
// RestoreBitfield.
int PieceMgr::SetPieceVerified(uint32_t piece)
{
    if (!length_ || piece >= geometry_.pieceCount)
        return 0;
    return verified_.SetBit(piece, 1) ? 1 : 0;
}

// ---- Torrent ----

int PieceMgr::__LoadTorrent(const uint8_t* bytes, uint32_t size, const std::wstring& infoHash)
{
    // A torrent is kept once it parses, matches the info hash and agrees with the size; if no size
    // is set yet it supplies one through SetFileSize. On failure the unique_ptr frees it and
    // torrent_ stays empty. PIECE_LOCKED has two meanings here: locked_ is set, or the lengths
    // differ.
    if (locked_)
        error_ = PIECE_LOCKED;
    else if (infoHash.empty() || !bytes || !size)
        error_ = PIECE_NO_ARGUMENT;
    else if (torrent_)
        error_ = PIECE_HAS_TORRENT;
    else {
        std::unique_ptr<TorrentInfo> torrent(new (std::nothrow) TorrentInfo());
        if (!torrent) {
            error_ = PIECE_NO_MEMORY;
        } else if (!torrent->LoadTorrent(bytes, size) || !torrent->InfoHashMatches(infoHash)) {
            error_ = PIECE_BAD_TORRENT;
        } else if (length_ && length_ != torrent->Length()) {
            // The info hash covers only the piece hashes: a torrent with another length is
            // refused, and the piece map stays usable for a correct one.
            error_ = PIECE_LOCKED;
        } else if (!length_ && !SetFileSize(torrent->Length())) {
            // error_ set by SetFileSize
        } else {
            // Stored last, after the size is accepted, because a torrent already present makes
            // later calls fail with PIECE_HAS_TORRENT.
            torrent_ = std::move(torrent);
            return 1;
        }
    }
    g_EngineLog.Debug(L"[__LoadTorrent] invalid torrent file! errcode:%08x", error_);
    return 0;
}
