/*
 * Runs the bus server's work on two kinds of threads. SerialWorker keeps one thread that takes
 * queued tasks in order under its mutex, runs each with the lock released, and reports what they
 * throw. Once stopping, it still runs whatever is queued before it ends. CallWorkers starts one
 * thread per task, up to its limit. Each finishing thread records its id in finished_, and the
 * next Start joins and erases it. Stop waits for running_ to reach zero and then joins the threads
 * that are left.
 */
#include "api/BusWorkers.h"

#include "api/BusErrors.h"

#include <exception>
#include <utility>

namespace MossfeatherDaemon::dbus {

SerialWorker::SerialWorker() : thread_([this] { Run(); }) {}

SerialWorker::~SerialWorker() {
    Stop();
}

bool SerialWorker::Post(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) {
            return false;
        }
        tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
    return true;
}

void SerialWorker::Stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    // A task that calls Stop runs on the worker thread itself, and joining there would deadlock,
    // so that thread is not joined.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
        thread_.join();
    }
}

void SerialWorker::Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
        // Stopping with an empty queue is the only way out, so every task queued before Stop still
        // runs.
        if (tasks_.empty()) {
            return;
        }
        auto task = std::move(tasks_.front());
        tasks_.pop_front();
        // The lock is released while the task runs, so Post and Stop are not held up by it.
        lock.unlock();
        try {
            task();
        } catch (const std::exception& e) {
            ReportBusError("DaemonBusServer: task failed: %s", e.what());
        }
        lock.lock();
    }
}

// --- CallWorkers -----------------------------------------------------------------------

CallWorkers::CallWorkers(std::size_t limit) : limit_(limit) {}

CallWorkers::~CallWorkers() {
    Stop();
}

bool CallWorkers::Start(std::function<void()> task) {
    std::unique_lock lock(mutex_);
    ReapFinished(lock);
    if (stopped_ || running_ >= limit_) {
        return false;
    }
    const auto id = next_++;
    ++running_;
    threads_.emplace(id, std::thread([this, id, task = std::move(task)]() mutable {
                         try {
                             task();
                         } catch (const std::exception& e) {
                             ReportBusError("DaemonBusServer: call failed: %s", e.what());
                         }
                         // What the task holds goes now: a thread that joins this one may
                         // hold the bus connection's lock, which releasing a message takes.
                         task = nullptr;
                         std::lock_guard done(mutex_);
                         finished_.push_back(id);
                         --running_;
                         idle_.notify_all();
                     }));
    return true;
}

void CallWorkers::ReapFinished(std::unique_lock<std::mutex>& lock) {
    std::vector<std::thread> done;
    for (const auto id : finished_) {
        if (auto it = threads_.find(id); it != threads_.end()) {
            done.push_back(std::move(it->second));
            threads_.erase(it);
        }
    }
    finished_.clear();
    // Joining happens with mutex_ released, so Start does not hold the lock while it waits for
    // threads to exit, and other workers can record themselves meanwhile.
    lock.unlock();
    for (auto& thread : done) {
        thread.join();
    }
    lock.lock();
}

void CallWorkers::Stop() {
    std::unique_lock lock(mutex_);
    stopped_ = true;
    // Waits until every task has finished, so the joins below never wait on running work.
    idle_.wait(lock, [&] { return running_ == 0; });
    finished_.clear();
    auto threads = std::move(threads_);
    lock.unlock();
    for (auto& [id, thread] : threads) {
        thread.join();
    }
}

std::size_t CallWorkers::Running() {
    std::lock_guard lock(mutex_);
    return running_;
}

}  // namespace MossfeatherDaemon::dbus
