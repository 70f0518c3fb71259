// PollSchedule: how long the driver waits before its next GetTaskInfo. The installer's page
// polls every pollMs, and so does the driver while the task is running; it polls every fineMs
// only where the instant matters for its timing: until the first byte of the run is seen, and
// once the bytes left would arrive within two polls at the rate of the last one (until the
// completion). The first data and the completion are then seen within about fineMs, while the
// engine answers at most a few queries more than at the page's pace. Pure: times are given.
#pragma once

#include <cstdint>

class PollSchedule
{
public:
    PollSchedule(uint32_t pollMs, uint32_t fineMs) : pollMs_(pollMs), fineMs_(fineMs < pollMs ? fineMs : pollMs) {}

    // One poll's reading at nowMs (any clock in ms): the bytes of this run, the file size (0
    // while unknown), the done bytes, and whether the task has ended. Answers the wait in ms
    // before the next poll.
    uint32_t Next(double nowMs, uint64_t runBytes, uint64_t fileSize, uint64_t doneBytes, bool ended)
    {
        if (ended)
            return pollMs_;
        uint32_t wait = pollMs_;
        uint64_t leftBytes = fileSize > doneBytes ? fileSize - doneBytes : 0;
        if (runBytes == 0 || nearEnd_) {
            wait = fineMs_;
        } else if (fileSize > 0 && leftBytes == 0) {
            nearEnd_ = true;  // every byte is there, the completion comes with the last check
            wait = fineMs_;
        } else if (seen_ && leftBytes > 0 && runBytes > lastBytes_ && nowMs > lastMs_) {
            // left / (gained / span) <= 2 polls, without a division by a small rate.
            double gained = static_cast<double>(runBytes - lastBytes_);
            if (static_cast<double>(leftBytes) * (nowMs - lastMs_) <= 2.0 * pollMs_ * gained) {
                nearEnd_ = true;
                wait = fineMs_;
            }
        }
        seen_ = true;
        lastMs_ = nowMs;
        lastBytes_ = runBytes;
        return wait;
    }

private:
    uint32_t pollMs_;
    uint32_t fineMs_;
    bool seen_ = false;
    bool nearEnd_ = false;
    double lastMs_ = 0;
    uint64_t lastBytes_ = 0;
};
