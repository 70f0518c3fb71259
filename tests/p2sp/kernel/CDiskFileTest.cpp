// The download file of the disk thread, driven directly (no thread) with a recording sink.
#include "p2sp/kernel/CDiskFile.h"

#include "DiskTestSupport.h"
#include "base/CSha1.h"
#include "p2sp/kernel/EngineHelpers.h"
#include "p2sp/kernel/KernelMsg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

namespace {

constexpr uint32_t kBlock = CDiskFile::kBlockSize;

std::vector<uint8_t> PieceHashes(const std::vector<uint8_t>& data, uint32_t pieceLength)
{
    std::vector<uint8_t> hashes;
    for (size_t at = 0; at < data.size(); at += pieceLength) {
        uint8_t digest[20];
        CSha1::Hash(data.data() + at, std::min<size_t>(pieceLength, data.size() - at), digest);
        hashes.insert(hashes.end(), digest, digest + 20);
    }
    return hashes;
}

std::wstring InfoHashText(const std::vector<uint8_t>& hashes)
{
    uint8_t digest[20];
    CSha1::Hash(hashes.data(), hashes.size(), digest);
    return HashToHex(digest);
}

std::vector<RecordedMsg> OfType(const std::vector<RecordedMsg>& msgs, uint32_t type)
{
    std::vector<RecordedMsg> out;
    for (const RecordedMsg& m : msgs)
        if (m.type == type)
            out.push_back(m);
    return out;
}

TEST(CDiskFileGeometry, FollowsThePieceSizeRule)
{
    struct Case
    {
        uint64_t size;
        uint32_t pieceLength, pieces, blocksPerPiece, blocks;
    } cases[] = {
        {3145728, 16384, 192, 1, 192},
        {104857600, 131072, 800, 8, 6400},
        {100000, 16384, 7, 1, 7},
        {16 * 1048576 + 1000, 65536, 257, 4, 1025},
    };
    for (const Case& c : cases) {
        RecordingSink sink;
        CDiskFile file(1, c.size, &sink);
        EXPECT_EQ(c.pieceLength, file.PieceLength()) << c.size;
        EXPECT_EQ(c.pieces, file.PieceCount()) << c.size;
        EXPECT_EQ(c.blocksPerPiece, file.BlocksPerPiece()) << c.size;
        EXPECT_EQ(c.blocks, file.BlockCount()) << c.size;
    }
    RecordingSink sink;
    CDiskFile empty(1, 0, &sink);
    EXPECT_EQ(0u, empty.PieceCount());
    EXPECT_EQ(0u, empty.BlockCount());
}

class DiskFile : public testing::Test
{
protected:
    ScratchDir dir{L"diskfile"};
    RecordingSink sink;
};

TEST_F(DiskFile, OpenCreatesAndSizesTheDownloadFile)
{
    std::wstring path = dir / L"a.bin.P2P";
    CDiskFile file(7, 100000, &sink);
    file.Open(path, 100000, false);
    auto msgs = sink.Take();
    ASSERT_EQ(1u, msgs.size());
    EXPECT_EQ(7u, msgs[0].taskId);
    EXPECT_EQ(uint32_t(KMSG_FILE_OPENED), msgs[0].type);
    EXPECT_EQ(1u, msgs[0].p1);
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(ReadWholeFile(path, bytes));
    EXPECT_EQ(100000u, bytes.size());
}

TEST_F(DiskFile, FailedOpensAreReportedAsFailures)
{
    // A folder that does not exist.
    {
        CDiskFile file(1, 1000, &sink);
        file.Open(dir / L"missing\\a.bin", 1000, false);
        auto msgs = sink.Take();
        ASSERT_EQ(1u, msgs.size());
        EXPECT_EQ(0u, msgs[0].p1);
        EXPECT_EQ(uint64_t(ERROR_PATH_NOT_FOUND), msgs[0].p2);
        EXPECT_FALSE(file.IsOpen());
        // Every later command of a file that is not open reports a disk failure.
        uint8_t b[10] = {};
        file.Write(0, b, 10);
        msgs = sink.Take();
        ASSERT_EQ(1u, msgs.size());
        EXPECT_EQ(uint32_t(KMSG_DISK_FAILURE), msgs[0].type);
        EXPECT_EQ(0u, msgs[0].p1);
        EXPECT_EQ(uint64_t(ERROR_PATH_NOT_FOUND), msgs[0].p3);
    }
    // Seeding never creates a file...
    {
        std::wstring path = dir / L"seed.bin";
        CDiskFile file(1, 1000, &sink);
        file.Open(path, 1000, true);
        auto msgs = sink.Take();
        ASSERT_EQ(1u, msgs.size());
        EXPECT_EQ(0u, msgs[0].p1);
        EXPECT_FALSE(FileExists(path));
    }
    // ...nor resizes one: a file of another length is not the one to seed.
    {
        std::wstring path = dir / L"short.bin";
        std::vector<uint8_t> data(500, 1);
        ASSERT_TRUE(WriteWholeFile(path, data.data(), data.size()));
        CDiskFile file(1, 1000, &sink);
        file.Open(path, 1000, true);
        auto msgs = sink.Take();
        ASSERT_EQ(1u, msgs.size());
        EXPECT_EQ(0u, msgs[0].p1);
        std::vector<uint8_t> after;
        ASSERT_TRUE(ReadWholeFile(path, after));
        EXPECT_EQ(500u, after.size());
    }
    // A read-only open of the right file works and serves reads.
    {
        std::wstring path = dir / L"good.bin";
        std::vector<uint8_t> data = RandomBytes(1000, 3);
        ASSERT_TRUE(WriteWholeFile(path, data.data(), data.size()));
        CDiskFile file(1, 1000, &sink);
        file.Open(path, 1000, true);
        file.Read(100, reinterpret_cast<void*>(uintptr_t(0x55)), 50);
        auto msgs = sink.Take();
        ASSERT_EQ(2u, msgs.size());
        EXPECT_EQ(1u, msgs[0].p1);
        EXPECT_EQ(uint32_t(KMSG_READ_DONE), msgs[1].type);
        EXPECT_EQ(0x55u, msgs[1].p1);
        EXPECT_EQ(100u, msgs[1].p2);
        EXPECT_EQ(1u, msgs[1].p3);
        ASSERT_EQ(50u, msgs[1].data.size());
        EXPECT_EQ(0, memcmp(msgs[1].data.data(), data.data() + 100, 50));
    }
}

TEST_F(DiskFile, WritesAreSplitAtBlockBoundariesAndGathered)
{
    const uint64_t size = 100000;  // 7 blocks, the last one 1696 bytes
    std::vector<uint8_t> data = RandomBytes(size, 11);
    CDiskFile file(1, size, &sink);
    file.Open(dir / L"f.P2P", size, false);
    sink.Take();

    // 20000 bytes at 10000: 6384 to block 0 at 10000 (a gap before it: not taken), 13616 to
    // block 1 from its start.
    file.Write(10000, data.data() + 10000, 20000);
    EXPECT_EQ(0u, file.BlockFill(0));
    EXPECT_EQ(13616u, file.BlockFill(1));
    // Block 0 from its start: gathered up to 10000, then the rest completes it.
    file.Write(0, data.data(), 10000);
    EXPECT_EQ(10000u, file.BlockFill(0));
    file.Write(5000, data.data() + 5000, 11384);  // overlaps what is there, ends the block
    EXPECT_TRUE(file.IsBlockOnDisk(0));
    auto msgs = sink.Take();
    ASSERT_EQ(1u, msgs.size());
    EXPECT_EQ(uint32_t(KMSG_PIECE_FINISHED), msgs[0].type);
    EXPECT_EQ(0u, msgs[0].p1);
    EXPECT_EQ(1u, msgs[0].p2);  // no hashes known yet

    // The same block written twice: the second write is ignored.
    file.Write(2 * kBlock, data.data() + 2 * kBlock, kBlock);
    EXPECT_EQ(1u, sink.Take().size());
    std::vector<uint8_t> other(kBlock, 0xEE);
    file.Write(2 * kBlock, other.data(), kBlock);
    EXPECT_TRUE(sink.Take().empty());

    // Writes past the end are ignored; the short last block completes with its own length.
    file.Write(size - 10, data.data(), 11);
    EXPECT_TRUE(sink.Take().empty());
    file.Write(6 * kBlock, data.data() + 6 * kBlock, 1696);
    msgs = sink.Take();
    ASSERT_EQ(1u, msgs.size());
    EXPECT_EQ(6u, msgs[0].p1);

    // Reads: inside, crossing the end (zeros past it), at the end, too long.
    file.Read(size - 100, reinterpret_cast<void*>(uintptr_t(9)), 200);
    file.Read(size, reinterpret_cast<void*>(uintptr_t(9)), 10);
    file.Read(0, reinterpret_cast<void*>(uintptr_t(9)), kBlock + 1);
    msgs = sink.Take();
    ASSERT_EQ(3u, msgs.size());
    EXPECT_EQ(1u, msgs[0].p3);
    ASSERT_EQ(200u, msgs[0].data.size());
    EXPECT_EQ(0, memcmp(msgs[0].data.data(), data.data() + size - 100, 100));
    EXPECT_EQ(std::vector<uint8_t>(100, 0), std::vector<uint8_t>(msgs[0].data.begin() + 100, msgs[0].data.end()));
    EXPECT_EQ(0u, msgs[1].p3);
    EXPECT_EQ(size, msgs[1].p2);
    EXPECT_EQ(0u, msgs[2].p3);
}

TEST_F(DiskFile, APieceIsCompleteWhenItsOwnBlocksAreOnDisk)
{
    // 16 MiB + 1000: pieces of 4 blocks; piece 0 completes without any later block.
    const uint64_t size = 16 * 1048576 + 1000;
    std::vector<uint8_t> block = RandomBytes(4 * kBlock, 5);
    CDiskFile file(1, size, &sink);
    file.Open(dir / L"g.P2P", size, false);
    sink.Take();
    for (uint32_t b = 0; b < 4; ++b)
        file.Write(uint64_t(b) * kBlock, block.data() + b * kBlock, kBlock);
    auto msgs = OfType(sink.Take(), KMSG_PIECE_FINISHED);
    ASSERT_EQ(1u, msgs.size());
    EXPECT_EQ(0u, msgs[0].p1);
    EXPECT_TRUE(file.IsPieceComplete(0));
    EXPECT_FALSE(file.IsPieceComplete(1));
}

// Blocks arrive in random order, some in pieces; one block is corrupt. The failed piece is
// fetched again from block starts, the whole file checks out and is renamed.
TEST_F(DiskFile, RandomOrderWithACorruptBlockEndsIdenticalAfterRefetch)
{
    const uint64_t size = 16 * 1048576 + 1000;
    std::vector<uint8_t> data = RandomBytes(size, 21);
    std::wstring temp = dir / L"pkg.exe.P2P", target = dir / L"pkg.exe";
    CDiskFile file(3, size, &sink);
    const uint32_t pieceLength = file.PieceLength();
    std::vector<uint8_t> hashes = PieceHashes(data, pieceLength);
    file.Open(temp, size, false);
    file.SetPieceHashes(hashes.data(), static_cast<uint32_t>(hashes.size()));
    ASSERT_EQ(1u, sink.Take().size());

    std::vector<uint32_t> order(file.BlockCount());
    for (uint32_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::mt19937 gen(77);
    std::shuffle(order.begin(), order.end(), gen);
    const uint32_t corrupt = 517;  // piece 129
    for (uint32_t b : order) {
        uint64_t at = uint64_t(b) * kBlock;
        uint32_t len = static_cast<uint32_t>(std::min<uint64_t>(kBlock, size - at));
        std::vector<uint8_t> bytes(data.begin() + at, data.begin() + at + len);
        if (b == corrupt)
            bytes[100] ^= 0xFF;
        if (b % 3 == 0 && len > 5000) {
            file.Write(at, bytes.data(), 5000);
            file.Write(at + 5000, bytes.data() + 5000, len - 5000);
        } else {
            file.Write(at, bytes.data(), len);
        }
    }
    auto msgs = OfType(sink.Take(), KMSG_PIECE_FINISHED);
    ASSERT_EQ(file.PieceCount(), msgs.size());
    uint32_t failed = 0xFFFFFFFF;
    for (const RecordedMsg& m : msgs)
        if (m.p2 == 0) {
            EXPECT_EQ(0xFFFFFFFFu, failed);
            failed = static_cast<uint32_t>(m.p1);
        }
    ASSERT_EQ(corrupt / 4, failed);
    EXPECT_FALSE(file.IsPieceComplete(failed));
    for (uint32_t b = failed * 4; b < failed * 4 + 4; ++b) {
        EXPECT_FALSE(file.IsBlockOnDisk(b));
        EXPECT_TRUE(file.IsRefilling(b));
    }

    // The refetch: data that does not start at a block start is not taken...
    uint64_t pieceStart = uint64_t(failed) * pieceLength;
    file.Write(pieceStart + 100, data.data() + pieceStart + 100, 1000);
    EXPECT_EQ(0u, file.BlockFill(failed * 4));
    // ...whole blocks and block-start runs are.
    for (uint32_t b = failed * 4; b < failed * 4 + 4; ++b) {
        uint64_t at = uint64_t(b) * kBlock;
        file.Write(at, data.data() + at, 7000);
        file.Write(at + 7000, data.data() + at + 7000, kBlock - 7000);
    }
    msgs = OfType(sink.Take(), KMSG_PIECE_FINISHED);
    ASSERT_EQ(1u, msgs.size());
    EXPECT_EQ(failed, msgs[0].p1);
    EXPECT_EQ(1u, msgs[0].p2);

    std::wstring info = InfoHashText(hashes);
    file.CheckFile(info.c_str(), info.size());
    std::wstring wrong(40, L'0');
    file.CheckFile(wrong.c_str(), wrong.size());
    file.RenameFile(target);
    msgs = sink.Take();
    ASSERT_EQ(3u, msgs.size());
    EXPECT_EQ(uint32_t(KMSG_WHOLE_FILE_CHECK), msgs[0].type);
    EXPECT_EQ(1u, msgs[0].p1);
    EXPECT_EQ(0u, msgs[1].p1);
    EXPECT_EQ(uint32_t(KMSG_RENAMED), msgs[2].type);
    EXPECT_EQ(1u, msgs[2].p1);
    EXPECT_EQ(target, file.Path());
    EXPECT_FALSE(FileExists(temp));
    std::vector<uint8_t> written;
    ASSERT_TRUE(ReadWholeFile(target, written));
    EXPECT_TRUE(written == data);
}

TEST_F(DiskFile, HashesArrivingLateCheckThePiecesAlreadyComplete)
{
    const uint64_t size = 5 * kBlock;
    std::vector<uint8_t> data = RandomBytes(size, 8);
    CDiskFile file(1, size, &sink);
    std::vector<uint8_t> hashes = PieceHashes(data, file.PieceLength());
    file.Open(dir / L"h.P2P", size, false);
    std::vector<uint8_t> bad(data.begin() + kBlock, data.begin() + 2 * kBlock);
    bad[0] ^= 1;
    file.Write(0, data.data(), kBlock);
    file.Write(kBlock, bad.data(), kBlock);
    sink.Take();
    // A list of the wrong length is ignored.
    file.SetPieceHashes(hashes.data(), 20);
    EXPECT_EQ(0u, file.HashCount());
    file.SetPieceHashes(hashes.data(), static_cast<uint32_t>(hashes.size()));
    auto msgs = sink.Take();
    ASSERT_EQ(1u, msgs.size());
    EXPECT_EQ(1u, msgs[0].p1);
    EXPECT_EQ(0u, msgs[0].p2);
    file.CheckPiece(0);
    file.CheckPiece(1);
    msgs = sink.Take();
    ASSERT_EQ(2u, msgs.size());
    EXPECT_EQ(1u, msgs[0].p2);
    EXPECT_EQ(0u, msgs[1].p2);  // no longer complete
}

TEST_F(DiskFile, RenameMovesALockedTargetAside)
{
    const uint64_t size = 3000;
    std::vector<uint8_t> data = RandomBytes(size, 4);
    std::wstring temp = dir / L"t.exe.P2P", target = dir / L"t.exe";
    ASSERT_TRUE(WriteWholeFile(target, "old", 3));
    // Deletion of the target is refused (as for the image of a running program), moving it is not.
    ASSERT_TRUE(SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_READONLY));
    CDiskFile file(1, size, &sink);
    file.Open(temp, size, false);
    file.Write(0, data.data(), static_cast<uint32_t>(size));
    sink.Take();
    file.RenameFile(target);
    auto msgs = sink.Take();
    ASSERT_EQ(1u, msgs.size());
    EXPECT_EQ(1u, msgs[0].p1) << msgs[0].p2;
    std::vector<uint8_t> written;
    ASSERT_TRUE(ReadWholeFile(target, written));
    EXPECT_TRUE(written == data);
    EXPECT_FALSE(FileExists(temp));
    // The old file is beside it under "<target>.<tick count>".
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW((target + L".*").c_str(), &found);
    ASSERT_NE(INVALID_HANDLE_VALUE, find);
    std::wstring aside;
    do {
        if (std::wstring(found.cFileName) != L"t.exe")
            aside = found.cFileName;
    } while (FindNextFileW(find, &found));
    FindClose(find);
    EXPECT_EQ(L"t.exe.", aside.substr(0, 6));
    EXPECT_NE(std::wstring::npos, aside.find_first_of(L"0123456789", 6));
    std::vector<uint8_t> old;
    ASSERT_TRUE(ReadWholeFile(dir / aside, old));
    EXPECT_EQ(3u, old.size());
}

} // namespace

namespace {

// A disk that takes or gives only half of what is asked, as a full disk or a file cut by
// someone else does.
BOOL WINAPI HalfWrite(HANDLE file, LPCVOID data, DWORD length, LPDWORD written, LPOVERLAPPED overlapped)
{
    return WriteFile(file, data, length / 2, written, overlapped);
}

BOOL WINAPI HalfRead(HANDLE file, LPVOID buffer, DWORD length, LPDWORD read, LPOVERLAPPED overlapped)
{
    return ReadFile(file, buffer, length / 2, read, overlapped);
}

}  // namespace

TEST_F(DiskFile, AShortWriteOrReadIsAFailure)
{
    const uint64_t size = 4 * kBlock;
    std::vector<uint8_t> data = RandomBytes(size, 21);
    CDiskFile file(1, size, &sink);
    file.Open(dir / L"short.P2P", size, false);
    sink.Take();

    file.SetFileCalls(HalfWrite, nullptr);
    // A whole block written at once, and a block gathered in two parts.
    file.Write(0, data.data(), kBlock);
    file.Write(kBlock, data.data() + kBlock, 100);
    file.Write(kBlock + 100, data.data() + kBlock + 100, kBlock - 100);
    auto msgs = sink.Take();
    ASSERT_EQ(2u, msgs.size());
    for (const RecordedMsg& m : msgs) {
        EXPECT_EQ(uint32_t(KMSG_DISK_FAILURE), m.type);
        EXPECT_NE(0u, m.p3);
    }
    EXPECT_EQ(0u, msgs[0].p1);
    EXPECT_EQ(1u, msgs[1].p1);
    EXPECT_FALSE(file.IsBlockOnDisk(0));
    EXPECT_FALSE(file.IsBlockOnDisk(1));
    EXPECT_EQ(0u, file.BlockFill(1));

    // The same blocks again on a sound disk: written, and readable in full.
    file.SetFileCalls(nullptr, nullptr);
    file.Write(0, data.data(), 2 * kBlock);
    EXPECT_TRUE(file.IsBlockOnDisk(0));
    EXPECT_TRUE(file.IsBlockOnDisk(1));
    sink.Take();

    file.SetFileCalls(nullptr, HalfRead);
    file.Read(0, reinterpret_cast<void*>(uintptr_t(5)), kBlock);
    msgs = sink.Take();
    ASSERT_EQ(1u, msgs.size());
    EXPECT_EQ(uint32_t(KMSG_READ_DONE), msgs[0].type);
    EXPECT_EQ(0u, msgs[0].p3);
    EXPECT_TRUE(msgs[0].data.empty());
}

namespace {

int g_writeCalls = 0;

BOOL WINAPI CountedWrite(HANDLE file, LPCVOID data, DWORD length, LPDWORD written, LPOVERLAPPED overlapped)
{
    ++g_writeCalls;
    return WriteFile(file, data, length, written, overlapped);
}

}  // namespace

TEST_F(DiskFile, AContiguousRunOfWholeBlocksIsOneWrite)
{
    const uint64_t size = 40 * kBlock + 1000;
    std::vector<uint8_t> data = RandomBytes(size, 31);
    CDiskFile file(1, size, &sink);
    std::wstring path = dir / L"run.P2P";
    file.Open(path, size, false);
    sink.Take();
    file.SetFileCalls(CountedWrite, nullptr);
    g_writeCalls = 0;
    // 16 whole blocks in one message: one write.
    file.Write(0, data.data(), 16 * kBlock);
    EXPECT_EQ(1, g_writeCalls);
    // Half a block, then a message that ends it and carries 3 more whole blocks and a part:
    // the gathered block, the run, and nothing yet for the part.
    g_writeCalls = 0;
    file.Write(16 * kBlock, data.data() + 16 * kBlock, 8192);
    file.Write(16 * kBlock + 8192, data.data() + 16 * kBlock + 8192, 8192 + 3 * kBlock + 100);
    EXPECT_EQ(2, g_writeCalls);
    EXPECT_EQ(100u, file.BlockFill(20));
    // The rest of the file (over the part gathered in block 20, up to the short last block) is
    // one write; blocks already on disk write nothing.
    g_writeCalls = 0;
    file.Write(20 * kBlock, data.data() + 20 * kBlock, size - 20 * kBlock);
    EXPECT_EQ(1, g_writeCalls);
    file.Write(2 * kBlock, data.data() + 2 * kBlock, 4 * kBlock);  // all on disk already
    EXPECT_EQ(1, g_writeCalls);
    for (uint32_t b = 0; b < file.BlockCount(); ++b)
        ASSERT_TRUE(file.IsBlockOnDisk(b)) << b;
    auto msgs = OfType(sink.Take(), KMSG_PIECE_FINISHED);
    EXPECT_EQ(size_t(file.PieceCount()), msgs.size());
    file.SetFileCalls(nullptr, nullptr);
    file.Read(size - 1000, reinterpret_cast<void*>(uintptr_t(3)), 1000);
    auto read = sink.Take();
    ASSERT_EQ(1u, read.size());
    EXPECT_EQ(1u, read[0].p3);
    EXPECT_EQ(0, memcmp(read[0].data.data(), data.data() + size - 1000, 1000));
}

namespace {

int g_readCalls = 0;

BOOL WINAPI CountedRead(HANDLE file, LPVOID data, DWORD length, LPDWORD read, LPOVERLAPPED overlapped)
{
    ++g_readCalls;
    return ReadFile(file, data, length, read, overlapped);
}

}  // namespace

// A piece whose blocks reach the disk in order from its first block is checked against the
// hash of the bytes written; any other order reads the piece back. Either way a corrupt block
// fails the piece and its refetch passes.
TEST_F(DiskFile, APieceWrittenInOrderIsCheckedWithoutReadingItBack)
{
    const uint64_t size = 16 * 1048576 + 1000;  // pieces of 4 blocks; the last piece is short
    std::vector<uint8_t> data = RandomBytes(size, 41);
    struct Write
    {
        uint32_t block;  // within piece 2, or 250 for the last piece's short block
        uint32_t from, to;
        bool corrupt;
    };
    const uint32_t B = kBlock;
    struct Row
    {
        const char* what;
        uint32_t piece;
        bool hashesFirst;
        std::vector<Write> writes;
        int good;   // the piece's result: 1 good, 0 failed
        int reads;  // reads of the piece by its check
    } rows[] = {
        {"one run", 2, true, {{0, 0, 4 * B, false}}, 1, 0},
        {"block by block", 2, true, {{0, 0, B, false}, {1, 0, B, false}, {2, 0, B, false}, {3, 0, B, false}}, 1, 0},
        {"gathered in parts", 2, true, {{0, 0, 100, false}, {0, 100, B, false}, {1, 0, 3 * B, false}}, 1, 0},
        {"a corrupt block in order", 2, true, {{0, 0, 2 * B, false}, {2, 0, B, true}, {3, 0, B, false}}, 0, 0},
        {"out of order", 2, true, {{1, 0, B, false}, {0, 0, B, false}, {2, 0, 2 * B, false}}, 1, 1},
        {"a corrupt block out of order", 2, true, {{3, 0, B, true}, {0, 0, 3 * B, false}}, 0, 1},
        {"hashes after the first block", 2, false, {{0, 0, B, false}, {1, 0, 3 * B, false}}, 1, 1},
        {"the short last piece", 256, true, {{0, 0, 1000, false}}, 1, 0},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        CDiskFile file(1, size, &sink);
        const uint32_t pieceLength = file.PieceLength();
        ASSERT_EQ(4 * B, pieceLength);
        std::vector<uint8_t> hashes = PieceHashes(data, pieceLength);
        file.Open(dir / (L"order" + std::to_wstring(n++) + L".P2P"), size, false);
        if (row.hashesFirst)
            file.SetPieceHashes(hashes.data(), static_cast<uint32_t>(hashes.size()));
        sink.Take();
        file.SetFileCalls(nullptr, CountedRead);
        g_readCalls = 0;
        const uint64_t base = uint64_t(row.piece) * pieceLength;
        for (size_t i = 0; i < row.writes.size(); ++i) {
            const Write& w = row.writes[i];
            uint64_t at = base + uint64_t(w.block) * B + w.from;
            std::vector<uint8_t> bytes(data.begin() + at, data.begin() + at + (w.to - w.from));
            if (w.corrupt)
                bytes[7] ^= 0x5A;
            file.Write(at, bytes.data(), static_cast<uint32_t>(bytes.size()));
            if (i == 0 && !row.hashesFirst)
                file.SetPieceHashes(hashes.data(), static_cast<uint32_t>(hashes.size()));
        }
        auto msgs = OfType(sink.Take(), KMSG_PIECE_FINISHED);
        ASSERT_EQ(1u, msgs.size());
        EXPECT_EQ(row.piece, msgs[0].p1);
        EXPECT_EQ(uint64_t(row.good), msgs[0].p2);
        EXPECT_EQ(row.reads, g_readCalls);
        if (!row.good) {
            // Fetched again in order: checked without a read, and good.
            g_readCalls = 0;
            file.Write(base, data.data() + base, pieceLength);
            msgs = OfType(sink.Take(), KMSG_PIECE_FINISHED);
            ASSERT_EQ(1u, msgs.size());
            EXPECT_EQ(1u, msgs[0].p2);
            EXPECT_EQ(0, g_readCalls);
        }
        // A later check of the complete piece reads it back.
        g_readCalls = 0;
        file.CheckPiece(row.piece);
        msgs = OfType(sink.Take(), KMSG_PIECE_FINISHED);
        ASSERT_EQ(1u, msgs.size());
        EXPECT_EQ(1u, msgs[0].p2);
        EXPECT_EQ(1, g_readCalls);
        file.SetFileCalls(nullptr, nullptr);
    }
}

namespace {

// Records what comes as a handed-over block apart, then frees it as the task's dispatcher does.
class HandOverSink : public RecordingSink
{
public:
    int SendBlock(uint32_t taskId, uint32_t type, uint64_t p1, uint64_t p2, uint64_t p3, void* block,
                  uint32_t size) override
    {
        ++handedOver;
        inFlightWhenSent = KernelFlow::BytesInFlight();
        int sent = Send(taskId, type, p1, p2, p3, block, size);
        KernelFree(block);
        return sent;
    }
    int handedOver = 0;
    uint64_t inFlightWhenSent = 0;
};

}  // namespace

TEST_F(DiskFile, AWholePieceIsReadIntoItsMessageBlockAndHandedOver)
{
    // 64 KiB pieces, the last one 40000 bytes.
    const uint64_t size = 32ull * 1048576 + 40000;
    HandOverSink handSink;
    CDiskFile file(1, size, &handSink);
    ASSERT_EQ(65536u, file.PieceLength());
    const uint64_t last = uint64_t(file.PieceCount() - 1) * file.PieceLength();
    std::vector<uint8_t> first = RandomBytes(65536, 41), tail = RandomBytes(40000, 42);
    file.Open(dir / L"whole.P2P", size, false);
    file.Write(0, first.data(), 65536);
    file.Write(last, tail.data(), 40000);
    handSink.Take();
    const uint64_t before = KernelFlow::BytesInFlight();

    struct Case
    {
        uint64_t offset;
        uint32_t length;
        const std::vector<uint8_t>* bytes;  // null: the read fails
    } const cases[] = {
        {0, 65536, &first},
        {last, 40000, &tail},
        {1, 65536, nullptr},       // not at a piece's start
        {0, 65537, nullptr},       // more than a piece
        {last, 65536, nullptr},    // the last piece is shorter
        {65536, 32768, nullptr},   // part of a piece, longer than a block
    };
    int handed = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        SCOPED_TRACE(c.length);
        file.Read(c.offset, reinterpret_cast<void*>(uintptr_t(7)), c.length);
        auto msgs = handSink.Take();
        ASSERT_EQ(1u, msgs.size());
        EXPECT_EQ(uint32_t(KMSG_READ_DONE), msgs[0].type);
        EXPECT_EQ(7u, msgs[0].p1);
        EXPECT_EQ(c.offset, msgs[0].p2);
        EXPECT_EQ(c.bytes ? 1u : 0u, msgs[0].p3);
        if (c.bytes) {
            EXPECT_EQ(*c.bytes, msgs[0].data);
            EXPECT_EQ(++handed, handSink.handedOver);
            // Counted in flight while it travels: the block is the message's own.
            EXPECT_EQ(before + c.length, handSink.inFlightWhenSent);
        } else {
            EXPECT_TRUE(msgs[0].data.empty());
        }
        EXPECT_EQ(handed, handSink.handedOver);
        EXPECT_EQ(before, KernelFlow::BytesInFlight());
    }

    // A short read of a whole piece fails and its block is given back.
    file.SetFileCalls(nullptr, HalfRead);
    file.Read(0, reinterpret_cast<void*>(uintptr_t(7)), 65536);
    auto msgs = handSink.Take();
    ASSERT_EQ(1u, msgs.size());
    EXPECT_EQ(0u, msgs[0].p3);
    EXPECT_EQ(handed, handSink.handedOver);
    EXPECT_EQ(before, KernelFlow::BytesInFlight());
}
