#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include "platform/DeliveryGuard.h"

namespace mossfeather {

// A process-wide slot for the one object through which core calls up into a higher layer
// (the tray icon, the key actions). Replacing or clearing the object waits for calls into
// it still running on other threads, so its owner may clear it and then destroy it.
template <class T>
class CallSeam {
public:
    // Calls fn with the installed object; nothing when none is installed.
    template <class Fn>
    void Call(Fn&& fn) {
        std::shared_ptr<Entry> entry;
        {
            std::lock_guard lock(mutex_);
            entry = current_;
        }
        if (!entry) {
            return;
        }
        const platform::DeliveryScope scope(entry->guard);
        if (scope) {
            fn(*entry->target);
        }
    }

    // Installs target (nullptr removes) and returns the previous object once no other
    // thread calls into it any more.
    T* Exchange(T* target) {
        std::shared_ptr<Entry> previous;
        {
            std::lock_guard lock(mutex_);
            previous = std::exchange(current_, target ? std::make_shared<Entry>(target) : nullptr);
        }
        return Retire(previous);
    }

    // Removes target only if it is the installed object; waits as Exchange does.
    void ClearIf(T* target) {
        std::shared_ptr<Entry> previous;
        {
            std::lock_guard lock(mutex_);
            if (current_ && current_->target == target) {
                previous = std::move(current_);
            }
        }
        Retire(previous);
    }

private:
    struct Entry {
        explicit Entry(T* t) : target(t) {}
        T* const target;
        platform::DeliveryGuard guard;
    };

    static T* Retire(const std::shared_ptr<Entry>& entry) {
        if (!entry) {
            return nullptr;
        }
        entry->guard.Close();
        return entry->target;
    }

    std::mutex mutex_;
    std::shared_ptr<Entry> current_;
};

}  // namespace mossfeather
