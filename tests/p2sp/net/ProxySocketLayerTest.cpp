// The proxy layer under a socket of the test's own thread, against the scripted SOCKS server:
// the bytes each proxy type sends, replies read to exactly their length (the bytes after them
// reach the socket above), refusals with their status and the error of the final FD_CONNECT,
// and a socket above that cannot disturb the handshake.
#include "NetTestSupport.h"
#include "ScriptedSocksServer.h"

#include "p2sp/net/ProxySocketLayer.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using namespace nettest;

namespace {

using H = SocksHandshake;

// Takes ints so that values above 127, such as 0xFF, can be listed without a cast for each. Zero
// bytes are kept and counted, which a string literal turned into a string would cut off: Bytes({5,
// 0}) has a size of 2.
std::string Bytes(std::initializer_list<int> values)
{
    std::string out;
    for (int v : values)
        out.push_back(static_cast<char>(v));
    return out;
}

// Records what the layer reports to its owner, on top of the socket events that the base class
// collects. The tests read both after the wait has ended.
class LayerOwner : public ProbeSocket
{
public:
    int OnLayerCallback(SocketLayer*, int kind, intptr_t value1, intptr_t value2) override
    {
        // For kind 1, value1 is the status and value2 its detail, for example the Winsock error
        // when the proxy can't be reached.
        if (kind == 1)
            statuses.emplace_back(static_cast<int>(value1), static_cast<int>(value2));
        // With this status value2 carries a pointer, not a number, so the address is copied out
        // here for the test to read later. The second half of the recorded pair means nothing in
        // that case, and the listen tests compare only the first.
        if (kind == 1 && value1 == H::kStatusListenAddress)
            listenAt = *reinterpret_cast<const ProxySocketLayer::ListenAddress*>(value2);
        return 1;
    }
    // The error of the first FD_CONNECT, or -1 while none came.
    int ConnectError()
    {
        for (const Event& e : Events())
            if (e.event == FD_CONNECT)
                return e.error;
        return -1;
    }
    // Ends on a failed connect as well as on a good one, so a test has to look at ConnectError()
    // afterwards.
    bool WaitConnect(DWORD ms = 10000)
    {
        return WaitUntil([&] { return CountEvents(FD_CONNECT) > 0; }, ms);
    }
    // Status and detail in order of arrival. It stays empty when a connect through the proxy
    // succeeds.
    std::vector<std::pair<int, int>> statuses;
    ProxySocketLayer::ListenAddress listenAt{0, 0};
};

class ProxyLayer : public testing::Test
{
protected:
    void SetUp() override { StartWinsock(); }

    // The socket with its layer, created on this thread.
    void Open(LayerOwner& owner, ProxySocketLayer& layer)
    {
        // The layer is attached before the socket is created, and each test declares the layer
        // before the owner, so the owner is destroyed first.
        ASSERT_EQ(1, owner.AddLayer(&layer));
        // One mask serves the connect tests and the listen tests, hence both FD_CONNECT and
        // FD_ACCEPT.
        ASSERT_EQ(1, owner.Create(0, SOCK_STREAM, FD_READ | FD_WRITE | FD_ACCEPT | FD_CONNECT | FD_CLOSE, nullptr));
    }
    // Connects to 127.0.0.1:80 through the layer (the scripted proxy never goes there).
    void ConnectByAddress(LayerOwner& owner)
    {
        sockaddr_in target = Loopback(80);
        int ok = owner.Connect(reinterpret_cast<const sockaddr*>(&target), sizeof target);
        // A non-blocking connect normally fails with WSAEWOULDBLOCK while it is under way. Both
        // outcomes mean it was started, and the real result comes with FD_CONNECT.
        EXPECT_TRUE(ok || WSAGetLastError() == WSAEWOULDBLOCK);
    }
};

// Version 5, command 1 (connect), a reserved zero, address type 1 (IPv4), then four address bytes
// and the port with its high byte first: 10 bytes.
const std::string kIpv4Request = Bytes({5, 1, 0, 1, 127, 0, 0, 1, 0, 80});
// The second byte 0 means success. The address and port (0x1F90, 8080) are what the proxy reports
// for itself and need not match the target.
const std::string kIpv4Reply = Bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x1F, 0x90});
const std::string kAfter = "HTTP/1.1 200 OK\r\n\r\n";

TEST_F(ProxyLayer, Socks5WithoutAndWithCredentialsSendsTheRfcBytes)
{
    {
        // Each step pairs the number of request bytes to wait for with the answer to send: 3 for
        // the greeting, then 10 for the connect request.
        ScriptedSocksServer proxy({{3, Bytes({5, 0})}, {10, kIpv4Reply}});
        ProxySocketLayer layer;
        layer.SetProxy(H::kTypeSocks5, "127.0.0.1", proxy.Port());
        LayerOwner owner;
        Open(owner, layer);
        ConnectByAddress(owner);
        ASSERT_TRUE(owner.WaitConnect());
        EXPECT_EQ(0, owner.ConnectError());
        // Compares everything the proxy got so far, so an extra or repeated byte fails the test
        // too.
        EXPECT_EQ(Bytes({5, 1, 0}) + kIpv4Request, proxy.Received());
        EXPECT_TRUE(owner.statuses.empty());
        // The socket above now talks through the tunnel.
        EXPECT_EQ(3, owner.Send("GET", 3));
        // The server's count runs from the start of the connection: 3 greeting bytes, 10 request
        // bytes and the 3 of "GET" make 16.
        EXPECT_TRUE(proxy.WaitReceived(3 + 10 + 3));
        // Its peer name is the target's, not the proxy's.
        sockaddr_in peer = {};
        int length = sizeof peer;
        ASSERT_EQ(1, owner.GetPeerName(reinterpret_cast<sockaddr*>(&peer), &length));
        EXPECT_EQ(htons(80), peer.sin_port);
    }
    {
        // The login message: version 1, then each text behind its length byte. Here that is 1 + 1
        // + 4 + 1 + 6 = 13 bytes.
        const std::string auth = Bytes({1, 4}) + "user" + Bytes({6}) + "secret";
        // With a user set the greeting grows to 4 bytes, because it offers two methods: 2 (user
        // and password) and 0 (none). This proxy picks 2, so the login comes before the request.
        ScriptedSocksServer proxy({{4, Bytes({5, 2})}, {auth.size(), Bytes({1, 0})}, {10, kIpv4Reply}});
        ProxySocketLayer layer;
        layer.SetProxyWithAuth(H::kTypeSocks5, "127.0.0.1", proxy.Port(), "user", "secret");
        LayerOwner owner;
        Open(owner, layer);
        ConnectByAddress(owner);
        ASSERT_TRUE(owner.WaitConnect());
        EXPECT_EQ(0, owner.ConnectError());
        EXPECT_EQ(Bytes({5, 2, 2, 0}) + auth + kIpv4Request, proxy.Received());
    }
}

TEST_F(ProxyLayer, Socks4AndSocks4aRequests)
{
    {
        // SOCKS4 has no greeting, so one step is enough. The request is 8 fixed bytes and the zero
        // that ends an empty user id. In the 8-byte reply, 90 means granted.
        ScriptedSocksServer proxy({{9, Bytes({0, 90, 0, 0, 0, 0, 0, 0})}});
        ProxySocketLayer layer;
        layer.SetProxy(H::kTypeSocks4, "127.0.0.1", proxy.Port());
        LayerOwner owner;
        Open(owner, layer);
        ConnectByAddress(owner);
        ASSERT_TRUE(owner.WaitConnect());
        EXPECT_EQ(0, owner.ConnectError());
        EXPECT_EQ(Bytes({4, 1, 0, 80, 127, 0, 0, 1, 0}), proxy.Received());
    }
    {
        // 8 fixed bytes, the zero after the user id, the 9 letters of "localhost" and its own
        // closing zero: 19.
        ScriptedSocksServer proxy({{10 + 9, Bytes({0, 90, 0, 0, 0, 0, 0, 0})}});
        ProxySocketLayer layer;
        layer.SetProxy(H::kTypeSocks4a, "127.0.0.1", proxy.Port());
        LayerOwner owner;
        Open(owner, layer);
        EXPECT_EQ(1, owner.Connect("localhost", 80));
        ASSERT_TRUE(owner.WaitConnect());
        EXPECT_EQ(0, owner.ConnectError());
        EXPECT_EQ(Bytes({4, 1, 0, 80, 0, 0, 0, 1, 0}) + "localhost" + std::string(1, '\0'), proxy.Received());
    }
}

// The reply is read to its own length: the bytes the proxy sent behind it reach the socket
// above whole, and none of the reply does.
TEST_F(ProxyLayer, Socks5ReplyIsReadToItsLengthByAddressType)
{
    // The lengths are 4 + 1 + 12 + 2 = 19 for a name with its length byte, and 4 + 16 + 2 = 22 for
    // IPv6. A reader that assumed the 10 bytes of an IPv4 reply would leave part of either to the
    // socket above.
    const std::vector<std::pair<const char*, std::string>> replies = {
        {"ATYP 3, 19 bytes", Bytes({5, 0, 0, 3, 12}) + "proxy.lan.ex" + Bytes({0, 80})},
        {"ATYP 4, 22 bytes", Bytes({5, 0, 0, 4}) + std::string(16, '\x05') + Bytes({0, 80})},
    };
    for (const auto& row : replies) {
        // The request by name is 5 bytes up to and including the name's length, 9 for "localhost"
        // and 2 for the port. The reply and kAfter go to the script as one string, so the end of
        // the reply is not marked by a separate send.
        ScriptedSocksServer proxy({{3, Bytes({5, 0})}, {5 + 9 + 2, row.second + kAfter}});
        ProxySocketLayer layer;
        layer.SetProxy(H::kTypeSocks5, "127.0.0.1", proxy.Port());
        LayerOwner owner;
        Open(owner, layer);
        EXPECT_EQ(1, owner.Connect("localhost", 80));
        ASSERT_TRUE(owner.WaitConnect()) << row.first;
        EXPECT_EQ(0, owner.ConnectError()) << row.first;
        EXPECT_EQ(Bytes({5, 1, 0, 5, 1, 0, 3, 9}) + "localhost" + Bytes({0, 80}), proxy.Received()) << row.first;
        // FD_CONNECT may come before the bytes behind the reply have been read, so they get a wait
        // of their own. The exact comparison below then catches leftover reply bytes.
        EXPECT_TRUE(WaitUntil([&] { return owner.Received().size() >= kAfter.size(); })) << row.first;
        EXPECT_EQ(kAfter, owner.Received()) << row.first;
    }
}

TEST_F(ProxyLayer, RefusalsReportTheirStatusThenAFailedConnect)
{
    struct Row
    {
        const char* what;
        int type;
        // Empty means no credentials, so the greeting offers only method 0 and is 3 bytes long
        // instead of 4.
        const char* user;
        std::vector<ScriptedSocksServer::Step> script;
        int status;
    };
    // In "wrong password" the login is 1, 1, 'u', 1, 'p', 5 bytes, and any second reply byte but 0
    // is a refusal. In "unknown address type" the proxy sends just 6 bytes, because type 9 gives
    // no length to read to and the layer must give up without waiting for more.
    const std::vector<Row> rows = {
        {"SOCKS4 reply 91", H::kTypeSocks4, "", {{9, Bytes({0, 91, 0, 0, 0, 0, 0, 0})}}, H::kStatusFailed},
        {"no acceptable method", H::kTypeSocks5, "", {{3, Bytes({5, 0xFF})}}, H::kStatusNoMethod},
        {"wrong password", H::kTypeSocks5, "u", {{4, Bytes({5, 2})}, {5, Bytes({1, 1})}}, H::kStatusAuthRejected},
        {"credentials demanded", H::kTypeSocks5, "", {{3, Bytes({5, 2})}}, H::kStatusAuthMissing},
        {"unknown address type", H::kTypeSocks5, "", {{3, Bytes({5, 0})}, {10, Bytes({5, 0, 0, 9, 0, 0})}},
         H::kStatusFailed},
    };
    for (const Row& row : rows) {
        ScriptedSocksServer proxy(row.script);
        ProxySocketLayer layer;
        // The password is set in every row, also where the user is empty: the user alone decides
        // whether a login is offered.
        layer.SetProxyWithAuth(row.type, "127.0.0.1", proxy.Port(), row.user, "p");
        LayerOwner owner;
        Open(owner, layer);
        ConnectByAddress(owner);
        ASSERT_TRUE(owner.WaitConnect()) << row.what;
        // The socket above sees the same error for every refusal. Only the status tells the
        // reasons apart.
        EXPECT_EQ(WSAECONNABORTED, owner.ConnectError()) << row.what;
        // One status and one FD_CONNECT per refusal: closing the proxy connection must not report
        // the failure a second time.
        ASSERT_EQ(1u, owner.statuses.size()) << row.what;
        EXPECT_EQ(row.status, owner.statuses[0].first) << row.what;
        EXPECT_EQ(1, owner.CountEvents(FD_CONNECT)) << row.what;
    }
}

TEST_F(ProxyLayer, ANameOnSocks4FailsAtOnceAndAClosedProxyIsUnreachable)
{
    {
        ProxySocketLayer layer;
        // No server is needed on this port, since the name is refused inside Connect, before any
        // connection could matter.
        layer.SetProxy(H::kTypeSocks4, "127.0.0.1", 9);
        LayerOwner owner;
        Open(owner, layer);
        EXPECT_EQ(0, owner.Connect("localhost", 80));
        EXPECT_EQ(WSAEINVAL, WSAGetLastError());
        ASSERT_EQ(1u, owner.statuses.size());
        EXPECT_EQ(H::kStatusNoNames, owner.statuses[0].first);
        // A name that would wrap SOCKS5's length byte is refused the same way.
        ProxySocketLayer layer5;
        layer5.SetProxy(H::kTypeSocks5, "127.0.0.1", 9);
        LayerOwner owner5;
        Open(owner5, layer5);
        // 256 does not fit in one byte and would be sent as 0. The longest name that goes is 255
        // bytes.
        EXPECT_EQ(0, owner5.Connect(std::string(256, 'a').c_str(), 80));
        EXPECT_EQ(WSAEINVAL, WSAGetLastError());
        ASSERT_EQ(1u, owner5.statuses.size());
        EXPECT_EQ(H::kStatusNoNames, owner5.statuses[0].first);
    }
    {
        // A port nothing listens on.
        SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
        // Port 0 lets the system choose a free port. It is read back with getsockname, and closing
        // the socket leaves it without a listener.
        sockaddr_in address = Loopback(0);
        bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
        int length = sizeof address;
        getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
        closesocket(s);
        ProxySocketLayer layer;
        layer.SetProxy(H::kTypeSocks5, "127.0.0.1", ntohs(address.sin_port));
        LayerOwner owner;
        Open(owner, layer);
        ConnectByAddress(owner);
        ASSERT_TRUE(owner.WaitConnect());
        EXPECT_EQ(WSAECONNREFUSED, owner.ConnectError());
        ASSERT_EQ(1u, owner.statuses.size());
        // The detail repeats the Winsock error of FD_CONNECT. The casts make this a pair of ints
        // like the recorded one.
        EXPECT_EQ(std::make_pair(int(H::kStatusUnreachable), int(WSAECONNREFUSED)), owner.statuses[0]);
    }
}

TEST_F(ProxyLayer, TheSocketAboveCannotSendOrReadDuringTheHandshake)
{
    // The proxy reads the greeting and answers only after the test's checks.
    ScriptedSocksServer proxy({{3, ""}});
    ProxySocketLayer layer;
    layer.SetProxy(H::kTypeSocks5, "127.0.0.1", proxy.Port());
    LayerOwner owner;
    Open(owner, layer);
    ConnectByAddress(owner);
    // Once the greeting has arrived the TCP connection stands and the handshake is waiting for its
    // answer, which is the state the checks below need.
    ASSERT_TRUE(proxy.WaitReceived(3));
    // The refusal looks like a full send buffer, so a caller that already handles WSAEWOULDBLOCK
    // simply tries later.
    EXPECT_EQ(SOCKET_ERROR, owner.Send("GET / HTTP/1.1\r\n", 16));
    EXPECT_EQ(WSAEWOULDBLOCK, WSAGetLastError());
    char buffer[16];
    EXPECT_EQ(SOCKET_ERROR, owner.Receive(buffer, sizeof buffer));
    EXPECT_EQ(WSAEWOULDBLOCK, WSAGetLastError());
    // The condition is never true, so this waits the full 200 ms and gives wrongly sent bytes or
    // an early FD_CONNECT time to show up.
    WaitUntil([] { return false; }, 200);
    EXPECT_EQ(Bytes({5, 1, 0}), proxy.Received());
    EXPECT_EQ(0, owner.CountEvents(FD_CONNECT));
    EXPECT_EQ(1, layer.GetMode());
}

TEST_F(ProxyLayer, AnHttpProxyIsConnectedStraightAway)
{
    // An empty script: the server never answers, so a layer that waited for a reply here would run
    // into the timeout of WaitConnect.
    ScriptedSocksServer proxy({});
    ProxySocketLayer layer;
    layer.SetProxy(H::kTypeHttp, "127.0.0.1", proxy.Port());
    LayerOwner owner;
    Open(owner, layer);
    ConnectByAddress(owner);
    ASSERT_TRUE(owner.WaitConnect());
    EXPECT_EQ(0, owner.ConnectError());
    // FD_WRITE must follow as on a direct connection, since a sender may wait for it before its
    // first byte.
    EXPECT_TRUE(WaitUntil([&] { return owner.CountEvents(FD_WRITE) > 0; }));
    EXPECT_EQ("", proxy.Received());
    const std::string get = "GET http://127.0.0.1:80/ HTTP/1.1\r\n\r\n";
    // The request with its full URL is the caller's own. The layer passes it on unchanged.
    EXPECT_EQ(static_cast<int>(get.size()), owner.Send(get.data(), static_cast<int>(get.size())));
    EXPECT_TRUE(proxy.WaitReceived(get.size()));
    EXPECT_EQ(get, proxy.Received());
}

// A listen through the proxy: the bind request, the proxy's listening address as status 8,
// then FD_ACCEPT when the proxy reports the peer; SOCKS4's 0.0.0.0 becomes the proxy's own
// address.
TEST_F(ProxyLayer, AListenThroughTheProxyReportsItsAddressThenAccepts)
{
    const uint32_t peer = inet_addr("127.0.0.1");
    {
        // The proxy answers a bind twice. The last step waits for 0 bytes, so the second reply,
        // which names the peer that connected, follows without another request.
        ScriptedSocksServer proxy({{3, Bytes({5, 0})},
                                   {10, Bytes({5, 0, 0, 1, 10, 0, 0, 7, 0x1F, 0x90})},
                                   {0, Bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x30, 0x39})}});
        ProxySocketLayer layer;
        layer.SetProxy(H::kTypeSocks5, "127.0.0.1", proxy.Port());
        LayerOwner owner;
        Open(owner, layer);
        EXPECT_EQ(1, owner.Listen(static_cast<int>(peer)));
        ASSERT_TRUE(WaitUntil([&] { return owner.CountEvents(FD_ACCEPT) > 0; }, 10000));
        // The greeting, then a request with command 2 (bind), the expected peer's address and port
        // 0.
        EXPECT_EQ(Bytes({5, 1, 0, 5, 2, 0, 1, 127, 0, 0, 1, 0, 0}), proxy.Received());
        // Only the first reply yields a status. The second shows up as FD_ACCEPT alone.
        ASSERT_EQ(1u, owner.statuses.size());
        EXPECT_EQ(H::kStatusListenAddress, owner.statuses[0].first);
        EXPECT_EQ(inet_addr("10.0.0.7"), owner.listenAt.ip);
        EXPECT_EQ(htons(0x1F90), owner.listenAt.port);
        for (const Event& e : owner.Events())
            if (e.event == FD_ACCEPT)
                EXPECT_EQ(0, e.error);
        EXPECT_EQ(0, owner.CountEvents(FD_CONNECT));
    }
    {
        // Both SOCKS4 replies are 8 bytes, with the port ahead of the address. The first gives
        // port 0x1F90 and leaves the address at zero.
        ScriptedSocksServer proxy({{9, Bytes({0, 90, 0x1F, 0x90, 0, 0, 0, 0})}, {0, Bytes({0, 90, 0, 0, 0, 0, 0, 0})}});
        ProxySocketLayer layer;
        layer.SetProxy(H::kTypeSocks4, "127.0.0.1", proxy.Port());
        LayerOwner owner;
        Open(owner, layer);
        EXPECT_EQ(1, owner.Listen(static_cast<int>(peer)));
        ASSERT_TRUE(WaitUntil([&] { return owner.CountEvents(FD_ACCEPT) > 0; }, 10000));
        EXPECT_EQ(Bytes({4, 2, 0, 0, 127, 0, 0, 1, 0}), proxy.Received());
        EXPECT_EQ(inet_addr("127.0.0.1"), owner.listenAt.ip);
        EXPECT_EQ(htons(0x1F90), owner.listenAt.port);
    }
}

} // namespace
