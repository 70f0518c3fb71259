// The firewall exception through the firewall's objects (here an in-memory fake): added at
// start, gone after the exit, and an entry the user had before left as it was.
#include "FakeFirewall.h"

#include "onlineinstaller/FirewallException.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <objbase.h>

namespace {

std::wstring OwnPathLower()
{
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring s = path;
    for (wchar_t& c : s)
        c = towlower(c);
    return s;
}

TEST(FirewallException, AddedAtStartGoneAfterExit)
{
    FakeFirewall fw;
    EXPECT_EQ(1, AddFirewallException());
    ASSERT_EQ(1u, fw.entries.count(OwnPathLower()));
    const FakeFirewallEntry& e = fw.entries[OwnPathLower()];
    EXPECT_EQ(L"Kyv安全中心", e.name) << "string 128";
    EXPECT_EQ(0, e.scope);
    EXPECT_EQ(2, e.ipVersion);
    EXPECT_TRUE(e.enabled);
    // a second start-up without an exit changes nothing
    EXPECT_EQ(1, AddFirewallException());
    EXPECT_EQ(1, fw.adds);
    EXPECT_EQ(1, RemoveFirewallException());
    EXPECT_TRUE(fw.entries.empty());
    EXPECT_EQ(0, RemoveFirewallException()) << "once only";
    EXPECT_EQ(1, fw.removes);
    EXPECT_EQ(0, fw.liveObjects) << "every object released";
}

TEST(FirewallException, EntryOfTheUserIsLeftAsItWas)
{
    FakeFirewall fw;
    // already authorised: nothing added, nothing removed
    fw.entries[OwnPathLower()] = FakeFirewallEntry{L"mine", L"", 0, 2, true};
    EXPECT_EQ(1, AddFirewallException());
    EXPECT_EQ(0, fw.adds);
    EXPECT_EQ(0, RemoveFirewallException());
    ASSERT_EQ(1u, fw.entries.count(OwnPathLower()));
    EXPECT_EQ(L"mine", fw.entries[OwnPathLower()].name);

    // disabled, for some addresses only: replaced while the installer runs, put back after
    fw.entries[OwnPathLower()] = FakeFirewallEntry{L"user rule", L"10.0.0.0/255.0.0.0", 2, 1, false};
    EXPECT_EQ(1, AddFirewallException());
    FakeFirewallEntry during = fw.entries[OwnPathLower()];
    EXPECT_TRUE(during.enabled);
    EXPECT_EQ(0, during.scope);
    EXPECT_EQ(2, during.ipVersion);
    EXPECT_EQ(1, RemoveFirewallException());
    FakeFirewallEntry after = fw.entries[OwnPathLower()];
    EXPECT_EQ(L"user rule", after.name);
    EXPECT_FALSE(after.enabled);
    EXPECT_EQ(L"10.0.0.0/255.0.0.0", after.remote);
    EXPECT_EQ(2, after.scope);
    EXPECT_EQ(1, after.ipVersion);
    EXPECT_EQ(0, fw.liveObjects);
}

TEST(FirewallException, RemovalByPathWhateverTheName)
{
    FakeFirewall fw;
    fw.entries[L"c:\\x\\kyvinst.exe"] = FakeFirewallEntry{L"other name", L"", 0, 2, false};
    EXPECT_EQ(1, UnauthorizeApplication(L"C:\\x\\KyvInst.exe", L"Kyv安全中心"));
    EXPECT_TRUE(fw.entries.empty());
    EXPECT_EQ(0, UnauthorizeApplication(L"C:\\x\\KyvInst.exe", L"Kyv安全中心")) << "nothing to remove";
}

TEST(FirewallException, UnavailableFirewallAnswersZero)
{
    FakeFirewall fw;
    fw.unavailable = true;
    EXPECT_EQ(0, AddFirewallException());
    EXPECT_EQ(0, RemoveFirewallException());
    EXPECT_EQ(0, AuthorizeApplication(L"C:\\a.exe", L"a"));
    EXPECT_EQ(0, UnauthorizeApplication(L"C:\\a.exe", L"a"));
}

// The real objects of this system (Wine's accept Add and Remove and store nothing).
TEST(FirewallException, RealObjectsAnswerWithoutFault)
{
    CoInitialize(nullptr);
    AddFirewallException();
    RemoveFirewallException();
    CoUninitialize();
}

} // namespace
