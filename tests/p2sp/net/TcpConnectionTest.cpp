// KyvP over TCP on loopback: an outgoing link against a scripted peer of the test (a blocking
// Winsock socket speaking the wire with the engine's own scrambler), an incoming peer taken over
// by a task, and the peer's bad inputs as a table, each ending the way it should.
#include "p2sp/kernel/EngineHelpers.h"
#include "p2sp/kernel/KernelMsg.h"
#include "p2sp/kernel/SpeedLimiter.h"
#include "p2sp/net/AsyncNetwork.h"
#include "p2sp/net/PeerScrambler.h"
#include "p2sp/net/TcpConnection.h"
#include "p2sp/sources/PeerLink.h"
#include "p2sp/sources/PeerLinkTable.h"
#include "p2sp/sources/PeerWire.h"
#include "NetTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <vector>

using namespace nettest;

namespace {

const uint8_t kHash[20] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
// Twenty characters and the terminator; the wire and g_PeerId take just the twenty.
const char kOwnId[21] = "KyvP0063OWNOWNOWNOWN";
const char kPeerId[21] = "KyvP0063SCRIPTEDPEER";

// Collects what the post hook receives, so that the test thread can look at it while the network
// runs. One mutex guards the list, and readers get copies, so no lock is held while a test
// examines a post.
class Posts
{
public:
    void Add(const PeerLinkPost& m)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        all_.push_back(m);
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        all_.clear();
    }
    std::vector<PeerLinkPost> All()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return all_;
    }
    // Locks through All(), so it must not be called with mutex_ held: std::mutex is not recursive.
    int Count(uint32_t type)
    {
        int n = 0;
        for (const PeerLinkPost& m : All())
            n += m.type == type;
        return n;
    }
    // Holds as soon as at least count posts of the type are there. A test that wants an exact
    // number has to wait a little longer and then count again.
    bool Wait(uint32_t type, int count = 1, DWORD ms = 8000)
    {
        return WaitUntil([&] { return Count(type) >= count; }, ms);
    }
    // Gives an empty post when there is none of the type, so callers wait for the type first.
    PeerLinkPost First(uint32_t type)
    {
        for (const PeerLinkPost& m : All())
            if (m.type == type)
                return m;
        return PeerLinkPost{};
    }

private:
    std::mutex mutex_;
    std::vector<PeerLinkPost> all_;
};

// The scripted peer: blocking, every wait bounded.
class ScriptedPeer
{
public:
    ScriptedPeer() = default;
    ~ScriptedPeer()
    {
        if (sock_ != INVALID_SOCKET)
            closesocket(sock_);
        if (listener_ != INVALID_SOCKET)
            closesocket(listener_);
    }
    uint16_t Listen(int receiveBuffer = 0)
    {
        listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        // Set before listen so that accepted sockets inherit it and the small window applies from
        // the start of the connection.
        if (receiveBuffer)
            setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&receiveBuffer),
                       sizeof receiveBuffer);
        // Port 0 lets the system choose a free port; getsockname reads back which one it was.
        sockaddr_in a = Loopback(0);
        bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(listener_, 4);
        int len = sizeof a;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        return ntohs(a.sin_port);
    }
    bool AcceptOne()
    {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(listener_, &set);
        // accept on a blocking socket has no time limit of its own, so select bounds the wait to 8
        // seconds. Winsock ignores the first argument of select.
        timeval tv{8, 0};
        if (select(0, &set, nullptr, nullptr, &tv) != 1)
            return false;
        sock_ = accept(listener_, nullptr, nullptr);
        Timeouts();
        return sock_ != INVALID_SOCKET;
    }
    bool ConnectTo(uint16_t port)
    {
        sock_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in a = Loopback(port);
        Timeouts();
        return connect(sock_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    void Timeouts()
    {
        DWORD ms = 8000;
        // A recv that runs out of time returns an error, which ends the loop in Read with fewer
        // bytes instead of hanging the test.
        setsockopt(sock_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
    }
    // Sends bytes with a scrambled head, as the engine does.
    void SendScrambled(PeerBytes b)
    {
        // Works on the by-value copy, so the caller's message stays plain. The head is the first
        // 20 bytes, or the whole message if it is shorter: 17 for a request, 9 for a have.
        ScrambleHeader(b.data(), b.data(), b.size() < 20 ? b.size() : 20);
        SendRaw(b);
    }
    void SendRaw(const PeerBytes& b)
    {
        size_t off = 0;
        // send may take only part of the bytes, hence the loop. An error just ends it, since some
        // scripts write to a connection the engine is already closing.
        while (off < b.size()) {
            int n = send(sock_, reinterpret_cast<const char*>(b.data() + off), int(b.size() - off), 0);
            if (n <= 0)
                return;
            off += size_t(n);
        }
    }
    // Exactly n bytes, or fewer when the connection ended.
    PeerBytes Read(size_t n)
    {
        PeerBytes out(n);
        size_t got = 0;
        while (got < n) {
            int r = recv(sock_, reinterpret_cast<char*>(out.data() + got), int(n - got), 0);
            if (r <= 0)
                break;
            got += size_t(r);
        }
        // Cut to what arrived, so callers compare the size before they use the content.
        out.resize(got);
        return out;
    }
    PeerBytes ReadHandshake()
    {
        PeerBytes h = Read(68);
        // The 68 bytes are 1 + 19 for the protocol name, 8 reserved, 20 of info hash and 20 of
        // peer id. Only the first 20 are scrambled. A short read is returned as it is and fails
        // the caller's comparison.
        if (h.size() == 68)
            UnscrambleHeader(h.data(), h.data(), 20);
        return h;
    }
    // True when the engine ended the connection (a read gets the end, not data).
    bool Ended()
    {
        char c;
        return recv(sock_, &c, 1, 0) <= 0;
    }
    void Close()
    {
        closesocket(sock_);
        // Keeps the destructor from closing the same handle a second time, when the system may
        // have given its value to another socket.
        sock_ = INVALID_SOCKET;
    }

private:
    SOCKET listener_ = INVALID_SOCKET;
    SOCKET sock_ = INVALID_SOCKET;
};

// Accepts on the network thread into TcpConnections, as the engine's listener does.
class TestListener : public AsyncSocket
{
public:
    void OnAccept(int error) override
    {
        if (error)
            return;
        AsyncSocket* c = TcpConnection::NewIncoming();
        sockaddr_in from = {};
        int length = sizeof from;
        // Until Accept succeeds the new connection belongs to this method, which deletes it on
        // failure. Once it is handed to TakeAccepted, the listener does not touch it again.
        if (!AsyncSocket::Accept(*c, reinterpret_cast<sockaddr*>(&from), &length)) {
            delete c;
            return;
        }
        if (TcpConnection::TakeAccepted(c, from))
            ++accepted;
    }
    std::atomic<int> accepted{0};
};

// Runs each test with the real network thread and sends the engine's posts into a Posts object.
// The engine's state is global, so SetUp and TearDown have to put it in place and take it down
// again for the next test.
class PeerTcp : public ::testing::Test
{
protected:
    void SetUp() override
    {
        StartWinsock();
        memcpy(g_PeerId, kOwnId, 20);
        // Installed before the network starts, so no post is missed. The hook captures the
        // fixture, so it must be removed before the fixture goes away.
        PeerLink::SetPostHook([this](const PeerLinkPost& m) {
            posts.Add(m);
            return 1;
        });
        ASSERT_EQ(1, g_AsyncNetwork.Start());
        PeerLinkTable::Install();
    }
    void TearDown() override
    {
        g_AsyncNetwork.Stop();
        // The thread has to be finished before the hook is cleared and posts is destroyed, as it
        // may still be posting until then. The upload limit is global too and is reset for the
        // next test.
        g_AsyncNetwork.WaitStopped();
        PeerLink::SetPostHook(nullptr);
        SetUploadLimit(0);
    }
    // An outgoing link of task 1, CID 5 to the scripted peer, up to its handshake.
    void OpenTo(ScriptedPeer& peer, int receiveBuffer = 0)
    {
        uint16_t port = peer.Listen(receiveBuffer);
        PeerOpenRequest q;
        q.taskId = 1;
        q.cid = 5;
        // The request takes address and port in network byte order, while Listen returns the port
        // in host order.
        q.ip = htonl(INADDR_LOOPBACK);
        q.port = htons(port);
        q.version = 63;
        memcpy(q.infoHash, kHash, 20);
        ASSERT_EQ(PeerLink::kKindTcp, PeerLinkTable::Open(q));
        ASSERT_TRUE(peer.AcceptOne());
        PeerBytes hs = peer.ReadHandshake();
        // The outgoing side speaks first: its handshake is complete before the scripted peer has
        // sent a byte.
        ASSERT_EQ(BuildPeerHandshake(kHash, kOwnId), hs);
    }
    // Runs f on the network thread and waits for its result, which is how the tests read state
    // that belongs to that thread. The value -1 means no result yet, so f must return something
    // else.
    int OnNetwork(std::function<int()> f)
    {
        std::atomic<int> result{-1};
        g_AsyncNetwork.PostCall([&] { result = f(); });
        WaitUntil([&] { return result != -1; });
        return result;
    }

    Posts posts;
};

TEST_F(PeerTcp, OutgoingLinkExchangesHandshakesAndMessages)
{
    ScriptedPeer peer;
    OpenTo(peer);
    peer.SendScrambled(BuildPeerHandshake(kHash, kPeerId));
    ASSERT_TRUE(posts.Wait(KMSG_HANDSHAKE_DONE));
    EXPECT_EQ(5u, posts.First(KMSG_HANDSHAKE_DONE).p1);
    // Engine to peer: a scrambled request.
    PeerLinkTable::SendRequest(5, 2, 0x4000, 0x4000);
    // A request is 17 bytes: 4 of length, 1 of type and three 4-byte numbers. It is shorter than
    // 20 bytes, so all of it is scrambled.
    PeerBytes head = peer.Read(17);
    ASSERT_EQ(17u, head.size());
    UnscrambleHeader(head.data(), head.data(), 17);
    EXPECT_EQ(BuildPeerRequest(2, 0x4000, 0x4000), head);
    // Peer to engine: one request in reads of 3, 1 and 16 bytes (with the next message's
    // start), then a piece above 64 KiB, which is taken whole.
    PeerBytes wire = BuildPeerRequest(1, 0, 0x4000);
    PeerBytes have = BuildPeerHave(3);
    // Each message is scrambled on its own before the two are joined, because the scrambling
    // starts anew at every message head.
    ScrambleHeader(wire.data(), wire.data(), 17);
    ScrambleHeader(have.data(), have.data(), 9);
    wire.insert(wire.end(), have.begin(), have.end());
    // The wire is 17 + 9 = 26 bytes. The first cut ends inside the length field, the second
    // completes it, the third finishes the request and takes 3 bytes of the have, and the last
    // brings the remaining 6.
    size_t cuts[] = {3, 1, 16, wire.size() - 20};
    size_t at = 0;
    for (size_t n : cuts) {
        peer.SendRaw(PeerBytes(wire.begin() + at, wire.begin() + at + n));
        at += n;
        // Gives the engine time to read each part by itself; without the pause TCP could deliver
        // them together and the splits would go untested.
        Sleep(50);
    }
    ASSERT_TRUE(posts.Wait(KMSG_HAVE));
    EXPECT_EQ(1, posts.Count(KMSG_REQUEST));
    EXPECT_EQ(0x4000u, posts.First(KMSG_REQUEST).size);
    PeerBytes big(100000, 0x33);
    peer.SendScrambled(BuildPeerPiece(4, 0, big.data(), big.size()));
    ASSERT_TRUE(posts.Wait(KMSG_PIECE_DATA));
    EXPECT_EQ(big, posts.First(KMSG_PIECE_DATA).data);
    EXPECT_EQ(0, posts.Count(KMSG_PEER_DISCONNECTED));
    // The peer closes: exactly one disconnect, 40301.
    peer.Close();
    ASSERT_TRUE(posts.Wait(KMSG_PEER_DISCONNECTED));
    // Leaves time for a second disconnect to show up, which the wait above would not notice.
    Sleep(200);
    EXPECT_EQ(1, posts.Count(KMSG_PEER_DISCONNECTED));
    EXPECT_EQ(40301u, posts.First(KMSG_PEER_DISCONNECTED).p2);
    PeerLinkTable::Release(5);
    EXPECT_EQ(0, OnNetwork([] { return int(PeerLinkTable::Count()); }));
}

// Each row opens a fresh connection and spoils it in one way. The end is the same for all, error
// 40304 and a closed socket; only whether the handshake was accepted first differs.
TEST_F(PeerTcp, ScriptedPeerBadInputsEndTheConnectionAsFramingErrors)
{
    struct Row
    {
        const char* what;
        std::function<void(ScriptedPeer&)> script;
        bool handshakeDone;
    } rows[] = {
        {"handshake of another info hash",
         [](ScriptedPeer& p) {
             uint8_t other[20] = {1};
             p.SendScrambled(BuildPeerHandshake(other, kPeerId));
         },
         false},
        {"handshake with our own peer id", [](ScriptedPeer& p) { p.SendScrambled(BuildPeerHandshake(kHash, kOwnId)); },
         false},
        {"handshake that does not start with 19",
         [](ScriptedPeer& p) {
             PeerBytes h = BuildPeerHandshake(kHash, kPeerId);
             // Sent raw, so that the wrong 20 is the very first byte on the wire.
             h[0] = 20;
             p.SendRaw(h);
         },
         false},
        {"a message that needs more than 131072 bytes",
         [](ScriptedPeer& p) {
             p.SendScrambled(BuildPeerHandshake(kHash, kPeerId));
             // The length field 00 02 00 00 is 131072, and with its own 4 bytes the message would
             // need 131076. Only 9 bytes are sent, so the engine has to refuse it from the length
             // alone.
             p.SendScrambled(PeerBytes{0, 2, 0, 0, PEER_PIECE, 0, 0, 0, 0});
         },
         true},
        {"a second handshake",
         [](ScriptedPeer& p) {
             p.SendScrambled(BuildPeerHandshake(kHash, kPeerId));
             p.SendScrambled(BuildPeerHandshake(kHash, kPeerId));
         },
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The fixture and CID 5 are shared by the rows, so old posts are cleared here and the link
        // is released at the end of each row.
        posts.Clear();
        ScriptedPeer peer;
        OpenTo(peer);
        row.script(peer);
        ASSERT_TRUE(posts.Wait(KMSG_PEER_DISCONNECTED));
        EXPECT_EQ(40304u, posts.First(KMSG_PEER_DISCONNECTED).p2);
        EXPECT_EQ(row.handshakeDone ? 1 : 0, posts.Count(KMSG_HANDSHAKE_DONE));
        EXPECT_TRUE(peer.Ended());
        PeerLinkTable::Release(5);
    }
}

TEST_F(PeerTcp, ARefusedConnectEndsWith40303AndAPeerBehindANatGetsNoConnection)
{
    // The probe's destructor closes its listener at the end of the block, which leaves a port
    // number that nobody listens on, so the connect is refused.
    uint16_t port;
    {
        ScriptedPeer probe;
        port = probe.Listen();
    }
    PeerOpenRequest q;
    q.taskId = 1;
    q.cid = 6;
    q.ip = htonl(INADDR_LOOPBACK);
    q.port = htons(port);
    q.version = 63;
    ASSERT_EQ(PeerLink::kKindTcp, PeerLinkTable::Open(q));
    ASSERT_TRUE(posts.Wait(KMSG_PEER_DISCONNECTED));
    EXPECT_EQ(40303u, posts.First(KMSG_PEER_DISCONNECTED).p2);
    EXPECT_EQ(6u, posts.First(KMSG_PEER_DISCONNECTED).p1);
    PeerLinkTable::Release(6);
    // The same address again, now with NAT flag 3 and version 59: Open refuses at once with
    // kKindNone. The count of 0 below shows that no link is left in the table.
    q.cid = 7;
    q.natFlag = 3;
    q.version = 59;
    EXPECT_EQ(PeerLink::kKindNone, PeerLinkTable::Open(q));
    EXPECT_EQ(0, OnNetwork([] { return int(PeerLinkTable::Count()); }));
}

TEST_F(PeerTcp, IncomingPeerWaitsForATaskThatTakesItOver)
{
    // As in the test before, the probe only finds a free port; here the listener under test then
    // takes it.
    uint16_t port;
    {
        ScriptedPeer probe;
        port = probe.Listen();
    }
    TestListener listener;
    sockaddr_in at = Loopback(port);
    ASSERT_EQ(1, g_AsyncNetwork.CreateSocket(&listener, 0, SOCK_STREAM, FD_ACCEPT, &at))
        << listener.GetLastError() << " window " << g_AsyncNetwork.GetWindow();
    // Listening is started on the network thread, where the accept events arrive too.
    ASSERT_EQ(1, OnNetwork([&] { return listener.Listen(4) ? 1 : 0; }));

    // Our own id coming in is refused; a plain (unscrambled) handshake is taken.
    ScriptedPeer self;
    ASSERT_TRUE(self.ConnectTo(port));
    self.SendScrambled(BuildPeerHandshake(kHash, kOwnId));
    // Waiting for the end first makes the count below meaningful: by then the engine has judged
    // the handshake.
    EXPECT_TRUE(self.Ended());
    EXPECT_EQ(0, posts.Count(KMSG_INCOMING_PEER));

    ScriptedPeer peer;
    ASSERT_TRUE(peer.ConnectTo(port));
    peer.SendRaw(BuildPeerHandshake(kHash, kPeerId));
    ASSERT_TRUE(posts.Wait(KMSG_INCOMING_PEER));
    PeerLinkPost in = posts.First(KMSG_INCOMING_PEER);
    // Task 0 means that no task has it yet. The post brings the info hash in data2, by which a
    // task can be chosen, and the raw bytes of a PeerLinkFacts in data.
    EXPECT_EQ(0u, in.taskId);
    EXPECT_EQ(PeerBytes(kHash, kHash + 20), in.data2);
    PeerLinkFacts facts;
    ASSERT_EQ(sizeof facts, in.data.size());
    memcpy(&facts, in.data.data(), sizeof facts);
    EXPECT_EQ(7, facts.natFlag);
    EXPECT_EQ(0, memcmp(facts.peerId, kPeerId, 20));
    // Messages before a task took it are not heard.
    peer.SendScrambled(BuildPeerSimple(PEER_INTERESTED));
    Sleep(200);
    EXPECT_EQ(0, posts.Count(KMSG_INTERESTED));
    // p1 of the post names the waiting connection; Adopt gives it to task 2 as CID 9. The engine's
    // own handshake is read after that, and later posts carry the new numbers.
    PeerLinkTable::Adopt(in.p1, 2, 9);
    EXPECT_EQ(BuildPeerHandshake(kHash, kOwnId), peer.ReadHandshake());
    peer.SendScrambled(BuildPeerSimple(PEER_INTERESTED));
    ASSERT_TRUE(posts.Wait(KMSG_INTERESTED));
    EXPECT_EQ(2u, posts.First(KMSG_INTERESTED).taskId);
    EXPECT_EQ(9u, posts.First(KMSG_INTERESTED).p1);
    PeerLinkTable::Release(9);
    EXPECT_TRUE(peer.Ended());
    // The listener lives on this test's stack, so it is closed before it goes out of scope.
    g_AsyncNetwork.CloseSocket(&listener);
}

TEST_F(PeerTcp, DeferredRequestsWaitWhileUploadsAreBlockedAndAreCappedPerPeer)
{
    ScriptedPeer peer;
    OpenTo(peer);
    peer.SendScrambled(BuildPeerHandshake(kHash, kPeerId));
    ASSERT_TRUE(posts.Wait(KMSG_HANDSHAKE_DONE));
    SetUploadLimit(1);
    // Charging 1000 bytes against a limit of 1 overdraws the upload allowance, which keeps uploads
    // blocked while the requests are queued.
    OnNetwork([] {
        LimiterConsumeUpload(1000);
        return 1;
    });
    ASSERT_TRUE(IsUploadBlocked());
    for (uint32_t i = 0; i < 500; ++i)
        PeerLinkTable::DeferRequest(5, i, 0, 0x4000);
    ASSERT_TRUE(WaitUntil([&] {
        return OnNetwork([] {
                   PeerLink* l = PeerLinkTable::Find(5);
                   auto* t = l ? dynamic_cast<TcpConnection*>(l->GetTransport()) : nullptr;
                   // A missing link or one that is not TCP counts as 0, so the wait simply goes
                   // on.
                   return t ? int(t->DeferredCount()) : 0;
               }) == 64;
    }));
    EXPECT_EQ(0, posts.Count(KMSG_REQUEST));
    SetUploadLimit(0);
    ASSERT_TRUE(posts.Wait(KMSG_REQUEST, 64, 10000));
    // Time for a 65th request to appear, if more than 64 had been kept.
    Sleep(300);
    std::vector<PeerLinkPost> all = posts.All();
    std::vector<uint64_t> order;
    for (const PeerLinkPost& m : all)
        if (m.type == KMSG_REQUEST)
            order.push_back(m.p2);
    ASSERT_EQ(64u, order.size());
    // p2 is the piece index. Getting 0 to 63 in order shows that the first 64 requests are held
    // and the later ones dropped, not the other way round.
    for (size_t i = 0; i < order.size(); ++i)
        EXPECT_EQ(i, order[i]);
    PeerLinkTable::Release(5);
}

// What waits in the send buffer of CID 5 (network thread).
size_t Backlog()
{
    PeerLink* l = PeerLinkTable::Find(5);
    auto* t = l ? dynamic_cast<TcpConnection*>(l->GetTransport()) : nullptr;
    return t ? t->SendBacklog() : 0;
}

TEST_F(PeerTcp, FiveHundredRequestsWhileTheSendBufferIsFullWaitAndAtMostSixtyFourComeBack)
{
    ScriptedPeer peer;
    // A small receive buffer lets the window fill early, so the engine's own backlog grows after
    // fewer pieces.
    OpenTo(peer, 4096);
    peer.SendScrambled(BuildPeerHandshake(kHash, kPeerId));
    ASSERT_TRUE(posts.Wait(KMSG_HANDSHAKE_DONE));
    // The peer reads nothing: pieces pile up in the engine's send buffer (once the socket's
    // buffer is full).
    PeerBytes block(16384, 0x61);
    // Each round queues one 64 KiB piece as four blocks and then looks at the backlog. The bound
    // of 512 rounds, 32 MiB, stops the loop if the backlog does not build up.
    for (int i = 0; i < 512 && OnNetwork([] { return int(Backlog()); }) < int(TcpConnection::kSendBacklog); ++i)
        for (int j = 0; j < 4; ++j)
            PeerLinkTable::SendPiece(5, uint32_t(i), uint32_t(j) * 16384, 16384, block.data());
    ASSERT_GE(OnNetwork([] { return int(Backlog()); }), int(TcpConnection::kSendBacklog));
    PeerBytes requests;
    for (uint32_t i = 0; i < 500; ++i) {
        PeerBytes r = BuildPeerRequest(i, 0, 16384);
        ScrambleHeader(r.data(), r.data(), 17);
        requests.insert(requests.end(), r.begin(), r.end());
    }
    // All 500 requests, 8500 bytes, go out in one stream; each head was scrambled separately
    // above.
    peer.SendRaw(requests);
    ASSERT_TRUE(WaitUntil([&] {
        return OnNetwork([] {
                   PeerLink* l = PeerLinkTable::Find(5);
                   auto* t = l ? dynamic_cast<TcpConnection*>(l->GetTransport()) : nullptr;
                   return t ? int(t->DeferredCount()) : 0;
               }) == 64;
    }));
    // Nothing is posted while the backlog is at its limit: the requests are held inside the
    // connection.
    EXPECT_EQ(0, posts.Count(KMSG_REQUEST));
    // The peer reads what was sent: the held requests come back, one per tick, in order.
    size_t drained = 0;
    // Reading frees the window, and the engine's backlog drains through it. The loop ends once the
    // backlog is below kSendBacklog, the level at which held requests may come back.
    WaitUntil([&] {
        drained += peer.Read(65536).size();
        return OnNetwork([] { return int(Backlog()); }) < int(TcpConnection::kSendBacklog);
    }, 60000);
    // One per tick: 64 ticks, which a loaded machine stretches (the waits end as soon as they hold).
    ASSERT_TRUE(WaitUntil([&] {
        // Goes on reading a byte at each check, so that the peer keeps taking data while the ticks
        // pass.
        peer.Read(1);
        return posts.Count(KMSG_REQUEST) >= 64;
    }, 60000));
    Sleep(200);
    std::vector<uint64_t> order;
    for (const PeerLinkPost& m : posts.All())
        if (m.type == KMSG_REQUEST)
            order.push_back(m.p2);
    ASSERT_EQ(64u, order.size());
    for (size_t i = 0; i < order.size(); ++i)
        EXPECT_EQ(i, order[i]);
    EXPECT_EQ(0, posts.Count(KMSG_PEER_DISCONNECTED));
    PeerLinkTable::Release(5);
}

// Checks that the stream is the exact sequence of piece messages, whether blocks are sent as a run
// or singly. The expected bytes are built unscrambled, and the received ones are unscrambled
// message by message before they are compared.
TEST_F(PeerTcp, PiecesOfARunAndSinglePiecesLeaveAsWholeMessagesInTheirOrder)
{
    ScriptedPeer peer;
    OpenTo(peer);
    peer.SendScrambled(BuildPeerHandshake(kHash, kPeerId));
    ASSERT_TRUE(posts.Wait(KMSG_HANDSHAKE_DONE));
    // A run longer than 256 KiB (it goes in parts), blocks shorter than a scrambled head (their
    // head reaches into the data), then single pieces; every block's bytes are its own.
    const uint32_t lengths[] = {16384, 16384, 16384, 16384, 16384, 16384, 16384, 16384, 16384, 16384, 16384,
                                16384, 16384, 16384, 16384, 16384, 16384, 16384, 3, 7, 16384};
    std::vector<PeerBlockRef> run;
    PeerBytes bytes, expected;
    uint32_t begin = 0;
    for (uint32_t length : lengths) {
        PeerBytes data(length);
        for (uint32_t k = 0; k < length; ++k)
            data[k] = uint8_t(run.size() * 31 + k * 7);
        run.push_back(PeerBlockRef{9, begin, length});
        bytes.insert(bytes.end(), data.begin(), data.end());
        PeerBytes m = BuildPeerPiece(9, begin, data.data(), data.size());
        expected.insert(expected.end(), m.begin(), m.end());
        begin += length;
    }
    ASSERT_EQ(1, PeerLinkTable::SendPieces(5, run, bytes.data(), bytes.size()));
    const uint8_t one[] = {1, 2, 3, 4, 5};
    PeerLinkTable::SendPiece(5, 10, 0, 5, one);
    PeerLinkTable::SendPiece(5, 10, 5, 1, one + 4);
    for (const PeerBytes& m : {BuildPeerPiece(10, 0, one, 5), BuildPeerPiece(10, 5, one + 4, 1)})
        expected.insert(expected.end(), m.begin(), m.end());
    PeerBytes got = peer.Read(expected.size());
    ASSERT_EQ(expected.size(), got.size());
    for (size_t at = 0; at < got.size();) {
        // The length is read from the expected bytes, as the received head is still scrambled. The
        // low two bytes are enough for these sizes: a block of 16384 has length 16393, or 0x4009,
        // which makes 16397 bytes in all.
        size_t whole = 4 + ((size_t(expected[at + 2]) << 8) | expected[at + 3]);
        // A 3-byte block makes a 16-byte message, which is scrambled to its end, data included.
        // From 7 bytes on a message reaches the full 20.
        UnscrambleHeader(got.data() + at, got.data() + at, whole < 20 ? whole : 20);
        ASSERT_EQ(0, memcmp(got.data() + at, expected.data() + at, whole)) << "message at " << at;
        at += whole;
    }
    EXPECT_EQ(0, posts.Count(KMSG_PEER_DISCONNECTED));
    PeerLinkTable::Release(5);
}

TEST_F(PeerTcp, ABurstOfPiecesLargerThanTheBufferArrivesWholeInOrderWithALimitSizedMessageAmongThem)
{
    // Three pieces of 16 blocks each (more than the buffer and what one read takes behind it),
    // sent in one go, then one message of exactly the largest size a connection takes, then a
    // block more: every message ends up cut whole wherever the reads split the stream.
    ScriptedPeer peer;
    OpenTo(peer);
    peer.SendScrambled(BuildPeerHandshake(kHash, kPeerId));
    ASSERT_TRUE(posts.Wait(KMSG_HANDSHAKE_DONE));
    const size_t kBlock = 0x4000, kBlocks = 48;
    const size_t kLargest = kPeerMaxFrame - 13;  // the payload of a message of 131072 bytes
    // The product alone repeats every 256 bytes, so the division shifts it slowly. Bytes one block
    // of 16384 apart then differ by at least 4, and a misplaced block is noticed.
    auto pattern = [](size_t offset) { return uint8_t((offset * 7 + offset / 4093) & 0xFF); };
    PeerBytes wire;
    // The pattern runs over the place in the whole download, index * 0x40000 + begin, so the
    // receiving side can work out each byte from the post's p2 and p3 alone.
    auto add = [&](uint32_t index, uint32_t begin, size_t length) {
        PeerBytes payload(length);
        for (size_t i = 0; i < length; ++i)
            payload[i] = pattern(size_t(index) * 0x40000 + begin + i);
        PeerBytes m = BuildPeerPiece(index, begin, payload.data(), payload.size());
        ScrambleHeader(m.data(), m.data(), 20);
        wire.insert(wire.end(), m.begin(), m.end());
    };
    // Sixteen blocks make a piece: b = 17 becomes piece 1, begin 0x4000.
    for (size_t b = 0; b < kBlocks; ++b)
        add(uint32_t(b / 16), uint32_t((b % 16) * kBlock), kBlock);
    add(3, 0, kLargest);
    add(4, 0, kBlock);
    peer.SendRaw(wire);
    const size_t total = kBlocks * kBlock + kLargest + kBlock;
    // Waits for the sum of the payload bytes, 786432 + 131059 + 16384 = 933875, before the posts
    // are examined one by one.
    ASSERT_TRUE(WaitUntil(
        [&] {
            size_t got = 0;
            for (const PeerLinkPost& m : posts.All())
                if (m.type == KMSG_PIECE_DATA)
                    got += m.data.size();
            return got >= total;
        },
        15000));
    size_t got = 0, next = 0;
    for (const PeerLinkPost& m : posts.All()) {
        if (m.type != KMSG_PIECE_DATA)
            continue;
        const size_t at = size_t(m.p2) * 0x40000 + size_t(m.p3);
        // next is where the message before it ended, so a lost, repeated or reordered message
        // shows here.
        EXPECT_EQ(next, at) << "in stream order";
        for (size_t i = 0; i < m.data.size(); ++i)
            if (m.data[i] != pattern(at + i)) {
                ADD_FAILURE() << "byte " << i << " of the message at " << at;
                break;
            }
        got += m.data.size();
        next = at + m.data.size();
        if (m.p2 == 3)
            next = 4 * 0x40000;  // the largest message is shorter than its piece
    }
    EXPECT_EQ(total, got);
    EXPECT_EQ(0, posts.Count(KMSG_PEER_DISCONNECTED));
    PeerLinkTable::Release(5);
}

// The threshold is 131072: limits from 1 up to just below it get 4096, while 131072 and the limit
// 0 get the large buffer.
TEST(PeerTcpBuffers, SocketBuffersFollowTheDownloadLimit)
{
    EXPECT_EQ(131072, TcpConnection::SocketBufferSize(0));
    EXPECT_EQ(4096, TcpConnection::SocketBufferSize(1));
    EXPECT_EQ(4096, TcpConnection::SocketBufferSize(65536));
    EXPECT_EQ(4096, TcpConnection::SocketBufferSize(131071));
    EXPECT_EQ(131072, TcpConnection::SocketBufferSize(131072));
}

}  // namespace

// Follows one shared buffer from TakeSendBuffer through two sends and back into the kept ones. It
// comes back when the last reference is dropped, so the test has to let go of its own.
TEST_F(PeerTcp, PiecesOfASharedSendBufferLeaveWithoutACopyAndTheBufferComesBack)
{
    ScriptedPeer peer;
    OpenTo(peer);
    peer.SendScrambled(BuildPeerHandshake(kHash, kPeerId));
    ASSERT_TRUE(posts.Wait(KMSG_HANDSHAKE_DONE));
    // Two runs out of one buffer (bytes of another connection's run before them), the second
    // longer than 256 KiB; the wire carries exactly each run's own bytes, in order.
    std::vector<std::shared_ptr<std::vector<uint8_t>>> drained;
    // Takes out and holds whatever earlier tests left, so that the count of 1 at the end can only
    // be the buffer used here.
    while (PeerLinkTable::KeptSendBuffers() > 0)
        drained.push_back(PeerLinkTable::TakeSendBuffer());
    std::shared_ptr<std::vector<uint8_t>> buffer = PeerLinkTable::TakeSendBuffer();
    const size_t kOther = 11;
    // Eleven foreign bytes in front make the first run start at an offset other than 0. If the
    // offset were ignored, 0xEE would turn up on the wire.
    for (size_t k = 0; k < kOther; ++k)
        buffer->push_back(0xEE);
    std::vector<std::vector<PeerBlockRef>> runs(2);
    PeerBytes expected;
    for (size_t r = 0; r < runs.size(); ++r) {
        // Seventeen blocks are 278528 bytes, just past 256 KiB, so the second run has to go in
        // more than one part.
        const size_t blocks = r == 0 ? 2 : 17;
        for (size_t b = 0; b < blocks; ++b) {
            PeerBytes data(16384);
            for (size_t k = 0; k < data.size(); ++k)
                data[k] = uint8_t(r * 101 + b * 13 + k * 5);
            runs[r].push_back(PeerBlockRef{uint32_t(20 + r), uint32_t(b * 16384), 16384});
            buffer->insert(buffer->end(), data.begin(), data.end());
            PeerBytes m = BuildPeerPiece(uint32_t(20 + r), uint32_t(b * 16384), data.data(), data.size());
            expected.insert(expected.end(), m.begin(), m.end());
        }
    }
    // Taken only after the last insert, since growing the vector may move its storage.
    const uint8_t* const room = buffer->data();
    const size_t first = 2 * 16384, second = 17 * 16384;
    std::shared_ptr<const std::vector<uint8_t>> shared = buffer;
    // From here on the test holds the buffer only through shared, and the reset after the sends
    // gives that up too.
    buffer.reset();
    ASSERT_EQ(1, PeerLinkTable::SendPieces(5, runs[0], shared, kOther, first));
    ASSERT_EQ(1, PeerLinkTable::SendPieces(5, runs[1], shared, kOther + first, second));
    // A range beyond the buffer sends nothing.
    EXPECT_EQ(0, PeerLinkTable::SendPieces(5, runs[0], shared, shared->size() + 1, 1));
    shared.reset();
    PeerBytes got = peer.Read(expected.size());
    ASSERT_EQ(expected.size(), got.size());
    for (size_t at = 0; at < got.size();) {
        UnscrambleHeader(got.data() + at, got.data() + at, 20);
        ASSERT_EQ(0, memcmp(got.data() + at, expected.data() + at, 16384 + 13)) << "message at " << at;
        at += 16384 + 13;
    }
    // Once the network thread's calls are done, the buffer is kept, empty, with its room.
    ASSERT_TRUE(WaitUntil([] { return PeerLinkTable::KeptSendBuffers() == 1; }, 10000));
    std::shared_ptr<std::vector<uint8_t>> again = PeerLinkTable::TakeSendBuffer();
    // The same address shows that the storage itself was kept and not allocated anew.
    EXPECT_EQ(room, again->data());
    EXPECT_TRUE(again->empty());
    EXPECT_EQ(0, posts.Count(KMSG_PEER_DISCONNECTED));
    PeerLinkTable::Release(5);
}

// Tries both bounds on kept buffers, their number and their room. No network is needed, since
// dropping the last reference is enough to return a buffer.
TEST(PeerSendBuffers, AFewBuffersOfBoundedRoomAreKeptAndTheRestFreed)
{
    std::vector<std::shared_ptr<std::vector<uint8_t>>> drained;
    // The buffers are held to the end of the test; letting one go earlier would put it back and
    // upset the counts.
    while (PeerLinkTable::KeptSendBuffers() > 0)
        drained.push_back(PeerLinkTable::TakeSendBuffer());
    struct Row
    {
        size_t buffers;
        size_t room;
        size_t kept;
    };
    // The last two rows stand on either side of the size bound: a room of exactly
    // kKeptSendBufferBytes is kept, one byte more is freed.
    const Row rows[] = {
        {1, 0x40000, 1},
        {PeerLinkTable::kKeptSendBuffers + 3, 0x40000, PeerLinkTable::kKeptSendBuffers},
        {2, PeerLinkTable::kKeptSendBufferBytes, 2},
        {2, PeerLinkTable::kKeptSendBufferBytes + 1, 0},
    };
    for (const Row& row : rows) {
        std::vector<std::shared_ptr<std::vector<uint8_t>>> buffers;
        for (size_t i = 0; i < row.buffers; ++i) {
            buffers.push_back(PeerLinkTable::TakeSendBuffer());
            EXPECT_TRUE(buffers.back()->empty());
            // The room is set by the reserve, while the one byte pushed after it gives the buffer
            // content that must be gone when it is taken again.
            buffers.back()->reserve(row.room);
            buffers.back()->push_back(1);
        }
        // Drops the only references, and with that the buffers return or are freed before the next
        // line counts them.
        buffers.clear();
        EXPECT_EQ(row.kept, PeerLinkTable::KeptSendBuffers()) << row.buffers << " of " << row.room;
        while (PeerLinkTable::KeptSendBuffers() > 0) {
            std::shared_ptr<std::vector<uint8_t>> b = PeerLinkTable::TakeSendBuffer();
            EXPECT_TRUE(b->empty());
            EXPECT_GE(b->capacity(), row.room);
            // Keeps what was taken out of the store, so the next row starts from zero kept
            // buffers.
            drained.push_back(b);
        }
    }
}
