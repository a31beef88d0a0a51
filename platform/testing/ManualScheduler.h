#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/Executor.h"

namespace mossfeather::platform::testing {

// A clock that moves only when a test moves it.
class VirtualClock final : public Clock {
public:
    TimePoint Now() const override;
    void Set(TimePoint now);
    void Advance(Duration by);

private:
    mutable std::mutex mutex_;
    TimePoint now_{};
};

// A scheduler on virtual time: nothing runs until the test calls RunPending or
// AdvanceBy, and then everything runs on the calling thread, in due order.
class ManualScheduler final : public Scheduler {
public:
    bool Post(std::function<void()> task) override;
    TimerId RunAfter(Duration delay, std::function<void()> task) override;
    bool Cancel(TimerId id) override;
    const Clock& GetClock() const override { return clock_; }

    VirtualClock& Time() { return clock_; }

    // Runs every task that is due now, including ones they queue. Returns how many ran.
    int RunPending();
    // Moves time forward, running each timer at its due time.
    int AdvanceBy(Duration by);
    // Number of queued tasks and timers.
    std::size_t Queued() const;
    // Stops accepting work and drops everything queued.
    void Shutdown();

private:
    struct Task {
        TimerId id;
        std::function<void()> fn;
    };
    bool RunOneDue(TimePoint limit);

    VirtualClock clock_;
    mutable std::mutex mutex_;
    std::condition_variable finished_;
    std::multimap<std::pair<TimePoint, TimerId>, Task> queue_;
    TimerId nextId_ = 1;
    TimerId running_ = 0;
    std::thread::id runner_;
    bool stopped_ = false;
};

// A sleeper that lets virtual time pass on a manual scheduler instead of blocking.
class VirtualSleeper final : public Sleeper {
public:
    explicit VirtualSleeper(ManualScheduler& scheduler) : scheduler_(scheduler) {}
    void SleepFor(Duration duration) override;
    Duration Slept() const;

private:
    ManualScheduler& scheduler_;
    mutable std::mutex mutex_;
    Duration slept_{};
};

}  // namespace mossfeather::platform::testing
