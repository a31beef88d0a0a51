#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace mossfeather::platform {

using Duration = std::chrono::steady_clock::duration;
using TimePoint = std::chrono::steady_clock::time_point;

// Source of the current time; tests substitute a virtual clock.
class Clock {
public:
    virtual ~Clock() = default;
    virtual TimePoint Now() const = 0;
};

class SteadyClock final : public Clock {
public:
    TimePoint Now() const override { return std::chrono::steady_clock::now(); }
};

// Runs work on worker threads.
class Executor {
public:
    virtual ~Executor() = default;
    // Queues task to run on a worker. False when the executor no longer accepts work;
    // the task is then destroyed without running.
    virtual bool Post(std::function<void()> task) = 0;
};

using TimerId = std::uint64_t;

// An executor that can also run work after a delay.
class Scheduler : public Executor {
public:
    // Runs task once, delay from now. Returns 0 when the scheduler no longer accepts work.
    virtual TimerId RunAfter(Duration delay, std::function<void()> task) = 0;
    // After Cancel returns the task is neither queued nor running, unless Cancel is called
    // from inside that task. True when the task was stopped before it started.
    virtual bool Cancel(TimerId id) = 0;
    virtual const Clock& GetClock() const = 0;
};

// Blocks the calling thread for a while; tests let virtual time pass instead.
class Sleeper {
public:
    virtual ~Sleeper() = default;
    virtual void SleepFor(Duration duration) = 0;
};

class ThreadSleeper final : public Sleeper {
public:
    void SleepFor(Duration duration) override;
};

}  // namespace mossfeather::platform
