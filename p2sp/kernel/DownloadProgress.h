// The 596-byte progress record of one download, filled by GetTaskInfo and by the HTTP
// download library's fallback.
#pragma once

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)
struct DownloadProgress
{
    uint32_t recordSize;      // 596
    uint32_t taskId;
    uint64_t fileSize;        // 0 while unknown
    uint64_t doneBytes;       // restored + received, without duplicates and errors
    uint64_t runBytes;        // done bytes of this run, without the restored ones
    uint64_t uploadedBytes;   // to peers
    uint64_t httpBytes;
    uint64_t peerBytes;
    uint32_t peerUpRate;      // B/s over the last 10 s
    uint32_t peerDownRate;
    uint32_t httpDownRate;
    uint8_t runState;         // 0 new, 4 running, 3 stopped
    uint8_t fStatus;          // 0 running, 1 complete, 2 failed, 3 connect time-out, 4 cancelled
    uint8_t peerConnections;
    uint8_t httpConnections;
    wchar_t targetPath[260];
    uint32_t taskValue;       // opaque
};
#pragma pack(pop)

static_assert(sizeof(DownloadProgress) == 596, "DownloadProgress is 596 bytes");
static_assert(offsetof(DownloadProgress, runState) == 68, "layout");
static_assert(offsetof(DownloadProgress, targetPath) == 72, "layout");
static_assert(offsetof(DownloadProgress, taskValue) == 592, "layout");

enum FStatusValue : uint8_t
{
    FSTATUS_RUNNING = 0,
    FSTATUS_COMPLETE = 1,
    FSTATUS_FAILED = 2,
    FSTATUS_CONNECT_TIMEOUT = 3,
    FSTATUS_PROXY_CANCELLED = 4,
};
