/*
 * Counts bytes per direction against a quota that is renewed once per second. Tick closes a
 * second: it stores the used bytes in the history, computes the next quota and lifts a block if
 * there is quota again. In between, the Consume methods lower the quota and set the blocked flag
 * when it runs out. Blocks therefore end only if Tick keeps being called. The free functions at
 * the end all act on one global limiter.
 */
#include "p2sp/kernel/SpeedLimiter.h"

#include "p2sp/kernel/EngineLog.h"

SpeedLimiter g_SpeedLimiter;

void SpeedLimiter::Clear(int64_t nowSecond)
{
    upLimit_ = downLimit_ = 0;
    second_ = nowSecond;
    upUsed_ = upQuota_ = downUsed_ = downQuota_ = 0;
    for (uint32_t i = 0; i < kHistory; ++i)
        upHistory_[i] = downHistory_[i] = 0;
    upBlocked_ = downBlocked_ = 0;
    peakTotal_ = peakP2p_ = 0;
}

void SpeedLimiter::SetUploadLimit(uint32_t bytesPerSecond)
{
    if (bytesPerSecond != upLimit_)
        g_EngineLog.Info(L"upload speed limit change to %d Byte/s", static_cast<int>(bytesPerSecond));
    // The running quota is left alone; the new limit first counts at the next rollover.
    upLimit_ = bytesPerSecond;
}

void SpeedLimiter::SetDownloadLimit(uint32_t bytesPerSecond)
{
    if (bytesPerSecond != downLimit_)
        g_EngineLog.Info(L"download speed limit change to %d Byte/s", static_cast<int>(bytesPerSecond));
    downLimit_ = bytesPerSecond;
}

uint32_t SpeedLimiter::NextQuota(uint32_t limit, uint32_t used)
{
    // An overrun is paid back in the next second; an overrun of a whole second's limit blocks it.
    if (used <= limit)
        return limit;
    // Doubling can exceed 32 bits. With a limit of 1000, 1300 used bytes leave 700 for the next
    // second, and 2000 or more leave 0.
    uint64_t twice = uint64_t(limit) * 2;
    if (used >= twice)
        return 0;
    return static_cast<uint32_t>(twice - used);
}

void SpeedLimiter::Tick(int64_t nowSecond)
{
    // Only the first call in a new second rolls over. The test is for inequality, so a clock that
    // was set back also starts a new second.
    if (nowSecond == second_)
        return;
    second_ = nowSecond;
    for (uint32_t i = 0; i + 1 < kHistory; ++i) {
        upHistory_[i] = upHistory_[i + 1];
        downHistory_[i] = downHistory_[i + 1];
    }
    // Taken before the counters are cleared, since both the history and the new quota need the
    // finished second's total.
    uint32_t upUsed = upUsed_, downUsed = downUsed_;
    upHistory_[kHistory - 1] = upUsed;
    downHistory_[kHistory - 1] = downUsed;

    uint32_t limit = upLimit_;
    if (limit) {
        upQuota_ = NextQuota(limit, upUsed);
        // A quota of 0 keeps an existing block for one more second: limit 1000 with 2500 used
        // gives 0 now, and the next rollover, with nothing used, gives 1000 and lifts it.
        if (upQuota_)
            upBlocked_ = 0;
    } else {
        upBlocked_ = 0;
    }
    upUsed_ = 0;

    limit = downLimit_;
    if (limit) {
        downQuota_ = NextQuota(limit, downUsed);
        if (downQuota_)
            downBlocked_ = 0;
    } else {
        downBlocked_ = 0;
    }
    downUsed_ = 0;
}

void SpeedLimiter::ConsumeUpload(uint32_t bytes)
{
    // Counted even without a limit, because the average speeds are built from it.
    upUsed_ = upUsed_ + bytes;
    if (!upLimit_)
        return;
    // Using up the quota exactly also blocks. Bytes beyond it are not lost, as upUsed_ holds the
    // full amount for NextQuota.
    if (bytes >= upQuota_) {
        upQuota_ = 0;
        upBlocked_ = 1;
    } else {
        upQuota_ = upQuota_ - bytes;
    }
}

void SpeedLimiter::ConsumeDownload(uint32_t bytes)
{
    downUsed_ = downUsed_ + bytes;
    if (!downLimit_)
        return;
    if (bytes >= downQuota_) {
        downQuota_ = 0;
        downBlocked_ = 1;
    } else {
        downQuota_ = downQuota_ - bytes;
    }
}

uint32_t SpeedLimiter::GetUpAvgSpeed() const
{
    uint64_t sum = 0;
    for (uint32_t v : upHistory_)
        sum += v;
    // The shift divides by 4 and must change together with kHistory. The running second is not
    // included, and slots still 0 after Clear lower the average.
    return static_cast<uint32_t>(sum >> 2);
}

uint32_t SpeedLimiter::GetDownAvgSpeed() const
{
    uint64_t sum = 0;
    for (uint32_t v : downHistory_)
        sum += v;
    return static_cast<uint32_t>(sum >> 2);
}

void SpeedLimiter::RecordPeakSpeed(uint32_t totalKiB, uint32_t p2pKiB)
{
    // The peaks are 16-bit values: a higher rate saturates rather than wrapping to a low one.
    uint16_t total = totalKiB > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(totalKiB);
    uint16_t p2p = p2pKiB > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(p2pKiB);
    // The two peaks are kept independently, so they may come from different calls.
    if (total > peakTotal_)
        peakTotal_ = total;
    if (p2p > peakP2p_)
        peakP2p_ = p2p;
}

void SpeedLimiter::GetPeakSpeed(uint16_t* total, uint16_t* p2p) const
{
    if (total)
        *total = peakTotal_;
    if (p2p)
        *p2p = peakP2p_;
}

uint32_t SpeedLimiter::GetRecvQuota(uint32_t wanted) const
{
    if (!downLimit_)
        return wanted;
    // Read once, so that all comparisons see the same value. 20000 left gives 8192, 10000 gives
    // 4096, 5000 gives 1460 and 1000 gives 1000.
    uint32_t left = downQuota_;
    uint32_t cap;
    if (left > 16384)
        cap = 8192;
    else if (left > 8192)
        cap = 4096;
    else if (left > 1460 || left == 0)
        cap = 1460;
    else
        cap = left;
    // An empty quota still allows up to 1460 bytes, so a caller that has to pause must ask
    // IsDownloadBlocked.
    return cap < wanted ? cap : wanted;
}

void SetUploadLimit(uint32_t bytesPerSecond) { g_SpeedLimiter.SetUploadLimit(bytesPerSecond); }
void SetDownloadLimit(uint32_t bytesPerSecond) { g_SpeedLimiter.SetDownloadLimit(bytesPerSecond); }
uint32_t GetUploadLimit() { return g_SpeedLimiter.GetUploadLimit(); }
uint32_t GetDownloadLimit() { return g_SpeedLimiter.GetDownloadLimit(); }
// Uses the same clock as the constructor, so the seconds can be compared.
void LimiterTick() { g_SpeedLimiter.Tick(static_cast<int64_t>(time(nullptr))); }
void LimiterConsumeUpload(uint32_t bytes) { g_SpeedLimiter.ConsumeUpload(bytes); }
void LimiterConsumeDownload(uint32_t bytes) { g_SpeedLimiter.ConsumeDownload(bytes); }
bool IsUploadBlocked() { return g_SpeedLimiter.IsUploadBlocked(); }
bool IsDownloadBlocked() { return g_SpeedLimiter.IsDownloadBlocked(); }
uint32_t GetUpAvgSpeed() { return g_SpeedLimiter.GetUpAvgSpeed(); }
uint32_t GetDownAvgSpeed() { return g_SpeedLimiter.GetDownAvgSpeed(); }
void RecordPeakSpeed(uint32_t totalKiB, uint32_t p2pKiB) { g_SpeedLimiter.RecordPeakSpeed(totalKiB, p2pKiB); }
void GetPeakSpeed(uint16_t* total, uint16_t* p2p) { g_SpeedLimiter.GetPeakSpeed(total, p2p); }
uint32_t GetRecvQuota(uint32_t wanted) { return g_SpeedLimiter.GetRecvQuota(wanted); }
