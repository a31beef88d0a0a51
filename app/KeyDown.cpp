/*
 * Keeps listeners with a DeliveryGuard for each entry. Deliver calls a copy of the list made under
 * the lock, so listeners may add or remove themselves during a call.
 */
#include "app/KeyDown.h"

#include <algorithm>

namespace mossfeather {

void KeyListenerList::Add(KeyDown* listener) {
    std::lock_guard lock(mutex_);
    // Each entry gets its own guard; adding the same listener twice gives two independent entries.
    entries_.push_back({listener, std::make_shared<platform::DeliveryGuard>()});
}

void KeyListenerList::Remove(KeyDown* listener) {
    std::shared_ptr<platform::DeliveryGuard> guard;
    {
        std::lock_guard lock(mutex_);
        const auto it = std::find_if(entries_.begin(), entries_.end(),
                                     [&](const Entry& e) { return e.listener == listener; });
        if (it == entries_.end()) {
            // A listener not in the list is ignored.
            return;
        }
        guard = it->guard;
        entries_.erase(it);
    }
    // Waits for a delivery to this entry that is in progress on another thread.
    guard->Close();
}

void KeyListenerList::Deliver(int usage) {
    std::vector<Entry> snapshot;
    {
        std::lock_guard lock(mutex_);
        // Calls run without the mutex held, so a listener that calls Add or Remove does not
        // deadlock.
        snapshot = entries_;
    }
    for (const Entry& entry : snapshot) {
        platform::DeliveryScope scope(*entry.guard);
        // The scope fails for an entry already closed by Remove, so a listener removed after the
        // copy was taken is skipped.
        if (scope) {
            entry.listener->OnKeyDown(usage);
        }
    }
}

std::size_t KeyListenerList::Size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

}  // namespace mossfeather
