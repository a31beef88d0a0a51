#include "platform/ThreadPool.h"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <exception>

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
    {
        std::lock_guard lock(mutex_);
        if (stopped_) {
            return;
        }
        stopped_ = true;
        // Timers not yet running never will; running ones finish before join returns.
        for (auto it = timers_.begin(); it != timers_.end();) {
            it = it->second.running ? std::next(it) : timers_.erase(it);
        }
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
    timers_.emplace(id, TimerEntry{});
    // The timer keeps itself alive through its handler; a cancelled timer simply finds
    // its entry gone when it fires.
    auto timer = std::make_shared<asio::steady_timer>(impl_->pool.get_executor(), delay);
    timer->async_wait([this, id, timer, task = std::move(task)](const std::error_code& error) {
        if (!error) {
            RunTimer(id, task);
        }
    });
    return id;
}

void ThreadPool::RunTimer(TimerId id, const std::function<void()>& task) {
    {
        std::lock_guard lock(mutex_);
        auto it = timers_.find(id);
        if (it == timers_.end()) {
            return;
        }
        it->second.running = true;
        it->second.runner = std::this_thread::get_id();
    }
    RunGuarded(task);
    std::lock_guard lock(mutex_);
    timers_.erase(id);
    finished_.notify_all();
}

bool ThreadPool::Cancel(TimerId id) {
    std::unique_lock lock(mutex_);
    auto it = timers_.find(id);
    if (it == timers_.end()) {
        return false;
    }
    if (!it->second.running) {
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
