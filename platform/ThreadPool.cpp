#include "platform/ThreadPool.h"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <exception>
#include <vector>

#include "platform/Debug.h"

namespace mossfeather::platform {

// An exception escaping a task would end the worker thread and the process.
void RunGuarded(const std::function<void()>& task) {
    try {
        task();
    } catch (const std::exception& e) {
        DebugPrintf("Unhandled exception in worker task: %s\n", e.what());
    } catch (...) {
        DebugOutput("Unhandled exception in worker task\n");
    }
}

void ThreadSleeper::SleepFor(Duration duration) {
    std::this_thread::sleep_for(duration);
}

struct ThreadPool::Impl {
    explicit Impl(std::size_t threads) : pool(threads) {}
    asio::thread_pool pool;
};

ThreadPool::ThreadPool(std::size_t threads)
    : impl_(std::make_unique<Impl>(threads ? threads : 1)) {}

ThreadPool::~ThreadPool() {
    Shutdown();
}

void ThreadPool::Shutdown() {
    std::thread timerThread;
    // The dropped tasks are destroyed outside the lock: what they hold may call back in.
    std::vector<std::function<void()>> dropped;
    {
        std::lock_guard lock(mutex_);
        if (stopped_) {
            return;
        }
        stopped_ = true;
        // Timers not yet running never will; running ones finish before join returns.
        due_.clear();
        for (auto it = timers_.begin(); it != timers_.end();) {
            if (it->second.running) {
                ++it;
            } else {
                dropped.push_back(std::move(it->second.task));
                it = timers_.erase(it);
            }
        }
        timerThread = std::move(timerThread_);
    }
    timerWake_.notify_all();
    if (timerThread.joinable()) {
        timerThread.join();
    }
    impl_->pool.stop();
    impl_->pool.join();
    std::lock_guard lock(mutex_);
    timers_.clear();
    finished_.notify_all();
}

bool ThreadPool::Post(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    if (stopped_) {
        return false;
    }
    asio::post(impl_->pool, [task = std::move(task)] { RunGuarded(task); });
    return true;
}

TimerId ThreadPool::RunAfter(Duration delay, std::function<void()> task) {
    std::lock_guard lock(mutex_);
    if (stopped_) {
        return 0;
    }
    const TimerId id = nextId_++;
    const auto due = due_.emplace(std::chrono::steady_clock::now() + delay, id);
    timers_.emplace(id, TimerEntry{.task = std::move(task), .due = due});
    if (!timerThread_.joinable()) {
        timerThread_ = std::thread([this] { WaitForTimers(); });
    } else if (due->first < timerWaitsUntil_) {
        // Due before what the timer thread waits for. A wait for a cancelled timer is left
        // to run out, so a call that sets and cancels the same deadline each time wakes
        // no thread.
        timerWake_.notify_one();
    }
    return id;
}

// Hands each timer to a worker when it comes due. A cancelled timer is taken out of due_,
// so at worst the thread wakes once for nothing.
void ThreadPool::WaitForTimers() {
    std::unique_lock lock(mutex_);
    while (!stopped_) {
        if (due_.empty()) {
            timerWaitsUntil_ = TimePoint::max();
            timerWake_.wait(lock);
            continue;
        }
        const auto next = due_.begin()->first;
        if (std::chrono::steady_clock::now() < next) {
            timerWaitsUntil_ = next;
            timerWake_.wait_until(lock, next);
            continue;
        }
        const TimerId id = due_.begin()->second;
        due_.erase(due_.begin());
        timers_.at(id).due = due_.end();
        asio::post(impl_->pool, [this, id] { RunTimer(id); });
    }
}

void ThreadPool::RunTimer(TimerId id) {
    std::function<void()> task;
    {
        std::lock_guard lock(mutex_);
        auto it = timers_.find(id);
        if (it == timers_.end()) {
            return;
        }
        it->second.running = true;
        it->second.runner = std::this_thread::get_id();
        task = std::move(it->second.task);
    }
    RunGuarded(task);
    task = nullptr;
    std::lock_guard lock(mutex_);
    timers_.erase(id);
    finished_.notify_all();
}

bool ThreadPool::Cancel(TimerId id) {
    std::function<void()> dropped;  // destroyed after the lock is let go
    std::unique_lock lock(mutex_);
    auto it = timers_.find(id);
    if (it == timers_.end()) {
        return false;
    }
    if (!it->second.running) {
        if (it->second.due != due_.end()) {
            due_.erase(it->second.due);
        }
        dropped = std::move(it->second.task);
        timers_.erase(it);
        return true;
    }
    if (it->second.runner != std::this_thread::get_id()) {
        finished_.wait(lock, [&] { return timers_.find(id) == timers_.end(); });
    }
    return false;
}

ThreadPool& ThreadPool::Default() {
    static ThreadPool pool(4);
    return pool;
}

}  // namespace mossfeather::platform
