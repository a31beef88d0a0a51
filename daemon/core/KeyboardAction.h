#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace mossfeather {

// What the daemon does on the computer when a key is pressed.
class KeyboardAction {
public:
    virtual ~KeyboardAction() = default;
    virtual void Execute(std::string appPath) = 0;
};

class KeyboardActionMacrosWindows;

// Runs key actions. The meeting layer installs the real one when it starts; until
// then, and in tests that install none, executing an action does nothing.
class KeyActionRunner {
public:
    virtual void Run(const KeyboardActionMacrosWindows& action, std::string appPath) = 0;

protected:
    ~KeyActionRunner() = default;
};

// Installs runner (nullptr removes it); returns the previous one once no other thread runs
// an action on it any more.
KeyActionRunner* SetKeyActionRunner(KeyActionRunner* runner);

// The one implementation of a key action: its type, its key codes and the type of the
// layer that owns the key, read at every execution.
class KeyboardActionMacrosWindows final : public KeyboardAction {
public:
    static std::unique_ptr<KeyboardAction> Create(int32_t actionType,
                                                  std::vector<uint32_t> keyCodes,
                                                  const int32_t& layerType);

    KeyboardActionMacrosWindows(int32_t actionType, std::vector<uint32_t> keyCodes,
                                const int32_t& layerType)
        : actionType_(actionType), keyCodes_(std::move(keyCodes)), layerType_(&layerType) {}

    void Execute(std::string appPath) override;

    int32_t ActionType() const { return actionType_; }
    const std::vector<uint32_t>& KeyCodes() const { return keyCodes_; }
    int32_t LayerType() const { return *layerType_; }

private:
    int32_t actionType_;
    std::vector<uint32_t> keyCodes_;
    const int32_t* layerType_;
};

}  // namespace mossfeather
