// The game list: names between commas, compared without extension and case.
#include "onlineinstaller/CGameMode.h"

#include <gtest/gtest.h>

#include <windows.h>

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

// This test process stands in for a game: it is named in the list and loads d3d9.dll.
TEST(GameMode, ARunningListedProcessWithD3d9IsAGameAndScansAreThrottled)
{
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring name = path;
    name = name.substr(name.find_last_of(L"\\/") + 1);
    name = name.substr(0, name.rfind(L'.'));
    CGameMode mode;
    mode.SetList((L"," + name + L",").c_str());
    ASSERT_EQ(nullptr, GetModuleHandleW(L"d3d9.dll"));
    EXPECT_EQ(0, mode.Scan()) << "listed, but no graphics module";
    mode.SetList(L",somegame,");
    HMODULE d3d9 = LoadLibraryW(L"d3d9.dll");
    ASSERT_NE(nullptr, d3d9) << "d3d9.dll loads under Wine";
    EXPECT_EQ(0, mode.Scan()) << "graphics module, but not listed";
    mode.SetList((L"," + name + L",").c_str());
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
    FreeLibrary(d3d9);
}

} // namespace
