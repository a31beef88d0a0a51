#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/Executor.h"

namespace mossfeather::platform {

// Runs task on a worker, tracing an exception that escapes it rather than letting it end
// the thread.
void RunGuarded(const std::function<void()>& task);

// Worker threads and timers. One idle worker (the leader) sleeps until the earliest timer
// is due; the others sleep until work is posted. A timer's expiry therefore wakes one
// thread, and a post wakes one idle worker, never every worker. Shutdown (also run by the
// destructor) stops accepting work, drops queued tasks and timers and joins the workers.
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
    struct TimerEntry {
        TimePoint due;
        std::function<void()> task;  // moved out when it starts
        bool running = false;
        std::thread::id runner;
    };

    void WorkerLoop();
    // Holds mutex_: whether an idle worker must be woken to watch the timers.
    bool NeedsLeader() const;

    SteadyClock clock_;
    std::mutex mutex_;
    std::condition_variable leaderWake_;  // the leader: an earlier timer, or work to take
    std::condition_variable idle_;        // the other idle workers
    std::condition_variable finished_;    // a running timer has ended
    std::deque<std::function<void()>> queue_;
    std::unordered_map<TimerId, TimerEntry> timers_;
    std::set<std::pair<TimePoint, TimerId>> due_;  // timers not yet started, by due time
    bool hasLeader_ = false;
    std::size_t idleFollowers_ = 0;
    TimerId nextId_ = 1;
    bool stopped_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace mossfeather::platform
