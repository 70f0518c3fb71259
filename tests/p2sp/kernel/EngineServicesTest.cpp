// The root of the engine's seams: which slots a default start leaves empty, and that using an
// empty slot is counted instead of passing in silence.
#include "p2sp/kernel/EngineServices.h"

#include "p2sp/kernel/P2SPApi.h"
#include "p2sp/kernel/P2SPTask.h"
#include "p2sp/kernel/P2SPTaskSchedule.h"
#include "p2sp/sources/HttpConnection.h"
#include "p2sp/sources/HttpMgr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

TEST(ServiceSlot, EmptySlotAnswersZeroAndCountsEachUseFilledOneCalls)
{
    ServiceSlot<std::function<int(int)>> slot("test.slot");
    EXPECT_FALSE(slot.Filled());
    EXPECT_EQ(0, slot(5));
    EXPECT_FALSE(static_cast<bool>(slot));  // asking is using
    EXPECT_EQ(2, slot.Misses());
    slot = [](int v) { return v * 2; };
    EXPECT_TRUE(slot.Filled());
    EXPECT_TRUE(static_cast<bool>(slot));
    EXPECT_EQ(10, slot(5));
    EXPECT_EQ(2, slot.Misses());
    // A copy takes what fills the slot, never its name.
    ServiceSlot<std::function<int(int)>> other("test.other");
    other = slot;
    EXPECT_STREQ("test.other", other.Name());
    EXPECT_EQ(8, other(4));
    other = nullptr;
    EXPECT_FALSE(other.Filled());

    ServiceSlot<void (*)(int*)> pointer("test.pointer");
    int value = 1;
    pointer(&value);
    EXPECT_EQ(1, pointer.Misses());
    pointer = [](int* v) { *v = 7; };
    pointer(&value);
    EXPECT_EQ(7, value);
}

TEST(EngineServices, ADefaultStartLeavesThePeerAndProxySlotsEmptyAndTheirUseIsCounted)
{
    ASSERT_EQ(0, Init());
    // The old accessors are views of the one root.
    EXPECT_EQ(&EngineRoot().task, &P2SPTask::Env());
    EXPECT_EQ(&EngineRoot().schedule, &TaskScheduleEnv());
    EXPECT_EQ(&EngineRoot().http, &HttpMgr::Env());
    const std::vector<std::string> empty = {
        "schedule.peerRequest",  // peer manager
        "schedule.peerRate",     // peer manager
        "http.lookup",           // the HTTP manager's own resolver call stands in
        "http.clock",            // the tick count stands in
    };
    EXPECT_EQ(empty, EngineRoot().EmptySlots());

    // The track log fills its slots at the start: its events are not misses.
    EngineRoot().ResetMisses();
    HttpConnection::Event(1, L"HTTP_INVALID_HEADER", L"x");
    P2SPTask::Env().trackEvent(1, L"DNSOK", L"x");
    EXPECT_EQ(0, EngineRoot().connection.event.Misses());
    EXPECT_EQ(0, EngineRoot().task.trackEvent.Misses());
    // The tracker client's del_share is filled at the start (nothing is sent before a login).
    P2SPTask::Env().delShare("0123456789abcdef0123456789abcdef01234567");
    EXPECT_EQ(0, EngineRoot().task.delShare.Misses());
    EXPECT_EQ(0, TaskScheduleEnv().peerRate(1));
    EXPECT_EQ(0, TaskScheduleEnv().peerRate(1));
    EXPECT_EQ(2, EngineRoot().schedule.peerRate.Misses());
    EXPECT_EQ(0, EngineRoot().task.postDisk.Misses());

    // A part that fills its slot takes it off the list.
    TaskScheduleEnv().peerRate = [](uint32_t) { return 5u; };
    EXPECT_EQ(5u, TaskScheduleEnv().peerRate(1));
    EXPECT_EQ(2, EngineRoot().schedule.peerRate.Misses());
    std::vector<std::string> after = EngineRoot().EmptySlots();
    EXPECT_EQ(empty.size() - 1, after.size());
    TaskScheduleEnv().peerRate = nullptr;
    EXPECT_EQ(0, Uninit());
    // The engine's end empties the track log's slots again.
    const std::vector<std::string> stopped = EngineRoot().EmptySlots();
    EXPECT_NE(stopped.end(), std::find(stopped.begin(), stopped.end(), "task.trackEvent"));
}

} // namespace
