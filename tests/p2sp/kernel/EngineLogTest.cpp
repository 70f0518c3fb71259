/*
 * Runs the engine's log against real files and the real registry level, then reads the file back
 * to check names, line form, cutting, filtering and the size limit. The fixture gives each process
 * its own temp folder and clears the LogLevel value before and after each test. Tests that expect
 * output first create the log folder, and those that depend on a level set it before StartUp. Each
 * log object lives in an inner block, so it is destroyed before its file is read. The last test
 * uses the global log and the program's own folder instead.
 */
#include "p2sp/kernel/EngineLog.h"

#include "p2sp/kernel/EngineHelpers.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <regex>
#include <string>

namespace {

class EngineLogTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        wchar_t name[64];
        swprintf(name, 64, L"kyv-enginelog-%lu", GetCurrentProcessId());
        folder_ = std::wstring(temp) + name;
        // Only the outer folder is made here. The log folder is left to each test, because its
        // absence is a case of its own.
        CreateDirectoryW(folder_.c_str(), nullptr);
        logFolder_ = folder_ + L"\\TidewellLog";
        wchar_t exe[MAX_PATH];
        GetModuleFileNameW(nullptr, exe, MAX_PATH);
        logPath_ = EngineLogPath(folder_, exe);
        HKEY key;
        // The key lies under HKEY_LOCAL_MACHINE, so the tests need the right to write there;
        // without it this assertion fails and the test body is not run.
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, KYV_ENGINE_REG_KEY, 0, nullptr, 0,
                                                 KEY_ALL_ACCESS, nullptr, &key, nullptr));
        RegCloseKey(key);
        SetLevel(-1);
    }

    // RemoveDirectoryW removes only empty folders, so the order is file, log folder, outer folder.
    // Calls for things a test never made simply fail and are ignored.
    void TearDown() override
    {
        SetLevel(-1);
        DeleteFileW(logPath_.c_str());
        RemoveDirectoryW(logFolder_.c_str());
        RemoveDirectoryW(folder_.c_str());
    }

    // A negative level removes the value.
    static void SetLevel(long level)
    {
        RegKey key;
        ASSERT_TRUE(key.Open(HKEY_LOCAL_MACHINE, KYV_ENGINE_REG_KEY));
        // The result of the delete is ignored, since the value is often absent already.
        if (level < 0)
            RegDeleteValueW(key.Handle(), L"LogLevel");
        else
            ASSERT_TRUE(key.WriteDword(L"LogLevel", uint32_t(level)));
    }

    // Opens the file in binary mode so that the \r\n pairs stay visible to the tests. A missing
    // file reads as an empty string.
    std::string ReadLog() const
    {
        std::string text;
        FILE* f = _wfopen(logPath_.c_str(), L"rb");
        if (!f)
            return text;
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, f)) > 0)
            text.append(buffer, n);
        fclose(f);
        return text;
    }

    // Sets the size by moving the end of the file, without writing the content. CREATE_ALWAYS
    // replaces what an earlier call or log left there.
    void MakeFile(uint64_t size) const
    {
        HANDLE file = CreateFileW(logPath_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(INVALID_HANDLE_VALUE, file);
        LARGE_INTEGER at;
        at.QuadPart = LONGLONG(size);
        SetFilePointerEx(file, at, nullptr, FILE_BEGIN);
        SetEndOfFile(file);
        CloseHandle(file);
    }

    // A file that cannot be queried gives the largest possible value, so a check for a small size
    // fails instead of passing by accident.
    static uint64_t FileSize(const std::wstring& path)
    {
        WIN32_FILE_ATTRIBUTE_DATA info;
        if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &info))
            return ~0ull;
        return (uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    }

    std::wstring folder_, logFolder_, logPath_;
};

} // namespace

TEST_F(EngineLogTest, FileNameFromTheExecutable)
{
    // The program's name is lower-cased and loses its extension: Setup.EXE gives P2SP_setup.log.
    EXPECT_EQ(L"C:\\Apps\\TidewellLog\\P2SP_setup.log", EngineLogPath(L"C:\\Apps", L"C:\\Apps\\Setup.EXE"));
    // This one program name adds no suffix, in either letter case and with or without its
    // extension.
    EXPECT_EQ(L"D:\\k\\TidewellLog\\P2SP.log", EngineLogPath(L"D:\\k", L"D:\\k\\TidewellKyv.exe"));
    EXPECT_EQ(L"D:\\k\\TidewellLog\\P2SP.log", EngineLogPath(L"D:\\k", L"D:\\k\\tidewellkyv"));
    // The name ends at its first dot, so the "v2" part is dropped as well.
    EXPECT_EQ(L".\\TidewellLog\\P2SP_kyvinst.log", EngineLogPath(L".", L"KyvInst.v2.exe"));
    // The expected name is that of the test program itself; renaming the program breaks this line.
    EXPECT_NE(std::wstring::npos, logPath_.find(L"\\TidewellLog\\P2SP_test_p2sp_kernel_enginelogtest.log"));
}

TEST_F(EngineLogTest, NoFileWithoutTheFolder)
{
    EngineLog log;
    // A disabled log drops the line and answers 0, the same result as a line that was written.
    EXPECT_EQ(0, log.Error(L"before start-up"));  // not enabled yet
    log.StartUp(folder_);
    EXPECT_TRUE(log.IsEnabled());
    // An enabled log that has no folder to write into answers -1, and the next check shows that it
    // does not create the folder itself.
    EXPECT_EQ(-1, log.Error(L"no folder"));
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(logFolder_.c_str()));
}

TEST_F(EngineLogTest, LineForm)
{
    ASSERT_TRUE(CreateDirectoryW(logFolder_.c_str(), nullptr));
    // Without this the default threshold of 2 would drop the info and debug lines expected below.
    SetLevel(0);
    {
        EngineLog log;
        log.StartUp(folder_);
        // Here %s takes a wide string, unlike in FormatWString, where it takes a narrow one.
        EXPECT_EQ(0, log.Info(L"[CTaskMgr] %s %d", L"中文", 5));
        EXPECT_EQ(0, log.Error(L"[%d.%3d] x", 7, 3));
        EXPECT_EQ(0, log.Write(LOG_DEBUG, L"d"));
        EXPECT_EQ(0, log.Write(LOG_WARN, L"w"));
        // An unknown level or a null format answers -1 and must add nothing to the file.
        EXPECT_EQ(-1, log.Write(4, L"bad level"));
        EXPECT_EQ(-1, log.Write(LOG_ERROR, nullptr));
    }
    std::string text = ReadLog();
    // Code page 936 bytes of 中文: D6 D0 CE C4; text mode turns \n into \r\n.
    std::regex line(
        "\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}:[ \\d]{2}\\d\\[info \\]-->\\[CTaskMgr\\] \xD6\xD0\xCE\xC4 5\r\n\r\n"
        "\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}:[ \\d]{2}\\d\\[error\\]-->\\[7\\.  3\\] x\r\n\r\n"
        "\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}:[ \\d]{2}\\d\\[debug\\]-->d\r\n\r\n"
        "\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}:[ \\d]{2}\\d\\[warn \\]-->w\r\n\r\n");
    // regex_match has to cover the whole text, so an extra line from the refused calls would fail
    // here too. The last field of the time stamp is three wide and padded with blanks.
    EXPECT_TRUE(std::regex_match(text, line)) << text;
}

TEST_F(EngineLogTest, LongMessageIsCut)
{
    ASSERT_TRUE(CreateDirectoryW(logFolder_.c_str(), nullptr));
    SetLevel(0);
    {
        EngineLog log;
        log.StartUp(folder_);
        log.Info(L"%s", std::wstring(2000, L'a').c_str());
    }
    std::string text = ReadLog();
    size_t start = text.find("-->");
    ASSERT_NE(std::string::npos, start);
    // Of the 2000 characters 1022 remain, and the cut line still gets both of its line ends.
    EXPECT_EQ(std::string(1022, 'a') + "\r\n\r\n", text.substr(start + 3));
}

TEST_F(EngineLogTest, ThresholdFromTheRegistry)
{
    ASSERT_TRUE(CreateDirectoryW(logFolder_.c_str(), nullptr));
    EXPECT_EQ(2u, ReadLogLevel());  // no value
    SetLevel(2);
    EXPECT_EQ(2u, ReadLogLevel());
    {
        EngineLog log;
        log.StartUp(folder_);
        // The threshold is inclusive: at 2 the warn and error lines pass, while debug and info are
        // dropped.
        EXPECT_EQ(2u, log.Threshold());
        log.Debug(L"debug line");
        log.Info(L"info line");
        log.Warn(L"warn line");
        log.Error(L"error line");
    }
    std::string text = ReadLog();
    EXPECT_EQ(std::string::npos, text.find("debug line"));
    EXPECT_EQ(std::string::npos, text.find("info line"));
    EXPECT_NE(std::string::npos, text.find("warn line"));
    EXPECT_NE(std::string::npos, text.find("error line"));

    // A value out of range gives threshold 0, which lets debug lines through, and not the default
    // of 2 used when the value is missing.
    SetLevel(9);
    {
        EngineLog log;
        log.StartUp(folder_);
        EXPECT_EQ(0u, log.Threshold());
        log.Debug(L"every line");
    }
    EXPECT_NE(std::string::npos, ReadLog().find("every line"));
}

TEST_F(EngineLogTest, LargeFileIsRewritten)
{
    ASSERT_TRUE(CreateDirectoryW(logFolder_.c_str(), nullptr));
    // The limit is 16 MiB inclusive: a file of exactly 16777216 bytes is kept, and one byte more
    // makes Open start it afresh.
    MakeFile(16777216);
    {
        EngineLog log;
        log.Open(logPath_);
    }
    EXPECT_EQ(16777216u, FileSize(logPath_));  // appended to
    MakeFile(16777217);
    {
        EngineLog log;
        log.Open(logPath_);
        // StartUp is not called here, so the log is switched on by hand.
        log.SetEnabled(true);
        log.Write(LOG_ERROR, L"fresh");
    }
    // The short size shows that the old content is gone; appending would have left more than 16
    // MiB.
    EXPECT_LT(FileSize(logPath_), 100u);
    EXPECT_NE(std::string::npos, ReadLog().find("fresh"));
}

TEST_F(EngineLogTest, StartUpSettings)
{
    InitEngineSettings();
    wchar_t exe[MAX_PATH];
    GetModuleFileNameW(nullptr, exe, MAX_PATH);
    EXPECT_EQ(ModuleFolderOf(exe), g_ModuleFolder);
    EXPECT_FALSE(g_TempFolder.empty());
    EXPECT_TRUE(g_EngineVersion.empty());  // no KyvP2SP.dll beside the tests
    EXPECT_TRUE(g_EngineLog.IsEnabled());
    // The global log takes its path from the module folder and the running program, not from the
    // fixture's temp folder.
    EXPECT_EQ(EngineLogPath(g_ModuleFolder, exe), g_EngineLog.Path());
}
