#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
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

}  // namespace mossfeather::testing
