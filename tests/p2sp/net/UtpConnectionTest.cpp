// The UTP connection's state machine on the clock seam: how it opens (SYN, traversal request,
// both, or waiting for the login), the datagrams it writes, the handshake and stream it hands
// to its link, the FIN, RESET, linger and the bounds of its send queue.
#include "UtpTestRig.h"

#include "p2sp/kernel/TuningOptions.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace utptest;

namespace {

class UtpConnectionTest : public ::testing::Test
{
protected:
    void SetUp() override { ResetTuningOptionsForTest(); }
    void TearDown() override { ResetTuningOptionsForTest(); }
};

UtpSegment Segment(uint8_t type, uint16_t connId, uint16_t seq, uint16_t ack, const std::vector<uint8_t>& payload = {})
{
    UtpSegment s;
    s.type = type;
    s.connId = connId;
    s.seq = seq;
    s.ack = ack;
    s.window = 1 << 20;
    s.payload = payload.empty() ? nullptr : payload.data();
    s.payloadLength = payload.size();
    return s;
}

int Send(UtpConnectionCore& core, const UtpSegment& s)
{
    UtpCodec codec;
    return Feed(core, codec.Encode(s));
}

const uint8_t kHash[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
const uint8_t kPeer[20] = {'K', 'y', 'v', 'P', '0', '0', '6', '3', 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l'};
const uint8_t kOwn[20] = {'K', 'y', 'v', 'P', '0', '0', '6', '3', 'o', 'w', 'n', 'o', 'w', 'n', 'o', 'w', 'n', 'o', 'w', 'n'};

// An incoming connection made by a SYN (id 1000, seq 1) naming kHash and kPeer, without a
// link yet: the handshake makes one (adoptLink). It receives with 1001; the peer's data starts
// at 2 and acknowledges our packets from 1.
struct Incoming
{
    explicit Incoming(Clock& clock) : env(clock)
    {
        env.adoptLink = &link;
        core.reset(new UtpConnectionCore(&env, nullptr));
        core->SetIdentity(kHash, kOwn, 7, true);
        UtpSegment syn = Segment(kUtpSyn, 1000, 1, 0);
        syn.hasPeerInfo = true;
        memcpy(syn.infoHash, kHash, 20);
        memcpy(syn.peerId, kPeer, 20);
        EXPECT_TRUE(core->AcceptSyn(syn));
        core->AnswerSyn();
    }
    int Data(uint16_t seq, const std::vector<uint8_t>& bytes, uint8_t type = kUtpData)
    {
        return Send(*core, Segment(type, 1001, seq, uint16_t(core->GetNextSeq() - 1), bytes));
    }
    void Tick(Clock& clock, uint32_t ms)
    {
        for (uint32_t t = 0; t < ms; t += 5) {
            clock.Advance(5);
            core->OnTick();
        }
    }
    std::vector<uint8_t> Hs(const uint8_t* hash = kHash, const uint8_t* peer = kPeer) { return Handshake(hash, peer); }
    Env env;
    RecordingLink link;
    std::unique_ptr<UtpConnectionCore> core;
};

std::vector<uint8_t> Message(uint8_t id, size_t payload)
{
    std::vector<uint8_t> m(5 + payload, uint8_t(id + 1));
    uint32_t n = uint32_t(payload + 1);
    m[0] = uint8_t(n >> 24);
    m[1] = uint8_t(n >> 16);
    m[2] = uint8_t(n >> 8);
    m[3] = uint8_t(n);
    m[4] = id;
    return m;
}

std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

TEST_F(UtpConnectionTest, OpeningPathFollowsBothNatTypes)
{
    struct Row
    {
        int peerNat, ownNat;
        bool loggedIn;
        bool syn, traversal, armed, waiting;
    } rows[] = {
        {0, 4, true, true, false, true, false},    // reachable peer: SYN, traversal 5 s later
        {0, 0, false, true, false, true, false},   // also before the login
        {1, 0, false, true, false, true, false},   // cone peer before the login
        {2, 1, false, false, false, false, true},  // waits for the login
        {4, 0, true, false, true, false, false},   // symmetric peer: only the tracker
        {5, 1, true, false, true, false, false},
        {1, 2, true, true, false, true, false},    // cone peer, restricted self: SYN, timer
        {3, 2, true, true, true, false, false},    // both restricted: traversal and SYN
        {2, 1, true, true, true, false, false},
        {1, 4, true, true, false, false, false},   // behind a symmetric NAT ourselves: SYN only
    };
    for (const Row& r : rows) {
        Clock clock;
        Env env(clock);
        env.ownNat = r.ownNat;
        env.loggedIn = r.loggedIn;
        RecordingLink link;
        UtpConnectionCore core(&env, &link);
        core.SetIdentity(kHash, kOwn, r.peerNat, false);
        core.StartConnect();
        auto sent = env.TakeSent();
        std::string what = "peer " + std::to_string(r.peerNat) + " own " + std::to_string(r.ownNat);
        EXPECT_EQ(r.syn, !sent.empty() && sent[0].type == kUtpSyn) << what;
        EXPECT_EQ(r.syn ? 1 : 0, int(core.GetState())) << what;
        EXPECT_EQ(r.traversal ? 1u : 0u, env.traversalTimes.size()) << what;
        EXPECT_EQ(r.armed, core.IsTraversalArmed()) << what;
        EXPECT_EQ(r.waiting, core.IsWaitingForLogin()) << what;
        if (r.waiting) {
            env.loggedIn = true;
            clock.Advance(5);
            core.OnTick();
            EXPECT_FALSE(core.IsWaitingForLogin());
            EXPECT_EQ(1u, env.traversalTimes.size()) << "the path is chosen again once logged in";
            EXPECT_EQ(UtpConnectionCore::kSynSent, core.GetState());
        }
    }
}

TEST_F(UtpConnectionTest, ReachablePeerGetsTraversalAfterFiveSecondsOnlyWhenSilent)
{
    for (bool answered : {false, true}) {
        Clock clock;
        Env env(clock);
        RecordingLink link;
        UtpConnectionCore core(&env, &link);
        core.SetIdentity(kHash, kOwn, 0, false);
        core.StartConnect();
        uint32_t start = clock.ms;
        while (clock.ms - start < 6000) {
            clock.Advance(5);
            if (answered && clock.ms - start == 4000)
                Send(core, Segment(kUtpAck, core.GetReceiveId(), 1, 1));
            core.OnTick();
        }
        if (answered) {
            EXPECT_TRUE(env.traversalTimes.empty());
            EXPECT_EQ(UtpConnectionCore::kConnected, core.GetState());
            EXPECT_EQ(1, link.connected);
        } else {
            ASSERT_EQ(1u, env.traversalTimes.size());
            EXPECT_EQ(5000u, env.traversalTimes[0] - start);
        }
    }
}

TEST_F(UtpConnectionTest, UnansweredTraversalEndsWith60001)
{
    // No answer: four requests (the first and three retries), the fourth retry ends it.
    {
        Clock clock;
        Env env(clock);
        RecordingLink link;
        UtpConnectionCore core(&env, &link);
        core.SetIdentity(kHash, kOwn, 4, false);
        core.StartConnect();
        for (int i = 0; i < 20000 && !core.IsEnded(); ++i) {
            clock.Advance(5);
            core.OnTick();
        }
        EXPECT_EQ(4u, env.traversalTimes.size());
        EXPECT_EQ(std::vector<int>{60001}, link.disconnects);
        EXPECT_TRUE(env.TakeSent().empty()) << "never a SYN or a FIN";
        // Spacing: count x UTPTRAVERSAL_BASE plus up to a second.
        for (size_t k = 1; k < env.traversalTimes.size(); ++k) {
            uint32_t gap = env.traversalTimes[k] - env.traversalTimes[k - 1];
            EXPECT_GE(gap, k * 2500);
            EXPECT_LT(gap, k * 2500 + 1005);
        }
    }
    // Answered: no more requests; the peer never connects in, so after UTPTIMEOUT it ends.
    {
        Clock clock;
        Env env(clock);
        RecordingLink link;
        UtpConnectionCore core(&env, &link);
        core.SetIdentity(kHash, kOwn, 4, false);
        core.StartConnect();
        ASSERT_EQ(1u, core.TraversalSeqs().size());
        EXPECT_EQ(0, core.CancelTraversal(core.TraversalSeqs()[0] + 1));
        EXPECT_EQ(1, core.CancelTraversal(core.TraversalSeqs()[0]));
        uint32_t start = clock.ms;
        while (!core.IsEnded() && clock.ms - start < 100000) {
            clock.Advance(5);
            core.OnTick();
        }
        EXPECT_EQ(1u, env.traversalTimes.size());
        EXPECT_EQ(30000u, clock.ms - start);
        EXPECT_EQ(std::vector<int>{60001}, link.disconnects);
    }
}

TEST_F(UtpConnectionTest, DatagramsCarryTheirFields)
{
    Clock clock;
    Env env(clock, 77);
    RecordingLink link;
    UtpConnectionCore out(&env, &link);
    out.SetIdentity(kHash, kOwn, 0, false);
    out.StartConnect();
    auto sent = env.TakeSent();
    ASSERT_EQ(1u, sent.size());
    const UtpSegment& syn = sent[0];
    EXPECT_EQ(72u, syn.WireSize());
    EXPECT_EQ(kUtpSyn, syn.type);
    EXPECT_EQ(out.GetReceiveId(), syn.connId);
    EXPECT_EQ(uint16_t(out.GetSeed() + 1), out.GetSendId());
    EXPECT_EQ(1, syn.seq);
    EXPECT_EQ(UtpCongestion::kBufferLimit, syn.window);
    EXPECT_EQ(0u, syn.payloadLength);
    ASSERT_TRUE(syn.hasPeerInfo);
    EXPECT_EQ(0, memcmp(syn.infoHash, kHash, 20));
    EXPECT_EQ(0, memcmp(syn.peerId, kOwn, 20));

    // The answer: an acknowledgement of the SYN with eight zero bytes, 40 bytes.
    Env envB(clock, 5);
    RecordingLink linkB;
    envB.adoptLink = &linkB;
    UtpConnectionCore in(&envB, nullptr);
    ASSERT_TRUE(in.AcceptSyn(syn));
    in.AnswerSyn();
    auto answer = envB.TakeSent();
    ASSERT_EQ(1u, answer.size());
    EXPECT_EQ(40u, answer[0].WireSize());
    EXPECT_EQ(kUtpAck, answer[0].type);
    EXPECT_TRUE(answer[0].hasSynAnswer);
    EXPECT_EQ(syn.connId, answer[0].connId);
    EXPECT_EQ(uint16_t(syn.connId + 1), in.GetReceiveId());
    EXPECT_EQ(1, answer[0].seq);
    EXPECT_EQ(1, answer[0].ack);
    // A repeated SYN gets the same answer again.
    UtpCodec codec;
    Feed(in, codec.Encode(syn));
    auto again = envB.TakeSent();
    ASSERT_EQ(1u, again.size());
    EXPECT_TRUE(again[0].hasSynAnswer);
    EXPECT_EQ(1, again[0].ack);

    // Data: 30 + n, with our id for the peer, its acknowledgement number; the ack 30 bytes,
    // 36 with a selective acknowledgement; the FIN 30.
    EXPECT_EQ(1, Feed(out, codec.Encode(answer[0])));
    EXPECT_EQ(1, link.connected);
    std::vector<uint8_t> bytes(100, 9);
    out.WriteData(bytes.data(), bytes.size());
    sent = env.TakeSent();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(130u, sent[0].WireSize());
    EXPECT_EQ(kUtpData, sent[0].type);
    EXPECT_EQ(in.GetReceiveId(), sent[0].connId);
    EXPECT_EQ(2, sent[0].seq);
    EXPECT_EQ(0, sent[0].ack);
    UtpSegment late = Segment(kUtpData, in.GetReceiveId(), 4, 1, bytes);
    Feed(in, codec.Encode(late));
    clock.Advance(5);
    in.OnTick();
    auto acks = envB.TakeSent();
    ASSERT_EQ(1u, acks.size());
    EXPECT_EQ(36u, acks[0].WireSize());
    EXPECT_EQ(1, acks[0].ack);
    EXPECT_EQ(4u, acks[0].sackLength);
    EXPECT_EQ(0x02, acks[0].sack[0]) << "packet 4 is ack + 2 + 1";
    Feed(in, codec.Encode(sent[0]));
    clock.Advance(10);
    in.OnTick();
    acks = envB.TakeSent();
    ASSERT_EQ(1u, acks.size());
    EXPECT_EQ(2, acks[0].ack);
    EXPECT_EQ(0x01, acks[0].sack[0]) << "4 is now ack + 2";
    Feed(out, codec.Encode(acks[0]));
    out.Disconnect(0);
    for (int i = 0; i < 20; ++i) {  // until the quota holds a packet
        clock.Advance(5);
        out.OnTick();
    }
    sent = env.TakeSent();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(kUtpFin, sent[0].type);
    EXPECT_EQ(30u, sent[0].WireSize());
    EXPECT_EQ(3, sent[0].seq);
}

TEST_F(UtpConnectionTest, OnlyAnAcknowledgementOfTheSynOpensTheConnection)
{
    Clock clock;
    Env env(clock);
    RecordingLink link;
    UtpConnectionCore core(&env, &link);
    core.SetIdentity(kHash, kOwn, 0, false);
    core.StartConnect();
    EXPECT_EQ(0, Send(core, Segment(kUtpAck, core.GetReceiveId(), 1, 7)));
    EXPECT_EQ(0, Send(core, Segment(kUtpData, core.GetReceiveId(), 1, 0, {1, 2, 3})));
    EXPECT_EQ(UtpConnectionCore::kSynSent, core.GetState());
    EXPECT_EQ(0, link.connected);
    // The answer is lost; the peer's second packet comes first, then its first: nothing skipped.
    EXPECT_EQ(1, Send(core, Segment(kUtpData, core.GetReceiveId(), 2, 1, {4})));
    EXPECT_EQ(UtpConnectionCore::kConnected, core.GetState());
    EXPECT_EQ(1, link.connected);
    EXPECT_EQ(1u, core.ReorderCount());
    EXPECT_EQ(0, core.GetAckNr());
}

TEST_F(UtpConnectionTest, HandshakeAndStreamReachTheLink)
{
    Clock clock;
    // Split over two packets: adopted once all 68 bytes are in; a message behind the
    // handshake in the same delivery is parsed.
    {
        Incoming c(clock);
        std::vector<uint8_t> hs = c.Hs();
        std::vector<uint8_t> rest = Cat(std::vector<uint8_t>(hs.begin() + 30, hs.end()), Message(4, 4));
        c.Data(2, std::vector<uint8_t>(hs.begin(), hs.begin() + 30));
        EXPECT_TRUE(c.env.adopted.empty());
        c.Data(3, rest);
        ASSERT_EQ(1u, c.env.adopted.size());
        EXPECT_EQ(hs, c.env.adopted[0]);
        EXPECT_EQ(1, c.link.messages);
        EXPECT_EQ(Message(4, 4), c.link.stream);
        // A message cut over three packets arrives once, whole.
        std::vector<uint8_t> m = Message(7, 3000);
        c.Data(4, std::vector<uint8_t>(m.begin(), m.begin() + 3));
        c.Data(5, std::vector<uint8_t>(m.begin() + 3, m.begin() + 1000));
        EXPECT_EQ(1, c.link.messages);
        c.Data(6, std::vector<uint8_t>(m.begin() + 1000, m.end()));
        EXPECT_EQ(2, c.link.messages);
        EXPECT_EQ(Cat(Message(4, 4), m), c.link.stream);
    }
    // A handshake that names another task or peer than the SYN ends with 60004.
    for (int which = 0; which < 2; ++which) {
        Incoming c(clock);
        uint8_t other[20];
        memset(other, 0x55, 20);
        c.Data(2, which ? c.Hs(kHash, other) : c.Hs(other, kPeer));
        EXPECT_TRUE(c.env.adopted.empty());
        EXPECT_EQ(UtpConnectionCore::kDestroyed, c.core->GetState());
        auto sent = c.env.TakeSent();
        EXPECT_EQ(kUtpFin, sent.back().type);
    }
    // A first delivery that is no handshake is ignored; a later handshake still counts.
    {
        Incoming c(clock);
        c.Data(2, std::vector<uint8_t>(100, 0x20));
        EXPECT_TRUE(c.env.adopted.empty());
        EXPECT_EQ(UtpConnectionCore::kConnected, c.core->GetState());
        c.Data(3, c.Hs());
        EXPECT_EQ(1u, c.env.adopted.size());
    }
    // A frame over 131072 bytes ends the connection once its length is in.
    {
        Incoming c(clock);
        c.Data(2, c.Hs());
        std::vector<uint8_t> head = {0, 2, 0, 0, 7};  // 131072 + 4 bytes
        c.Data(3, head);
        EXPECT_EQ(std::vector<int>{0}, c.link.disconnects);
        EXPECT_GE(c.core->GetState(), int(UtpConnectionCore::kFinSent));
    }
    // The largest frame (131072 bytes with its length) goes through.
    {
        Incoming c(clock);
        c.Data(2, c.Hs());
        std::vector<uint8_t> m = Message(7, 131072 - 5);
        uint16_t seq = 3;
        for (size_t at = 0; at < m.size(); at += 1408, ++seq)
            c.Data(seq, std::vector<uint8_t>(m.begin() + at, m.begin() + std::min(m.size(), at + 1408)));
        EXPECT_EQ(1, c.link.messages);
        EXPECT_TRUE(c.link.disconnects.empty());
    }
}

TEST_F(UtpConnectionTest, DatagramsReadInOneRunReachTheLinkAsOneReadWithOneAcknowledgement)
{
    // Four 3000-byte messages in nine packets behind the handshake: one by one the delayed-ack
    // rule acknowledges once over 4100 bytes came since the last (after the 3rd and 6th; the
    // rest waits for its due time); read in one run, the link hears one read around all four
    // and one acknowledgement of the last packet goes out when the run ends.
    std::vector<uint8_t> bytes;
    for (int i = 0; i < 4; ++i)
        bytes = Cat(bytes, Message(7, 2995));
    auto acks = [](const std::vector<UtpSegment>& sent) {
        std::vector<uint16_t> a;
        for (const UtpSegment& s : sent)
            if (s.type == kUtpAck)
                a.push_back(s.ack);
        return a;
    };
    for (bool run : {false, true}) {
        Clock clock;
        Incoming c(clock);
        c.Data(2, c.Hs());
        c.env.TakeSent();
        if (run)
            c.core->BeginReadRun();
        uint16_t seq = 3;
        for (size_t at = 0; at < bytes.size(); at += 1408, ++seq)
            c.Data(seq, std::vector<uint8_t>(bytes.begin() + at, bytes.begin() + std::min(bytes.size(), at + 1408)));
        EXPECT_EQ(4, c.link.messages);
        if (!run) {
            EXPECT_EQ((std::vector<uint16_t>{5, 8}), acks(c.env.TakeSent()));
            EXPECT_EQ(0, c.link.framesBegun);
            continue;
        }
        EXPECT_TRUE(acks(c.env.TakeSent()).empty()) << "nothing before the run ends";
        EXPECT_EQ(1, c.link.framesBegun);
        EXPECT_EQ(0, c.link.framesEnded);
        EXPECT_EQ(4, c.link.framedMessages);
        c.core->EndReadRun();
        EXPECT_EQ(std::vector<uint16_t>{11}, acks(c.env.TakeSent()));
        EXPECT_EQ(1, c.link.framesEnded);
        EXPECT_FALSE(c.link.framing);

        // A run below the byte threshold sends nothing at its end; the rule's due time does.
        c.core->BeginReadRun();
        c.Data(12, std::vector<uint8_t>(Message(7, 95)));
        c.core->EndReadRun();
        EXPECT_TRUE(acks(c.env.TakeSent()).empty());
        EXPECT_EQ(5, c.link.messages);
        c.Tick(clock, GetOption(OPT_UTPDELAYACK_TICK) + 5);
        EXPECT_EQ(std::vector<uint16_t>{12}, acks(c.env.TakeSent()));

        // A receiver kept busy by its runs may see no tick for seconds: its counters go out at
        // a run's end once a second has passed since the last report, and not more often.
        size_t reports = c.link.stats.size();
        clock.Advance(1001);
        c.core->BeginReadRun();
        c.Data(13, std::vector<uint8_t>(Message(7, 95)));
        c.core->EndReadRun();
        ASSERT_EQ(reports + 1, c.link.stats.size());
        EXPECT_EQ(6, int(c.link.messages));
        EXPECT_GE(c.link.stats.back().packetsReceived, 12u);
        c.core->BeginReadRun();
        c.Data(14, std::vector<uint8_t>(Message(7, 95)));
        c.core->EndReadRun();
        EXPECT_EQ(reports + 1, c.link.stats.size());
        c.Tick(clock, GetOption(OPT_UTPDELAYACK_TICK) + 5);
        c.env.TakeSent();

        // A connection that closes within its run leaves it at once: the link gets the run's
        // end before the close, and nothing more when the run ends.
        c.core->BeginReadRun();
        c.Data(15, std::vector<uint8_t>(Message(7, 95)));
        int ended = c.link.framesEnded;
        c.core->Disconnect(UtpConnectionCore::kNormal);
        EXPECT_EQ(ended + 1, c.link.framesEnded);
        EXPECT_FALSE(c.core->InReadRun());
        c.env.TakeSent();
        c.core->EndReadRun();
        EXPECT_EQ(ended + 1, c.link.framesEnded);
        EXPECT_TRUE(c.env.TakeSent().empty());
        EXPECT_EQ(std::vector<int>{0}, c.link.disconnects);
    }
}

TEST_F(UtpConnectionTest, FinTakesEffectOnlyAfterEverythingBeforeIt)
{
    Clock clock;
    Incoming c(clock);
    c.Data(2, c.Hs());
    std::vector<uint8_t> m1 = Message(7, 100), m2 = Message(7, 200);
    c.Data(3, m1);
    // The packet before the FIN is lost at first: the FIN waits for it.
    c.Data(5, {}, kUtpFin);
    EXPECT_TRUE(c.link.disconnects.empty());
    EXPECT_EQ(UtpConnectionCore::kConnected, c.core->GetState());
    c.env.TakeSent();
    c.Data(4, m2);
    EXPECT_EQ(Cat(m1, m2), c.link.stream);
    EXPECT_EQ(std::vector<int>{0}, c.link.disconnects);
    c.Tick(clock, 100);
    auto sent = c.env.TakeSent();
    ASSERT_EQ(2u, sent.size());
    EXPECT_EQ(kUtpAck, sent[0].type);
    EXPECT_EQ(5, sent[0].ack) << "the FIN is acknowledged";
    EXPECT_EQ(kUtpFin, sent[1].type) << "then ours";
    // Our FIN acknowledged: the connection is done.
    EXPECT_EQ(UtpConnectionCore::kFinSent, c.core->GetState());
    Send(*c.core, Segment(kUtpAck, 1001, 6, sent[1].seq));
    EXPECT_EQ(UtpConnectionCore::kDestroyed, c.core->GetState());
    EXPECT_EQ(1, c.env.ended);
}

TEST_F(UtpConnectionTest, DuplicatesAndResetsAreCounted)
{
    Clock clock;
    {
        Incoming c(clock);
        c.Data(2, c.Hs());
        std::vector<uint8_t> m = Message(7, 50);
        c.Data(4, m);
        c.Data(4, m);
        EXPECT_EQ(m.size(), c.core->duplicateReceived);
        EXPECT_EQ(1u, c.core->ReorderCount());
        c.core->OnReset();
        EXPECT_EQ(std::vector<int>{60006}, c.link.disconnects);
        EXPECT_EQ(UtpConnectionCore::kResetState, c.core->GetState());
        EXPECT_TRUE(c.env.TakeSent().back().type != kUtpFin) << "a reset connection sends nothing";
    }
    {
        Env env(clock);
        RecordingLink link;
        UtpConnectionCore core(&env, &link);
        core.SetIdentity(kHash, kOwn, 0, false);
        core.StartConnect();
        core.OnReset();
        EXPECT_EQ(std::vector<int>{60005}, link.disconnects);
        EXPECT_EQ(-1, core.OnTick());
    }
}

TEST_F(UtpConnectionTest, LocalCloseLingersUntilAcknowledgedOrGivenUp)
{
    for (bool peerAnswers : {true, false}) {
        Clock clock;
        Incoming c(clock);
        c.Data(2, c.Hs());
        std::vector<uint8_t> data(5000, 3);
        c.core->WriteData(data.data(), data.size());
        c.core->Disconnect(0);
        EXPECT_EQ(std::vector<int>{0}, c.link.disconnects);
        EXPECT_EQ(UtpConnectionCore::kFinSent, c.core->GetState());
        c.env.TakeSent();
        // Everything (4 data packets and the FIN) is resent after the time-out.
        // The peer is silent for 4 s, then takes everything that arrives and closes too.
        std::vector<uint16_t> sent;
        uint16_t highest = 0;
        bool finSeen = false;
        uint32_t start = clock.ms;
        while (!c.core->IsEnded() && clock.ms - start < 300000) {
            clock.Advance(5);
            c.core->OnTick();
            for (auto& s : c.env.TakeSent())
                if (s.type == kUtpData || s.type == kUtpFin) {
                    sent.push_back(s.seq);
                    if (clock.ms - start >= 4000) {
                        highest = std::max(highest, s.seq);
                        finSeen = finSeen || s.type == kUtpFin;
                    }
                }
            if (peerAnswers && clock.ms - start >= 4000 && highest) {
                Send(*c.core, Segment(kUtpAck, 1001, 3, highest));
                if (finSeen)
                    Send(*c.core, Segment(kUtpFin, 1001, 3, highest));
            }
        }
        EXPECT_EQ(UtpConnectionCore::kDestroyed, c.core->GetState());
        EXPECT_EQ(1, c.env.ended);
        EXPECT_EQ(std::vector<int>{0}, c.link.disconnects) << "the link heard of it once";
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(1, sent[0]);
        if (peerAnswers) {
            // The last data packet, not yet sent at the close, became the FIN.
            EXPECT_EQ(4, sent.back()) << "the FIN went, and was resent like data until acknowledged";
            EXPECT_LT(clock.ms - start, 10000u);
        } else {
            EXPECT_GE(sent.size(), 5u) << "resent by its time-outs";
            EXPECT_GT(clock.ms - start, 30000u);
        }
    }
}

TEST_F(UtpConnectionTest, SendQueueIsBoundedAndRequestsWaitWhileItIsFull)
{
    Clock clock;
    Incoming c(clock);
    c.Data(2, c.Hs());
    // The peer's window holds everything back.
    Send(*c.core, Segment(kUtpAck, 1001, 3, 0));
    c.core->Congestion().peerWindow = 0;
    std::vector<uint8_t> piece(16384 + 13, 1);
    while (c.core->QueuedBytes() < UtpConnectionCore::kSendBacklog)
        ASSERT_TRUE(c.core->WriteData(piece.data(), piece.size()));
    // A request now waits; one more write beyond the send buffer ends the connection.
    std::vector<uint8_t> request = {0, 0, 0, 13, 6, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0x40, 0};
    c.Data(3, request);
    EXPECT_EQ(0u, c.link.stream.size());
    EXPECT_EQ(1u, c.core->DeferredCount());
    c.Tick(clock, 20);
    EXPECT_TRUE(c.link.due.empty());
    // The peer takes it all: the request comes back.
    c.core->Congestion().peerWindow = 1 << 22;
    c.core->Congestion().maxWindow = 1 << 21;
    // The queue drains over several ticks: uploads blocked meanwhile keep the request back.
    c.env.uploadBlocked = true;
    for (int i = 0; i < 400 && c.core->QueuedPackets(); ++i) {
        c.Tick(clock, 5);
        Send(*c.core, Segment(kUtpAck, 1001, 4, uint16_t(c.core->GetNextSeq() - 1)));
    }
    EXPECT_EQ(0u, c.core->QueuedPackets());
    c.Tick(clock, 20);
    EXPECT_TRUE(c.link.due.empty()) << "not while uploads are blocked";
    c.env.uploadBlocked = false;
    c.Tick(clock, 5);
    ASSERT_EQ(1u, c.link.due.size());
    EXPECT_EQ((std::vector<uint32_t>{9, 0, 0x4000}), c.link.due[0]);

    std::vector<uint8_t> huge(UtpCongestion::kBufferLimit, 2);
    c.core->Congestion().peerWindow = 0;
    EXPECT_TRUE(c.core->WriteData(huge.data(), huge.size() - 100));
    EXPECT_LT(c.core->QueuedPackets(), 32768u);
    EXPECT_FALSE(c.core->WriteData(huge.data(), 200));
    EXPECT_EQ(std::vector<int>{0}, c.link.disconnects);
}

TEST_F(UtpConnectionTest, MalformedExtensionEndsTheConnection)
{
    Clock clock;
    Incoming c(clock);
    c.Data(2, c.Hs());
    std::vector<uint8_t> d = UtpCodec().Encode(Segment(kUtpAck, 1001, 3, 0));
    d[9] = 2;  // extension 2 claimed, none there
    d[4] = d[5] = d[6] = d[7] = 0;  // unchecked
    d.push_back(0);
    d.push_back(4);
    Feed(*c.core, d);
    EXPECT_EQ(std::vector<int>{60003}, c.link.disconnects);
    // A datagram with a bad checksum is dropped without an answer.
    Incoming e(clock);
    std::vector<uint8_t> bad = UtpCodec().Encode(Segment(kUtpData, 1001, 2, 0, e.Hs()));
    bad[40] ^= 1;
    e.env.TakeSent();
    EXPECT_EQ(0, Feed(*e.core, bad));
    EXPECT_TRUE(e.env.adopted.empty());
    EXPECT_EQ(UtpConnectionCore::kConnected, e.core->GetState());
}

// The counters reach the link as values: about once a second while the connection runs, and
// once more when it ends, marked ended and equal to the connection's own. Every datagram the
// connection sent is counted, and re-sends by time-out and by selective acknowledgement are
// counted apart, each with its payload.
TEST_F(UtpConnectionTest, CountersReachTheLinkOnceASecondAndWhenItEnds)
{
    Conditions lossy{0.03, 20, 0, 0, 0, 0};
    Pair p(lossy, lossy, 9);
    const size_t message = 16397, total = 192 * message;
    std::vector<uint8_t> block = Message(7, message - 5);
    std::vector<uint8_t> hs = Handshake(p.infoHash, p.peerIdA);
    p.linkA.onConnected = [&] { p.a->WriteData(hs.data(), hs.size()); };
    size_t received = 0;
    p.linkB.onMessage = [&](const uint8_t*, size_t n) { received += n; };
    p.a->StartConnect();
    size_t written = 0;
    uint32_t startMs = p.clock.ms, endMs = 0;
    UtpLinkStats atEnd;
    for (uint32_t step = 0; step < 600000 && p.linkA.disconnects.empty(); ++step) {
        p.Step();
        if (p.a->GetState() == UtpConnectionCore::kConnected && !p.envB.adopted.empty())
            while (written < total && p.a->QueuedBytes() < 512 * 1024) {
                p.a->WriteData(block.data(), block.size());
                written += block.size();
            }
        // The reader closes once it has everything; the writer hears the FIN.
        if (received == total && p.b && p.b->GetState() == UtpConnectionCore::kConnected)
            p.b->Disconnect(0);
        if (!p.linkA.disconnects.empty()) {
            atEnd = p.a->Stats();
            endMs = p.clock.ms;
        }
    }
    ASSERT_EQ(total, received);
    ASSERT_EQ(std::vector<int>{0}, p.linkA.disconnects);
    ASSERT_GE(p.linkA.stats.size(), 3u);
    uint32_t seconds = (endMs - startMs) / 1000;
    EXPECT_GE(p.linkA.stats.size(), size_t(seconds));
    EXPECT_LE(p.linkA.stats.size(), size_t(seconds) + 3);
    for (size_t i = 0; i + 1 < p.linkA.stats.size(); ++i) {
        const UtpLinkStats& s = p.linkA.stats[i];
        EXPECT_EQ(1u, s.links);
        EXPECT_EQ(0u, s.ended) << i;
        EXPECT_LE(s.packetsSent, p.linkA.stats[i + 1].packetsSent);
        EXPECT_LE(s.resends + s.fastResends, p.linkA.stats[i + 1].resends + p.linkA.stats[i + 1].fastResends);
    }
    const UtpLinkStats& last = p.linkA.stats.back();
    EXPECT_EQ(1u, last.ended);
    EXPECT_EQ(atEnd.packetsSent, last.packetsSent);
    EXPECT_EQ(atEnd.packetsReceived, last.packetsReceived);
    EXPECT_EQ(atEnd.bytesSent, last.bytesSent);
    EXPECT_EQ(atEnd.bytesReceived, last.bytesReceived);
    EXPECT_EQ(atEnd.resends, last.resends);
    EXPECT_EQ(atEnd.fastResends, last.fastResends);
    EXPECT_EQ(atEnd.resentBytes, last.resentBytes);
    EXPECT_EQ(atEnd.fastResentBytes, last.fastResentBytes);
    EXPECT_EQ(p.a->resends, last.resends);
    EXPECT_EQ(p.a->fastResends, last.fastResends);
    // Every datagram of the writer went into the channel (up to its end; the FIN
    // acknowledgement may follow it).
    EXPECT_LE(uint64_t(last.packetsSent), p.ab.pushed);
    EXPECT_GE(uint64_t(last.packetsSent) + 2, p.ab.pushed);
    EXPECT_GT(last.packetsReceived, 0u);
    // 3 % loss each way: both kinds of re-send, each with its own payload bytes.
    EXPECT_GT(last.fastResends, 0u);
    EXPECT_GE(last.fastResentBytes, uint64_t(last.fastResends));
    EXPECT_LE(last.fastResentBytes, uint64_t(last.fastResends) * 1408);
    EXPECT_LE(last.resentBytes, uint64_t(last.resends) * 1408);
    EXPECT_GE(last.bytesSent, uint64_t(total));
}
