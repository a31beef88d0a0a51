#pragma once

#include <functional>
#include <memory>
#include <string>

#include "api/Snapshot.h"
#include "daemon/core/Keyboard.h"
#include "daemon/core/MossfeatherWindows.h"

namespace MossfeatherDaemon {

// A new snapshot of a native keyboard. The native keyboard must stay alive meanwhile (the
// caller holds the core's observerLock shared, or is inside one of its notifications).
// The snapshot's live methods go to control with the keyboard's device id.
std::shared_ptr<Keyboard> FromNative(const mossfeather::Keyboard& native,
                                     std::shared_ptr<KeyboardControl> control);

// The live keyboard methods in the daemon itself: each finds the connected keyboard with
// the device id while it holds the core's observerLock shared, and does nothing when none
// has it. Grid coordinates outside 0..255 are ignored, never cut to 8 bits.
class NativeKeyboardControl final : public KeyboardControl {
public:
    // core gives the core, or null while there is none (then no keyboard is connected).
    explicit NativeKeyboardControl(std::function<mossfeather::MossfeatherWindows*()> core);
    explicit NativeKeyboardControl(mossfeather::MossfeatherWindows& core);

    // Does nothing.
    void SendDebugCommand(const std::string& deviceId) override;
    // Sets the key's active colour in the first layer of layerType only; the keyboard gets
    // no command.
    void SetLedActiveColor(const std::string& deviceId, std::int32_t layerType, std::int32_t x,
                           std::int32_t y, std::int32_t r, std::int32_t g, std::int32_t b) override;
    // Throws hresult_error(E_INVALIDARG_) for an animation type outside 0..6, whether or not
    // the keyboard is connected.
    void SetLed(const std::string& deviceId, std::int32_t x, std::int32_t y, std::int32_t r,
                std::int32_t g, std::int32_t b, std::int32_t animationType,
                std::int32_t animationData) override;
    // Stores the path in the layer, then runs the key's action as if it were pressed.
    void SimulateKeyPress(const std::string& deviceId, std::int32_t layer, std::int32_t x,
                          std::int32_t y, const std::u16string& executablePath) override;
    void ResetToBootloader(const std::string& deviceId) override;

private:
    // Runs work on the connected keyboard with deviceId, with observerLock held shared.
    void WithKeyboard(const std::string& deviceId,
                      const std::function<void(mossfeather::Keyboard&)>& work);

    std::function<mossfeather::MossfeatherWindows*()> core_;
};

// The LED animation of an API animation number and its data; null outside 0..6.
std::unique_ptr<mossfeather::LedAnimation> MakeLedAnimation(std::int32_t animationType,
                                                            std::int32_t animationData);

}  // namespace MossfeatherDaemon
