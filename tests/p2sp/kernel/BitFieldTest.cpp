// The piece bit field and the connection-id registry.
#include "p2sp/kernel/BitField.h"
#include "p2sp/kernel/ConnIdRegistry.h"

#include <gtest/gtest.h>

namespace {

// Bits are numbered from the top of each byte, and Length counts bytes while Count counts set
// bits. Access outside the current length fails without growing the field.
TEST(BitField, GrowSetGetAndBounds)
{
    BitField field;
    EXPECT_TRUE(field.Empty());
    EXPECT_FALSE(field.GetBit(0));
    EXPECT_FALSE(field.SetBit(0, 1));
    EXPECT_FALSE(field.Grow(0));
    ASSERT_TRUE(field.Grow(3));
    ASSERT_EQ(3, field.Length());
    EXPECT_EQ(0u, field.Count());
    // Bit 23 is in byte 23 / 8 = 2 at position 23 % 8 = 7 from the top, which is mask 0x01. Bit 0
    // has mask 0x80 for the same reason.
    EXPECT_TRUE(field.SetBit(23, 1));
    EXPECT_EQ(0x01, field.Data()[2]);
    EXPECT_TRUE(field.GetBit(23));
    EXPECT_FALSE(field.GetBit(24));
    EXPECT_FALSE(field.SetBit(24, 1));
    // The largest index must be refused too, so the range check may not overflow.
    EXPECT_FALSE(field.GetBit(0xFFFFFFFFu));
    EXPECT_TRUE(field.SetBit(0, 1));
    EXPECT_EQ(0x80, field.Data()[0]);
    EXPECT_TRUE(field.SetBit(0, 0));
    EXPECT_EQ(0x00, field.Data()[0]);
    // Growing keeps the old bytes in front.
    ASSERT_TRUE(field.Grow(2));
    // Grow takes the number of bytes to add, not the new length: 3 + 2 = 5.
    EXPECT_EQ(5, field.Length());
    EXPECT_TRUE(field.GetBit(23));
    EXPECT_EQ(1u, field.Count());
}

TEST(BitField, CountAssignCopyAndClearFrom)
{
    const uint8_t bytes[] = {0xFF, 0x01};
    BitField field;
    field.Assign(bytes, 2);
    EXPECT_EQ(9u, field.Count());
    // The copy owns its bytes, so clearing the source leaves its 9 bits alone.
    BitField copy(field);
    field.Clear();
    EXPECT_TRUE(field.Empty());
    EXPECT_EQ(0u, field.Count());
    EXPECT_EQ(9u, copy.Count());
    field.Assign(bytes, 0);
    EXPECT_TRUE(field.Empty());

    const uint8_t full[] = {0xFF, 0xFF, 0xFF};
    // ClearFrom keeps the first `bits` bits. With 17, byte 2 keeps only bit 16, its top bit, hence
    // 0x80; 100 lies past the 24 bits and clears nothing.
    struct Case { uint32_t bits; uint32_t count; uint8_t last; } cases[] = {
        {10, 10, 0x00}, {16, 16, 0x00}, {17, 17, 0x80}, {24, 24, 0xFF}, {100, 24, 0xFF}, {0, 0, 0x00}};
    for (const Case& c : cases) {
        BitField f;
        f.Assign(full, 3);
        f.ClearFrom(c.bits);
        EXPECT_EQ(c.count, f.Count()) << c.bits;
        EXPECT_EQ(c.last, f.Data()[2]) << c.bits;
    }
}

TEST(ConnIdRegistry, ReservedIdsAreNeverGivenAndUsedIdsAreSkipped)
{
    ConnIdRegistry ids;
    EXPECT_TRUE(ids.InUse(0));
    EXPECT_TRUE(ids.InUse(0xFFFFFFFFu));
    EXPECT_EQ(2u, ids.Count());
    EXPECT_EQ(1u, ids.Allocate(CID_KIND_PEER));
    // Both kinds draw from one number sequence, so an id is unique across kinds.
    EXPECT_EQ(2u, ids.Allocate(CID_KIND_HTTP));
    EXPECT_EQ(3u, ids.Allocate(CID_KIND_HTTP));
    EXPECT_EQ(4u, ids.Allocate(CID_KIND_HTTP));
    ids.Release(3);
    // Ids 1, 2 and 4 in use, next id 1: 3, then 5.
    ids.SetNextForTest(1);
    EXPECT_EQ(3u, ids.Allocate(CID_KIND_PEER));
    EXPECT_EQ(5u, ids.Allocate(CID_KIND_PEER));
    // Ids 1 to 5 plus the two reserved ones, which Count includes.
    EXPECT_EQ(7u, ids.Count());

    // Releasing the reserved ids changes nothing.
    ids.Release(0);
    ids.Release(0xFFFFFFFFu);
    EXPECT_TRUE(ids.InUse(0));
    EXPECT_TRUE(ids.InUse(0xFFFFFFFFu));
    EXPECT_EQ(7u, ids.Count());
}

TEST(ConnIdRegistry, WrapsOverTheReservedIds)
{
    ConnIdRegistry ids;
    ids.SetNextForTest(0xFFFFFFFEu);
    EXPECT_EQ(0xFFFFFFFEu, ids.Allocate(CID_KIND_HTTP));
    EXPECT_EQ(1u, ids.Allocate(CID_KIND_HTTP));
    ids.SetNextForTest(0xFFFFFFFEu);
    // 4294967294 and 1 are taken: 4294967295 and 0 are stepped over, 2 comes next.
    EXPECT_EQ(2u, ids.Allocate(CID_KIND_HTTP));
    // Starting at the reserved 0, the search passes 0, 1 and 2 before it finds 3 free.
    ids.SetNextForTest(0);
    EXPECT_EQ(3u, ids.Allocate(CID_KIND_PEER));
}

}  // namespace
