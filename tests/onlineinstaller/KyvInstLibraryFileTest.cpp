// KyvInst.exe itself: while it fetches its configuration, the HTTP download library it
// unpacked to "%TEMP%\Kyv....tmpKyvnet.dll" is byte for byte the library of the build; once
// the process has ended the file is gone.
#include "ScriptedHttpServer.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

namespace {

std::string BinaryDir()
{
    const char* bin = getenv("KYV_BINARY_DIR");
    return bin ? bin : "";
}

// Returns an empty string when the file can't be opened, so callers check the size or the name
// before they trust a comparison.
std::string ReadAll(const std::wstring& path)
{
    // Sharing write and delete too lets the open succeed while the running installer still holds
    // the file with such access.
    HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE)
        return std::string();
    std::string data;
    char buf[65536];
    DWORD got = 0;
    // At the end of the file ReadFile succeeds with zero bytes, so the count ends the loop as well
    // as a failure does.
    while (ReadFile(f, buf, sizeof buf, &got, nullptr) && got)
        data.append(buf, got);
    CloseHandle(f);
    return data;
}

// Full paths of the unpacked libraries now in the temp folder. Two such snapshots, before and
// during the run, single out the new file.
std::set<std::wstring> LibraryFiles()
{
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    std::set<std::wstring> names;
    WIN32_FIND_DATAW fd;
    HANDLE find = FindFirstFileW((std::wstring(temp) + L"Kyv*.tmpKyvnet.dll").c_str(), &fd);
    if (find != INVALID_HANDLE_VALUE) {
        do
            names.insert(std::wstring(temp) + fd.cFileName);
        while (FindNextFileW(find, &fd));
        FindClose(find);
    }
    return names;
}

TEST(KyvInstLibraryFileTest, TheUnpackedLibraryIsTheBuiltOneAndGoesAtExit)
{
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    std::string exe = BinaryDir() + "/bin/KyvInst.exe";
    std::string dll = BinaryDir() + "/bin/Kyvnet.dll";
    std::string built = ReadAll(std::wstring(dll.begin(), dll.end()));
    // Also stops the test when the build folder is unset or the library is missing, since ReadAll
    // then gives 0 bytes.
    ASSERT_GT(built.size(), 100000u);

    // The cabinet request is held until the test has looked at the file, then refused.
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Atomic because the handler raises it while the test thread polls it.
    std::atomic<int> asked{0};
    ScriptedHttpServer server;
    ASSERT_TRUE(server.Start("127.0.0.1", [&](ScriptedHttpServer::Conn& c) {
        asked++;
        WaitForSingleObject(release, 60000);
        ScriptedHttpServer::FileFaults f;
        f.status = 404;
        ScriptedHttpServer::ServeFile(c, std::string(), f);
    }));

    // Must be taken before the process starts, or its own file would count as an old one.
    std::set<std::wstring> before = LibraryFiles();
    std::wstring wexe(exe.begin(), exe.end());
    std::string narrowUrl = server.Url("/kyvinst/setup.cab");
    std::wstring url(narrowUrl.begin(), narrowUrl.end());
    std::wstring cmd = L"\"" + wexe + L"\" /S /URL:" + url;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessW(wexe.c_str(), &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));

    DWORD start = GetTickCount();
    // Ends on the first request, after 60 s, or as soon as the installer exits; the 100 ms wait on
    // the process also paces the polling.
    while (asked == 0 && GetTickCount() - start < 60000 && WaitForSingleObject(pi.hProcess, 100) == WAIT_TIMEOUT) {
    }
    std::set<std::wstring> during = LibraryFiles();
    std::wstring ours;
    for (const std::wstring& name : during)
        if (!before.count(name))
            ours = name;
    EXPECT_EQ(asked.load(), 1) << "the installer never asked for its cabinet";
    ASSERT_FALSE(ours.empty()) << "no new Kyv*.tmpKyvnet.dll while KyvInst.exe runs";
    EXPECT_TRUE(ReadAll(ours) == built) << "the unpacked library differs from the built one";

    // Only now may the request finish: the file had to be read while the installer was still held
    // in its download.
    SetEvent(release);
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 60000), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    EXPECT_EQ(code, DWORD(-1));  // the 404 is no cabinet: preparation fails
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    // Checked after the process has ended; invalid attributes mean the path can no longer be
    // found.
    EXPECT_EQ(GetFileAttributesW(ours.c_str()), INVALID_FILE_ATTRIBUTES) << "library file left behind";
    server.Stop();
    CloseHandle(release);
}

} // namespace
