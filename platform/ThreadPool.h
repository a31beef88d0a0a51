#pragma once

#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/Executor.h"

namespace mossfeather::platform {

// Runs task on a worker, tracing an exception that escapes it rather than letting it end
// the thread.
void RunGuarded(const std::function<void()>& task);

// Worker threads on asio, and one thread of its own that waits for the timers (started
// with the first timer): a timer coming due wakes that thread and the one worker it runs
// on, and no idle worker. Shutdown (also run by the destructor) stops accepting work,
// drops queued timers and joins the threads.
class ThreadPool final : public Scheduler {
public:
    explicit ThreadPool(std::size_t threads = 4);
    ~ThreadPool() override;
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    bool Post(std::function<void()> task) override;
    TimerId RunAfter(Duration delay, std::function<void()> task) override;
    bool Cancel(TimerId id) override;
    const Clock& GetClock() const override { return clock_; }

    void Shutdown();

    // The process-wide pool used where no scheduler is injected.
    static ThreadPool& Default();

private:
    struct Impl;
    using DueTimers = std::multimap<TimePoint, TimerId>;
    struct TimerEntry {
        std::function<void()> task;
        DueTimers::iterator due;  // end() once handed to a worker
        bool running = false;
        std::thread::id runner;
    };

    void RunTimer(TimerId id);
    void WaitForTimers();

    SteadyClock clock_;
    std::unique_ptr<Impl> impl_;
    std::mutex mutex_;
    std::condition_variable finished_;
    std::unordered_map<TimerId, TimerEntry> timers_;
    DueTimers due_;
    std::condition_variable timerWake_;
    std::thread timerThread_;
    TimePoint timerWaitsUntil_ = TimePoint::max();  // the timer thread's wake-up, if waiting
    TimerId nextId_ = 1;
    bool stopped_ = false;
};

}  // namespace mossfeather::platform
