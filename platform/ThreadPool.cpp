#include "platform/ThreadPool.h"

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

ThreadPool::ThreadPool(std::size_t threads) {
    threads_.reserve(threads ? threads : 1);
    for (std::size_t i = 0; i < (threads ? threads : 1); ++i) {
        threads_.emplace_back([this] { WorkerLoop(); });
    }
}

ThreadPool::~ThreadPool() {
    Shutdown();
}

bool ThreadPool::NeedsLeader() const {
    return !hasLeader_ && idleFollowers_ > 0;
}

void ThreadPool::WorkerLoop() {
    std::unique_lock lock(mutex_);
    while (!stopped_) {
        if (!queue_.empty()) {
            auto task = std::move(queue_.front());
            queue_.pop_front();
            const bool promote = !due_.empty() && NeedsLeader();  // this one may have led
            lock.unlock();
            if (promote) {
                idle_.notify_one();
            }
            RunGuarded(task);
            task = nullptr;  // the task's captures go before the lock is taken again
            lock.lock();
            continue;
        }
        if (!due_.empty() && due_.begin()->first <= clock_.Now()) {
            const TimerId id = due_.begin()->second;
            due_.erase(due_.begin());
            TimerEntry& entry = timers_.at(id);
            entry.running = true;
            entry.runner = std::this_thread::get_id();
            auto task = std::move(entry.task);
            const bool promote = !due_.empty() && NeedsLeader();
            lock.unlock();
            if (promote) {
                idle_.notify_one();
            }
            RunGuarded(task);
            task = nullptr;
            lock.lock();
            timers_.erase(id);
            finished_.notify_all();
            continue;
        }
        if (!hasLeader_) {
            hasLeader_ = true;
            if (due_.empty()) {
                leaderWake_.wait(lock);
            } else {
                const TimePoint next = due_.begin()->first;  // the node may go meanwhile
                leaderWake_.wait_until(lock, next);
            }
            hasLeader_ = false;
        } else {
            ++idleFollowers_;
            idle_.wait(lock);
            --idleFollowers_;
        }
    }
}

void ThreadPool::Shutdown() {
    std::deque<std::function<void()>> dropped;
    std::unordered_map<TimerId, TimerEntry> droppedTimers;
    {
        std::lock_guard lock(mutex_);
        if (stopped_) {
            return;
        }
        stopped_ = true;
        dropped.swap(queue_);
        // Timers not yet running never will; running ones finish before the join returns.
        due_.clear();
        for (auto it = timers_.begin(); it != timers_.end();) {
            if (it->second.running) {
                ++it;
            } else {
                droppedTimers.insert(timers_.extract(it++));
            }
        }
        leaderWake_.notify_all();
        idle_.notify_all();
    }
    // Dropped tasks are destroyed outside the lock: their captures may post or cancel.
    dropped.clear();
    droppedTimers.clear();
    for (auto& thread : threads_) {
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();  // a task that shuts its own pool down
        } else if (thread.joinable()) {
            thread.join();
        }
    }
    std::lock_guard lock(mutex_);
    timers_.clear();
    finished_.notify_all();
}

bool ThreadPool::Post(std::function<void()> task) {
    std::unique_lock lock(mutex_);
    if (stopped_) {
        return false;
    }
    queue_.push_back(std::move(task));
    // Woken after the lock is let go, so the worker does not wait for it at once.
    std::condition_variable* wake = idleFollowers_ > 0 ? &idle_
                                    : hasLeader_       ? &leaderWake_
                                                       : nullptr;
    lock.unlock();
    if (wake) {
        wake->notify_one();
    }
    return true;
}

TimerId ThreadPool::RunAfter(Duration delay, std::function<void()> task) {
    std::unique_lock lock(mutex_);
    if (stopped_) {
        return 0;
    }
    const TimerId id = nextId_++;
    const TimePoint due = clock_.Now() + delay;
    timers_.emplace(id, TimerEntry{.due = due, .task = std::move(task)});
    due_.emplace(due, id);
    // The leader sleeps until a later time and must wait for this one instead; with no
    // leader, an idle worker becomes one.
    std::condition_variable* wake = hasLeader_
                                        ? (due_.begin()->second == id ? &leaderWake_ : nullptr)
                                    : NeedsLeader() ? &idle_
                                                    : nullptr;
    lock.unlock();
    if (wake) {
        wake->notify_one();
    }
    return id;
}

bool ThreadPool::Cancel(TimerId id) {
    std::unique_lock lock(mutex_);
    auto it = timers_.find(id);
    if (it == timers_.end()) {
        return false;
    }
    if (!it->second.running) {
        // The leader may wake once at the old due time and find nothing to run.
        due_.erase({it->second.due, id});
        auto task = std::move(it->second.task);
        timers_.erase(it);
        lock.unlock();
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
