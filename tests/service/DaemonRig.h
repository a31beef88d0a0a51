#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/Utf.h"
#include "daemon/core/MossfeatherWindows.h"
#include "daemon/meeting/DetectorContext.h"
#include "daemon/service/Daemon.h"
#include "daemon/service/RuntimeKeyboard.h"
#include "platform/ResourceStrings.h"
#include "platform/ThreadPool.h"
#include "platform/testing/InMemoryDevices.h"
#include "platform/testing/RecordingToaster.h"
#include "tests/support/WaitUntil.h"
#include "tools/kbemu/Emulator.h"

namespace MossfeatherDaemon::testing {

using namespace std::chrono_literals;

inline constexpr std::uint16_t kVendor = 0x1209;
// Safety net for waits on real threads; a working daemon answers at once.
inline constexpr auto kPatience = 10s;

using mossfeather::testing::WaitUntil;

// Builds nothing; records the requests.
class RecordingFirmwareFactory final : public mossfeather::FirmwareFactory {
public:
    std::optional<std::string> Build(std::string_view request) override {
        std::lock_guard lock(mutex_);
        requests_.emplace_back(request);
        return std::nullopt;
    }
    std::optional<std::string> Build() override { return Build(""); }
    std::vector<std::string> Requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> requests_;
};

// A core over an in-memory device table (no meeting detection), and what a Daemon needs
// around it: the auto-switch flag, detector flags, a recording toaster, the English texts.
// Daemons and snapshots made from it must go before it does.
struct DaemonRig {
    DaemonRig() {
        mossfeather::MossfeatherWindows::Services services;
        services.devices = std::make_shared<mossfeather::platform::DevicePlatform>(devices);
        services.scheduler = &pool;
        services.vendorId = kVendor;
        services.firmwareFactory = &firmware;
        core = std::make_unique<mossfeather::MossfeatherWindows>(std::move(services));
        control = std::make_shared<NativeKeyboardControl>(*core);
    }

    DaemonEnvironment Environment() {
        DaemonEnvironment environment;
        environment.core = [this]() -> mossfeather::MossfeatherWindows& { return *core; };
        environment.autoSwitchEnabled = &autoSwitch;
        environment.detectors = &detectors;
        environment.toaster = &toaster;
        environment.strings = &strings;
        environment.control = control;
        return environment;
    }

    // Plugs the emulator's keyboard in under device id `id`.
    void Plug(const std::string& id, const kbemu::Emulator& emulator, std::uint16_t product = 1) {
        using mossfeather::platform::testing::InMemoryDevices;
        devices->Add(InMemoryDevices::SerialPort(id + "-tty", emulator.SlavePath(), kVendor,
                                                 product, "usb-" + id));
        devices->Add(
            InMemoryDevices::Keyboard(id, kVendor, product, "usb-" + id, "Keyboard " + id));
    }
    void Unplug(const std::string& id) {
        devices->Remove(id);
        devices->Remove(id + "-tty");
    }

    // The snapshot of the keyboard with device id `id` once daemon lists it; null if never.
    static std::shared_ptr<Keyboard> WaitForKeyboard(IDaemon& daemon, const std::string& id) {
        std::shared_ptr<Keyboard> found;
        WaitUntil([&] {
            for (const auto& keyboard : daemon.Keyboards()) {
                if (keyboard->Id() == Utf8ToUtf16(id)) {
                    found = std::static_pointer_cast<Keyboard>(keyboard);
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    // The native keyboard with device id `id` (use it with observerLock held shared).
    mossfeather::Keyboard* Native(const std::string& id) {
        for (mossfeather::Keyboard* keyboard : core->GetKeyboards()) {
            if (keyboard->DeviceId() == id) {
                return keyboard;
            }
        }
        return nullptr;
    }

    // Observers the core notifies (the meeting stand-in is one of them).
    int ObserverCount() {
        int count = 0;
        core->NotifyObservers([&](mossfeather::DeviceChanged&) { ++count; });
        return count;
    }

    mossfeather::platform::ThreadPool pool{4};
    RecordingFirmwareFactory firmware;
    std::shared_ptr<mossfeather::platform::testing::InMemoryDevices> devices =
        std::make_shared<mossfeather::platform::testing::InMemoryDevices>();
    std::unique_ptr<mossfeather::MossfeatherWindows> core;
    std::shared_ptr<KeyboardControl> control;
    std::atomic<bool> autoSwitch{false};
    mossfeather::DetectorContext detectors{mossfeather::DetectorPlatform{}};
    mossfeather::platform::testing::RecordingToaster toaster;
    mossfeather::platform::EnglishResourceStrings strings;
};

// A lumen layout: one layer per type given, each with a key (shape 0, slot 1) at record
// row 0, position 0, i.e. grid cell (row 0, column 0).
inline nlohmann::json LayoutWithLayers(const std::vector<int>& types, int currentLayer = 0) {
    nlohmann::json layout = {
        {"model", "lumen"}, {"currentLayer", currentLayer}, {"layers", nlohmann::json::array()}};
    for (const int type : types) {
        layout["layers"].push_back({{"type", type},
                                    {"keys",
                                     {{{"row", 0},
                                       {"position", 0},
                                       {"shape", 0},
                                       {"slot", 1},
                                       {"action", 0},
                                       {"colorA", {1, 2, 3}},
                                       {"colorB", {4, 5, 6}}}}}});
    }
    layout["tail"] = {{"locale", 0}, {"appPaths", nlohmann::json::array()}};
    return layout;
}

}  // namespace MossfeatherDaemon::testing
