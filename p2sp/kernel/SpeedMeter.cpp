/*
 * Sums bytes into a ring of per-second buckets and into totals since the last reset. Add clears
 * outdated buckets before it counts, and Rate calls it with 0 bytes so that an idle meter drops
 * old data too. All meters share one replaceable clock.
 */
#include "p2sp/kernel/SpeedMeter.h"

#include <windows.h>

#include <cstring>

namespace {

uint32_t SystemTick() { return GetTickCount(); }

SpeedMeter::Clock g_meterClock = &SystemTick;

} // namespace

uint32_t SpeedMeter::Now() { return g_meterClock(); }

void SpeedMeter::SetClockForTest(Clock clock) { g_meterClock = clock ? clock : &SystemTick; }

void SpeedMeter::Reset(uint32_t now)
{
    downTotal_ = upTotal_ = 0;
    startTick_ = now;
    // The reset's own second maps to bucket 0.
    offset_ = kBuckets - (now / 1000) % kBuckets;
    memset(buckets_, 0, sizeof buckets_);
}

void SpeedMeter::Add(uint32_t bytes, int download, uint32_t now)
{
    if (download)
        downTotal_ += bytes;
    else
        upTotal_ += bytes;
    Bucket& current = buckets_[BucketOf(now)];
    // The running second's bucket last served the second kBuckets ago.
    if (current.stamp && now - current.stamp > 8000)
        current = Bucket{};
    // The oldest second of a ten-second rate is at most 10999 ms old and stays; one from twelve
    // seconds ago is at least 11001 ms old and goes.
    for (Bucket& b : buckets_)
        if (b.stamp && now - b.stamp > 11000)
            b = Bucket{};
    if (download)
        current.down += bytes;
    else
        current.up += bytes;
    if (current.stamp == 0)
        current.stamp = now;
}

uint32_t SpeedMeter::Rate(uint32_t seconds, int download, uint32_t now)
{
    Add(0, download, now);
    uint32_t elapsed = now - startTick_;
    // Strictly greater, so that the window holds no second that began before the reset.
    if (seconds > 0 && seconds <= kMaxSeconds && elapsed / 1000 > seconds) {
        uint64_t sum = 0;
        uint32_t index = BucketOf(now);
        for (uint32_t i = 0; i < seconds; ++i) {
            // Steps back before reading, which leaves out the running second.
            index = index == 0 ? kBuckets - 1 : index - 1;
            sum += download ? buckets_[index].down : buckets_[index].up;
        }
        return static_cast<uint32_t>(sum / seconds);
    }
    if (elapsed == 0)
        return 0;
    // Otherwise the average since the reset is used: 3000 bytes in 1500 ms give 2000 per second.
    uint64_t total = download ? downTotal_ : upTotal_;
    uint64_t rate = total * 1000 / elapsed;
    return rate > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(rate);
}
