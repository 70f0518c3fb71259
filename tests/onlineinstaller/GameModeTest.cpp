// The game list: names between commas, compared without extension and case.
#include "onlineinstaller/CGameMode.h"

#include <gtest/gtest.h>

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

} // namespace
