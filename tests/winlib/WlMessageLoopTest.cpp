// The per-thread message loop: filters asked newest first, idle handlers, the quit code, and
// the module's table of loops.
#include "winlib/WlAppModule.h"
#include "winlib/WlMessageLoop.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

// In the WM_APP range, which Windows leaves to applications, so no system message is mistaken for
// the probe.
const UINT kProbe = WM_APP + 1;

// Writes its name to the shared log when asked about the probe, so the log shows which filters
// were asked and in what order. consume decides whether the filters after it are still asked.
struct RecordingFilter : wl::IMessageFilter
{
    RecordingFilter(std::string name, std::string& log, bool consume) : name(name), log(log), consume(consume) {}
    BOOL PreTranslateMessage(MSG* msg) override
    {
        if (msg->message != kProbe)
            return FALSE;
        log += name;
        return consume;
    }
    std::string name;
    std::string& log;
    bool consume;
};

// Drives the loop from inside: the first idle call posts the probe, which brings the filters into
// play, and the second, once the probe is dealt with, posts the quit message. Without it Run would
// wait for messages forever.
struct QuitWhenIdle : wl::IIdleHandler
{
    BOOL OnIdle() override
    {
        ++calls;
        if (calls == 1)
            PostThreadMessageW(GetCurrentThreadId(), kProbe, 0, 0);
        else if (calls == 2)
            PostQuitMessage(42);
        return TRUE;
    }
    int calls = 0;
};

TEST(WlMessageLoop, FiltersNewestFirstAndIdleHandlers)
{
    std::string log;
    RecordingFilter oldest("a", log, false), middle("b", log, true), newest("c", log, false);
    wl::CMessageLoop loop;
    EXPECT_TRUE(loop.AddMessageFilter(&oldest));
    EXPECT_TRUE(loop.AddMessageFilter(&middle));
    EXPECT_TRUE(loop.AddMessageFilter(&newest));
    // Adding the same filter twice is refused; otherwise "c" would appear twice in the log.
    EXPECT_FALSE(loop.AddMessageFilter(&newest));
    QuitWhenIdle idle;
    EXPECT_TRUE(loop.AddIdleHandler(&idle));

    EXPECT_EQ(42, loop.Run());
    // newest first; the middle one handled it, so the oldest was not asked
    EXPECT_EQ("cb", log);
    EXPECT_EQ(2, idle.calls);

    EXPECT_TRUE(loop.RemoveMessageFilter(&middle));
    EXPECT_FALSE(loop.RemoveMessageFilter(&middle));
    // Calls the filter chain directly, without a queue. With the consuming filter removed, both
    // others are asked and neither takes the message, so the result is FALSE.
    MSG msg = {nullptr, kProbe, 0, 0, 0, {0, 0}};
    log.clear();
    EXPECT_FALSE(loop.PreTranslateMessage(&msg));
    EXPECT_EQ("ca", log);
    EXPECT_TRUE(loop.RemoveIdleHandler(&idle));
    // With no handler left there is nothing to ask, and the loop's OnIdle reports FALSE.
    EXPECT_FALSE(loop.OnIdle(0));
}

TEST(WlAppModule, OneLoopPerThread)
{
    wl::CAppModule module;
    wl::CMessageLoop loop, other;
    EXPECT_FALSE(module.AddMessageLoop(&loop)) << "no table yet";
    ASSERT_EQ(S_OK, module.Init(nullptr));
    EXPECT_EQ(E_FAIL, module.Init(nullptr));
    EXPECT_EQ(GetModuleHandleW(nullptr), module.GetModuleInstance());
    ASSERT_TRUE(module.CreateMessageLoopTable());
    EXPECT_TRUE(module.AddMessageLoop(&loop));
    EXPECT_FALSE(module.AddMessageLoop(&other));
    EXPECT_EQ(&loop, module.GetMessageLoop());

    DWORD mainThread = GetCurrentThreadId();
    // Starts as a non-null value, so the null expected later proves that the worker's lookup found
    // no loop for its own thread.
    wl::CMessageLoop* seen = &loop;
    wl::CMessageLoop* ofMain = nullptr;
    // The table goes by thread id: the worker finds no loop of its own, reaches the main thread's
    // loop by passing that id, then adds one under its own id.
    std::thread worker([&] {
        seen = module.GetMessageLoop();
        ofMain = module.GetMessageLoop(mainThread);
        module.AddMessageLoop(&other);
    });
    // The worker writes to locals of this test, so they may be read only after the join.
    worker.join();
    EXPECT_EQ(nullptr, seen);
    EXPECT_EQ(&loop, ofMain);

    EXPECT_TRUE(module.RemoveMessageLoop());
    EXPECT_EQ(nullptr, module.GetMessageLoop());
    module.ReleaseMessageLoopTable();
    module.Term();
    EXPECT_EQ(S_OK, module.Init(nullptr)) << "a module can be initialised again after Term";
    module.Term();
}

} // namespace
