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

using namespace std::chrono_literals;

namespace mossfeather {
namespace {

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

}  // namespace

// --- the custom flow ---

TEST(FlashingFlowsFlash, StateSequences) {
    const Strings started = {"flashing 1", "isFlashing 1", "flashing 2", "flashing 3"};
    const auto with = [&](Strings tail) {
        Strings all = started;
        all.insert(all.end(), tail.begin(), tail.end());
        return all;
    };
    struct Case {
        const char* name;
        std::function<void(Rig&)> arrange;
        bool hideBootloader = false;
        bool result = false;
        Strings states;
        int resets = 0;
        bool toolRuns = false;
    };
    const std::vector<Case> cases = {
        {"all the way",
         {},
         false,
         true,
         with({"flashing 4", "flashing 5", "isFlashing 0", "flashing 0"}),
         1,
         true},
        {"build failed", [](Rig& rig) { rig.factory.image.reset(); }, false, false,
         with({"isFlashing 0", "flashing 0"}), 0, false},
        {"no port", {}, true, false, with({"flashing 4", "isFlashing 0", "flashing 0"}), 1, false},
        {"cancelled after the build",
         [](Rig& rig) { rig.factory.during = [&rig] { rig.core->CancelFlashing(true); }; }, false,
         true, with({"isFlashing 0", "flashing 4", "isFlashing 0", "flashing 0"}), 0, false},
        {"keyboard gone during the build",
         [](Rig& rig) { rig.factory.during = [&rig] { rig.slot->UnplugKeyboard(); }; }, false,
         false, with({"flashing 4", "isFlashing 0", "flashing 0"}), 0, false},
        {"tool fails",
         [](Rig& rig) { rig.tool.recording.Answer(RecordingProcessRunner::Exited(1)); }, false,
         false, with({"flashing 4", "flashing 5", "isFlashing 0", "flashing 0"}), 1, true},
        {"tool cannot start",
         [](Rig& rig) { rig.tool.recording.Answer(RecordingProcessRunner::NotStarted(2)); }, false,
         false, with({"flashing 4", "flashing 5", "isFlashing 0", "flashing 0"}), 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(c.hideBootloader ? kShortWait : 5s);
        const std::string keyboard = rig.PlugKeyboard(1, c.hideBootloader);
        ASSERT_FALSE(keyboard.empty());
        if (c.arrange) {
            c.arrange(rig);
        }

        EXPECT_EQ(rig.core->Flash(keyboard, "{\"layers\":[]}"), c.result);

        EXPECT_EQ(rig.recorder->States(), c.states);
        EXPECT_EQ(rig.factory.requests, Strings{"{\"layers\":[]}"});
        EXPECT_EQ(rig.resets.load(), c.resets);
        EXPECT_EQ(rig.tool.recording.Calls().size(), c.toolRuns ? 1u : 0u);
        EXPECT_EQ(rig.core->GetFlashingState(), 0);
        EXPECT_FALSE(rig.core->IsFlashing());
    }
}

TEST(FlashingFlowsFlash, ThrowingBuildRestoresTheStates) {
    Rig rig;
    const std::string keyboard = rig.PlugKeyboard();
    rig.factory.fails = true;

    EXPECT_THROW(rig.core->Flash(keyboard, "{}"), std::runtime_error);

    EXPECT_EQ(rig.recorder->States(), (Strings{"flashing 1", "isFlashing 1", "flashing 2",
                                               "flashing 3", "isFlashing 0", "flashing 0"}));
    EXPECT_EQ(rig.resets.load(), 0);
    // The claim is released: the next flash runs.
    rig.factory.fails = false;
    EXPECT_TRUE(rig.core->Flash(keyboard, "{}"));
}

TEST(FlashingFlowsFlash, UnlistedKeyboardEndsAtOnce) {
    Rig rig;
    const std::string keyboard = rig.PlugKeyboard();
    rig.slot->UnplugKeyboard();
    ASSERT_TRUE(rig.connections.WaitFor(2));

    EXPECT_FALSE(rig.core->Flash(keyboard, "{}"));
    EXPECT_FALSE(rig.core->ResetFirmware(keyboard, "{}"));

    EXPECT_EQ(rig.recorder->States(), (Strings{"flashing 1", "flashing 0", "reset 0"}));
    EXPECT_TRUE(rig.factory.requests.empty());
}

// --- the example and recovery flows ---

TEST(FlashingFlowsExample, StateSequencesAndTheModelsImage) {
    struct Case {
        const char* name;
        std::uint16_t productId;
        bool hideBootloader;
        bool result;
        Strings states;
        const char* image;  // nullptr: the tool does not run
    };
    const std::vector<Case> cases = {
        {"lumen", 1, false, true, {"reset 1", "reset 3", "reset 0"}, "lumen"},
        {"grove", 2, false, true, {"reset 1", "reset 3", "reset 0"}, "grove"},
        {"no port", 1, true, false, {"reset 1", "reset 0"}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(c.hideBootloader ? kShortWait : 5s);
        const std::string keyboard = rig.PlugKeyboard(c.productId, c.hideBootloader);
        ASSERT_FALSE(keyboard.empty());

        EXPECT_EQ(rig.core->ResetFirmware(keyboard, "{}"), c.result);

        EXPECT_EQ(rig.recorder->States(), c.states);
        EXPECT_EQ(rig.resets.load(), 1);
        if (c.image) {
            EXPECT_EQ(rig.tool.recording.Calls(),
                      std::vector<Strings>{
                          rig.ToolArguments(rig.Example(c.image), rig.slot->BootloaderPath())});
            EXPECT_EQ(rig.ReturnedName(), "Keyboard kb");
        } else {
            EXPECT_TRUE(rig.tool.recording.Calls().empty());
        }
    }
}

TEST(FlashingFlowsExample, CustomImageGoesToTheToolAsOneArgument) {
    Rig rig;
    const std::string keyboard = rig.PlugKeyboard();

    ASSERT_TRUE(rig.core->Flash(keyboard, "{}"));

    EXPECT_EQ(rig.tool.recording.Calls(), std::vector<Strings>{rig.ToolArguments(
                                              *rig.factory.image, rig.slot->BootloaderPath())});
}

TEST(FlashingFlowsExample, MissingExampleImageEndsBeforeTheResetAndSaysWhy) {
    platform::testing::CapturingDebugSink debug;
    Rig rig;
    const std::string keyboard = rig.PlugKeyboard();
    std::filesystem::remove(rig.Example("lumen"));

    EXPECT_FALSE(rig.core->ResetFirmware(keyboard, "{}"));
    EXPECT_FALSE(rig.core->RecoverDevice("lumen"));

    EXPECT_EQ(rig.recorder->States(), (Strings{"reset 1", "reset 0", "recover 1", "recover 0"}));
    EXPECT_EQ(rig.resets.load(), 0);
    EXPECT_TRUE(rig.tool.recording.Calls().empty());
    EXPECT_NE(debug.Text().find("mossfeather_lumen_example.hex is missing"), std::string::npos)
        << debug.Text();
}

TEST(FlashingFlowsRecover, WritesTheNamedModelsImageToTheNewPort) {
    struct Case {
        const char* modelName;
        const char* image;
    };
    for (const Case& c : {Case{"lumen", "lumen"}, Case{"grove", "grove"}, Case{"Lumen", "grove"},
                          Case{"", "grove"}}) {
        SCOPED_TRACE(c.modelName);
        Rig rig;
        std::thread plugger = rig.PlugBootloaderWhenWatched();

        const bool result = rig.core->RecoverDevice(c.modelName);
        plugger.join();

        EXPECT_TRUE(result);
        EXPECT_EQ(rig.recorder->States(), (Strings{"recover 1", "recover 2", "recover 0"}));
        EXPECT_EQ(rig.tool.recording.Calls(),
                  std::vector<Strings>{
                      rig.ToolArguments(rig.Example(c.image), rig.slot->BootloaderPath())});
    }
}

TEST(FlashingFlowsRecover, OnlyPortsFromBeforeTheWaitMeansNoPort) {
    Rig rig(kShortWait);

    EXPECT_FALSE(rig.core->RecoverDevice("lumen"));

    EXPECT_EQ(rig.recorder->States(), (Strings{"recover 1", "recover 0"}));
    EXPECT_TRUE(rig.tool.recording.Calls().empty());
}

TEST(FlashingFlowsRecover, ToolFailureIsFalse) {
    struct Case {
        const char* name;
        ProcessResult result;
        const char* debugLine;
    };
    for (const Case& c :
         {Case{"cannot start", RecordingProcessRunner::NotStarted(2), "CreateProcess failed (2)\n"},
          Case{"fails", RecordingProcessRunner::Exited(1), "exit code 1\n"}}) {
        SCOPED_TRACE(c.name);
        platform::testing::CapturingDebugSink debug;
        Rig rig;
        rig.tool.recording.Answer(c.result);
        std::thread plugger = rig.PlugBootloaderWhenWatched();

        EXPECT_FALSE(rig.core->RecoverDevice("lumen"));
        plugger.join();

        EXPECT_EQ(rig.recorder->States(), (Strings{"recover 1", "recover 2", "recover 0"}));
        EXPECT_NE(debug.Text().find("cmd=" + kTool + " -p atmega32u4"), std::string::npos);
        EXPECT_NE(debug.Text().find(c.debugLine), std::string::npos) << debug.Text();
    }
}

// --- pending names ---

TEST(FlashingFlowsNames, NameFromTheRequestIsGivenToTheReturningKeyboard) {
    struct Case {
        const char* request;
        const char* returnsAs;
        bool custom = false;                     // Flash instead of ResetFirmware
        std::optional<ProcessResult> tool = {};  // the tool's result
    };
    const std::vector<Case> cases = {
        {R"({"keyboard_name":"Desk"})", "Desk"},
        {R"({"keyboard_name":"Desk"})", "Desk", true},
        {R"({"keyboard_name":""})", "Keyboard kb"},
        {R"({"keyboard_name":5})", "Keyboard kb"},
        {R"({"keyboard_name":null})", "Keyboard kb"},
        {R"(["keyboard_name"])", "Keyboard kb"},
        {"not json", "Keyboard kb"},
        {R"({"keyboard_name":"Desk"})", "Keyboard kb", false, RecordingProcessRunner::Exited(1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.request) + (c.custom ? " custom" : "") +
                     (c.tool ? " tool fails" : ""));
        Rig rig;
        const std::string keyboard = rig.PlugKeyboard();
        if (c.tool) {
            // A failing tool leaves the bootloader only after the flow has seen it fail.
            rig.tool.recording.Answer(*c.tool);
            rig.tool.leaveBootloaderAt = {};
        }

        const bool result = c.custom ? rig.core->Flash(keyboard, c.request)
                                     : rig.core->ResetFirmware(keyboard, c.request);
        if (c.tool) {
            FakeTool::LeaveBootloader(rig.slot->BootloaderPath());
        }

        EXPECT_EQ(result, !c.tool.has_value());
        EXPECT_EQ(rig.ReturnedName(), c.returnsAs);
    }
}

// --- the file chooser ---

TEST(FlashingFlowsSelectFile, ChosenPathOrEmpty) {
    Rig rig;
    rig.chooser.Answer("/home/u/Firmware/n\xC3\xA4me.hex");
    rig.chooser.Answer(std::nullopt);
    EXPECT_EQ(rig.core->SelectFile(), "/home/u/Firmware/n\xC3\xA4me.hex");
    EXPECT_EQ(rig.core->SelectFile(), "");
}

// --- one flow at a time ---

TEST(FlashingFlowsConcurrency, RequestsWhileAFlowRunsAreRefusedSilentlyAndKeepItsCancel) {
    Rig rig;
    const std::string keyboard = rig.PlugKeyboard();
    std::mutex mutex;
    std::condition_variable changed;
    bool building = false;
    bool release = false;
    rig.factory.during = [&] {
        std::unique_lock lock(mutex);
        building = true;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
    };
    std::atomic<bool> result = false;
    std::thread flow([&] { result = rig.core->Flash(keyboard, "{}"); });
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, kPatience, [&] { return building; }));
    }
    const Strings before = rig.recorder->States();

    EXPECT_FALSE(rig.core->Flash(keyboard, "{}"));
    EXPECT_FALSE(rig.core->ResetFirmware(keyboard, "{}"));
    EXPECT_FALSE(rig.core->RecoverDevice("lumen"));
    EXPECT_EQ(rig.recorder->States(), before);
    EXPECT_EQ(rig.core->GetFlashingState(), static_cast<int>(FlashingState::Building));
    EXPECT_TRUE(rig.core->IsFlashing());
    EXPECT_EQ(rig.core->GetResetFirmwareState(), 0);
    EXPECT_EQ(rig.core->GetRecoverDeviceState(), 0);

    // A request refused after the cancel leaves the cancel in force.
    rig.core->CancelFlashing(true);
    EXPECT_FALSE(rig.core->Flash(keyboard, "{}"));
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    changed.notify_all();
    flow.join();

    EXPECT_TRUE(result.load());
    EXPECT_EQ(rig.resets.load(), 0);
    EXPECT_TRUE(rig.tool.recording.Calls().empty());
    EXPECT_EQ(rig.factory.requests.size(), 1u);
}

// --- what the flows wait for ---

TEST(FlashingFlowsPorts, EnumerationThatTimesOutSendsNoReset) {
    for (const bool custom : {true, false}) {
        SCOPED_TRACE(custom ? "custom" : "example");
        Rig rig(kShortWait, kShortWait);
        const std::string keyboard = rig.PlugKeyboard();
        ASSERT_FALSE(keyboard.empty());
        rig.backend->WithholdEnumeration();

        EXPECT_FALSE(custom ? rig.core->Flash(keyboard, "{}")
                            : rig.core->ResetFirmware(keyboard, "{}"));

        EXPECT_EQ(rig.resets.load(), 0);
        EXPECT_TRUE(rig.tool.recording.Calls().empty());
        EXPECT_EQ(rig.core->GetKeyboards().size(), 1u);
    }
}

TEST(FlashingFlowsPorts, KeyboardPluggedDuringTheWaitIsNotTakenAndConnects) {
    Rig rig;
    // A second keyboard comes in after the reset, before the bootloader's port.
    kbemu::Emulator second(testing::LumenOneLayer().record);
    rig.onReset = [&] {
        rig.devices->Add(
            InMemoryDevices::SerialPort("kb2-tty", second.SlavePath(), kVendor, 1, "kb2"));
        rig.devices->Add(InMemoryDevices::Keyboard("kb2", kVendor, 1, "kb2", "Keyboard kb2"));
    };
    const std::string keyboard = rig.PlugKeyboard();
    ASSERT_FALSE(keyboard.empty());

    EXPECT_TRUE(rig.core->ResetFirmware(keyboard, "{}"));

    EXPECT_EQ(rig.tool.recording.Calls(), std::vector<Strings>{rig.ToolArguments(
                                              rig.Example("lumen"), rig.slot->BootloaderPath())});
    EXPECT_TRUE(second.WaitForCommand(kbemu::kConnect, kPatience).has_value());
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    std::set<std::string> listed;
    while (listed.size() < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
        listed.clear();
        for (Keyboard* k : rig.core->GetKeyboards()) {
            listed.insert(k->DeviceId());
        }
    }
    EXPECT_EQ(listed, (std::set<std::string>{"kb", "kb2"}));
}

TEST(FlashingFlowsPorts, FlashHoldsTheImageLockWhileTheToolWrites) {
    Rig rig;
    const std::string keyboard = rig.PlugKeyboard();
    ASSERT_FALSE(keyboard.empty());
    std::optional<bool> otherThreadGotIt;
    rig.tool.during = [&] {
        std::thread other(
            [&] { otherThreadGotIt = FirmwareImageLock(std::try_to_lock).OwnsLock(); });
        other.join();
    };

    ASSERT_TRUE(rig.core->Flash(keyboard, "{}"));

    ASSERT_TRUE(otherThreadGotIt.has_value());
    EXPECT_FALSE(*otherThreadGotIt);
    EXPECT_TRUE(FirmwareImageLock(std::try_to_lock).OwnsLock());  // released afterwards
}

}  // namespace mossfeather
