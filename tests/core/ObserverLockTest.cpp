/*
 * Checks that a thread already holding this lock shared can take it shared again while another
 * thread waits for it exclusively, with holds counted per thread, and that in debug builds an
 * exclusive request from a thread holding it shared aborts with a message.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "daemon/core/ObserverLock.h"

using namespace std::chrono_literals;
using mossfeather::ObserverLock;

TEST(ObserverLockConcurrency, SharedReentryWhileAWriterWaitsDoesNotDeadlock) {
    ObserverLock lock;
    std::atomic<bool> writerWaiting{false};
    std::atomic<bool> writerDone{false};

    std::shared_lock outer(lock);
    std::thread writer([&] {
        writerWaiting = true;
        std::unique_lock exclusive(lock);
        writerDone = true;
    });
    while (!writerWaiting) {
        std::this_thread::yield();
    }
    std::this_thread::sleep_for(20ms);  // let the writer queue up behind the shared hold
    {
        std::shared_lock inner(lock);  // an observer calling back into its notifier
        EXPECT_EQ(lock.SharedHoldsOfThisThread(), 2);
        // The writer must still be blocked here, because both the outer and the inner shared holds
        // keep it out until both are released.
        EXPECT_FALSE(writerDone.load());
    }
    outer.unlock();
    writer.join();
    EXPECT_TRUE(writerDone.load());
    EXPECT_EQ(lock.SharedHoldsOfThisThread(), 0);
}

#ifndef NDEBUG
TEST(ObserverLockDeathTest, ExclusiveRequestWhileHoldingSharedIsCaught) {
    ObserverLock lock;
    EXPECT_DEATH(
        {
            std::shared_lock shared(lock);
            std::unique_lock exclusive(lock);
        },
        "exclusive request by a thread that holds the lock shared");
}
#endif
