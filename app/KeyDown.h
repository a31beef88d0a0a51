#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "platform/DeliveryGuard.h"

namespace mossfeather {

// Listener of the key presses that reach the page, as USB HID usages.
class KeyDown {
public:
    virtual void OnKeyDown(int usage) = 0;

protected:
    ~KeyDown() = default;
};

// The application's key listeners, in the order added. Guarded: modules add and remove
// themselves on their own threads while presses are delivered, and a listener removed is
// never called after Remove returns (unless Remove runs inside that listener's call).
class KeyListenerList {
public:
    void Add(KeyDown* listener);
    // Removes one entry of listener; a listener not in the list leaves it unchanged.
    void Remove(KeyDown* listener);
    // Calls every listener with usage, in list order.
    void Deliver(int usage);
    std::size_t Size() const;

private:
    struct Entry {
        KeyDown* listener;
        std::shared_ptr<platform::DeliveryGuard> guard;
    };
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

}  // namespace mossfeather
