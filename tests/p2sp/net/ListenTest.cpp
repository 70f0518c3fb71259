// The engine's listeners over real loopback sockets on the network thread: the shared UDP port
// and its fallbacks, its datagram paths, the TCP port choice and accepted connections. Rows on
// fixed ports (10000 + the LAN octet) run only inside a network namespace of their own.
#include "NetTestSupport.h"

#include "p2sp/kernel/EngineHelpers.h"
#include "p2sp/kernel/EngineLog.h"
#include "p2sp/kernel/KernelBlocks.h"
#include "p2sp/kernel/TuningOptions.h"
#include "p2sp/net/ListenManager.h"
#include "p2sp/net/NatType.h"
#include "p2sp/net/UdpListenSocket.h"
#include "p2sp/net/UdpSink.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

using namespace nettest;

namespace {

// The listeners live on the network thread, so tests hand their calls to it through OnNetwork and
// then check return values, the sink's records, the hooks and the log. ListenTest starts that
// thread and a fresh log before each test; afterwards it stops the listener, then the thread, and
// restores the globals that tests overwrite. HeldPorts occupies ports to force bind errors, and
// RecordingSink keeps what the UDP socket delivers. Tests on fixed ports skip unless KYV_NETNS is
// set, whatever its value.
bool InNamespace() { return std::getenv("KYV_NETNS") != nullptr; }

// Runs fn on the network thread and waits for it (bounded).
void OnNetwork(std::function<void()> fn)
{
    std::atomic<bool> done{false};
    // A failed assertion here leaves only this helper, not the test that called it.
    ASSERT_EQ(1, g_AsyncNetwork.PostCall([&] {
        fn();
        // Set after fn returns, so whatever fn wrote to the caller's variables is visible once the
        // wait sees it.
        done = true;
    }));
    ASSERT_TRUE(WaitUntil([&] { return done.load(); }, 10000));
}

// Sockets of this test holding ports on 127.0.0.1.
class HeldPorts
{
public:
    // Ports are released at the end of the scope, so a HeldPorts declared inside a loop gives each
    // row a fresh start.
    ~HeldPorts()
    {
        for (SOCKET s : sockets_)
            closesocket(s);
    }
    // Returns false when the port cannot be taken. A stream socket must also listen to count as
    // held; a datagram socket only needs the bind.
    bool Hold(int type, uint16_t port)
    {
        SOCKET s = socket(AF_INET, type, 0);
        sockaddr_in address = Loopback(port);
        if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            (type == SOCK_STREAM && listen(s, 1) != 0)) {
            // A socket that failed is closed here, so sockets_ contains only sockets that hold a
            // port.
            closesocket(s);
            return false;
        }
        sockets_.push_back(s);
        return true;
    }

private:
    std::vector<SOCKET> sockets_;
};

// A run of n free consecutive UDP ports, held.
uint16_t HoldUdpRun(HeldPorts& held, int n)
{
    for (int tries = 0; tries < 50; ++tries) {
        uint16_t base = FreeUdpPort();
        // Leaves room above the base, so that base + i cannot wrap past 65535 for the short runs
        // used here.
        if (base > 65000)
            continue;
        bool all = true;
        // Stops at the first port that is taken. The ports gathered up to then stay in held while
        // another base is tried.
        for (int i = 0; i < n && all; ++i)
            all = held.Hold(SOCK_DGRAM, uint16_t(base + i));
        if (all)
            return base;
    }
    // 0 means that no run was found in 50 tries; callers have to check for it.
    return 0;
}

// Binding to port 0 lets the system choose, and getsockname reads the choice back. The port is
// released before the return, so a test that wants it occupied holds it through HeldPorts.
uint16_t FreeTcpPort()
{
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = Loopback(0);
    bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    int length = sizeof address;
    getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    closesocket(s);
    return ntohs(address.sin_port);
}

// The callbacks write under the mutex because the test thread polls the same vectors. The counters
// and flags that are read without it are atomic.
class RecordingSink : public UdpSink
{
public:
    int OnTimer(uint32_t) override
    {
        ++ticks;
        return 0;
    }
    void OnReceive(const char* data, int length, const sockaddr_in& from) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        // An empty datagram would be stored as an empty string, which is how a test can tell that
        // none was delivered.
        datagrams.emplace_back(data, size_t(length));
        senders.push_back(from);
    }
    void OnPosted(char* data, int length, const sockaddr_in& address, uint32_t flags) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        posted.emplace_back(data, size_t(length));
        postedFlags.push_back(flags);
        postedTo.push_back(address);
        postedOnNetwork = GetCurrentThreadId() == g_AsyncNetwork.GetThreadId();
        // The block given to PostSend ends up owned by the sink, which frees it after copying the
        // bytes.
        KernelFree(data);
    }
    std::mutex mutex;
    std::vector<std::string> datagrams, posted;
    std::vector<sockaddr_in> senders, postedTo;
    std::vector<uint32_t> postedFlags;
    std::atomic<int> ticks{0};
    std::atomic<bool> postedOnNetwork{false};
};

class ListenTest : public testing::Test
{
protected:
    void SetUp() override
    {
        StartWinsock();
        ASSERT_EQ(1, g_AsyncNetwork.Start());
        ASSERT_NE(nullptr, g_AsyncNetwork.GetWindow());
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        // The process id keeps test processes running side by side out of each other's log.
        logPath_ = std::wstring(temp) + L"kyv-listentest-" + std::to_wstring(GetCurrentProcessId()) + L".log";
        // Removes a log left by an earlier process with the same id, so that counting starts from
        // nothing.
        DeleteFileW(logPath_.c_str());
        g_EngineLog.Open(logPath_);
        g_EngineLog.SetThreshold(0);
        g_EngineLog.SetEnabled(true);
        savedTcpPort_ = g_Tuning.tcpPort;
        savedNat_ = g_NatType;
        savedLan_ = g_LanIp;
    }
    void TearDown() override
    {
        // The listener is stopped while the network thread still runs, since a call posted after
        // the thread has ended would not be carried out.
        OnNetwork([] { g_ListenManager.Stop(); });
        g_AsyncNetwork.Stop();
        // The thread has to be gone before the log is closed and the hooks are replaced, as its
        // work uses both.
        g_AsyncNetwork.WaitStopped();
        g_EngineLog.SetEnabled(false);
        g_EngineLog.Close();
        DeleteFileW(logPath_.c_str());
        g_Tuning.tcpPort = savedTcpPort_;
        g_NatType = savedNat_;
        g_LanIp = savedLan_;
        // Hooks set by a test capture its local variables by reference, so they must not stay
        // installed for the next one.
        g_ListenManager.GetHooks() = ListenManager::Hooks();
        SetRandomSourceForTest(nullptr);
    }

    // Counts occurrences rather than lines, and overlapping ones too, because the search resumes
    // one character further: "aa" is found twice in "aaa".
    static int Count(const std::string& all, const char* text)
    {
        int count = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
            ++count;
        return count;
    }
    // Lines of the log written since the last call that contain text.
    int CountLogLines(const char* text) { return Count(TakeLog(), text); }
    // The log written since the last call; the log starts empty again.
    std::string TakeLog()
    {
        // The log is closed before it is read, then deleted and opened anew. Taking it therefore
        // uses it up: a test that needs several counts from the same stretch takes the text once
        // and counts in that.
        g_EngineLog.Close();
        std::string all;
        FILE* f = _wfopen(logPath_.c_str(), L"rb");
        if (f) {
            char buffer[4096];
            size_t n;
            while ((n = fread(buffer, 1, sizeof buffer, f)) > 0)
                all.append(buffer, n);
            fclose(f);
        }
        DeleteFileW(logPath_.c_str());
        g_EngineLog.Open(logPath_);
        return all;
    }

    std::wstring logPath_;
    uint32_t savedTcpPort_ = 0, savedLan_ = 0;
    int savedNat_ = 0;
};

} // namespace

TEST_F(ListenTest, SharedUdpPortTakesTheFirstFreeOfFivePorts)
{
    // With 2 ports held, base and base + 1 fail and base + 2 is taken, leaving two errors in the
    // log. With 5 held all the attempts fail, and the port stays 0.
    struct Row
    {
        int held;
        bool ok;
        int errors;
    } rows[] = {{0, true, 0}, {2, true, 2}, {4, true, 4}, {5, false, 5}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.held);
        HeldPorts held;
        uint16_t base = row.held ? HoldUdpRun(held, row.held) : FreeUdpPort();
        ASSERT_NE(0, base);
        UdpListenSocket udp;
        bool ok = false;
        OnNetwork([&] { ok = udp.UdpListening(80, base); });
        EXPECT_EQ(row.ok, ok);
        EXPECT_EQ(row.ok ? base + row.held : 0, udp.GetPort());
        std::string log = TakeLog();
        EXPECT_EQ(row.errors, Count(log, "[UdpListening] Err: 10048"));
        // Together with the count above, this shows that no error other than 10048 (address in
        // use) was logged.
        EXPECT_EQ(row.errors, Count(log, "[UdpListening] Err:"));
        EXPECT_EQ(row.ok ? 1 : 0, Count(log, "[UdpListening] Port"));
        OnNetwork([&] { udp.Close(); });
    }
}

TEST_F(ListenTest, SharedUdpPortDatagramPaths)
{
    // Declared before the socket, so the sink is destroyed after it and is still there for late
    // events.
    RecordingSink sink;
    UdpListenSocket udp;
    udp.SetSink(&sink);
    bool ok = false;
    OnNetwork([&] { ok = udp.UdpListening(80, FreeUdpPort()); });
    ASSERT_TRUE(ok);
    // The first argument of UdpListening is the default destination port, not the port to listen
    // on.
    EXPECT_EQ(80, udp.GetDestinationPort());
    EXPECT_EQ(UdpListenSocket::kNoDestination, udp.GetDestinationIp());

    SOCKET peer = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in peerAddress = Loopback(0);
    bind(peer, reinterpret_cast<sockaddr*>(&peerAddress), sizeof peerAddress);
    int length = sizeof peerAddress;
    getsockname(peer, reinterpret_cast<sockaddr*>(&peerAddress), &length);

    // No destination yet: nothing is sent.
    int sent = -1;
    OnNetwork([&] { sent = udp.Send("abc", 3); });
    EXPECT_EQ(0, sent);

    // In: one datagram with its sender.
    sockaddr_in to = Loopback(udp.GetPort());
    ASSERT_EQ(5, sendto(peer, "hello", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to));
    // Delivery happens on the network thread, so the test polls, taking the lock for each look.
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard<std::mutex> lock(sink.mutex);
        return !sink.datagrams.empty();
    }));
    {
        std::lock_guard<std::mutex> lock(sink.mutex);
        EXPECT_EQ("hello", sink.datagrams[0]);
        EXPECT_EQ(peerAddress.sin_port, sink.senders[0].sin_port);
        EXPECT_EQ(htonl(0x7F000001), sink.senders[0].sin_addr.s_addr);
    }

    // Out: to the default destination, and to any address.
    udp.SetDestination(0x7F000001, ntohs(peerAddress.sin_port));
    OnNetwork([&] { sent = udp.Send("to-default", 10); });
    EXPECT_EQ(10, sent);
    // SendTo takes the port before the address, the reverse of SetDestination.
    OnNetwork([&] { sent = udp.SendTo("direct", 6, ntohs(peerAddress.sin_port), 0x7F000001); });
    EXPECT_EQ(6, sent);
    char buffer[64];
    u_long nonBlocking = 1;
    // Without this, recv would block when a datagram is missing, and the bounded wait around it
    // could not time out.
    ioctlsocket(peer, FIONBIO, &nonBlocking);
    std::vector<std::string> got;
    // The result of the wait is not checked, because the comparison below fails on a missing
    // datagram and also shows what did arrive.
    WaitUntil([&] {
        int n = recv(peer, buffer, sizeof buffer, 0);
        if (n > 0)
            got.emplace_back(buffer, size_t(n));
        return got.size() == 2;
    });
    EXPECT_EQ((std::vector<std::string>{"to-default", "direct"}), got);

    // Posted: reaches the sink on the network thread with its flags and the destination.
    char* block = static_cast<char*>(KernelAlloc(4));
    memcpy(block, "post", 4);
    // Called straight from the test thread: PostSend itself carries the block over to the network
    // thread.
    ASSERT_TRUE(udp.PostSend(block, 4, 7));
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard<std::mutex> lock(sink.mutex);
        return !sink.posted.empty();
    }));
    EXPECT_TRUE(sink.postedOnNetwork);
    EXPECT_EQ("post", sink.posted[0]);
    EXPECT_EQ(7u, sink.postedFlags[0]);
    // PostSend is given no address, so the one the sink sees is the destination set earlier.
    EXPECT_EQ(peerAddress.sin_port, sink.postedTo[0].sin_port);
    // More than two ticks show that the timer repeats.
    EXPECT_TRUE(WaitUntil([&] { return sink.ticks > 2; }));
    closesocket(peer);
    OnNetwork([&] { udp.Close(); });
}

TEST_F(ListenTest, SharedUdpPortReadsOneDatagramPerEvent)
{
    RecordingSink sink;
    UdpListenSocket udp;
    udp.SetSink(&sink);
    bool ok = false;
    OnNetwork([&] { ok = udp.UdpListening(80, FreeUdpPort()); });
    ASSERT_TRUE(ok);
    SOCKET peer = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to = Loopback(udp.GetPort());
    // The network thread is held while 150 datagrams queue up, then a call is posted behind
    // their FD_READ: that event reads one datagram before the call, and the rest follow in
    // order, each on an event of its own.
    const int kSent = 150;
    // -1 tells a call that has not run yet from one that ran and saw no datagrams.
    std::atomic<int> seenByCall{-1};
    OnNetwork([&] {
        for (int i = 0; i < kSent; ++i) {
            std::string text = "d" + std::to_string(i);
            sendto(peer, text.data(), int(text.size()), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        }
        // Gives the FD_READ notification time to be queued, so that the call posted next lands
        // behind it.
        Sleep(300);
        g_AsyncNetwork.PostCall([&] {
            std::lock_guard<std::mutex> lock(sink.mutex);
            seenByCall = int(sink.datagrams.size());
        });
    });
    // Waits for both the datagrams and the call, which can finish in either order.
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard<std::mutex> lock(sink.mutex);
        return sink.datagrams.size() >= size_t(kSent) && seenByCall >= 0;
    }, 10000));
    // 0 would mean that the call overtook the event; more than 1, that a single event read several
    // datagrams.
    EXPECT_EQ(1, seenByCall.load());
    {
        std::lock_guard<std::mutex> lock(sink.mutex);
        ASSERT_EQ(size_t(kSent), sink.datagrams.size());
        for (int i = 0; i < kSent; ++i)
            EXPECT_EQ("d" + std::to_string(i), sink.datagrams[size_t(i)]);
    }
    closesocket(peer);
    OnNetwork([&] { udp.Close(); });
}

TEST_F(ListenTest, SharedUdpPortReadsEmptyDatagramsOffAndStaysAwake)
{
    // The shared port reads without looking at its queue first: empty datagrams alone, in a
    // run, between others and at the end of a run are read off and carry nothing, and the port
    // keeps hearing what comes later.
    RecordingSink sink;
    UdpListenSocket udp;
    udp.SetSink(&sink);
    bool ok = false;
    OnNetwork([&] { ok = udp.UdpListening(80, FreeUdpPort()); });
    ASSERT_TRUE(ok);
    SOCKET peer = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to = Loopback(udp.GetPort());
    auto send = [&](const std::string& text) {
        sendto(peer, text.data(), int(text.size()), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    };
    auto count = [&] {
        std::lock_guard<std::mutex> lock(sink.mutex);
        return sink.datagrams.size();
    };
    // The list expected after each burst grows from nothing to a, then a b c, stays so over the
    // three empty ones, and ends as a b c d.
    const std::vector<std::vector<std::string>> bursts = {
        {""},
        {"a"},
        {"", "", "b", "", "c", ""},
        {"", "", ""},
        {"d"},
    };
    std::vector<std::string> expected;
    for (const auto& burst : bursts) {
        // Each burst queues up behind a held network thread, so that one event finds it all.
        OnNetwork([&] {
            for (const std::string& text : burst)
                send(text);
            // The thread stays busy until the whole burst has reached the socket's queue.
            Sleep(100);
        });
        for (const std::string& text : burst)
            if (!text.empty())
                expected.push_back(text);
        ASSERT_TRUE(WaitUntil([&] { return count() >= expected.size(); }, 10000)) << expected.size();
        // After a burst of empty datagrams the wait above is already satisfied, so this pause
        // gives a wrongly delivered one time to show up.
        Sleep(100);
        std::lock_guard<std::mutex> lock(sink.mutex);
        // The whole list is compared each time, so an extra empty entry fails as surely as a
        // missing text.
        EXPECT_EQ(expected, sink.datagrams);
    }
    closesocket(peer);
    OnNetwork([&] { udp.Close(); });
}

TEST_F(ListenTest, OpenEngineWithItsTcpPortTakenListensOnARandomPort)
{
    HeldPorts held;
    uint16_t taken = FreeTcpPort();
    ASSERT_TRUE(held.Hold(SOCK_STREAM, taken));
    g_Tuning.tcpPort = taken;
    // With NAT_OPEN the listener tries g_Tuning.tcpPort first, which is the port held above.
    g_NatType = NAT_OPEN;
    int result = 0;
    OnNetwork([&] { result = g_ListenManager.TcpListening(); });
    EXPECT_EQ(1, result);
    EXPECT_NE(taken, g_ListenPort);
    // The random range is 16384 to 32767, that is 16384 plus an offset from 0 to 16383.
    EXPECT_GE(g_ListenPort, 16384);
    EXPECT_LE(g_ListenPort, 32767);
    // Exactly one error: the configured port failed once and was not tried again.
    EXPECT_EQ(1, CountLogLines("[TcpListening] Err: 10048"));
    EXPECT_FALSE(g_ListenManager.MappingThreadStarted());
    // A second call while listening changes nothing.
    uint16_t port = g_ListenPort;
    OnNetwork([&] { result = g_ListenManager.TcpListening(); });
    EXPECT_EQ(1, result);
    EXPECT_EQ(port, g_ListenPort);
    // The port is really held (no address reuse beside it).
    HeldPorts again;
    EXPECT_FALSE(again.Hold(SOCK_STREAM, port));
}

TEST_F(ListenTest, AcceptedConnectionGoesToTheSinkWithItsAddress)
{
    // The lambda that counts here captures nothing, so the counter has to be static; it is reset
    // because a static keeps its value when the test is repeated.
    static std::atomic<int> made{0};
    made = 0;
    std::vector<ProbeSocket*> connections;
    std::mutex mutex;
    uint32_t acceptedIp = 0;
    uint16_t acceptedPort = 0;
    ListenManager::Hooks& hooks = g_ListenManager.GetHooks();
    hooks.newConnection = []() -> AsyncSocket* {
        ++made;
        return new ProbeSocket;
    };
    // Called while the test thread is polling connections, hence the mutex. The cast is valid
    // because newConnection creates nothing but ProbeSocket objects.
    hooks.accept = [&](AsyncSocket* connection, uint32_t ip, uint16_t port) {
        std::lock_guard<std::mutex> lock(mutex);
        connections.push_back(static_cast<ProbeSocket*>(connection));
        acceptedIp = ip;
        acceptedPort = port;
    };
    g_Tuning.tcpPort = FreeTcpPort();
    g_NatType = NAT_OPEN;
    int result = 0;
    OnNetwork([&] { result = g_ListenManager.TcpListening(); });
    ASSERT_EQ(1, result);
    EXPECT_EQ(g_Tuning.tcpPort, g_ListenPort);

    SOCKET client = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to = Loopback(g_ListenPort);
    ASSERT_EQ(0, connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to));
    sockaddr_in local = {};
    int length = sizeof local;
    // The system chose the client's port at connect; reading it back gives the port that the
    // accept hook has to report.
    getsockname(client, reinterpret_cast<sockaddr*>(&local), &length);
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return !connections.empty();
    }));
    EXPECT_EQ(1, made.load());
    // The hook gets address and port in host byte order.
    EXPECT_EQ(0x7F000001u, acceptedIp);
    EXPECT_EQ(ntohs(local.sin_port), acceptedPort);
    // The connection has its own events: what the peer sends is read there.
    ASSERT_EQ(4, send(client, "ping", 4, 0));
    EXPECT_TRUE(connections[0]->WaitReceived(4));
    EXPECT_EQ("ping", connections[0]->Received());
    EXPECT_EQ(ListenManager::kConnectionEvents, connections[0]->GetEventMask());
    char expected[64];
    sprintf(expected, "tcp accept from 127.0.0.1:%u", unsigned(ntohs(local.sin_port)));
    EXPECT_EQ(1, CountLogLines(expected));
    closesocket(client);
    // The accepted connections belong to the hook's receiver, here the test. They are closed and
    // deleted on the network thread, where their events are handled.
    OnNetwork([&] {
        for (ProbeSocket* c : connections) {
            c->Close();
            delete c;
        }
    });
}

// Rows on fixed ports: only in a network namespace of the test's own.
TEST_F(ListenTest, NamespaceTcpPortChoice)
{
    if (!InNamespace())
        GTEST_SKIP() << "fixed ports: run inside a network namespace (tools/netns-run.sh)";
    struct Row
    {
        const char* name;
        int nat;
        bool holdTcpPort;
        bool holdLanPort;
        bool holdRandom;
        int result;
        int expectedPort;  // -1: a random one
    } rows[] = {
        {"Cone uses 10000 + the LAN octet", NAT_CONE, false, false, false, 1, 10007},
        {"Open with TcpPort free", NAT_OPEN, false, false, false, 1, 8090},
        {"Open with 8090 taken: a random port", NAT_OPEN, true, false, false, 1, -1},
        {"Cone with 10007 taken: a random port", NAT_CONE, false, true, false, 1, -1},
        {"every attempt fails: port 0", NAT_OPEN, true, true, true, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        g_Tuning.tcpPort = 8090;
        g_LanIp = htonl(0x0A000007);  // 10.0.0.7
        g_NatType = row.nat;
        // Lives for one row, so ports held for it are free again in the next.
        HeldPorts held;
        if (row.holdTcpPort)
            ASSERT_TRUE(held.Hold(SOCK_STREAM, 8090));
        if (row.holdLanPort)
            ASSERT_TRUE(held.Hold(SOCK_STREAM, 10007));
        if (row.holdRandom) {
            ASSERT_TRUE(held.Hold(SOCK_STREAM, 20000));
            // Every draw gives the offset 3616, and 16384 + 3616 = 20000 is the port held above,
            // so no random attempt can succeed.
            SetRandomSourceForTest([] { return uint32_t(20000 - 16384); });
        }
        int result = -1;
        OnNetwork([&] { result = g_ListenManager.TcpListening(); });
        EXPECT_EQ(row.result, result);
        if (row.expectedPort >= 0)
            EXPECT_EQ(row.expectedPort, g_ListenPort);
        else
            EXPECT_TRUE(g_ListenPort >= 16384 && g_ListenPort <= 32767) << g_ListenPort;
        std::string log = TakeLog();
        // Each failed attempt logs its own error, so the count is also the number of attempts
        // before giving up: 12.
        if (row.result == 0)
            EXPECT_EQ(12, Count(log, "[TcpListening] Err: 10048"));
        char line[64];
        // The closing line is logged once even when nothing could be bound, then with port 0.
        sprintf(line, "[TcpListening] Port %d, NatType %d", row.expectedPort >= 0 ? row.expectedPort : int(g_ListenPort),
                row.nat);
        EXPECT_EQ(1, Count(log, line));
        // Needed before the next row: TcpListening leaves a listener that is already running as it
        // is.
        OnNetwork([] { g_ListenManager.Stop(); });
        SetRandomSourceForTest(nullptr);
    }
}

TEST_F(ListenTest, NamespaceMappingThreadAfterTheSecondChoice)
{
    if (!InNamespace())
        GTEST_SKIP() << "fixed ports: run inside a network namespace (tools/netns-run.sh)";
    std::atomic<int> relogins{0};
    // Needs no mutex, because it is read only after Stop has waited for the mapping thread that
    // fills it.
    std::vector<std::pair<int, int>> mapped;
    ListenManager::Hooks& hooks = g_ListenManager.GetHooks();
    hooks.mapPort = [&](uint16_t internal, uint16_t external) {
        mapped.emplace_back(internal, external);
        return 1;
    };
    hooks.relogin = [&] { ++relogins; };
    // TearDown does not restore this setting, so the test saves it itself.
    uint32_t savedUpnp = g_Tuning.upnp;
    g_Tuning.tcpPort = 8090;
    g_LanIp = htonl(0x0A000007);
    // The mapping thread needs both a cone NAT and the upnp setting; each of the last two rows
    // lacks one of them.
    struct Row
    {
        int nat;
        uint32_t upnp;
        bool thread;
    } rows[] = {{NAT_CONE, 1, true}, {NAT_CONE, 0, false}, {NAT_OPEN, 1, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.nat * 10 + int(row.upnp));
        mapped.clear();
        relogins = 0;
        // Set anew for every row, since a successful mapping changes g_NatType.
        g_NatType = row.nat;
        g_Tuning.upnp = row.upnp;
        int result = 0;
        OnNetwork([&] { result = g_ListenManager.TcpListening(); });
        EXPECT_EQ(1, result);
        // Checked before Stop, which clears the state.
        EXPECT_EQ(row.thread, g_ListenManager.MappingThreadStarted());
        OnNetwork([] { g_ListenManager.Stop(); });  // waits for the mapping thread
        EXPECT_FALSE(g_ListenManager.MappingThreadStarted());
        if (row.thread) {
            EXPECT_EQ((std::vector<std::pair<int, int>>{{10007, 10007}}), mapped);
            // A mapping that succeeds (the hook returned 1) makes the engine count as open and log
            // in again once.
            EXPECT_EQ(NAT_OPEN, g_NatType);
            EXPECT_EQ(1, relogins.load());
            EXPECT_EQ(1, CountLogLines("[UPnp] is Open :NatType:0, port: 10007"));
        } else {
            EXPECT_TRUE(mapped.empty());
            // Without the thread the NAT type keeps the value given by the row.
            EXPECT_EQ(row.nat, g_NatType);
        }
    }
    g_Tuning.upnp = savedUpnp;
}
