// The engine's function interface and the task manager behind it.
#include "p2sp/kernel/CTaskMgr.h"
#include "p2sp/kernel/DiskScheduler.h"
#include "p2sp/kernel/KernelMsg.h"
#include "p2sp/kernel/EngineLog.h"
#include "p2sp/kernel/P2SPApi.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

std::wstring TempPath(const wchar_t* name)
{
    wchar_t dir[MAX_PATH];
    GetTempPathW(MAX_PATH, dir);
    return std::wstring(dir) + L"kyv_api_" + std::to_wstring(GetCurrentProcessId()) + L"_" + name;
}

std::wstring Address(int n)
{
    return L"VUXEL://HTTP://127.0.0.1:9/file" + std::to_wstring(n) + L".bin|B2=1048576";
}

TEST(EngineStopped, EveryFunctionReturnsItsFailureValueAndStartsNothing)
{
    ASSERT_FALSE(g_TaskMgr.IsRunning());
    DownloadProgress progress;
    memset(&progress, 0xAB, sizeof progress);
    wchar_t text[16] = L"untouched";
    EXPECT_EQ(-1, CreateP2SPTask(nullptr, Address(1).c_str(), TempPath(L"a").c_str()));
    EXPECT_EQ(0, GetTaskInfo(1, &progress));
    EXPECT_EQ(0xABu, reinterpret_cast<uint8_t*>(&progress)[0]);
    EXPECT_EQ(-1, GetFinishMessage(1, text, 16));
    EXPECT_EQ(0, StopSeed(1));
    uint32_t level = 1;
    EXPECT_EQ(0, SetP2spOption(0, &level, 4));
    StartTask(1);
    StopTask(1);
    RemoveTask(1);
    UpdateRegInfo();
    EXPECT_FALSE(g_TaskMgr.IsRunning());
    EXPECT_EQ(0, Uninit());
    EXPECT_EQ(0, Uninit());
}

class Engine : public testing::Test
{
protected:
    void SetUp() override { ASSERT_EQ(0, Init()); }
    void TearDown() override
    {
        g_TaskMgr.SetHandlerHookForTest(nullptr);
        g_TaskMgr.SetSyncTimeoutForTest(CTaskMgr::kSyncTimeoutMs);
        EXPECT_EQ(0, Uninit());
        EXPECT_FALSE(g_TaskMgr.IsRunning());
    }
};

TEST_F(Engine, NullArgumentsPostNothing)
{
    EXPECT_EQ(-1, CreateP2SPTask(nullptr, nullptr, L"x"));
    EXPECT_EQ(-1, CreateP2SPTask(nullptr, L"x", nullptr));
    EXPECT_EQ(0, GetTaskInfo(1, nullptr));
}

TEST_F(Engine, CreateRulesForAddressAndPath)
{
    std::wstring pathA = TempPath(L"a.bin"), pathB = TempPath(L"b.bin");
    int id = CreateP2SPTask(nullptr, Address(1).c_str(), pathA.c_str());
    ASSERT_GT(id, 0);
    // The same address gives the same task, whatever the path.
    EXPECT_EQ(id, CreateP2SPTask(nullptr, Address(1).c_str(), pathB.c_str()));
    // A new address for a path that a task already uses is refused.
    EXPECT_EQ(0, CreateP2SPTask(nullptr, Address(2).c_str(), pathA.c_str()));
    int second = CreateP2SPTask(nullptr, Address(2).c_str(), pathB.c_str());
    EXPECT_GT(second, 0);
    EXPECT_NE(id, second);

    DownloadProgress progress{};
    ASSERT_EQ(1, GetTaskInfo(id, &progress));
    EXPECT_EQ(596u, progress.recordSize);
    EXPECT_EQ(static_cast<uint32_t>(id), progress.taskId);
    EXPECT_EQ(pathA, progress.targetPath);
}

TEST_F(Engine, TaskIdsWrapAfter65535AndSkipLiveIds)
{
    g_TaskMgr.SetNextIdForTest(1);
    int first = CreateP2SPTask(nullptr, Address(10).c_str(), TempPath(L"w1").c_str());
    ASSERT_EQ(1, first);
    g_TaskMgr.SetNextIdForTest(65535);
    EXPECT_EQ(65535, CreateP2SPTask(nullptr, Address(11).c_str(), TempPath(L"w2").c_str()));
    // Id 1 still belongs to a live task: the wrap goes on to 2.
    EXPECT_EQ(2, CreateP2SPTask(nullptr, Address(12).c_str(), TempPath(L"w3").c_str()));
    RemoveTask(1);
    g_TaskMgr.SetNextIdForTest(65535);
    RemoveTask(65535);
    EXPECT_EQ(65535, CreateP2SPTask(nullptr, Address(13).c_str(), TempPath(L"w4").c_str()));
    EXPECT_EQ(1, CreateP2SPTask(nullptr, Address(14).c_str(), TempPath(L"w5").c_str()));
}

TEST_F(Engine, UnknownIdsAndDeletedTasks)
{
    DownloadProgress progress{};
    wchar_t text[64];
    EXPECT_EQ(0, GetTaskInfo(4242, &progress));
    EXPECT_EQ(-1, GetFinishMessage(4242, text, 64));
    StartTask(4242);
    StopTask(4242);
    RemoveTask(4242);

    int id = CreateP2SPTask(nullptr, Address(20).c_str(), TempPath(L"d").c_str());
    ASSERT_GT(id, 0);
    EXPECT_EQ(1, StopSeed(id));
    StopTask(id);
    RemoveTask(id);
    EXPECT_EQ(0, GetTaskInfo(id, &progress));
    EXPECT_EQ(-1, GetFinishMessage(id, text, 64));
    // The address is free again: a new task is created for it.
    EXPECT_GT(CreateP2SPTask(nullptr, Address(20).c_str(), TempPath(L"d").c_str()), 0);
}

TEST_F(Engine, FinishTextFitsTheCallersBuffer)
{
    int id = CreateP2SPTask(nullptr, Address(30).c_str(), TempPath(L"f").c_str());
    ASSERT_GT(id, 0);
    wchar_t text[12];
    wmemset(text, L'#', 12);
    GetFinishMessage(id, text, 8);
    EXPECT_EQ(0, text[7]);
    EXPECT_EQ(L'#', text[8]);
}

TEST_F(Engine, LogLevelOptionTakesOnlyLevelsBelowFourWithLengthFour)
{
    uint32_t before = g_EngineLog.Threshold();
    uint32_t level = 5;
    EXPECT_EQ(1, SetP2spOption(0, &level, 4));
    level = (before + 1) % 4;
    EXPECT_EQ(1, SetP2spOption(0, &level, 2));
    // A synchronous call behind the posts makes sure they were handled.
    DownloadProgress progress{};
    GetTaskInfo(1, &progress);
    EXPECT_EQ(before, g_EngineLog.Threshold());
    EXPECT_EQ(1, SetP2spOption(0, &level, 4));
    GetTaskInfo(1, &progress);
    EXPECT_EQ(level, g_EngineLog.Threshold());
    g_EngineLog.SetThreshold(before);
}

TEST_F(Engine, LateAnswerNeverTouchesTheCallersMemory)
{
    int id = CreateP2SPTask(nullptr, Address(40).c_str(), TempPath(L"late").c_str());
    ASSERT_GT(id, 0);
    std::atomic<int> slowHandled{0};
    g_TaskMgr.SetSyncTimeoutForTest(200);
    g_TaskMgr.SetHandlerHookForTest([&](const KernelMsg& msg) {
        if (msg.type == 5 || msg.type == 6 || msg.type == 0) {
            Sleep(700);
            ++slowHandled;
        }
    });

    auto* progress = new DownloadProgress;
    memset(progress, 0x5A, sizeof *progress);
    EXPECT_EQ(0, GetTaskInfo(id, progress));
    auto* text = new wchar_t[64];
    wmemset(text, L'~', 64);
    EXPECT_EQ(-1, GetFinishMessage(id, text, 64));
    // The address and path texts of a create that timed out are gone before the handler runs.
    auto* address = new std::wstring(Address(41));
    auto* path = new std::wstring(TempPath(L"late2"));
    EXPECT_EQ(-1, CreateP2SPTask(nullptr, address->c_str(), path->c_str()));
    address->assign(address->size(), L'X');
    path->assign(path->size(), L'Y');
    delete address;
    delete path;

    // Let the three late answers happen.
    for (int i = 0; i < 50 && slowHandled < 3; ++i)
        Sleep(100);
    ASSERT_EQ(3, slowHandled.load());
    g_TaskMgr.SetHandlerHookForTest(nullptr);
    g_TaskMgr.SetSyncTimeoutForTest(CTaskMgr::kSyncTimeoutMs);

    for (size_t i = 0; i < sizeof *progress; ++i)
        ASSERT_EQ(0x5A, reinterpret_cast<uint8_t*>(progress)[i]) << "byte " << i;
    for (int i = 0; i < 64; ++i)
        ASSERT_EQ(L'~', text[i]) << "unit " << i;
    delete progress;
    delete[] text;
    // The late create made its task from its own copies of the texts.
    int late = CreateP2SPTask(nullptr, Address(41).c_str(), TempPath(L"late2").c_str());
    EXPECT_GT(late, 0);
    DownloadProgress check{};
    ASSERT_EQ(1, GetTaskInfo(late, &check));
    EXPECT_EQ(TempPath(L"late2"), check.targetPath);
}

TEST_F(Engine, ReInitAfterUninitWorks)
{
    EXPECT_EQ(0, Uninit());
    EXPECT_EQ(-1, CreateP2SPTask(nullptr, Address(50).c_str(), TempPath(L"r").c_str()));
    ASSERT_EQ(0, Init());
    EXPECT_GT(CreateP2SPTask(nullptr, Address(50).c_str(), TempPath(L"r").c_str()), 0);
}

TEST_F(Engine, TasksTickOnlyAfterMessagesAndAtMostEvery100Ms)
{
    ASSERT_GT(CreateP2SPTask(nullptr, Address(60).c_str(), TempPath(L"t").c_str()), 0);
    Sleep(300);
    // An idle engine does not tick.
    uint32_t idle = g_TaskMgr.TickRoundsForTest();
    Sleep(600);
    EXPECT_EQ(idle, g_TaskMgr.TickRoundsForTest());
    // A stream of messages for 1 s ticks about ten times, never more often than every 100 ms.
    DWORD start = GetTickCount();
    while (GetTickCount() - start < 1000) {
        StartTask(9999);
        Sleep(5);
    }
    DownloadProgress progress{};
    GetTaskInfo(9999, &progress);
    uint32_t ticks = g_TaskMgr.TickRoundsForTest() - idle;
    EXPECT_GE(ticks, 5u);
    EXPECT_LE(ticks, 11u);
}

TEST_F(Engine, GetTaskInfoAnswersWithinItsTimeOutWhileTheDiskIsStalled)
{
    // The disk thread hangs in its first command; TaskScheduler then posts more commands than
    // the disk queue holds. Its posts give up after their time-out, and it goes on answering.
    ASSERT_EQ(0, Uninit());
    HANDLE gate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<long> inHand{-1};  // taken from the queue with the hanging command
    g_DiskScheduler.SetCommandHookForTest([gate, &inHand](const DiskCmd& cmd) {
        if (cmd.taskId == 4243) {
            if (inHand < 0)
                inHand = g_DiskScheduler.InHandForTest();
            WaitForSingleObject(gate, 60000);
        }
    });
    g_DiskScheduler.SetPostTimeoutForTest(300);
    ASSERT_EQ(0, Init());
    int id = CreateP2SPTask(nullptr, Address(70).c_str(), TempPath(L"stall").c_str());
    ASSERT_GT(id, 0);
    // The counters live on the heap: the hook runs on TaskScheduler and must never write into
    // this frame once the test has returned.
    struct Counts { std::atomic<int> refused{0}, posts{0}; std::atomic<bool> done{false}; };
    auto counts = std::make_shared<Counts>();
    static constexpr uint32_t kPosts = DiskScheduler::kQueueCapacity + DiskScheduler::kMaxBatch + 100;
    g_TaskMgr.SetHandlerHookForTest([counts](const KernelMsg& msg) {
        if (msg.taskId != 4242 || msg.type != KMSG_REG_REREAD)
            return;
        uint8_t byte = 1;
        // More than the ring and a whole batch in the disk thread's hand together.
        for (uint32_t i = 0; i < kPosts; ++i) {
            if (!g_DiskScheduler.Post(4243, DISK_WRITE, i, 0, &byte, 1, true))
                ++counts->refused;
            ++counts->posts;
        }
        counts->done = true;
    });
    // Filling the disk queue alone takes seconds under Wine, and far longer on a loaded machine:
    // what is tested is that the answer comes at all, within the call's own time-out.
    const DWORD syncTimeout = 120000;
    g_TaskMgr.SetSyncTimeoutForTest(syncTimeout);
    ASSERT_EQ(1, g_TaskMgr.SendMsg(4242, KMSG_REG_REREAD));
    DownloadProgress progress{};
    DWORD start = GetTickCount();
    EXPECT_EQ(1, GetTaskInfo(id, &progress));
    DWORD elapsed = GetTickCount() - start;
    EXPECT_LT(elapsed, syncTimeout);
    printf("GetTaskInfo answered after %u ms with the disk stalled\n", static_cast<unsigned>(elapsed));
    EXPECT_TRUE(counts->done.load());
    EXPECT_EQ(int(kPosts), counts->posts.load());
    // Every slot of the ring was taken and every post beyond it refused.
    ASSERT_GE(inHand.load(), 0);
    EXPECT_GE(counts->refused.load(), int(DiskScheduler::kMaxBatch) + 99 - inHand.load());
    EXPECT_TRUE(g_DiskScheduler.IsStalled());
    SetEvent(gate);
    for (int i = 0; i < 1200 && !counts->done; ++i)
        Sleep(100);
    g_TaskMgr.SetHandlerHookForTest(nullptr);
    g_TaskMgr.SetSyncTimeoutForTest(KernelQueue::kSyncTimeoutMs);
    EXPECT_EQ(0, Uninit());
    g_DiskScheduler.SetCommandHookForTest(nullptr);
    g_DiskScheduler.SetPostTimeoutForTest(DiskScheduler::kPostTimeoutMs);
    CloseHandle(gate);
    ASSERT_EQ(0, Init());
}

TEST_F(Engine, ABatchIsHandledInOrderAndASyncCallIsAnsweredAtItsTurn)
{
    // TaskScheduler is held in a first message while 10 posts, a GetTaskInfo and 10 more posts
    // queue up behind it; they are then taken as one batch.
    HANDLE gate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::vector<uint32_t> order;
    std::atomic<bool> answered{false};
    std::atomic<long> queuedAtFirst{-1};
    std::atomic<int> answeredBeforeLater{0};
    g_TaskMgr.SetHandlerHookForTest([&](const KernelMsg& msg) {
        if (msg.taskId == 4242 && msg.type == KMSG_REG_REREAD) {
            WaitForSingleObject(gate, 20000);
            return;
        }
        if (msg.taskId < 9000 || msg.taskId > 9999)
            return;
        order.push_back(msg.taskId);
        if (msg.taskId == 9001)
            queuedAtFirst = g_TaskMgr.QueuedCount();
        if (msg.taskId > 9010 && msg.taskId < 9999) {
            // The answer of the earlier call reaches its caller without waiting for the rest
            // of the batch.
            for (int i = 0; i < 500 && !answered; ++i)
                Sleep(10);
            answeredBeforeLater += answered ? 1 : 0;
        }
    });
    ASSERT_EQ(1, g_TaskMgr.SendMsg(4242, KMSG_REG_REREAD));
    for (uint32_t i = 1; i <= 10; ++i)
        ASSERT_EQ(1, g_TaskMgr.SendMsg(9000 + i, KMSG_START));
    long callsBefore = g_TaskMgr.SyncPostsForTest();
    std::thread caller([&] {
        DownloadProgress progress{};
        GetTaskInfo(9999, &progress);
        answered = true;
    });
    for (int i = 0; i < 1500 && g_TaskMgr.SyncPostsForTest() == callsBefore; ++i)
        Sleep(10);
    if (g_TaskMgr.SyncPostsForTest() == callsBefore) {
        SetEvent(gate);
        caller.join();
        FAIL() << "the synchronous call was never queued";
    }
    for (uint32_t i = 11; i <= 20; ++i)
        ASSERT_EQ(1, g_TaskMgr.SendMsg(9000 + i, KMSG_START));
    SetEvent(gate);
    caller.join();
    DownloadProgress progress{};
    GetTaskInfo(1, &progress);  // behind every post
    g_TaskMgr.SetHandlerHookForTest(nullptr);
    CloseHandle(gate);
    std::vector<uint32_t> want;
    for (uint32_t i = 1; i <= 10; ++i)
        want.push_back(9000 + i);
    want.push_back(9999);
    for (uint32_t i = 11; i <= 20; ++i)
        want.push_back(9000 + i);
    EXPECT_EQ(want, order);
    EXPECT_EQ(10, answeredBeforeLater.load());
    // While the batch is in hand its messages still count as queued (load and traffic control).
    EXPECT_GE(queuedAtFirst.load(), 20);
}

struct LoadCase
{
    bool on;
    long own;
    long disk;
    bool expected;
};

TEST(TrafficControl, SwitchesOnAbove66AndOffAt32OrBelow)
{
    const LoadCase cases[] = {
        {false, 10978, 0, true},  {false, 0, 10978, true},  {false, 10977, 10977, false},
        {true, 5406, 5406, false}, {true, 5407, 0, true},    {true, 0, 5407, true},
        {true, 10000, 0, true},    {false, 16384, 0, true},  {false, 0, 0, false},
    };
    for (const LoadCase& c : cases)
        EXPECT_EQ(c.expected, CTaskMgr::NextTrafficControl(c.on, c.own, c.disk))
            << "on=" << c.on << " own=" << c.own << " disk=" << c.disk;
}

} // namespace
