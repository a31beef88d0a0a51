#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/ThreadPerTask.h"
#include "platform/ThreadPool.h"
#include "platform/testing/ManualScheduler.h"

using namespace std::chrono_literals;
using mossfeather::platform::ThreadPerTask;
using mossfeather::platform::ThreadPool;
using mossfeather::platform::testing::ManualScheduler;

TEST(ManualScheduler, RunsTimersInDueOrderOnVirtualTime) {
    ManualScheduler scheduler;
    std::vector<int> ran;
    scheduler.RunAfter(20ms, [&] { ran.push_back(2); });
    scheduler.RunAfter(10ms, [&] { ran.push_back(1); });
    scheduler.Post([&] { ran.push_back(0); });
    EXPECT_EQ(scheduler.AdvanceBy(9ms), 1);
    EXPECT_EQ(ran, (std::vector<int>{0}));
    scheduler.AdvanceBy(11ms);
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
}

TEST(ManualScheduler, CancelledTimerNeverRunsAndRescheduleFromTaskWorks) {
    ManualScheduler scheduler;
    int ticks = 0;
    std::function<void()> tick = [&] {
        ++ticks;
        scheduler.RunAfter(5s, tick);
    };
    auto id = scheduler.RunAfter(5s, tick);
    scheduler.AdvanceBy(15s);
    EXPECT_EQ(ticks, 3);
    auto other = scheduler.RunAfter(1s, [&] { ticks = 100; });
    EXPECT_TRUE(scheduler.Cancel(other));
    EXPECT_FALSE(scheduler.Cancel(id));  // already ran
    scheduler.AdvanceBy(1s);
    EXPECT_EQ(ticks, 3);
}

TEST(ThreadPool, PostRunsOnWorkerAndCancelStopsPendingTimer) {
    ThreadPool pool(1);
    std::promise<std::thread::id> where;
    pool.Post([&] { where.set_value(std::this_thread::get_id()); });
    EXPECT_NE(where.get_future().get(), std::this_thread::get_id());

    // The only worker is held, so the timer cannot start before it is cancelled.
    std::promise<void> release;
    pool.Post([held = release.get_future().share()] { held.wait(); });
    std::atomic<bool> fired{false};
    auto id = pool.RunAfter(1ms, [&] { fired = true; });
    EXPECT_TRUE(pool.Cancel(id));
    // A timer due later runs after the cancelled one would have.
    std::promise<void> later;
    pool.RunAfter(2ms, [&] { later.set_value(); });
    release.set_value();
    ASSERT_EQ(later.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(fired.load());
}

// A cancelled timer lets go of its task at once, and Shutdown of the ones still queued:
// what they hold (a keyboard, a connection) is not kept until the due time.
TEST(ThreadPool, CancelAndShutdownReleaseTheTimersTasks) {
    ThreadPool pool(2);
    auto cancelled = std::make_shared<int>(0);
    auto queued = std::make_shared<int>(0);
    const std::weak_ptr<int> cancelledWatch = cancelled;
    const std::weak_ptr<int> queuedWatch = queued;
    const auto id = pool.RunAfter(1h, [held = std::move(cancelled)] {});
    pool.RunAfter(1h, [held = std::move(queued)] {});

    EXPECT_TRUE(pool.Cancel(id));
    EXPECT_TRUE(cancelledWatch.expired());
    EXPECT_FALSE(queuedWatch.expired());
    pool.Shutdown();
    EXPECT_TRUE(queuedWatch.expired());
}

TEST(ThreadPoolConcurrency, CancelWaitsForARunningTimer) {
    ThreadPool pool(2);
    std::promise<void> started;
    std::atomic<bool> done{false};
    auto id = pool.RunAfter(0ms, [&] {
        started.set_value();
        std::this_thread::sleep_for(50ms);
        done = true;
    });
    started.get_future().wait();
    EXPECT_FALSE(pool.Cancel(id));
    EXPECT_TRUE(done.load());
}

TEST(ThreadPool, RefusesWorkAfterShutdown) {
    ThreadPool pool(1);
    pool.Shutdown();
    EXPECT_FALSE(pool.Post([] {}));
    EXPECT_EQ(pool.RunAfter(1ms, [] {}), 0u);
}

// One worker: timers run in due order, and a timer added with an earlier due time than the
// one the worker sleeps towards runs first.
TEST(ThreadPool, TimersRunInDueOrder) {
    ThreadPool pool(1);
    std::mutex mutex;
    std::vector<int> order;
    std::promise<void> done;
    auto record = [&](int n) {
        return [&, n] {
            std::lock_guard lock(mutex);
            order.push_back(n);
            if (order.size() == 3) {
                done.set_value();
            }
        };
    };
    const auto late = pool.RunAfter(1h, [] {});
    pool.RunAfter(60ms, record(3));
    pool.RunAfter(20ms, record(1));
    pool.RunAfter(40ms, record(2));
    ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(pool.Cancel(late));
}

// A timer comes due while the other worker is held: by a posted task, then by a running
// timer that waits for it.
TEST(ThreadPoolConcurrency, TimerRunsWhileAnotherWorkerIsHeld) {
    ThreadPool pool(2);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    pool.Post([released] { released.wait(); });
    std::promise<void> fired;
    pool.RunAfter(1ms, [&] { fired.set_value(); });
    EXPECT_EQ(fired.get_future().wait_for(10s), std::future_status::ready);
    release.set_value();

    std::promise<void> second;
    std::shared_future<void> secondRan = second.get_future().share();
    std::promise<bool> firstSaw;
    pool.RunAfter(0ms, [&, secondRan] {
        firstSaw.set_value(secondRan.wait_for(10s) == std::future_status::ready);
    });
    pool.RunAfter(5ms, [&] { second.set_value(); });
    EXPECT_TRUE(firstSaw.get_future().get());
}

// Tasks that block run side by side, each on its own thread; Shutdown waits for them and
// refuses later work.
TEST(ThreadPerTaskConcurrency, BlockingTasksRunSideBySideAndShutdownJoinsThem) {
    ThreadPerTask threads;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(threads.Post([&, released] {
            ++started;
            released.wait();
            ++finished;
        }));
    }
    while (started < 8) {
        std::this_thread::yield();  // all eight block at once: none waits for a worker
    }
    EXPECT_EQ(finished, 0);
    release.set_value();
    threads.Shutdown();
    EXPECT_EQ(finished, 8);
    EXPECT_FALSE(threads.Post([] {}));
}
