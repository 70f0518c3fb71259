// Byte counter with a ring of one-second buckets: the rate over the last whole seconds of one
// task, connection record or source manager. Used only by the thread of its owner.
#pragma once

#include <cstdint>

class SpeedMeter
{
public:
    // One bucket per second for the ten whole seconds before the running one, plus the running
    // one itself, so that a ten-second rate never mixes in the unfinished second.
    static constexpr uint32_t kBuckets = 11;
    static constexpr uint32_t kMaxSeconds = 10;

    using Clock = uint32_t (*)();

    SpeedMeter() { Reset(); }

    void Reset() { Reset(Now()); }
    void Reset(uint32_t now);
    void Add(uint32_t bytes, int download) { Add(bytes, download, Now()); }
    void Add(uint32_t bytes, int download, uint32_t now);
    uint32_t GetDownSpeed(uint32_t seconds) { return Rate(seconds, 1, Now()); }
    uint32_t GetUpSpeed(uint32_t seconds) { return Rate(seconds, 0, Now()); }
    uint32_t GetDownSpeed(uint32_t seconds, uint32_t now) { return Rate(seconds, 1, now); }
    uint32_t GetUpSpeed(uint32_t seconds, uint32_t now) { return Rate(seconds, 0, now); }

    uint64_t DownTotal() const { return downTotal_; }
    uint64_t UpTotal() const { return upTotal_; }
    uint32_t StartTick() const { return startTick_; }

    // The tick source of every meter (GetTickCount unless a test replaces it).
    static uint32_t Now();
    static void SetClockForTest(Clock clock);

private:
    struct Bucket
    {
        uint32_t stamp;  // tick of the first byte counted in it, 0 = empty
        uint32_t down;
        uint32_t up;
    };

    uint32_t BucketOf(uint32_t now) const { return (offset_ + now / 1000) % kBuckets; }
    uint32_t Rate(uint32_t seconds, int download, uint32_t now);

    uint64_t downTotal_ = 0;
    uint64_t upTotal_ = 0;
    uint32_t offset_ = 0;
    uint32_t startTick_ = 0;
    Bucket buckets_[kBuckets] = {};
};
