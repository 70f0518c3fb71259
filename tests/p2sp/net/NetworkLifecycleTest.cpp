// The engine's Init starts the network thread and its window; Uninit leaves no thread, no
// window and no window class of the network layer behind.
#include "NetTestSupport.h"

#include "p2sp/kernel/P2SPApi.h"

#include <gtest/gtest.h>

#include <tlhelp32.h>

#include <memory>
#include <set>
#include <string>

using namespace nettest;

namespace {

std::set<DWORD> Threads()
{
    std::set<DWORD> threads;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return threads;
    THREADENTRY32 entry = {};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        if (entry.th32OwnerProcessID == GetCurrentProcessId())
            threads.insert(entry.th32ThreadID);
    CloseHandle(snapshot);
    return threads;
}

// Threads of the first set that are still running.
std::string Remaining(const std::set<DWORD>& started)
{
    std::set<DWORD> now = Threads();
    std::string text;
    for (DWORD id : started)
        if (now.count(id))
            text += std::to_string(id) + " ";
    return text;
}

// Windows of a class that belong to this process (the desktop is shared with other tests).
HWND OwnWindow(HWND parent, const wchar_t* className)
{
    for (HWND w = FindWindowExW(parent, nullptr, className, nullptr); w; w = FindWindowExW(parent, w, className, nullptr)) {
        DWORD pid = 0;
        GetWindowThreadProcessId(w, &pid);
        if (pid == GetCurrentProcessId())
            return w;
    }
    return nullptr;
}

bool ClassRegistered(const wchar_t* name)
{
    WNDCLASSEXW info = {};
    info.cbSize = sizeof info;
    return GetClassInfoExW(GetModuleHandleW(nullptr), name, &info) != FALSE;
}

HWND NetworkWindow() { return OwnWindow(nullptr, L"KyvAsyncNetwork"); }
HWND HelperWindow() { return OwnWindow(HWND_MESSAGE, L"KyvAsyncHelper"); }

void Cycle()
{
    ASSERT_EQ(0, Init());
    ProbeSocket socket;
    ASSERT_EQ(1, g_AsyncNetwork.CreateSocket(&socket, 0, SOCK_DGRAM, FD_READ, nullptr));
    g_AsyncNetwork.CloseSocket(&socket);
    EXPECT_EQ(0, Uninit());
}

} // namespace

TEST(NetworkLifecycle, InitStartsTheThreadAndUninitLeavesNothingBehind)
{
    StartWinsock();
    Cycle();  // whatever the system starts once on first use is there before counting
    std::set<DWORD> before = Threads();
    ASSERT_FALSE(before.empty());
    EXPECT_EQ(nullptr, NetworkWindow());

    ASSERT_EQ(0, Init());
    ASSERT_TRUE(g_AsyncNetwork.IsRunning());
    HWND window = NetworkWindow();
    ASSERT_NE(nullptr, window);
    EXPECT_EQ(g_AsyncNetwork.GetThreadId(), GetWindowThreadProcessId(window, nullptr));
    std::set<DWORD> started;
    for (DWORD id : Threads())
        if (!before.count(id))
            started.insert(id);
    EXPECT_EQ(1u, started.count(g_AsyncNetwork.GetThreadId()));

    // One socket is deleted while the thread runs, one only after Uninit.
    std::unique_ptr<ProbeSocket> early(new ProbeSocket), late(new ProbeSocket);
    ASSERT_EQ(1, g_AsyncNetwork.CreateSocket(early.get(), 0, SOCK_DGRAM, FD_READ, nullptr));
    ASSERT_EQ(1, g_AsyncNetwork.CreateSocket(late.get(), 0, SOCK_DGRAM, FD_READ, nullptr));
    HWND helper = HelperWindow();
    ASSERT_NE(nullptr, helper);
    EXPECT_EQ(g_AsyncNetwork.GetThreadId(), GetWindowThreadProcessId(helper, nullptr));
    g_AsyncNetwork.CloseSocket(early.get());
    g_AsyncNetwork.CloseSocket(late.get());
    early.reset();

    EXPECT_EQ(0, Uninit());
    EXPECT_FALSE(g_AsyncNetwork.IsRunning());
    EXPECT_TRUE(WaitUntil([&] { return Remaining(started).empty(); }, 3000)) << "still running: " << Remaining(started);
    EXPECT_EQ(nullptr, NetworkWindow());
    EXPECT_FALSE(IsWindow(window));
    late.reset();
    EXPECT_EQ(nullptr, HelperWindow());
    EXPECT_FALSE(IsWindow(helper));
    EXPECT_FALSE(ClassRegistered(L"KyvAsyncNetwork"));
    EXPECT_FALSE(ClassRegistered(L"KyvAsyncHelper"));
    EXPECT_EQ(0, AsyncSocket::HelperWindowCount());

    // A second Uninit does no harm; the engine starts again.
    EXPECT_EQ(0, Uninit());
    Cycle();
    EXPECT_TRUE(WaitUntil([&] { return Remaining(started).empty(); }, 3000));
}
