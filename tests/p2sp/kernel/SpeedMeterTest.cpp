// The per-owner rate meter and the engine-wide limiter, driven with explicit clocks.
#include "p2sp/kernel/SpeedLimiter.h"
#include "p2sp/kernel/SpeedMeter.h"

#include <gtest/gtest.h>

namespace {

TEST(SpeedMeter, EarlyRateIsTheAverageSinceTheReset)
{
    SpeedMeter m;
    m.Reset(100000);
    m.Add(5000, 1, 100500);
    m.Add(5000, 1, 104000);
    EXPECT_EQ(10000u * 1000 / 5000, m.GetDownSpeed(10, 105000));
    EXPECT_EQ(0u, m.GetUpSpeed(10, 105000));
    SpeedMeter fresh;
    fresh.Reset(7000);
    EXPECT_EQ(0u, fresh.GetDownSpeed(10, 7000));  // no time has passed
}

TEST(SpeedMeter, TenSecondRateCoversTenWholeSecondsAndNotTheRunningOne)
{
    SpeedMeter m;
    m.Reset(200000);
    // One byte count per second: second k carries (k + 1) * 100 bytes.
    for (uint32_t k = 0; k < 12; ++k)
        m.Add((k + 1) * 100, 1, 200000 + k * 1000 + 10);
    // Now in second 12 (unfinished, with bytes of its own): seconds 2..11 count.
    m.Add(999999, 1, 212100);
    uint32_t expected = 0;
    for (uint32_t k = 2; k < 12; ++k)
        expected += (k + 1) * 100;
    EXPECT_EQ(expected / 10, m.GetDownSpeed(10, 212500));
    // n = 3: seconds 9, 10 and 11.
    EXPECT_EQ((1000u + 1100 + 1200) / 3, m.GetDownSpeed(3, 212500));
}

TEST(SpeedMeter, ABusyOldSecondDoesNotLingerInTheRing)
{
    SpeedMeter m;
    m.Reset(0x10000);
    m.Add(1000000, 1, 0x10000 + 100);   // second 0: a burst
    m.Add(10, 1, 0x10000 + 11100);      // second 11 reuses the ring slot of second 0
    EXPECT_EQ(1u, m.GetDownSpeed(10, 0x10000 + 12100));  // only the 10 bytes of second 11
}

TEST(SpeedMeter, SilentForMoreThanElevenSecondsReadsZero)
{
    SpeedMeter m;
    m.Reset(50000);
    m.Add(80000, 1, 50100);
    m.Add(80000, 0, 50200);
    EXPECT_EQ(0u, m.GetDownSpeed(10, 50000 + 11500));
    EXPECT_EQ(0u, m.GetUpSpeed(10, 50000 + 25000));
    EXPECT_EQ(80000u, m.DownTotal());
}

TEST(SpeedMeter, TickWrapAroundKeepsCounting)
{
    SpeedMeter m;
    uint32_t start = 0xFFFFFFFFu - 3000;
    m.Reset(start);
    m.Add(3000, 1, start + 500);
    EXPECT_EQ(3000u * 1000 / 6000, m.GetDownSpeed(10, start + 6000));
}

TEST(SpeedLimiter, OverrunIsPaidBackAndAWholeSecondBlocksTheNext)
{
    SpeedLimiter l;
    l.Clear(1000);
    l.SetUploadLimit(10000);
    l.Tick(1001);
    EXPECT_EQ(10000u, l.UploadQuotaLeft());
    l.ConsumeUpload(15000);
    EXPECT_TRUE(l.IsUploadBlocked());
    l.Tick(1002);
    EXPECT_EQ(5000u, l.UploadQuotaLeft());
    EXPECT_FALSE(l.IsUploadBlocked());
    l.ConsumeUpload(25000);
    l.Tick(1003);
    EXPECT_EQ(0u, l.UploadQuotaLeft());
    EXPECT_TRUE(l.IsUploadBlocked());  // held through the whole next second
    l.Tick(1003);
    EXPECT_TRUE(l.IsUploadBlocked());
    l.Tick(1004);
    EXPECT_FALSE(l.IsUploadBlocked());
    EXPECT_EQ(10000u, l.UploadQuotaLeft());
    EXPECT_EQ((15000u + 25000) / 4, l.GetUpAvgSpeed());
}

TEST(SpeedLimiter, DownloadBlocksOnlyWithALimit)
{
    SpeedLimiter l;
    l.Clear(5);
    l.ConsumeDownload(1 << 30);
    EXPECT_FALSE(l.IsDownloadBlocked());
    l.Tick(6);
    l.SetDownloadLimit(4000);
    l.ConsumeDownload(1);  // the quota follows only at the next second
    EXPECT_TRUE(l.IsDownloadBlocked());
    l.Tick(7);
    EXPECT_FALSE(l.IsDownloadBlocked());
    l.ConsumeDownload(3999);
    EXPECT_FALSE(l.IsDownloadBlocked());
    l.ConsumeDownload(1);
    EXPECT_TRUE(l.IsDownloadBlocked());
    l.SetDownloadLimit(0);
    l.Tick(8);
    EXPECT_FALSE(l.IsDownloadBlocked());
}

TEST(SpeedLimiter, ReadAllowanceFollowsTheQuotaLeft)
{
    struct Case
    {
        uint32_t limit, used, wanted, expected;
    } cases[] = {
        {0, 0, 65536, 65536},        // no limit
        {100000, 80000, 65536, 8192},  // 20000 left
        {100000, 88000, 65536, 4096},  // 12000 left
        {100000, 95000, 65536, 1460},  // 5000 left
        {100000, 99300, 65536, 700},   // 700 left
        {100000, 100000, 65536, 1460}, // nothing left
        {100000, 0, 100, 100},         // fewer wanted than the cap
    };
    for (const Case& c : cases) {
        SpeedLimiter l;
        l.Clear(0);
        l.SetDownloadLimit(c.limit);
        l.Tick(1);
        if (c.used)
            l.ConsumeDownload(c.used);
        EXPECT_EQ(c.expected, l.GetRecvQuota(c.wanted)) << c.limit << "/" << c.used;
    }
}

TEST(SpeedLimiter, PeaksRiseOnlyAndSaturate)
{
    SpeedLimiter l;
    l.Clear(0);
    uint16_t total = 1, p2p = 1;
    l.RecordPeakSpeed(300, 20);
    l.RecordPeakSpeed(200, 30);
    l.GetPeakSpeed(&total, &p2p);
    EXPECT_EQ(300, total);
    EXPECT_EQ(30, p2p);
    l.RecordPeakSpeed(70000, 10);
    l.GetPeakSpeed(&total, &p2p);
    EXPECT_EQ(0xFFFF, total);
    EXPECT_EQ(30, p2p);
}

} // namespace
