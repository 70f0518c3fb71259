#include "p2sp/net/UtpDemuxClock.h"

#include <windows.h>

#include <gtest/gtest.h>

namespace {

TEST(UtpMicroClock, CountsFromTheFirstReadingAndFollowsTheTickCountBeyondASecond)
{
    const uint64_t f = 3579540;  // a counter frequency that is no power of ten
    UtpMicroClock clock;
    EXPECT_EQ(0u, clock.Read(1000000, f, 50000));
    EXPECT_EQ(1000000u, clock.Read(1000000 + f, f, 51000));
    // The counter runs 0.9 s ahead of the ticks: still within a second, kept.
    EXPECT_EQ(2900000u, clock.Read(1000000 + f * 29 / 10, f, 52000));
    // 1.5 s ahead: the origin moves, the clock says what the ticks say.
    EXPECT_EQ(3000000u, clock.Read(1000000 + f * 45 / 10, f, 53000));
    // And runs on from there with the counter.
    EXPECT_EQ(3500000u, clock.Read(1000000 + f * 50 / 10, f, 53500));
    // A counter that fell behind by more than a second is moved forward too.
    uint64_t at = clock.Read(1000000 + f * 51 / 10, f, 56000);
    EXPECT_EQ(6000000u, at);
}

TEST(UtpMicroClock, RealClockRisesAndTheSeamReplacesIt)
{
    uint64_t a = UtpMicroseconds();
    Sleep(20);
    uint64_t b = UtpMicroseconds();
    EXPECT_GT(b, a + 10000);
    SetUtpClockForTest([] { return 0xFFFFFFF0u; }, [] { return 123u; });
    EXPECT_EQ(0xFFFFFFF0u, UtpTickCount());
    EXPECT_EQ(123u, UtpMicroseconds());
    SetUtpClockForTest({}, {});
    EXPECT_GE(UtpMicroseconds(), b);
}

} // namespace
