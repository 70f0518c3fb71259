// The resume (".mem") and metadata (".trt") side files of a task.
#include "p2sp/kernel/CFileMgr.h"

#include "DiskTestSupport.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <set>

namespace {

// Builds the value from single bytes, lowest first, so neither the alignment of p nor the byte
// order of the machine matters: 89 67 45 23 gives 0x23456789.
uint32_t Le32(const uint8_t* p)
{
    // The casts come before the shifts because a uint8_t would otherwise be promoted to signed
    // int, and a top byte of 0x80 or more shifted by 24 would not fit in it.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Managers from Make() with the default path share one target and one scratch folder, so they
// arrive at the same side file names. That is how a second manager finds what an earlier one, or
// the test itself, left on disk.
class SideFiles : public testing::Test
{
protected:
    ScratchDir dir{L"sidefiles"};
    std::wstring target = L"C:\\Games\\setup.exe";

    CFileMgr Make(const std::wstring& path = L"C:\\Games\\setup.exe") { return CFileMgr(path, 12, dir.Path()); }
};

TEST(SideFileNames, ColonsAndBackslashesBecomeUnderscores)
{
    CFileMgr mgr(L"C:\\Games\\setup.exe", 1, L"T:\\tmp\\");
    EXPECT_EQ(L"T:\\tmp\\C__Games_setup.exe.mem", mgr.MemPath());
    EXPECT_EQ(L"T:\\tmp\\C__Games_setup.exe.trt", mgr.TorrentPath());
    EXPECT_EQ(L"C:\\Games\\setup.exe", mgr.TargetPath());
    // A network share gives names that begin with two underscores.
    EXPECT_EQ(L"__server_folder_file.exe", CFileMgr::SideFileStem(L"\\\\server\\folder\\file.exe"));
}

TEST(SideFileNames, StayInTheFolderAndDifferForDifferentTargets)
{
    // Replacing characters alone would not pass here: C:\a\b.exe and C:\a_b.exe would both become
    // C__a_b.exe. The stem has to keep such pairs apart in some further way.
    const wchar_t* targets[] = {
        L"C:\\a\\b.exe",       L"C:\\a_b.exe",      L"C:\\a\\\\b.exe", L"C\\:a\\b.exe",   L"C:/a/b.exe",
        L"C:\\a/b.exe",        L"C:\\x\\..\\..\\..\\Windows\\evil.exe", L"C:/x/../../../Windows/evil.exe",
        L"\\\\?\\C:\\a\\b.exe", L"C:\\a\\b.exe:stream", L"C:\\PROGRA~1\\b.exe", L"C:\\PROGRA_1\\b.exe",
    };
    std::set<std::wstring> names;
    for (const wchar_t* t : targets) {
        std::wstring stem = CFileMgr::SideFileStem(t);
        // Without separators in the stem, the ".." parts of a target cannot lead out of the
        // temporary folder.
        EXPECT_EQ(std::wstring::npos, stem.find_first_of(L"\\/:*?\"<>|")) << t;
        // insert() returns false in second when the stem is already in the set, which means that
        // two targets would share their side files.
        EXPECT_TRUE(names.insert(stem).second) << "collision for " << std::string(stem.begin(), stem.end());
    }
    // Long targets are cut to a name that still fits beside the temporary folder, and stay unique.
    std::wstring longA = L"C:\\" + std::wstring(240, L'a') + L"1.exe", longB = L"C:\\" + std::wstring(240, L'a') + L"2.exe";
    // Both targets have 248 characters and differ only in the fifth from the end, so a plain cut
    // below 200 would make their stems equal.
    EXPECT_LT(CFileMgr::SideFileStem(longA).size(), 200u);
    EXPECT_NE(CFileMgr::SideFileStem(longA), CFileMgr::SideFileStem(longB));
}

TEST_F(SideFiles, ResumeFileHasTheExactLayout)
{
    {
        CFileMgr mgr = Make();
        // Piece 0 is the highest bit of the first byte: 0xA5 is 1010 0101, and 0x40 sets the
        // second bit of the next byte, which is piece 8 + 1 = 9.
        const uint8_t bits[2] = {0xA5, 0x40};  // pieces 0, 2, 5, 7 and 9 of 10
        ASSERT_EQ(0, mgr.SetMemFile(bits, 2, 10, 0x123456789ULL));
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(ReadWholeFile(mgr.MemPath(), bytes));
        ASSERT_EQ(18u, bytes.size());
        // Eight bytes of file size and four of piece count, both little-endian, then the bit map.
        // With the four CRC bytes that follow, this makes 8 + 4 + 2 + 4 = 18.
        const uint8_t head[14] = {0x89, 0x67, 0x45, 0x23, 0x01, 0, 0, 0, 10, 0, 0, 0, 0xA5, 0x40};
        EXPECT_EQ(0, memcmp(head, bytes.data(), 14));
        EXPECT_EQ(uint32_t(crc32(0, bytes.data(), 14)), Le32(bytes.data() + 14));
        EXPECT_EQ(18u, mgr.GetMemSize());
    }

    // A later run reads it back.
    CFileMgr again = Make();
    ASSERT_EQ(18u, again.GetMemSize());
    uint8_t buffer[18] = {};
    // Goes in as the capacity of the buffer and comes back as the length of the bit map, 2. The
    // header and the CRC are not handed out: buffer[0] is already the first map byte.
    int32_t count = 18;
    uint64_t size = 0;
    ASSERT_EQ(0, again.LoadMemFile(buffer, &count, &size));
    EXPECT_EQ(2, count);
    EXPECT_EQ(0x123456789ULL, size);
    EXPECT_EQ(0xA5, buffer[0]);
    EXPECT_EQ(0x40, buffer[1]);
}

TEST_F(SideFiles, DamagedResumeFilesAreIgnored)
{
    const uint8_t bits[2] = {0xFF, 0xC0};
    std::vector<uint8_t> good;
    {
        CFileMgr mgr = Make();
        ASSERT_EQ(0, mgr.SetMemFile(bits, 2, 10, 5000000));
        ASSERT_TRUE(ReadWholeFile(mgr.MemPath(), good));
    }
    // Puts a valid CRC on altered bytes, so that a case is refused for its content and not for its
    // checksum.
    auto withCrc = [](std::vector<uint8_t> b) {
        uint32_t crc = uint32_t(crc32(0, b.data(), uInt(b.size() - 4)));
        for (int i = 0; i < 4; ++i)
            b[b.size() - 4 + i] = uint8_t(crc >> (8 * i));
        return b;
    };
    std::vector<uint8_t> badCrc = good, longer = good, wrongCount = good, spare = good, tiny(12, 0);
    // Turns 0xC0 into 0xC1 and leaves the stored CRC stale. This also sets a spare bit, yet the
    // expected result is the CRC error, so the checksum has to be judged before the spare bits.
    badCrc[13] ^= 0x01;
    // Ten pieces call for exactly 18 bytes, and this file has 19. Its CRC no longer fits either,
    // but the expected -1 shows that the length is judged first.
    longer.push_back(0);
    wrongCount[8] = 17;  // 17 pieces need 3 bytes: the length no longer fits
    wrongCount = withCrc(wrongCount);
    // 0xE0 is 1110 0000: the first two bits are pieces 8 and 9, the third would be piece 10 of a
    // file whose last piece is 9.
    spare[13] = 0xE0;  // a bit past piece 9
    spare = withCrc(spare);
    struct Case
    {
        const char* name;
        std::vector<uint8_t> bytes;
        int result;
        int32_t place;
    } cases[] = {
        {"bad crc", badCrc, FILEMGR_BAD_CRC, 275},
        {"one byte longer", longer, -1, 0},
        {"wrong count", wrongCount, -1, 0},
        {"spare bits set", spare, -1, 0},
        {"12 bytes", tiny, -1, 0},
    };
    for (const Case& c : cases) {
        CFileMgr mgr = Make();
        ASSERT_TRUE(WriteWholeFile(mgr.MemPath(), c.bytes.data(), c.bytes.size())) << c.name;
        uint8_t buffer[64];
        // The filler shows whether a refused load has touched the caller's buffer; buffer[0] must
        // still be 0xCC afterwards.
        memset(buffer, 0xCC, sizeof buffer);
        int32_t count = int32_t(mgr.GetMemSize());
        uint64_t size = 0;
        EXPECT_EQ(c.result, mgr.LoadMemFile(buffer, &count, &size)) << c.name;
        EXPECT_EQ(c.place, mgr.Place()) << c.name;
        EXPECT_EQ(0xCC, buffer[0]) << c.name;
        // Starting afresh: the next write replaces the damaged file from its start.
        const uint8_t fresh[2] = {0x80, 0};
        ASSERT_EQ(0, mgr.SetMemFile(fresh, 2, 10, 5000000)) << c.name;
        std::vector<uint8_t> now;
        ASSERT_TRUE(ReadWholeFile(mgr.MemPath(), now));
        EXPECT_EQ(18u, now.size()) << c.name;
        // Byte 12 is the first one after the 12-byte header, so it must hold the new map's 0x80.
        EXPECT_EQ(0x80, now[12]) << c.name;
        mgr.DeleteMemFile();
    }
}

TEST_F(SideFiles, ArgumentsAreChecked)
{
    CFileMgr mgr = Make();
    uint8_t bits[2] = {};
    int32_t count = 0;
    uint64_t size;
    struct Case
    {
        // Braced initialisers are evaluated from left to right, so each Place() is read right
        // after the call beside it and before the next call can change it.
        int result, place;
    } got[] = {
        {mgr.LoadMemFile(nullptr, &count, &size), mgr.Place()},
        {mgr.LoadMemFile(bits, &count, &size), mgr.Place()},
        {mgr.SetMemFile(nullptr, 2, 10, 1), mgr.Place()},
        {mgr.SetMemFile(bits, 0, 10, 1), mgr.Place()},
        {mgr.SetMemFile(bits, 2, 10, 0), mgr.Place()},
        {mgr.SetMemFile(bits, 2, 0, 1), mgr.Place()},
        {mgr.SetMemFile(bits, 1, 10, 1), mgr.Place()},
        {mgr.LoadTorrentFile(nullptr, &count), mgr.Place()},
        {mgr.LoadTorrentFile(bits, &count), mgr.Place()},
        {mgr.SetTorrentFile(nullptr, 5), mgr.Place()},
        {mgr.SetTorrentFile(bits, 0), mgr.Place()},
    };
    // Null pointers give 32301, and unusable counts or sizes give 32302, such as one map byte for
    // ten pieces. The place tells apart checks that share a result.
    const Case want[] = {{32301, 178}, {32302, 184}, {32301, 306}, {32302, 312}, {32302, 318}, {32302, 324},
                         {32302, 330}, {32301, 473}, {32302, 479}, {32301, 539}, {32302, 545}};
    for (size_t i = 0; i < sizeof want / sizeof want[0]; ++i) {
        EXPECT_EQ(want[i].result, got[i].result) << i;
        EXPECT_EQ(want[i].place, got[i].place) << i;
    }
    // The refused writes must not leave even an empty file behind, since a later run would find
    // it.
    EXPECT_FALSE(FileExists(mgr.MemPath()));
    EXPECT_EQ(0u, mgr.GetMemSize());
    EXPECT_EQ(0u, mgr.GetTorrentSize());
}

TEST_F(SideFiles, TheSameBitMapIsWrittenOnceAndAShorterOneTruncates)
{
    CFileMgr mgr = Make();
    std::vector<uint8_t> bits(3, 0);
    bits[0] = 0x80;
    ASSERT_EQ(0, mgr.SetMemFile(bits.data(), 3, 20, 9000000));
    // Age the file through a handle that only touches attributes (the manager keeps its own open).
    HANDLE h = CreateFileW(mgr.MemPath().c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    FILETIME old{0x12345678, 0x01C00000};
    ASSERT_TRUE(SetFileTime(h, nullptr, nullptr, &old));
    CloseHandle(h);
    // Asks the file system anew at each call and joins the two 32-bit halves, so that times
    // compare as one number.
    auto lastWrite = [&] {
        WIN32_FILE_ATTRIBUTE_DATA data;
        GetFileAttributesExW(mgr.MemPath().c_str(), GetFileExInfoStandard, &data);
        return (uint64_t(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
    };
    uint64_t aged = lastWrite();
    ASSERT_EQ(0, mgr.SetMemFile(bits.data(), 3, 20, 9000000));
    // An unchanged time proves that the second call returned 0 without writing.
    EXPECT_EQ(aged, lastWrite());
    bits[1] = 0x01;
    ASSERT_EQ(0, mgr.SetMemFile(bits.data(), 3, 20, 9000000));
    EXPECT_NE(aged, lastWrite());
    // Ten pieces after twenty: the file shrinks to 18 bytes.
    ASSERT_EQ(0, mgr.SetMemFile(bits.data(), 2, 10, 9000000));
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(ReadWholeFile(mgr.MemPath(), bytes));
    // Twenty pieces took 8 + 4 + 3 + 4 = 19 bytes; a leftover byte at the end would make the file
    // fail the length check when loaded.
    EXPECT_EQ(18u, bytes.size());
    // After a delete the same map is written again.
    mgr.DeleteMemFile();
    EXPECT_FALSE(FileExists(mgr.MemPath()));
    // The delete must also forget the remembered map. Otherwise this call would be skipped as
    // unchanged and report success with no file on disk.
    ASSERT_EQ(0, mgr.SetMemFile(bits.data(), 2, 10, 9000000));
    EXPECT_TRUE(FileExists(mgr.MemPath()));
}

TEST_F(SideFiles, MetadataFileRoundTrip)
{
    CFileMgr mgr = Make();
    std::vector<uint8_t> torrent = RandomBytes(300, 2);
    ASSERT_EQ(0, mgr.SetTorrentFile(torrent.data(), 300));
    EXPECT_EQ(300u, mgr.GetTorrentSize());
    ASSERT_EQ(0, mgr.SetTorrentFile(torrent.data(), 100));  // rewritten shorter: truncated
    EXPECT_EQ(100u, mgr.GetTorrentSize());
    std::vector<uint8_t> buffer(100);
    // As with the resume file, capacity on the way in and loaded length on the way out, so it is
    // set again before the next call.
    int32_t length = 100;
    ASSERT_EQ(0, mgr.LoadTorrentFile(buffer.data(), &length));
    EXPECT_EQ(100, length);
    EXPECT_EQ(0, memcmp(buffer.data(), torrent.data(), 100));
    length = 99;  // more than the capacity
    EXPECT_EQ(-1, mgr.LoadTorrentFile(buffer.data(), &length));
    mgr.DeleteTorrentFile();
    EXPECT_FALSE(FileExists(mgr.TorrentPath()));
    // 12 bytes or less are not loaded; 13 are.
    for (int32_t n : {12, 13}) {
        CFileMgr other = Make();
        ASSERT_TRUE(WriteWholeFile(other.TorrentPath(), torrent.data(), size_t(n)));
        int32_t cap = 64;
        // The capacity of 64 is ample for both lengths, so the -1 for 12 bytes comes from the
        // minimum length alone.
        EXPECT_EQ(n == 12 ? -1 : 0, other.LoadTorrentFile(buffer.data(), &cap)) << n;
        other.DeleteTorrentFile();
    }
}

TEST_F(SideFiles, IsFileExisting)
{
    std::wstring path = dir / L"held.bin";
    EXPECT_EQ(0, CFileMgr::IsFileExisting(path.c_str()));
    EXPECT_EQ(0, CFileMgr::IsFileExisting((dir / L"no\\such\\file").c_str()));
    EXPECT_EQ(0, CFileMgr::IsFileExisting(nullptr));
    ASSERT_TRUE(WriteWholeFile(path, "x", 1));
    EXPECT_EQ(1, CFileMgr::IsFileExisting(path.c_str()));
    // Share mode 0 makes further attempts to open the file for reading or writing fail while this
    // handle lives. A file held like this must still count as existing.
    HANDLE holder = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, holder);
    EXPECT_EQ(1, CFileMgr::IsFileExisting(path.c_str()));
    CloseHandle(holder);
}

} // namespace
