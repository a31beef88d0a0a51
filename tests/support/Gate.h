#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace mossfeather::testing {

// A latch that handlers or fakes wait on until the test opens it. The patience only guards
// against a hang: a working test opens the gate.
class Gate {
public:
    explicit Gate(std::chrono::steady_clock::duration patience = std::chrono::seconds(10))
        : patience_(patience) {}

    void Open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    // Whether the gate opened in time.
    bool Wait() {
        std::unique_lock lock(mutex_);
        waiting_ = true;
        changed_.notify_all();
        return changed_.wait_for(lock, patience_, [&] { return open_; });
    }
    // Whether someone came to wait at the gate in time.
    bool WaitForWaiter() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, patience_, [&] { return waiting_; });
    }

private:
    const std::chrono::steady_clock::duration patience_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    bool waiting_ = false;
};

}  // namespace mossfeather::testing
