#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/DeliveryGuard.h"

namespace mossfeather {

// A guarded list of observers in registration order. Callers walk a copy, so
// observers may be added or removed while a walk is under way; Remove waits for calls
// into the removed observer on other threads, so once it returns the observer is not
// called again and may be destroyed.
template <typename T>
class ObserverRegistry {
public:
    void Add(T* observer) {
        std::lock_guard lock(mutex_);
        entries_.push_back({observer, std::make_shared<platform::DeliveryGuard>()});
    }

    // Removes every occurrence; an absent observer changes nothing.
    void Remove(T* observer) {
        std::vector<Entry> removed;
        {
            std::lock_guard lock(mutex_);
            auto keep =
                std::stable_partition(entries_.begin(), entries_.end(),
                                      [&](const Entry& e) { return e.observer != observer; });
            removed.assign(keep, entries_.end());
            entries_.erase(keep, entries_.end());
        }
        for (auto& entry : removed) {
            entry.guard->Close();
        }
    }

    // The observers now registered, in order (for inspection; not for calling).
    std::vector<T*> Snapshot() const {
        std::lock_guard lock(mutex_);
        std::vector<T*> observers;
        for (const auto& e : entries_) {
            observers.push_back(e.observer);
        }
        return observers;
    }

    // Calls fn on each observer in order until fn returns true; true when it did.
    template <typename Fn>
    bool ForEachUntil(Fn&& fn) const {
        std::vector<Entry> copy;
        {
            std::lock_guard lock(mutex_);
            copy = entries_;
        }
        for (const auto& entry : copy) {
            platform::DeliveryScope scope(*entry.guard);
            if (scope && fn(entry.observer)) {
                return true;
            }
        }
        return false;
    }

    template <typename Fn>
    void ForEach(Fn&& fn) const {
        ForEachUntil([&](T* observer) {
            fn(observer);
            return false;
        });
    }

private:
    struct Entry {
        T* observer;
        std::shared_ptr<platform::DeliveryGuard> guard;
    };

    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

}  // namespace mossfeather
