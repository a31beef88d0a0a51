#pragma once

// The daemon program on a private session bus with the emulated keyboard plugged into its
// device directory, as the benchmarks that go through the real daemon run it.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "api/DaemonBusProxy.h"
#include "api/DbusWire.h"
#include "platform/Settings.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/TemporaryFolder.h"
#include "tools/kbemu/DevicePlug.h"
#include "tools/kbemu/Emulator.h"

namespace bench {

// One layer with one key at matrix (2, 1).
inline nlohmann::json OneKeyLayout() {
    return nlohmann::json::parse(R"({
      "model": "lumen", "currentLayer": 0,
      "layers": [ { "type": 0, "keys": [
        { "row": 1, "position": 2, "shape": 0, "slot": 3, "action": 0 } ] } ]
    })");
}

class DaemonRig {
public:
    struct Options {
        // Plug the emulator into the device directory before the bus starts.
        bool keyboard = true;
        // Sees every command the emulator receives (on the emulator's reader thread).
        std::function<void(const kbemu::ReceivedCommand&)> listener;
        // How the bus starts the daemon (default: the daemon program itself).
        std::vector<std::string> daemonCommand;
        std::vector<std::pair<std::string, std::string>> environment;
        // The bus's limits (dbus-daemon's defaults where none is given).
        std::vector<std::pair<std::string, std::string>> busLimits;
    };

    explicit DaemonRig(Options options)
        : devices_(folder_.Path() / "devices"), emulator_(OneKeyLayout()) {
        std::filesystem::create_directories(devices_);
        if (options.listener) {
            emulator_.SetCommandListener(std::move(options.listener));
        }
        plug_ = std::make_unique<kbemu::DevicePlug>(
            devices_, kbemu::DevicePlug::Device{.id = "kb1",
                                                .name = "Bench Keyboard",
                                                .vendorId = mossfeather::settings::UsbVendorId()});
        if (options.keyboard) {
            plug_->PlugKeyboard(emulator_.SlavePath());
        }
        if (options.daemonCommand.empty()) {
            options.daemonCommand = {MOSSFEATHER_DAEMON_PATH};
        }
        // Key actions are recorded, never typed into the machine's session.
        std::vector<std::pair<std::string, std::string>> environment = {
            {"MOSSFEATHER_DEVICE_DIR", devices_.string()},
            {"MOSSFEATHER_INPUT", "recording"},
            {"MOSSFEATHER_RUNTIME_DIR", (folder_.Path() / "run").string()},
            {"XDG_DATA_HOME", (folder_.Path() / "data").string()},
            {"XDG_CONFIG_HOME", (folder_.Path() / "config").string()}};
        environment.insert(environment.end(), options.environment.begin(),
                           options.environment.end());
        bus_ = std::make_unique<mossfeather::testing::PrivateBus>(
            mossfeather::testing::PrivateBus::Options{
                .services = {{MossfeatherDaemon::dbus::kBusName, options.daemonCommand}},
                .environment = std::move(environment),
                .limits = std::move(options.busLimits)});
    }

    ~DaemonRig() { Quit(); }

    // Activates a Daemon through the bus (starting the daemon program) and waits until it
    // lists `keyboards` keyboards.
    std::shared_ptr<MossfeatherDaemon::IDaemon> Activate(size_t keyboards,
                                                         std::chrono::seconds patience) {
        if (!client_) {
            client_ = MossfeatherDaemon::dbus::ConnectBus(bus_->Address());
            factory_ = client_->GetActivationFactory(MossfeatherDaemon::kDaemonClassId);
        }
        auto daemon = factory_->ActivateInstance();
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (daemon->Keyboards().size() != keyboards &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return daemon->Keyboards().size() == keyboards ? daemon : nullptr;
    }

    // Activate with one keyboard; when none comes, marks the run skipped and gives nullptr.
    std::shared_ptr<MossfeatherDaemon::IDaemon> ActivateOneOrSkip(benchmark::State& state,
                                                                  std::chrono::seconds patience) {
        auto daemon = Activate(1, patience);
        if (!daemon) {
            state.SkipWithError("the daemon found no keyboard");
        }
        return daemon;
    }

    void Quit() {
        if (factory_) {
            try {
                factory_->Quit();
            } catch (...) {
            }
            factory_.reset();
        }
        client_.reset();
    }

    const std::filesystem::path& Folder() const { return folder_.Path(); }
    const std::filesystem::path& Devices() const { return devices_; }
    const std::string& Address() const { return bus_->Address(); }
    kbemu::Emulator& Emulator() { return emulator_; }

private:
    mossfeather::testing::TemporaryFolder folder_;
    std::filesystem::path devices_;
    kbemu::Emulator emulator_;
    std::unique_ptr<kbemu::DevicePlug> plug_;
    std::unique_ptr<mossfeather::testing::PrivateBus> bus_;
    std::shared_ptr<MossfeatherDaemon::IActivationRuntime> client_;
    std::shared_ptr<MossfeatherDaemon::IDaemonFactory> factory_;
};

}  // namespace bench
