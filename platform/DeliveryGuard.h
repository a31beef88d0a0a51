#pragma once

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace mossfeather::platform {

// Tracks the calls into one registered callback so that removing it can wait for
// them: after Close returns, no call is running or will start, except one running on
// the closing thread itself (a callback that removes itself).
class DeliveryGuard {
public:
    // False once closed; otherwise the caller may call and must Leave afterwards.
    bool Enter() {
        std::lock_guard lock(mutex_);
        if (closed_) {
            return false;
        }
        active_.push_back(std::this_thread::get_id());
        return true;
    }

    void Leave() {
        std::lock_guard lock(mutex_);
        active_.erase(std::find(active_.begin(), active_.end(), std::this_thread::get_id()));
        idle_.notify_all();
    }

    void Close() {
        std::unique_lock lock(mutex_);
        closed_ = true;
        const auto self = std::this_thread::get_id();
        idle_.wait(lock, [&] {
            return std::all_of(active_.begin(), active_.end(),
                               [&](std::thread::id id) { return id == self; });
        });
    }

private:
    std::mutex mutex_;
    std::condition_variable idle_;
    std::vector<std::thread::id> active_;
    bool closed_ = false;
};

// Enter/Leave as a scope.
class DeliveryScope {
public:
    explicit DeliveryScope(DeliveryGuard& guard) : guard_(guard), entered_(guard.Enter()) {}
    ~DeliveryScope() {
        if (entered_) {
            guard_.Leave();
        }
    }
    DeliveryScope(const DeliveryScope&) = delete;
    DeliveryScope& operator=(const DeliveryScope&) = delete;
    explicit operator bool() const { return entered_; }

private:
    DeliveryGuard& guard_;
    bool entered_;
};

}  // namespace mossfeather::platform
