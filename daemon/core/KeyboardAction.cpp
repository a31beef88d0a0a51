/*
 * Routes each key action's execution through one process-wide CallSeam that holds the installed
 * KeyActionRunner. SetKeyActionRunner exchanges the runner, and Execute calls whichever runner is
 * installed.
 */
#include "daemon/core/KeyboardAction.h"

#include "daemon/core/CallSeam.h"

namespace mossfeather {

namespace {
CallSeam<KeyActionRunner>& Runner() {
    // Never destroyed: objects with static storage clear themselves from it at exit.
    static auto* const seam = new CallSeam<KeyActionRunner>();
    return *seam;
}
}  // namespace

KeyActionRunner* SetKeyActionRunner(KeyActionRunner* runner) {
    return Runner().Exchange(runner);
}

std::unique_ptr<KeyboardAction> KeyboardActionMacrosWindows::Create(int32_t actionType,
                                                                    std::vector<uint32_t> keyCodes,
                                                                    const int32_t& layerType) {
    // layerType is kept by address, so the int it refers to must outlive the action.
    return std::make_unique<KeyboardActionMacrosWindows>(actionType, std::move(keyCodes),
                                                         layerType);
}

void KeyboardActionMacrosWindows::Execute(std::string appPath) {
    // The lambda captures by reference, so the seam must call it before Execute returns. appPath
    // is moved into the runner only when the lambda runs.
    Runner().Call([&](KeyActionRunner& runner) { runner.Run(*this, std::move(appPath)); });
}

}  // namespace mossfeather
