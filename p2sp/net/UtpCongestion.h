// The flow and congestion figures of one UTP connection and the arithmetic on them: the
// congestion window driven by one-way delay against a target (LEDBAT), the send quota that
// paces it per tick, round-trip time and the retransmission timeout with its ladder, the three
// delay histories with their per-minute bases, the window decay after losses, and the
// wrap-aware comparisons of 32-bit ticks and 16-bit sequence numbers. Times are passed in (ms
// of the tick count, microseconds of the packet clock); the tunables are read from the active
// tuning policy at the moment they are used. Pure code: no Windows header, no clock of its own.
#pragma once

#include <cstddef>
#include <cstdint>

// a before b, for values that wrap (32-bit ticks and microseconds, 16-bit sequence numbers).
inline bool UtpBefore32(uint32_t a, uint32_t b) { return uint32_t(b - a) < uint32_t(a - b); }
inline bool UtpBefore16(uint16_t a, uint16_t b) { return uint16_t(b - a) < uint16_t(a - b); }
// The tick t has come (t is now or before it).
inline bool UtpReached(uint32_t now, uint32_t t) { return !UtpBefore32(now, t); }

// A history of delay samples: the smallest sample of each of the last 13 minutes is the base,
// and the value is the smallest of the last three samples above that base.
struct UtpDelayHistory
{
    static constexpr int kBaseEntries = 13;
    static constexpr int kCurrent = 3;
    static constexpr uint32_t kBaseSpanMs = 60000;

    uint32_t base = 0;
    uint32_t bases[kBaseEntries] = {};
    int baseIndex = 0;
    uint32_t baseStarted = 0;
    uint32_t current[kCurrent] = {};
    int currentIndex = 0;
    bool initialised = false;

    void Add(uint32_t sample, uint32_t nowMs);
    // Moves every base up by delta (the peer's clock drifted against ours).
    void Shift(uint32_t delta);
    uint32_t Value() const;
};

class UtpCongestion
{
public:
    static constexpr uint32_t kBufferLimit = 0x380000;  // send and receive buffer, 3670016 bytes
    static constexpr uint32_t kPeerWindowStart = 76500;
    static constexpr int64_t kQuotaStart = 30000;        // hundredths of a byte
    static constexpr uint32_t kMinWindow = 10;
    static constexpr uint32_t kDecayIntervalMs = 100;
    static constexpr uint32_t kZeroWindowWaitMs = 15000;
    static constexpr uint32_t kZeroWindowProbe = 300;
    static constexpr uint32_t kWindowFullHalfGainMs = 300;
    static constexpr uint32_t kFirstTimeoutMs = 1500;
    static constexpr uint32_t kMaxQueuedForSend = 510;

    explicit UtpCongestion(uint32_t nowMs = 0);

    // Adds quota for the ms since the last refill: maximum window per base round trip.
    void RefillQuota(uint32_t nowMs);
    // After each tick's work: at most max(5 packets, 3/4 window).
    void CapQuota();
    // The smallest of the send-buffer limit, the window and the peer's window.
    uint32_t MaxSend() const;
    // Whether a packet of n payload bytes may go now, with ahead packets queued before it.
    bool CanSend(uint32_t n, uint32_t ahead, uint32_t nowMs);

    // One round-trip sample (ms) of a packet sent once; updates RTT, variance and the RTO.
    void AddRttSample(uint32_t ms, uint32_t nowMs);
    uint32_t ComputedRto() const { return rto; }
    // The next retransmission timeout of the ladder, or 0 once it would reach UTPTIMEOUT (the
    // connection gives up).
    uint32_t NextTimeout() const;
    // One acknowledgement's worth of window change from the delay the peer measured for our
    // packets (us), the bytes it acknowledged and the smallest round trip (us) among them.
    void ApplyLedbat(uint32_t ackedBytes, uint32_t theirDelayUs, uint64_t minRttUs, uint32_t nowMs);
    // A loss: 0.78 of the window, at most once per 100 ms. True when it cut.
    bool DecayWindow(uint32_t nowMs);
    // A delay the peer measured for our packets (timestamp difference of its datagrams).
    void AddOwnDelay(uint32_t us, uint32_t nowMs) { ownDelay.Add(us, nowMs); }
    // A delay we measured for a packet of the peer; becomes the reply delay.
    void AddPeerDelay(uint32_t us, uint32_t nowMs);

    // Figures (public: the connection works on them directly).
    uint32_t maxWindow = uint32_t(1408);
    uint32_t curWindow = 0;
    uint32_t peerWindow = kPeerWindowStart;
    uint32_t zeroWindowTime;
    uint32_t sendBufferLimit = kBufferLimit;
    uint32_t receiveBufferLimit = kBufferLimit;
    int64_t quota = kQuotaStart;
    uint32_t lastRefill;
    uint32_t windowFullTime;
    uint32_t lastDecay;
    int32_t rtt = 0;
    int32_t rttVar = 800;
    uint32_t rto = 3000;
    bool haveRtt = false;
    uint32_t currentTimeout = kFirstTimeoutMs;
    uint32_t retransmitDeadline;
    UtpDelayHistory rttHistory;
    UtpDelayHistory ownDelay;
    UtpDelayHistory peerDelay;
    uint32_t replyDelay = 0;
    int lastGain = 0;
};
