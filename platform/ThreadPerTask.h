#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/Executor.h"

namespace mossfeather::platform {

// Runs each task on a thread of its own: for work that sleeps or waits long (the
// detectors' search loops), which must never hold a worker of a shared pool. Threads
// of finished tasks are joined as new tasks come; Shutdown (also run by the
// destructor) stops accepting work and joins every thread, waiting for its task.
class ThreadPerTask final : public Executor {
public:
    ThreadPerTask() = default;
    ~ThreadPerTask() override;
    ThreadPerTask(const ThreadPerTask&) = delete;
    ThreadPerTask& operator=(const ThreadPerTask&) = delete;

    bool Post(std::function<void()> task) override;
    void Shutdown();

private:
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
    };
    // Holds mutex_: takes out the workers whose task has returned.
    std::list<Worker> TakeFinished();

    std::mutex mutex_;
    std::list<Worker> workers_;
    bool stopped_ = false;
};

}  // namespace mossfeather::platform
