// The driver's poll schedule: the page's pace while the task runs, fine polls until the first
// data and once the completion is due within two polls, the page's pace again once it ended.
#include "tools/kyvdrive/PollSchedule.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// One poll as the schedule sees it. The byte counts are running totals, not gains, so the schedule
// has to work out the rate from the difference between two readings.
struct Reading
{
    double ms;
    // run counts only bytes fetched in this run, while done also includes restored ones. A size of
    // 0 means it is not known yet.
    uint64_t run, size, done;
    bool ended;
    uint32_t wait;  // expected
};

struct Case
{
    const char* name;
    uint32_t pollMs, fineMs;
    std::vector<Reading> readings;
};

constexpr uint64_t MiB = 1 << 20;

TEST(PollSchedule, FinePollsOnlyAroundTheFirstDataAndTheCompletion)
{
    // In the third case run grows 10 MiB a poll, so two polls bring 20 MiB. With 21 MiB left the
    // wait stays 100; with one byte less than 20 MiB left it drops to 10. In the second case the
    // 39 MiB left after a 60 MiB poll switch to fine polls, and later readings with little or no
    // gain must not switch back; only the end does.
    const std::vector<Case> cases = {
        {"login, then data at 20 MiB a poll far from the end",
         100, 10,
         {{10, 0, 0, 0, false, 10}, {20, 0, 256 * MiB, 0, false, 10}, {30, MiB, 256 * MiB, MiB, false, 100},
          {130, 21 * MiB, 256 * MiB, 21 * MiB, false, 100}, {230, 41 * MiB, 256 * MiB, 41 * MiB, false, 100}}},
        {"the bytes left arrive within two polls: fine until the end, even when the rate drops",
         100, 10,
         {{10, MiB, 100 * MiB, MiB, false, 100}, {110, 61 * MiB, 100 * MiB, 61 * MiB, false, 10},
          {120, 62 * MiB, 100 * MiB, 62 * MiB, false, 10}, {130, 62 * MiB, 100 * MiB, 62 * MiB, false, 10},
          {140, 100 * MiB, 100 * MiB, 100 * MiB, true, 100}}},
        {"a little more than two polls left stays at the page's pace, two polls go fine",
         100, 10,
         {{0, MiB, 100 * MiB, 69 * MiB, false, 100}, {100, 11 * MiB, 100 * MiB, 79 * MiB, false, 100},
          {200, 21 * MiB, 100 * MiB, 80 * MiB + 1, false, 10}}},
        {"resumed: done counts the restored bytes, every byte there but not yet ended",
         100, 10,
         {{0, MiB, 100 * MiB, 90 * MiB, false, 100}, {100, 11 * MiB, 100 * MiB, 100 * MiB, false, 10}}},
        {"size unknown: no end is predicted",
         100, 10,
         {{0, MiB, 0, MiB, false, 100}, {100, 90 * MiB, 0, 90 * MiB, false, 100}}},
        {"no progress in a poll predicts nothing",
         100, 10,
         {{0, MiB, 100 * MiB, MiB, false, 100}, {100, MiB, 100 * MiB, MiB, false, 100}}},
        {"a failed task is polled at the page's pace", 100, 10, {{0, 0, 100 * MiB, 0, true, 100}}},
        {"a poll finer than the fine step is kept", 5, 10, {{0, 0, 0, 0, false, 5}, {5, MiB, 0, MiB, false, 5}}},
    };
    for (const Case& c : cases) {
        // Each case gets its own schedule, because Next remembers earlier readings; within a case
        // the readings must be fed in order.
        PollSchedule schedule(c.pollMs, c.fineMs);
        for (size_t i = 0; i < c.readings.size(); ++i) {
            const Reading& r = c.readings[i];
            EXPECT_EQ(r.wait, schedule.Next(r.ms, r.run, r.size, r.done, r.ended)) << c.name << ", reading " << i;
        }
    }
}

}  // namespace
