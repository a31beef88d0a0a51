#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/core/MossfeatherWindows.h"
#include "platform/AppData.h"
#include "platform/ThreadPool.h"
#include "platform/testing/InMemoryDevices.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/WaitUntil.h"
#include "tools/kbemu/Emulator.h"

namespace mossfeather::testing {

// Safety net for waits on real threads; a working system answers at once.
inline constexpr std::chrono::seconds kTrayPatience{10};

// A lumen layout with layers of these types; the first is current unless told otherwise.
inline nlohmann::json LayoutOfTypes(const std::vector<int>& types, int current = 0) {
    nlohmann::json layout = {
        {"model", "lumen"}, {"currentLayer", current}, {"layers", nlohmann::json::array()}};
    for (const int type : types) {
        layout["layers"].push_back({{"type", type}, {"keys", nlohmann::json::array()}});
    }
    return layout;
}

// A core over an in-memory device table whose keyboards are emulators on
// pseudo-terminals. Watching starts at once.
struct KeyboardCore {
    static constexpr std::uint16_t kVendor = 0x1209;

    KeyboardCore() {
        MossfeatherWindows::Services services;
        services.devices = std::make_shared<platform::DevicePlatform>(devices);
        services.scheduler = &pool;
        services.vendorId = kVendor;
        services.appData = &appData;
        core = std::make_unique<MossfeatherWindows>(std::move(services));
        core->StartWatching();
    }
    ~KeyboardCore() { core.reset(); }

    // Plugs keyboard id (named "Keyboard <id>") in on emulator and waits until it is listed.
    bool Plug(const std::string& id, const kbemu::Emulator& emulator) {
        devices->Add(platform::testing::InMemoryDevices::SerialPort(
            id + "-tty", emulator.SlavePath(), kVendor, 1, "usb-" + id));
        devices->Add(platform::testing::InMemoryDevices::Keyboard(id, kVendor, 1, "usb-" + id,
                                                                  "Keyboard " + id));
        return WaitUntil([&] { return Listed(id); });
    }
    bool Unplug(const std::string& id) {
        devices->Remove(id);
        devices->Remove(id + "-tty");
        return WaitUntil([&] { return !Listed(id); });
    }
    bool Listed(const std::string& id) {
        for (Keyboard* keyboard : core->GetKeyboards()) {
            if (keyboard->DeviceId() == id) {
                return true;
            }
        }
        return false;
    }

    platform::ThreadPool pool{4};
    std::shared_ptr<platform::testing::InMemoryDevices> devices =
        std::make_shared<platform::testing::InMemoryDevices>();
    TemporaryFolder folder;
    platform::AppData appData{folder.Path()};
    std::unique_ptr<MossfeatherWindows> core;
};

// The SwitchLayer indexes an emulator received.
inline std::vector<int> SwitchesReceived(const kbemu::Emulator& emulator) {
    std::vector<int> switches;
    for (const auto& command : emulator.Commands()) {
        if (command.code == kbemu::kSwitchLayer && !command.payload.empty()) {
            switches.push_back(command.payload[0]);
        }
    }
    return switches;
}

}  // namespace mossfeather::testing
