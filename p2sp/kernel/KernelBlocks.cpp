/*
 * Hands out heap blocks with a hidden prefix in front and reuses freed ones from two stores: a
 * pool of receive blocks and lists of kept blocks by size class. KernelFree reads the prefix to
 * choose between pool, kept list and heap, so it must get exactly the pointer an allocator here
 * returned. Both allocators add to one in-flight count and KernelFree subtracts from it;
 * KernelFlow::Held turns that count into a stop-or-go answer for readers. Each store has its own
 * mutex, while the counters are atomics.
 */
#include "p2sp/kernel/KernelBlocks.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace {

// Each block is preceded by its size, whether it came from the pool and its size class (0
// for a block of its own size), in a prefix that keeps the block's own alignment.
constexpr size_t kPrefix = alignof(std::max_align_t) > 16 ? alignof(std::max_align_t) : 16;
constexpr size_t kPoolKeep = 8;
constexpr size_t kClasses = kKernelKeepMax / kKernelKeepStep;

struct Prefix
{
    uint64_t size;
    uint32_t pooled;
    uint32_t sizeClass;  // the block holds sizeClass x kKernelKeepStep bytes
};
static_assert(sizeof(Prefix) <= kPrefix, "block prefix");

std::mutex g_poolLock;
std::vector<char*> g_pool;

// Freed blocks by size class (index = class - 1), the last freed (the warmest) at the back.
std::mutex g_keptLock;
char* g_kept[kClasses][kKernelKeepPerClass];
size_t g_keptCount[kClasses];
size_t g_keptBytes = 0;

// Rounds up to whole steps: 16384 bytes give class 1, 20000 give (20000 + 16383) / 16384 = 2.
// Sizes outside the kept range give 0, which means the block is never kept by class.
uint32_t SizeClass(size_t size)
{
    if (size < kKernelKeepMin || size > kKernelKeepMax)
        return 0;
    return static_cast<uint32_t>((size + kKernelKeepStep - 1) / kKernelKeepStep);
}

// A kept block of the class, or of the next one up; null when there is none.
char* TakeKept(uint32_t sizeClass)
{
    std::lock_guard<std::mutex> guard(g_keptLock);
    // Looking just one class up bounds the waste: a request of class 2 may get a class 3 block of
    // 49152 bytes, but nothing larger.
    for (uint32_t c = sizeClass; c <= sizeClass + 1 && c <= kClasses; ++c) {
        size_t& count = g_keptCount[c - 1];
        if (count) {
            g_keptBytes -= size_t(c) * kKernelKeepStep;
            return g_kept[c - 1][--count];
        }
    }
    return nullptr;
}

bool Keep(char* raw, uint32_t sizeClass)
{
    const size_t bytes = size_t(sizeClass) * kKernelKeepStep;
    std::lock_guard<std::mutex> guard(g_keptLock);
    size_t& count = g_keptCount[sizeClass - 1];
    // Both limits apply: eight blocks of class 32 take 8 x 524288 bytes = 4 MiB, the whole budget.
    // On false the caller still owns the block.
    if (count >= kKernelKeepPerClass || g_keptBytes + bytes > kKernelKeepBytes)
        return false;
    g_kept[sizeClass - 1][count++] = raw;
    g_keptBytes += bytes;
    return true;
}

std::atomic<uint64_t> g_inFlight{0};
std::atomic<uint64_t> g_peak{0};
std::atomic<uint64_t> g_high{KernelFlow::kHighMark};
std::atomic<uint64_t> g_low{KernelFlow::kLowMark};
std::atomic<bool> g_held{false};

} // namespace

void* KernelAlloc(size_t size)
{
    if (size > SIZE_MAX - kPrefix)
        return nullptr;
    const uint32_t wanted = SizeClass(size);
    char* raw = wanted ? TakeKept(wanted) : nullptr;
    if (!raw) {
        // A classed block is allocated at its full class size, so that it fits any later request
        // of that class; a size of 0 still gets one byte.
        raw = static_cast<char*>(std::malloc(kPrefix + (wanted ? size_t(wanted) * kKernelKeepStep : size ? size : 1)));
        if (!raw)
            return nullptr;
        // Written only for a fresh block: a kept one may be a class larger than wanted and must go
        // back to the list of its own class.
        reinterpret_cast<Prefix*>(raw)->sizeClass = wanted;
    }
    // In flight counts the bytes asked for, whatever the block's class.
    reinterpret_cast<Prefix*>(raw)->size = size;
    reinterpret_cast<Prefix*>(raw)->pooled = 0;
    uint64_t now = g_inFlight.fetch_add(size, std::memory_order_relaxed) + size;
    uint64_t peak = g_peak.load(std::memory_order_relaxed);
    // A failed exchange reloads peak, so the loop ends when this count is stored or another thread
    // has stored one at least as high.
    while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
    return raw + kPrefix;
}

void* KernelAllocPooled()
{
    char* raw = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_poolLock);
        if (!g_pool.empty()) {
            raw = g_pool.back();
            g_pool.pop_back();
        }
    }
    if (!raw) {
        raw = static_cast<char*>(KernelAlloc(kKernelPoolBlock));
        if (!raw)
            return nullptr;
        // KernelAlloc has already counted these bytes. At 1 MiB the block is above kKernelKeepMax,
        // so its size class is 0 and only the pool can keep it.
        reinterpret_cast<Prefix*>(raw - kPrefix)->pooled = 1;
        return raw;
    }
    // A reused block still has the size and pooled mark of its first allocation in the prefix, so
    // only the count has to be raised.
    uint64_t now = g_inFlight.fetch_add(kKernelPoolBlock, std::memory_order_relaxed) + kKernelPoolBlock;
    uint64_t peak = g_peak.load(std::memory_order_relaxed);
    while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
    return raw + kPrefix;
}

void KernelFree(void* block)
{
    if (!block)
        return;
    char* raw = static_cast<char*>(block) - kPrefix;
    const Prefix* prefix = reinterpret_cast<const Prefix*>(raw);
    g_inFlight.fetch_sub(prefix->size, std::memory_order_relaxed);
    if (prefix->pooled) {
        std::lock_guard<std::mutex> guard(g_poolLock);
        if (g_pool.size() < kPoolKeep) {
            g_pool.push_back(raw);
            return;
        }
    }
    if (prefix->sizeClass && !prefix->pooled && Keep(raw, prefix->sizeClass))
        return;
    std::free(raw);
}

size_t KernelKeptBytes()
{
    std::lock_guard<std::mutex> guard(g_keptLock);
    return g_keptBytes;
}

void KernelDropKeptForTest()
{
    std::lock_guard<std::mutex> guard(g_keptLock);
    for (size_t c = 0; c < kClasses; ++c) {
        while (g_keptCount[c])
            std::free(g_kept[c][--g_keptCount[c]]);
    }
    g_keptBytes = 0;
}

uint64_t KernelFlow::BytesInFlight() { return g_inFlight.load(std::memory_order_relaxed); }

bool KernelFlow::Held()
{
    uint64_t bytes = BytesInFlight();
    bool held = g_held.load(std::memory_order_relaxed);
    // Between the marks the last answer stands: with the defaults 17 MiB holds readers, 10 MiB on
    // the way down still holds them, and only a count below 8 MiB lets them go.
    if (held && bytes < g_low.load(std::memory_order_relaxed))
        g_held.store(held = false, std::memory_order_relaxed);
    else if (!held && bytes > g_high.load(std::memory_order_relaxed))
        g_held.store(held = true, std::memory_order_relaxed);
    return held;
}

uint64_t KernelFlow::PeakBytes() { return g_peak.load(std::memory_order_relaxed); }

void KernelFlow::ResetPeak() { g_peak.store(BytesInFlight(), std::memory_order_relaxed); }

void KernelFlow::SetMarksForTest(uint64_t high, uint64_t low)
{
    g_high.store(high ? high : kHighMark);
    g_low.store(low ? low : kLowMark);
}
