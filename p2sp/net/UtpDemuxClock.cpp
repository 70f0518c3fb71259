/*
 * Supplies UTP with a millisecond tick and a microsecond clock. UtpMicroseconds gathers the
 * counter, its frequency and a 64-bit tick, and UtpMicroClock::Read turns them into elapsed time,
 * keeping its origins between calls. A test function, when set, replaces the system source.
 */
#include "p2sp/net/UtpDemuxClock.h"

#include <windows.h>

namespace
{
uint64_t CounterToMicroseconds(uint64_t delta, uint64_t frequency)
{
    // Whole seconds and the remainder are scaled apart, because delta * 1000000 could overflow 64
    // bits. With frequency 10, delta 25 gives 2 * 1000000 + 5 * 1000000 / 10 = 2500000.
    return delta / frequency * 1000000 + delta % frequency * 1000000 / frequency;
}

std::function<uint32_t()> g_testTick;
std::function<uint64_t()> g_testMicro;

using TickCount64Fn = ULONGLONG(WINAPI*)();

uint64_t TickCount64()
{
    static TickCount64Fn fn = reinterpret_cast<TickCount64Fn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetTickCount64")));
    return fn ? fn() : GetTickCount();
}
} // namespace

uint64_t UtpMicroClock::Read(uint64_t counter, uint64_t frequency, uint64_t tick64)
{
    if (!frequency)
        return (tick64 - originTick_) * 1000;
    if (!started_) {
        started_ = true;
        originCounter_ = counter;
        originTick_ = tick64;
    }
    uint64_t micro = CounterToMicroseconds(counter - originCounter_, frequency);
    uint64_t elapsedMs = tick64 - originTick_;
    uint64_t microMs = micro / 1000;
    uint64_t drift = microMs > elapsedMs ? microMs - elapsedMs : elapsedMs - microMs;
    if (drift > kMaxDriftMs) {
        // Move the origin so that the counter says what the tick count says.
        uint64_t back = elapsedMs / 1000 * frequency + elapsedMs % 1000 * frequency / 1000;
        // If the counter says 5000 ms and the ticks 7000, back is seven seconds of counts and the
        // result becomes 7000000. A back larger than counter wraps, and the unsigned subtraction
        // below undoes it.
        originCounter_ = counter - back;
        micro = CounterToMicroseconds(counter - originCounter_, frequency);
    }
    return micro;
}

uint64_t UtpMicroseconds()
{
    if (g_testMicro)
        return g_testMicro();
    // Network thread only, like everything of UTP.
    static UtpMicroClock clock;
    static uint64_t frequency = [] {
        LARGE_INTEGER f;
        return QueryPerformanceFrequency(&f) ? static_cast<uint64_t>(f.QuadPart) : 0;
    }();
    LARGE_INTEGER now;
    uint64_t counter = QueryPerformanceCounter(&now) ? static_cast<uint64_t>(now.QuadPart) : 0;
    return clock.Read(counter, frequency, TickCount64());
}

uint32_t UtpTickCount()
{
    return g_testTick ? g_testTick() : static_cast<uint32_t>(GetTickCount());
}

void SetUtpClockForTest(std::function<uint32_t()> tick, std::function<uint64_t()> microseconds)
{
    g_testTick = std::move(tick);
    g_testMicro = std::move(microseconds);
}
