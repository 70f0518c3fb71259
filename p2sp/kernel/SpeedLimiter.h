// The engine-wide upload and download limits, enforced as a byte quota per wall-clock second.
// The network thread counts what it sends and receives and pauses while a quota is used up;
// the task manager records the peak rates for the tracker heartbeat. Every value is a single
// 16- or 32-bit word read and written without a lock.
#pragma once

#include <cstdint>
#include <ctime>

class SpeedLimiter
{
public:
    static constexpr uint32_t kHistory = 4;

    SpeedLimiter() { Clear(static_cast<int64_t>(time(nullptr))); }

    // All limits, counters, histories and flags 0; the running second is now.
    void Clear(int64_t nowSecond);

    void SetUploadLimit(uint32_t bytesPerSecond);
    void SetDownloadLimit(uint32_t bytesPerSecond);
    uint32_t GetUploadLimit() const { return upLimit_; }
    uint32_t GetDownloadLimit() const { return downLimit_; }

    // Runs the rollover once the wall-clock second has changed.
    void Tick(int64_t nowSecond);
    void ConsumeUpload(uint32_t bytes);
    void ConsumeDownload(uint32_t bytes);
    bool IsUploadBlocked() const { return upBlocked_ != 0; }
    bool IsDownloadBlocked() const { return downBlocked_ != 0; }
    uint32_t GetUpAvgSpeed() const;
    uint32_t GetDownAvgSpeed() const;
    void RecordPeakSpeed(uint32_t totalKiB, uint32_t p2pKiB);
    void GetPeakSpeed(uint16_t* total, uint16_t* p2p) const;
    // How many of the wanted bytes a read may take now.
    uint32_t GetRecvQuota(uint32_t wanted) const;

    uint32_t UploadQuotaLeft() const { return upQuota_; }
    uint32_t DownloadQuotaLeft() const { return downQuota_; }
    uint32_t UploadUsed() const { return upUsed_; }
    uint32_t DownloadUsed() const { return downUsed_; }

private:
    static uint32_t NextQuota(uint32_t limit, uint32_t used);

    volatile uint32_t upLimit_ = 0;
    volatile uint32_t downLimit_ = 0;
    int64_t second_ = 0;
    volatile uint32_t upUsed_ = 0;
    volatile uint32_t upQuota_ = 0;
    volatile uint32_t downUsed_ = 0;
    volatile uint32_t downQuota_ = 0;
    uint32_t upHistory_[kHistory] = {};
    uint32_t downHistory_[kHistory] = {};
    volatile uint32_t upBlocked_ = 0;
    volatile uint32_t downBlocked_ = 0;
    volatile uint16_t peakTotal_ = 0;
    volatile uint16_t peakP2p_ = 0;
};

extern SpeedLimiter g_SpeedLimiter;

// The engine's free functions over the one limiter.
void SetUploadLimit(uint32_t bytesPerSecond);
void SetDownloadLimit(uint32_t bytesPerSecond);
uint32_t GetUploadLimit();
uint32_t GetDownloadLimit();
// Called on every timer tick of the network thread.
void LimiterTick();
void LimiterConsumeUpload(uint32_t bytes);
void LimiterConsumeDownload(uint32_t bytes);
bool IsUploadBlocked();
bool IsDownloadBlocked();
uint32_t GetUpAvgSpeed();
uint32_t GetDownAvgSpeed();
void RecordPeakSpeed(uint32_t totalKiB, uint32_t p2pKiB);
void GetPeakSpeed(uint16_t* total, uint16_t* p2p);
uint32_t GetRecvQuota(uint32_t wanted);
