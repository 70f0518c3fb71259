/*
 * Drives UtpConnectionCore objects in simulated time, where a delay is only a key in a LossyPath
 * queue. In a Pair, each Env hands its encoded datagrams to the path towards the other side; Step
 * advances the clock, takes out what is due, passes it on through Feed and ticks both connections.
 * The random generators are all seeded from the Pair's one seed.
 */
#include "UtpTestRig.h"

#include <cstring>

namespace utptest {

std::vector<UtpSegment> Env::TakeSent()
{
    std::vector<UtpSegment> out;
    for (auto& bytes : sent) {
        // Growth of keptBytes moves the inner vectors, but each keeps its heap buffer, so segments
        // returned earlier stay valid until keptBytes is cleared.
        keptBytes.push_back(bytes);
        UtpSegment s;
        codec.Decode(keptBytes.back().data(), keptBytes.back().size(), &s);
        out.push_back(s);
    }
    // Decoded segments point into keptBytes: its elements are never moved after this.
    sent.clear();
    return out;
}

int Feed(UtpConnectionCore& core, const std::vector<uint8_t>& bytes)
{
    UtpCodec codec;
    UtpSegment s;
    UtpDecodeResult r = codec.Decode(bytes.data(), bytes.size(), &s);
    if (r == UtpDecodeResult::kOk && s.type == kUtpReset) {
        core.OnReset();
        return 1;
    }
    // Datagrams that failed to decode are passed on too, with their result.
    return core.OnSegment(s, r, bytes.size());
}

// The faults draw from one generator in a fixed order, so moving or adding a Roll changes what a
// given seed produces.
void LossyPath::Push(const std::vector<uint8_t>& bytes, uint32_t now)
{
    ++pushed;
    if (dropIf && dropIf(bytes)) {
        ++chosenDrops;
        return;
    }
    if (Roll() < conditions.loss) {
        ++lost;
        return;
    }
    std::vector<uint8_t> copy = bytes;
    if (Roll() < conditions.bitFlip) {
        ++flipped;
        // Picks an index from 4 to the last byte, so the datagram needs at least 5 bytes and its
        // first four are never hit.
        size_t at = 4 + std::uniform_int_distribution<size_t>(0, copy.size() - 5)(rng);
        copy[at] ^= uint8_t(1u << std::uniform_int_distribution<int>(0, 7)(rng));
    }
    uint32_t delay = conditions.delayMs;
    // A delay of 20 with jitter 5 gives 15 to 25. The jitter must not exceed the delay, as the sum
    // is unsigned.
    if (conditions.jitterMs)
        delay += std::uniform_int_distribution<uint32_t>(0, 2 * conditions.jitterMs)(rng) - conditions.jitterMs;
    if (Roll() < conditions.reorder) {
        ++reordered;
        delay += 3 + std::uniform_int_distribution<uint32_t>(0, 10)(rng);
    }
    // Relative to a fixed origin so that the map's order survives the tick count's wrap.
    queue_.emplace(uint32_t(now + delay - 0x80000000u), copy);
    if (Roll() < conditions.duplicate) {
        ++duplicated;
        queue_.emplace(uint32_t(now + delay + 1 + rng() % 5 - 0x80000000u), copy);
    }
}

std::vector<std::vector<uint8_t>> LossyPath::Due(uint32_t now)
{
    std::vector<std::vector<uint8_t>> out;
    // The same shift as in Push: tick 0xFFFFFFFF becomes 0x7FFFFFFF and tick 0 becomes 0x80000000,
    // so the order holds. Equal keys come out in the order they were pushed.
    uint32_t key = uint32_t(now - 0x80000000u);
    while (!queue_.empty() && queue_.begin()->first <= key) {
        out.push_back(std::move(queue_.begin()->second));
        queue_.erase(queue_.begin());
    }
    return out;
}

std::vector<uint8_t> Handshake(const uint8_t* infoHash, const uint8_t* peerId)
{
    std::vector<uint8_t> h(68, 0);
    h[0] = 19;
    memcpy(h.data() + 1, "KyvP protocol", 13);
    memcpy(h.data() + 28, infoHash, 20);
    memcpy(h.data() + 48, peerId, 20);
    return h;
}

Pair::Pair(const Conditions& abc, const Conditions& bac, uint32_t seed)
    : envA(clock, seed), envB(clock, seed + 1), ab(abc, seed * 7 + 3), ba(bac, seed * 13 + 5)
{
    // Far from zero so that the clock's wrap is crossed during the runs.
    clock.ms = 0xFFFFF000u - seed % 1000;
    for (int i = 0; i < 20; ++i) {
        infoHash[i] = uint8_t(0xA0 + i);
        peerIdA[i] = uint8_t('a' + i % 26);
        peerIdB[i] = uint8_t('B' + i % 20);
    }
    // The lambdas hold this, so a Pair must stay at its address.
    envA.wire = [this](const std::vector<uint8_t>& d) { ab.Push(d, clock.ms); };
    envB.wire = [this](const std::vector<uint8_t>& d) { ba.Push(d, clock.ms); };
    // b is created without a link; AdoptIncoming hands it this one.
    envB.adoptLink = &linkB;
    a.reset(new UtpConnectionCore(&envA, &linkA));
    a->SetIdentity(infoHash, peerIdA, 0, false);
}

void Pair::Step()
{
    clock.Advance(1);
    for (auto& d : ab.Due(clock.ms)) {
        UtpCodec codec;
        UtpSegment s;
        UtpDecodeResult r = codec.Decode(d.data(), d.size(), &s);
        if (r == UtpDecodeResult::kOk && s.type == kUtpSyn) {
            ++synsSeenByB;
            if (!b) {
                b.reset(new UtpConnectionCore(&envB, nullptr));
                b->SetIdentity(infoHash, peerIdB, 7, true);
                if (!b->AcceptSyn(s)) {
                    // Forgetting the refused connection lets a later SYN try again.
                    b.reset();
                    continue;
                }
                b->AnswerSyn();
                continue;
            }
        }
        // A repeated SYN reaches the existing b here; anything that comes before b exists is
        // dropped.
        if (b)
            Feed(*b, d);
    }
    for (auto& d : ba.Due(clock.ms))
        Feed(*a, d);
    if (clock.ms % 5 == 0) {
        a->OnTick();
        if (b)
            b->OnTick();
    }
}

}  // namespace utptest
