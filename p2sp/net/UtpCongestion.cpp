/*
 * Decides how much a connection may send and how long it waits for an acknowledgement. RefillQuota
 * earns quota from the window and the base round trip, CanSend tests it, and CapQuota limits what
 * is carried over. CanSend also notes when the window was nearly full, which ApplyLedbat reads to
 * judge growth. Own delay samples must be added before ApplyLedbat, since it works from their
 * history.
 */
#include "p2sp/net/UtpCongestion.h"

#include "p2sp/kernel/TuningOptions.h"
#include "p2sp/net/UtpConnectionSegment.h"

#include <algorithm>

void UtpDelayHistory::Add(uint32_t sample, uint32_t nowMs)
{
    if (!initialised) {
        for (auto& b : bases)
            b = sample;
        base = sample;
        baseStarted = nowMs;
        initialised = true;
    }
    // Both minimums are lowered before the subtraction below, so a new lowest sample gives 0
    // instead of wrapping to a huge delay.
    if (UtpBefore32(sample, bases[baseIndex]))
        bases[baseIndex] = sample;
    if (UtpBefore32(sample, base))
        base = sample;
    current[currentIndex] = sample - base;
    currentIndex = (currentIndex + 1) % kCurrent;
    // Starting a new slot discards the oldest minimum, so the base can rise again after a lasting
    // increase in delay.
    if (uint32_t(nowMs - baseStarted) > kBaseSpanMs) {
        baseIndex = (baseIndex + 1) % kBaseEntries;
        bases[baseIndex] = sample;
        baseStarted = nowMs;
        base = bases[0];
        for (uint32_t b : bases)
            if (UtpBefore32(b, base))
                base = b;
    }
}

void UtpDelayHistory::Shift(uint32_t delta)
{
    for (auto& b : bases)
        b += delta;
    base += delta;
}

uint32_t UtpDelayHistory::Value() const
{
    uint32_t v = current[0];
    for (uint32_t c : current)
        v = std::min(v, c);
    return v;
}

// The times set 0x70000000 ms back lie under half the 32-bit range, so wrap-aware comparisons
// still see them as past. The first loss may cut the window at once.
UtpCongestion::UtpCongestion(uint32_t nowMs)
    : zeroWindowTime(nowMs - 0x70000000u),
      lastRefill(nowMs),
      windowFullTime(nowMs - 0x70000000u),
      lastDecay(nowMs - kDecayIntervalMs),
      retransmitDeadline(nowMs + kFirstTimeoutMs)
{
}

void UtpCongestion::RefillQuota(uint32_t nowMs)
{
    uint32_t dt = nowMs - lastRefill;
    if (dt == 0)
        return;
    lastRefill = nowMs;
    // Quota is in hundredths of a byte: a 14080-byte window, 10 ms and a 50 ms base add 281600, or
    // 2816 bytes. The fallback of 50 avoids dividing by zero.
    uint64_t base = rttHistory.base ? rttHistory.base : 50;
    // 64 bits: a window of megabytes times a long pause would overflow 32.
    uint64_t add = uint64_t(maxWindow) * dt * 100 / base;
    uint64_t perRtt = uint64_t(GetOption(OPT_UTPCWNDPERRTT)) * 100;
    if (add > uint64_t(maxWindow) * 100 && add > perRtt)
        add = uint64_t(maxWindow) * 100;  // one window after a long pause
    quota += int64_t(add);
}

void UtpCongestion::CapQuota()
{
    int64_t cap = int64_t(std::max<uint64_t>(5 * kUtpPayloadSize, uint64_t(maxWindow) * 3 / 4)) * 100;
    if (quota > cap)
        quota = cap;
}

uint32_t UtpCongestion::MaxSend() const { return std::min(std::min(sendBufferLimit, maxWindow), peerWindow); }

bool UtpCongestion::CanSend(uint32_t n, uint32_t ahead, uint32_t nowMs)
{
    if (n == 0)
        n = kUtpPayloadSize;
    uint32_t maxSend = MaxSend();
    // Noted even when the packet is then refused, because a full window is what entitles
    // ApplyLedbat to full growth.
    if (uint64_t(curWindow) + kUtpPayloadSize >= maxWindow)
        windowFullTime = nowMs;
    if (quota / 100 < int64_t(n))
        return false;
    if (ahead >= kMaxQueuedForSend)
        return false;
    if (uint64_t(maxSend) >= uint64_t(curWindow) + n)
        return true;
    // A window smaller than one packet still lets one packet out when nothing is in flight.
    return maxWindow < n && curWindow < maxWindow && curWindow == 0;
}

void UtpCongestion::AddRttSample(uint32_t ms, uint32_t nowMs)
{
    int32_t e = int32_t(std::min<uint32_t>(ms, 0x3FFFFFFF));
    if (!haveRtt) {
        rtt = e;
        rttVar = e / 2;
        haveRtt = true;
    } else {
        // The deviation is taken from the old average. After a first sample of 200 (variance 100),
        // a sample of 280 gives variance 95, average 210 and a timeout of 590, unless the minimum
        // is higher.
        int32_t delta = rtt > e ? rtt - e : e - rtt;
        rttVar += (delta - rttVar) / 4;
        rtt = rtt - rtt / 8 + e / 8;
    }
    rttHistory.Add(uint32_t(e), nowMs);
    uint32_t computed = uint32_t(rtt) + 4 * uint32_t(rttVar);
    rto = std::max(computed, GetOption(OPT_UTPMINRTO));
}

uint32_t UtpCongestion::NextTimeout() const
{
    uint32_t base = GetOption(OPT_UTPRESEND_BASE);
    // Doubles at first, then grows linearly: with a base of 1000, 1500 leads to 3000, then 4000,
    // then 5000. The caller has to store the result.
    uint32_t next = currentTimeout < 2 * base ? 2 * currentTimeout : currentTimeout + base;
    return next < GetOption(OPT_UTPTIMEOUT) ? next : 0;
}

void UtpCongestion::ApplyLedbat(uint32_t ackedBytes, uint32_t theirDelayUs, uint64_t minRttUs, uint32_t nowMs)
{
    (void)theirDelayUs;
    // Queueing delay cannot exceed the round trip, so the smaller figure limits a bad clock
    // reading.
    uint64_t own = std::min<uint64_t>(ownDelay.Value(), minRttUs);
    int64_t target = int32_t(GetOption(OPT_UTPDELAY_TARGET));
    if (target <= 0)
        target = 100000;
    double offTarget = double(target - int64_t(own));
    double a = double(ackedBytes);
    double w = double(maxWindow);
    // Acknowledging a tenth of the window at half the target delay gives 0.05 of the
    // per-round-trip option; delay above the target makes the gain negative.
    double gain = (std::min(a, w) / std::max(a, w)) * (offTarget / double(target)) * double(GetOption(OPT_UTPCWNDPERRTT));
    if (gain > 0) {
        if (uint32_t(nowMs - windowFullTime) > kWindowFullHalfGainMs)
            gain /= 2;
        gain *= double(GetOption(OPT_UTPWINDOW_FACTOR)) * 0.01;
    }
    double next = double(maxWindow) + gain;
    // Clamped while still a double, since converting a negative value to unsigned is undefined.
    if (next < kMinWindow)
        next = kMinWindow;
    if (next > double(sendBufferLimit))
        next = double(sendBufferLimit);
    maxWindow = std::max<uint32_t>(uint32_t(next), kMinWindow);
    lastGain = int(gain);
}

bool UtpCongestion::DecayWindow(uint32_t nowMs)
{
    // Losses within one interval count as a single event, so a burst cuts 10000 to 7800 only once.
    if (uint32_t(nowMs - lastDecay) < kDecayIntervalMs)
        return false;
    maxWindow = std::max<uint32_t>(uint32_t(double(maxWindow) * 0.78), kMinWindow);
    lastDecay = nowMs;
    return true;
}

void UtpCongestion::AddPeerDelay(uint32_t us, uint32_t nowMs)
{
    replyDelay = us;
    uint32_t before = peerDelay.base;
    bool had = peerDelay.initialised;
    peerDelay.Add(us, nowMs);
    // A falling base suggests clock drift, which raises delays the other way equally: a fall from
    // 5000 to 4800 lifts the own bases by 200. Falls over 10000 us are not carried over.
    if (had && before != 0 && UtpBefore32(peerDelay.base, before)) {
        uint32_t fell = before - peerDelay.base;
        if (fell <= 10000)
            ownDelay.Shift(fell);
    }
}
