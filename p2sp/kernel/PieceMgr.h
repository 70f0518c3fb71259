// The piece map of one download task: the file in 16 KiB blocks and pieces, which block is free,
// held by a connection or done, one owner record per connection with the requests given to it,
// and the two allocators: AllocRange (HTTP connections take long runs from the front) and
// AllocSlice (peers take single blocks from the end backwards). Recording of received data,
// restoring, failed pieces and completion are the second half of the class. Only TaskScheduler
// uses it; the clock is a seam so that the time rules can be tested without waiting.
#pragma once

#include "p2sp/kernel/BitField.h"
#include "p2sp/kernel/ConnIdRegistry.h"

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

class TorrentInfo;

constexpr uint32_t kPieceBlockSize = 0x4000;
constexpr uint32_t kPieceBlockShift = 14;
// Requests a proven TCP peer may have in flight.
constexpr size_t kTcpPeerRequests = 128;
// Requests a proven UTP peer may have in flight.
constexpr size_t kUtpPeerRequests = 64;
constexpr uint64_t kUnknownRangeEnd = ~0ULL;
// HTTP connections ask for long ranges in parts that end on multiples of this (of the fine grid
// once less than two coarse steps are left); a held run is split on one of them, where the
// running request ends anyway.
constexpr uint64_t kRangeRequestGrid = 0x2000000;
constexpr uint64_t kRangeRequestFineGrid = 0x400000;

enum PieceMgrError : uint32_t
{
    PIECE_OK = 0x10004000,
    PIECE_LOCKED = 0x10004001,          // locked, or a torrent disagrees with the known size
    PIECE_NO_ARGUMENT = 0x10004002,
    PIECE_NO_MEMORY = 0x10004003,
    PIECE_TORRENT_OPEN = 0x10004004,    // no producer
    PIECE_BAD_TORRENT = 0x10004005,
    PIECE_HAS_TORRENT = 0x10004006,
    PIECE_OWNER_STATE = 0x10004007,     // owner exists / holds a request / holds none
    PIECE_NO_OWNER = 0x10004008,
    PIECE_WRONG_KIND = 0x10004009,
    PIECE_NO_SIZE = 0x1000400A,
    PIECE_BITFIELD_LENGTH = 0x1000400B,
    PIECE_SIZE_SET = 0x1000400C,
    PIECE_FAILED_OFFSET = 0x1000400D,
    PIECE_NOTHING = 0x1000400E,
    PIECE_BAD_POSITION = 0x1000400F,
    PIECE_FINISHED = 0x10004010,        // the range or slice is finished: not a failure
};

enum PieceOwnerKind : int32_t
{
    OWNER_PEER = 1,
    OWNER_HTTP = 2,
};

enum PeerTransportKind : int32_t
{
    TRANSPORT_TCP = 0,
    TRANSPORT_UDP = 1,
    TRANSPORT_UTP = 2,
};

struct PieceGeometry
{
    uint64_t length = 0;
    uint32_t pieceLength = kPieceBlockSize;
    uint32_t pieceCount = 0;
    uint32_t blocksPerPiece = 1;
    uint32_t blockCount = 0;
    uint32_t pieceBytes = 0;  // bytes of a piece bit field
    uint32_t blockBytes = 0;  // bytes of a block bit field

    static PieceGeometry For(uint64_t length);
    // Bytes of piece i and of block i (the last ones are shorter); 0 outside the file.
    uint32_t PieceSize(uint32_t piece) const;
    uint32_t BlockSize(uint32_t block) const;
};

struct PieceRequest
{
    uint32_t created = 0;
    uint32_t spare = 0;
    uint64_t begin = 0;      // absolute byte offset
    uint64_t end = 0;        // exclusive
    uint64_t cursor = 0;     // the next byte expected
    uint64_t committed = 0;  // HTTP: block boundary up to which blocks were marked done
};

struct PieceOwner
{
    PieceGeometry geometry;
    BitField bits;  // the peer's pieces; empty for HTTP
    CID cid = 0;
    int32_t busy = 0;
    uint32_t ip = 0;
    uint16_t port = 0;
    int32_t kind = OWNER_HTTP;
    int32_t version = 0;
    int32_t transport = TRANSPORT_TCP;
    uint32_t createdTick = 0;
    uint32_t lastAllocTick = 0;
    uint32_t lastDataTick = 0;
    uint64_t accepted = 0;
    uint64_t duplicates = 0;
    std::list<PieceRequest> requests;

    bool IsPeer() const { return kind == OWNER_PEER; }
};

// A set of block numbers as bits, grown on demand: adding, removing and testing cost the same
// whatever the size of the file.
class BlockSet
{
public:
    void Add(uint32_t block)
    {
        size_t word = block >> 6;
        if (word >= words_.size())
            words_.resize(word + 1, 0);
        words_[word] |= uint64_t(1) << (block & 63);
    }
    void Remove(uint32_t block)
    {
        size_t word = block >> 6;
        if (word < words_.size())
            words_[word] &= ~(uint64_t(1) << (block & 63));
    }
    bool Contains(uint32_t block) const
    {
        size_t word = block >> 6;
        return word < words_.size() && (words_[word] >> (block & 63) & 1) != 0;
    }
    // The members in ascending order.
    std::vector<uint32_t> Members() const;
    size_t Count() const;
    void Clear() { words_.clear(); }

private:
    std::vector<uint64_t> words_;
};

struct PieceSource
{
    uint32_t ip = 0;
    uint32_t port = 0;
    BlockSet given;     // blocks allocated to or written by this source
    BlockSet excluded;  // blocks it must not get again

    bool IsExcluded(uint32_t block) const;
    bool IsGiven(uint32_t block) const;
};

// Byte totals of all tasks since start (HTTP, peers, and peers by transport).
struct EngineByteTotals
{
    uint64_t http = 0;
    uint64_t peer = 0;
    uint64_t peerByTransport[3] = {0, 0, 0};
};
extern EngineByteTotals g_EngineBytes;

class PieceMgr
{
public:
    typedef std::function<uint32_t()> Clock;
    // Where an HTTP connection stands: the offset before which it has read, or asked its server
    // for, every byte of its range (0 when it does not say). A split of its run starts there or
    // later, so that nothing the server is already sending is asked for twice.
    typedef std::function<uint64_t(CID)> ReadMark;
    // Ends an HTTP connection's range at the offset unless its read mark has passed it by now:
    // the offset when the cut holds, else the mark (a split starts there or later). Without it
    // a cut is only told to the connection afterwards (TakeRangeCuts).
    typedef std::function<uint64_t(CID, uint64_t)> CutClaim;

    // A piece that failed its check this many times is not given back to a source that
    // delivered it, even when that source is the only one left.
    static constexpr uint32_t kMaxPieceFailures = 3;

    explicit PieceMgr(uint32_t taskId = 0, Clock clock = Clock());
    ~PieceMgr();
    PieceMgr(const PieceMgr&) = delete;
    PieceMgr& operator=(const PieceMgr&) = delete;

    void Reset();
    int SetFileSize(uint64_t length);
    void SetHttpMinRun(uint32_t blocks) { httpMinRun_ = blocks < 2 ? 2 : blocks; }
    void SetPeerWindow(uint32_t factor) { peerWindow_ = factor ? factor : 1; }
    // Whether UTP downloads are enabled (the active UTPENABLE_NAT0 or UTPENABLE_DOWN value).
    void SetUtpEnabled(bool enabled) { utpEnabled_ = enabled; }
    void SetReadMark(ReadMark mark) { readMark_ = std::move(mark); }
    void SetCutClaim(CutClaim claim) { cutClaim_ = std::move(claim); }

    // Owners.
    int InitCid(CID cid, uint32_t ip, uint16_t port);
    int InitPeerCid(CID cid, uint32_t ip, uint16_t port, const uint8_t* bits, int32_t length, int32_t transport,
                    int32_t version);
    int ReleaseCid(CID cid);
    int ReleaseAll();
    int SetOwnerBitfield(CID cid, const uint8_t* bytes, int32_t length);
    int SetOwnerHave(CID cid, uint32_t piece);
    bool HasRoom(const PieceOwner& owner) const;
    bool HasRoom(CID cid) const;
    std::vector<CID> GetReadySeeds() const;
    // Every peer connection that may take another request now.
    std::vector<CID> GetPeersWithRoom() const;
    PieceSource& GetSource(uint32_t ip, uint32_t port);
    const PieceOwner* FindOwner(CID cid) const;

    // Allocation: 1 and the range or slice, or 0 with the last error code. A range that
    // splits another HTTP connection's range ends that one where the new one begins: its new
    // end waits in TakeRangeCuts for the task to tell the connection. A range is finished
    // (WriteRange gives PIECE_FINISHED) when its data reaches its end.
    int AllocRange(CID cid, uint64_t* begin, uint64_t* end);
    std::vector<std::pair<CID, uint64_t>> TakeRangeCuts();
    int AllocSlice(CID cid, uint32_t* piece, uint32_t* begin, uint32_t* end);

    // Recording: 1 to go on, 0 to stop (the last error code says why; PIECE_FINISHED is the
    // normal end).
    int WriteRange(CID cid, uint64_t begin, uint64_t end);
    int WriteSlice(CID cid, uint32_t piece, uint32_t begin, uint32_t end);
    // Whether peer data [begin, end) of the piece lies in requests of that peer that expect it
    // next (starts at a request's cursor, ends inside it or goes on at the cursor of the next):
    // only such data may be written.
    bool AcceptsSlice(CID cid, uint32_t piece, uint32_t begin, uint32_t end) const;
    int RestoreBitfield(const uint8_t* bytes, int32_t length);
    int OnPieceFailed(uint32_t piece);
    // The disk thread found piece i correct.
    int SetPieceVerified(uint32_t piece);
    // Every piece counts as unchecked again (a complete file about to be checked against the
    // torrent that came after it); blocks and byte counts stay as they are.
    void ClearVerified() { verified_.ClearFrom(0); }

    // Torrent: 1 accepted (and the size taken when it was unknown), 0 refused.
    int __LoadTorrent(const uint8_t* bytes, uint32_t size, const std::wstring& infoHash);
    const TorrentInfo* Torrent() const { return torrent_.get(); }
    bool HasTorrent() const { return torrent_ != nullptr; }

    // Read-outs.
    uint32_t LastError() const { return error_; }
    bool IsLocked() const { return locked_; }
    bool HasSize() const { return length_ != 0; }
    uint64_t Length() const { return length_; }
    const PieceGeometry& Geometry() const { return geometry_; }
    const BitField& Verified() const { return verified_; }
    uint32_t VerifiedCount() const { return verified_.Count(); }
    uint64_t RestoredBytes() const { return restored_; }
    uint64_t ErrorBytes() const { return errorBytes_; }
    uint64_t HttpBytes() const { return httpBytes_; }
    uint64_t PeerBytes() const { return peerBytes_; }
    uint64_t HttpDupBytes() const { return httpDup_; }
    uint64_t PeerDupBytes() const { return peerDup_; }
    uint64_t PeerBytesBy(int transport) const { return transport >= 0 && transport < 3 ? peerData_[transport] : 0; }
    uint64_t PeerDupBy(int transport) const { return transport >= 0 && transport < 3 ? peerDupBy_[transport] : 0; }
    // restore + S + P - Sduplen - Pduplen - errlen.
    uint64_t DoneBytes() const;
    // Done bytes of this run (without the restored ones).
    uint64_t SessionBytes() const;
    int32_t HttpOwners() const { return httpOwners_; }
    int32_t PeerOwners() const { return peerOwners_; }
    int32_t HighestOpenBlock() const { return highestOpen_; }
    int32_t WindowStart() const { return windowStart_; }
    // Block map value: 0 free, -1 done, else the CID of the holder.
    int32_t BlockMark(uint32_t block) const { return block < blocks_.size() ? blocks_[block] : 0; }
    bool IsPieceFailed(uint32_t piece) const { return failed_.count(piece) != 0; }
    // A piece failed too often and the only source left delivered it: the download cannot end.
    bool IsExhausted() const { return exhausted_; }
    // Bytes of a not yet done block already received from its start by a connection that ended.
    uint32_t PartialBytes(uint32_t block) const { return PartialOf(block); }

private:
    struct RunCandidate
    {
        uint32_t start;
        uint32_t end;  // exclusive
        bool held;
    };
    struct BlockCandidate
    {
        uint32_t block;
        int32_t holder;
        bool peers;
        uint32_t requesters;
        uint32_t age;  // ms since the latest allocation among the requesters
        uint32_t lastData;
    };

    uint32_t Now() const { return clock_ ? clock_() : DefaultNow(); }
    static uint32_t DefaultNow();
    PieceOwner* Owner(CID cid);
    const PieceOwner* Owner(CID cid) const;
    PieceSource& SourceOf(const PieceOwner& owner) { return GetSource(owner.ip, owner.port); }
    bool IsLivingOwner(int32_t mark) const;
    bool IsDone(uint32_t block) const { return blocks_[block] == -1; }
    uint64_t BlockBegin(uint32_t block) const { return uint64_t(block) << kPieceBlockShift; }
    uint64_t BlockEnd(uint32_t block) const;

    int NewOwner(CID cid, uint32_t ip, uint16_t port, int32_t kind);
    void CollectRuns(const PieceSource& source, std::vector<RunCandidate>& runs);
    void CollectBlocks(const PieceSource& source, std::vector<BlockCandidate>& blocks);
    static void SortBlocks(std::vector<BlockCandidate>& blocks);
    bool NormalRange(const PieceSource& source, uint64_t* begin, uint64_t* end);
    bool ClaimSplit(CID holder, uint32_t runEnd, uint32_t* start);
    bool DuplicateRange(const PieceSource& source, uint64_t* begin, uint64_t* end);
    bool FindSlice(const PieceOwner& owner, const PieceSource& source, uint32_t* block, int* algo);
    bool UpdateHighestOpen();
    bool __LiftExclusions(const PieceOwner& owner);
    void AddRequest(PieceOwner& owner, uint64_t begin, uint64_t end);
    void KeepPartial(const PieceOwner& owner);
    uint32_t PartialOf(uint32_t block) const;
    void Commit(PieceOwner& owner, uint32_t block, bool* stop);
    int StopRange(PieceOwner* owner, CID cid, uint64_t begin, uint64_t end);
    int StopSlice(PieceOwner* owner, CID cid, uint32_t piece, uint32_t begin, uint32_t end);
    int Fail(uint32_t code)
    {
        error_ = code;
        return 0;
    }

    uint32_t taskId_;
    Clock clock_;
    ReadMark readMark_;
    CutClaim cutClaim_;
    uint32_t error_ = PIECE_OK;
    bool locked_ = false;
    std::unique_ptr<TorrentInfo> torrent_;
    PieceGeometry geometry_;
    uint64_t length_ = 0;
    uint64_t restored_ = 0;
    uint64_t errorBytes_ = 0;
    BitField verified_;
    uint64_t httpDup_ = 0;
    uint64_t peerDup_ = 0;
    uint64_t peerBytes_ = 0;
    uint64_t httpBytes_ = 0;
    uint64_t peerData_[3] = {0, 0, 0};
    uint64_t peerDupBy_[3] = {0, 0, 0};
    int32_t httpOwners_ = 0;
    int32_t peerOwners_ = 0;
    int32_t highestOpen_ = 0;
    int32_t windowStart_ = 0;
    uint32_t httpMinRun_ = 2;
    std::vector<std::pair<CID, uint64_t>> cuts_;
    uint32_t peerWindow_ = 2;
    bool utpEnabled_ = false;
    bool exhausted_ = false;
    std::vector<int32_t> blocks_;
    std::map<CID, std::unique_ptr<PieceOwner>> owners_;
    std::list<PieceSource> sources_;
    std::map<uint32_t, int> failed_;
    std::map<uint32_t, uint32_t> failCount_;
    // Blocks an HTTP connection left part-way: the bytes from the block's start that are already
    // written (they went to the disk with the data), so that the next range goes on from there.
    std::map<uint32_t, uint32_t> partial_;
};
