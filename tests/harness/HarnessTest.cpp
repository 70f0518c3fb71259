// The test environment itself: the users' code page, a display for windows, loopback sockets.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

// Three independent checks make a broken setup fail here under its own name. The first reads the
// process's ANSI code page, which narrow Win32 calls convert with.
TEST(Harness, AnsiCodePageIs936)
{
    EXPECT_EQ(936u, GetACP());
}

TEST(Harness, VisibleWindowCanBeCreated)
{
    HWND wnd = CreateWindowExW(0, L"STATIC", L"harness", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100,
                               nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(nullptr, wnd);
    ShowWindow(wnd, SW_SHOW);
    EXPECT_TRUE(IsWindowVisible(wnd));
    DestroyWindow(wnd);
}

TEST(Harness, LoopbackTcpWorks)
{
    WSADATA wsa;
    ASSERT_EQ(0, WSAStartup(MAKEWORD(2, 2), &wsa));
    SOCKET ls = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // sin_port stays 0 from the zeroed struct, so bind picks a free port, and getsockname reads it
    // back for connect.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a));
    ASSERT_EQ(0, listen(ls, 1));
    int len = sizeof a;
    getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);
    SOCKET c = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_EQ(0, connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a));
    // The listen backlog lets connect finish before accept is called, so one thread can play both
    // sides.
    SOCKET s = accept(ls, nullptr, nullptr);
    ASSERT_NE(INVALID_SOCKET, s);
    ASSERT_EQ(3, send(c, "abc", 3, 0));
    char buf[4] = {};
    EXPECT_EQ(3, recv(s, buf, 3, 0));
    EXPECT_STREQ("abc", buf);
    closesocket(s);
    closesocket(c);
    closesocket(ls);
    WSACleanup();
}
