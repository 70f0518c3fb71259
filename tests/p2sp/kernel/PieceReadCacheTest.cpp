// The whole pieces a seeding task holds for its peers' block requests.
#include "p2sp/kernel/PieceReadCache.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

constexpr uint32_t kPiece = 65536;

std::vector<uint8_t> PieceBytes(uint32_t index, uint32_t size = kPiece)
{
    std::vector<uint8_t> bytes(size);
    for (uint32_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>(index * 31 + i);
    return bytes;
}

TEST(PieceReadCache, OneReadServesEveryRequestOfItsPieceInOrderAndLaterOnesFromMemory)
{
    PieceReadCache cache(4 * kPiece);
    const uint8_t* bytes = nullptr;
    // Requests of two peers for the blocks of piece 3 while its read is under way.
    EXPECT_EQ(PieceReadCache::kRead, cache.Add({7, 3, 0, 16384}, kPiece, &bytes));
    EXPECT_EQ(PieceReadCache::kWait, cache.Add({7, 3, 16384, 16384}, kPiece, &bytes));
    EXPECT_EQ(PieceReadCache::kWait, cache.Add({9, 3, 0, 100}, kPiece, &bytes));
    EXPECT_EQ(kPiece, cache.Bytes());  // the piece's room is held while it is read
    std::vector<uint8_t> piece = PieceBytes(3);
    std::vector<PieceBlockRequest> waiting = cache.Filled(3, piece.data(), kPiece);
    ASSERT_EQ(3u, waiting.size());
    EXPECT_EQ(7u, waiting[0].cid);
    EXPECT_EQ(0u, waiting[0].begin);
    EXPECT_EQ(16384u, waiting[1].begin);
    EXPECT_EQ(9u, waiting[2].cid);
    // Later requests: from memory, the bytes of the piece.
    bytes = nullptr;
    EXPECT_EQ(PieceReadCache::kServe, cache.Add({7, 3, 49152, 16384}, kPiece, &bytes));
    ASSERT_NE(nullptr, bytes);
    EXPECT_EQ(0, memcmp(bytes + 49152, piece.data() + 49152, 16384));
    // A second fill of the same piece (none under way) hands out nothing.
    EXPECT_TRUE(cache.Filled(3, piece.data(), kPiece).empty());
}

TEST(PieceReadCache, BudgetDropsTheLeastRecentlyUsedPieceAndNeverOneBeingRead)
{
    PieceReadCache cache(2 * kPiece);
    const uint8_t* bytes = nullptr;
    std::vector<uint8_t> p0 = PieceBytes(0), p1 = PieceBytes(1), p2 = PieceBytes(2);
    struct Step
    {
        uint32_t index;
        PieceReadCache::Answer answer;
        const std::vector<uint8_t>* fill;  // the read ends at once with these bytes
    } steps[] = {
        {0, PieceReadCache::kRead, &p0},
        {1, PieceReadCache::kRead, nullptr},  // read under way
        {0, PieceReadCache::kServe, nullptr},
        {2, PieceReadCache::kRead, nullptr},  // 0 is dropped (1 is being read)
        {0, PieceReadCache::kBypass, nullptr},  // both pieces held are being read: no room
        {1, PieceReadCache::kWait, nullptr},
    };
    for (const Step& s : steps) {
        EXPECT_EQ(s.answer, cache.Add({1, s.index, 0, 16384}, kPiece, &bytes)) << "piece " << s.index;
        if (s.fill)
            cache.Filled(s.index, s.fill->data(), kPiece);
        EXPECT_LE(cache.Bytes(), 2 * kPiece);
    }
    EXPECT_EQ(2u, cache.Filled(1, p1.data(), kPiece).size());
    EXPECT_EQ(1u, cache.Filled(2, p2.data(), kPiece).size());
    EXPECT_EQ(PieceReadCache::kServe, cache.Add({1, 2, 0, 16384}, kPiece, &bytes));
    EXPECT_EQ(PieceReadCache::kServe, cache.Add({1, 1, 0, 16384}, kPiece, &bytes));
    EXPECT_EQ(2u, cache.Pieces());
    // A piece larger than the whole budget is never held.
    EXPECT_EQ(PieceReadCache::kBypass, cache.Add({1, 5, 0, 16384}, 3 * kPiece, &bytes));
}

TEST(PieceReadCache, PiecesReadAfterOthersWereDroppedServeOnlyTheirOwnBytes)
{
    // Room for two: every later piece takes the place (and the memory) of one dropped, a long
    // piece after short ones and the last, shorter piece after long ones.
    PieceReadCache cache(2 * kPiece);
    const uint32_t sizes[] = {kPiece, 16385, 20000, kPiece, kPiece, 16385, kPiece, 30000};
    for (uint32_t index = 0; index < sizeof sizes / sizeof sizes[0]; ++index) {
        SCOPED_TRACE(index);
        const uint32_t size = sizes[index];
        const uint8_t* bytes = nullptr;
        ASSERT_EQ(PieceReadCache::kRead, cache.Add({7, index, 0, 16384}, size, &bytes));
        std::vector<uint8_t> piece = PieceBytes(index, size);
        ASSERT_EQ(1u, cache.Filled(index, piece.data(), size).size());
        ASSERT_EQ(PieceReadCache::kServe, cache.Add({7, index, 16384, size - 16384}, size, &bytes));
        ASSERT_NE(nullptr, bytes);
        EXPECT_EQ(0, memcmp(bytes, piece.data(), size));
        EXPECT_LE(cache.Bytes(), 2 * kPiece);
    }
}

TEST(PieceReadCache, AFailedOrShortReadHandsBackItsRequestsAndForgetsThePiece)
{
    PieceReadCache cache(4 * kPiece);
    const uint8_t* bytes = nullptr;
    std::vector<uint8_t> shortRead = PieceBytes(4, kPiece - 1);
    const std::vector<uint8_t>* fills[] = {nullptr, &shortRead};
    for (const std::vector<uint8_t>* fill : fills) {
        ASSERT_EQ(PieceReadCache::kRead, cache.Add({2, 4, 0, 16384}, kPiece, &bytes));
        ASSERT_EQ(PieceReadCache::kWait, cache.Add({3, 4, 16384, 16384}, kPiece, &bytes));
        std::vector<PieceBlockRequest> back =
            cache.Filled(4, fill ? fill->data() : nullptr, fill ? static_cast<uint32_t>(fill->size()) : 0);
        EXPECT_EQ(2u, back.size());
        EXPECT_EQ(0u, cache.Bytes());
        EXPECT_EQ(0u, cache.Pieces());
    }
    // A piece whose size changed (a file of another length) is read again.
    std::vector<uint8_t> p = PieceBytes(4);
    cache.Add({2, 4, 0, 16384}, kPiece, &bytes);
    cache.Filled(4, p.data(), kPiece);
    EXPECT_EQ(PieceReadCache::kRead, cache.Add({2, 4, 0, 100}, 1000, &bytes));
    EXPECT_EQ(1000u, cache.Bytes());
}

} // namespace
