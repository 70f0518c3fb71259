// The game list: names between commas, compared without extension and case.
#include "onlineinstaller/CGameMode.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <string>

namespace {

TEST(GameMode, ListedNames)
{
    CGameMode mode;
    mode.SetList(L",Game,war3,");
    EXPECT_EQ(L",game,war3,", mode.GetList());
    EXPECT_EQ(1, mode.IsListed(L"Game.EXE"));
    EXPECT_EQ(1, mode.IsListed(L"war3.exe"));
    EXPECT_EQ(0, mode.IsListed(L"war.exe"));
    EXPECT_EQ(0, mode.IsListed(L"my.game.exe")) << "compared as \"my\"";
    mode.SetList(L"game");
    EXPECT_EQ(0, mode.IsListed(L"game.exe")) << "a name without commas never matches";
    mode.SetList(nullptr);
    EXPECT_EQ(0, mode.Scan());
    // the first call only remembers the time
    mode.SetList(L",kyvinst,");
    EXPECT_EQ(0, mode.IsGameRunning());
}

// A stand-in program from the test data, started here and ended with the test.
class RunningFixture
{
public:
    explicit RunningFixture(const wchar_t* mode)
    {
        const char* bin = getenv("KYV_BINARY_DIR");
        std::string dir = std::string(bin ? bin : "") + "/tests/onlineinstaller/data/";
        std::wstring exe(dir.begin(), dir.end());
        exe += L"KyvGameFixture.exe";
        std::wstring event = L"KyvGameFixtureReady_" + std::to_wstring(GetCurrentProcessId()) + L"_" + mode;
        HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, event.c_str());
        std::wstring command = L"\"" + exe + L"\" " + mode + L" " + event + L" 120";
        STARTUPINFOW si = {};
        si.cb = sizeof si;
        if (CreateProcessW(exe.c_str(), &command[0], nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si,
                           &pi_))
            started = WaitForSingleObject(ready, 20000) == WAIT_OBJECT_0;
        CloseHandle(ready);
    }
    ~RunningFixture()
    {
        if (pi_.hProcess) {
            TerminateProcess(pi_.hProcess, 0);
            WaitForSingleObject(pi_.hProcess, 10000);
            CloseHandle(pi_.hProcess);
            CloseHandle(pi_.hThread);
        }
    }
    bool started = false;

private:
    PROCESS_INFORMATION pi_ = {};
};

// A running program named in the list is a game only with d3d9.dll loaded; scans come at most
// once per 10 s, the first at least 10 s after the first call.
TEST(GameMode, AListedFixtureWithD3d9IsAGameAndScansAreThrottled)
{
    const wchar_t* listed = L",other,KyvGameFixture,";
    CGameMode mode;
    mode.SetList(listed);
    {
        RunningFixture plain(L"plain");
        ASSERT_TRUE(plain.started);
        EXPECT_EQ(0, mode.Scan()) << "listed, but no graphics module";
    }
    RunningFixture game(L"d3d9");
    ASSERT_TRUE(game.started) << "d3d9.dll loads under Wine";
    mode.SetList(L",somegame,");
    EXPECT_EQ(0, mode.Scan()) << "graphics module, but not listed";
    mode.SetList(listed);
    EXPECT_EQ(1, mode.Scan());

    // The first call only remembers the time; calls within 10 s answer 0 without scanning.
    mode.IsGameRunning();
    DWORD first = GetTickCount();
    Sleep(5000);
    EXPECT_EQ(0, mode.IsGameRunning()) << "5 s after: not scanned";
    while (GetTickCount() - first < 10300)
        Sleep(100);
    EXPECT_EQ(1, mode.IsGameRunning()) << "the first scan 10 s after the first call";
    EXPECT_EQ(0, mode.IsGameRunning()) << "and again throttled";
}

} // namespace
