#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/core/Keyboard.h"
#include "daemon/core/Mossfeather.h"

namespace mossfeather::testing {

// Lines of one or more observers in the order they came, waited for by tests.
class DeviceChangedLog {
public:
    void Add(std::string line) {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
        changed_.notify_all();
    }
    std::vector<std::string> Lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // Waits until at least count lines came; the timeout only guards against a hang.
    bool WaitFor(std::size_t count,
                 std::chrono::steady_clock::duration timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return lines_.size() >= count; });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

// Logs the device notifications as "<tag> connected <name>", "<tag> newer <name>" and
// "<tag> disconnected <name>"; ignores the others.
class DeviceChangedRecorder : public DeviceChanged {
public:
    DeviceChangedRecorder(DeviceChangedLog& log, std::string tag)
        : log_(log), tag_(std::move(tag)) {}

    void OnKeyboardConnected(Keyboard& keyboard) override {
        log_.Add(tag_ + " connected " + keyboard.Name());
    }
    void OnKeyboardVersionNewer(const std::string& name) override {
        log_.Add(tag_ + " newer " + name);
    }
    void OnKeyboardDisconnected(Keyboard& keyboard) override {
        log_.Add(tag_ + " disconnected " + keyboard.Name());
    }
    void OnIsFlashingChanged() override {}
    void OnResetFirmwareStateChanged() override {}
    void OnFlashingStateChanged() override {}
    void OnRecoverDeviceStateChanged() override {}
    void OnLayerMismatch(int, Keyboard&) override {}
    void OnMeetingStarted(int) override {}
    void OnMeetingEnded(int) override {}

protected:
    ~DeviceChangedRecorder() = default;
    DeviceChangedLog& log_;
    const std::string tag_;
};

}  // namespace mossfeather::testing
