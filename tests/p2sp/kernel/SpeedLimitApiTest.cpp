// The speed limits through the function interface: directly and as option type 1.
#include "p2sp/kernel/P2SPApi.h"
#include "p2sp/kernel/SpeedLimiter.h"

#include <gtest/gtest.h>

namespace {

TEST(SpeedLimitApi, SetSpeedLimitWritesBothLimitsOnTheCallersThread)
{
    EXPECT_EQ(0, SetSpeedLimit(nullptr));
    SpeedLimitRecord record{77, 300000, 40000};
    // Only the second and third values are read back, as download and upload limit; the 77 shows
    // up in neither.
    EXPECT_EQ(1, SetSpeedLimit(&record));  // works without a running engine
    EXPECT_EQ(300000u, GetDownloadLimit());
    EXPECT_EQ(40000u, GetUploadLimit());
    record = SpeedLimitRecord{0, 0, 0};
    EXPECT_EQ(1, SetSpeedLimit(&record));
    EXPECT_EQ(0u, GetDownloadLimit());
}

TEST(SpeedLimitApi, OptionTypeOneSetsTheLimitsOnTheWorkerThread)
{
    ASSERT_EQ(0, Init());
    SpeedLimitRecord record{0, 123456, 654321};
    EXPECT_EQ(1, SetP2spOption(1, &record, 8));  // wrong length: ignored
    EXPECT_EQ(1, SetP2spOption(1, &record, sizeof record));
    // The option takes effect on another thread, so the test polls for up to 200 × 10 ms, about
    // two seconds.
    for (int i = 0; i < 200 && GetDownloadLimit() != 123456u; ++i)
        Sleep(10);
    EXPECT_EQ(123456u, GetDownloadLimit());
    EXPECT_EQ(654321u, GetUploadLimit());
    EXPECT_EQ(0, Uninit());
    // The limits outlive the engine run, so they go back to zero here or a later test in the same
    // process would start limited.
    record = SpeedLimitRecord{0, 0, 0};
    SetSpeedLimit(&record);
}

} // namespace
