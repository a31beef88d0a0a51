#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "daemon/core/Keyboard.h"
#include "daemon/core/KeyboardConnectionSerialWindows.h"
#include "daemon/core/KeyboardProtocol.h"
#include "platform/ThreadPool.h"
#include "tools/kbemu/Emulator.h"

namespace mossfeather::testing {

// Two layers: a Custom layer whose key sits in the bottom-right cell (slot 3) of record row
// 1, position 2, so grid cell (row 3, column 5), answering a press with feedback; and a
// layer of secondLayerType. Application path 0 is "/usr/bin/zoom".
nlohmann::json OneKeyLayout(int secondLayerType);

// Safety net for waits on the emulator's side; a working link answers at once.
inline constexpr std::chrono::seconds kLinkPatience{10};

// The daemon's side after a handshake with an in-process emulator over its
// pseudo-terminal. serial is null when the port cannot be opened; result is empty when
// no handshake result came.
struct EmulatorLink {
    explicit EmulatorLink(const nlohmann::json& layout);

    // A keyboard over the taken connection, from the handshake's result.
    std::unique_ptr<Keyboard> MakeKeyboard(const std::string& name);

    platform::ThreadPool pool{2};
    kbemu::Emulator emulator;
    KeyboardConnectionSerialWindows* serial = nullptr;
    std::optional<KeyboardValidationResult> result;
    std::unique_ptr<KeyboardConnection> taken;
};

}  // namespace mossfeather::testing
