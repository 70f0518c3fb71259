// The task's tick, with the disk thread, the clock and the name lookups replaced: the
// engine-wide backup-zone switch comes on only for a task that is still downloading slowly.
#include "p2sp/kernel/P2SPTask.h"
#include "p2sp/kernel/TuningOptions.h"
#include "p2sp/sources/HttpMgr.h"
#include "p2sp/sources/P2SPHOST.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Ticks a task by hand under a fake clock to check when the backup zone opens and what the finish
// text reports. The task and its HTTP manager read the same clock, and name lookups are only
// recorded, so no server answers unless a test supplies the answer. The hooks, tuning options and
// zone switch are process-wide, so they are set before each test and put back after it.
class Schedule : public testing::Test
{
protected:
    void SetUp() override
    {
        ResetBackupZoneForTest();
        P2SPTask::Env().postDisk = [](uint32_t, uint32_t, uint32_t, uint32_t, const void*, uint32_t, bool) { return 1; };
        P2SPTask::Env().clock = [this] { return now; };
        HttpMgr::Env().clock = [this] { return now; };
        HttpMgr::Env().lookup = [this](uint32_t, const std::wstring& host) { lookups.push_back(host); };
        // Upper case here and lower case in the task's URL still match, as HasBackupHosts confirms
        // below.
        g_Tuning.backupZone = L"BACKUP.TEST";
        // The delay is in seconds while the clock runs in milliseconds: a tick at 4000 ms is too
        // early, one at 6000 ms is past it.
        g_Tuning.backupZoneDelay = 5;
        g_Tuning.backupZoneSpeed = 50;
        wchar_t dir[MAX_PATH];
        GetTempPathW(MAX_PATH, dir);
        // The process id keeps test processes running at the same time off each other's files.
        target = std::wstring(dir) + L"kyv_schedule_" + std::to_wstring(GetCurrentProcessId()) + L".bin";
    }
    void TearDown() override
    {
        P2SPTask::ResetEnv();
        HttpMgr::Env() = HttpMgr::Hooks();
        ResetTuningOptionsForTest();
        ResetBackupZoneForTest();
        DeleteFileW((target + L".P2P").c_str());
    }

    uint32_t now = 1000000;
    std::vector<std::wstring> lookups;
    std::wstring target;
};

TEST_F(Schedule, BackupZoneOpensOnlyForASlowTaskStillDownloading)
{
    // Both passes see the same times and no data, so speed is zero in each and only the finished
    // state can explain a different result.
    for (bool complete : {true, false}) {
        // The switch outlives a task, so each pass must start with it off.
        ResetBackupZoneForTest();
        P2SPTask task;
        ASSERT_EQ(0, task.Init(1, L"VUXEL://http://backup.test/f.bin;http://main.test/f.bin|B2=49152", target, nullptr));
        ASSERT_EQ(1, task.Start());
        ASSERT_NE(nullptr, task.Http());
        EXPECT_TRUE(task.Http()->HasBackupHosts());
        // Taken before the zone can open, as the baseline for the extra connection checked at the
        // end.
        int limit = task.Http()->ConnectionLimit();
        if (complete)
            task.SetError(0, 1042, 1);  // the download has finished; the task seeds
        now += 4000;
        task.Tick(true);
        EXPECT_FALSE(IsBackupZoneOn()) << "before BackupZoneDelay";
        now += 2000;
        task.Tick(true);
        EXPECT_EQ(!complete, IsBackupZoneOn()) << (complete ? "complete" : "downloading");
        // Opening the zone raises the limit by one; a finished task keeps its old limit.
        EXPECT_EQ(complete ? limit : limit + 1, task.Http()->ConnectionLimit());
        task.Release();
    }
}

TEST_F(Schedule, FinishTextCarriesTheHttpManagersTimesAndProxyMode)
{
    P2SPTask task;
    ASSERT_EQ(0, task.Init(2, L"VUXEL://http://main.test/f.bin|B2=49152", target, nullptr));
    ASSERT_EQ(1, task.Start());
    ASSERT_NE(nullptr, task.Http());
    wchar_t text[1024];
    // The servers never answered: every time is "never".
    ASSERT_EQ(1, task.GetFinishMessage(text, 1024));
    EXPECT_NE(std::wstring::npos,
              std::wstring(text).find(L",Proxy|0,DNSTime|4294967295,ConTime|4294967295,HeadTime|4294967295,"
                                      L"DataTime|4294967295,"))
        << text;
    // The first name answer 250 ms after the start; the rest never came.
    now += 250;
    uint32_t address = 0x0100007F;
    // Delivers the answer by hand, since the lookup hook never does. The clock has moved 250 since
    // the start, so DNSTime becomes 250 while ConTime stays unset.
    ASSERT_EQ(0, task.Http()->OnDnsResult(L"main.test", &address, 1));
    ASSERT_EQ(1, task.GetFinishMessage(text, 1024));
    EXPECT_NE(std::wstring::npos, std::wstring(text).find(L",Proxy|0,DNSTime|250,ConTime|4294967295,")) << text;
    task.Release();
}

} // namespace
