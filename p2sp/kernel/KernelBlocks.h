// The heap blocks that posted messages carry (data for the task, data for the disk) and one
// count of their bytes in flight. Flow control by bytes: once the count passes the high mark
// the network thread stops reading sockets, and it reads again when the count has fallen
// below the low mark; a block is counted from its allocation until it is freed, whichever
// thread frees it.
#pragma once

#include <cstddef>
#include <cstdint>

// Made by the sender, freed by the handler unless kept; never null for a size of 0.
// A freed block of kKernelKeepMin to kKernelKeepMax bytes is kept (up to kKernelKeepBytes in
// all) for the next block of its size class, whole steps of kKernelKeepStep bytes: the blocks
// of data that go from thread to thread stay mapped and warm instead of being given back to
// the system and faulted in again at every use. Kept blocks are not in flight.
void* KernelAlloc(size_t size);
void KernelFree(void* block);

constexpr size_t kKernelKeepStep = 16384;
constexpr size_t kKernelKeepMin = kKernelKeepStep;
constexpr size_t kKernelKeepMax = 524288;
constexpr size_t kKernelKeepBytes = 4u << 20;
// At most this many kept blocks of one size class.
constexpr size_t kKernelKeepPerClass = 8;
// The bytes of the freed blocks kept for reuse now (their whole size classes).
size_t KernelKeptBytes();
// Tests: gives every kept block back to the heap.
void KernelDropKeptForTest();

// A receive block of kKernelPoolBlock bytes from a small pool of reused ones (no fresh pages
// for every read); it is freed with KernelFree like any other block.
constexpr size_t kKernelPoolBlock = 1 << 20;
void* KernelAllocPooled();

class KernelFlow
{
public:
    static constexpr uint64_t kHighMark = 16ull << 20;
    static constexpr uint64_t kLowMark = 8ull << 20;

    static uint64_t BytesInFlight();
    // Whether readers should hold back now (high/low hysteresis).
    static bool Held();
    // The largest count seen since the last reset (tests, the benchmark's report).
    static uint64_t PeakBytes();
    static void ResetPeak();
    // Tests: other marks (0, 0 restores the defaults).
    static void SetMarksForTest(uint64_t high, uint64_t low);
};
