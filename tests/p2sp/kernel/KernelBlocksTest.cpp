// The heap blocks of posted messages: freed blocks kept for reuse by size class, and the count
// of bytes in flight that flow control reads.
#include "p2sp/kernel/KernelBlocks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

class KernelBlocks : public ::testing::Test
{
protected:
    void SetUp() override
    {
        KernelDropKeptForTest();
        start_ = KernelFlow::BytesInFlight();
    }
    void TearDown() override
    {
        EXPECT_EQ(start_, KernelFlow::BytesInFlight());
        KernelDropKeptForTest();
    }
    uint64_t InFlight() const { return KernelFlow::BytesInFlight() - start_; }

    uint64_t start_ = 0;
};

TEST_F(KernelBlocks, AFreedBlockServesTheNextOfItsSizeClassAndInFlightCountsTheBytesAskedFor)
{
    struct Case
    {
        size_t size;
        size_t kept;  // bytes kept once it is freed: its whole class, or 0
    } const cases[] = {
        {16384, 16384},       // one step
        {16385, 32768},       // just over: the next step
        {245760, 245760},     // a run of 15 blocks
        {262144 + 1, 278528}, // a piece read of 256 KiB and a byte
        {524288, 524288},     // the largest kept
        {100, 0},             // small blocks go back to the heap
        {16383, 0},
        {524289, 0},
        {1 << 20, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        KernelDropKeptForTest();
        uint8_t* block = static_cast<uint8_t*>(KernelAlloc(c.size));
        ASSERT_NE(nullptr, block);
        EXPECT_EQ(c.size, InFlight());
        memset(block, 0xA5, c.size);  // every byte asked for is the caller's
        KernelFree(block);
        EXPECT_EQ(0u, InFlight());
        EXPECT_EQ(c.kept, KernelKeptBytes());
        void* again = KernelAlloc(c.size);
        ASSERT_NE(nullptr, again);
        if (c.kept) {
            EXPECT_EQ(static_cast<void*>(block), again);
        }
        EXPECT_EQ(0u, KernelKeptBytes());
        EXPECT_EQ(c.size, InFlight());
        KernelFree(again);
    }
}

TEST_F(KernelBlocks, ABlockOneStepLargerServesARequestAndGoesBackToItsOwnClass)
{
    void* larger = KernelAlloc(3 * 16384);
    KernelFree(larger);
    // Two steps: served by the kept block of three.
    void* two = KernelAlloc(2 * 16384);
    EXPECT_EQ(larger, two);
    EXPECT_EQ(2u * 16384, InFlight());
    KernelFree(two);
    EXPECT_EQ(3u * 16384, KernelKeptBytes());
    // One step: three is too large for it; the kept block stays.
    void* one = KernelAlloc(16384);
    EXPECT_NE(larger, one);
    EXPECT_EQ(3u * 16384, KernelKeptBytes());
    KernelFree(one);
    EXPECT_EQ(4u * 16384, KernelKeptBytes());
}

TEST_F(KernelBlocks, KeptBlocksAreBoundedPerClassAndInAll)
{
    // More blocks of one class than a class keeps: the rest go back to the heap.
    std::vector<void*> blocks;
    for (size_t i = 0; i < kKernelKeepPerClass + 3; ++i)
        blocks.push_back(KernelAlloc(65536));
    EXPECT_EQ(blocks.size() * 65536, InFlight());
    for (void* b : blocks)
        KernelFree(b);
    EXPECT_EQ(kKernelKeepPerClass * 65536, KernelKeptBytes());
    KernelDropKeptForTest();

    // The largest blocks of many classes: never more than the bound in all.
    blocks.clear();
    for (size_t c = 0; c < 4; ++c)
        for (size_t i = 0; i < kKernelKeepPerClass; ++i)
            blocks.push_back(KernelAlloc(kKernelKeepMax - c * kKernelKeepStep));
    for (void* b : blocks)
        KernelFree(b);
    EXPECT_LE(KernelKeptBytes(), kKernelKeepBytes);
    EXPECT_GT(KernelKeptBytes(), kKernelKeepBytes - kKernelKeepMax);
    EXPECT_EQ(0u, InFlight());
}

TEST_F(KernelBlocks, PooledReceiveBlocksKeepTheirOwnPoolAndCount)
{
    void* pooled = KernelAllocPooled();
    ASSERT_NE(nullptr, pooled);
    EXPECT_EQ(kKernelPoolBlock, InFlight());
    KernelFree(pooled);
    EXPECT_EQ(0u, KernelKeptBytes());
    EXPECT_EQ(pooled, KernelAllocPooled());
    KernelFree(pooled);
}

TEST_F(KernelBlocks, TheHighMarkHoldsReadersUntilTheLowMarkIsPassedAgain)
{
    KernelFlow::SetMarksForTest(start_ + 200000, start_ + 100000);
    void* a = KernelAlloc(150000);
    EXPECT_FALSE(KernelFlow::Held());
    void* b = KernelAlloc(60000);  // 210000: above the high mark
    EXPECT_TRUE(KernelFlow::Held());
    KernelFree(b);  // 150000: between the marks, still held
    EXPECT_TRUE(KernelFlow::Held());
    KernelFree(a);  // 0: below the low mark
    EXPECT_FALSE(KernelFlow::Held());
    KernelFlow::SetMarksForTest(0, 0);
}

} // namespace
