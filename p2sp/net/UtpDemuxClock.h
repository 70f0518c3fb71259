// The clocks of the UTP side (network thread): the tick count in ms that its timers use, and
// the microsecond clock that stamps packets and measures round trips and one-way delays. Both
// can be replaced in tests (the clock seam); the pure core of the microsecond clock is below.
#pragma once

#include <cstdint>
#include <functional>

// Microseconds since the first reading, from a high-resolution counter; when the result drifts
// more than a second from the elapsed 64-bit tick count, the counter's origin moves so that the
// two agree again.
class UtpMicroClock
{
public:
    static constexpr uint64_t kMaxDriftMs = 1000;  // ten 100-ms units

    uint64_t Read(uint64_t counter, uint64_t frequency, uint64_t tick64);

private:
    bool started_ = false;
    uint64_t originCounter_ = 0;
    uint64_t originTick_ = 0;
};

uint64_t UtpMicroseconds();
uint32_t UtpTickCount();
// Empty functions restore the system clocks.
void SetUtpClockForTest(std::function<uint32_t()> tick, std::function<uint64_t()> microseconds);
