// The download task's lifecycle: creation from an address, the existing-target cases, start,
// stop, stop-seeding, removal, re-initialisation, error classification and the finish
// sequence. The disk thread and the tracker are replaced by recorders.
#include "base/CSha1.h"
#include "p2sp/kernel/CFileMgr.h"
#include "p2sp/kernel/DiskCmd.h"
#include "p2sp/kernel/EngineHelpers.h"
#include "p2sp/kernel/P2SPTask.h"
#include "p2sp/kernel/PieceMgr.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

// Runs P2SPTask on one thread against recorded services and real files in the temporary folder.
// The fixture puts lambdas into the shared P2SPTask::Env, so a disk command ends up as an entry in
// posted and is never carried out, while Init, Uninit and RemoveTask work on real target, .P2P and
// side files. Tests therefore lay out files first, call Init, play the HTTP or disk side by
// calling PieceMgr directly, and then read the task's state and the recorded commands. Most sizes
// are three blocks of one piece each: 3 * 16384 = 49152, the B2 value in the addresses.
constexpr uint64_t kBlock = 16384;

// One disk command as the task posted it. A payload passed without copy leaves only its size here,
// because its buffer may already be freed when the test looks.
struct Posted
{
    uint32_t type;
    // Both parameters as one number, p1 in the low 32 bits and p2 in the high ones. A file length
    // or offset can so be compared directly, and a lone flag in p1 reads as 0 or 1.
    uint64_t value;
    uint32_t size;
    std::wstring text;
};

std::string Str(const std::string& s) { return std::to_string(s.size()) + ":" + s; }

// A torrent of a file of length bytes (at most 2 MiB: one block per piece) and its info hash.
std::string MakeTorrent(uint64_t length, std::wstring* infoHash)
{
    std::string hashes;
    // Rounds up, so a short last piece counts: 49152 bytes give 3 pieces, 49153 give 4.
    uint32_t pieces = static_cast<uint32_t>((length + kBlock - 1) / kBlock);
    for (uint32_t i = 0; i < pieces; ++i) {
        uint8_t d[20];
        // The hash covers the piece's index and not file data, so content written by Touch would
        // not match this torrent. Tests that need verified pieces mark them through
        // SetPieceVerified or a resume bit map.
        CSha1::Hash(&i, sizeof i, d);
        hashes.append(reinterpret_cast<char*>(d), 20);
    }
    uint8_t ih[20];
    // The info hash is taken over the joined piece hashes, not over the bencoded info dictionary
    // as in BitTorrent. PeerAddress must carry this very value for the task to accept the torrent.
    CSha1::Hash(hashes.data(), hashes.size(), ih);
    *infoHash = HashToHex(ih);
    // The dictionary keys stand in sorted order, as bencoding requires. Three pieces give a
    // 60-byte string, written with the prefix "60:".
    return "d" + Str("info") + "d" + Str("length") + "i" + std::to_string(length) + "e" + Str("piece length") +
           "i16384e" + Str("pieces") + Str(hashes) + "ee";
}

// Holds the recorders and the scratch target of one test. A task declared in a test body is
// destroyed before TearDown runs, so its destructor still finds these services in place.
class Task : public testing::Test
{
protected:
    void SetUp() override
    {
        P2SPTask::Services& env = P2SPTask::Env();
        env.postDisk = [this](uint32_t task, uint32_t type, uint32_t p1, uint32_t p2, const void* data, uint32_t size,
                              bool copy) {
            // A refused post must neither free nor record anything: the return value 0 tells the
            // caller that the buffer is still its own.
            if (!diskUp)
                return 0;
            Posted p{type, (uint64_t(p2) << 32) | p1, size, L""};
            // A copied payload is read as a wide string whose size includes the terminator, which
            // is dropped: 8 bytes give 4 - 1 = 3 characters. The payload must hold at least that
            // terminator, or the count would wrap.
            if (copy && data)
                p.text.assign(static_cast<const wchar_t*>(data), size / sizeof(wchar_t) - 1);
            // An accepted post without copy hands the buffer over for the commands that own their
            // data. The recorder stands in for the disk thread and has to free it here, or each
            // such write would leak.
            if (!copy && data && DiskCmdOwnsData(type))
                KernelFree(const_cast<void*>(data));
            posted.push_back(p);
            return 1;
        };
        env.delShare = [this](const std::string& hash) { shares.push_back(hash); };
        // Time stands still at now unless a test changes it, which makes the elapsed time of a
        // fresh task exactly zero.
        env.clock = [this] { return now; };
        wchar_t dir[MAX_PATH];
        GetTempPathW(MAX_PATH, dir);
        std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
        // Process id and test name keep runs that happen side by side from touching each other's
        // files. Widening the name character by character is enough because test names are plain
        // ASCII.
        target = std::wstring(dir) + L"kyv_task_" + std::to_wstring(GetCurrentProcessId()) + L"_" +
                 std::wstring(name.begin(), name.end()) + L".exe";
        // Init decides by the files it finds, so anything left under the same name by an aborted
        // run has to go before the test begins.
        Cleanup();
        torrent = MakeTorrent(3 * kBlock, &hash);
    }
    void TearDown() override
    {
        // The lambdas capture this fixture, so they must leave the shared Env before the fixture
        // is destroyed.
        P2SPTask::ResetEnv();
        Cleanup();
    }
    void Cleanup()
    {
        // Used only to learn the paths of the two side files. Deleting a file that does not exist
        // just fails, and the result is ignored, so this can be called at any point once target is
        // set.
        CFileMgr files(target, 1);
        DeleteFileW(target.c_str());
        DeleteFileW((target + L".P2P").c_str());
        DeleteFileW(files.MemPath().c_str());
        DeleteFileW(files.TorrentPath().c_str());
    }
    // A file of size bytes ("data" repeated).
    static void Touch(const std::wstring& path, uint64_t size = 4)
    {
        HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        // A failed ASSERT leaves only this helper. The test itself is marked as failed but carries
        // on without the file.
        ASSERT_NE(INVALID_HANDLE_VALUE, h);
        std::string bytes;
        while (bytes.size() < size)
            bytes += "data";
        // The loop appends four bytes at a time and may overshoot, so the surplus is cut: size 5
        // grows to 8 bytes and ends as "datad". Size 0 skips the loop and makes an empty file.
        bytes.resize(static_cast<size_t>(size));
        DWORD n;
        WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr);
        CloseHandle(h);
    }
    static bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }
    // Side files as an earlier run of the task left them.
    void WriteSideFiles(bool withTorrent, uint8_t bits, uint64_t size = 3 * kBlock)
    {
        CFileMgr files(target, 1);
        if (withTorrent) {
            ASSERT_EQ(0, files.SetTorrentFile(reinterpret_cast<const uint8_t*>(torrent.data()),
                                              static_cast<int32_t>(torrent.size())));
        }
        // One byte of bits, highest bit first, covers up to eight pieces: 0xE0 marks pieces 0 to
        // 2. The piece count is rounded up from size, so 3 * kBlock + 1 is stored as 4 pieces.
        ASSERT_EQ(0, files.SetMemFile(&bits, 1, static_cast<int32_t>((size + kBlock - 1) / kBlock), size));
    }
    std::wstring PeerAddress(const wchar_t* extra = L"") const
    {
        // Names an HTTP source and the info hash together, which makes a task with both modes. B2
        // is the length of the torrent built in SetUp; extra has to bring its own leading "|".
        return L"VUXEL://HTTP://127.0.0.1:9/setup.exe|B2=49152|P2=" + hash + extra;
    }
    size_t Count(uint32_t type) const
    {
        size_t n = 0;
        for (const Posted& p : posted)
            n += p.type == type;
        return n;
    }
    // The newest command of that type, or null if there was none. The pointer goes into posted, so
    // it is good only until the next command is recorded or the list is cleared.
    const Posted* Last(uint32_t type) const
    {
        for (auto it = posted.rbegin(); it != posted.rend(); ++it)
            if (it->type == type)
                return &*it;
        return nullptr;
    }
    // Delivers the whole file over one HTTP connection and verifies every piece.
    void DeliverAll(P2SPTask& task, bool verify = true)
    {
        PieceMgr& map = *task.Pieces();
        // The connection must be registered before it can be given a range. On an untouched map
        // the single owner gets the whole file, and WriteRange takes offsets only: the bytes are
        // booked in the map, with nothing sent to the disk.
        ASSERT_EQ(1, map.InitCid(100, 1, 80));
        uint64_t b, e;
        ASSERT_EQ(1, map.AllocRange(100, &b, &e));
        EXPECT_EQ(0, map.WriteRange(100, b, e));
        // With verify false the map stays in the state between "all bytes received" and "all
        // pieces checked", which the finish sequence has to tell apart.
        if (verify)
            for (uint32_t p = 0; p < map.Geometry().pieceCount; ++p)
                map.SetPieceVerified(p);
    }

    uint32_t now = 50000;
    // Set to false to make postDisk refuse everything, as if the disk thread were not running.
    bool diskUp = true;
    std::vector<Posted> posted;
    std::vector<std::string> shares;
    std::wstring target;
    std::wstring hash;
    std::string torrent;
};

TEST_F(Task, HttpTaskStartsPausesRestartsAndStopsSeeding)
{
    P2SPTask task;
    // Before Init every control call is refused. Uninit answers -1 and not 0, since 0 is its
    // success value.
    EXPECT_EQ(0, task.Start());
    EXPECT_EQ(0, task.Pause());
    EXPECT_EQ(0, task.StopSeed());
    EXPECT_EQ(-1, task.Uninit());

    ASSERT_EQ(0, task.Init(7, L"VUXEL://HTTP://127.0.0.1:9/setup.exe|B2=32768", target, nullptr));
    EXPECT_TRUE(task.IsInitialised());
    EXPECT_EQ(7u, task.Id());
    EXPECT_EQ(uint32_t(VXMODE_HTTP), task.VXMode());
    EXPECT_EQ(TASK_NEW, task.RunState());
    EXPECT_EQ(FSTATUS_RUNNING, task.FStatus());
    EXPECT_EQ(target + L".P2P", task.TempPath());
    EXPECT_EQ(32768u, task.Pieces()->Length());

    EXPECT_EQ(1, task.Start());
    EXPECT_EQ(TASK_RUNNING, task.RunState());
    // Registers a connection so that Pause has something to release; the owner count of 0
    // afterwards shows that it did.
    ASSERT_EQ(1, task.Pieces()->InitCid(5, 1, 80));
    EXPECT_EQ(1, task.Pause());
    EXPECT_EQ(TASK_STOPPED, task.RunState());
    EXPECT_EQ(0, task.Pieces()->HttpOwners());
    EXPECT_TRUE(shares.empty());  // no peers, no share
    EXPECT_EQ(1, task.Start());
    EXPECT_EQ(TASK_RUNNING, task.RunState());

    EXPECT_EQ(1, task.StopSeed());
    ASSERT_NE(nullptr, Last(DISK_CLOSE));
    // The low parameter of DISK_CLOSE is the delete flag: 0 closes only, 1 also deletes, as the
    // removal of an unfinished task shows further down.
    EXPECT_EQ(0u, Last(DISK_CLOSE)->value);  // the file is kept
    EXPECT_EQ(TASK_STOPPED, task.RunState());
    EXPECT_EQ(0, task.Uninit());
    EXPECT_FALSE(task.IsInitialised());
    // After Uninit the task behaves like one that was never initialised: a second Uninit gives -1
    // again and Start is refused.
    EXPECT_EQ(-1, task.Uninit());
    EXPECT_EQ(0, task.Start());
}

TEST_F(Task, AddressValuesThatWouldStallOrWasteTheDownload)
{
    std::wstring good = std::wstring(40, L'a');
    // H7 arrives as httpConnLimit and H8 as httpStartDelay. Limits of 0 and -1 turn into 5 while 2
    // is kept; a delay of -3 turns into 0 while 4 is kept. In rows with an error code the last
    // three columns are not compared.
    struct Case { std::wstring address; int code; uint32_t mode; int32_t limit; int32_t delay; } cases[] = {
        {L"VUXEL://HTTP://127.0.0.1:9/a|H7=0|H8=-3", 0, VXMODE_HTTP, 5, 0},
        {L"VUXEL://HTTP://127.0.0.1:9/a|H7=-1|H8=4", 0, VXMODE_HTTP, 5, 4},
        {L"VUXEL://HTTP://127.0.0.1:9/a|H7=2", 0, VXMODE_HTTP, 2, 0},
        {L"VUXEL://P2=ABC", TASKERR_BAD_ADDRESS, 0, 0, 0},                                 // peers only, no hash
        {L"VUXEL://P2=" + good + L"0", TASKERR_BAD_ADDRESS, 0, 0, 0},                      // 41 digits
        {L"VUXEL://HTTP://127.0.0.1:9/a|P2=" + good.substr(1) + L"g", 0, VXMODE_HTTP, 5, 0},  // HTTP goes on
        {L"VUXEL://HTTP://127.0.0.1:9/a|P2=" + good, 0, VXMODE_HTTP | VXMODE_P2P, 5, 0},
        {L"", TASKERR_BAD_ADDRESS, 0, 0, 0},
    };
    for (const Case& c : cases) {
        P2SPTask task;
        int code = task.Init(3, c.address, target, nullptr);
        EXPECT_EQ(c.code, code) << c.address.c_str();
        if (code) {
            EXPECT_EQ(TASKERR_BAD_ADDRESS, task.LastError());
            EXPECT_EQ(PLACE_ADDRESS, task.LineNo());
            EXPECT_EQ(FSTATUS_FAILED, task.FStatus());
            // A refused address leaves no piece map behind, so callers must not use Pieces() after
            // a failed Init.
            EXPECT_EQ(nullptr, task.Pieces());
            continue;
        }
        EXPECT_EQ(c.mode, task.VXMode()) << c.address.c_str();
        EXPECT_EQ(c.limit, task.Params().httpConnLimit) << c.address.c_str();
        EXPECT_EQ(c.delay, task.Params().httpStartDelay) << c.address.c_str();
        task.Uninit();
    }
    P2SPTask task;
    // The address is good here; the empty target path alone leads to the same error code.
    EXPECT_EQ(TASKERR_BAD_ADDRESS, task.Init(3, L"VUXEL://HTTP://127.0.0.1:9/a", L"", nullptr));
}

// An address none of whose sources could ever bring a byte is refused when the task is made,
// instead of a task that retries for ever.
TEST_F(Task, AddressWithoutAnyUsableSourceFailsAtOnce)
{
    std::wstring good = std::wstring(40, L'a');
    // Mode 0 marks an address that must be refused. The long URL has 19 characters up to its slash
    // and 1005 more, 1024 in all, which is already too long. In the last two rows a bad URL is
    // dropped while the usable source beside it decides the mode.
    struct Case { std::wstring address; uint32_t mode; } cases[] = {
        {L"VUXEL://", 0},
        {L"|", 0},
        {L"VUXEL://|||", 0},
        {L"VUXEL://;;;", 0},
        {L"VUXEL://HTTP://;;;", 0},
        {L"VUXEL://https://127.0.0.1:9/a|B2=10", 0},
        {L"VUXEL://ftp://127.0.0.1/a", 0},
        {L"VUXEL://file://c:/a", 0},
        {L"VUXEL://HTTP://127.0.0.1:9/a%0d%0aX: y", 0},
        {L"VUXEL://HTTP://127.0.0.1:9/a%00", 0},
        {L"VUXEL://HTTP://127.0.0.1:9/" + std::wstring(1005, L'x'), 0},  // 1024 characters
        {L"VUXEL://HTTP://a.example:99999/a;https://b.example/a", 0},
        {L"VUXEL://P2=" + good + L"|P6=1", 0},
        // One usable URL is enough; peers go on without a usable list.
        {L"VUXEL://HTTP://" + std::wstring(1100, L'y') + L";http://127.0.0.1:9/a", VXMODE_HTTP},
        {L"VUXEL://HTTP://a%0a;;|P2=" + good, VXMODE_P2P},
    };
    for (const Case& c : cases) {
        P2SPTask task;
        int code = task.Init(3, c.address, target, nullptr);
        if (c.mode == 0) {
            EXPECT_EQ(TASKERR_BAD_ADDRESS, code) << c.address.c_str();
            EXPECT_EQ(FSTATUS_FAILED, task.FStatus()) << c.address.c_str();
            EXPECT_EQ(PLACE_ADDRESS, task.LineNo());
            continue;
        }
        ASSERT_EQ(0, code) << c.address.c_str();
        EXPECT_EQ(c.mode, task.VXMode()) << c.address.c_str();
        task.Uninit();
    }
}

TEST_F(Task, ExistingCompleteTargetWithSideFilesSeedsAtOnce)
{
    // The size has to be the full 49152 bytes: bits for pieces that lie outside the file on disk
    // are not restored, and the task would not count as complete.
    Touch(target, 3 * kBlock);
    WriteSideFiles(true, 0xE0);
    P2SPTask task;
    ASSERT_EQ(0, task.Init(4, PeerAddress(), target, nullptr));
    EXPECT_EQ(FSTATUS_COMPLETE, task.FStatus());
    EXPECT_EQ(0, task.LastError());
    EXPECT_EQ(PLACE_COMPLETE_AT_INIT, task.LineNo());
    EXPECT_EQ(TORRENT_FROM_FILE, task.TorrentOrigin());
    EXPECT_EQ(3 * kBlock, task.Pieces()->RestoredBytes());
    EXPECT_TRUE(Exists(target));
    DownloadProgress progress;
    ASSERT_EQ(1, task.GetTaskInfo(&progress));
    EXPECT_EQ(FSTATUS_COMPLETE, progress.fStatus);

    EXPECT_EQ(1, task.Start());
    EXPECT_EQ(TASK_RUNNING, task.RunState());
    EXPECT_EQ(FSTATUS_COMPLETE, task.FStatus());
    // Seeding opens the target for reading.
    EXPECT_EQ(1, task.ReadData(9, 0, 100));
    ASSERT_NE(nullptr, Last(DISK_OPEN_SEED));
    EXPECT_EQ(target, Last(DISK_OPEN_SEED)->text);
    // The hashes go to the disk thread along with the opening of the file, so that it can check
    // pieces against the torrent.
    EXPECT_EQ(1u, Count(DISK_PIECE_HASHES));
    // Stopping keeps the share; stopping the seeding ends it.
    EXPECT_EQ(1, task.Pause());
    EXPECT_TRUE(shares.empty());
    EXPECT_EQ(1, task.StopSeed());
    ASSERT_EQ(1u, shares.size());
    // The address holds the hash as wide text while delShare takes a narrow string; hex digits
    // convert one to one.
    EXPECT_EQ(std::string(hash.begin(), hash.end()), shares[0]);
    // Removing a complete task keeps its file.
    task.Uninit();
    // A second task on the same path finds the target and side files that Uninit left in place and
    // is complete again without any download.
    P2SPTask again;
    ASSERT_EQ(0, again.Init(5, PeerAddress(), target, nullptr));
    EXPECT_EQ(FSTATUS_COMPLETE, again.FStatus());
    EXPECT_EQ(0, again.RemoveTask());
    EXPECT_EQ(0u, Last(DISK_CLOSE)->value);
    EXPECT_TRUE(Exists(target));
}

TEST_F(Task, ExistingTargetWithoutSideFilesIsDownloadedAgain)
{
    Touch(target);
    P2SPTask task;
    ASSERT_EQ(0, task.Init(4, PeerAddress(), target, nullptr));
    EXPECT_EQ(FSTATUS_RUNNING, task.FStatus());
    // Without a bit map nothing tells which bytes of the old file are good, so Init deletes it and
    // begins from zero.
    EXPECT_FALSE(Exists(target));
    task.Uninit();

    // A target that cannot be deleted fails the creation.
    Touch(target);
    // Share mode 0 lets nobody else open or delete the file while this handle is open, which makes
    // the deletion inside Init fail.
    HANDLE held = CreateFileW(target.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, held);
    P2SPTask locked;
    // Here Init itself returns the error, unlike the seed-only case below, where it returns 0 and
    // the failure shows only in the status.
    EXPECT_EQ(TASKERR_TARGET_LOCKED, locked.Init(4, PeerAddress(), target, nullptr));
    EXPECT_EQ(PLACE_TARGET_LOCKED, locked.LineNo());
    EXPECT_EQ(FSTATUS_FAILED, locked.FStatus());
    // The handle has to be closed before TearDown, or Cleanup could not delete the target either.
    CloseHandle(held);
    EXPECT_TRUE(Exists(target));
}

TEST_F(Task, SeedOnlyTaskWithoutTorrentFailsAtCreation)
{
    Touch(target);
    WriteSideFiles(false, 0xE0);
    P2SPTask task;
    // P8=1 asks for seeding only. Init returns 0 and the task stays initialised, so a caller has
    // to look at FStatus as well as the return value.
    ASSERT_EQ(0, task.Init(4, PeerAddress(L"|P8=1"), target, nullptr));
    EXPECT_TRUE(task.IsInitialised());
    EXPECT_EQ(FSTATUS_FAILED, task.FStatus());
    EXPECT_EQ(TASKERR_NO_SEED_FILES, task.LastError());
    EXPECT_EQ(PLACE_SEED_WITHOUT_TORRENT, task.LineNo());
    EXPECT_EQ(1u, shares.size());
    // An ordinary task deletes a target it cannot vouch for; a seed-only task must leave the
    // user's file alone.
    EXPECT_TRUE(Exists(target));
}

TEST_F(Task, CompleteTaskWhoseTargetVanishedInitialisesAgainOnStart)
{
    Touch(target, 3 * kBlock);
    WriteSideFiles(true, 0xE0);
    P2SPTask task;
    ASSERT_EQ(0, task.Init(4, PeerAddress(), target, nullptr));
    ASSERT_EQ(FSTATUS_COMPLETE, task.FStatus());
    DeleteFileW(target.c_str());
    // Start looks for the target again. As it is gone, the task goes through initialisation once
    // more under its old id and path and then runs as a download.
    EXPECT_EQ(1, task.Start());
    EXPECT_TRUE(task.IsInitialised());
    EXPECT_EQ(4u, task.Id());
    EXPECT_EQ(FSTATUS_RUNNING, task.FStatus());
    EXPECT_EQ(TASK_RUNNING, task.RunState());
    EXPECT_EQ(target, task.Path());
    // The old bit map and torrent described the vanished file. Both are dropped, on disk and in
    // memory, so every piece is fetched anew.
    EXPECT_EQ(0u, task.Pieces()->RestoredBytes());
    EXPECT_EQ(TORRENT_NONE, task.TorrentOrigin());
    CFileMgr files(target, 1);
    EXPECT_FALSE(Exists(files.MemPath()));
    EXPECT_FALSE(Exists(files.TorrentPath()));
}

// The resume bit map is trusted only for pieces inside the data file as it is on disk: a file
// cut (or replaced by a shorter one) while the engine was stopped is fetched again past its end.
TEST_F(Task, ResumeKeepsOnlyPiecesInsideTheDataFile)
{
    // A piece is kept if it ends within the file, so kept is onDisk / 16384 with 3 as the upper
    // limit: 32773 gives 2, 16383 gives 0 and 49151 gives 2.
    struct Case { uint64_t onDisk; uint32_t kept; uint64_t restored; bool target; } cases[] = {
        {3 * kBlock, 3, 3 * kBlock, false},
        {4 * kBlock, 3, 3 * kBlock, false},  // longer: every piece lies inside
        {2 * kBlock + 5, 2, 2 * kBlock, false},
        {2 * kBlock, 2, 2 * kBlock, false},
        {kBlock - 1, 0, 0, false},
        {0, 0, 0, false},
        {3 * kBlock, 3, 3 * kBlock, true},
        {3 * kBlock - 1, 2, 2 * kBlock, true},  // a cut target is not complete
    };
    for (const Case& c : cases) {
        // Each row needs a clean folder, because the side files of the row before would decide how
        // Init goes.
        Cleanup();
        Touch(c.target ? target : target + L".P2P", c.onDisk);
        WriteSideFiles(c.target, 0xE0);
        P2SPTask task;
        ASSERT_EQ(0, task.Init(4, c.target ? PeerAddress() : L"VUXEL://HTTP://127.0.0.1:9/setup.exe|B2=49152", target,
                               nullptr));
        if (c.target) {
            // Only the whole file seeds at once; a cut one is deleted and fetched anew.
            EXPECT_EQ(c.kept == 3 ? FSTATUS_COMPLETE : FSTATUS_RUNNING, task.FStatus()) << c.onDisk;
            task.Uninit();
            continue;
        }
        EXPECT_EQ(c.kept, task.Pieces()->VerifiedCount()) << c.onDisk;
        EXPECT_EQ(c.restored, task.Pieces()->RestoredBytes()) << c.onDisk;
        // BlockMark is -1 for a restored piece and 0 for one that is still to be fetched.
        for (uint32_t p = 0; p < 3; ++p)
            EXPECT_EQ(p < c.kept ? -1 : 0, task.Pieces()->BlockMark(p)) << c.onDisk << " piece " << p;
        task.Uninit();
    }
}

TEST_F(Task, ResumeFromAnEarlierRunAndRemoval)
{
    Touch(target + L".P2P", 3 * kBlock);
    WriteSideFiles(false, 0xA0);  // pieces 0 and 2
    P2SPTask task;
    ASSERT_EQ(0, task.Init(4, L"VUXEL://HTTP://127.0.0.1:9/setup.exe|B2=49152", target, nullptr));
    // 0xA0 is 1010 0000, so pieces 0 and 2 are restored: 2 * 16384 = 32768 bytes. The gap at piece
    // 1 shows that pieces are counted one by one and not up to the first hole.
    EXPECT_EQ(2 * kBlock, task.Pieces()->RestoredBytes());
    EXPECT_EQ(2u, task.Pieces()->VerifiedCount());
    EXPECT_EQ(0, task.RemoveTask());
    ASSERT_NE(nullptr, Last(DISK_CLOSE));
    // The task is unfinished, so the flag is 1. The disk thread is only a recorder here, which
    // means the .P2P file found missing next was deleted by RemoveTask itself.
    EXPECT_EQ(1u, Last(DISK_CLOSE)->value);  // close and delete
    EXPECT_FALSE(Exists(target + L".P2P"));
    CFileMgr files(target, 1);
    EXPECT_FALSE(Exists(files.MemPath()));

    // A resume file of another size is not taken.
    Touch(target + L".P2P");
    WriteSideFiles(false, 0xA0, 3 * kBlock + 1);
    P2SPTask other;
    ASSERT_EQ(0, other.Init(4, L"VUXEL://HTTP://127.0.0.1:9/setup.exe|B2=49152", target, nullptr));
    EXPECT_EQ(0u, other.Pieces()->RestoredBytes());
    other.Uninit();

    // Without the temporary file both side files go.
    DeleteFileW((target + L".P2P").c_str());
    WriteSideFiles(true, 0xA0);
    P2SPTask fresh;
    ASSERT_EQ(0, fresh.Init(4, PeerAddress(), target, nullptr));
    EXPECT_EQ(0u, fresh.Pieces()->RestoredBytes());
    EXPECT_FALSE(Exists(files.MemPath()));
    EXPECT_FALSE(Exists(files.TorrentPath()));
}

TEST_F(Task, PeerTaskWithoutTorrentDiscardsItsResumeAndRemovesEverything)
{
    Touch(target + L".P2P");
    WriteSideFiles(false, 0xA0);
    P2SPTask task;
    ASSERT_EQ(0, task.Init(4, PeerAddress(), target, nullptr));
    EXPECT_EQ(0u, task.Pieces()->RestoredBytes());
    task.Start();
    EXPECT_EQ(0, task.RemoveTask());
    EXPECT_FALSE(Exists(target + L".P2P"));
    CFileMgr files(target, 1);
    EXPECT_FALSE(Exists(files.MemPath()));
    EXPECT_FALSE(Exists(files.TorrentPath()));
    // The task has a peer source, so its removal also ends the share, and does so just once.
    EXPECT_EQ(1u, shares.size());
}

TEST_F(Task, FinishSequenceRenamesOrChecksTheWholeFileOnce)
{
    // With HTTP alone there is no hash to check against, so the file is renamed at once. With
    // peers but no torrent only the whole file can be checked. With a torrent each piece was
    // checked on arrival, and the rename can follow directly.
    struct Case { bool peers; bool torrent; uint32_t finish; } cases[] = {
        {false, false, DISK_RENAME},
        {true, false, DISK_CHECK_FILE},
        {true, true, DISK_RENAME},
    };
    for (const Case& c : cases) {
        // The counts below are per row, so the commands of the previous row must go first.
        posted.clear();
        Cleanup();
        if (c.torrent) {
            // The temporary file has to exist, or Init would throw the torrent away together with
            // the bit map. The bits are 0x00, so nothing is restored and the whole file is still
            // delivered.
            Touch(target + L".P2P");
            WriteSideFiles(true, 0x00);
        }
        P2SPTask task;
        std::wstring address = c.peers ? PeerAddress() : L"VUXEL://HTTP://127.0.0.1:9/setup.exe|B2=49152";
        ASSERT_EQ(0, task.Init(4, address, target, nullptr));
        EXPECT_EQ(c.torrent, task.Pieces()->HasTorrent());
        EXPECT_EQ(1, task.IsContinueDownload());
        DeliverAll(task, false);
        // Every byte is in, but the pieces are not yet verified.
        EXPECT_EQ(3 * kBlock, task.Pieces()->DoneBytes());
        EXPECT_EQ(1, task.IsContinueDownload());
        for (uint32_t p = 0; p < 3; ++p)
            task.Pieces()->SetPieceVerified(p);
        // The answer turns to 0 in the very call that finds all pieces verified; that call also
        // opens the file and posts the finishing command.
        EXPECT_EQ(0, task.IsContinueDownload());
        EXPECT_TRUE(task.FinishStarted());
        EXPECT_EQ(1u, Count(c.finish)) << c.peers << c.torrent;
        ASSERT_NE(nullptr, Last(c.finish));
        // The command carries what its step needs: the final path for the rename, the expected
        // info hash for the check of the whole file.
        EXPECT_EQ(c.finish == DISK_RENAME ? target : hash, Last(c.finish)->text);
        ASSERT_NE(nullptr, Last(DISK_OPEN));
        EXPECT_EQ(target + L".P2P", Last(DISK_OPEN)->text);
        EXPECT_EQ(3 * kBlock, Last(DISK_OPEN)->value);
        // Later calls still answer 0 but must not post the finish again, as the disk thread would
        // then rename or check twice.
        EXPECT_EQ(0, task.IsContinueDownload());
        EXPECT_EQ(1u, Count(c.finish));
        EXPECT_EQ(1u, Count(DISK_OPEN));
        task.Uninit();
        CFileMgr files(target, 1);
        EXPECT_EQ(16u + 1, files.GetMemSize());  // the last bit map was saved
    }
}

TEST_F(Task, WritesAndReadsGoToTheDiskThreadWithThePieceHashesOnce)
{
    Touch(target + L".P2P");
    WriteSideFiles(true, 0x00);
    P2SPTask task;
    ASSERT_EQ(0, task.Init(4, PeerAddress(), target, nullptr));
    ASSERT_TRUE(task.Pieces()->HasTorrent());
    // The buffer comes from KernelAlloc because ownership passes on with an accepted write and the
    // receiver releases it with KernelFree.
    void* block = KernelAlloc(kBlock);
    ASSERT_EQ(1, task.WriteData(kBlock, block, kBlock));
    ASSERT_EQ(3u, posted.size());
    // The first write opens the file by itself. The open has to come before the write in the
    // queue; the hashes follow after it.
    EXPECT_EQ(uint32_t(DISK_OPEN), posted[0].type);
    EXPECT_EQ(uint32_t(DISK_WRITE), posted[1].type);
    EXPECT_EQ(kBlock, posted[1].value);
    EXPECT_EQ(uint32_t(DISK_PIECE_HASHES), posted[2].type);
    // Three pieces of 20 bytes each.
    EXPECT_EQ(60u, posted[2].size);
    EXPECT_EQ(1, task.ReadData(77, 0, 100));
    EXPECT_EQ(1u, Count(DISK_PIECE_HASHES));
    EXPECT_EQ(1u, Count(DISK_OPEN));

    // Without a disk thread nothing is queued and the caller keeps its buffer.
    diskUp = false;
    P2SPTask idle;
    Cleanup();
    ASSERT_EQ(0, idle.Init(5, L"VUXEL://HTTP://127.0.0.1:9/setup.exe|B2=49152", target, nullptr));
    block = KernelAlloc(16);
    // Returning 0 means the buffer was not taken over, so the test has to free it.
    EXPECT_EQ(0, idle.WriteData(0, block, 16));
    KernelFree(block);
    EXPECT_EQ(0, idle.OpenDiskFile());

    // While the size is unknown the file cannot be opened.
    diskUp = true;
    P2SPTask unknown;
    // Without B2 the length is not known yet. The disk file cannot be opened, but the download
    // must go on, since the size may still come from a source.
    ASSERT_EQ(0, unknown.Init(6, L"VUXEL://HTTP://127.0.0.1:9/setup.exe", target + L"2", nullptr));
    EXPECT_EQ(0, unknown.OpenDiskFile());
    EXPECT_EQ(1, unknown.IsContinueDownload());
}

TEST_F(Task, ErrorClassification)
{
    // Mode 3 is HTTP with peers, mode 2 is HTTP alone. Code 31104 gives up HTTP in both, but it
    // ends only the task that has no peers to go on with. The last three codes are recorded as the
    // last error and change nothing else.
    struct Case { uint32_t mode; int32_t code; int32_t fStatus; int32_t place; bool httpGaveUp; } cases[] = {
        {3, 31101, FSTATUS_FAILED, PLACE_FATAL, false},
        {3, 31103, FSTATUS_FAILED, PLACE_FATAL, false},
        {3, 31203, FSTATUS_FAILED, PLACE_FATAL, false},
        {3, 31502, FSTATUS_FAILED, PLACE_FATAL, false},
        {3, 31104, FSTATUS_RUNNING, 0, true},  // peers go on
        {2, 31104, FSTATUS_FAILED, PLACE_HTTP_ONLY_GAVE_UP, true},
        {3, 32101, FSTATUS_RUNNING, 0, false},
        {3, 32303, FSTATUS_RUNNING, 0, false},
        {3, 5, FSTATUS_RUNNING, 0, false},
    };
    for (const Case& c : cases) {
        P2SPTask task;
        std::wstring address = c.mode == 3 ? PeerAddress() : L"VUXEL://HTTP://127.0.0.1:9/setup.exe|B2=49152";
        ASSERT_EQ(0, task.Init(4, address, target, nullptr));
        ASSERT_EQ(c.mode, task.VXMode());
        task.HandleError(c.code);
        EXPECT_EQ(c.fStatus, task.FStatus()) << c.code;
        EXPECT_EQ(c.code, task.LastError()) << c.code;
        EXPECT_EQ(c.place, task.LineNo()) << c.code;
        EXPECT_EQ(c.httpGaveUp, task.HttpGaveUp()) << c.code;
        // Once failed, nothing changes the verdict.
        task.HandleError(31101);
        // Only rows that had already failed are compared: for a task still running, 31101 is
        // fatal, as the first row shows, and may replace the earlier code.
        if (c.fStatus == FSTATUS_FAILED) {
            EXPECT_EQ(c.code, task.LastError()) << c.code;
        }
        task.Uninit();
    }
}

TEST_F(Task, APieceThatKeepsFailingFromTheOnlySourceFailsTheTask)
{
    P2SPTask task;
    // 16384 bytes make a single piece, so one bad piece is enough to block the whole download.
    ASSERT_EQ(0, task.Init(4, L"VUXEL://HTTP://127.0.0.1:9/setup.exe|B2=16384", target, nullptr));
    PieceMgr& map = *task.Pieces();
    // Each round a new connection fetches the piece, it fails its check, and the connection is
    // released so that the next can take over. Even after the last allowed failure the task still
    // counts as running.
    for (CID cid = 1; cid <= PieceMgr::kMaxPieceFailures; ++cid) {
        ASSERT_EQ(1, map.InitCid(cid, 1, 80));
        uint64_t b, e;
        ASSERT_EQ(1, map.AllocRange(cid, &b, &e));
        map.WriteRange(cid, b, e);
        map.OnPieceFailed(0);
        map.ReleaseCid(cid);
        EXPECT_EQ(1, task.IsContinueDownload());
        EXPECT_EQ(FSTATUS_RUNNING, task.FStatus());
    }
    map.InitCid(9, 1, 80);
    // The piece has used up its failures, so a new connection gets no range. The task fails on the
    // first IsContinueDownload after this refusal, not at the last bad piece.
    EXPECT_EQ(0, map.AllocRange(9, nullptr, nullptr));
    task.IsContinueDownload();
    EXPECT_EQ(FSTATUS_FAILED, task.FStatus());
    EXPECT_EQ(TASKERR_PIECE_MAP, task.LastError());
    EXPECT_EQ(PLACE_PIECE_MAP_EXHAUSTED, task.LineNo());
}

TEST_F(Task, InfoFieldsInOrderAndRatesWithoutDivisionByZero)
{
    P2SPTask task;
    ASSERT_EQ(0, task.Init(4, L"VUXEL://HTTP://127.0.0.1:9/setup.exe|B2=49152|S2=1", target, nullptr));
    // The clock has not moved since Init, so the elapsed time is 0 and a rate computed from it
    // without a guard would divide by zero.
    auto fields = task.BuildInfoFields();  // created this very ms
    ASSERT_GE(fields.size(), 50u);
    EXPECT_EQ(L"Vuxel", fields.front().first);
    EXPECT_EQ(L"PEER", fields.back().first);
    // The order is checked on the list itself; the map is for lookup only. A missing name gives an
    // empty string, so its comparison fails instead of crashing.
    std::map<std::wstring, std::wstring> byName(fields.begin(), fields.end());
    EXPECT_EQ(L"0", byName[L"DownRate"]);
    EXPECT_EQ(L"49152", byName[L"Size"]);
    EXPECT_EQ(L"1", byName[L"App"]);
    // -1 stands for "not started": Start has not been called on this task.
    EXPECT_EQ(L"-1", byName[L"StartTaskTime"]);
    task.LogCompletionSummary();
    std::vector<std::wstring> written;
    // Set only after LogCompletionSummary, so written holds just what Pause reports: one entry for
    // each field of BuildInfoFields.
    P2SPTask::Env().trackInfo = [&](uint32_t id, const std::wstring& name, const std::wstring&) {
        EXPECT_EQ(4u, id);
        written.push_back(name);
    };
    task.Pause();
    EXPECT_EQ(fields.size(), written.size());
}

}  // namespace
