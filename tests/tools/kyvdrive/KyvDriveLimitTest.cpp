// A download limit of 1 MiB/s holds the mean rate within 10 % over 20 s.
#include "DriverRun.h"

#include <gtest/gtest.h>

namespace {

TEST(KyvDriveLimit, OneMebibytePerSecondHoldsOverTwentySeconds)
{
    ASSERT_NE(0, NginxPort()) << "nginx fixture not running";
    std::wstring dir = FreshFolder(L"limit");
    std::wstring target = dir + L"limited.bin";
    // At the limit the 209715200-byte file would take 200 seconds, so the stop after 20 comes
    // first, and the driver must exit with 3.
    DriverResult r = RunDriver({L"--quiet", L"--limit", L"1048576", L"--stop-after", L"20",
                                Widen(NginxUrl("127.0.0.1", "/files/f200m.bin")), target});
    ASSERT_EQ(3, r.exitCode) << r.output;
    // Exactly on the limit, 20971520 bytes done give 1048576 B/s; the bounds accept roughly 18.9
    // to 23.1 million bytes.
    double rate = static_cast<double>(r.last["done"]) / 20.0;
    printf("mean rate over 20 s: %.0f B/s (%.3f of the limit)\n", rate, rate / 1048576.0);
    EXPECT_GT(rate, 1048576.0 * 0.9);
    EXPECT_LT(rate, 1048576.0 * 1.1);
}

} // namespace
