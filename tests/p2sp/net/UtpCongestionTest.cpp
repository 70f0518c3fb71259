// The flow and congestion control of a UTP connection on the clock seam: the RTO from
// measured round trips, the time-out ladder up to the end of the connection, fast resends per
// acknowledgement, the window cut at most once per 100 ms, the delay target, the zero window
// and the advertised window under the download limit.
#include "UtpTestRig.h"

#include "p2sp/kernel/TuningOptions.h"
#include "p2sp/net/UtpCongestion.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace utptest;

namespace {

class UtpCongestionTest : public ::testing::Test
{
protected:
    void SetUp() override { ResetTuningOptionsForTest(); }
    void TearDown() override { ResetTuningOptionsForTest(); }
};

UtpSegment Segment(uint8_t type, uint16_t connId, uint16_t seq, uint16_t ack, uint32_t window = 1 << 20)
{
    UtpSegment s;
    s.type = type;
    s.connId = connId;
    s.seq = seq;
    s.ack = ack;
    s.window = window;
    return s;
}

int Send(UtpConnectionCore& core, const UtpSegment& s)
{
    UtpCodec codec;
    return Feed(core, codec.Encode(s));
}

// An incoming connection that took a SYN (id 1000, seq 1): it sends with id 1000 and
// receives with 1001; the peer's next packet is 2. Our packets start at 1.
struct Connected
{
    explicit Connected(Clock& clock) : env(clock)
    {
        core.reset(new UtpConnectionCore(&env, &link));
        UtpSegment syn = Segment(kUtpSyn, 1000, 1, 0);
        syn.hasPeerInfo = true;
        core->SetIdentity(syn.infoHash, syn.peerId, 7, true);
        EXPECT_TRUE(core->AcceptSyn(syn));
        core->AnswerSyn();
        env.sent.clear();
    }
    // The data segments sent since the last call.
    std::vector<UtpSegment> Data()
    {
        std::vector<UtpSegment> out;
        for (auto& s : env.TakeSent())
            if (s.type == kUtpData || s.type == kUtpFin)
                out.push_back(s);
        return out;
    }
    void Tick(Clock& clock, uint32_t ms)
    {
        for (uint32_t t = 0; t < ms; t += 5) {
            clock.Advance(5);
            core->OnTick();
        }
    }
    Env env;
    RecordingLink link;
    std::unique_ptr<UtpConnectionCore> core;
};

}  // namespace

TEST_F(UtpCongestionTest, RtoFollowsMeasuredRoundTrips)
{
    UtpCongestion cc(0);
    EXPECT_EQ(3000u, cc.ComputedRto());
    cc.AddRttSample(200, 10);
    EXPECT_EQ(200, cc.rtt);
    EXPECT_EQ(100, cc.rttVar);
    EXPECT_EQ(600u, cc.ComputedRto());
    cc.AddRttSample(100, 20);
    EXPECT_EQ(100, cc.rttVar);
    EXPECT_EQ(187, cc.rtt);
    EXPECT_EQ(587u, cc.ComputedRto());
    // Never below UTPMINRTO.
    UtpCongestion fast(0);
    fast.AddRttSample(10, 0);
    EXPECT_EQ(500u, fast.ComputedRto());
    ActivePolicy[OPT_UTPMINRTO] = 20;
    fast.AddRttSample(10, 0);
    EXPECT_EQ(26u, fast.ComputedRto());  // 10 + 4 x 4
}

TEST_F(UtpCongestionTest, WindowDecaysAtMostOncePer100Ms)
{
    UtpCongestion cc(1000);
    cc.maxWindow = 100000;
    EXPECT_TRUE(cc.DecayWindow(1000));
    EXPECT_EQ(78000u, cc.maxWindow);
    EXPECT_FALSE(cc.DecayWindow(1050));
    EXPECT_FALSE(cc.DecayWindow(1099));
    EXPECT_EQ(78000u, cc.maxWindow);
    EXPECT_TRUE(cc.DecayWindow(1100));
    EXPECT_EQ(60840u, cc.maxWindow);
    cc.maxWindow = 11;
    EXPECT_TRUE(cc.DecayWindow(5000));
    EXPECT_EQ(10u, cc.maxWindow);
}

TEST_F(UtpCongestionTest, DelayAgainstTargetMovesTheWindow)
{
    struct Row
    {
        uint32_t ownDelayUs;  // what the peer measured for our packets, above the base
        int direction;
    } rows[] = {{0, +1}, {50000, +1}, {100000, 0}, {150000, -1}, {400000, -1}};
    for (const Row& r : rows) {
        UtpCongestion cc(0);
        cc.maxWindow = 100000;
        cc.windowFullTime = 0;
        cc.AddOwnDelay(20000, 0);  // the base
        for (int i = 0; i < 3; ++i)
            cc.AddOwnDelay(20000 + r.ownDelayUs, 0);
        cc.ApplyLedbat(10000, 20000 + r.ownDelayUs, 10000000, 0);
        if (r.direction > 0)
            EXPECT_GT(cc.maxWindow, 100000u) << r.ownDelayUs;
        else if (r.direction < 0)
            EXPECT_LT(cc.maxWindow, 100000u) << r.ownDelayUs;
        else
            EXPECT_EQ(100000u, cc.maxWindow) << r.ownDelayUs;
    }
    // 10000 of 100000 bytes acknowledged at half the target: 0.1 x 0.5 x 3000 = 150 bytes.
    UtpCongestion cc(0);
    cc.maxWindow = 100000;
    cc.windowFullTime = 0;
    for (int i = 0; i < 4; ++i)
        cc.AddOwnDelay(i ? 70000 : 20000, 0);
    cc.ApplyLedbat(10000, 70000, 10000000, 100);
    EXPECT_EQ(100150u, cc.maxWindow);
    // A window not found full for more than 300 ms grows at half that.
    cc.ApplyLedbat(10000, 70000, 10000000, 1000);
    EXPECT_EQ(100150u + 74u, cc.maxWindow);
}

TEST_F(UtpCongestionTest, QuotaRefillDoesNotOverflowAndComparisonsWrap)
{
    UtpCongestion cc(0);
    cc.maxWindow = 3000000;
    cc.quota = 0;
    // 3000000 x 100000 ms x 100 overflows 32 bits; the refill after a long pause is one window.
    cc.RefillQuota(100000);
    EXPECT_EQ(int64_t(3000000) * 100, cc.quota);
    cc.quota = 0;
    cc.RefillQuota(100005);  // 5 ms at the 50 ms default round trip: a tenth of the window
    EXPECT_EQ(int64_t(3000000) * 5 * 100 / 50, cc.quota);
    cc.quota = int64_t(1) << 40;
    cc.CapQuota();
    EXPECT_EQ(int64_t(3000000) * 3 / 4 * 100, cc.quota);

    EXPECT_TRUE(UtpBefore16(65535, 0));
    EXPECT_TRUE(UtpBefore16(65000, 200));
    EXPECT_FALSE(UtpBefore16(200, 65000));
    EXPECT_TRUE(UtpBefore32(0xFFFFFFF0u, 5));
    EXPECT_TRUE(UtpReached(5, 0xFFFFFFF0u));
    EXPECT_FALSE(UtpReached(0xFFFFFFF0u, 5));
}

// The time-outs run 1500, 3000, 6000, 8000 and on by 2000 up to 28000; the next would reach
// UTPTIMEOUT and the connection ends (60002 while the SYN is unanswered, else 60007). The
// clock crosses the tick count's wrap on the way.
TEST_F(UtpCongestionTest, TimeoutLadderEndsTheConnection)
{
    for (bool synOnly : {true, false}) {
        Clock clock;
        Env env(clock);
        RecordingLink link;
        std::unique_ptr<UtpConnectionCore> core;
        std::unique_ptr<Connected> connected;
        if (synOnly) {
            core.reset(new UtpConnectionCore(&env, &link));
            core->SetIdentity(nullptr, nullptr, 0, false);
            core->StartConnect();
        } else {
            connected.reset(new Connected(clock));
            uint8_t data[100] = {};
            connected->core->WriteData(data, sizeof data);
        }
        UtpConnectionCore& c = synOnly ? *core : *connected->core;
        Env& e = synOnly ? env : connected->env;
        RecordingLink& l = synOnly ? link : connected->link;
        e.TakeSent();
        std::vector<uint32_t> gaps;
        uint32_t last = clock.ms;
        for (int i = 0; i < 60000 && !c.IsEnded(); ++i) {
            clock.Advance(5);
            // A peer that is there but takes nothing: its keep-alives acknowledge nothing.
            if (!synOnly && i % 2000 == 0)
                Send(c, Segment(kUtpAck, 1001, 2, 0xFFFF));
            c.OnTick();
            for (auto& s : e.TakeSent()) {
                if (s.type == kUtpSyn || s.type == kUtpData) {
                    gaps.push_back(clock.ms - last);
                    last = clock.ms;
                }
            }
        }
        std::vector<uint32_t> ladder;
        for (uint32_t t = synOnly ? 1500 : 3000; t < 30000; t = t < 4000 ? 2 * t : t + 2000)
            ladder.push_back(t);
        ladder.pop_back();  // the last one is waited out, then the connection gives up
        EXPECT_EQ(ladder, gaps) << (synOnly ? "syn" : "data");
        EXPECT_EQ(std::vector<int>{synOnly ? 60002 : 60007}, l.disconnects);
        EXPECT_EQ(UtpConnectionCore::kDestroyed, c.GetState());
        EXPECT_EQ(-1, c.OnTick());
    }
}

TEST_F(UtpCongestionTest, IdlePeerEndsTheConnection)
{
    struct Row
    {
        uint32_t keepAlive, timeout, endsAfter;
    } rows[] = {{30000, 30000, 75000}, {5000, 30000, 30000}, {20000, 60000, 60000}};
    for (const Row& r : rows) {
        ActivePolicy[OPT_UTPKEEPALIVE] = r.keepAlive;
        ActivePolicy[OPT_UTPTIMEOUT] = r.timeout;
        Clock clock;
        Connected c(clock);
        uint32_t start = clock.ms;
        int keepAlives = 0;
        while (!c.core->IsEnded() && clock.ms - start < 200000) {
            clock.Advance(5);
            c.core->OnTick();
            for (auto& s : c.env.TakeSent())
                if (s.type == kUtpAck && s.ack == uint16_t(c.core->GetAckNr() - 1))
                    ++keepAlives;
        }
        EXPECT_EQ(r.endsAfter, clock.ms - start) << r.keepAlive;
        EXPECT_EQ(int(r.endsAfter / r.keepAlive), keepAlives) << r.keepAlive;
        EXPECT_EQ(std::vector<int>{60007}, c.link.disconnects);
    }
}

// Packets 1-20 out; the peer holds every second one beyond a lost first: each packet with
// three held ones beyond it is a candidate, but at most UTPFASTRESEND go per acknowledgement.
TEST_F(UtpCongestionTest, FastResendsPerAcknowledgementAreBounded)
{
    for (uint32_t limit : {4u, 1u, 0u}) {
        ActivePolicy[OPT_UTPFASTRESEND] = limit;
        Clock clock;
        Connected c(clock);
        c.core->Congestion().maxWindow = 100000;
        c.core->Congestion().quota = 10000000;
        std::vector<uint8_t> data(20 * 1408, 1);
        c.core->WriteData(data.data(), data.size());
        ASSERT_EQ(20u, c.Data().size());
        uint32_t window = c.core->Congestion().maxWindow;
        // Ack 0 (nothing in order); packets 3, 5, ... 19 held: bits for 2 + i.
        uint8_t mask[4] = {};
        for (int p = 3; p <= 19; p += 2)
            mask[(p - 2) / 8] |= uint8_t(1 << ((p - 2) % 8));
        UtpSegment ack = Segment(kUtpAck, 1001, 2, 0);
        ack.sack = mask;
        ack.sackLength = 4;
        clock.Advance(10);
        Send(*c.core, ack);
        std::vector<UtpSegment> resent = c.Data();
        EXPECT_EQ(limit, resent.size()) << limit;
        EXPECT_EQ(limit, c.core->fastResends);
        for (auto& s : resent)
            EXPECT_EQ(0, s.seq % 2 == 0 || s.seq == 1 ? 0 : 1) << "only missing packets go again";
        // The window was cut once (0.78), also when nothing could be resent.
        EXPECT_EQ(uint32_t(window * 0.78), c.core->Congestion().maxWindow) << limit;
    }
}

TEST_F(UtpCongestionTest, ZeroWindowLetsOneSmallPacketOutAfter15Seconds)
{
    Clock clock;
    Connected c(clock);
    Send(*c.core, Segment(kUtpAck, 1001, 2, 0, 0));
    uint8_t small[9] = {0, 0, 0, 5, 4, 0, 0, 0, 1};
    std::vector<uint8_t> big(1408, 7);
    c.core->WriteData(small, sizeof small);
    c.core->WriteData(big.data(), big.size());
    uint32_t start = clock.ms;
    uint32_t firstAt = 0;
    std::vector<UtpSegment> out;
    while (clock.ms - start < 20000) {
        clock.Advance(5);
        c.core->OnTick();
        for (auto& s : c.Data()) {
            if (out.empty())
                firstAt = clock.ms - start;
            out.push_back(s);
        }
    }
    // Only the small packet (resent by its time-out while unanswered), from 15 s on.
    ASSERT_FALSE(out.empty());
    for (auto& s : out) {
        EXPECT_EQ(1, s.seq);
        EXPECT_EQ(9u, s.payloadLength);
    }
    EXPECT_GE(firstAt, 15000u);
    EXPECT_LE(firstAt, 15005u);
    // The peer opens its window: the rest goes.
    Send(*c.core, Segment(kUtpAck, 1001, 2, 1));
    EXPECT_EQ(1u, c.Data().size());
}

TEST_F(UtpCongestionTest, DownloadLimitAdvertisesWindowZeroThenTheNormalWindowOnTheNextTick)
{
    Clock clock;
    Connected c(clock);
    c.env.downloadLimit = 65536;
    std::vector<uint8_t> hs = Handshake(UtpSegment().infoHash, UtpSegment().peerId);
    UtpSegment d = Segment(kUtpData, 1001, 2, 0);
    d.payload = hs.data();
    d.payloadLength = hs.size();
    Send(*c.core, d);
    ASSERT_EQ(1u, c.link.handshakes.size());
    c.Tick(clock, 10);
    auto acks = c.env.TakeSent();
    ASSERT_FALSE(acks.empty());
    EXPECT_EQ(65536u, acks.back().window);
    c.env.downloadBlocked = true;
    uint8_t msg[5] = {0, 0, 0, 1, 2};
    d.seq = 3;
    d.payload = msg;
    d.payloadLength = sizeof msg;
    Send(*c.core, d);
    acks = c.env.TakeSent();
    ASSERT_EQ(1u, acks.size()) << "the acknowledgement goes at once";
    EXPECT_EQ(0u, acks[0].window);
    c.Tick(clock, 50);
    for (auto& s : c.env.TakeSent())
        EXPECT_EQ(0u, s.window);
    c.env.downloadBlocked = false;
    clock.Advance(5);
    c.core->OnTick();
    acks = c.env.TakeSent();
    ASSERT_EQ(1u, acks.size());
    EXPECT_EQ(kUtpAck, acks[0].type);
    EXPECT_EQ(65536u, acks[0].window);
    // Without a limit: the receive buffer.
    c.env.downloadLimit = 0;
    EXPECT_EQ(UtpCongestion::kBufferLimit, c.core->AdvertisedWindow());
}
