/*
 * Compares MD5 digests made by three routes: hashing a file, hashing a buffer in one call, and the
 * Init, Update, Final sequence. The fixture names a file in the temporary folder, fills it on
 * request and deletes it after the test. The number of reads HashFile made is checked too, which
 * ties the expectations to its chunk size. Failures show as a return of 0 plus a record fetched
 * from ZRErrObj.
 */
#include "base/ZRMD5.h"

#include "base/Md5Hasher.h"
#include "base/ZRErrObj.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string Hex(const uint8_t digest[16])
{
    std::string text;
    char pair[3];
    for (int i = 0; i < 16; ++i) {
        snprintf(pair, sizeof pair, "%02x", digest[i]);
        text += pair;
    }
    return text;
}

class ZRMD5Test : public ::testing::Test
{
protected:
    void SetUp() override
    {
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        wchar_t name[64];
        // The process id keeps test programs running at the same time from sharing a file. Only
        // the name is made here; a test that never calls Write has no file to delete.
        swprintf(name, 64, L"kyv-zrmd5-%lu.bin", GetCurrentProcessId());
        path_ = std::wstring(temp) + name;
    }
    void TearDown() override { DeleteFileW(path_.c_str()); }

    void Write(const std::vector<uint8_t>& bytes)
    {
        // Mode "wb" truncates, so one path can serve a series of cases. Empty input still creates
        // the file, with zero bytes.
        FILE* f = _wfopen(path_.c_str(), L"wb");
        ASSERT_NE(nullptr, f);
        if (!bytes.empty())
            fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
    }

    std::wstring path_;
};

} // namespace

TEST_F(ZRMD5Test, FilesOfBlockSizes)
{
    // MD5 of n bytes i * 7 + 1 (reference values of RFC 1321 MD5).
    struct Case { size_t size; const char* digest; uint32_t reads; } cases[] = {
        {0, "d41d8cd98f00b204e9800998ecf8427e", 1},
        {0x7FFF, nullptr, 1},
        {0x8000, nullptr, 2},
        {0x8001, nullptr, 2},
        {3 * 0x8000 + 5, nullptr, 4},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes(c.size);
        for (size_t i = 0; i < c.size; ++i)
            bytes[i] = uint8_t(i * 7 + 1);
        Write(bytes);
        uint8_t digest[16], expected[16];
        ZRMD5 md5;
        ASSERT_EQ(1, md5.HashFile(path_.c_str(), digest)) << c.size;
        // A read that comes back short ends the file, so the count is size / 0x8000 + 1: 0x7FFF
        // bytes take 1 read, 0x8000 fill the chunk and need a second read to find the end, and 3 *
        // 0x8000 + 5 take 4.
        EXPECT_EQ(c.reads, md5.LastReadCount()) << c.size;
        ZRMD5::HashBuffer(bytes.data(), bytes.size(), expected);
        EXPECT_EQ(Hex(expected), Hex(digest)) << c.size;
        EXPECT_EQ(Md5Hasher::HexOf(bytes.data(), bytes.size()), Hex(digest)) << c.size;
        if (c.digest) {
            EXPECT_EQ(c.digest, Hex(digest));
        }
    }
}

TEST_F(ZRMD5Test, BufferAndSteps)
{
    uint8_t digest[16];
    ZRMD5::HashBuffer("message digest", 14, digest);
    EXPECT_EQ("f96b697d7cb7938d525a2f31aaf161d0", Hex(digest));
    std::string text = "12345678901234567890123456789012345678901234567890123456789012345678901234567890";
    ZRMD5 md5;
    md5.Init();
    md5.Update(text.data(), 30);
    // The 80 bytes cross MD5's 64-byte block: 30 wait from the first call, the next 34 complete
    // the block and 16 are left for Final.
    md5.Update(text.data() + 30, text.size() - 30);
    md5.Final(digest);
    EXPECT_EQ("57edf4a22be3c955ac49da2e2107b67a", Hex(digest));
}

TEST_F(ZRMD5Test, FailuresAreRecorded)
{
    uint8_t digest[16];
    ZRMD5 md5;
    std::wstring missing = path_ + L".missing";
    SetLastError(0);
    EXPECT_EQ(0, md5.HashFile(missing.c_str(), digest));
    ZRErrorRecord* r = ZRErrObj::GetRecord();
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(ZR_SYS, r->kind);
    EXPECT_EQ(int(ERROR_FILE_NOT_FOUND), r->code);
    // Position 0 means the text starts with this prefix; what follows it is left open.
    EXPECT_EQ(0u, std::wstring(r->text).find(L"打开文件 " + missing + L" 失败--"));
    EXPECT_STREQ(L"ZRMD5.cpp", r->sourceFile);

    // A folder cannot be opened as a file.
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    EXPECT_EQ(0, md5.HashFile(temp, digest));
    EXPECT_EQ(ZR_SYS, ZRErrObj::GetKind());

    // A pipe is not a disk file.
    wchar_t pipeName[64];
    swprintf(pipeName, 64, L"\\\\.\\pipe\\kyv-zrmd5-%lu", GetCurrentProcessId());
    HANDLE pipe = CreateNamedPipeW(pipeName, PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 4096, 4096, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, pipe);
    // The server end stays open during this call so that the name exists. The expected kind is
    // ZR_APP, not ZR_SYS, because the file type is refused rather than the open failing.
    EXPECT_EQ(0, md5.HashFile(pipeName, digest));
    r = ZRErrObj::GetRecord();
    EXPECT_EQ(ZR_APP, r->kind);
    EXPECT_EQ(1, r->code);
    EXPECT_STREQ(L"指定文件不是一个磁盘文件", r->text);
    CloseHandle(pipe);
}
