// The firmware flows of MossfeatherWindows: custom image, example image and recovery.
#include <cstring>
#include <filesystem>
#include <map>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "daemon/core/MossfeatherWindows.h"
#include "platform/Debug.h"
#include "platform/Settings.h"

namespace mossfeather {

namespace {

// The one claim that every flow takes for its run; released on every way out.
class FlowClaim {
public:
    // The compare-exchange succeeds only while no flow runs, so at most one of Flash,
    // ResetFirmware and RecoverDevice runs at a time. A loser keeps claimed_ false and never
    // clears the winner's flag.
    explicit FlowClaim(std::atomic<bool>& running) : running_(running) {
        bool expected = false;
        claimed_ = running_.compare_exchange_strong(expected, true);
    }
    ~FlowClaim() {
        if (claimed_) {
            running_.store(false);
        }
    }
    FlowClaim(const FlowClaim&) = delete;
    FlowClaim& operator=(const FlowClaim&) = delete;
    explicit operator bool() const { return claimed_; }

private:
    std::atomic<bool>& running_;
    bool claimed_ = false;
};

// Stops a watcher when the wait ends, however it ends.
class StopWhenDone {
public:
    explicit StopWhenDone(platform::DeviceWatcher& watcher) : watcher_(watcher) {}
    // Destructors are noexcept, so an exception escaping Stop would end the process; a
    // std::exception is logged instead.
    ~StopWhenDone() {
        try {
            watcher_.Stop();
        } catch (const std::exception& e) {
            platform::DebugPrintf("Stopping the serial port watcher failed: %s\n", e.what());
        }
    }
    StopWhenDone(const StopWhenDone&) = delete;
    StopWhenDone& operator=(const StopWhenDone&) = delete;

private:
    platform::DeviceWatcher& watcher_;
};

// The word used in the example image's file name: true gives lumen, as in
// mossfeather_lumen_example.hex.
const char* ModelWord(bool lumen) {
    return lumen ? "lumen" : "grove";
}

}  // namespace

// Each service is either the injected one or an owned default, and the raw pointer always points
// at whichever was chosen. The runner is set first because the default file chooser is built on
// it.
void MossfeatherWindows::SetUpFlashing(Services& services) {
    if (services.processRunner) {
        processRunner_ = services.processRunner;
    } else {
        ownedProcessRunner_ = std::make_unique<platform::SpawnProcessRunner>();
        processRunner_ = ownedProcessRunner_.get();
    }
    if (services.fileChooser) {
        fileChooser_ = services.fileChooser;
    } else {
        ownedFileChooser_ = std::make_unique<platform::ExternalFileChooser>(*processRunner_);
        fileChooser_ = ownedFileChooser_.get();
    }
    if (services.firmwareFactory) {
        firmwareFactory_ = services.firmwareFactory;
    } else {
        FirmwareBuildEnvironment environment = std::move(services.firmwareBuild);
        if (!environment.cancelRequested) {
            // The default build polls this flag each round, so CancelFlashing(true) stops a build
            // while it waits for the compile job.
            environment.cancelRequested = [this] { return cancelRequested.load(); };
        }
        ownedFirmwareFactory_ =
            std::make_unique<FirmwareFactoryWindowsQmkApi>(std::move(environment));
        firmwareFactory_ = ownedFirmwareFactory_.get();
    }
    flashingTool_ = services.flashingTool.empty() ? settings::FlashingToolPath()
                                                  : std::move(services.flashingTool);
    assetsDirectory_ = services.assetsDirectory.empty() ? settings::AssetsDirectory()
                                                        : std::move(services.assetsDirectory);
    flashingWaits_ = services.flashingWaits;
    // value_or's argument is evaluated first, so the setting is read even when an id was given.
    bootloaderProductId_ = services.bootloaderProductId.value_or(settings::BootloaderProductId());
}

// --- the flows ---

bool MossfeatherWindows::Flash(std::string deviceId, std::string request) {
    // Two gates: the shared flow claim, then flashingState moving from Idle to Started. If either
    // is taken elsewhere, the call returns false and changes no state.
    const FlowClaim claim(flowRunning_);
    int idle = static_cast<int>(FlashingState::Idle);
    if (!claim ||
        !flashingState.compare_exchange_strong(idle, static_cast<int>(FlashingState::Started))) {
        return false;
    }
    // Cleared only now: a refused request must not clear the cancel of a running flash.
    cancelRequested = false;
    // Set by FlashClaimed once it has raised isFlashing, so end() lowers the flag and notifies
    // only in that case.
    bool flashingRaised = false;
    // Runs on success and on exception alike, leaving flashingState Idle for the next flow.
    const auto end = [&] {
        if (flashingRaised) {
            isFlashing = false;
            NotifyIsFlashing();
        }
        SetFlashingState(FlashingState::Idle);
    };
    try {
        // The compare-exchange already stored Started; this call tells the observers.
        SetFlashingState(FlashingState::Started);
        const bool result = FlashClaimed(deviceId, request, flashingRaised);
        end();
        return result;
    } catch (...) {
        end();
        throw;
    }
}

bool MossfeatherWindows::FlashClaimed(const std::string& deviceId, const std::string& request,
                                      bool& flashingRaised) {
    // A device missing from the keyboard list is refused before anything is raised or built.
    if (!ListedModel(deviceId)) {
        return false;
    }
    bool lowered = false;
    // Refuses when isFlashing is already true; otherwise raises it.
    if (!isFlashing.compare_exchange_strong(lowered, true)) {
        return false;
    }
    flashingRaised = true;
    NotifyIsFlashing();
    // Preparing is passed through at once, so observers see both states in order.
    SetFlashingState(FlashingState::Preparing);
    SetFlashingState(FlashingState::Building);

    // From the build to the end of the write no other build replaces the image.
    const FirmwareImageLock imageLock;
    // Blocks for the whole compile exchange. With the default factory, a cancel during polling
    // makes Build return nothing, and the flow ends with false.
    const std::optional<std::string> image = firmwareFactory_->Build(request);
    if (!image) {
        return false;
    }
    SetFlashingState(FlashingState::WaitingForBootloader);
    // A cancel that came after the build is consumed here. The flow ends as a success without
    // resetting the keyboard.
    if (cancelRequested) {
        cancelRequested = false;
        return true;
    }
    // Resets the keyboard and waits for its bootloader's serial port.
    std::optional<NewPort> port = WaitForBootloaderPort(deviceId, flashingWaits_.bootloaderPort);
    if (!port) {
        return false;
    }
    const std::string portName = port->path;
    port.reset();  // closed, so that the flashing tool can open it
    // Named before the tool runs: the keyboard comes back as soon as the tool lets go.
    const bool named = RecordPendingKeyboardName(request, deviceId);
    // A failed write removes the name stored just before, so it does not stay pending for this
    // device.
    if (!RunAvrdude(*image, portName)) {
        if (named) {
            ForgetPendingKeyboardName(deviceId);
        }
        return false;
    }
    cancelRequested = false;
    return true;
}

// Same two gates as Flash, with resetFirmwareState moving from Idle to WaitingForBootloader. The
// state returns to Idle however the flow ends, also when ExampleImage throws.
bool MossfeatherWindows::ResetFirmware(std::string deviceId, std::string request) {
    const FlowClaim claim(flowRunning_);
    int idle = static_cast<int>(ResetFirmwareState::Idle);
    if (!claim || !resetFirmwareState.compare_exchange_strong(
                      idle, static_cast<int>(ResetFirmwareState::WaitingForBootloader))) {
        return false;
    }
    try {
        const bool result = ResetFirmwareClaimed(deviceId, request);
        SetResetFirmwareState(ResetFirmwareState::Idle);
        return result;
    } catch (...) {
        SetResetFirmwareState(ResetFirmwareState::Idle);
        throw;
    }
}

bool MossfeatherWindows::ResetFirmwareClaimed(const std::string& deviceId,
                                              const std::string& request) {
    const std::optional<int> model = ListedModel(deviceId);
    if (!model) {
        return false;
    }
    // WaitingForBootloader was already stored by the claim; this call tells the observers.
    SetResetFirmwareState(ResetFirmwareState::WaitingForBootloader);
    // Checked before the reset: a keyboard is never left in its bootloader for want of one.
    const std::string image =
        ExampleImage(ModelWord(*model == 0), "The keyboard keeps its firmware.");
    std::optional<NewPort> port = WaitForBootloaderPort(deviceId, flashingWaits_.bootloaderPort);
    if (!port) {
        return false;
    }
    const std::string portName = port->path;
    port.reset();
    SetResetFirmwareState(ResetFirmwareState::Writing);
    const bool named = RecordPendingKeyboardName(request, deviceId);
    // Writes the model's example image rather than a built one.
    if (!RunProcessAndWait(FlashingToolArguments(image, portName))) {
        if (named) {
            ForgetPendingKeyboardName(deviceId);
        }
        return false;
    }
    return true;
}

// Same gating as the other flows, on recoverDeviceState.
bool MossfeatherWindows::RecoverDevice(std::string modelName) {
    const FlowClaim claim(flowRunning_);
    int idle = static_cast<int>(RecoverDeviceState::Idle);
    if (!claim || !recoverDeviceState.compare_exchange_strong(
                      idle, static_cast<int>(RecoverDeviceState::WaitingForPort))) {
        return false;
    }
    try {
        SetRecoverDeviceState(RecoverDeviceState::WaitingForPort);
        const bool result = RecoverDeviceClaimed(modelName);
        SetRecoverDeviceState(RecoverDeviceState::Idle);
        return result;
    } catch (...) {
        SetRecoverDeviceState(RecoverDeviceState::Idle);
        throw;
    }
}

bool MossfeatherWindows::RecoverDeviceClaimed(const std::string& modelName) {
    // Any model name other than "lumen" picks the grove image.
    const std::string image =
        ExampleImage(ModelWord(modelName == "lumen"),
                     "A keyboard waiting in its bootloader stays there: to leave it, unplug the "
                     "keyboard and plug it in again.");
    // No keyboard to reset: waits up to flashingWaits_.newPort for any new serial port.
    std::optional<NewPort> port = WaitForNewSerialPort();
    if (!port) {
        return false;
    }
    const std::string portName = port->path;
    // Closed before the tool runs so that the tool can open the port.
    port.reset();
    SetRecoverDeviceState(RecoverDeviceState::Writing);
    return RunProcessAndWait(FlashingToolArguments(image, portName));
}

std::string MossfeatherWindows::SelectFile() {
    // An empty optional from the chooser becomes an empty string.
    return fileChooser_->ChooseFile().value_or("");
}

bool MossfeatherWindows::IsFlashing() {
    return isFlashing;
}

int MossfeatherWindows::GetResetFirmwareState() {
    return resetFirmwareState;
}

int MossfeatherWindows::GetFlashingState() {
    return flashingState;
}

int MossfeatherWindows::GetRecoverDeviceState() {
    return recoverDeviceState;
}

// Leaves flashingState untouched. Flash reads cancelRequested after its build, and the default
// factory's build reads it at each poll.
void MossfeatherWindows::CancelFlashing(bool cancel) {
    isFlashing = false;
    cancelRequested = cancel;
    NotifyIsFlashing();
}

// --- helpers ---

std::optional<int> MossfeatherWindows::ListedModel(const std::string& deviceId) {
    // The shared lock guards keyboards_ while the entry is found and its model read.
    std::shared_lock lock(observerLock);
    const auto it = FindKeyboard(deviceId);
    if (it == keyboards_.end()) {
        return std::nullopt;
    }
    return it->keyboard->Model();
}

// A port of a USB device that carries a keyboard interface (a keyboard plugged in during
// the wait) is a keyboard's. Any other may be the bootloader's, on a platform that does not
// report its ids.
MossfeatherWindows::PortKind MossfeatherWindows::ClassifyPort(const platform::DeviceInfo& port) {
    // A port with no USB device id cannot be matched to a HID keyboard, so it counts as Unknown.
    if (!port.usbDevice.empty()) {
        std::vector<platform::DeviceInfo> devices;
        try {
            devices = devices_->Enumerate();
        } catch (const std::exception& e) {
            platform::DebugPrintf("Enumerating devices failed: %s\n", e.what());
            return PortKind::Keyboard;  // unknown: not taken
        }
        for (const auto& device : devices) {
            // Example: a serial port and a HID keyboard interface on the same USB device mean the
            // port is a plugged-in keyboard's, and it is skipped.
            if (device.kind == platform::DeviceKind::Hid && device.keyboard &&
                device.usbDevice == port.usbDevice) {
                return PortKind::Keyboard;
            }
        }
    }
    return PortKind::Unknown;
}

std::optional<MossfeatherWindows::NewPort> MossfeatherWindows::WaitForBootloaderPort(
    const std::string& deviceId, std::chrono::milliseconds timeout) {
    return WaitForSerialPort(&deviceId, timeout);
}

std::optional<MossfeatherWindows::NewPort> MossfeatherWindows::WaitForNewSerialPort() {
    return WaitForSerialPort(nullptr, flashingWaits_.newPort);
}

// Watches the serial ports; once the platform has reported those present, resets the
// keyboard of resetDeviceId (if given and still listed) and waits for a port to be added.
// A port with the bootloader's ids ends the wait at once. Other new ports are tried only
// when none such came, last added first, leaving out ports of keyboards.
std::optional<MossfeatherWindows::NewPort> MossfeatherWindows::WaitForSerialPort(
    const std::string* resetDeviceId, std::chrono::milliseconds timeout) {
    // Lives in this stack frame and the watcher's handlers refer to it, which is why the watcher
    // is stopped before the function returns.
    struct Wait {
        std::mutex mutex;
        std::condition_variable changed;
        bool enumerated = false;
        std::map<std::string, platform::DeviceInfo> known;  // every port reported, by id
        std::vector<platform::DeviceInfo> others;           // new ports of unknown kind
        std::optional<NewPort> port;
    } wait;
    // Added or updated: a port reported before the enumeration completed existed before.
    const auto take = [this, &wait](const std::string& id, const platform::DeviceInfo* device) {
        platform::DeviceInfo port;
        {
            std::lock_guard lock(wait.mutex);
            if (device) {
                // An update passes no device and only re-examines the entry already known.
                wait.known[id] = *device;
            }
            const auto known = wait.known.find(id);
            // Ignored before enumeration completes (those ports existed already), when the id was
            // never seen, or once a port has been chosen.
            if (!wait.enumerated || known == wait.known.end() || wait.port) {
                return;
            }
            port = known->second;
            // A port without the bootloader's vendor and product ids is kept as a fallback
            // candidate, in arrival order.
            if (port.vendorId != vendorId_ || port.productId != bootloaderProductId_) {
                wait.others.push_back(port);
                return;
            }
        }
        // Opened with the mutex released, so other handlers are not held up by the open. If the
        // port cannot be opened, the wait goes on.
        std::unique_ptr<platform::SerialPort> opened = platform::OpenSerialPort(port.path);
        if (!opened) {
            return;
        }
        std::lock_guard lock(wait.mutex);
        wait.port = NewPort{port.path, std::move(opened)};
        wait.changed.notify_all();
    };

    const std::unique_ptr<platform::DeviceWatcher> watcher = devices_->CreateSerialPortWatcher();
    // removed is left empty: a port going away does not change the wait.
    watcher->Start({
        .added = [&take](const platform::DeviceInfo& device) { take(device.id, &device); },
        .removed = {},
        .updated = [&take](const std::string& id) { take(id, nullptr); },
        .enumerationCompleted =
            [&wait] {
                std::lock_guard lock(wait.mutex);
                wait.enumerated = true;
                wait.changed.notify_all();
            },
    });
    {
        const StopWhenDone stop(*watcher);
        std::unique_lock lock(wait.mutex);
        // First phase: waits up to flashingWaits_.enumeration for the initial listing. Without it
        // no port can be told apart as new, so the wait fails.
        if (!wait.changed.wait_for(lock, flashingWaits_.enumeration,
                                   [&] { return wait.enumerated; })) {
            platform::DebugPrintf("Serial ports were not enumerated in time\n");
            return std::nullopt;
        }
        // Released before observerLock is taken and the keyboard reset, so handlers can record
        // ports meanwhile and the two locks are never held together.
        lock.unlock();
        platform::DebugPrintf("Serial ports listed; waiting for a new one\n");
        if (resetDeviceId) {
            std::shared_lock keyboards(observerLock);
            const auto it = FindKeyboard(*resetDeviceId);
            if (it == keyboards_.end()) {
                // The keyboard has left the list since the flow began, so nothing is reset.
                return std::nullopt;
            }
            it->keyboard->Reset();
        }
        lock.lock();
        // Second phase: ends early only once a bootloader port is open. Otherwise it runs the full
        // timeout, and the fallback below follows.
        wait.changed.wait_for(lock, timeout, [&] { return wait.port.has_value(); });
    }
    // The watcher is stopped: no handler touches the wait any more.
    if (wait.port) {
        return std::move(wait.port);
    }
    // Example: with others = [A, B] and B added last, B is tried first. A keyboard's port is
    // skipped, and the first port that opens is returned.
    for (auto it = wait.others.rbegin(); it != wait.others.rend(); ++it) {
        if (ClassifyPort(*it) == PortKind::Keyboard) {
            continue;
        }
        if (auto opened = platform::OpenSerialPort(it->path)) {
            return NewPort{it->path, std::move(opened)};
        }
    }
    return std::nullopt;
}

// Also moves flashingState to Writing, which is why only Flash uses it; the other flows set their
// own state and run the tool directly.
bool MossfeatherWindows::RunAvrdude(const std::string& imagePath, const std::string& portName) {
    SetFlashingState(FlashingState::Writing);
    return RunProcessAndWait(FlashingToolArguments(imagePath, portName));
}

// True when the tool ran and succeeded.
bool MossfeatherWindows::RunProcessAndWait(const std::vector<std::string>& argv) {
    std::string line;
    for (const auto& argument : argv) {
        // Joined only for the log; the process gets argv as separate arguments.
        line += (line.empty() ? "" : " ") + argument;
    }
    platform::DebugPrintf("cmd=%s\n", line.c_str());
    const platform::ProcessResult result = processRunner_->Run(argv);
    // Each failing outcome goes to the debug log and to a user notice; strerror turns the start
    // error number into text.
    switch (result.outcome) {
        case platform::ProcessResult::Outcome::NotStarted:
            platform::DebugPrintf("CreateProcess failed (%d)\n", result.startError);
            platform::NoticePrintf(platform::NoticeLevel::Error,
                                   "firmware: the flashing tool %s cannot be started: %s",
                                   argv[0].c_str(), std::strerror(result.startError));
            return false;
        case platform::ProcessResult::Outcome::Signalled:
            platform::DebugPrintf("The flashing tool was ended by signal %d\n", result.signal);
            platform::NoticePrintf(platform::NoticeLevel::Error,
                                   "firmware: the flashing tool was ended by signal %d",
                                   result.signal);
            return false;
        case platform::ProcessResult::Outcome::Exited:
            if (result.exitCode != 0) {
                platform::DebugPrintf("The flashing tool failed with exit code %d\n",
                                      result.exitCode);
                platform::NoticePrintf(platform::NoticeLevel::Error,
                                       "firmware: the flashing tool failed with exit code %d",
                                       result.exitCode);
            }
            return result.exitCode == 0;
    }
    // Reached only for an outcome value outside the enum's named cases.
    return false;
}

// Each piece is one argument: paths with blanks or quotes reach the tool as they are.
std::vector<std::string> MossfeatherWindows::FlashingToolArguments(
    const std::string& imagePath, const std::string& portName) const {
    // Example: image /x/a.hex and port COM5 give: <tool> -p <part> -c avr109 -U flash:w:/x/a.hex:i
    // -P COM5, where the trailing ":i" marks the file as Intel HEX.
    return {flashingTool_.string(),        "-p", kFlashingPart, "-c", "avr109", "-U",
            "flash:w:" + imagePath + ":i", "-P", portName};
}

// A missing image is said in the log and thrown, with what it means for the keyboard, to
// the caller, so that the user reads why.
std::string MossfeatherWindows::ExampleImage(const char* modelWord, const char* consequence) const {
    // Example: model word "grove" looks for mossfeather_grove_example.hex in the assets folder.
    const std::filesystem::path path =
        assetsDirectory_ / (std::string("mossfeather_") + modelWord + "_example.hex");
    std::error_code error;
    // With the error_code overload, a failed status query returns false, so it counts as missing
    // too.
    if (!std::filesystem::is_regular_file(path, error)) {
        const std::string reason = std::string("The example firmware of ") + modelWord +
                                   " keyboards is not installed: " + path.string() + " is missing.";
        platform::DebugPrintf("The example image %s is missing\n", path.c_str());
        platform::NoticePrintf(platform::NoticeLevel::Warning, "firmware: %s", reason.c_str());
        // Thrown, not returned: the flow wrappers reset their state and rethrow it to the caller.
        throw FirmwareFlowError(reason + " " + consequence);
    }
    return path.string();
}

// Names the keyboard that comes back after the flash after the request's "keyboard_name",
// when that is a non-empty string. True when a name was stored.
bool MossfeatherWindows::RecordPendingKeyboardName(const std::string& request,
                                                   const std::string& deviceId) {
    // Malformed JSON parses to a discarded value, which is not an object, so no name is stored.
    const nlohmann::json parsed = nlohmann::json::parse(request, nullptr, false);
    if (!parsed.is_object()) {
        return false;
    }
    const auto name = parsed.find("keyboard_name");
    if (name == parsed.end() || !name->is_string() || name->get_ref<const std::string&>().empty()) {
        return false;
    }
    StorePendingKeyboardName(deviceId, name->get<std::string>());
    return true;
}

void MossfeatherWindows::ForgetPendingKeyboardName(const std::string& deviceId) {
    // Exclusive lock: pendingKeyboardNames_ is guarded by observerLock along with the keyboard
    // list.
    std::unique_lock lock(observerLock);
    pendingKeyboardNames_.Remove(deviceId);
}

void MossfeatherWindows::SetFlashingState(FlashingState state) {
    // Stored before observers are told, so a handler that calls GetFlashingState sees the new
    // value; the two setters below follow the same order.
    flashingState = static_cast<int>(state);
    NotifyObservers([](DeviceChanged& observer) { observer.OnFlashingStateChanged(); });
}

void MossfeatherWindows::SetResetFirmwareState(ResetFirmwareState state) {
    resetFirmwareState = static_cast<int>(state);
    NotifyObservers([](DeviceChanged& observer) { observer.OnResetFirmwareStateChanged(); });
}

void MossfeatherWindows::SetRecoverDeviceState(RecoverDeviceState state) {
    recoverDeviceState = static_cast<int>(state);
    NotifyObservers([](DeviceChanged& observer) { observer.OnRecoverDeviceStateChanged(); });
}

// Only notifies: callers change isFlashing first.
void MossfeatherWindows::NotifyIsFlashing() {
    NotifyObservers([](DeviceChanged& observer) { observer.OnIsFlashingChanged(); });
}

}  // namespace mossfeather
