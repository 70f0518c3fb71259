// The disk thread: command routing, stop, a whole download through the thread, and that it
// never blocks on a full kernel queue.
#include "p2sp/kernel/DiskScheduler.h"

#include "DiskTestSupport.h"
#include "base/CSha1.h"
#include "p2sp/kernel/CFileMgr.h"
#include "p2sp/kernel/CTaskMgr.h"
#include "p2sp/kernel/EngineHelpers.h"
#include "p2sp/kernel/KernelMsg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

namespace {

constexpr uint32_t kBlock = CDiskFile::kBlockSize;

DiskCmd Cmd(uint32_t task, uint32_t type, uint64_t value = 0, void* data = nullptr, uint32_t size = 0)
{
    return DiskCmd{type, task, static_cast<uint32_t>(value), static_cast<uint32_t>(value >> 32), size, data};
}

void* CopyBlock(const void* data, size_t size)
{
    void* block = KernelAlloc(size);
    memcpy(block, data, size);
    return block;
}

void* PathBlock(const std::wstring& path, uint32_t* size)
{
    *size = static_cast<uint32_t>((path.size() + 1) * sizeof(wchar_t));
    return CopyBlock(path.c_str(), *size);
}

// Runs one command the way the disk thread does, freeing its block afterwards.
void RunCmd(DiskScheduler& disk, DiskCmd cmd)
{
    disk.Execute(cmd);
    if (DiskCmdOwnsData(cmd.type))
        KernelFree(cmd.data);
}

class DiskCommands : public testing::Test
{
protected:
    ScratchDir dir{L"diskcmd"};
    RecordingSink sink;
    DiskScheduler disk{&sink};

    void Open(uint32_t task, const std::wstring& path, uint64_t size, uint32_t type = DISK_OPEN)
    {
        uint32_t bytes;
        void* block = PathBlock(path, &bytes);
        RunCmd(disk, Cmd(task, type, size, block, bytes));
    }
};

TEST_F(DiskCommands, OneFilePerTaskAndCommandsWithoutAFileAreDropped)
{
    Open(1, dir / L"a.P2P", 5000);
    Open(1, dir / L"b.P2P", 5000);  // dropped: the task has its file
    EXPECT_EQ(1u, disk.FileCountForTest());
    EXPECT_EQ(dir / L"a.P2P", disk.FileForTest(1)->Path());
    EXPECT_FALSE(FileExists(dir / L"b.P2P"));
    std::vector<uint8_t> data(100, 7);
    RunCmd(disk, Cmd(2, DISK_WRITE, 0, CopyBlock(data.data(), data.size()), 100));
    RunCmd(disk, Cmd(2, DISK_READ, 0, reinterpret_cast<void*>(uintptr_t(5)), 100));
    RunCmd(disk, Cmd(2, DISK_CLOSE, 1));
    auto msgs = sink.Take();
    ASSERT_EQ(1u, msgs.size());  // only the first open's 300
    EXPECT_EQ(uint32_t(KMSG_FILE_OPENED), msgs[0].type);
    EXPECT_EQ(1u, msgs[0].taskId);

    // A failed open still enters the file, so that later commands report the failure.
    Open(3, dir / L"no\\such\\c.P2P", 5000);
    EXPECT_EQ(2u, disk.FileCountForTest());
    RunCmd(disk, Cmd(3, DISK_WRITE, 0, CopyBlock(data.data(), data.size()), 100));
    msgs = sink.Take();
    ASSERT_EQ(2u, msgs.size());
    EXPECT_EQ(0u, msgs[0].p1);
    EXPECT_EQ(uint32_t(KMSG_DISK_FAILURE), msgs[1].type);
}

TEST_F(DiskCommands, CloseWithDeleteAfterARenameDeletesTheRenamedFile)
{
    std::wstring temp = dir / L"x.exe.P2P", target = dir / L"x.exe";
    Open(4, temp, 1000);
    uint32_t bytes;
    void* block = PathBlock(target, &bytes);
    RunCmd(disk, Cmd(4, DISK_RENAME, 0, block, bytes));
    EXPECT_TRUE(FileExists(target));
    EXPECT_FALSE(FileExists(temp));
    RunCmd(disk, Cmd(4, DISK_CLOSE, 1));
    EXPECT_FALSE(FileExists(target));
    EXPECT_EQ(0u, disk.FileCountForTest());
    // Close without delete keeps the file.
    Open(5, temp, 1000);
    RunCmd(disk, Cmd(5, DISK_CLOSE, 0));
    EXPECT_TRUE(FileExists(temp));
    auto msgs = sink.Take();
    ASSERT_EQ(3u, msgs.size());
    EXPECT_EQ(uint32_t(KMSG_RENAMED), msgs[1].type);
    EXPECT_EQ(1u, msgs[1].p1);
}

TEST(DiskSchedulerState, PostsWhileStoppedAreRefused)
{
    RecordingSink sink;
    DiskScheduler disk(&sink);
    uint8_t b[4] = {};
    EXPECT_EQ(0, disk.Post(1, DISK_WRITE, 0, 0, b, 4, true));
    ASSERT_EQ(1, disk.Start());
    EXPECT_EQ(0, disk.Start());
    disk.Stop();
    EXPECT_EQ(0, disk.Post(1, DISK_WRITE, 0, 0, b, 4, true));
    // Start again after a stop.
    ASSERT_EQ(1, disk.Start());
    disk.Stop();
}

// Blocks the disk thread inside a result until released.
class GateSink : public DiskResultSink
{
public:
    GateSink() : gate_(CreateEventW(nullptr, TRUE, FALSE, nullptr)), inside_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ~GateSink()
    {
        CloseHandle(gate_);
        CloseHandle(inside_);
    }
    int Send(uint32_t taskId, uint32_t type, uint64_t p1, uint64_t p2, uint64_t p3, const void* data,
             uint32_t size) override
    {
        if (type == KMSG_FILE_OPENED) {
            SetEvent(inside_);
            WaitForSingleObject(gate_, 20000);
        }
        return after.Send(taskId, type, p1, p2, p3, data, size);
    }
    HANDLE gate_, inside_;
    RecordingSink after;
};

TEST(DiskSchedulerState, StopDropsQueuedCommandsWithoutRunningThem)
{
    ScratchDir dir(L"diskstop");
    GateSink sink;
    DiskScheduler disk(&sink);
    ASSERT_EQ(1, disk.Start());
    std::wstring path = dir / L"s.P2P";
    ASSERT_EQ(1, disk.Post64(1, DISK_OPEN, 3 * kBlock, path.c_str(), uint32_t((path.size() + 1) * 2), true));
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(sink.inside_, 10000));
    std::vector<uint8_t> block(kBlock, 1);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(1, disk.Post64(1, DISK_WRITE, uint64_t(i) * kBlock, block.data(), kBlock, true));
    EXPECT_EQ(3, disk.QueuedCount());
    EXPECT_EQ(int64_t(3 * kBlock), disk.QueuedWriteBytes());  // only writes count, in bytes
    // Stop from another thread while the open is under way; release the open afterwards.
    struct StopArgs
    {
        DiskScheduler* disk;
        DWORD ms;
    } args{&disk, 0};
    struct Stopper
    {
        static DWORD WINAPI Entry(void* p)
        {
            auto* a = static_cast<StopArgs*>(p);
            a->disk->Stop();
            a->ms = GetTickCount();
            return 0;
        }
    };
    HANDLE stopper = CreateThread(nullptr, 0, &Stopper::Entry, &args, 0, nullptr);
    Sleep(200);
    DWORD released = GetTickCount();
    SetEvent(sink.gate_);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(stopper, 10000));
    CloseHandle(stopper);
    EXPECT_LT(args.ms - released, 5000u);
    auto msgs = sink.after.Take();
    ASSERT_EQ(1u, msgs.size());  // the open; none of the writes ran
    EXPECT_EQ(uint32_t(KMSG_FILE_OPENED), msgs[0].type);
    EXPECT_EQ(0, disk.QueuedCount());
    EXPECT_EQ(0, disk.QueuedWriteBytes());  // dropped writes no longer count
}

// The whole road of a download's data through the disk thread, with a small driver in place of
// the task: blocks in random order, one corrupt; the failed piece is fetched again; the
// resume file follows the verified pieces; the whole-file check and the rename end it.
TEST(DiskSchedulerThread, DownloadThroughTheThreadEndsIdenticalToItsSource)
{
    ScratchDir dir(L"diskrun");
    RecordingSink sink;
    DiskScheduler disk(&sink);
    ASSERT_EQ(1, disk.Start());
    const uint64_t size = 8 * 1048576 + 12345;  // 32768-byte pieces of two blocks
    const uint32_t task = 9;
    std::vector<uint8_t> data = RandomBytes(size, 99);
    const uint32_t pieceLength = GetPieceLength(size);
    ASSERT_EQ(32768u, pieceLength);
    const uint32_t pieces = uint32_t((size + pieceLength - 1) / pieceLength);
    std::vector<uint8_t> hashes;
    for (uint32_t p = 0; p < pieces; ++p) {
        uint8_t d[20];
        uint64_t at = uint64_t(p) * pieceLength;
        CSha1::Hash(data.data() + at, size_t(std::min<uint64_t>(pieceLength, size - at)), d);
        hashes.insert(hashes.end(), d, d + 20);
    }
    std::wstring target = dir / L"setup.exe", temp = target + L".P2P";
    CFileMgr side(target, task, dir.Path());

    ASSERT_EQ(1, disk.Post64(task, DISK_OPEN, size, temp.c_str(), uint32_t((temp.size() + 1) * 2), true));
    ASSERT_EQ(1, disk.Post(task, DISK_PIECE_HASHES, 0, 0, hashes.data(), uint32_t(hashes.size()), true));
    auto sendBlock = [&](uint32_t b, bool corrupt) {
        uint64_t at = uint64_t(b) * kBlock;
        uint32_t len = uint32_t(std::min<uint64_t>(kBlock, size - at));
        void* bytes = CopyBlock(data.data() + at, len);  // handed over, as the task does
        if (corrupt)
            static_cast<uint8_t*>(bytes)[len / 2] ^= 0x5A;
        ASSERT_EQ(1, disk.Post64(task, DISK_WRITE, at, bytes, len, false));
    };
    const uint32_t blocks = uint32_t((size + kBlock - 1) / kBlock);
    std::vector<uint32_t> order(blocks);
    for (uint32_t i = 0; i < blocks; ++i)
        order[i] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937(5));
    const uint32_t corruptBlock = 301;
    for (uint32_t b : order)
        sendBlock(b, b == corruptBlock);

    std::vector<uint8_t> verified((pieces + 7) / 8, 0);
    uint32_t good = 0, bad = 0;
    std::vector<RecordedMsg> msgs;
    DWORD start = GetTickCount();
    while (good < pieces && GetTickCount() - start < 30000) {
        std::vector<RecordedMsg> got;
        sink.WaitFor(KMSG_PIECE_FINISHED, got, 200);
        for (const RecordedMsg& m : got) {
            ASSERT_NE(uint32_t(KMSG_DISK_FAILURE), m.type);
            if (m.type != KMSG_PIECE_FINISHED)
                continue;
            uint32_t p = uint32_t(m.p1);
            if (m.p2 == 1) {
                ++good;
                verified[p / 8] |= uint8_t(0x80 >> (p % 8));
            } else {
                ++bad;
                EXPECT_EQ(corruptBlock / 2, p);
                sendBlock(p * 2, false);
                sendBlock(p * 2 + 1, false);
            }
        }
        ASSERT_EQ(0, side.SetMemFile(verified.data(), int32_t(verified.size()), int32_t(pieces), size));
    }
    ASSERT_EQ(pieces, good);
    EXPECT_EQ(1u, bad);

    uint8_t infoHash[20];
    CSha1::Hash(hashes.data(), hashes.size(), infoHash);
    std::wstring hex = HashToHex(infoHash);
    ASSERT_EQ(1, disk.Post(task, DISK_CHECK_FILE, 0, 0, hex.c_str(), uint32_t(hex.size() * 2), true));
    ASSERT_TRUE(sink.WaitFor(KMSG_WHOLE_FILE_CHECK, msgs));
    EXPECT_EQ(1u, msgs.back().p1);
    ASSERT_EQ(1, disk.Post(task, DISK_RENAME, 0, 0, target.c_str(), uint32_t((target.size() + 1) * 2), true));
    msgs.clear();
    ASSERT_TRUE(sink.WaitFor(KMSG_RENAMED, msgs));
    EXPECT_EQ(1u, msgs.back().p1);
    EXPECT_TRUE(FileExists(side.MemPath()));
    side.DeleteMemFile();
    ASSERT_EQ(1, disk.Post(task, DISK_CLOSE, 0, 0, nullptr, 0, false));
    disk.Stop();

    EXPECT_FALSE(FileExists(temp));
    EXPECT_FALSE(FileExists(side.MemPath()));
    std::vector<uint8_t> written;
    ASSERT_TRUE(ReadWholeFile(target, written));
    EXPECT_TRUE(written == data);
}

// A 32 MiB download in 1 MiB writes: 512 pieces of 64 KiB, each reported once and in order, in
// far fewer messages than pieces.
TEST(DiskSchedulerThread, PieceResultsGoUpInBatches)
{
    ScratchDir dir(L"diskbatch");
    RecordingSink sink;
    DiskScheduler disk(&sink);
    ASSERT_EQ(1, disk.Start());
    const uint64_t size = 32 * 1048576;
    const uint32_t pieceLength = GetPieceLength(size);
    ASSERT_EQ(65536u, pieceLength);
    const uint32_t pieces = uint32_t(size / pieceLength);
    std::wstring path = dir / L"batch.P2P";
    ASSERT_EQ(1, disk.Post64(5, DISK_OPEN, size, path.c_str(), uint32_t((path.size() + 1) * 2), true));
    std::vector<uint8_t> chunk(1048576, 0x42);
    for (uint64_t at = 0; at < size; at += chunk.size())
        ASSERT_EQ(1, disk.Post64(5, DISK_WRITE, at, chunk.data(), uint32_t(chunk.size()), true));
    std::vector<uint32_t> reported;
    std::vector<RecordedMsg> got;
    DWORD start = GetTickCount();
    while (reported.size() < pieces && GetTickCount() - start < 30000) {
        got.clear();
        sink.WaitFor(KMSG_PIECE_FINISHED, got, 200);
        for (const RecordedMsg& m : got) {
            ASSERT_NE(uint32_t(KMSG_DISK_FAILURE), m.type);
            if (m.type == KMSG_PIECE_FINISHED) {
                EXPECT_EQ(1u, m.p2);
                reported.push_back(uint32_t(m.p1));
            }
        }
    }
    disk.Stop();
    ASSERT_EQ(size_t(pieces), reported.size());
    for (uint32_t p = 0; p < pieces; ++p)
        ASSERT_EQ(p, reported[p]);
    long messages = sink.Sends() - 1;  // without the open's
    printf("%u piece results in %ld messages\n", pieces, messages);
    EXPECT_LE(messages, long(pieces / 16));
}

BOOL WINAPI HalfWrite(HANDLE file, LPCVOID data, DWORD length, LPDWORD written, LPOVERLAPPED overlapped)
{
    return WriteFile(file, data, length / 2, written, overlapped);
}

// Commands taken as one batch: the piece results on either side of a failed write go up as two
// messages, and the failure (301) stays between them.
TEST(DiskSchedulerThread, AFailedWriteKeepsItsPlaceBetweenBatchedPieceResults)
{
    ScratchDir dir(L"diskorder");
    RecordingSink sink;
    DiskScheduler disk(&sink);
    HANDLE gate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const uint32_t task = 6;
    // On the disk thread itself, before each command: hold the open until everything is
    // queued, then make the write of block 4 a short one.
    disk.SetCommandHookForTest([&](const DiskCmd& cmd) {
        if (cmd.type == DISK_OPEN)
            WaitForSingleObject(gate, 20000);
        if (cmd.type == DISK_WRITE && disk.FileForTest(task))
            disk.FileForTest(task)->SetFileCalls(DiskCmdValue(cmd) == 4 * kBlock ? HalfWrite : nullptr, nullptr);
    });
    ASSERT_EQ(1, disk.Start());
    const uint64_t size = 16 * kBlock;  // pieces of one block
    ASSERT_EQ(kBlock, GetPieceLength(size));
    std::wstring path = dir / L"order.P2P";
    ASSERT_EQ(1, disk.Post64(task, DISK_OPEN, size, path.c_str(), uint32_t((path.size() + 1) * 2), true));
    std::vector<uint8_t> bytes(4 * kBlock, 0x11);
    ASSERT_EQ(1, disk.Post64(task, DISK_WRITE, 0, bytes.data(), 4 * kBlock, true));
    ASSERT_EQ(1, disk.Post64(task, DISK_WRITE, 4 * kBlock, bytes.data(), kBlock, true));
    ASSERT_EQ(1, disk.Post64(task, DISK_WRITE, 5 * kBlock, bytes.data(), 3 * kBlock, true));
    EXPECT_EQ(int64_t(8 * kBlock), disk.QueuedWriteBytes());
    SetEvent(gate);
    std::vector<RecordedMsg> got;
    DWORD start = GetTickCount();
    while (GetTickCount() - start < 10000 && (got.size() < 9 || disk.HandledCountForTest() < 4)) {
        for (RecordedMsg& m : sink.Take())
            got.push_back(std::move(m));
        Sleep(20);
    }
    disk.Stop();
    disk.SetCommandHookForTest(nullptr);
    CloseHandle(gate);
    EXPECT_EQ(0, disk.QueuedWriteBytes());  // carried out, the failed one too
    const std::pair<uint32_t, uint64_t> want[] = {
        {KMSG_FILE_OPENED, 1},   {KMSG_PIECE_FINISHED, 0}, {KMSG_PIECE_FINISHED, 1},
        {KMSG_PIECE_FINISHED, 2}, {KMSG_PIECE_FINISHED, 3}, {KMSG_DISK_FAILURE, 4},
        {KMSG_PIECE_FINISHED, 5}, {KMSG_PIECE_FINISHED, 6}, {KMSG_PIECE_FINISHED, 7},
    };
    ASSERT_EQ(sizeof want / sizeof want[0], got.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(want[i].first, got[i].type) << i;
        EXPECT_EQ(want[i].second, got[i].p1) << i;
        if (got[i].type == KMSG_PIECE_FINISHED) {
            EXPECT_EQ(1u, got[i].p2) << i;
        }
    }
    // The open, the first four results, the failure, the last three.
    EXPECT_EQ(4, sink.Sends());
}

// TaskScheduler is held while the kernel queue is full: the disk thread goes on with its
// commands (its results wait in order), so a TaskScheduler blocked on the disk queue would be
// released; when TaskScheduler runs again every result arrives in order.
TEST(DiskSchedulerThread, NeverBlocksOnAFullKernelQueue)
{
    ScratchDir dir(L"diskfull");
    ASSERT_EQ(1, g_TaskMgr.Init());
    HANDLE gate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE holding = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::vector<std::pair<uint32_t, uint64_t>> seen;  // written on TaskScheduler only
    int batched = 0;
    g_TaskMgr.SetHandlerHookForTest([&](const KernelMsg& msg) {
        if (msg.taskId == 4242 && msg.type == KMSG_REG_REREAD) {
            SetEvent(holding);
            WaitForSingleObject(gate, 60000);
        }
        if (msg.taskId != 77)
            return;
        if (msg.type == KMSG_PIECE_FINISHED && msg.data) {
            ++batched;
            for (uint64_t at = 0; at + sizeof(PieceResult) <= msg.size; at += sizeof(PieceResult)) {
                PieceResult r;
                memcpy(&r, static_cast<const uint8_t*>(msg.data) + at, sizeof r);
                seen.emplace_back(msg.type, r.piece);
            }
        } else {
            seen.emplace_back(msg.type, msg.p1);
        }
    });
    ASSERT_EQ(1, g_TaskMgr.SendMsg(4242, KMSG_REG_REREAD));
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(holding, 10000));
    for (uint32_t i = 0; i < CTaskMgr::kQueueCapacity; ++i)
        ASSERT_EQ(1, g_TaskMgr.SendMsg(4243, KMSG_START));  // no such task: nothing to do
    ASSERT_EQ(long(CTaskMgr::kQueueCapacity), g_TaskMgr.QueuedCount());

    DiskScheduler disk;  // results go to g_TaskMgr
    ASSERT_EQ(1, disk.Start());
    const uint32_t blocks = 40;
    std::wstring path = dir / L"full.P2P";
    ASSERT_EQ(1, disk.Post64(77, DISK_OPEN, uint64_t(blocks) * kBlock, path.c_str(),
                             uint32_t((path.size() + 1) * 2), true));
    std::vector<uint8_t> block(kBlock, 3);
    for (uint32_t b = 0; b < blocks; ++b)
        ASSERT_EQ(1, disk.Post64(77, DISK_WRITE, uint64_t(b) * kBlock, block.data(), kBlock, true));
    DWORD start = GetTickCount();
    while (disk.HandledCountForTest() < long(blocks + 1) && GetTickCount() - start < 10000)
        Sleep(10);
    EXPECT_EQ(0, disk.QueuedCount());
    // Every result waits in the overflow list: the open's and the pieces', several pieces to a
    // message when the disk thread found them in one batch.
    EXPECT_GE(g_TaskMgr.OverflowCount(), 2);
    EXPECT_LE(g_TaskMgr.OverflowCount(), long(blocks + 1));

    SetEvent(gate);
    start = GetTickCount();
    while ((g_TaskMgr.OverflowCount() > 0 || g_TaskMgr.QueuedCount() > 0) && GetTickCount() - start < 20000)
        Sleep(10);
    EXPECT_EQ(0, g_TaskMgr.OverflowCount());
    disk.Stop();
    g_TaskMgr.Uninit();
    g_TaskMgr.SetHandlerHookForTest(nullptr);
    CloseHandle(gate);
    CloseHandle(holding);

    ASSERT_EQ(size_t(blocks + 1), seen.size());
    printf("%u piece results, %d messages with several\n", blocks, batched);
    EXPECT_EQ(uint32_t(KMSG_FILE_OPENED), seen[0].first);
    EXPECT_EQ(1u, seen[0].second);
    for (uint32_t b = 0; b < blocks; ++b) {
        EXPECT_EQ(uint32_t(KMSG_PIECE_FINISHED), seen[b + 1].first);
        EXPECT_EQ(b, seen[b + 1].second);
    }
}

} // namespace
