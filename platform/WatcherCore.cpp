#include "platform/WatcherCore.h"

#include <exception>
#include <set>

#include "platform/Debug.h"

namespace mossfeather::platform {

bool DeviceFilter::Matches(const DeviceInfo& device) const {
    if (device.kind != kind || (keyboardOnly && !device.keyboard)) {
        return false;
    }
    return !ids || (device.vendorId == ids->vendorId && device.productId == ids->productId);
}

bool WatcherCore::Begin(DeviceWatcherHandlers handlers) {
    Lock lock(mutex_);
    if (running_) {
        return false;
    }
    running_ = true;
    handlers_ = std::move(handlers);
    reported_.clear();
    return true;
}

void WatcherCore::End() {
    Lock lock(mutex_);
    running_ = false;
    if (depth_ > 0 && callbackThread_ == std::this_thread::get_id()) {
        return;
    }
    idle_.wait(lock, [&] { return depth_ == 0; });
}

bool WatcherCore::Running() const {
    Lock lock(mutex_);
    return running_;
}

void WatcherCore::WaitTurn(Lock& lock) {
    // Callbacks run one at a time; a callback may itself cause a nested delivery.
    idle_.wait(lock, [&] { return depth_ == 0 || callbackThread_ == std::this_thread::get_id(); });
}

template <typename Fn>
void WatcherCore::Call(Lock& lock, Fn&& fn) {
    ++depth_;
    callbackThread_ = std::this_thread::get_id();
    lock.unlock();
    try {
        fn();
    } catch (const std::exception& e) {
        DebugPrintf("device watcher callback failed: %s\n", e.what());
    } catch (...) {
        DebugOutput("device watcher callback failed\n");
    }
    lock.lock();
    if (--depth_ == 0) {
        callbackThread_ = {};
        idle_.notify_all();
    }
}

void WatcherCore::ApplyLocked(Lock& lock, const std::string& key,
                              const std::optional<DeviceInfo>& device) {
    if (!running_) {
        return;
    }
    const bool matches = device && filter_.Matches(*device);
    auto it = reported_.find(key);
    if (it != reported_.end() && (!matches || it->second.id != device->id)) {
        const std::string id = it->second.id;
        reported_.erase(it);
        auto removed = handlers_.removed;
        if (removed) {
            Call(lock, [&] { removed(id); });
        }
        if (!running_) {
            return;
        }
        it = reported_.end();
    }
    if (!matches) {
        return;
    }
    if (it == reported_.end()) {
        reported_[key] = *device;
        auto added = handlers_.added;
        if (added) {
            Call(lock, [&] { added(*device); });
        }
    } else if (it->second != *device) {
        it->second = *device;
        auto updated = handlers_.updated;
        if (updated) {
            Call(lock, [&] { updated(device->id); });
        }
    }
}

void WatcherCore::Apply(const std::string& key, const std::optional<DeviceInfo>& device) {
    Lock lock(mutex_);
    WaitTurn(lock);
    ApplyLocked(lock, key, device);
}

void WatcherCore::Resync(const std::vector<std::pair<std::string, DeviceInfo>>& devices) {
    Lock lock(mutex_);
    WaitTurn(lock);
    std::set<std::string> present;
    for (const auto& [key, device] : devices) {
        present.insert(key);
    }
    std::vector<std::string> gone;
    for (const auto& [key, device] : reported_) {
        if (!present.contains(key)) {
            gone.push_back(key);
        }
    }
    for (const auto& key : gone) {
        ApplyLocked(lock, key, std::nullopt);
    }
    for (const auto& [key, device] : devices) {
        ApplyLocked(lock, key, device);
    }
}

void WatcherCore::CompleteEnumeration() {
    Lock lock(mutex_);
    WaitTurn(lock);
    auto completed = handlers_.enumerationCompleted;
    if (running_ && completed) {
        Call(lock, [&] { completed(); });
    }
}

}  // namespace mossfeather::platform
