// The network thread: requests from other threads, the timer list, the live set and the
// connect limiter, over real loopback sockets.
#include "NetTestSupport.h"

#include "p2sp/kernel/KernelMsg.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <thread>
#include <vector>

using namespace nettest;

namespace {

// Copies the text, without a terminator, into a KernelAlloc block. The receiving handler gives it
// back with KernelFree, as HeldConnection::OnPostedSend does, so each post needs a block of its
// own.
char* Block(const std::string& text)
{
    char* data = static_cast<char*>(KernelAlloc(text.size()));
    memcpy(data, text.data(), text.size());
    return data;
}

// The 32-byte request record, as another thread sends it.
struct Request
{
    AsyncSocket* socket;
    // With 4-byte pointers the record is 4 + 7 * 4 = 32 bytes.
    uint32_t raw[7];
};

// Gives each test a freshly started network thread and checks that it is fully gone afterwards, so
// no queue, timer or socket set carries over through a running thread.
class NetworkThread : public testing::Test
{
protected:
    void SetUp() override
    {
        StartWinsock();
        ASSERT_EQ(1, g_AsyncNetwork.Start());
        ASSERT_NE(nullptr, g_AsyncNetwork.GetWindow());
    }
    void TearDown() override
    {
        // Stop only asks the thread to end. The running flag and the window are checked after
        // WaitStopped, when the thread has finished.
        EXPECT_EQ(1, g_AsyncNetwork.Stop());
        EXPECT_EQ(0, g_AsyncNetwork.WaitStopped());
        EXPECT_FALSE(g_AsyncNetwork.IsRunning());
        EXPECT_EQ(nullptr, g_AsyncNetwork.GetWindow());
    }
};

} // namespace

// Uses plain TEST, not the fixture, so no thread runs. A create then fails with 0, while a posted
// send still answers 1, so that answer does not prove delivery.
TEST(NetworkThreadStopped, StopWithoutThreadAndRequestsGoNowhere)
{
    EXPECT_EQ(0, g_AsyncNetwork.Stop());
    EXPECT_EQ(0, g_AsyncNetwork.WaitStopped());
    ProbeSocket socket;
    EXPECT_EQ(0, g_AsyncNetwork.CreateSocket(&socket, 0, SOCK_STREAM, 63, nullptr));
    EXPECT_EQ(1, g_AsyncNetwork.PostSend(&socket, Block("x"), 1, 0));
    EXPECT_EQ(INVALID_SOCKET, socket.GetSocketHandle());
}

TEST(NetworkThreadStopped, ACallPostedWithoutThreadIsDroppedUnrun)
{
    auto token = std::make_shared<int>(0);
    EXPECT_EQ(0, g_AsyncNetwork.PostCall([token] { ++*token; }));
    // The count is back to 1 because the copy of token captured by the dropped call was destroyed
    // with it; a call kept somewhere would leave it at 2.
    EXPECT_EQ(1, token.use_count());
    EXPECT_EQ(0, *token);
}

// Calls from one thread must keep their order, while calls of two posting threads may interleave
// freely. The first call logs 0, the posters log their numbers, and the call posted from inside
// the first one logs -1 last.
TEST_F(NetworkThread, CallsRunInPostingOrderWhileTheThreadIsBusyAndOnesPostedByACallComeBehind)
{
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE finished = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::vector<int> order;  // touched on the network thread only, read after finished
    ASSERT_EQ(1, g_AsyncNetwork.PostCall([&] {
        // Holds the network thread here until both posters have been joined, so all 600 of their
        // calls are already waiting when the nested call is posted.
        WaitForSingleObject(release, 10000);
        order.push_back(0);
        g_AsyncNetwork.PostCall([&] {
            order.push_back(-1);
            SetEvent(finished);
        });
    }));
    // Two threads post while the first call holds the thread: many calls wait at once.
    auto poster = [&order](int first) {
        // One poster uses 1 to 300 and the other 1001 to 1300, so the value alone tells whose call
        // it was.
        for (int i = first; i < first + 300; ++i)
            EXPECT_EQ(1, g_AsyncNetwork.PostCall([&order, i] { order.push_back(i); }));
    };
    std::thread a(poster, 1), b(poster, 1001);
    a.join();
    b.join();
    SetEvent(release);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(finished, 10000));
    // The first call, 2 * 300 posted ones and the nested one make 602.
    ASSERT_EQ(602u, order.size());
    EXPECT_EQ(0, order.front());
    EXPECT_EQ(-1, order.back());
    // Each starts one below its poster's first number, so the next expected value is last + 1. The
    // loop leaves out the first and last entries, checked above.
    int lastA = 0, lastB = 1000;
    for (size_t i = 1; i + 1 < order.size(); ++i) {
        int& last = order[i] < 1000 ? lastA : lastB;
        EXPECT_EQ(last + 1, order[i]) << "at " << i;
        last = order[i];
    }
    CloseHandle(release);
    CloseHandle(finished);
}

// Calls and socket requests must share one order, even though calls may be run in batches: a batch
// must not jump over a request that was posted between two calls.
TEST_F(NetworkThread, CallsPostedWhileTheThreadIsBusyKeepTheirPlaceAroundPostedRequests)
{
    // Being static, it can be used by lambdas that capture nothing, and it must be cleared because
    // it outlives a repeated run of the test.
    static std::vector<std::string> log;  // network thread only, read after done
    log.clear();
    ProbeSocket probe;
    sockaddr_in at = Loopback(FreeUdpPort());
    ASSERT_EQ(1, g_AsyncNetwork.CreateSocket(&probe, 0, SOCK_DGRAM, FD_READ, &at));
    probe.onPostedConnect = [] { log.push_back("connect"); };
    HANDLE entered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_EQ(1, g_AsyncNetwork.PostCall([=] {
        SetEvent(entered);
        WaitForSingleObject(go, 10000);
        log.push_back("busy");
    }));
    // Only once the first call is known to be running do the later posts surely queue up behind
    // it.
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(entered, 10000));
    // While the thread is inside the first call: a call, a request, calls, a request, a call.
    ASSERT_EQ(1, g_AsyncNetwork.PostCall([] { log.push_back("call 1"); }));
    ASSERT_EQ(1, g_AsyncNetwork.PostConnect(&probe, Loopback(9)));
    ASSERT_EQ(1, g_AsyncNetwork.PostCall([] { log.push_back("call 2"); }));
    ASSERT_EQ(1, g_AsyncNetwork.PostCall([] { log.push_back("call 3"); }));
    ASSERT_EQ(1, g_AsyncNetwork.PostConnect(&probe, Loopback(9)));
    ASSERT_EQ(1, g_AsyncNetwork.PostCall([=] {
        log.push_back("call 4");
        SetEvent(done);
    }));
    SetEvent(go);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(done, 10000));
    EXPECT_EQ((std::vector<std::string>{"busy", "call 1", "connect", "call 2", "call 3", "connect", "call 4"}), log);
    // Once the queue is empty again, a call posted from a handler on the thread runs behind it.
    ResetEvent(done);
    // The handler can be replaced from the test thread here: done was set by the last queued item,
    // so no earlier connect request is still to be handled.
    probe.onPostedConnect = [=] {
        log.push_back("connect");
        // Posted from inside a handler, the call must wait until that handler returns, which is
        // why "connect end" is expected before "call 5".
        g_AsyncNetwork.PostCall([=] {
            log.push_back("call 5");
            SetEvent(done);
        });
        log.push_back("connect end");
    };
    ASSERT_EQ(1, g_AsyncNetwork.PostConnect(&probe, Loopback(9)));
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(done, 10000));
    // Compares only the last three entries, as the log still holds the seven from the first part.
    EXPECT_EQ((std::vector<std::string>{"connect", "connect end", "call 5"}),
              std::vector<std::string>(log.end() - 3, log.end()));
    EXPECT_EQ(1, g_AsyncNetwork.CloseSocket(&probe));
    CloseHandle(entered);
    CloseHandle(go);
    CloseHandle(done);
}

// AfterCalls registers a function to run for a socket once the current batch of calls is over.
// Asking twice for one socket must give one run, and closing the socket before the batch ends must
// cancel it.
TEST_F(NetworkThread, AfterCallsRunsOncePerSocketBehindItsBatchAndOnlyForALiveSocket)
{
    static std::vector<std::string> log;  // network thread only
    log.clear();
    ProbeSocket live, gone;
    sockaddr_in a = Loopback(FreeUdpPort()), b = Loopback(FreeUdpPort());
    ASSERT_EQ(1, g_AsyncNetwork.CreateSocket(&live, 0, SOCK_DGRAM, FD_READ, &a));
    ASSERT_EQ(1, g_AsyncNetwork.CreateSocket(&gone, 0, SOCK_DGRAM, FD_READ, &b));
    // A lambda without captures converts to a plain function pointer. It can reach log only
    // because log is static.
    void (*flush)(AsyncSocket*) = [](AsyncSocket*) { log.push_back("flush"); };
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // One batch: the hook is asked for three times (twice for the same socket) and its
    // socket closed in between for the other: one flush, after the batch's last call.
    std::vector<std::function<void()>> calls = {
        [&] { g_AsyncNetwork.AfterCalls(&live, flush); log.push_back("call 1"); },
        [&] { g_AsyncNetwork.AfterCalls(&gone, flush); g_AsyncNetwork.CloseSocket(&gone); },
        [&] { g_AsyncNetwork.AfterCalls(&live, flush); log.push_back("call 3"); },
    };
    // Held back by a first call until all are posted, so that they share one batch.
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Keeps the thread inside this call while the others are posted, so they pile up behind it.
    ASSERT_EQ(1, g_AsyncNetwork.PostCall([go] { WaitForSingleObject(go, 10000); }));
    for (auto& call : calls)
        ASSERT_EQ(1, g_AsyncNetwork.PostCall(call));
    ASSERT_EQ(1, g_AsyncNetwork.PostCall([&] { SetEvent(done); }));
    SetEvent(go);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(done, 10000));
    // done is set by a call of the batch itself, and the flush comes after that batch, so the
    // third entry needs a wait of its own.
    ASSERT_TRUE(WaitUntil([] { return log.size() >= 3; }));
    // Leaves time for an unwanted second flush, or one for the closed socket, to show up in the
    // log.
    Sleep(50);
    // The second call logs nothing itself; a fourth entry would mean that the flush for gone had
    // run or that live was flushed twice.
    EXPECT_EQ((std::vector<std::string>{"call 1", "call 3", "flush"}), log);
    EXPECT_EQ(1, g_AsyncNetwork.CloseSocket(&live));
    CloseHandle(go);
    CloseHandle(done);
}

// Three sockets go through connect, echo and close at the same time, created by the test thread
// but with their handlers run on the network thread.
TEST_F(NetworkThread, SocketsOfAnotherThreadConnectSendReceiveAndClose)
{
    EchoServer server;
    const int kSockets = 3;
    std::unique_ptr<ProbeSocket> sockets[kSockets];
    for (auto& socket : sockets) {
        socket.reset(new ProbeSocket);
        // 63 is the sum of the Winsock event bits FD_READ to FD_CLOSE (1 + 2 + 4 + 8 + 16 + 32),
        // so connect, read and close events are all reported.
        ASSERT_EQ(1, g_AsyncNetwork.CreateSocket(socket.get(), 0, SOCK_STREAM, 63, nullptr));
        EXPECT_NE(INVALID_SOCKET, socket->GetSocketHandle());
        EXPECT_EQ(1, g_AsyncNetwork.PostConnect(socket.get(), Loopback(server.Port())));
    }
    EXPECT_EQ(static_cast<size_t>(kSockets), g_AsyncNetwork.LiveCount());
    // A created socket joins the timer list as well as the live set, without asking for it.
    EXPECT_EQ(static_cast<size_t>(kSockets), g_AsyncNetwork.TimerCount());
    for (int i = 0; i < kSockets; ++i) {
        // Sending waits for the connect event, since the connect was only posted above. The
        // different payloads would expose data delivered to the wrong socket.
        ASSERT_TRUE(sockets[i]->WaitEvent(FD_CONNECT)) << i;
        std::string payload = "payload of socket " + std::to_string(i);
        EXPECT_EQ(1, g_AsyncNetwork.PostSend(sockets[i].get(), Block(payload), static_cast<int>(payload.size()), 7));
    }
    for (int i = 0; i < kSockets; ++i) {
        std::string payload = "payload of socket " + std::to_string(i);
        ASSERT_TRUE(sockets[i]->WaitReceived(payload.size())) << i;
        EXPECT_EQ(payload, sockets[i]->Received());
    }
    server.CloseClients();
    for (auto& socket : sockets) {
        ASSERT_TRUE(socket->WaitEvent(FD_CLOSE));
        for (const Event& e : socket->Events()) {
            EXPECT_EQ(g_AsyncNetwork.GetThreadId(), e.thread) << "event " << e.event;
            EXPECT_EQ(0, e.error) << "event " << e.event;
        }
        // The handle and the event count are checked right after the call with no wait, so
        // CloseSocket has to be finished on the network thread when it returns.
        EXPECT_EQ(1, g_AsyncNetwork.CloseSocket(socket.get()));
        EXPECT_EQ(INVALID_SOCKET, socket->GetSocketHandle());
        EXPECT_EQ(2, socket->CountEvents(FD_CLOSE)) << "the peer's close and the close request";
    }
    EXPECT_EQ(0u, g_AsyncNetwork.LiveCount());

    // A close request for a socket that is not live changes nothing and answers 0.
    Request request = {sockets[0].get(), {}};
    // SendMessageW waits for the window to handle the message, so the answer is the handler's own.
    // The socket object still exists but has left the live set.
    EXPECT_EQ(0, SendMessageW(g_AsyncNetwork.GetWindow(), AsyncNetwork::kMsgClose, reinterpret_cast<WPARAM>(&request), 0));
    EXPECT_EQ(2, sockets[0]->CountEvents(FD_CLOSE));
}

// Winsock posts the next FD_READ only after a receive call. A receive that returns 0 bytes for an
// empty datagram must not be taken for a close or stop further reading.
TEST_F(NetworkThread, EmptyDatagramsDoNotDeafenASocket)
{
    uint16_t port = FreeUdpPort();
    ProbeSocket socket;
    sockaddr_in bindAddress = Loopback(port);
    ASSERT_EQ(1, g_AsyncNetwork.CreateSocket(&socket, 0, SOCK_DGRAM, FD_READ, &bindAddress));

    SOCKET sender = ::socket(AF_INET, SOCK_DGRAM, 0);
    sendto(sender, "", 0, 0, reinterpret_cast<sockaddr*>(&bindAddress), sizeof bindAddress);
    // Lets the first empty datagram be handled alone, before more data is waiting behind it.
    Sleep(100);
    sendto(sender, "abc", 3, 0, reinterpret_cast<sockaddr*>(&bindAddress), sizeof bindAddress);
    sendto(sender, "", 0, 0, reinterpret_cast<sockaddr*>(&bindAddress), sizeof bindAddress);
    sendto(sender, "", 0, 0, reinterpret_cast<sockaddr*>(&bindAddress), sizeof bindAddress);
    sendto(sender, "defg", 4, 0, reinterpret_cast<sockaddr*>(&bindAddress), sizeof bindAddress);
    EXPECT_TRUE(WaitUntil([&] { return socket.Datagrams().size() >= 2; }));
    std::vector<std::string> got = socket.Datagrams();
    // Five datagrams were sent but just the two with content are recorded, in sending order.
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ("abc", got[0]);
    EXPECT_EQ("defg", got[1]);

    // An empty datagram alone, and a datagram long after it.
    sendto(sender, "", 0, 0, reinterpret_cast<sockaddr*>(&bindAddress), sizeof bindAddress);
    Sleep(200);
    sendto(sender, "late", 4, 0, reinterpret_cast<sockaddr*>(&bindAddress), sizeof bindAddress);
    EXPECT_TRUE(WaitUntil([&] { return socket.Datagrams().size() >= 3; }));
    ASSERT_EQ(3u, socket.Datagrams().size());
    EXPECT_EQ("late", socket.Datagrams()[2]);
    closesocket(sender);
    g_AsyncNetwork.CloseSocket(&socket);
}

TEST_F(NetworkThread, PostedRequestsReachOnlyTheLiveSocketTheyWereMeantFor)
{
    // Everything below runs inside one handler on the network thread, so the posted requests
    // are handled only after the socket they name was closed (and, for one, rebuilt).
    alignas(ProbeSocket) static unsigned char storage[sizeof(ProbeSocket)];
    ProbeSocket blocker;
    ASSERT_EQ(1, g_AsyncNetwork.CreateSocket(&blocker, 0, SOCK_STREAM, 63, nullptr));
    ProbeSocket closedOnly;
    ASSERT_EQ(1, g_AsyncNetwork.CreateSocket(&closedOnly, 0, SOCK_STREAM, 63, nullptr));
    ProbeSocket* first = new (storage) ProbeSocket;
    ASSERT_EQ(1, g_AsyncNetwork.CreateSocket(first, 0, SOCK_DGRAM, 63, nullptr));
    ProbeSocket* second = nullptr;
    std::atomic<bool> done{false};
    blocker.onPostedConnect = [&] {
        // Posted while the socket is live but handled after the handler has returned, by which
        // time the socket is closed.
        g_AsyncNetwork.PostSend(&closedOnly, Block("late"), 4, 0);
        g_AsyncNetwork.CloseSocket(&closedOnly);

        sockaddr_in to = Loopback(9);
        g_AsyncNetwork.PostSend(first, Block("stale"), 5, 0);
        g_AsyncNetwork.PostSendTo(first, Block("stale"), 5, &to, 0);
        g_AsyncNetwork.PostConnect(first, to);
        g_AsyncNetwork.CloseSocket(first);
        first->~ProbeSocket();
        // A new socket now lives at the address that the three stale requests name. They must be
        // dropped although the pointer again belongs to a live socket.
        second = new (storage) ProbeSocket;
        g_AsyncNetwork.CreateSocket(second, 0, SOCK_DGRAM, 63, nullptr);
        // Set last: once the test thread sees it, the write to second is visible too.
        done = true;
    };
    g_AsyncNetwork.PostConnect(&blocker, Loopback(9));
    ASSERT_TRUE(WaitUntil([&] { return done.load(); }));
    // A request posted now is handled after the stale ones.
    sockaddr_in to = Loopback(9);
    g_AsyncNetwork.PostSendTo(second, Block("fresh"), 5, &to, 0);
    // Requests are handled in posting order, so the arrival of the fresh one shows that the stale
    // ones have already been dealt with.
    ASSERT_TRUE(WaitUntil([&] { return second->postedSendTos.load() == 1; }));
    Sleep(50);
    EXPECT_EQ(static_cast<void*>(storage), static_cast<void*>(second));
    EXPECT_EQ(0, second->postedSends.load());
    // A stale send-to that got through would make this 2.
    EXPECT_EQ(1, second->postedSendTos.load());
    EXPECT_EQ(0, second->postedConnects.load());
    EXPECT_EQ(0, closedOnly.postedSends.load());
    g_AsyncNetwork.CloseSocket(second);
    g_AsyncNetwork.CloseSocket(&blocker);
    // Placement new needs an explicit destructor call, made after CloseSocket so that the network
    // thread no longer uses the object.
    second->~ProbeSocket();
}

// The timer list and the live set are separate: a socket can stop being ticked and stay live,
// whereas closing it ends both.
TEST_F(NetworkThread, TimerTicksUntilTheSocketAsksToLeave)
{
    ProbeSocket steady, leaving;
    leaving.timerDropAfter = 3;
    ASSERT_EQ(1, g_AsyncNetwork.CreateSocket(&steady, 0, SOCK_DGRAM, 63, nullptr));
    ASSERT_EQ(1, g_AsyncNetwork.CreateSocket(&leaving, 0, SOCK_DGRAM, 63, nullptr));
    // Twenty ticks of steady give leaving many chances for a fourth tick, which must not come.
    ASSERT_TRUE(WaitUntil([&] { return steady.timerCalls.load() >= 20; }));
    EXPECT_EQ(3, leaving.timerCalls.load());
    EXPECT_EQ(2u, g_AsyncNetwork.LiveCount()) << "leaving the timer list keeps the socket live";
    EXPECT_EQ(1u, g_AsyncNetwork.TimerCount());
    g_AsyncNetwork.CloseSocket(&steady);
    // Read after CloseSocket has returned, so any later increase would be a tick on a closed
    // socket.
    int calls = steady.timerCalls.load();
    Sleep(60);
    EXPECT_EQ(calls, steady.timerCalls.load()) << "a closed socket is not ticked";
    g_AsyncNetwork.CloseSocket(&leaving);
}

namespace {

// An outgoing connection under the connect limiter. It stays "connecting" after its TCP
// connect completed until the test releases it with a posted send.
class HeldConnection : public ProbeSocket, public PendingConnect
{
public:
    // Joins the limiter's list while still neither queued nor connecting, then either starts or
    // waits there. Queued connections are started later by the limiter through StartConnect.
    void OnPostedConnect(const sockaddr_in& address) override
    {
        target_ = address;
        g_AsyncNetwork.AddPendingConnect(this);
        if (g_AsyncNetwork.IsConnectLimitReached())
            SetConnectState(kQueued);
        else
            StartConnect();
    }
    // Serves as the test's release signal: the payload is freed unread, the connection leaves the
    // list, and a pump is requested now that a place is free.
    void OnPostedSend(char* data, int, uint32_t) override
    {
        KernelFree(data);
        SetConnectState(kDone);
        g_AsyncNetwork.RemovePendingConnect(this);
        g_AsyncNetwork.PumpConnects();
    }
    void StartConnect() override
    {
        // The state changes before Connect is called, so the limiter sees this connection as
        // connecting from the start.
        SetConnectState(kConnecting);
        started = GetTickCount();
        Connect(reinterpret_cast<const sockaddr*>(&target_), sizeof target_);
    }
    void SetConnectState(int state) override { state_ = state; }
    bool IsQueued() const override { return state_ == kQueued; }
    bool IsConnecting() const override { return state_ == kConnecting; }
    // Leaves the limiter's list before the base closes the socket, so no pump can start a closed
    // one. The handle check makes a repeated close skip this step.
    void Close() override
    {
        if (GetSocketHandle() != INVALID_SOCKET) {
            g_AsyncNetwork.RemovePendingConnect(this);
            SetConnectState(kClosed);
        }
        ProbeSocket::Close();
    }

    std::atomic<int> state_{kInitial};
    // Tick count of the start; 0 means not started yet, which is what the test waits on.
    std::atomic<DWORD> started{0};

private:
    // Kept because a queued connection starts long after the posted address has gone.
    sockaddr_in target_ = {};
};

} // namespace

// Ten connects are posted: eight start, two are queued. Freeing two places then shows both rules
// apart: the ninth waits for a place, the tenth for the interval.
TEST_F(NetworkThread, EightConnectsAtOnceAndQueuedOnesStartAtMostEvery500ms)
{
    EchoServer server(false);
    const int kCount = 10;
    std::unique_ptr<HeldConnection> connections[kCount];
    for (auto& c : connections) {
        c.reset(new HeldConnection);
        ASSERT_EQ(1, g_AsyncNetwork.CreateSocket(c.get(), 0, SOCK_STREAM, 63, nullptr));
    }
    for (auto& c : connections)
        g_AsyncNetwork.PostConnect(c.get(), Loopback(server.Port()));
    auto connecting = [&] {
        int n = 0;
        for (auto& c : connections)
            n += c->state_ == PendingConnect::kConnecting;
        return n;
    };
    ASSERT_TRUE(WaitUntil([&] { return connecting() == 8; }));
    // Requests are handled in posting order, so the first eight hold the places and numbers 8 and
    // 9 are queued.
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(PendingConnect::kConnecting, connections[i]->state_.load()) << i;
    EXPECT_TRUE(WaitUntil([&] { return server.Accepted() == 8; }));
    // Pumps keep finding eight connecting: the queued two wait.
    Sleep(700);
    EXPECT_EQ(PendingConnect::kQueued, connections[8]->state_.load());
    EXPECT_EQ(PendingConnect::kQueued, connections[9]->state_.load());
    EXPECT_EQ(8, connecting());

    DWORD released = GetTickCount();
    g_AsyncNetwork.PostSend(connections[0].get(), Block("done"), 4, 0);
    ASSERT_TRUE(WaitUntil([&] { return connections[8]->started.load() != 0; }, 3000));
    DWORD ninth = connections[8]->started;
    // Frees a second place just after the ninth has started. From here a free place no longer
    // holds the tenth back, only the 500 ms spacing does.
    g_AsyncNetwork.PostSend(connections[1].get(), Block("done"), 4, 0);
    // The difference is unsigned; the cast makes a start before the release show as negative
    // instead of as a huge number.
    EXPECT_GE(static_cast<int>(ninth - released), 0);
    // The next pump (every 500 ms) starts it; room for a loaded machine that runs a pump late.
    EXPECT_LE(ninth - released, 1500u) << "a pump soon after the slot freed starts the ninth";
    EXPECT_EQ(PendingConnect::kQueued, connections[9]->state_.load());
    EXPECT_LE(connecting(), 8);

    ASSERT_TRUE(WaitUntil([&] { return connections[9]->started.load() != 0; }, 3000));
    DWORD tenth = connections[9]->started;
    // GetTickCount moves in steps of roughly 10 to 16 ms, so a real gap of 500 ms can read
    // slightly shorter.
    EXPECT_GE(tenth - ninth, 490u) << "queued connects start at most every 500 ms";
    EXPECT_LE(tenth - ninth, 2500u);
    EXPECT_TRUE(WaitUntil([&] { return server.Accepted() == 10; }));
    for (auto& c : connections)
        g_AsyncNetwork.CloseSocket(c.get());
    // Close moves each connection to kClosed, so none may be left counted as connecting.
    EXPECT_EQ(0, connecting());
}
