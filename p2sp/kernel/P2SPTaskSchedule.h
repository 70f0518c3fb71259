// Seams of the task's periodic work that reach parts of the engine outside the task: the
// statistics samples and the peer side's piece requests. Each may be empty.
#pragma once

#include "p2sp/kernel/ConnIdRegistry.h"

#include <cstdint>
#include <functional>
#include <vector>

struct TaskScheduleHooks
{
    // One TIME sample of a task (values in their order: tick, HTTP rate over 1 s, connected
    // HTTP connections, peer rate over 1 s, peer connections, HTTP bytes, HTTP duplicates, peer
    // bytes, peer duplicates, percent done).
    std::function<void(uint32_t taskId, const std::vector<uint32_t>& values)> timeSample;
    // The peer manager's SendRequest (task id, CID, piece, begin, end) -> 1 sent.
    std::function<int(uint32_t taskId, CID cid, uint32_t piece, uint32_t begin, uint32_t end)> peerRequest;
    // The peer side's 10-second download rate of a task (B/s).
    std::function<uint32_t(uint32_t taskId)> peerRate;
};

TaskScheduleHooks& TaskScheduleEnv();
