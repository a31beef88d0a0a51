#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/DeviceWatcher.h"

namespace mossfeather::testing {

// Records a watcher's callbacks as "added:<id>", "updated:<id>", "removed:<id>" and
// "completed", and lets a test wait for them.
class DeviceEventRecorder {
public:
    platform::DeviceWatcherHandlers Handlers() {
        return {
            .added =
                [this](const platform::DeviceInfo& device) {
                    Record("added:" + device.id, &device);
                },
            .removed = [this](const std::string& id) { Record("removed:" + id); },
            .updated = [this](const std::string& id) { Record("updated:" + id); },
            .enumerationCompleted = [this] { Record("completed"); },
        };
    }

    std::vector<std::string> Events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<platform::DeviceInfo> Added() const {
        std::lock_guard lock(mutex_);
        return added_;
    }
    // Waits until at least count events arrived; false after the timeout, which only
    // guards against a hang.
    bool WaitFor(std::size_t count,
                 std::chrono::steady_clock::duration timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
    }

private:
    void Record(std::string event, const platform::DeviceInfo* device = nullptr) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
        if (device) {
            added_.push_back(*device);
        }
        changed_.notify_all();
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> events_;
    std::vector<platform::DeviceInfo> added_;
};

// Counts added and removed callbacks and notices any that runs after Stop returned.
class StopProbe {
public:
    // Each callback takes callbackTime, so that a Stop can meet one in progress.
    explicit StopProbe(std::chrono::microseconds callbackTime = {}) : callbackTime_(callbackTime) {}

    platform::DeviceWatcherHandlers Handlers(std::function<void()> completed = {}) {
        return {
            .added = [this](const platform::DeviceInfo&) { Count(); },
            .removed = [this](const std::string&) { Count(); },
            .enumerationCompleted = std::move(completed),
        };
    }
    int Calls() const { return calls_; }
    // Waits until at least count callbacks ran; the timeout only guards against a hang.
    bool WaitForCalls(int count) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (calls_ < count) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::yield();
        }
        return true;
    }
    // Stops the watcher, then gives a stray callback a moment to show itself. True when
    // none ran after Stop returned.
    bool StopAndStayQuiet(platform::DeviceWatcher& watcher) {
        watcher.Stop();
        stopped_ = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return !calledAfterStop_;
    }

private:
    void Count() {
        if (stopped_) {
            calledAfterStop_ = true;
        }
        ++calls_;
        std::this_thread::sleep_for(callbackTime_);
        if (stopped_) {
            calledAfterStop_ = true;
        }
    }

    const std::chrono::microseconds callbackTime_;
    std::atomic<int> calls_{0};
    std::atomic<bool> stopped_{false};
    std::atomic<bool> calledAfterStop_{false};
};

}  // namespace mossfeather::testing
