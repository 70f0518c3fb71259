// The datagrams the shared port reads in a row, through the real demultiplexer
// and a real incoming connection on the network thread (clock seam held still, nothing on the
// network): a connection that ends, closes or is deleted within the run leaves the run at once.
// What the peer gets for its next datagrams - the RESET, its memory, the demultiplexer's table
// - is the same as when each datagram is read alone, the link hears the run's messages before
// the end, and nothing reaches the connection or its link when the run ends. The shared port
// holds its run over the FD_READ events that follow one another, one datagram each, and ends it
// when the queue has nothing more, before any other message, and after a bounded count.
#include "NetTestSupport.h"
#include "UtpTestRig.h"

#include "p2sp/kernel/EngineHelpers.h"
#include "p2sp/kernel/TuningOptions.h"
#include "p2sp/net/AsyncNetwork.h"
#include "p2sp/net/UtpCodec.h"
#include "p2sp/kernel/KernelBlocks.h"
#include "p2sp/net/UdpListenSocket.h"
#include "p2sp/net/UdpSink.h"
#include "p2sp/net/UtpConnection.h"
#include "p2sp/net/UtpDemux.h"
#include "p2sp/net/UtpPacket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kPeerIp = 0x7F000002;
constexpr uint16_t kPeerPort = 42001;
// The peer's SYN names id 1000: the connection sends with it and receives with 1001.
constexpr uint16_t kSynId = 1000, kDataId = 1001;
const uint8_t kHash[20] = {4, 4, 4, 4, 4, 3, 3, 3, 3, 3, 2, 2, 2, 2, 2, 1, 1, 1, 1, 1};
const uint8_t kPeer[20] = {'K', 'y', 'v', 'P', '0', '0', '6', '3', 'r', 'u', 'n', 'r', 'u', 'n', 'r', 'u', 'n', 'p', 'e', 'r'};

// Records every call it gets, in order; after its owner deleted the transport, any call is a
// fault (the run's end reached a connection that is gone).
class EventLink : public PeerLinkEvents
{
public:
    void OnConnected() override { events.push_back("connected"); }
    int OnHandshake(const uint8_t*) override { return events.push_back("handshake"), 1; }
    int OnMessage(const uint8_t*, size_t) override { return events.push_back("message"), ++messages, 1; }
    void OnFramesBegin() override { events.push_back("begin"), ++begins; }
    void OnFramesEnd() override { events.push_back("end"), ++ends; }
    void OnDisconnect(int reason, int) override { events.push_back("disconnect " + std::to_string(reason)); }
    void OnRequestDue(uint32_t, uint32_t, uint32_t) override { events.push_back("due"); }
    void OnTransportGone(PeerTransport*) override {}
    void OnTransportStats(const UtpLinkStats&) override {}

    std::vector<std::string> events;
    // For a look from another thread.
    std::atomic<int> messages{0}, begins{0}, ends{0};
};

// The shared port's sink as the tracker client is for UTP: every datagram to the demultiplexer,
// as from the test's peer.
class DemuxSink : public UdpSink
{
public:
    explicit DemuxSink(UtpDemux& demux) : demux_(demux) {}
    int OnTimer(uint32_t) override { return 0; }
    void OnReceive(const char* data, int length, const sockaddr_in&) override
    {
        demux_.OnPacket(reinterpret_cast<const uint8_t*>(data), length, 0x7F000002, 42001);
    }
    void OnPosted(char* data, int, const sockaddr_in&, uint32_t) override { KernelFree(data); }

private:
    UtpDemux& demux_;
};

EventLink* g_link = nullptr;
UtpConnection* g_taken = nullptr;
std::vector<Bytes>* g_sent = nullptr;
bool g_sendsToLink = false;  // each datagram sent also shows in the link's events as "sent"

PeerLinkEvents* Take(PeerTransport* t, uint32_t, uint16_t, const uint8_t*)
{
    g_taken = static_cast<UtpConnection*>(t);
    return g_link;
}

Bytes Encode(uint8_t type, uint16_t seq, uint16_t ack, const Bytes& payload = {})
{
    UtpSegment s;
    s.type = type;
    s.connId = type == kUtpSyn ? kSynId : kDataId;
    s.seq = seq;
    s.ack = ack;
    s.window = 1 << 20;
    s.payload = payload.empty() ? nullptr : payload.data();
    s.payloadLength = payload.size();
    if (type == kUtpSyn) {
        s.hasPeerInfo = true;
        memcpy(s.infoHash, kHash, 20);
        memcpy(s.peerId, kPeer, 20);
    }
    return UtpCodec::Instance().Encode(s);
}

Bytes Message(size_t payload)
{
    Bytes m(5 + payload, 0x5A);
    uint32_t n = uint32_t(payload + 1);
    m[0] = uint8_t(n >> 24);
    m[1] = uint8_t(n >> 16);
    m[2] = uint8_t(n >> 8);
    m[3] = uint8_t(n);
    m[4] = 7;
    return m;
}

class UtpReadRunTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        nettest::StartWinsock();
        ResetTuningOptionsForTest();
        memcpy(g_PeerId, "KyvP0063readrun00000", 20);
        g_link = &link;
        g_sent = &sent;
        SetIncomingPeerHandler(&Take);
        UtpDemux::Port port;
        port.send = [](const uint8_t* data, int length, uint32_t, uint16_t) {
            g_sent->emplace_back(data, data + length);
            if (g_sendsToLink && g_link)
                g_link->events.push_back("sent");
            return length;
        };
        port.clock = [] { return 50000u; };
        port.random = [] { return 0x1234u; };
        port.makeIncoming = [] { return UtpConnection::NewIncoming(); };
        demux.SetPort(port);
        UtpConnection::Wire w;
        w.codec = &UtpCodec::Instance();
        w.send = [this](const uint8_t* data, int length, uint32_t ip, uint16_t to) {
            return demux.Send(data, length, ip, to);
        };
        w.attach = [this](UtpConnection* c) { demux.Register(c); };
        w.detach = [this](UtpConnection* c) { demux.Unregister(c); };
        w.loggedIn = [] { return true; };
        w.tick = [] { return 50000u; };
        w.microseconds = [] { return uint64_t(7000000000ull); };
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
        demux.Clear();
        g_link = nullptr;
        g_taken = nullptr;
        g_sent = nullptr;
        g_sendsToLink = false;
    }
    void OnNet(std::function<void()> fn)
    {
        std::atomic<bool> done{false};
        g_AsyncNetwork.PostCall([&] {
            fn();
            done = true;
        });
        ASSERT_TRUE(nettest::WaitUntil([&] { return done.load(); }, 10000));
    }
    int Feed(const Bytes& d) { return demux.OnPacket(d.data(), int(d.size()), kPeerIp, kPeerPort); }

    UtpDemux demux;
    EventLink link;
    std::vector<Bytes> sent;
};

// Type and acknowledged sequence number of each datagram, "R5" for a RESET acknowledging 5.
std::vector<std::string> Kinds(const std::vector<Bytes>& sent, size_t from)
{
    std::vector<std::string> out;
    for (size_t i = from; i < sent.size(); ++i) {
        utp::Header h;
        if (!utp::ReadHeader(sent[i].data(), sent[i].size(), &h))
            continue;
        const char* name = h.type == utp::kReset ? "R" : h.type == kUtpFin ? "F" : h.type == kUtpAck ? "A" : "D";
        out.push_back(name + std::to_string(h.ack));
    }
    return out;
}

}  // namespace

TEST_F(UtpReadRunTest, AConnectionThatEndsWithinARunLeavesItAndThePeerGetsItsResets)
{
    enum Action { kPeerReset, kBadExtension, kDeleted, kResetThenDeleted, kClosed };
    struct Row
    {
        const char* name;
        Action action;
        const char* reason;      // what the link hears, empty for none
        bool stays;              // still in the demultiplexer's table (lingering after a close)
        std::vector<std::string> after;  // sent from the action on: its own, then for seq 7, 7, 8
    };
    const Row rows[] = {
        {"a RESET from the peer", kPeerReset, "disconnect 60006", false, {"R7", "R8"}},
        {"a malformed extension", kBadExtension, "disconnect 60003", false, {"F6", "R7", "R8"}},
        {"deleted by its owner", kDeleted, "", false, {"R7", "R8"}},
        {"a RESET, then deleted by its owner", kResetThenDeleted, "disconnect 60006", false, {"R7", "R8"}},
        // Lingering after the close, it acknowledges (a repeat is old and waits).
        {"closed by its link", kClosed, "disconnect 0", true, {"F6", "A7", "A8"}},
    };
    // A bad extension: a SYN answer of 7 bytes instead of 8 (checksum made good again).
    auto badExtension = [](uint16_t seq, uint16_t ack) {
        UtpSegment s;
        s.type = kUtpData;
        s.connId = kDataId;
        s.seq = seq;
        s.ack = ack;
        s.hasSynAnswer = true;
        Bytes d = UtpCodec::Instance().Encode(s);
        d[31] = 7;
        utp::Seal(d.data(), d.size());
        return d;
    };
    // Two messages over the delayed-ack bytes in four datagrams before the action: read alone,
    // the last one is acknowledged at once; in a run, when the run ends.
    Bytes stream = Message(4200);
    const Bytes small = Message(10);
    stream.insert(stream.end(), small.begin(), small.end());
    for (const Row& row : rows) {
        std::vector<std::string> withoutRun;
        size_t dropsWithoutRun = 0;
        for (bool run : {false, true}) {
            SCOPED_TRACE(std::string(row.name) + (run ? ", in one run" : ", read alone"));
            link.events.clear();
            sent.clear();
            g_taken = nullptr;
            demux.Clear();
            size_t mark = 0;
            std::vector<std::string> atActionEnd;
            OnNet([&] {
                ASSERT_EQ(1, Feed(Encode(kUtpSyn, 1, 0)));
                ASSERT_EQ(1u, demux.Connections().size());
                ASSERT_EQ(1, Feed(Encode(kUtpData, 2, 1, utptest::Handshake(kHash, kPeer))));
                ASSERT_NE(nullptr, g_taken);
                uint16_t ours = uint16_t(g_taken->Core().GetNextSeq() - 1);
                std::unique_ptr<UtpConnection::ReadRun> scope(run ? new UtpConnection::ReadRun : nullptr);
                uint16_t seq = 3;
                for (size_t at = 0; at < stream.size(); at += 1400, ++seq)
                    Feed(Encode(kUtpData, seq, ours,
                                Bytes(stream.begin() + long(at), stream.begin() + long(std::min(stream.size(), at + 1400)))));
                ASSERT_EQ(7, seq);
                mark = sent.size();
                size_t heard = link.events.size();
                switch (row.action) {
                case kPeerReset:
                    Feed(utp::BuildReset(kDataId, 900, 6));
                    break;
                case kBadExtension:
                    Feed(badExtension(7, ours));
                    break;
                case kDeleted:
                    delete g_taken;
                    break;
                case kResetThenDeleted:
                    Feed(utp::BuildReset(kDataId, 900, 6));
                    delete g_taken;
                    break;
                case kClosed:
                    g_taken->Close(0);
                    break;
                }
                // The next datagrams of the peer: one, its repeat, another.
                Feed(Encode(kUtpData, 7, ours, small));
                Feed(Encode(kUtpData, 7, ours, small));
                Feed(Encode(kUtpData, 8, ours, small));
                atActionEnd = Kinds(sent, mark);
                std::vector<std::string> told(link.events.begin() + long(heard), link.events.end());
                if (run) {
                    // The run's messages reach the link before it hears of the end.
                    std::vector<std::string> want;
                    if (*row.reason)
                        want = {"end", row.reason};
                    EXPECT_EQ(want, told);
                } else if (*row.reason) {
                    EXPECT_EQ(std::vector<std::string>{row.reason}, told);
                }
                heard = link.events.size();
                scope.reset();
                EXPECT_EQ(heard, link.events.size()) << "the run's end reached the link";
                EXPECT_EQ(row.stays ? 1u : 0u, demux.Connections().size());
                if (row.stays) {
                    // Ended for good first, so that no successor lingers into the next row.
                    g_taken->OnReset();
                    delete g_taken;
                }
            });
            std::vector<std::string> all = Kinds(sent, mark);
            EXPECT_EQ(atActionEnd, all) << "nothing goes out when the run ends";
            EXPECT_EQ(row.after, all);
            if (run) {
                EXPECT_EQ(withoutRun, all);
                EXPECT_EQ(dropsWithoutRun, demux.DropList().size());
                // Every message before the action came between one begin and its end.
                std::vector<std::string> framed(link.events.begin(), link.events.end());
                auto begin = std::find(framed.begin(), framed.end(), "begin");
                ASSERT_NE(framed.end(), begin);
                EXPECT_EQ(2, std::count(begin, framed.end(), "message"));
            } else {
                withoutRun = all;
                dropsWithoutRun = demux.DropList().size();
            }
        }
    }
}

TEST_F(UtpReadRunTest, TheSharedPortsRunStaysOpenOverItsReadEventsUntilTheQueueHasNoMore)
{
    // The run's time bound far off: only the queue, other messages and the count end it here.
    ActivePolicy[OPT_UTPDELAYACK_TICK] = 1000;
    DemuxSink sink(demux);
    UdpListenSocket udp;
    udp.SetSink(&sink);
    bool ok = false;
    OnNet([&] { ok = udp.UdpListening(80, nettest::FreeUdpPort()); });
    ASSERT_TRUE(ok);
    SOCKET peer = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to = nettest::Loopback(udp.GetPort());
    uint16_t ours = 0;
    OnNet([&] {
        ASSERT_EQ(1, Feed(Encode(kUtpSyn, 1, 0)));
        ASSERT_EQ(1, Feed(Encode(kUtpData, 2, 1, utptest::Handshake(kHash, kPeer))));
        ASSERT_NE(nullptr, g_taken);
        ours = uint16_t(g_taken->Core().GetNextSeq() - 1);
    });
    ASSERT_NE(nullptr, g_taken);
    // The wineserver posts each next FD_READ on its own time, so a run may also end early when
    // the queue looks empty for a moment: how many runs a burst makes is not fixed.
    struct Row
    {
        const char* name;
        int datagrams;
        bool call;  // a call posted behind the first datagram's event
    };
    const Row rows[] = {
        {"a burst", 8, false},
        {"a burst over the run's bound", 150, false},
        {"a call behind the first event", 8, true},
    };
    // Each datagram one whole message over a third of the delayed-ack bytes: read alone, every
    // third would be acknowledged; in a run, once at its end.
    const Bytes message = Message(1400);
    uint16_t seq = 3;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> eventsAtCall;
        std::atomic<int> heldAtCall{-1};
        size_t mark = 0;
        OnNet([&] {
            g_sendsToLink = true;
            link.events.clear();
            link.messages = link.begins = link.ends = 0;
            mark = sent.size();
            // The thread is held while the burst queues up, so its events follow one another.
            for (int i = 0; i < row.datagrams; ++i, ++seq) {
                Bytes d = Encode(kUtpData, seq, ours, message);
                sendto(peer, reinterpret_cast<const char*>(d.data()), int(d.size()), 0,
                       reinterpret_cast<sockaddr*>(&to), sizeof to);
            }
            Sleep(300);
            if (row.call)
                g_AsyncNetwork.PostCall([&] {
                    heldAtCall = g_AsyncNetwork.IsRunHeld() ? 1 : 0;
                    eventsAtCall = link.events;
                });
        });
        // The last run ends by itself once the queue has nothing more.
        ASSERT_TRUE(nettest::WaitUntil([&] {
            return link.messages == row.datagrams && link.ends == link.begins && link.begins > 0;
        }, 10000));
        uint16_t last = uint16_t(seq - 1);
        OnNet([&] {
            std::vector<int> perRun;
            bool open = false;
            for (size_t i = 0; i < link.events.size(); ++i) {
                const std::string& e = link.events[i];
                if (e == "sent") {
                    // Within a run only its acknowledgement goes, at its end.
                    if (open) {
                        EXPECT_TRUE(i + 1 < link.events.size() && link.events[i + 1] == "end") << "sent within a run";
                    }
                } else if (e == "begin") {
                    EXPECT_FALSE(open);
                    open = true;
                    perRun.push_back(0);
                } else if (e == "end") {
                    EXPECT_TRUE(open);
                    open = false;
                } else if (e == "message") {
                    EXPECT_TRUE(open) << "a message outside a run";
                    if (!perRun.empty())
                        ++perRun.back();
                }
            }
            EXPECT_FALSE(open);
            for (int n : perRun)
                EXPECT_LE(n, UdpListenSocket::kReadsPerRun);
            EXPECT_LE(perRun.size(), size_t(row.datagrams));
            if (row.datagrams > UdpListenSocket::kReadsPerRun) {
                EXPECT_GE(perRun.size(), size_t(2));
                EXPECT_LT(perRun.size(), size_t(row.datagrams)) << "no run went over two events";
            }
            if (row.call) {
                // The call found the first datagram's run closed, its message passed on.
                EXPECT_EQ(0, heldAtCall.load());
                // Its acknowledgement may have gone at its end, when data of the row before
                // were still unacknowledged and the delayed-ack time had passed.
                std::vector<std::string> runAtCall;
                for (const std::string& e : eventsAtCall)
                    if (e != "sent")
                        runAtCall.push_back(e);
                EXPECT_EQ((std::vector<std::string>{"begin", "message", "end"}), runAtCall);
                EXPECT_LE(eventsAtCall.size(), size_t(4));
                if (eventsAtCall.size() == 4) {
                    EXPECT_EQ("sent", eventsAtCall[2]) << "only at the run's end";
                }
                EXPECT_GE(perRun.size(), size_t(2)) << "the call splits the burst";
            }
            // Acknowledgements: at most one per run, each at its end; a run that reached the
            // delayed-ack bytes ends with one for its last datagram.
            std::vector<std::string> acks = Kinds(sent, mark);
            EXPECT_LE(acks.size(), perRun.size());
            ASSERT_FALSE(acks.empty());
            for (const std::string& a : acks)
                EXPECT_EQ('A', a[0]);
            EXPECT_LE(std::stoi(acks.back().substr(1)), int(last));
        });
    }
    closesocket(peer);
    OnNet([&] {
        g_taken->OnReset();
        delete g_taken;
        udp.Close();
    });
}
