#pragma once

#include <functional>

#include "app/KeyDown.h"
#include "app/ReactHost.h"

namespace mossfeather {

// Native module "KeyBinderJs": a key listener that fires the JavaScript event "keyDown"
// with the HID usage of every key pressed in the page.
class KeyBinderJs final : public KeyDown {
public:
    explicit KeyBinderJs(KeyListenerList& listeners) : listeners_(listeners) {}
    ~KeyBinderJs();
    KeyBinderJs(const KeyBinderJs&) = delete;
    KeyBinderJs& operator=(const KeyBinderJs&) = delete;

    // Becomes a listener.
    void Initialize();
    void OnKeyDown(int usage) override;

    // Creates the module and registers its event and initializer.
    static ModuleProvider Provider(KeyListenerList& listeners);

private:
    KeyListenerList& listeners_;
    std::function<void(int)> keyDown_;
};

}  // namespace mossfeather
