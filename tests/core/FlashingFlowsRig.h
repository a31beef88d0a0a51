#pragma once

// The firmware flows on emulated keyboards and bootloaders, with a fake compile service and
// flashing tool: what their tests share.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "daemon/core/MossfeatherWindows.h"
#include "platform/SerialPort.h"
#include "platform/ThreadPool.h"
#include "platform/testing/CapturingDebugSink.h"
#include "platform/testing/InMemoryDevices.h"
#include "platform/testing/ManualScheduler.h"
#include "platform/testing/RecordingProcessRunner.h"
#include "platform/testing/ScriptedFileChooser.h"
#include "tests/support/ConfigRecordFixtures.h"
#include "tests/support/DeviceChangedRecorder.h"
#include "tests/support/TemporaryFolder.h"
#include "tools/kbemu/KeyboardDevice.h"
#include "tools/kbemu/PseudoTerminal.h"

namespace mossfeather {
namespace flashing_test {

using namespace std::chrono_literals;

using platform::DeviceInfo;
using platform::ProcessResult;
using platform::testing::InMemoryDevices;
using platform::testing::RecordingProcessRunner;
using Strings = std::vector<std::string>;

constexpr std::uint16_t kVendor = 0x1209;
// Safety net for waits on real threads; a working flow answers at once.
constexpr auto kPatience = 10s;
// The port wait of the cases in which no port comes.
constexpr auto kShortWait = 150ms;
const std::string kTool = "/opt/flash tools/avrdude";

// Plugs a KeyboardDevice into the in-memory device table: its keyboard as a HID interface
// (id) and a serial port (id + "-tty"), its bootloader as the port id + "-bootloader"
// unless the bootloader is hidden (it never shows up).
class MemorySlot final : public kbemu::DeviceSlot {
public:
    MemorySlot(InMemoryDevices& devices, std::string id, std::uint16_t productId,
               bool hideBootloader = false)
        : devices_(devices),
          id_(std::move(id)),
          productId_(productId),
          hideBootloader_(hideBootloader) {}

    void PlugKeyboard(const std::string& path) override {
        devices_.Add(InMemoryDevices::SerialPort(id_ + "-tty", path, kVendor, productId_, id_));
        devices_.Add(InMemoryDevices::Keyboard(id_, kVendor, productId_, id_, "Keyboard " + id_));
    }
    void UnplugKeyboard() override {
        devices_.Remove(id_);
        devices_.Remove(id_ + "-tty");
    }
    void PlugBootloader(const std::string& path) override {
        {
            std::lock_guard lock(mutex_);
            bootloaderPath_ = path;
        }
        if (!hideBootloader_) {
            devices_.Add(InMemoryDevices::SerialPort(id_ + "-bootloader", path, kVendor, 0xB0,
                                                     id_ + "-bootloader"));
        }
    }
    void UnplugBootloader() override { devices_.Remove(id_ + "-bootloader"); }

    std::string BootloaderPath() const {
        std::lock_guard lock(mutex_);
        return bootloaderPath_;
    }

private:
    InMemoryDevices& devices_;
    const std::string id_;
    const std::uint16_t productId_;
    const bool hideBootloader_;
    mutable std::mutex mutex_;
    std::string bootloaderPath_;
};

// The in-memory devices, with a count of the serial watchers that have reported the ports
// present, so a test can plug a port in once a flow is waiting for a new one.
class SignallingBackend final : public platform::DeviceBackend {
public:
    explicit SignallingBackend(std::shared_ptr<InMemoryDevices> devices)
        : devices_(std::move(devices)) {}

    std::vector<DeviceInfo> Enumerate() override { return devices_->Enumerate(); }
    std::unique_ptr<platform::DeviceWatcher> CreateWatcher(platform::DeviceFilter filter) override {
        const bool serial = filter.kind == platform::DeviceKind::Serial;
        auto inner = devices_->CreateWatcher(std::move(filter));
        return serial ? std::make_unique<Watcher>(*this, std::move(inner)) : std::move(inner);
    }

    // Serial watchers started from now on never report their enumeration as complete.
    void WithholdEnumeration() { withhold_ = true; }

    bool WaitForSerialEnumerations(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kPatience, [&] { return enumerations_ >= count; });
    }

private:
    class Watcher final : public platform::DeviceWatcher {
    public:
        Watcher(SignallingBackend& owner, std::unique_ptr<platform::DeviceWatcher> inner)
            : owner_(owner), inner_(std::move(inner)) {}
        void Start(platform::DeviceWatcherHandlers handlers) override {
            handlers.enumerationCompleted = [this, completed = handlers.enumerationCompleted] {
                if (completed && !owner_.withhold_) {
                    completed();
                }
                std::lock_guard lock(owner_.mutex_);
                ++owner_.enumerations_;
                owner_.changed_.notify_all();
            };
            inner_->Start(std::move(handlers));
        }
        void Stop() override { inner_->Stop(); }

    private:
        SignallingBackend& owner_;
        std::unique_ptr<platform::DeviceWatcher> inner_;
    };

    std::shared_ptr<InMemoryDevices> devices_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int enumerations_ = 0;
    std::atomic<bool> withhold_{false};
};

// A compile service that answers with what the test scripts, after an optional hook.
class FakeFactory final : public FirmwareFactory {
public:
    std::optional<std::string> Build(std::string_view request) override {
        requests.emplace_back(request);
        if (during) {
            during();
        }
        if (fails) {
            throw std::runtime_error("build failed badly");
        }
        return image;
    }
    std::optional<std::string> Build() override { return Build(""); }

    std::optional<std::string> image = "/tmp/fw dir/it's \"new\".hex";
    bool fails = false;
    std::function<void()> during;
    Strings requests;
};

// Logs the flows' notifications with the state they announce ("flashing 3",
// "isFlashing 1", "reset 1", "recover 2"); connections go to the other log.
class StateRecorder final : public testing::DeviceChangedRecorder {
public:
    StateRecorder(testing::DeviceChangedLog& connections, Mossfeather& core)
        : DeviceChangedRecorder(connections, "A"), core_(core) {}

    void OnIsFlashingChanged() override { Add("isFlashing", core_.IsFlashing()); }
    void OnFlashingStateChanged() override { Add("flashing", core_.GetFlashingState()); }
    void OnResetFirmwareStateChanged() override { Add("reset", core_.GetResetFirmwareState()); }
    void OnRecoverDeviceStateChanged() override { Add("recover", core_.GetRecoverDeviceState()); }

    Strings States() const {
        std::lock_guard lock(mutex_);
        return states_;
    }

private:
    void Add(const char* what, int value) {
        std::lock_guard lock(mutex_);
        states_.push_back(std::string(what) + " " + std::to_string(value));
    }
    Mossfeather& core_;
    mutable std::mutex mutex_;
    Strings states_;
};

// The tool as the flows see it: records its argument vectors and answers with the scripted
// result; when asked, it leaves the bootloader on the port it was given, as the real tool
// does after writing, so the keyboard comes back.
class FakeTool final : public platform::ProcessRunner {
public:
    ProcessResult Run(const std::vector<std::string>& argv,
                      const platform::ProcessOptions& options = {}) override {
        if (during) {
            during();
        }
        if (leaveBootloaderAt && argv.back() == leaveBootloaderAt()) {
            LeaveBootloader(argv.back());
        }
        return recording.Run(argv, options);
    }
    static void LeaveBootloader(const std::string& path) {
        auto port = platform::OpenSerialPort(path);
        ASSERT_NE(port, nullptr);
        const std::uint8_t leave = 'E';
        ASSERT_TRUE(port->WriteAll(&leave, 1));
        std::uint8_t answer = 0;
        EXPECT_EQ(port->Read(&answer, 1).count, 1u);
    }

    RecordingProcessRunner recording;
    // Runs while the tool runs, when set.
    std::function<void()> during;
    // The bootloader port to leave; none when empty.
    std::function<std::string()> leaveBootloaderAt;
};

// A core over an in-memory device table with fakes for the compile service, the tool and
// the file chooser, and an assets folder whose path has blanks and quotes. keyboard() is
// the keyboard of the emulated device plugged in by PlugKeyboard.
struct Rig {
    explicit Rig(std::chrono::milliseconds portWait = 5s,
                 std::chrono::milliseconds enumerationWait = 5s) {
        assets = folder.Path() / "my \"assets\" dir";
        for (const char* model : {"lumen", "grove"}) {
            folder.Write(assets / (std::string("mossfeather_") + model + "_example.hex"),
                         ":00000001FF\n");
        }
        MossfeatherWindows::Services services;
        services.devices = std::make_shared<platform::DevicePlatform>(backend);
        services.scheduler = &pool;
        services.clock = &clock;
        services.vendorId = kVendor;
        services.firmwareFactory = &factory;
        services.processRunner = &tool;
        services.fileChooser = &chooser;
        services.flashingTool = kTool;
        services.assetsDirectory = assets;
        services.flashingWaits.bootloaderPort = portWait;
        services.flashingWaits.newPort = portWait;
        services.flashingWaits.enumeration = enumerationWait;
        core = std::make_unique<MossfeatherWindows>(std::move(services));
        recorder = std::make_unique<StateRecorder>(connections, *core);
        core->AddDeviceObserver(recorder.get());
        // A port that was there before any flow: never taken for a bootloader's.
        devices->Add(InMemoryDevices::SerialPort("spare", spare.SlavePath(), kVendor, 9, "spare"));
        tool.leaveBootloaderAt = [this] { return slot ? slot->BootloaderPath() : ""; };
    }
    ~Rig() {
        core.reset();
        device.reset();
    }

    // Plugs an emulated keyboard in, waits until the core has connected it, and returns its
    // device id ("" when it did not connect).
    std::string PlugKeyboard(std::uint16_t productId = 1, bool hideBootloader = false) {
        slot.emplace(*devices, "kb", productId, hideBootloader);
        kbemu::KeyboardDevice::Options options;
        options.onCommand = [this](const kbemu::ReceivedCommand& command) {
            if (command.code == kbemu::kReset) {
                ++resets;
                if (onReset) {
                    onReset();
                }
            }
        };
        const auto& fixture = productId == 1 ? testing::LumenOneLayer() : testing::GroveWithTail();
        device.emplace(fixture.record, 1, *slot, options);
        core->StartWatching();
        EXPECT_TRUE(connections.WaitFor(1));
        const auto keyboards = core->GetKeyboards();
        return keyboards.empty() ? "" : keyboards.front()->DeviceId();
    }
    // Plugs a device stuck in its bootloader in, once a serial watcher has reported the
    // ports present: a port new to that watcher.
    std::thread PlugBootloaderWhenWatched() {
        return std::thread([this] {
            ASSERT_TRUE(backend->WaitForSerialEnumerations(1));
            slot.emplace(*devices, "kb", 1);
            kbemu::KeyboardDevice::Options options;
            options.startInBootloader = true;
            device.emplace(testing::LumenOneLayer().record, 1, *slot, options);
        });
    }
    // Waits for the keyboard's return after its bootloader was left; its name then.
    std::string ReturnedName() {
        EXPECT_TRUE(connections.WaitFor(3));  // connected, disconnected, connected
        const Strings lines = connections.Lines();
        return lines.size() < 3 ? "" : lines[2].substr(std::string("A connected ").size());
    }
    Strings ToolArguments(const std::string& image, const std::string& port) const {
        return {kTool, "-p", "atmega32u4", "-c", "avr109", "-U", "flash:w:" + image + ":i",
                "-P",  port};
    }
    std::string Example(const char* model) const {
        return (assets / (std::string("mossfeather_") + model + "_example.hex")).string();
    }

    testing::TemporaryFolder folder;
    std::filesystem::path assets;
    platform::ThreadPool pool{4};
    platform::testing::VirtualClock clock;
    std::shared_ptr<InMemoryDevices> devices = std::make_shared<InMemoryDevices>();
    std::shared_ptr<SignallingBackend> backend = std::make_shared<SignallingBackend>(devices);
    kbemu::PseudoTerminal spare;
    FakeFactory factory;
    FakeTool tool;
    platform::testing::ScriptedFileChooser chooser;
    testing::DeviceChangedLog connections;
    std::unique_ptr<MossfeatherWindows> core;
    std::unique_ptr<StateRecorder> recorder;
    std::optional<MemorySlot> slot;
    std::optional<kbemu::KeyboardDevice> device;
    std::atomic<int> resets = 0;
    // Runs on the emulated keyboard's thread when it gets the reset, before it leaves.
    std::function<void()> onReset;
};

}  // namespace flashing_test
}  // namespace mossfeather
