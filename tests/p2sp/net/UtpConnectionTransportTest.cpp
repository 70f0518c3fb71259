// The UTP connection as a peer transport on the real network thread: two connections in this
// process, their datagrams carried by a small in-process demultiplexer (no socket, nothing on
// the network): the SYN makes the incoming side, the handshake finds its link, messages posted
// from another thread arrive whole in both directions, a deferred request comes back on a
// tick, and a link that lets its connection go right after a close with data unacknowledged
// leaves a successor that delivers all of it, closes, and goes by itself. The sends of one run
// of posted calls share datagrams.
#include "NetTestSupport.h"
#include "p2sp/net/UtpCodec.h"
#include "UtpTestRig.h"

#include "p2sp/kernel/EngineHelpers.h"
#include "p2sp/kernel/TuningOptions.h"
#include "p2sp/net/AsyncNetwork.h"
#include "p2sp/net/UtpConnection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

constexpr uint32_t kLoopback = 0x7F000001;
constexpr uint16_t kPortA = 41001, kPortB = 41002;
const uint8_t kHash[20] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0};

class ThreadLink : public PeerLinkEvents
{
public:
    void OnConnected() override
    {
        ++connected;
        if (onConnected)
            onConnected();
    }
    int OnHandshake(const uint8_t*) override { return ++handshakes, 1; }
    int OnMessage(const uint8_t* frame, size_t length) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        stream.insert(stream.end(), frame, frame + length);
        bytes = stream.size();
        return 1;
    }
    void OnDisconnect(int reason, int) override
    {
        lastReason = reason;
        ++disconnects;
    }
    void OnRequestDue(uint32_t index, uint32_t, uint32_t) override { dueIndex = int(index), ++due; }
    void OnTransportGone(PeerTransport*) override {}
    void OnTransportStats(const UtpLinkStats& s) override
    {
        ++reports;
        lastEnded = int(s.ended);
        lastPacketsSent = s.packetsSent;
    }

    std::atomic<int> connected{0}, handshakes{0}, disconnects{0}, lastReason{-1}, due{0}, dueIndex{-1};
    std::atomic<int> reports{0}, lastEnded{-1};
    std::atomic<uint32_t> lastPacketsSent{0};
    std::atomic<size_t> bytes{0};
    std::mutex mutex;
    std::vector<uint8_t> stream;
    std::function<void()> onConnected;
};

// Routes datagrams between the two ports on the network thread, as the demultiplexer would.
struct TestDemux
{
    std::vector<UtpConnection*> list;
    std::atomic<int> made{0};
    UtpCodec codec;

    void Deliver(std::vector<uint8_t> d, uint16_t from)
    {
        UtpSegment s;
        if (codec.Decode(d.data(), d.size(), &s) != UtpDecodeResult::kOk)
            return;
        for (UtpConnection* c : list) {
            if (c->RemotePort() != from)
                continue;
            if (s.type == kUtpSyn && c->IsIncoming() && c->SendId() == s.connId) {
                c->OnSyn(d.data(), int(d.size()), kLoopback, from);
                return;
            }
            if (s.type == kUtpReset && (s.connId == c->SendId() || s.connId == c->ReceiveId())) {
                c->OnReset();
                return;
            }
            if (s.type != kUtpSyn && s.connId == c->ReceiveId()) {
                c->OnPacket(d.data(), int(d.size()), kLoopback, from);
                return;
            }
        }
        if (s.type == kUtpSyn) {
            auto* c = new UtpConnection(nullptr, nullptr, nullptr, 7, true);
            ++made;
            if (!c->OnSyn(d.data(), int(d.size()), kLoopback, from))
                delete c;
        }
    }
};

TestDemux* g_demux = nullptr;
// Every SYN sent to port B is lost (a path that drops one side's SYNs).
std::atomic<bool> g_dropSynsToB{false};
// Data datagrams sent to port B, and their payload bytes.
std::atomic<int> g_dataToB{0};
std::atomic<size_t> g_payloadToB{0};
ThreadLink* g_incomingLink = nullptr;
std::atomic<PeerTransport*> g_incomingTransport{nullptr};

PeerLinkEvents* TakeIncoming(PeerTransport* t, uint32_t, uint16_t, const uint8_t*)
{
    g_incomingTransport = t;
    return g_incomingLink;
}

class UtpTransport : public ::testing::Test
{
protected:
    void SetUp() override
    {
        nettest::StartWinsock();
        ResetTuningOptionsForTest();
        memcpy(g_PeerId, "KyvP0063transport000", 20);
        g_demux = &demux;
        g_incomingLink = &linkB;
        SetIncomingPeerHandler(&TakeIncoming);
        UtpConnection::Wire w;
        w.codec = &demux.codec;
        w.send = [](const uint8_t* data, int length, uint32_t, uint16_t port) {
            std::vector<uint8_t> d(data, data + length);
            if (g_dropSynsToB && port == kPortB && length > 8 && (data[8] >> 4) == kUtpSyn)
                return length;
            if (port == kPortB && length > 30 && (data[8] >> 4) == kUtpData) {
                ++g_dataToB;
                g_payloadToB += size_t(length - 30);
            }
            // The side that sends to port B is A, and the other way round.
            uint16_t from = port == kPortB ? kPortA : kPortB;
            g_AsyncNetwork.PostCall([d, from] { g_demux->Deliver(d, from); });
            return length;
        };
        w.attach = [](UtpConnection* c) {
            if (std::find(g_demux->list.begin(), g_demux->list.end(), c) == g_demux->list.end())
                g_demux->list.push_back(c);
        };
        w.detach = [](UtpConnection* c) {
            g_demux->list.erase(std::remove(g_demux->list.begin(), g_demux->list.end(), c), g_demux->list.end());
        };
        w.loggedIn = [] { return true; };
        w.giveWay = [](UtpConnection* incoming, const uint8_t* infoHash, const uint8_t* peerId) {
            std::vector<UtpConnection*> others;
            for (UtpConnection* c : g_demux->list)
                if (c != incoming)
                    others.push_back(c);
            for (UtpConnection* c : others)
                c->GiveWay(incoming->RemoteIp(), incoming->RemotePort(), infoHash, peerId);
        };
        UtpConnection::SetWire(w);
        ASSERT_EQ(1, g_AsyncNetwork.Start());
        ASSERT_TRUE(g_AsyncNetwork.GetWindow() != nullptr);
    }
    void TearDown() override
    {
        g_AsyncNetwork.Stop();
        g_AsyncNetwork.WaitStopped();
        UtpConnection::SetWire(UtpConnection::Wire());
        SetIncomingPeerHandler(nullptr);
        g_demux = nullptr;
        g_dropSynsToB = false;
    }
    // Runs fn on the network thread and waits for it.
    void OnNet(std::function<void()> fn)
    {
        std::atomic<bool> done{false};
        g_AsyncNetwork.PostCall([&] {
            fn();
            done = true;
        });
        ASSERT_TRUE(nettest::WaitUntil([&] { return done.load(); }, 10000));
    }

    TestDemux demux;
    ThreadLink linkA, linkB;
};

std::vector<uint8_t> Message(uint32_t payload, uint8_t fill)
{
    std::vector<uint8_t> m(4 + payload, fill);
    m[0] = uint8_t(payload >> 24);
    m[1] = uint8_t(payload >> 16);
    m[2] = uint8_t(payload >> 8);
    m[3] = uint8_t(payload);
    m[4] = 7;
    return m;
}

}  // namespace

TEST_F(UtpTransport, StreamsBothWaysAndLingersAfterTheLinkLetsGo)
{
    UtpConnection* a = new UtpConnection(&linkA, kHash, nullptr, 0, false);
    std::vector<uint8_t> hs = utptest::Handshake(kHash, reinterpret_cast<const uint8_t*>(g_PeerId));
    linkA.onConnected = [&] { a->Send(hs.data(), int(hs.size())); };
    ASSERT_EQ(1, a->Connect(htonl(kLoopback), htons(kPortB)));
    ASSERT_TRUE(nettest::WaitUntil([&] { return g_incomingTransport.load() != nullptr; }, 10000));
    EXPECT_EQ(1, demux.made.load());
    EXPECT_EQ(1, linkA.connected.load());
    PeerTransport* b = g_incomingTransport;
    EXPECT_EQ(3, b->GetProtocol());
    EXPECT_EQ(1, b->IsIncoming());
    EXPECT_EQ(0, a->IsIncoming());

    // From this thread, posted to the network thread: A to B and B to A.
    std::vector<uint8_t> expectB, expectA;
    for (int i = 0; i < 40; ++i) {
        std::vector<uint8_t> m = Message(16384 + 9, uint8_t(i));
        ASSERT_EQ(1, a->Send(m.data(), int(m.size())));
        expectB.insert(expectB.end(), m.begin(), m.end());
    }
    // B answers with its handshake first, as its link would once adopted.
    ASSERT_EQ(1, b->Send(hs.data(), int(hs.size())));
    std::vector<uint8_t> back = Message(300, 0x5A);
    ASSERT_EQ(1, b->Send(back.data(), int(back.size())));
    expectA = back;
    ASSERT_TRUE(nettest::WaitUntil([&] { return linkB.bytes.load() == expectB.size(); }, 20000))
        << linkB.bytes.load();
    ASSERT_TRUE(nettest::WaitUntil([&] { return linkA.bytes.load() == expectA.size(); }, 10000));
    {
        std::lock_guard<std::mutex> lock(linkB.mutex);
        EXPECT_TRUE(expectB == linkB.stream);
    }
    EXPECT_TRUE(expectA == linkA.stream);
    EXPECT_EQ(1, linkA.handshakes.load());

    // A deferred request comes back on a tick of the network thread.
    uint8_t record[20] = {0, 0, 0, 13, 6};
    uint32_t index = 77;
    memcpy(record + 5, &index, 4);
    ASSERT_EQ(1, b->PostControl(record));
    ASSERT_TRUE(nettest::WaitUntil([&] { return linkB.due.load() == 1; }, 5000));
    EXPECT_EQ(77, linkB.dueIndex.load());
    EXPECT_NE(std::string::npos, a->GetStatsText().find("SendByte("));

    // The link closes and deletes its connection at once, 1 MiB still unacknowledged: the
    // successor delivers all of it, B sees the close after the last byte, and the successor
    // goes by itself once its FIN is acknowledged.
    size_t before = expectB.size();
    std::vector<uint8_t> tail;
    OnNet([&] {
        for (int i = 0; i < 64; ++i) {
            std::vector<uint8_t> m = Message(16384, uint8_t(100 + i));
            a->Send(m.data(), int(m.size()));
            tail.insert(tail.end(), m.begin(), m.end());
        }
        a->Close(1);
        delete a;
        EXPECT_EQ(1, UtpConnection::LingeringCount());
    });
    EXPECT_EQ(0, linkA.lastReason.load());
    // The link had the connection's counters by value, the last with its end.
    EXPECT_GE(linkA.reports.load(), 2);
    EXPECT_EQ(1, linkA.lastEnded.load());
    EXPECT_GT(linkA.lastPacketsSent.load(), 40u * 12);
    ASSERT_TRUE(nettest::WaitUntil([&] { return linkB.disconnects.load() == 1; }, 30000))
        << linkB.bytes.load() - before << " of " << tail.size();
    EXPECT_EQ(0, linkB.lastReason.load());
    {
        std::lock_guard<std::mutex> lock(linkB.mutex);
        ASSERT_EQ(before + tail.size(), linkB.stream.size());
        EXPECT_TRUE(std::equal(tail.begin(), tail.end(), linkB.stream.begin() + before));
    }
    int lingering = -1;
    ASSERT_TRUE(nettest::WaitUntil(
        [&] {
            OnNet([&] { lingering = UtpConnection::LingeringCount(); });
            return lingering == 0;
        },
        20000));
    // B's own FIN was acknowledged by the successor: B has ended and left the list.
    bool bEnded = false;
    ASSERT_TRUE(nettest::WaitUntil(
        [&] {
            OnNet([&] { bEnded = static_cast<UtpConnection*>(b)->Core().IsEnded() && demux.list.empty(); });
            return bEnded;
        },
        20000));
    OnNet([&] { delete b; });
    // UTP datagrams are not traffic of the counters' UDP block (nor its messages): those count
    // the TCP peer connections and HTTP only.
    TrafficCounters udp;
    std::wstring report;
    OnNet([&] {
        udp = g_AsyncNetwork.Traffic().Udp();
        report = g_AsyncNetwork.Traffic().Report();
    });
    EXPECT_EQ(0u, udp.bytesSent + udp.bytesReceived + udp.sendCount + udp.receiveCount);
    EXPECT_EQ(std::wstring::npos, report.find(L"< UDP"));
}

// Our connection to the peer gets no answer to its SYN; the peer connects to us and its
// handshake arrives: ours gives way (reason 504) before the link's owner hears of the incoming
// one. One that was answered, or that belongs to another task, stays.
TEST_F(UtpTransport, AnUnansweredOutgoingConnectionGivesWayToThePeersOwn)
{
    const uint8_t otherHash[20] = {1, 2, 3};
    struct Row
    {
        bool synLost;
        const uint8_t* hash;
        bool givesWay;
    } rows[] = {{true, kHash, true}, {true, otherHash, false}, {false, kHash, false}};
    for (const Row& row : rows) {
        g_dropSynsToB = row.synLost;
        g_incomingTransport = nullptr;
        ThreadLink ours, theirs;
        UtpConnection* x = new UtpConnection(&ours, row.hash, nullptr, 0, false);
        ASSERT_EQ(1, x->Connect(htonl(kLoopback), htons(kPortB)));
        if (row.synLost) {
            bool synOut = false;
            ASSERT_TRUE(nettest::WaitUntil(
                [&] {
                    OnNet([&] { synOut = x->SynSent(); });
                    return synOut;
                },
                5000));
        } else {
            ASSERT_TRUE(nettest::WaitUntil([&] { return ours.connected.load() == 1; }, 10000));
        }
        // The peer's own connection to us, its handshake sent once it is answered.
        UtpConnection* y = new UtpConnection(&theirs, kHash, nullptr, 0, false);
        std::vector<uint8_t> hs = utptest::Handshake(kHash, reinterpret_cast<const uint8_t*>(g_PeerId));
        theirs.onConnected = [&] { y->Send(hs.data(), int(hs.size())); };
        ASSERT_EQ(1, y->Connect(htonl(kLoopback), htons(kPortA)));
        ASSERT_TRUE(nettest::WaitUntil([&] { return g_incomingTransport.load() != nullptr; }, 10000));
        bool ended = false;
        int reason = -1;
        OnNet([&] {
            ended = x->Core().IsEnded();
            reason = ours.lastReason.load();
        });
        EXPECT_EQ(row.givesWay, ended) << row.synLost;
        EXPECT_EQ(row.givesWay ? UtpConnection::kGaveWay : -1, reason) << row.synLost;
        EXPECT_EQ(1, theirs.connected.load());
        OnNet([&] {
            std::vector<UtpConnection*> all = demux.list;
            for (UtpConnection* c : {x, y, static_cast<UtpConnection*>(g_incomingTransport.load())})
                if (std::find(all.begin(), all.end(), c) == all.end())
                    all.push_back(c);
            for (UtpConnection* c : all)
                delete c;
            demux.list.clear();
        });
    }
}

// The task's requests (or pieces) of one run of posted calls leave as one write: 40 requests
// of 17 bytes in one datagram, not 40; the same requests posted from another thread go one by
// one. The bytes arrive whole and in order either way.
TEST_F(UtpTransport, SendsOfOneRunOfCallsShareDatagrams)
{
    g_incomingTransport = nullptr;
    UtpConnection* a = new UtpConnection(&linkA, kHash, nullptr, 0, false);
    std::vector<uint8_t> hs = utptest::Handshake(kHash, reinterpret_cast<const uint8_t*>(g_PeerId));
    linkA.onConnected = [&] { a->Send(hs.data(), int(hs.size())); };
    ASSERT_EQ(1, a->Connect(htonl(kLoopback), htons(kPortB)));
    ASSERT_TRUE(nettest::WaitUntil([&] { return g_incomingTransport.load() != nullptr; }, 10000));
    PeerTransport* b = g_incomingTransport;
    // A's handshake is out.
    ASSERT_TRUE(nettest::WaitUntil([&] { return g_payloadToB.load() >= hs.size(); }, 10000));
    std::vector<uint8_t> expect;
    for (bool inOneRun : {true, false}) {
        std::vector<std::vector<uint8_t>> requests;
        for (int i = 0; i < 40; ++i)
            requests.push_back(Message(13, uint8_t(i + (inOneRun ? 0 : 40))));
        OnNet([&] {
            g_dataToB = 0;
            g_payloadToB = 0;
        });
        if (inOneRun) {
            OnNet([&] {
                for (const std::vector<uint8_t>& r : requests)
                    a->Send(r.data(), int(r.size()));
            });
        } else {
            for (const std::vector<uint8_t>& r : requests)
                ASSERT_EQ(1, a->Send(r.data(), int(r.size())));
        }
        for (const std::vector<uint8_t>& r : requests)
            expect.insert(expect.end(), r.begin(), r.end());
        ASSERT_TRUE(nettest::WaitUntil([&] { return linkB.bytes.load() == expect.size(); }, 10000))
            << linkB.bytes.load();
        EXPECT_EQ(40u * 17, g_payloadToB.load());
        EXPECT_EQ(inOneRun ? 1 : 40, g_dataToB.load()) << inOneRun;
    }
    {
        std::lock_guard<std::mutex> lock(linkB.mutex);
        EXPECT_TRUE(expect == linkB.stream);
    }
    OnNet([&] {
        delete a;
        delete static_cast<UtpConnection*>(b);
        demux.list.clear();
    });
}
