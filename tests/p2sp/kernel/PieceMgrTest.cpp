// The piece map: geometry, owners, both allocators, recording of data, restoring, failed
// pieces and completion, driven with fake owners and a hand-moved clock.
#include "p2sp/kernel/PieceMgr.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

constexpr uint64_t kBlock = 16384;
constexpr uint64_t k3MiB = 3145728;

class PieceMap : public testing::Test
{
protected:
    PieceMap() : map(7, [this] { return now; }) {}

    CID Http(CID cid, uint32_t ip = 0x0100007F, uint16_t port = 80)
    {
        EXPECT_EQ(1, map.InitCid(cid, ip, port));
        return cid;
    }
    CID Peer(CID cid, bool seed = true, uint32_t ip = 0x0200007F, uint16_t port = 5000, int transport = TRANSPORT_TCP,
             int version = 63)
    {
        std::vector<uint8_t> bits(map.Geometry().pieceBytes, seed ? 0xFF : 0x00);
        EXPECT_EQ(1, map.InitPeerCid(cid, ip, port, bits.data(), static_cast<int32_t>(bits.size()), transport, version));
        return cid;
    }
    // AllocRange, as a pair; {0, 0} on failure.
    std::pair<uint64_t, uint64_t> Range(CID cid)
    {
        uint64_t b = 0, e = 0;
        if (!map.AllocRange(cid, &b, &e))
            return {0, 0};
        return {b, e};
    }
    // AllocSlice as the absolute block index; -1 on failure.
    int64_t SliceBlock(CID cid)
    {
        uint32_t piece, b, e;
        if (!map.AllocSlice(cid, &piece, &b, &e))
            return -1;
        return static_cast<int64_t>((uint64_t(piece) * map.Geometry().pieceLength + b) / kBlock);
    }

    uint32_t now = 100000;
    PieceMgr map;
};

TEST(PieceGeometry, BlocksPiecesAndShortLastOnes)
{
    struct Case { uint64_t length; uint32_t pieceLength, pieces, blocksPerPiece, blocks, lastBlock, lastPiece; } cases[] = {
        {k3MiB, 16384, 192, 1, 192, 16384, 16384},
        {100000, 16384, 7, 1, 7, 1696, 1696},
        {104857600, 131072, 800, 8, 6400, 16384, 131072},
        {104857600 + 5, 131072, 801, 8, 6401, 5, 5},
        {1, 16384, 1, 1, 1, 1, 1},
    };
    for (const Case& c : cases) {
        PieceGeometry g = PieceGeometry::For(c.length);
        EXPECT_EQ(c.pieceLength, g.pieceLength) << c.length;
        EXPECT_EQ(c.pieces, g.pieceCount) << c.length;
        EXPECT_EQ(c.blocksPerPiece, g.blocksPerPiece) << c.length;
        EXPECT_EQ(c.blocks, g.blockCount) << c.length;
        EXPECT_EQ((c.pieces + 7) / 8, g.pieceBytes) << c.length;
        EXPECT_EQ(c.lastBlock, g.BlockSize(g.blockCount - 1)) << c.length;
        EXPECT_EQ(c.lastPiece, g.PieceSize(g.pieceCount - 1)) << c.length;
        EXPECT_EQ(0u, g.BlockSize(g.blockCount)) << c.length;
    }
}

TEST_F(PieceMap, FileSizeOnceAndOwnersOnce)
{
    EXPECT_EQ(0, map.SetFileSize(0));
    EXPECT_EQ(PIECE_NO_SIZE, map.LastError());
    EXPECT_EQ(1, map.SetFileSize(k3MiB));
    EXPECT_EQ(191, map.HighestOpenBlock());
    EXPECT_EQ(0, map.SetFileSize(k3MiB));
    EXPECT_EQ(PIECE_SIZE_SET, map.LastError());
    Http(5);
    EXPECT_EQ(0, map.InitCid(5, 1, 1));
    EXPECT_EQ(PIECE_OWNER_STATE, map.LastError());
    Peer(6);
    EXPECT_EQ(1, map.HttpOwners());
    EXPECT_EQ(1, map.PeerOwners());
    EXPECT_EQ(0, map.SetOwnerBitfield(6, nullptr, 24));
    EXPECT_EQ(PIECE_NO_ARGUMENT, map.LastError());
    uint8_t bits[25] = {};
    EXPECT_EQ(0, map.SetOwnerBitfield(6, bits, 25));
    EXPECT_EQ(PIECE_BITFIELD_LENGTH, map.LastError());
    EXPECT_EQ(0, map.SetOwnerBitfield(9, bits, 24));
    EXPECT_EQ(PIECE_NO_OWNER, map.LastError());
    EXPECT_EQ(0, map.SetOwnerBitfield(5, bits, 24));
    EXPECT_EQ(1, map.SetOwnerBitfield(6, bits, 24));
    EXPECT_EQ(1, map.SetOwnerHave(6, 191));
    EXPECT_EQ(1u, map.FindOwner(6)->bits.Count());
    map.ReleaseAll();
    EXPECT_EQ(0, map.HttpOwners());
    EXPECT_EQ(0, map.PeerOwners());
}

TEST_F(PieceMap, HttpRangesFromTheFrontAndTheSplitOfAHeldRun)
{
    map.SetFileSize(k3MiB);
    Http(1);
    EXPECT_EQ(std::make_pair(uint64_t(0), k3MiB), Range(1));
    EXPECT_EQ(0, map.AllocRange(1, nullptr, nullptr));
    EXPECT_EQ(PIECE_OWNER_STATE, map.LastError());
    // The first connection has written block 0 and lived less than a second.
    EXPECT_EQ(1, map.WriteRange(1, 0, kBlock));
    EXPECT_EQ(-1, map.BlockMark(0));
    now += 300;
    Http(2, 0x0300007F);
    EXPECT_EQ(std::make_pair(uint64_t(1572864), k3MiB), Range(2));
    EXPECT_EQ(1, map.BlockMark(95));
    EXPECT_EQ(2, map.BlockMark(96));
    EXPECT_EQ(2, map.BlockMark(191));

    // Error order: an unknown owner, a peer.
    EXPECT_EQ(0, map.AllocRange(99, nullptr, nullptr));
    EXPECT_EQ(PIECE_NO_OWNER, map.LastError());
    Peer(3);
    EXPECT_EQ(0, map.AllocRange(3, nullptr, nullptr));
    EXPECT_EQ(PIECE_WRONG_KIND, map.LastError());
}

TEST(PieceMapTable, HeldRunSplitRespectsTheMinimumRun)
{
    // Blocks of the file, the minimum run, and what a second connection gets (in blocks).
    struct Case { uint32_t blocks, minRun; uint64_t begin, end; } cases[] = {
        {3, 2, 1, 3},    // split after e / 2
        {3, 3, 1, 2},    // not split: the duplicate pass frees the block no one has reached
        {2, 2, 1, 2},    // a held run of two is not split
        {5, 4, 2, 5},
    };
    for (const Case& c : cases) {
        uint32_t now = 5000;
        PieceMgr map(1, [&] { return now; });
        map.SetFileSize(uint64_t(c.blocks) * kBlock);
        map.SetHttpMinRun(c.minRun);
        map.InitCid(1, 1, 1);
        map.InitCid(2, 2, 2);
        uint64_t b, e;
        ASSERT_EQ(1, map.AllocRange(1, &b, &e));
        now += 300;
        ASSERT_EQ(1, map.AllocRange(2, &b, &e)) << c.blocks << "/" << c.minRun;
        EXPECT_EQ(c.begin * kBlock, b) << c.blocks << "/" << c.minRun;
        EXPECT_EQ(c.end * kBlock, e) << c.blocks << "/" << c.minRun;
    }
}

// A range that splits a held run starts at or past the holder's read mark: bytes it has read
// that the task has not recorded yet (still queued for it), or bytes its running request asked
// its server for.
TEST(PieceMapTable, ASplitStartsAtOrPastTheHoldersReadMark)
{
    struct Case { const char* name; uint64_t mark, begin, end; } cases[] = {
        {"no mark", 0, 96 * kBlock, k3MiB},
        {"mark before the half", 500000, 96 * kBlock, k3MiB},
        {"read past the half, not yet recorded", 2000000, 123 * kBlock, k3MiB},
        {"asked up to the last block", k3MiB - kBlock, 191 * kBlock, k3MiB},
        // Nothing of the run is free, and the duplicate pass leaves a holder that is bringing
        // its blocks alone (below: until it has been quiet for a second).
        {"asked up to the end", k3MiB, 0, 0},
    };
    for (const Case& c : cases) {
        uint32_t now = 5000;
        PieceMgr map(1, [&] { return now; });
        map.SetReadMark([&](CID cid) { return cid == 1 ? c.mark : 0; });
        map.SetFileSize(k3MiB);
        map.InitCid(1, 1, 1);
        map.InitCid(2, 2, 2);
        uint64_t b, e;
        ASSERT_EQ(1, map.AllocRange(1, &b, &e));
        ASSERT_EQ(1, map.WriteRange(1, 0, kBlock));
        now += 300;
        if (c.end == 0) {
            EXPECT_EQ(0, map.AllocRange(2, &b, &e)) << c.name;
            EXPECT_EQ(PIECE_NOTHING, map.LastError()) << c.name;
            EXPECT_EQ(k3MiB, map.FindOwner(1)->requests.front().end) << c.name;
            now += 1000;
            ASSERT_EQ(1, map.AllocRange(2, &b, &e)) << c.name;
            EXPECT_EQ(2 * kBlock, b) << c.name;  // the first block nobody reads next
            EXPECT_EQ(3 * kBlock, e) << c.name;
            continue;
        }
        ASSERT_EQ(1, map.AllocRange(2, &b, &e)) << c.name;
        EXPECT_EQ(c.begin, b) << c.name;
        EXPECT_EQ(c.end, e) << c.name;
        // The holder was cut where the split begins, never before its mark.
        EXPECT_EQ(b, map.FindOwner(1)->requests.front().end) << c.name;
    }

    // A held run that is all on its way gives nothing: the next candidate, a shorter free run
    // left by a connection that ended, is taken.
    uint32_t now = 5000;
    uint64_t mark = 0;
    PieceMgr map(1, [&] { return now; });
    map.SetReadMark([&](CID cid) { return cid == 1 ? mark : 0; });
    map.SetFileSize(k3MiB);
    for (CID cid : {1u, 2u, 3u})
        map.InitCid(cid, cid, 80);
    uint64_t b, e;
    ASSERT_EQ(1, map.AllocRange(1, &b, &e));
    ASSERT_EQ(1, map.WriteRange(1, 0, kBlock));
    now += 300;
    ASSERT_EQ(1, map.AllocRange(2, &b, &e));
    ASSERT_EQ(96 * kBlock, b);
    ASSERT_EQ(1, map.WriteRange(2, 96 * kBlock, 171 * kBlock));
    map.ReleaseCid(2);
    mark = 96 * kBlock;
    ASSERT_EQ(1, map.AllocRange(3, &b, &e));
    EXPECT_EQ(171 * kBlock, b);
    EXPECT_EQ(k3MiB, e);
    EXPECT_EQ(96 * kBlock, map.FindOwner(1)->requests.front().end);
}

// The holder's mark may move on between the moment it is read and the cut: the cut is claimed
// where the holder stands then, and a split whose start it has passed starts at its new mark
// (or, when the rest of the run is on its way by then, gives way to the next candidate).
TEST(PieceMapTable, ACutIsClaimedWhereTheHolderStandsThen)
{
    struct Case { const char* name; uint64_t markAtClaim, begin; int claims; } cases[] = {
        {"the cut holds", 0, 96 * kBlock, 1},
        {"the holder asked past the split meanwhile", 2000000, 123 * kBlock, 2},
        {"all of the rest is asked for by now", k3MiB, 0, 1},
    };
    for (const Case& c : cases) {
        uint32_t now = 5000;
        PieceMgr map(1, [&] { return now; });
        int claims = 0;
        // Read before the claim the mark is 0; after it, where the holder stands then.
        map.SetReadMark([&](CID) { return claims ? c.markAtClaim : 0; });
        map.SetCutClaim([&](CID cid, uint64_t at) {
            EXPECT_EQ(1u, cid) << c.name;
            ++claims;
            return at >= c.markAtClaim ? at : c.markAtClaim;
        });
        map.SetFileSize(k3MiB);
        map.InitCid(1, 1, 1);
        map.InitCid(2, 2, 2);
        uint64_t b, e;
        ASSERT_EQ(1, map.AllocRange(1, &b, &e));
        ASSERT_EQ(1, map.WriteRange(1, 0, kBlock));
        now += 300;
        int got = map.AllocRange(2, &b, &e);
        EXPECT_EQ(c.claims, claims) << c.name;
        if (c.begin == 0) {
            EXPECT_EQ(0, got) << c.name;
            EXPECT_EQ(k3MiB, map.FindOwner(1)->requests.front().end) << c.name << ": not cut";
            continue;
        }
        ASSERT_EQ(1, got) << c.name;
        EXPECT_EQ(c.begin, b) << c.name;
        EXPECT_EQ(k3MiB, e) << c.name;
        EXPECT_EQ(b, map.FindOwner(1)->requests.front().end) << c.name;
    }
}

// The end game: every held run is one its holder finishes within a second, so the normal pass
// gives nothing and the duplicate pass runs. The blocks a holder that is bringing data has still
// to ask for stay its own: they are neither freed (the next range would take them whole while
// its server sends them) nor duplicated. Once it has been quiet for a second, its next block is
// duplicated.
TEST(PieceMapTable, TheEndGameLeavesTheRestOfABusyHoldersRangeToIt)
{
    const uint32_t blocks = 512;
    uint32_t now = 5000;
    uint64_t mark = 0;
    int claims = 0;
    PieceMgr map(1, [&] { return now; });
    map.SetReadMark([&](CID cid) { return cid == 1 ? mark : 0; });
    map.SetCutClaim([&](CID, uint64_t at) {
        ++claims;
        return at >= mark ? at : mark;
    });
    map.SetFileSize(blocks * kBlock);
    for (CID cid : {1u, 2u, 3u})
        map.InitCid(cid, cid, 80);
    uint64_t b, e;
    ASSERT_EQ(1, map.AllocRange(1, &b, &e));
    now += 1500;
    // 7 MiB in 1.5 s: the last MiB takes the holder less than a second.
    ASSERT_EQ(1, map.WriteRange(1, 0, 448 * kBlock));
    // Its running part ends at block 480, then it asks for the last part.
    for (uint64_t asked : {480 * kBlock, blocks * kBlock}) {
        mark = asked;
        for (CID cid : {2u, 3u}) {
            now += 50;
            EXPECT_EQ(0, map.AllocRange(cid, &b, &e)) << asked << ": " << b << "-" << e;
            EXPECT_EQ(PIECE_NOTHING, map.LastError());
        }
        for (uint32_t i = 448; i < blocks; ++i)
            ASSERT_EQ(1, map.BlockMark(i)) << "block " << i << " is still the holder's";
        EXPECT_EQ(blocks * kBlock, map.FindOwner(1)->requests.front().end);
    }
    EXPECT_EQ(0, claims);
    // Quiet for a second (a stalled server): its next block is duplicated, on purpose.
    now += 1000;
    ASSERT_EQ(1, map.AllocRange(2, &b, &e));
    EXPECT_EQ(449 * kBlock, b);
    EXPECT_EQ(450 * kBlock, e);
}

TEST_F(PieceMap, AFastHolderKeepsAShortRunItWillFinishWithinASecond)
{
    map.SetFileSize(20 * kBlock);
    Http(1);
    Range(1);
    EXPECT_EQ(1, map.WriteRange(1, 0, 16 * kBlock));
    now += 1500;  // 262144 bytes in 1.5 s: the 4 blocks left take it less than a second
    Http(2, 9);
    // The held run shrinks to its last two blocks and is not split; the duplicate pass gives
    // the first block that the holder has not reached and nobody requests.
    EXPECT_EQ(std::make_pair(17 * kBlock, 18 * kBlock), Range(2));

    PieceMgr slow(1, [this] { return now; });
    slow.SetFileSize(20 * kBlock);
    slow.InitCid(1, 1, 1);
    uint64_t b, e;
    slow.AllocRange(1, &b, &e);
    EXPECT_EQ(1, slow.WriteRange(1, 0, 16 * kBlock));
    now += 5000;  // slow now: the run is split
    slow.InitCid(2, 9, 80);
    ASSERT_EQ(1, slow.AllocRange(2, &b, &e));
    EXPECT_EQ(18 * kBlock, b);
    EXPECT_EQ(20 * kBlock, e);
}

TEST_F(PieceMap, UnknownSizeRangeIsMarkedWhenTheSizeArrives)
{
    Http(1);
    EXPECT_EQ(std::make_pair(uint64_t(0), kUnknownRangeEnd), Range(1));
    EXPECT_EQ(0, map.AllocSlice(1, nullptr, nullptr, nullptr));
    EXPECT_EQ(PIECE_NO_SIZE, map.LastError());
    ASSERT_EQ(1, map.SetFileSize(k3MiB));
    EXPECT_EQ(1, map.BlockMark(0));
    EXPECT_EQ(1, map.BlockMark(191));
    EXPECT_EQ(k3MiB, map.FindOwner(1)->requests.front().end);
    EXPECT_EQ(k3MiB, map.FindOwner(1)->geometry.length);
    EXPECT_EQ(1, map.WriteRange(1, 0, 40000));
    EXPECT_EQ(2 * kBlock, map.HttpBytes());
}

TEST_F(PieceMap, ReleasedOwnersLeaveTheirBlocksToTheNextOne)
{
    map.SetFileSize(3 * kBlock);
    Http(1);
    Range(1);
    EXPECT_EQ(1, map.WriteRange(1, 0, 10000));
    EXPECT_EQ(0u, map.HttpBytes());  // a partial block is not counted
    map.ReleaseCid(1);
    EXPECT_EQ(1, map.BlockMark(0));
    Http(2);
    // The next range goes on after the bytes already received.
    EXPECT_EQ(std::make_pair(uint64_t(10000), 3 * kBlock), Range(2));
    EXPECT_EQ(2, map.BlockMark(0));
}

// A server that cuts every answer after n bytes: each connection goes on where the last one
// ended, so every byte is asked for once and the file completes.
TEST_F(PieceMap, ConnectionsCutAnywhereLoseNoReceivedByte)
{
    const uint64_t length = 5 * kBlock + 777;
    for (uint64_t cut : {uint64_t(1), uint64_t(1000), kBlock - 1, kBlock, kBlock + 5, 3 * kBlock + 100}) {
        PieceMgr m(7, [this] { return now; });
        ASSERT_EQ(1, m.SetFileSize(length));
        uint64_t asked = 0, next = 0;
        CID cid = 10;
        for (int round = 0; round < 100000 && m.DoneBytes() < length; ++round, ++cid) {
            ASSERT_EQ(1, m.InitCid(cid, 0x0100007F, 80));
            uint64_t b = 0, e = 0;
            ASSERT_EQ(1, m.AllocRange(cid, &b, &e)) << cut;
            ASSERT_EQ(next, b) << "cut " << cut << " round " << round;
            uint64_t stop = std::min(e, b + cut);
            asked += stop - b;
            // The data comes in two messages when it can.
            uint64_t mid = b + (stop - b) / 2;
            int go = 1;
            if (mid > b)
                go = m.WriteRange(cid, b, mid);
            if (go)
                m.WriteRange(cid, mid, stop);
            next = stop;
            m.ReleaseCid(cid);
        }
        EXPECT_EQ(length, m.DoneBytes()) << cut;
        EXPECT_EQ(length, asked) << cut;
        EXPECT_EQ(0u, m.HttpDupBytes()) << cut;
        EXPECT_EQ(length, m.HttpBytes()) << cut;
    }
}

TEST_F(PieceMap, APartialBlockKeepsItsLongestPartUntilTheBlockIsDone)
{
    map.SetFileSize(3 * kBlock);
    Http(1);
    Range(1);
    EXPECT_EQ(1, map.WriteRange(1, 0, 5000));
    map.ReleaseCid(1);
    EXPECT_EQ(5000u, map.PartialBytes(0));
    // A later, shorter attempt keeps the longer part.
    Http(2);
    EXPECT_EQ(std::make_pair(uint64_t(5000), 3 * kBlock), Range(2));
    EXPECT_EQ(1, map.WriteRange(2, 5000, 9000));
    map.ReleaseCid(2);
    EXPECT_EQ(9000u, map.PartialBytes(0));
    // Once a peer brought the block, the part means nothing.
    Peer(3);
    int64_t block = -1;
    for (int i = 0; i < 3 && block != 0; ++i)
        block = SliceBlock(3);
    ASSERT_EQ(0, block);
    map.WriteSlice(3, 0, 0, static_cast<uint32_t>(kBlock));
    EXPECT_EQ(-1, map.BlockMark(0));
    EXPECT_EQ(0u, map.PartialBytes(0));
    map.ReleaseCid(3);
    Http(4);
    EXPECT_EQ(kBlock, Range(4).first);
}

// What was kept of a block belongs to the bytes of that time: once its piece failed the check,
// the block is fetched again from its first byte.
TEST_F(PieceMap, AFailedPieceForgetsTheKeptPartsOfItsBlocks)
{
    const uint64_t length = 104857600;  // pieces of 8 blocks
    map.SetFileSize(length);
    ASSERT_EQ(8u, map.Geometry().blocksPerPiece);
    Http(1);
    Range(1);
    map.WriteRange(1, 0, kBlock + 3000);
    map.ReleaseCid(1);
    ASSERT_EQ(3000u, map.PartialBytes(1));
    Http(2);
    ASSERT_EQ(kBlock + 3000, Range(2).first);
    map.WriteRange(2, kBlock + 3000, length);  // the rest of the file
    map.ReleaseCid(2);
    ASSERT_EQ(1, map.OnPieceFailed(0));
    Http(3);
    ASSERT_EQ(0u, Range(3).first);
    map.WriteRange(3, 0, kBlock);  // block 0 again
    map.ReleaseCid(3);
    Http(4);
    EXPECT_EQ(kBlock, Range(4).first) << "block 1 from its first byte";
}

TEST_F(PieceMap, DuplicatePassWaitsForSlowRequesters)
{
    map.SetFileSize(kBlock);
    Http(1);
    Range(1);
    uint32_t start = now;
    // Each step: ms after the first allocation, the connection asking, whether it gets block 0.
    struct Step { uint32_t at; CID cid; bool ok; } steps[] = {
        {100, 2, false},  // the only requester allocated 100 ms ago
        {200, 2, true},
        {250, 3, false},  // two requesters, the latest 50 ms ago
        {400, 3, true},   // two requesters, 200 ms: enough
        {600, 4, false},  // three requesters and 200 ms: not yet
        {899, 4, false},
        {900, 4, true},   // three requesters and 500 ms
    };
    for (const Step& s : steps) {
        if (!map.FindOwner(s.cid))
            Http(s.cid, s.cid);
        now = start + s.at;
        auto range = Range(s.cid);
        EXPECT_EQ(s.ok, range.second == kBlock) << s.at;
        if (!s.ok) {
            EXPECT_EQ(PIECE_NOTHING, map.LastError()) << s.at;
        }
    }
}

TEST_F(PieceMap, PeersTakeSingleBlocksFromTheEnd)
{
    map.SetFileSize(100000);
    Peer(1);
    uint32_t piece, b, e;
    ASSERT_EQ(1, map.AllocSlice(1, &piece, &b, &e));
    EXPECT_EQ(6u, piece);
    EXPECT_EQ(0u, b);
    EXPECT_EQ(1696u, e);
    EXPECT_EQ(5, SliceBlock(1));
    // A peer without piece 4 skips it.
    std::vector<uint8_t> bits = {0xF4};  // pieces 0-3 and 5
    ASSERT_EQ(1, map.InitPeerCid(2, 3, 3, bits.data(), 1, TRANSPORT_TCP, 63));
    EXPECT_EQ(3, SliceBlock(2));
    // A peer without any free piece it has gets nothing, and does not duplicate.
    bits = {0x06};  // pieces 5 and 6 only, both held by peer 1
    ASSERT_EQ(1, map.InitPeerCid(3, 4, 4, bits.data(), 1, TRANSPORT_TCP, 63));
    EXPECT_EQ(-1, SliceBlock(3));
    EXPECT_EQ(PIECE_NOTHING, map.LastError());
    // Errors.
    Http(9);
    EXPECT_EQ(0, map.AllocSlice(9, &piece, &b, &e));
    EXPECT_EQ(PIECE_WRONG_KIND, map.LastError());
    EXPECT_EQ(0, map.AllocSlice(99, &piece, &b, &e));
    EXPECT_EQ(PIECE_NO_OWNER, map.LastError());
}

TEST_F(PieceMap, PeersLeaveTheFirstBlockOfAnHttpRunAndThenDuplicateTheOldest)
{
    map.SetFileSize(3 * kBlock);
    Http(1);
    Range(1);                                    // blocks 0-2
    EXPECT_EQ(1, map.WriteRange(1, 0, kBlock));  // block 0 done, the holder is at block 1
    now += 300;
    Http(2, 2);
    EXPECT_EQ(std::make_pair(2 * kBlock, 3 * kBlock), Range(2));
    // Blocks 1 (held by 1) and 2 (held by 2) both start a held run: a peer that lacks a
    // piece finds nothing; a seed duplicates the oldest-allocated block.
    std::vector<uint8_t> bits = {0x40};
    map.InitPeerCid(3, 5, 5, bits.data(), 1, TRANSPORT_TCP, 63);
    EXPECT_EQ(-1, SliceBlock(3));
    now += 100;  // block 2 was allocated 100 ms ago, block 1 400 ms ago
    Peer(4);
    EXPECT_EQ(1, SliceBlock(4));
    EXPECT_EQ(4, map.BlockMark(1));
    // The peer's own request is skipped; block 2's requester is too recent.
    EXPECT_EQ(-1, SliceBlock(4));
    now += 150;
    EXPECT_EQ(2, SliceBlock(4));
}

TEST_F(PieceMap, RoomRule)
{
    map.SetFileSize(k3MiB);
    struct Case { int kind; uint64_t accepted; int transport; int version; bool utp; size_t room; } cases[] = {
        {OWNER_PEER, 81921, TRANSPORT_TCP, 0, false, kTcpPeerRequests},
        {OWNER_PEER, 81921, TRANSPORT_TCP, 60, true, kTcpPeerRequests},
        {OWNER_PEER, 81920, TRANSPORT_TCP, 0, false, 1},
        {OWNER_PEER, 81921, TRANSPORT_UTP, 59, true, 1},
        {OWNER_PEER, 81921, TRANSPORT_UTP, 60, true, kUtpPeerRequests},
        {OWNER_PEER, 81921, TRANSPORT_UTP, 60, false, 1},
        {OWNER_PEER, 81921, TRANSPORT_UDP, 63, true, kUtpPeerRequests},
        {OWNER_HTTP, 10000000, TRANSPORT_TCP, 0, true, 1},
    };
    for (const Case& c : cases) {
        map.SetUtpEnabled(c.utp);
        PieceOwner owner;
        owner.kind = c.kind;
        owner.accepted = c.accepted;
        owner.transport = c.transport;
        owner.version = c.version;
        size_t held = 0;
        while (map.HasRoom(owner) && held < 4 * kTcpPeerRequests) {
            owner.requests.emplace_back();
            ++held;
        }
        EXPECT_EQ(c.room, held) << c.kind << " " << c.accepted << " " << c.transport << " " << c.version;
    }
}

TEST_F(PieceMap, ReadySeedsHoldEveryPieceAndHaveRoom)
{
    map.SetFileSize(3 * kBlock);
    Peer(1, true);
    Peer(2, false, 3);
    uint8_t spare = 0x1F;  // only spare bits set: not a seed
    map.InitPeerCid(3, 4, 4, &spare, 1, TRANSPORT_TCP, 63);
    EXPECT_EQ(std::vector<CID>{1}, map.GetReadySeeds());
    SliceBlock(1);
    EXPECT_TRUE(map.GetReadySeeds().empty());
}

TEST_F(PieceMap, OverlappingHttpConnectionsCountDuplicatesOnce)
{
    map.SetFileSize(4 * kBlock);
    Http(1);
    Range(1);
    now += 300;
    Http(2, 2);
    EXPECT_EQ(std::make_pair(2 * kBlock, 4 * kBlock), Range(2));
    EXPECT_EQ(0, map.WriteRange(2, 2 * kBlock, 4 * kBlock));  // to the end of the file
    EXPECT_EQ(PIECE_FINISHED, map.LastError());
    EXPECT_EQ(1, map.WriteRange(1, 0, kBlock));
    // The first connection runs into blocks the second delivered.
    EXPECT_EQ(0, map.WriteRange(1, kBlock, 3 * kBlock));
    EXPECT_EQ(PIECE_FINISHED, map.LastError());
    EXPECT_EQ(5 * kBlock, map.HttpBytes());
    EXPECT_EQ(kBlock, map.HttpDupBytes());
    EXPECT_EQ(4 * kBlock, map.DoneBytes());
    EXPECT_EQ(0, map.FindOwner(1)->busy);
    EXPECT_EQ(kBlock, map.FindOwner(1)->duplicates);

    // A chunk that starts in a done block counts in S and Sduplen alike.
    PieceMgr other(1, [this] { return now; });
    other.SetFileSize(2 * kBlock);
    other.InitCid(1, 1, 1);
    other.InitCid(2, 2, 2);
    uint64_t b, e;
    other.AllocRange(1, &b, &e);
    now += 300;
    other.AllocRange(2, &b, &e);  // block 1
    EXPECT_EQ(1, other.WriteRange(1, 0, 10000));
    EXPECT_EQ(1, other.WriteRange(1, 10000, kBlock));
    EXPECT_EQ(0, other.WriteRange(2, kBlock, 2 * kBlock));
    EXPECT_EQ(0, other.WriteRange(1, kBlock, kBlock + 7232));
    EXPECT_EQ(PIECE_FINISHED, other.LastError());
    EXPECT_EQ(2 * kBlock + 7232, other.HttpBytes());
    EXPECT_EQ(7232u, other.HttpDupBytes());
    EXPECT_EQ(2 * kBlock, other.DoneBytes());

    // One that reaches a done block at a chunk's end stops there, counting nothing twice.
    PieceMgr third(1, [this] { return now; });
    third.SetFileSize(2 * kBlock);
    third.InitCid(1, 1, 1);
    third.InitCid(2, 2, 2);
    third.AllocRange(1, &b, &e);
    now += 300;
    third.AllocRange(2, &b, &e);
    EXPECT_EQ(1, third.WriteRange(1, 0, 10000));
    EXPECT_EQ(0, third.WriteRange(2, kBlock, 2 * kBlock));
    EXPECT_EQ(0, third.WriteRange(1, 10000, kBlock + 7232));
    EXPECT_EQ(PIECE_FINISHED, third.LastError());
    EXPECT_EQ(2 * kBlock, third.HttpBytes());
    EXPECT_EQ(0u, third.HttpDupBytes());
}

TEST_F(PieceMap, WriteRangeRefusals)
{
    map.SetFileSize(3 * kBlock);
    Http(1);
    Peer(2);
    struct Case { CID cid; uint64_t begin, end; uint32_t error; } cases[] = {
        {1, 0, 3 * kBlock + 1, PIECE_BAD_POSITION},
        {1, 3 * kBlock + 1, 3 * kBlock + 2, PIECE_BAD_POSITION},
        {9, 0, 100, PIECE_NO_OWNER},
        {2, 0, 100, PIECE_WRONG_KIND},
        {1, 0, 100, PIECE_OWNER_STATE},  // not busy
    };
    for (const Case& c : cases) {
        EXPECT_EQ(0, map.WriteRange(c.cid, c.begin, c.end));
        EXPECT_EQ(c.error, map.LastError()) << c.cid << " " << c.begin;
    }
    Range(1);
    EXPECT_EQ(0, map.WriteRange(1, 100, 200));  // not at the cursor
    EXPECT_EQ(PIECE_BAD_POSITION, map.LastError());
    EXPECT_EQ(0, map.FindOwner(1)->busy);
}

TEST_F(PieceMap, LastShortBlockCountsItsLength)
{
    map.SetFileSize(100000);
    Http(1);
    EXPECT_EQ(std::make_pair(uint64_t(0), uint64_t(100000)), Range(1));
    for (uint64_t at = 0; at < 98304; at += 8192)
        EXPECT_EQ(1, map.WriteRange(1, at, at + 8192)) << at;
    EXPECT_EQ(6 * kBlock, map.HttpBytes());
    EXPECT_EQ(0, map.WriteRange(1, 98304, 100000));
    EXPECT_EQ(PIECE_FINISHED, map.LastError());
    EXPECT_EQ(100000u, map.HttpBytes());
    EXPECT_EQ(100000u, map.DoneBytes());
    // Done bytes alone do not make a download complete: every piece must be verified.
    EXPECT_EQ(0u, map.VerifiedCount());
    for (uint32_t p = 0; p < 7; ++p)
        map.SetPieceVerified(p);
    EXPECT_EQ(7u, map.VerifiedCount());
}

TEST_F(PieceMap, SliceInSeveralMessagesCountsItsWholeLength)
{
    map.SetFileSize(2 * kBlock);
    Peer(1, true, 1, 1, TRANSPORT_UTP);
    uint32_t piece, b, e;
    ASSERT_EQ(1, map.AllocSlice(1, &piece, &b, &e));
    EXPECT_EQ(1, map.WriteSlice(1, piece, 0, 4096));
    EXPECT_EQ(1, map.WriteSlice(1, piece, 4096, 8192));
    EXPECT_EQ(0u, map.PeerBytes());
    EXPECT_EQ(0, map.WriteSlice(1, piece, 8192, kBlock));
    EXPECT_EQ(PIECE_FINISHED, map.LastError());
    EXPECT_EQ(kBlock, map.PeerBytes());
    EXPECT_EQ(kBlock, map.PeerBytesBy(TRANSPORT_UTP));
    EXPECT_EQ(kBlock, map.FindOwner(1)->accepted);
    EXPECT_EQ(0, map.FindOwner(1)->busy);
    EXPECT_EQ(-1, map.BlockMark(1));
    ASSERT_EQ(1, map.AllocSlice(1, &piece, &b, &e));
    EXPECT_EQ(0, map.WriteSlice(1, piece, 0, kBlock));
    EXPECT_EQ(2 * kBlock, map.DoneBytes());
}

TEST_F(PieceMap, WriteSliceRefusalsAndDuplicates)
{
    map.SetFileSize(2 * kBlock);
    Peer(1);
    Http(2);
    struct Case { CID cid; uint32_t piece, begin, end; uint32_t error; } cases[] = {
        {1, 2, 0, 100, PIECE_BAD_POSITION},           // no such piece
        {1, 0, 0, kBlock + 1, PIECE_BAD_POSITION},    // beyond the piece
        {1, 0, 200, 100, PIECE_BAD_POSITION},         // end before begin
        {9, 0, 0, 100, PIECE_NO_OWNER},
        {1, 0, 0, 100, PIECE_OWNER_STATE},            // not busy
    };
    for (const Case& c : cases) {
        EXPECT_EQ(0, map.WriteSlice(c.cid, c.piece, c.begin, c.end));
        EXPECT_EQ(c.error, map.LastError()) << c.cid << " " << c.piece << " " << c.begin;
    }
    Range(2);
    EXPECT_EQ(0, map.WriteSlice(2, 0, 0, 100));
    EXPECT_EQ(PIECE_WRONG_KIND, map.LastError());
    EXPECT_EQ(1, SliceBlock(1));
    EXPECT_EQ(0, map.WriteSlice(1, 1, 100, 200));  // not where the request stands
    EXPECT_EQ(PIECE_BAD_POSITION, map.LastError());
    // A slice for a block somebody else finished is a duplicate.
    EXPECT_EQ(0, SliceBlock(1));
    EXPECT_EQ(0, map.WriteRange(2, 0, 2 * kBlock));
    EXPECT_EQ(0, map.WriteSlice(1, 0, 0, kBlock));
    EXPECT_EQ(PIECE_FINISHED, map.LastError());
    EXPECT_EQ(kBlock, map.PeerDupBytes());
    EXPECT_EQ(kBlock, map.PeerDupBy(TRANSPORT_TCP));
    EXPECT_EQ(2 * kBlock, map.DoneBytes());
}

TEST_F(PieceMap, RestoreBitfield)
{
    const uint64_t length = 9 * kBlock + 1000;  // 10 pieces, the last 1000 bytes
    EXPECT_EQ(0, map.RestoreBitfield(nullptr, 2));
    EXPECT_EQ(PIECE_NO_SIZE, map.LastError());
    map.SetFileSize(length);
    uint8_t bits[2] = {0x80, 0x7F};  // pieces 0 and 9, and six spare bits
    EXPECT_EQ(0, map.RestoreBitfield(nullptr, 2));
    EXPECT_EQ(PIECE_NO_ARGUMENT, map.LastError());
    EXPECT_EQ(0, map.RestoreBitfield(bits, 3));
    EXPECT_EQ(PIECE_BITFIELD_LENGTH, map.LastError());
    ASSERT_EQ(1, map.RestoreBitfield(bits, 2));
    EXPECT_EQ(2u, map.VerifiedCount());
    EXPECT_EQ(0x40, map.Verified().Data()[1]);
    EXPECT_EQ(kBlock + 1000, map.RestoredBytes());
    EXPECT_EQ(-1, map.BlockMark(0));
    EXPECT_EQ(0, map.BlockMark(1));
    EXPECT_EQ(-1, map.BlockMark(9));
    EXPECT_EQ(kBlock + 1000, map.DoneBytes());

    uint8_t nine[2] = {0x7F, 0x80};  // pieces 1-8: none of them the last
    PieceMgr other;
    other.SetFileSize(length);
    ASSERT_EQ(1, other.RestoreBitfield(nine, 2));
    EXPECT_EQ(8 * kBlock, other.RestoredBytes());

    // Multi-block pieces: every block of a set piece is done.
    PieceMgr big;
    big.SetFileSize(104857600);
    std::vector<uint8_t> all(100, 0);
    all[99] = 0x01;
    ASSERT_EQ(1, big.RestoreBitfield(all.data(), 100));
    EXPECT_EQ(131072u, big.RestoredBytes());
    EXPECT_EQ(-1, big.BlockMark(6399));
    EXPECT_EQ(-1, big.BlockMark(6392));
    EXPECT_EQ(0, big.BlockMark(6391));
}

TEST_F(PieceMap, FailedPieceIsRedoneByOthersFromABlockBoundary)
{
    map.SetFileSize(2 * kBlock);
    Http(1);
    Range(1);
    EXPECT_EQ(1, map.WriteRange(1, 0, kBlock));
    EXPECT_EQ(1, map.WriteRange(1, kBlock, kBlock + 100));
    // A second server duplicates block 1, which the first has not finished.
    now += 300;
    Http(2, 0x0200007F, 80);
    EXPECT_EQ(std::make_pair(kBlock, 2 * kBlock), Range(2));
    EXPECT_EQ(0, map.WriteRange(2, kBlock, 2 * kBlock));
    EXPECT_EQ(2 * kBlock, map.DoneBytes());

    EXPECT_EQ(1, map.OnPieceFailed(1));
    EXPECT_EQ(0, map.OnPieceFailed(1));  // already failed: nothing changes
    EXPECT_EQ(kBlock, map.ErrorBytes());
    EXPECT_EQ(0, map.BlockMark(1));
    EXPECT_TRUE(map.IsPieceFailed(1));
    EXPECT_EQ(0u, map.Verified().Count());
    EXPECT_EQ(kBlock, map.DoneBytes());
    // A write into a failed piece must start at a block boundary.
    EXPECT_EQ(0, map.WriteRange(1, kBlock + 100, 2 * kBlock));
    EXPECT_EQ(PIECE_FAILED_OFFSET, map.LastError());
    map.ReleaseCid(1);
    map.ReleaseCid(2);

    // The sources that delivered the bad piece do not get it again while another can.
    Http(3, 0x0200007F, 80);  // the second server again
    Http(4, 0x0900007F, 80);
    EXPECT_EQ(std::make_pair(uint64_t(0), uint64_t(0)), Range(3));
    EXPECT_EQ(PIECE_NOTHING, map.LastError());
    EXPECT_FALSE(map.IsExhausted());
    EXPECT_EQ(std::make_pair(kBlock, 2 * kBlock), Range(4));
    EXPECT_EQ(0, map.WriteRange(4, kBlock, 2 * kBlock));
    EXPECT_FALSE(map.IsPieceFailed(1));
    EXPECT_EQ(2 * kBlock, map.DoneBytes());
}

TEST_F(PieceMap, OnlySourceLeftAfterAFailedPieceGetsItAgainThenGivesUp)
{
    map.SetFileSize(kBlock);
    CID cid = 1;
    for (uint32_t round = 1; round <= PieceMgr::kMaxPieceFailures; ++round) {
        Http(cid);
        ASSERT_EQ(std::make_pair(uint64_t(0), kBlock), Range(cid)) << round;
        EXPECT_EQ(0, map.WriteRange(cid, 0, kBlock));
        EXPECT_EQ(1, map.OnPieceFailed(0));
        map.ReleaseCid(cid++);
        EXPECT_FALSE(map.IsExhausted());
    }
    Http(cid);
    EXPECT_EQ(0, map.AllocRange(cid, nullptr, nullptr));
    EXPECT_EQ(PIECE_NOTHING, map.LastError());
    EXPECT_TRUE(map.IsExhausted());

    // Peers too: a seed that sent a bad piece and is alone gets the piece again.
    PieceMgr peers(1, [this] { return now; });
    peers.SetFileSize(kBlock);
    uint8_t all = 0x80;
    peers.InitPeerCid(1, 1, 1, &all, 1, TRANSPORT_TCP, 63);
    uint32_t piece, b, e;
    ASSERT_EQ(1, peers.AllocSlice(1, &piece, &b, &e));
    EXPECT_EQ(0, peers.WriteSlice(1, 0, 0, kBlock));
    EXPECT_EQ(1, peers.OnPieceFailed(0));
    EXPECT_EQ(0, peers.HighestOpenBlock());
    ASSERT_EQ(1, peers.AllocSlice(1, &piece, &b, &e));
    EXPECT_EQ(0u, piece);
}

TEST_F(PieceMap, AFourGiBFileRecordedInOneMiBStepsCostsLinearTime)
{
    // Two HTTP connections split a 4 GiB file and write it in 1 MiB steps; a piece then fails
    // and is excluded for its source. The run time is printed: every step must cost the same
    // however many blocks the source already has.
    const uint64_t size = 4ull << 30;
    ASSERT_EQ(1, map.SetFileSize(size));
    Http(1);
    auto first = Range(1);
    ASSERT_EQ(std::make_pair(uint64_t(0), size), first);
    Http(2, 0x0300007F);
    now += 2000;
    auto second = Range(2);
    ASSERT_GT(second.first, 0u);
    ASSERT_EQ(size, second.second);
    LARGE_INTEGER frequency, start, end;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&start);
    const uint64_t step = 1 << 20;
    uint64_t a = 0, b = second.first;
    int goingA = 1, goingB = 1;
    while (goingA || goingB) {
        if (goingA) {
            goingA = map.WriteRange(1, a, std::min(a + step, second.first));
            a = std::min(a + step, second.first);
            if (a == second.first)
                goingA = 0;
        }
        if (goingB) {
            goingB = map.WriteRange(2, b, std::min(b + step, size));
            b = std::min(b + step, size);
            if (b == size)
                goingB = 0;
        }
    }
    QueryPerformanceCounter(&end);
    const PieceSource& source = map.GetSource(0x0100007F, 80);
    EXPECT_TRUE(source.IsGiven(0));
    EXPECT_TRUE(source.IsGiven(static_cast<uint32_t>(second.first / kBlock) - 1));
    EXPECT_FALSE(source.IsGiven(static_cast<uint32_t>(second.first / kBlock)));
    EXPECT_EQ(second.first / kBlock, source.given.Count());
    EXPECT_EQ(1, map.OnPieceFailed(3));
    uint32_t bpp = map.Geometry().blocksPerPiece;
    EXPECT_TRUE(source.IsExcluded(3 * bpp));
    EXPECT_FALSE(source.IsExcluded(4 * bpp));
    printf("4 GiB piece map, %u blocks written in 1 MiB steps: %.1f ms\n", map.Geometry().blockCount,
           double(end.QuadPart - start.QuadPart) * 1000.0 / double(frequency.QuadPart));
}

}  // namespace
