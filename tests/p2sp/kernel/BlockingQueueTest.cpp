// The bounded ring between engine threads.
#include "p2sp/kernel/BlockingQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Create returns 1 on success and 0 on refusal. A refused zero capacity leaves the queue
// uncreated, so a proper Create still works afterwards; a refused second Create leaves the
// existing ring as it is.
TEST(BlockingQueue, CreateRefusesZeroCapacityAndASecondCreate)
{
    BlockingQueue<int> q;
    EXPECT_EQ(0, q.Create(0));
    EXPECT_FALSE(q.IsCreated());
    EXPECT_EQ(1, q.Create(4));
    EXPECT_EQ(0, q.Create(4));
    EXPECT_EQ(4u, q.Capacity());
}

TEST(BlockingQueue, ItemsComeOutInOrderAcrossTheWrap)
{
    BlockingQueue<int> q;
    ASSERT_EQ(1, q.Create(3));
    int out = 0;
    // Fifteen items pass through room for three, so the indexes have to wrap. The round is part of
    // the value (round 2 pushes 20, 21, 22), so a stale item from an earlier round would show.
    for (int round = 0; round < 5; ++round) {
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(q.Push(round * 10 + i));
        EXPECT_EQ(3, q.Count());
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(q.Pop(out, 0));
            EXPECT_EQ(round * 10 + i, out);
        }
    }
    EXPECT_EQ(0, q.Count());
}

TEST(BlockingQueue, PushBlocksOnAFullRingUntilOnePop)
{
    BlockingQueue<int> q;
    ASSERT_EQ(1, q.Create(16384));
    for (int i = 0; i < 16384; ++i)
        ASSERT_TRUE(q.Push(i));
    std::atomic<bool> pushed{false};
    std::thread producer([&] {
        q.Push(99999);
        pushed = true;
    });
    // Gives the producer time to reach the full ring; a push that did not block would have set the
    // flag by then.
    Sleep(300);
    EXPECT_FALSE(pushed.load());
    int out = -1;
    ASSERT_TRUE(q.Pop(out, 100));
    EXPECT_EQ(0, out);
    // The flag is set after Push returns, so it can be checked reliably only once the thread has
    // ended.
    producer.join();
    EXPECT_TRUE(pushed.load());
    EXPECT_EQ(16384, q.Count());
}

TEST(BlockingQueue, PushFrontAtReadIndexZeroUsesTheLastSlotAndIsPoppedFirst)
{
    BlockingQueue<int> q;
    ASSERT_EQ(1, q.Create(8));
    ASSERT_TRUE(q.Push(1));
    ASSERT_EQ(0u, q.ReadIndex());
    ASSERT_TRUE(q.PushFront(2));
    // Index 8 with a capacity of 8 shows that the ring has one slot more than it can hold items.
    // Stepping back from index 0 lands on that last slot.
    EXPECT_EQ(8u, q.ReadIndex());
    int out = 0;
    ASSERT_TRUE(q.Pop(out, 0));
    EXPECT_EQ(2, out);
    ASSERT_TRUE(q.Pop(out, 0));
    EXPECT_EQ(1, out);
}

TEST(BlockingQueue, PopOnAnEmptyQueueReturnsNothingAfterItsTimeOut)
{
    BlockingQueue<int> q;
    ASSERT_EQ(1, q.Create(4));
    int out = 0;
    DWORD start = GetTickCount();
    EXPECT_FALSE(q.Pop(out, 100));
    // Unsigned subtraction gives the right span even if the tick count wraps in between.
    DWORD waited = GetTickCount() - start;
    // The lower bound is under 100 because the tick count advances in coarse steps; the upper one
    // leaves room for a busy machine.
    EXPECT_GE(waited, 80u);
    EXPECT_LT(waited, 5000u);
}

// Holds the queue's mutex from inside a push for as long as the test wants.
struct StallingWatcher : BlockingQueueWatcher
{
    // Both events are manual-reset and stay signalled once set, so it doesn't matter whether the
    // wait or the set comes first.
    HANDLE entered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    void Before(int op, const void*) override
    {
        // Other operations pass straight through, so the later Drain calls are not stalled by the
        // watcher.
        if (op == 1) {
            SetEvent(entered);
            // The limit lets the push go on after ten seconds even if the test never signals.
            WaitForSingleObject(release, 10000);
        }
    }
    void After(int, const void*) override {}
    ~StallingWatcher()
    {
        CloseHandle(entered);
        CloseHandle(release);
    }
};

TEST(BlockingQueue, DrainGivesUpWhileAnotherThreadHoldsTheMutex)
{
    // Declared before the queue, which keeps a pointer to it through the options, so that it is
    // destroyed after the queue.
    StallingWatcher watcher;
    BlockingQueue<int> q;
    BlockingQueue<int>::Options options;
    options.watcher = &watcher;
    ASSERT_EQ(1, q.Create(4, options));
    std::thread holder([&] { q.Push(1); });
    // Once this event is set the pushing thread is inside Before with the mutex held, so the Drain
    // below is sure to meet a held lock.
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(watcher.entered, 5000));
    EXPECT_EQ(0, q.Drain(100));
    SetEvent(watcher.release);
    holder.join();
    // The stalled push still completes, and the Drain that timed out has removed nothing.
    EXPECT_EQ(1, q.Count());
    EXPECT_EQ(1, q.Drain(100));
    EXPECT_EQ(0, q.Count());
}

TEST(BlockingQueue, DrainHandsEveryItemToTheReleaseCallbackAndFreesTheSlots)
{
    int released = 0;
    BlockingQueue<int> q;
    BlockingQueue<int>::Options options;
    // The callback reaches the total through the user pointer. Items 1, 2 and 3 add up to 6, so a
    // skipped item would change the sum.
    options.release = [](int& item, void* user) { *static_cast<int*>(user) += item; };
    options.user = &released;
    ASSERT_EQ(1, q.Create(3, options));
    for (int i = 1; i <= 3; ++i)
        q.Push(i);
    EXPECT_EQ(1, q.Drain(INFINITE));
    EXPECT_EQ(6, released);
    // All three slots are free again: three pushes do not block.
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(q.Push(i));
}

TEST(BlockingQueue, PopAllTakesEveryWaitingItemInOrderAndFreesTheirSlots)
{
    BlockingQueue<int> q;
    ASSERT_EQ(1, q.Create(4));
    std::vector<int> out;
    int next = 0;
    // Around the wrap, with PushFront and a cap on the batch: order is kept every time.
    struct Round { int pushes; bool front; size_t cap; std::vector<int> want; };
    // The numbering runs on across rounds. Round two pushes 3 to 6 but its cap of 2 leaves 5 and 6
    // behind; round three pushes nothing and collects them. In round four -1 goes in last but
    // comes out ahead of 7 and 8.
    const Round rounds[] = {
        {3, false, SIZE_MAX, {0, 1, 2}},
        {4, false, 2, {3, 4}},
        {0, false, SIZE_MAX, {5, 6}},
        {2, true, SIZE_MAX, {-1, 7, 8}},
    };
    for (const Round& r : rounds) {
        for (int i = 0; i < r.pushes; ++i)
            ASSERT_TRUE(q.TryPush(next++, 0));
        if (r.front)
            ASSERT_TRUE(q.PushFront(-1));
        out.clear();
        EXPECT_EQ(r.want.size(), q.PopAll(out, 0, r.cap));
        EXPECT_EQ(r.want, out);
    }
    EXPECT_EQ(0, q.Count());
    EXPECT_EQ(0u, q.PopAll(out, 50));
    // Every slot is free again: a full ring takes four pushes without waiting, and a producer
    // blocked on the full ring gets in after one batch.
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(q.TryPush(i, 0));
    std::thread producer([&] { q.Push(100); });
    out.clear();
    // The batch is 4 whether or not the producer has reached its push yet, as the full ring has no
    // room for 100 until these items leave.
    EXPECT_EQ(4u, q.PopAll(out, 1000));
    producer.join();
    out.clear();
    EXPECT_EQ(1u, q.PopAll(out, 1000));
    EXPECT_EQ(std::vector<int>{100}, out);
}

TEST(BlockingQueue, ManyProducersOneConsumerLoseNothingAndKeepEachProducersOrder)
{
    // A small ring, so that producers block and wake many times over.
    constexpr int kProducers = 4, kItems = 20000;
    BlockingQueue<int> q;
    ASSERT_EQ(1, q.Create(16));
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p)
        producers.emplace_back([&q, p] {
            for (int i = 0; i < kItems; ++i)
                ASSERT_TRUE(q.TryPush(p * kItems + i, 10000));  // bounded: a lost wake-up fails, never hangs
        });
    // The next sequence number expected from each producer. Order is checked per producer, since
    // the threads may interleave freely.
    std::vector<int> next(kProducers, 0);
    std::vector<int> batch;
    int received = 0, idle = 0;
    // Fifty empty waits of 100 ms in a row, about five seconds without progress, end the loop, so
    // lost items fail the count below instead of hanging the test.
    while (received < kProducers * kItems && idle < 50) {
        batch.clear();
        // Single pops and batches in turn: both take the lock and wake the producers.
        size_t got = (received & 1) ? q.PopAll(batch, 100, 7) : (batch.resize(1), q.Pop(batch[0], 100) ? 1u : 0u);
        // Drops the placeholder element when the single Pop timed out.
        batch.resize(got);
        idle = got ? 0 : idle + 1;
        for (int item : batch) {
            // Undoes the producer's numbering: item 45000 is number 5000 of producer 2.
            int p = item / kItems;
            ASSERT_EQ(next[p], item % kItems) << "producer " << p;
            ++next[p];
            ++received;
        }
    }
    for (std::thread& t : producers)
        t.join();
    EXPECT_EQ(kProducers * kItems, received);
    EXPECT_EQ(0, q.Count());
}

TEST(BlockingQueue, TryPushOnAFullRingGivesUpAfterItsTimeOutAndStoresNothing)
{
    BlockingQueue<int> q;
    ASSERT_EQ(1, q.Create(2));
    ASSERT_TRUE(q.TryPush(1, 0));
    ASSERT_TRUE(q.TryPush(2, 0));
    EXPECT_FALSE(q.TryPush(3, 0));
    DWORD start = GetTickCount();
    EXPECT_FALSE(q.TryPush(3, 100));
    DWORD waited = GetTickCount() - start;
    EXPECT_GE(waited, 80u);
    EXPECT_LT(waited, 5000u);
    std::vector<int> out;
    // Only 1 and 2 are there, so neither refused push of 3 left anything behind.
    EXPECT_EQ(2u, q.PopAll(out, 0));
    EXPECT_EQ((std::vector<int>{1, 2}), out);
}

TEST(BlockingQueue, PushAfterDestroyFails)
{
    BlockingQueue<int> q;
    ASSERT_EQ(1, q.Create(2));
    q.Destroy();
    // Push has no time-out, so on a destroyed queue it has to return false rather than wait for a
    // slot.
    EXPECT_FALSE(q.Push(1));
    int out;
    EXPECT_FALSE(q.Pop(out, 0));
}

} // namespace
