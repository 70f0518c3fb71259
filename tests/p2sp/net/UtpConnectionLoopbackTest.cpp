// Two UTP connections exchange 32 MiB through an in-process lossy channel on the clock seam:
// the stream arrives byte for byte under loss, delay, reordering, duplicates and bit flips,
// one run goes past sequence number 65535, and the close after the last byte loses nothing.
#include "UtpTestRig.h"

#include "p2sp/kernel/TuningOptions.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

using namespace utptest;

namespace {

struct Case
{
    const char* name;
    Conditions conditions;
    size_t messageBytes;  // stream written in messages of this size (length field included)
};

struct Outcome
{
    bool identical = false;
    uint64_t received = 0;
    uint32_t simulatedMs = 0;
    uint16_t lastSeq = 0;
    uint32_t seqWraps = 0;
    int aEnded = 0;
    std::vector<int> bReasons;
};

std::vector<uint8_t> MakeStream(size_t total, size_t message, uint32_t seed)
{
    std::vector<uint8_t> s(total);
    std::mt19937 rng(seed);
    for (size_t i = 0; i < total; i += 4) {
        uint32_t v = rng();
        memcpy(&s[i], &v, std::min<size_t>(4, total - i));
    }
    // Message heads: a length field and id 7.
    for (size_t at = 0; at + message <= total; at += message) {
        uint32_t n = uint32_t(message - 4);
        s[at] = uint8_t(n >> 24);
        s[at + 1] = uint8_t(n >> 16);
        s[at + 2] = uint8_t(n >> 8);
        s[at + 3] = uint8_t(n);
        s[at + 4] = 7;
    }
    return s;
}

Outcome Transfer(const Case& c, size_t total, uint32_t seed, Pair& p)
{
    Outcome out;
    std::vector<uint8_t> stream = MakeStream(total, c.messageBytes, seed);
    size_t written = 0;
    std::vector<uint8_t> hs = Handshake(p.infoHash, p.peerIdA);
    p.linkA.onConnected = [&] { p.a->WriteData(hs.data(), hs.size()); };
    size_t checked = 0;
    bool mismatch = false;
    p.linkB.onMessage = [&](const uint8_t* f, size_t n) {
        if (checked + n > stream.size() || memcmp(f, stream.data() + checked, n) != 0)
            mismatch = true;
        checked += n;
    };
    p.a->StartConnect();
    bool closed = false;
    uint16_t prevSeq = p.a->GetNextSeq();
    // Simulated time is bounded: 30 minutes of it.
    for (uint32_t step = 0; step < 1800000; ++step) {
        p.Step();
        if (p.a->GetState() == UtpConnectionCore::kConnected && !p.envB.adopted.empty()) {
            while (written < total && p.a->QueuedBytes() < 1024 * 1024) {
                p.a->WriteData(stream.data() + written, c.messageBytes);
                written += c.messageBytes;
            }
            if (written >= total && !closed) {
                p.a->Disconnect(0);
                closed = true;
            }
        }
        if (getenv("UTP_STATS") && step % 2000 == 0)
            printf("%u %s q=%u\n", step, p.a->StatsText().c_str(), p.a->QueuedPackets());
        uint16_t seq = p.a->GetNextSeq();
        if (seq < prevSeq)
            ++out.seqWraps;
        prevSeq = seq;
        if (closed && p.a->IsEnded() && p.b && p.b->IsEnded())
            break;
        out.simulatedMs = step;
    }
    out.received = checked;
    out.identical = !mismatch && checked == total;
    out.aEnded = p.envA.ended;
    out.bReasons = p.linkB.disconnects;
    out.lastSeq = p.a->GetNextSeq();
    return out;
}

class UtpLoopback : public ::testing::TestWithParam<Case>
{
protected:
    void SetUp() override { ResetTuningOptionsForTest(); }
    void TearDown() override { ResetTuningOptionsForTest(); }
};

}  // namespace

TEST_P(UtpLoopback, ThirtyTwoMebibytesArriveByteForByte)
{
    const Case& c = GetParam();
    const size_t total = size_t(32) << 20;
    Pair p(c.conditions, c.conditions, 42);
    if (getenv("UTP_ECHO")) {
        p.envA.echo = "A";
        p.envB.echo = "B";
    }
    Outcome o = Transfer(c, total - total % c.messageBytes, 42, p);
    printf("[ %s ] %llu bytes in %u simulated ms, a: re-sent %llu bytes (%u packets), fast re-sent %llu bytes "
           "(%u packets), b: dup recv %llu; path a->b pushed %llu lost %llu dup %llu flipped %llu reordered %llu; "
           "sequence wraps %u\n",
           c.name, (unsigned long long)o.received, o.simulatedMs, (unsigned long long)p.a->resentBytes,
           p.a->resends, (unsigned long long)p.a->fastResentBytes, p.a->fastResends,
           (unsigned long long)(p.b ? p.b->duplicateReceived : 0), (unsigned long long)p.ab.pushed,
           (unsigned long long)p.ab.lost, (unsigned long long)p.ab.duplicated, (unsigned long long)p.ab.flipped,
           (unsigned long long)p.ab.reordered, o.seqWraps);
    EXPECT_TRUE(o.identical) << o.received << " bytes checked";
    ASSERT_TRUE(p.b);
    // The reader saw the whole stream, then the close (reason 0); the writer's FIN was
    // acknowledged, so it ended once.
    EXPECT_EQ(std::vector<int>{0}, o.bReasons);
    EXPECT_EQ(UtpConnectionCore::kDestroyed, p.a->GetState());
    EXPECT_EQ(1, o.aEnded);
    if (c.conditions.loss > 0 || c.conditions.bitFlip > 0) {
        EXPECT_GT(p.a->resends + p.a->fastResends, 0u);
    }
    if (c.messageBytes < 1000) {
        EXPECT_GE(o.seqWraps, 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Channel, UtpLoopback,
    ::testing::Values(Case{"clean", {0, 1, 0, 0, 0, 0}, 16397},
                      Case{"loss1_20ms", {0.01, 20, 0, 0, 0, 0}, 16397},
                      Case{"loss5_50ms_jitter10", {0.05, 50, 10, 0, 0, 0}, 16397},
                      Case{"reorder2", {0, 5, 0, 0.02, 0, 0}, 16397},
                      Case{"duplicate1", {0, 5, 0, 0, 0.01, 0}, 16397},
                      Case{"bitflip05", {0, 5, 0, 0, 0, 0.005}, 16397},
                      Case{"wrap_small_messages_loss1", {0.01, 5, 2, 0.01, 0.01, 0.002}, 400}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The packet before the FIN and the FIN (the last data packet, turned into the FIN as it was
// still unsent at the close) are both lost once: the reader still gets every byte, in order,
// before it hears of the close.
TEST(UtpLoopbackClose, LostLastPacketAndFinLoseNothing)
{
    ResetTuningOptionsForTest();
    const size_t messages = 700, size = 1408;  // one packet each, from packet 3: the last is 702
    Case c{"close", {0, 10, 0, 0, 0, 0}, size};
    Pair p(c.conditions, c.conditions, 7);
    int finDrops = 0, lastDrops = 0;
    p.ab.dropIf = [&](const std::vector<uint8_t>& d) {
        UtpCodec codec;
        UtpSegment s;
        if (codec.Decode(d.data(), d.size(), &s) != UtpDecodeResult::kOk)
            return false;
        if (s.type == kUtpFin && finDrops == 0)
            return ++finDrops, true;
        if (s.type == kUtpData && s.seq == messages + 1 && lastDrops == 0)
            return ++lastDrops, true;
        return false;
    };
    Outcome o = Transfer(c, messages * size, 7, p);
    EXPECT_EQ(1, finDrops);
    EXPECT_EQ(1, lastDrops);
    EXPECT_TRUE(o.identical) << o.received;
    EXPECT_EQ(std::vector<int>{0}, o.bReasons);
    EXPECT_EQ(1, o.aEnded);
    EXPECT_EQ(UtpConnectionCore::kDestroyed, p.b->GetState());
}
