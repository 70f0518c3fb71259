// The socket base: creation rules, the helper windows and their socket table, stale events,
// connects by name and accepted sockets.
#include "NetTestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace nettest;

namespace {

// Runs the network thread around each test. TearDown waits for it to end, so the next test can
// start it again.
class SocketBase : public testing::Test
{
protected:
    void SetUp() override
    {
        StartWinsock();
        ASSERT_EQ(1, g_AsyncNetwork.Start());
    }
    void TearDown() override
    {
        g_AsyncNetwork.Stop();
        g_AsyncNetwork.WaitStopped();
    }
};

// Connects by host text when a resolve request is posted.
class NamedConnect : public ProbeSocket
{
public:
    // Runs on the network thread. Each wide character is cut to one byte, which is enough for the
    // ASCII hosts used here.
    void OnPostedResolve(const wchar_t* host) override
    {
        std::string narrow(host, host + wcslen(host));
        result = Connect(narrow.c_str(), port);
        // Read straight after Connect, before another Winsock call can change it.
        error = WSAGetLastError();
        // Stored last, so a test that sees it true can rely on result and error.
        resolved = true;
    }
    uint16_t port = 0;
    std::atomic<int> result{-1};
    std::atomic<int> error{0};
    std::atomic<bool> resolved{false};
};

// Accepts into a socket of its own and selects that socket's events.
class Listener : public ProbeSocket
{
public:
    void OnAccept(int error) override
    {
        ProbeSocket::OnAccept(error);
        sockaddr_in from = {};
        int length = sizeof from;
        if (Accept(accepted, reinterpret_cast<sockaddr*>(&from), &length)) {
            // The accepted socket does not go through CreateSocket, so its events must be selected
            // and its entry in the live set made by hand.
            accepted.AsyncSelect(FD_READ | FD_CLOSE);
            g_AsyncNetwork.InsertLive(&accepted);
        }
    }
    ProbeSocket accepted;
};

} // namespace

// A failed create must not disturb anything: a second one keeps the handle and slot in place, and
// one that cannot bind leaves neither.
TEST_F(SocketBase, SecondCreateFailsAndLeavesTheSocketAsItWas)
{
    ProbeSocket socket;
    ASSERT_EQ(1, g_AsyncNetwork.CreateSocket(&socket, 0, SOCK_STREAM, 63, nullptr));
    SOCKET handle = socket.GetSocketHandle();
    int slot = socket.GetSlot();
    EXPECT_EQ(0, g_AsyncNetwork.CreateSocket(&socket, 0, SOCK_STREAM, 63, nullptr));
    EXPECT_EQ(WSAEALREADY, socket.GetLastError());
    EXPECT_EQ(handle, socket.GetSocketHandle());
    EXPECT_EQ(slot, socket.GetSlot());

    // Port 0 without a bind address: not bound (an outgoing TCP socket).
    sockaddr_in local = {};
    int length = sizeof local;
    int named = getsockname(socket.GetSocketHandle(), reinterpret_cast<sockaddr*>(&local), &length);
    // Winsock may refuse getsockname on an unbound socket, or report port 0; both show that
    // nothing was bound.
    EXPECT_TRUE(named != 0 || local.sin_port == 0);

    ProbeSocket bound;
    uint16_t port = FreeUdpPort();
    ASSERT_EQ(1, g_AsyncNetwork.CreateSocket(&bound, port, SOCK_DGRAM, FD_READ, nullptr));
    length = sizeof local;
    ASSERT_EQ(0, getsockname(bound.GetSocketHandle(), reinterpret_cast<sockaddr*>(&local), &length));
    EXPECT_EQ(port, ntohs(local.sin_port));
    // 300 does not fit in an address byte, so the text is rejected as an argument.
    EXPECT_EQ(-1, bound.SendTo("x", 1, 9, "127.0.0.300"));
    EXPECT_EQ(WSAEINVAL, WSAGetLastError());

    // Binding a port in use fails and leaves no handle.
    ProbeSocket clash;
    // The port argument is 0 here; the port in use comes from the bind address.
    sockaddr_in same = Loopback(port);
    EXPECT_EQ(0, g_AsyncNetwork.CreateSocket(&clash, 0, SOCK_DGRAM, FD_READ, &same));
    EXPECT_EQ(WSAEADDRINUSE, clash.GetLastError());
    EXPECT_EQ(INVALID_SOCKET, clash.GetSocketHandle());
    EXPECT_EQ(-1, clash.GetSlot());
    g_AsyncNetwork.CloseSocket(&socket);
    g_AsyncNetwork.CloseSocket(&bound);
}

// The message number carries the slot and wParam the handle, and an event counts only if both fit.
// Otherwise a late message could reach a new socket that has taken over the slot.
TEST_F(SocketBase, EventsForAnotherHandleInTheSlotAreIgnored)
{
    ProbeSocket socket;
    ASSERT_EQ(1, g_AsyncNetwork.CreateSocket(&socket, 0, SOCK_DGRAM, FD_READ, nullptr));
    HWND helper = socket.GetHelperWindow();
    ASSERT_NE(nullptr, helper);
    EXPECT_EQ(g_AsyncNetwork.GetThreadId(), GetWindowThreadProcessId(helper, nullptr));
    UINT message = AsyncSocket::kSocketMessageBase + static_cast<UINT>(socket.GetSlot());
    WPARAM stale = static_cast<WPARAM>(socket.GetSocketHandle()) + 4;
    PostMessageW(helper, message, stale, WSAMAKESELECTREPLY(FD_CLOSE, 0));
    PostMessageW(helper, message, static_cast<WPARAM>(INVALID_SOCKET), WSAMAKESELECTREPLY(FD_CLOSE, 0));
    // The right handle, but the message number of the next slot.
    PostMessageW(helper, message + 1, static_cast<WPARAM>(socket.GetSocketHandle()), WSAMAKESELECTREPLY(FD_CLOSE, 0));
    // The only message that fits. Posted last, it is handled after the three others, and its error
    // 10054 identifies it in the recorded events.
    PostMessageW(helper, message, static_cast<WPARAM>(socket.GetSocketHandle()), WSAMAKESELECTREPLY(FD_CLOSE, 10054));
    ASSERT_TRUE(socket.WaitEvent(FD_CLOSE));
    Sleep(50);
    std::vector<Event> events = socket.Events();
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(10054, events[0].error);
    g_AsyncNetwork.CloseSocket(&socket);
}

// Both kinds of connect report WSAEWOULDBLOCK and finish with FD_CONNECT; the result tells them
// apart, 0 for a dotted address and 1 for a name still being looked up. The last host has a label
// of 64 characters, over the DNS limit of 63, so it cannot resolve.
TEST_F(SocketBase, ConnectByHostText)
{
    EchoServer server;
    struct Case
    {
        std::string host;
        bool immediate;  // a dotted text connects without a lookup
        bool connects;
    } cases[] = {
        {"127.0.0.1", true, true},
        {"localhost", false, true},
        {std::string(64, 'q') + ".example", false, false},
    };
    for (const Case& c : cases) {
        NamedConnect socket;
        socket.port = server.Port();
        ASSERT_EQ(1, g_AsyncNetwork.CreateSocket(&socket, 0, SOCK_STREAM, 63, nullptr));
        std::wstring wide(c.host.begin(), c.host.end());
        g_AsyncNetwork.PostResolve(&socket, wide.c_str());
        ASSERT_TRUE(WaitUntil([&] { return socket.resolved.load(); })) << c.host;
        EXPECT_EQ(c.immediate ? 0 : 1, socket.result.load()) << c.host;
        EXPECT_EQ(WSAEWOULDBLOCK, socket.error.load()) << c.host;
        ASSERT_TRUE(socket.WaitEvent(FD_CONNECT, 10000)) << c.host;
        std::vector<Event> events = socket.Events();
        if (c.connects)
            EXPECT_EQ(0, events[0].error) << c.host;
        else
            EXPECT_NE(0, events[0].error) << c.host;
        g_AsyncNetwork.CloseSocket(&socket);
    }
}

TEST_F(SocketBase, AcceptedSocketTakesItsOwnSlotAndEvents)
{
    Listener listener;
    uint16_t port = FreeUdpPort();
    sockaddr_in address = Loopback(port);
    ASSERT_EQ(1, g_AsyncNetwork.CreateSocket(&listener, 0, SOCK_STREAM, FD_ACCEPT, &address));
    ASSERT_EQ(1, listener.Listen(5));
    SOCKET client = socket(AF_INET, SOCK_STREAM, 0);
    // The system completes this connect from the listen backlog, so it does not wait for Accept.
    ASSERT_EQ(0, connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address));
    ASSERT_TRUE(listener.WaitEvent(FD_ACCEPT));
    // The accept event can be seen before OnAccept has filled accepted, so the handle is waited
    // for separately.
    ASSERT_TRUE(WaitUntil([&] { return listener.accepted.GetSocketHandle() != INVALID_SOCKET; }));
    EXPECT_NE(listener.GetSlot(), listener.accepted.GetSlot());
    EXPECT_GE(listener.accepted.GetSlot(), 0);
    send(client, "hello", 5, 0);
    ASSERT_TRUE(listener.accepted.WaitReceived(5));
    EXPECT_EQ("hello", listener.accepted.Received());
    closesocket(client);
    ASSERT_TRUE(listener.accepted.WaitEvent(FD_CLOSE));
    // accepted is a member of listener, so it has to leave the network thread before listener goes
    // out of scope.
    g_AsyncNetwork.CloseSocket(&listener.accepted);
    g_AsyncNetwork.CloseSocket(&listener);
}

// Sockets are created directly on the test thread, without the network thread, so their helper
// window belongs to this thread. The table grows while some entries are still free: 502 sockets
// fit in 512, and the next one raises it to 1024.
TEST(SocketTable, GrowsBy512BeforeItFillsAndTheLastSocketTakesTheWindow)
{
    StartWinsock();
    // Counts are compared with this value, as other threads may have helper windows too.
    int windowsBefore = AsyncSocket::HelperWindowCount();
    std::vector<std::unique_ptr<ProbeSocket>> sockets;
    for (int i = 0; i < 502; ++i) {
        sockets.emplace_back(new ProbeSocket);
        ASSERT_EQ(1, sockets.back()->Create(0, SOCK_DGRAM, FD_READ, nullptr)) << i;
    }
    EXPECT_EQ(512, AsyncSocket::HelperTableCapacity());
    EXPECT_EQ(windowsBefore + 1, AsyncSocket::HelperWindowCount());
    HWND helper = sockets[0]->GetHelperWindow();
    EXPECT_EQ(GetCurrentThreadId(), GetWindowThreadProcessId(helper, nullptr)) << "this thread's own helper";
    sockets.emplace_back(new ProbeSocket);
    ASSERT_EQ(1, sockets.back()->Create(0, SOCK_DGRAM, FD_READ, nullptr));
    EXPECT_EQ(1024, AsyncSocket::HelperTableCapacity());
    // Slots 0 to 501 are taken, so the 503rd socket gets 502: growing the table does not renumber
    // it.
    EXPECT_EQ(502, sockets.back()->GetSlot());

    // A close frees the slot; a socket created later gets its events through its own slot.
    sockets[7]->Close();
    EXPECT_EQ(-1, sockets[7]->GetSlot());
    ProbeSocket reused;
    uint16_t port = FreeUdpPort();
    sockaddr_in address = Loopback(port);
    ASSERT_EQ(1, reused.Create(0, SOCK_DGRAM, FD_READ, &address));
    SOCKET sender = socket(AF_INET, SOCK_DGRAM, 0);
    sendto(sender, "ping", 4, 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // The helper window is owned by this thread, so the event arrives only if messages are
    // dispatched here during the wait.
    EXPECT_TRUE(WaitUntil([&] { return reused.Datagrams().size() == 1; }));
    closesocket(sender);
    // Close gives back the slot but not the share in the helper window, which reused keeps until
    // DetachHelper.
    reused.Close();

    sockets.clear();
    EXPECT_EQ(windowsBefore + 1, AsyncSocket::HelperWindowCount()) << "the last socket still holds it";
    // The other sockets are destroyed by now, so this drops the last user and the window goes with
    // it.
    reused.DetachHelper();
    EXPECT_EQ(windowsBefore, AsyncSocket::HelperWindowCount());
    EXPECT_FALSE(IsWindow(helper));
}
