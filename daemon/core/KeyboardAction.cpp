#include "daemon/core/KeyboardAction.h"

#include <atomic>

namespace mossfeather {

namespace {
std::atomic<KeyActionRunner*> currentRunner{nullptr};
}  // namespace

KeyActionRunner* SetKeyActionRunner(KeyActionRunner* runner) {
    return currentRunner.exchange(runner);
}

std::unique_ptr<KeyboardAction> KeyboardActionMacrosWindows::Create(int32_t actionType,
                                                                    std::vector<uint32_t> keyCodes,
                                                                    const int32_t& layerType) {
    return std::make_unique<KeyboardActionMacrosWindows>(actionType, std::move(keyCodes),
                                                         layerType);
}

void KeyboardActionMacrosWindows::Execute(std::string appPath) {
    if (KeyActionRunner* runner = currentRunner.load()) {
        runner->Run(*this, std::move(appPath));
    }
}

}  // namespace mossfeather
