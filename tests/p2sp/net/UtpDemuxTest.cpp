#include "p2sp/net/UtpDemux.h"

#include "FakeUtpConnection.h"
#include "p2sp/kernel/TuningOptions.h"
#include "p2sp/net/UtpPacket.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kPeerIp = 0x7F000002;  // 127.0.0.2
constexpr uint32_t kOtherIp = 0x7F000003;

struct Sent
{
    Bytes bytes;
    uint32_t ip;
    uint16_t port;
};

class UtpDemuxTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ResetTuningOptionsForTest();
        UtpDemux::Port port;
        port.send = [this](const uint8_t* data, int length, uint32_t ip, uint16_t to) {
            sent.push_back(Sent{Bytes(data, data + length), ip, to});
            return length;
        };
        port.clock = [this] { return now; };
        port.random = [] { return 0x5A5Au; };
        port.makeIncoming = [this]() -> UtpDemuxConnection* {
            auto* c = new FakeUtpConnection(&demux);
            c->discards = &discards;
            c->refuseSyn = refuseNext;
            made.push_back(c);
            return c;
        };
        demux.SetPort(port);
    }
    void TearDown() override
    {
        // Incoming connections still held are deleted as the demultiplexer would.
        demux.OnTimer(now);
        std::vector<UtpDemuxConnection*> left = demux.Connections();
        for (UtpDemuxConnection* c : left)
            for (FakeUtpConnection* m : made)
                if (c == m)
                    delete m;
        ResetTuningOptionsForTest();
        demux.Clear();
    }

    static Bytes Datagram(uint8_t type, uint16_t id, uint16_t seq, uint8_t version = 1)
    {
        utp::Header h;
        h.type = type;
        h.version = version;
        h.connectionId = id;
        h.seq = seq;
        h.ack = 1;
        Bytes d = utp::Build(h, nullptr, 0);
        utp::Seal(d.data(), d.size());
        return d;
    }
    static Bytes Syn(uint16_t id, uint16_t seq = 0x4000)
    {
        const uint8_t hash[20] = {1}, peer[20] = {2};
        Bytes d = utp::BuildSyn(id, 1000, seq, 0, hash, peer);
        utp::Seal(d.data(), d.size());
        return d;
    }
    int Feed(const Bytes& d, uint32_t ip = kPeerIp, uint16_t port = 5000)
    {
        return demux.OnPacket(d.data(), static_cast<int>(d.size()), ip, port);
    }
    // The RESETs sent so far, checked for their layout against the datagram they answer.
    size_t Resets() const
    {
        size_t n = 0;
        for (const Sent& s : sent)
            if (s.bytes.size() == 30 && s.bytes[8] == 0x31)
                ++n;
        return n;
    }

    UtpDemux demux;
    std::vector<Sent> sent;
    uint32_t now = 1000000;
    int discards = 0;
    bool refuseNext = false;
    std::vector<FakeUtpConnection*> made;
};

// What comes back for datagrams that belong to no connection.
TEST_F(UtpDemuxTest, UnknownDatagramsGetOneResetPerMemory)
{
    Bytes data = Datagram(utp::kData, 0x1234, 77);
    Bytes v2 = data;
    v2[8] = 0x22;
    EXPECT_EQ(0, Feed(v2));
    EXPECT_EQ(0, Feed(Bytes(data.begin(), data.begin() + 29)));
    EXPECT_TRUE(sent.empty()) << "version 2 and a short datagram are dropped unanswered";

    Feed(data);
    ASSERT_EQ(1u, sent.size());
    // RESET: no checksum, type 3 version 1, the offending id, random sequence number, the
    // offending sequence number acknowledged, zero timestamps and window.
    utp::Header reset;
    ASSERT_TRUE(utp::ReadHeader(sent[0].bytes.data(), sent[0].bytes.size(), &reset));
    EXPECT_EQ(30u, sent[0].bytes.size());
    EXPECT_EQ(Bytes(8, 0), Bytes(sent[0].bytes.begin(), sent[0].bytes.begin() + 8));
    EXPECT_EQ(0x31, sent[0].bytes[8]);
    EXPECT_EQ(0x1234, reset.connectionId);
    EXPECT_EQ(0x5A5A, reset.seq);
    EXPECT_EQ(77, reset.ack);
    EXPECT_EQ(0u, reset.timestamp | reset.timestampDiff | reset.window | reset.payloadLength);
    EXPECT_EQ(kPeerIp, sent[0].ip);
    EXPECT_EQ(5000, sent[0].port);

    Feed(data);
    now += 5000;
    Feed(data);  // seen again: remembered for another 10 s
    EXPECT_EQ(1u, Resets());
    now += 9999;
    Feed(data);
    EXPECT_EQ(1u, Resets());
    now += 11000;
    Feed(data);
    EXPECT_EQ(2u, Resets()) << "11 s after its last sighting it is answered again";

    // Another sequence number, another port, another id: each its own answer.
    Feed(Datagram(utp::kData, 0x1234, 78));
    Feed(data, kPeerIp, 5001);
    Feed(Datagram(utp::kAck, 0x1235, 77));
    EXPECT_EQ(5u, Resets());
    // A RESET is never answered: two engines would answer each other for ever.
    Feed(Datagram(utp::kReset, 0x4444, 1));
    EXPECT_EQ(5u, Resets());
}

TEST_F(UtpDemuxTest, DropListForgetsAfterTenSecondsAndStopsAnsweringWhenFull)
{
    for (uint16_t seq = 0; seq <= UtpDemux::kMaxDropEntries; ++seq)
        Feed(Datagram(utp::kData, 1, seq));
    EXPECT_EQ(UtpDemux::kMaxDropEntries + 1, Resets());
    Feed(Datagram(utp::kData, 2, 0));
    EXPECT_EQ(UtpDemux::kMaxDropEntries + 1, Resets()) << "beyond 1000 entries datagrams are dropped silently";
    now += UtpDemux::kDropMemoryMs;
    demux.OnTimer(now);
    EXPECT_TRUE(demux.DropList().empty());
    Feed(Datagram(utp::kData, 2, 0));
    EXPECT_EQ(UtpDemux::kMaxDropEntries + 2, Resets());
}

TEST_F(UtpDemuxTest, WithUtpDisabledEveryDatagramGetsAReset)
{
    FakeUtpConnection c(&demux, kPeerIp, 5000, 100, 101, true);
    demux.Register(&c);
    ActivePolicy[OPT_UTPENABLE_UP] = 0;
    for (uint8_t type : {utp::kAck, utp::kData, utp::kFin}) {
        Feed(Datagram(type, 100, 9));
        Feed(Datagram(type, 100, 9));
    }
    Feed(Syn(7));
    EXPECT_EQ(7u, Resets()) << "no drop list: every datagram, repeats included";
    Feed(Datagram(utp::kReset, 100, 9));
    EXPECT_EQ(7u, Resets());
    EXPECT_TRUE(c.packets.empty());
    EXPECT_EQ(-1, c.endCode);
    EXPECT_TRUE(made.empty());
}

// A datagram belongs to a connection by address, port and id.
TEST_F(UtpDemuxTest, RoutesByAddressPortAndId)
{
    FakeUtpConnection c(&demux, kPeerIp, 5000, 100, 101);
    demux.Register(&c);
    demux.Register(&c);
    EXPECT_EQ(1u, demux.Connections().size());

    Feed(Datagram(utp::kData, 100, 5), kPeerIp, 5001);
    Feed(Datagram(utp::kData, 100, 5), kOtherIp, 5000);
    Feed(Datagram(utp::kData, 101, 5));
    Feed(Datagram(utp::kReset, 100, 5), kPeerIp, 5001);
    EXPECT_TRUE(c.packets.empty());
    EXPECT_EQ(-1, c.endCode) << "a RESET from another port of the host does not end it";
    EXPECT_EQ(3u, Resets());

    EXPECT_EQ(1, Feed(Datagram(utp::kData, 100, 5)));
    EXPECT_EQ(1, Feed(Datagram(utp::kFin, 100, 6)));
    EXPECT_EQ(2u, c.packets.size());

    // While its SYN is out, the answer may come from another port of the same host.
    FakeUtpConnection out(&demux, kOtherIp, 6000, 200, 201, true);
    demux.Register(&out);
    Feed(Datagram(utp::kAck, 200, 1), kOtherIp, 6123);
    ASSERT_EQ(1u, out.packets.size());
    EXPECT_EQ(6123, out.fromPorts[0]);
    Feed(Datagram(utp::kReset, 200, 1), kOtherIp, 6123);
    EXPECT_EQ(-1, out.endCode);
    // A connection on exactly that address and port goes first.
    FakeUtpConnection exact(&demux, kOtherIp, 6123, 200, 201);
    demux.Register(&exact);
    Feed(Datagram(utp::kAck, 200, 2), kOtherIp, 6123);
    EXPECT_EQ(1u, out.packets.size());
    EXPECT_EQ(1u, exact.packets.size());
}

TEST_F(UtpDemuxTest, AResetEndsItsConnectionBySendOrReceiveId)
{
    struct Row
    {
        bool synSent;
        uint16_t id;
        int code;
    };
    for (const Row& row : {Row{true, 100, 60005}, Row{true, 101, 60005}, Row{false, 101, 60006},
                           Row{false, 100, 60006}}) {
        FakeUtpConnection c(&demux, kPeerIp, 5000, 100, 101, row.synSent);
        demux.Register(&c);
        EXPECT_EQ(1, Feed(Datagram(utp::kReset, row.id, 3)));
        EXPECT_EQ(row.code, c.endCode);
        EXPECT_TRUE(demux.Connections().empty());
    }
    EXPECT_TRUE(sent.empty());
}

// A datagram damaged on the way (its checksum fails) neither ends a connection as a RESET nor
// gets a RESET as an unknown datagram; a RESET without a checksum, or with a good one, ends it.
TEST_F(UtpDemuxTest, DamagedDatagramsAreNeitherResetsNorAnswered)
{
    struct Row
    {
        const char* name;
        uint8_t type;
        uint16_t id;
        int flip;        // byte whose lowest bit changes after sealing (-1: none)
        int typeBit;     // bit of byte 8 changed after sealing (-1: none)
        bool noChecksum;
        int endCode;     // of the registered connection (ids 100/101), -1 for none
        size_t resets;   // RESETs sent back
    } rows[] = {
        {"ack turned RESET", utp::kAck, 101, -1, 4, false, -1, 0},
        {"RESET, bad checksum", utp::kReset, 101, 20, -1, false, -1, 0},
        {"RESET, no checksum", utp::kReset, 101, -1, -1, true, 60006, 0},
        {"RESET, good checksum", utp::kReset, 100, -1, -1, false, 60006, 0},
        {"unknown id, damaged", utp::kData, 0x777, 20, -1, false, -1, 0},
        {"unknown id, no checksum", utp::kData, 0x777, -1, -1, true, -1, 1},
        {"unknown id, intact", utp::kData, 0x778, -1, -1, false, -1, 1},
    };
    for (const Row& row : rows) {
        sent.clear();
        FakeUtpConnection c(&demux, kPeerIp, 5000, 100, 101, false);
        demux.Register(&c);
        Bytes d = Datagram(row.type, row.id, 3);
        if (row.noChecksum)
            d[4] = d[5] = d[6] = d[7] = 0;
        if (row.flip >= 0)
            d[row.flip] ^= 1;
        if (row.typeBit >= 0)
            d[8] ^= uint8_t(1 << row.typeBit);
        Feed(d);
        EXPECT_EQ(row.endCode, c.endCode) << row.name;
        EXPECT_EQ(row.resets, Resets()) << row.name;
        demux.Unregister(&c);
    }
}

TEST_F(UtpDemuxTest, ASynMakesOneIncomingConnectionAndARepeatIsAnsweredAgain)
{
    EXPECT_EQ(1, Feed(Syn(0x3000, 0x4000)));
    ASSERT_EQ(1u, made.size());
    ASSERT_EQ(1u, sent.size());
    utp::Parsed answer;
    ASSERT_EQ(utp::ParseResult::kOk, utp::Parse(sent[0].bytes.data(), sent[0].bytes.size(), &answer));
    EXPECT_EQ(utp::kAck, answer.header.type);
    EXPECT_TRUE(answer.synAnswer);
    EXPECT_EQ(0x3000, answer.header.connectionId);
    EXPECT_EQ(0x4000, answer.header.ack);

    EXPECT_EQ(1, Feed(Syn(0x3000, 0x4000)));
    EXPECT_EQ(1u, made.size()) << "a repeated SYN makes no second connection";
    EXPECT_EQ(2, made[0]->syns);
    ASSERT_EQ(2u, sent.size());
    EXPECT_EQ(sent[0].bytes, sent[1].bytes);

    // Its data reach it under id + 1; another port with the same id is another connection.
    Feed(Datagram(utp::kData, 0x3001, 0x4001));
    EXPECT_EQ(1u, made[0]->packets.size());
    Feed(Syn(0x3000), kPeerIp, 5001);
    EXPECT_EQ(2u, made.size());
    EXPECT_EQ(2u, demux.UnadoptedCount());
}

TEST_F(UtpDemuxTest, ARefusedSynIsDeletedUnanswered)
{
    refuseNext = true;
    EXPECT_EQ(0, Feed(Syn(0x3000)));
    EXPECT_EQ(1u, made.size());
    EXPECT_EQ(1, discards);
    EXPECT_TRUE(sent.empty());
    EXPECT_TRUE(demux.Connections().empty());
    EXPECT_EQ(0u, demux.UnadoptedCount());
}

TEST_F(UtpDemuxTest, UnadoptedIncomingConnectionsAreCappedAndTimedOut)
{
    for (uint16_t id = 0; id < UtpDemux::kMaxUnadopted; ++id)
        Feed(Syn(static_cast<uint16_t>(id * 2)));
    EXPECT_EQ(UtpDemux::kMaxUnadopted, made.size());
    size_t answers = sent.size();
    Feed(Syn(0x7000));
    EXPECT_EQ(UtpDemux::kMaxUnadopted, made.size());
    EXPECT_EQ(answers, sent.size()) << "a SYN beyond the cap goes unanswered";

    made[0]->adopted = true;
    now += 1000;
    Feed(Syn(0x7000));
    ASSERT_EQ(UtpDemux::kMaxUnadopted + 1, made.size());

    // One ends by itself: deleted on the next tick, not inside its own call.
    made[1]->End();
    EXPECT_EQ(0, discards);
    demux.OnTimer(now);
    EXPECT_EQ(1, discards);

    // UTPTIMEOUT after their SYN, those no link took are closed; the adopted one stays.
    uint32_t timeout = GetOption(OPT_UTPTIMEOUT);
    demux.OnTimer(now - 1000 + timeout - 1);
    EXPECT_EQ(1, discards);
    demux.OnTimer(now - 1000 + timeout);
    EXPECT_EQ(static_cast<int>(UtpDemux::kMaxUnadopted) - 1, discards);
    demux.OnTimer(now + timeout);
    EXPECT_EQ(static_cast<int>(UtpDemux::kMaxUnadopted), discards);
    ASSERT_EQ(1u, demux.Connections().size());
    EXPECT_EQ(made[0], demux.Connections()[0]);
    made[0]->End();
    EXPECT_TRUE(demux.Connections().empty());
    demux.OnTimer(now + timeout);
    EXPECT_EQ(static_cast<int>(UtpDemux::kMaxUnadopted), discards) << "an adopted connection is its link's to delete";
    delete made[0];
}

TEST_F(UtpDemuxTest, TimeOutIsWrapAware)
{
    now = 0xFFFFF000u;
    Feed(Syn(1));
    uint32_t timeout = GetOption(OPT_UTPTIMEOUT);
    demux.OnTimer(now + 0x2000);
    EXPECT_EQ(0, discards);
    demux.OnTimer(now + timeout);
    EXPECT_EQ(1, discards);
}

TEST_F(UtpDemuxTest, ATraversalReplyReachesTheConnectionThatAsked)
{
    FakeUtpConnection a(&demux, kPeerIp, 5000, 100, 101), b(&demux, kOtherIp, 5000, 300, 301);
    a.traversals = {72};
    b.traversals = {144, 216};
    demux.Register(&a);
    demux.Register(&b);
    EXPECT_EQ(1, demux.CancelTraversal(216, 0));
    EXPECT_EQ(std::vector<uint32_t>{144}, b.traversals);
    EXPECT_EQ(0, demux.CancelTraversal(216, 0));
    EXPECT_EQ(1, demux.CancelTraversal(72, 1));
    EXPECT_TRUE(a.traversals.empty());
}

} // namespace

namespace {

// The peer's own connection brought its handshake: only our connections to that very address
// that still wait for their SYN's answer are asked to give way, never the incoming one itself.
TEST_F(UtpDemuxTest, AnIncomingHandshakeAsksOnlyUnansweredConnectionsToThatAddressToGiveWay)
{
    const uint8_t hash[20] = {1}, peer[20] = {2};
    struct Row
    {
        uint32_t ip;
        uint16_t port;
        bool synSent, yields;
        int asked, ended;
    } rows[] = {
        {kPeerIp, 5000, true, true, 1, 1},    // heard nothing: ends
        {kPeerIp, 5000, true, false, 1, 0},   // another task's, or another peer's: stays
        {kPeerIp, 5000, false, true, 0, 0},   // answered: stays
        {kPeerIp, 5001, true, true, 0, 0},    // another port
        {kOtherIp, 5000, true, true, 0, 0},   // another host
    };
    for (const Row& row : rows) {
        FakeUtpConnection incoming(&demux, kPeerIp, 5000, 10, 11, false);
        FakeUtpConnection ours(&demux, row.ip, row.port, 20, 21, row.synSent);
        ours.yields = row.yields;
        demux.Register(&incoming);
        demux.Register(&ours);
        EXPECT_EQ(row.ended, demux.GiveWay(kPeerIp, 5000, hash, peer, &incoming)) << row.ip << ":" << row.port;
        EXPECT_EQ(row.asked, ours.giveWays) << row.port;
        EXPECT_EQ(0, incoming.giveWays);
        EXPECT_EQ(row.ended ? 504 : -1, ours.endCode);
        EXPECT_EQ(row.ended ? 1u : 2u, demux.Connections().size());
    }
    // Two at once (the peer was tried twice): both end, the list changing under the walk.
    FakeUtpConnection incoming(&demux, kPeerIp, 5000, 10, 11, false);
    FakeUtpConnection a(&demux, kPeerIp, 5000, 20, 21, true), b(&demux, kPeerIp, 5000, 30, 31, true);
    demux.Register(&a);
    demux.Register(&incoming);
    demux.Register(&b);
    EXPECT_EQ(2, demux.GiveWay(kPeerIp, 5000, hash, peer, &incoming));
    EXPECT_EQ(1u, demux.Connections().size());
}

} // namespace
