// The progress record of a task, byte by byte.
#include "DiskTestSupport.h"
#include "p2sp/kernel/DiskCmd.h"
#include "p2sp/kernel/KernelMsg.h"
#include "p2sp/kernel/P2SPTask.h"
#include "p2sp/kernel/PieceMgr.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Drives a real task without a disk thread and reads its progress record back as raw bytes, so a
// field that moves or changes width fails at a known offset. The fixture swaps in a disk hook and
// a hand-set clock before a task exists; GetTaskInfo then fills a buffer that the little-endian
// readers here pick apart. One test follows the counters and states from a new task to a failed
// one, the other checks the longest path.
uint32_t U32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint64_t U64(const uint8_t* p) { return U32(p) | uint64_t(U32(p + 4)) << 32; }

class Progress : public testing::Test
{
protected:
    void SetUp() override
    {
        P2SPTask::Services& env = P2SPTask::Env();
        env.postDisk = [](uint32_t, uint32_t type, uint32_t, uint32_t, const void* data, uint32_t, bool copy) {
            if (!copy && data && DiskCmdOwnsData(type))
                KernelFree(const_cast<void*>(data));
            return 1;
        };
        env.clock = [this] { return now; };
    }
    void TearDown() override { P2SPTask::ResetEnv(); }

    ScratchDir dir{L"progress"};
    uint32_t now = 700000;
};

TEST_F(Progress, RecordBytesAtTheirOffsets)
{
    std::wstring target = dir / L"pkg.exe";
    P2SPTask task;
    ASSERT_EQ(0, task.Init(0x1234, L"VUXEL://HTTP://127.0.0.1:9/pkg.exe|B2=1048576", target, nullptr));
    uint8_t raw[596];
    // The non-zero fill exposes gaps: a counter the task never wrote would read 0xABABABAB, not 0.
    memset(raw, 0xAB, sizeof raw);
    ASSERT_EQ(1, task.GetTaskInfo(reinterpret_cast<DownloadProgress*>(raw)));
    EXPECT_EQ(596u, U32(raw + 0));
    EXPECT_EQ(0x1234u, U32(raw + 4));
    EXPECT_EQ(1048576u, U64(raw + 8));
    // Thirteen words, at 16 through 64, end just before the state bytes at 68.
    for (int at = 16; at < 68; at += 4)
        EXPECT_EQ(0u, U32(raw + at)) << at;  // nothing done, nothing uploaded, no rates
    EXPECT_EQ(TASK_NEW, raw[68]);
    EXPECT_EQ(FSTATUS_RUNNING, raw[69]);
    EXPECT_EQ(0, raw[70]);  // an HTTP-only task has no peers
    EXPECT_EQ(0, raw[71]);
    std::wstring path(reinterpret_cast<const wchar_t*>(raw + 72));
    EXPECT_EQ(target, path);

    // Data in, started, then a failure: the counters and states follow.
    ASSERT_EQ(1, task.Start());
    PieceMgr& map = *task.Pieces();
    ASSERT_EQ(1, map.InitCid(5, 1, 80));
    uint64_t b, e;
    ASSERT_EQ(1, map.AllocRange(5, &b, &e));
    // Three blocks of 16384 make 49152 bytes, the figure expected below at offsets 16, 24 and 40.
    map.WriteRange(5, 0, 3 * 16384);
    KernelMsg fail{KMSG_DISK_FAILURE, 0x1234, 0, 0, 112, 0, nullptr};
    task.OnDiskMessage(fail);
    now += 5000;
    ASSERT_EQ(1, task.GetTaskInfo(reinterpret_cast<DownloadProgress*>(raw)));
    EXPECT_EQ(uint64_t(3 * 16384), U64(raw + 16));
    EXPECT_EQ(uint64_t(3 * 16384), U64(raw + 24));
    EXPECT_EQ(uint64_t(3 * 16384), U64(raw + 40));
    EXPECT_EQ(0u, U64(raw + 48));
    EXPECT_EQ(TASK_RUNNING, raw[68]);
    // The failure shows only in the file status; the task state beside it still says running.
    EXPECT_EQ(FSTATUS_FAILED, raw[69]);
}

TEST_F(Progress, APathOf260CharactersIsNotCopied)
{
    std::wstring target = dir.Path();
    // Pads the name so that directory, filler and the four characters of the extension total
    // exactly 260.
    target += std::wstring(260 - target.size() - 4, L'a') + L".exe";
    ASSERT_EQ(260u, target.size());
    P2SPTask task;
    ASSERT_EQ(0, task.Init(3, L"VUXEL://HTTP://127.0.0.1:9/a.exe|B2=100", target, nullptr));
    DownloadProgress record;
    memset(&record, 0x5A, sizeof record);
    ASSERT_EQ(1, task.GetTaskInfo(&record));
    EXPECT_EQ(596u, record.recordSize);
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(&record);
    // The path field spans 72 to 592, which is 260 two-byte characters. A 260-character path
    // leaves no room for its terminator, so the field keeps its fill while the call still
    // succeeds.
    for (int at = 72; at < 592; ++at)
        ASSERT_EQ(0x5A, raw[at]) << at;
}

} // namespace
