/*
 * Gives each posted task a thread of its own, kept in workers_ under mutex_ with a shared done
 * flag that the thread sets once its task returns. Post reaps finished workers under the lock but
 * joins them only after letting it go. Shutdown marks the executor stopped, takes every worker
 * out, and joins or detaches each one.
 */
#include "platform/ThreadPerTask.h"

#include "platform/ThreadPool.h"

namespace mossfeather::platform {

ThreadPerTask::~ThreadPerTask() {
    Shutdown();
}

std::list<ThreadPerTask::Worker> ThreadPerTask::TakeFinished() {
    std::list<Worker> finished;
    for (auto it = workers_.begin(); it != workers_.end();) {
        auto next = std::next(it);
        if (it->done->load()) {
            finished.splice(finished.end(), workers_, it);
        }
        it = next;
    }
    return finished;
}

bool ThreadPerTask::Post(std::function<void()> task) {
    std::list<Worker> finished;
    {
        std::lock_guard lock(mutex_);
        if (stopped_) {
            return false;
        }
        finished = TakeFinished();
        Worker& worker = workers_.emplace_back();
        // The thread keeps its own reference to the flag, so setting it stays valid after the
        // Worker node is gone, as when Shutdown detaches it.
        worker.thread = std::thread([task = std::move(task), done = worker.done] {
            RunGuarded(task);
            *done = true;
        });
    }
    for (auto& worker : finished) {
        worker.thread.join();  // its task has returned: this is quick
    }
    return true;
}

void ThreadPerTask::Shutdown() {
    std::list<Worker> all;
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        all.swap(workers_);
    }
    for (auto& worker : all) {
        if (worker.thread.get_id() == std::this_thread::get_id()) {
            worker.thread.detach();  // a task that shuts its own executor down
        } else {
            worker.thread.join();
        }
    }
}

}  // namespace mossfeather::platform
