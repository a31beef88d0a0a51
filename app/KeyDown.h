#pragma once

#include "app/GuardedList.h"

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
    void Add(KeyDown* listener) { list_.Add(listener); }
    // Removes one entry of listener; a listener not in the list leaves it unchanged.
    void Remove(KeyDown* listener) { list_.RemoveItem(listener); }
    // Calls every listener with usage, in list order.
    void Deliver(int usage) {
        list_.ForEach([usage](KeyDown* listener) { listener->OnKeyDown(usage); });
    }
    std::size_t Size() const { return list_.Size(); }

private:
    GuardedList<KeyDown*> list_;
};

}  // namespace mossfeather
