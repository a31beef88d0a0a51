#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "daemon/core/Coroutine.h"
#include "daemon/core/FirmwareFactory.h"
#include "daemon/core/FlashingFlows.h"
#include "daemon/core/Keyboard.h"
#include "daemon/core/KeyboardColorConfig.h"
#include "daemon/core/KeyboardProtocol.h"
#include "daemon/core/Mossfeather.h"
#include "daemon/core/ObserverLock.h"
#include "platform/AppData.h"
#include "platform/DevicePlatform.h"
#include "platform/Executor.h"
#include "platform/FileChooser.h"
#include "platform/ProcessRunner.h"
#include "platform/SerialPort.h"

namespace mossfeather {

class MossfeatherWindows;

// Names to give keyboards that come back after a flash, by the device id of their HID
// interface. An entry serves while it is younger than kLifetime.
class PendingKeyboardNames {
public:
    static constexpr std::chrono::seconds kLifetime{120};

    // Stores or replaces the entry of deviceId.
    void Store(const std::string& deviceId, std::string name, platform::TimePoint now);
    // The entry's name while it is young enough; an older entry is removed.
    std::optional<std::string> Lookup(const std::string& deviceId, platform::TimePoint now);
    void Remove(const std::string& deviceId) { entries_.erase(deviceId); }
    void Clear() { entries_.clear(); }

private:
    struct Entry {
        std::int64_t storedAt;  // steady-clock nanoseconds
        std::string name;
    };
    std::unordered_map<std::string, Entry> entries_;
};

// What MossfeatherWindows holds as its meeting status handler. The handler is built
// during the core's construction, registers itself there as the first observer, and is
// destroyed last, after the keyboards.
class MeetingStatusHandlerHolder {
public:
    virtual ~MeetingStatusHandlerHolder() = default;
};

template <class Handler>
class HeldMeetingStatusHandler final : public MeetingStatusHandlerHolder {
public:
    template <class... Args>
    explicit HeldMeetingStatusHandler(MossfeatherWindows& core, Args&&... args)
        : handler(core, std::forward<Args>(args)...) {}
    Handler handler;
};

using MeetingStatusHandlerFactory =
    std::function<std::unique_ptr<MeetingStatusHandlerHolder>(MossfeatherWindows&)>;

// A factory that builds Handler(core, args...): how an upper layer plugs its handler in.
// The arguments are copied into the factory (std::ref passes a reference).
template <class Handler, class... Args>
MeetingStatusHandlerFactory MakeMeetingStatusHandlerFactory(Args... args) {
    return [args...](MossfeatherWindows& core) {
        return std::make_unique<HeldMeetingStatusHandler<Handler>>(core, args...);
    };
}

// Stand-in for the meeting status handler until meeting detection is wired in: it takes
// the handler's place as the first observer and ignores every notification.
class MeetingStatusHandlerStandIn final : public DeviceChanged {
public:
    explicit MeetingStatusHandlerStandIn(MossfeatherWindows& core);

    void OnKeyboardConnected(Keyboard&) override {}
    void OnKeyboardVersionNewer(const std::string&) override {}
    void OnKeyboardDisconnected(Keyboard&) override {}
    void OnIsFlashingChanged() override {}
    void OnResetFirmwareStateChanged() override {}
    void OnFlashingStateChanged() override {}
    void OnRecoverDeviceStateChanged() override {}
    void OnLayerMismatch(int, Keyboard&) override {}
    void OnMeetingStarted(int) override {}
    void OnMeetingEnded(int) override {}
};

// The device manager: one HID watcher per product id of KeyboardProductIds; each added
// keyboard gets its serial port, the handshake and, once connected, a Keyboard that is
// kept until its device is removed. Observers hear of all this through DeviceChanged.
class MossfeatherWindows final : public Mossfeather {
public:
    // Product ids watched, in order; the index is the keyboard model (lumen, grove).
    static constexpr std::array<std::uint16_t, 2> KeyboardProductIds = {1, 2};

    struct Services {
        // CreateDevicePlatform() when null.
        std::shared_ptr<platform::DevicePlatform> devices;
        // Runs the connection work, the serial writes, the handshake's timers and the
        // heartbeats; ThreadPool::Default() when null. Must outlive the object.
        platform::Scheduler* scheduler = nullptr;
        // Ages the pending keyboard names; the steady clock when null.
        const platform::Clock* clock = nullptr;
        // settings::UsbVendorId() when empty.
        std::optional<std::uint16_t> vendorId;
        // How long a write to a keyboard may wait for the keyboard to take a byte.
        std::chrono::milliseconds writeStallLimit{2000};
        // How long after watching starts WaitForFirstLook waits at most.
        std::chrono::milliseconds firstLookBound{5000};
        // Called with the device id between a handshake's success and the keyboard taking
        // over its protocol (a test seam that holds the hand-over open).
        std::function<void(const std::string& deviceId)> handOver;
        // The stand-in when empty.
        MeetingStatusHandlerFactory meetingStatusHandler;

        // Builds the custom firmware images; must outlive the object. When null, a
        // FirmwareFactoryWindowsQmkApi over firmwareBuild, whose cancelRequested defaults to
        // the flag that CancelFlashing sets.
        FirmwareFactory* firmwareFactory = nullptr;
        FirmwareBuildEnvironment firmwareBuild;
        // Runs the flashing tool; a SpawnProcessRunner when null.
        platform::ProcessRunner* processRunner = nullptr;
        // Asks for a file; an ExternalFileChooser when null.
        platform::FileChooser* fileChooser = nullptr;
        // The USB product id of the keyboards' bootloader, whose vendor id is the keyboards';
        // settings::BootloaderProductId() when empty.
        std::optional<std::uint16_t> bootloaderProductId;
        // settings::FlashingToolPath() and settings::AssetsDirectory() when empty.
        std::filesystem::path flashingTool;
        std::filesystem::path assetsDirectory;
        FlashingWaits flashingWaits;
        // Where the key colour configuration is read; AppData::Current() when null.
        const platform::AppData* appData = nullptr;
    };

    MossfeatherWindows();
    explicit MossfeatherWindows(Services services);
    // Stops the watchers, cancels or finishes the connections in progress, destroys the
    // keyboards, then the meeting status handler. Notifies nothing.
    ~MossfeatherWindows() override;
    MossfeatherWindows(const MossfeatherWindows&) = delete;
    MossfeatherWindows& operator=(const MossfeatherWindows&) = delete;

    // The process-wide object, built on first use with the default services.
    static MossfeatherWindows& Instance();
    // Destroys the object Instance built, if any, so the process can end it in its own
    // order; a later Instance call builds a new one. Nothing may use the old one then.
    static void DestroyInstance();
    // The handler that Instance builds; takes effect only before Instance's first call.
    static void SetInstanceMeetingStatusHandler(MeetingStatusHandlerFactory factory);

    void AddDeviceObserver(DeviceChanged* observer) override;
    // Waits for deliveries to observer in progress on other threads. Called from inside a
    // notification (with observerLock held shared by this thread), it does not take the
    // lock: the observer is skipped from then on and leaves the list at the next exclusive
    // hold. Either way it is not called again once this returns.
    void RemoveDeviceObserver(DeviceChanged* observer) override;
    std::vector<Keyboard*> GetKeyboards() override;
    // Creates the watchers that do not run yet, so a retry after a failure adds only
    // the missing ones. Throws what the platform throws; watchers started stay.
    void StartWatching() override;
    void StopWatching() override;
    // Waits while the devices present when watching started are still being connected
    // (found, opened, handshaking), at most until Services::firstLookBound after that
    // start, so a first listing sees the keyboards that were plugged in. Returns at once
    // before watching starts and once that first look is over. Call it holding no lock.
    void WaitForFirstLook();

    // The key colour configuration, loaded at construction.
    const KeyboardColorConfig& ColorConfig() const { return colorConfig_; }
    // The scheduler that runs the connection work; observers may queue their own there.
    platform::Scheduler& GetScheduler() { return scheduler_; }
    // Calls notification on every observer in order, with observerLock held shared.
    void NotifyObservers(const std::function<void(DeviceChanged&)>& notification);
    // Stores the name to give the keyboard of deviceId when it is added again.
    void StorePendingKeyboardName(const std::string& deviceId, std::string name);

    // The firmware flows. Each runs on the calling thread and blocks it until the flashing
    // tool has ended; each reports its progress state, notifying every change. Only one of
    // the three runs at a time, so no two drive a bootloader at once: a request while any
    // flow runs returns false at once and notifies nothing. A flow returns false when the
    // tool cannot start or fails.
    //
    // The keyboard is named by its device id; the flows look it up in the keyboard list
    // each time they touch it, so one that went meanwhile is never used.
    //
    // Builds an image from the request JSON, sends the keyboard into its bootloader and
    // writes the image. True also when cancelled after the build.
    bool Flash(std::string deviceId, std::string request) override;
    // Writes the example image of the keyboard's model.
    bool ResetFirmware(std::string deviceId, std::string request) override;
    // Waits for a keyboard's bootloader to appear as a new serial port and writes the
    // example image of the model named ("lumen", anything else meaning "grove").
    bool RecoverDevice(std::string modelName) override;
    // The chosen file's path, or "".
    std::string SelectFile() override;
    bool IsFlashing() override;
    int GetResetFirmwareState() override;
    int GetFlashingState() override;
    int GetRecoverDeviceState() override;
    // Lowers isFlashing and sets the cancel request that a running Flash checks after its
    // build (and the build before each poll).
    void CancelFlashing(bool cancel) override;

    // Guards the observers, the keyboards and the pending names. Hold it shared to use
    // keyboards beyond a GetKeyboards call; a shared holder may take it shared again.
    ObserverLock observerLock;

private:
    struct WatcherRecord {
        MossfeatherWindows* owner;
        std::unique_ptr<platform::DeviceWatcher> watcher;
        std::uint16_t productId;
    };
    struct KeyboardEntry {
        std::unique_ptr<Keyboard> keyboard;
        std::uint64_t serial;
        bool announced;  // OnKeyboardConnected was raised (set with the lock held shared)
        platform::DeviceNode node;  // the serial port's node
    };
    // A keyboard whose link was lost, being connected again while its device is there.
    struct Relink {
        platform::DeviceInfo device;
        std::uint16_t productId;
        int tries;  // attempts since the link was lost, the running one included
        // Only this node is opened again: a port of the same name that is another device's
        // now is never spoken to.
        platform::DeviceNode node;
    };
    // Attempts to connect a keyboard again after its link was lost, before giving up, and
    // the pause before the first; each later pause doubles, up to kRelinkPauseLimit.
    static constexpr int kRelinkTries = 5;
    static constexpr std::chrono::milliseconds kRelinkPause{200};
    static constexpr std::chrono::milliseconds kRelinkPauseLimit{1600};
    // A device added again before its previous link let go of the port (a replug faster
    // than that link's teardown) finds the port locked: opening it is tried again this
    // many times, this far apart, while the device is still being connected.
    static constexpr int kBusyPortTries = 20;
    static constexpr std::chrono::milliseconds kBusyPortPause{25};
    // A device between its Added event and the end of its handshake.
    struct Connecting {
        std::uint64_t ticket;
        std::shared_ptr<KeyboardProtocol> protocol;  // set once the port is open
    };
    class Action;

    // Watcher handlers.
    // relinking: a try to connect a keyboard again, which its device's removal has cancelled
    // when no relink is pending any more.
    void OnAdded(const platform::DeviceInfo& device, std::uint16_t productId,
                 bool relinking = false);
    void OnDeviceRemoved(const std::string& id);
    void OnDeviceUpdated(const std::string& id);

    // Opens the device's serial port, runs the handshake and keeps the keyboard.
    // With expected (connecting again after a lost link), only that node is opened.
    static FireAndForget OnDeviceAdded(MossfeatherWindows* owner, platform::DeviceInfo device,
                                       std::uint16_t productId, std::uint64_t ticket,
                                       std::optional<platform::DeviceNode> expected);
    // Opens the first port of candidates that is free (and is expected, when given); tries
    // again while all are held. *node receives the node opened; *otherNode is true when a
    // candidate was left alone for being another node than expected.
    std::unique_ptr<platform::SerialPort> OpenFreePort(
        const std::string& id, std::uint64_t ticket,
        const std::vector<platform::DeviceInfo>& candidates,
        const std::optional<platform::DeviceNode>& expected, platform::DeviceNode* node,
        bool* otherNode);
    // Stops connecting the keyboard of id again: its port is another device's now.
    void GiveUpRelink(const std::string& id);
    // False when the device was removed (or shutdown began) since its Added event.
    bool AttachProtocol(const std::string& id, std::uint64_t ticket,
                        const std::shared_ptr<KeyboardProtocol>& protocol);
    // The keyboard takes the handshake's protocol over from the connecting record.
    void FinishConnecting(const platform::DeviceInfo& device, std::uint64_t ticket, int model,
                          KeyboardValidationResult result, const platform::DeviceNode& node);
    // Called at the end of every connection action.
    void EndAction(const std::string& id, std::uint64_t ticket);
    // The keyboard's connection gave its link up: the keyboard goes, and is connected again
    // on the same port node while its device is there (a bounded number of tries, with
    // back-off), else when its device is added again. Runs as a connection action.
    void OnLinkLost(const platform::DeviceInfo& device, std::uint16_t productId,
                    std::uint64_t serial, LinkLoss how);
    void StopWatchers();

    std::vector<KeyboardEntry>::iterator FindKeyboard(const std::string& id);
    // Calls notification on every observer not retired; observerLock held shared.
    void ForEachObserver(const std::function<void(DeviceChanged&)>& notification);
    // Drops the retired observers from the list; observerLock held exclusively.
    void EraseRetiredObservers();

    std::shared_ptr<platform::DevicePlatform> devices_;
    platform::Scheduler& scheduler_;
    const platform::Clock& clock_;
    const std::uint16_t vendorId_;

    std::mutex watcherMutex;
    std::vector<std::unique_ptr<WatcherRecord>> watchers_;  // guarded by watcherMutex

    // Observers removed from inside a notification, and the deliveries in progress (one
    // entry per call on a thread). Guarded by deliveryMutex_, which is never held while an
    // observer runs.
    struct Delivery {
        DeviceChanged* observer;
        std::thread::id thread;
    };
    std::mutex deliveryMutex_;
    std::condition_variable deliveryEnded_;
    std::vector<DeviceChanged*> retired_;
    std::vector<Delivery> deliveries_;

    // Guarded by observerLock.
    std::vector<DeviceChanged*> observers_;
    std::vector<KeyboardEntry> keyboards_;
    std::unordered_map<std::string, Connecting> connecting_;
    std::unordered_map<std::string, Relink> relinks_;
    PendingKeyboardNames pendingKeyboardNames_;
    std::uint64_t nextTicket_ = 1;
    bool stopping_ = false;

    // Connection actions still running; the destructor waits for none. Once closed, no
    // new one starts.
    std::mutex actionsMutex_;
    std::condition_variable actionsEnded_;
    int actions_ = 0;
    bool actionsClosed_ = false;
    const std::chrono::milliseconds writeStallLimit_;
    const std::function<void(const std::string&)> handOver_;

    // The first look at the devices: the watchers that have not reported their present
    // devices yet, and the connection actions those devices started that have not ended.
    // firstLookMutex_ is taken last, after any other lock.
    const std::chrono::milliseconds firstLookBound_;
    std::mutex firstLookMutex_;
    std::condition_variable firstLookEnded_;
    std::optional<std::chrono::steady_clock::time_point> watchStarted_;
    int enumerationsPending_ = 0;
    std::vector<std::uint64_t> firstLookTickets_;

    KeyboardColorConfig colorConfig_;
    std::unique_ptr<MeetingStatusHandlerHolder> meetingStatusHandler_;

    // --- firmware flows ---

    // A serial port that appeared during a wait, opened.
    struct NewPort {
        std::string path;
        std::unique_ptr<platform::SerialPort> port;
    };

    void SetUpFlashing(Services& services);
    bool FlashClaimed(const std::string& deviceId, const std::string& request,
                      bool& flashingRaised);
    bool ResetFirmwareClaimed(const std::string& deviceId, const std::string& request);
    bool RecoverDeviceClaimed(const std::string& modelName);
    // The model of the keyboard of deviceId while it is listed.
    std::optional<int> ListedModel(const std::string& deviceId);
    // Whether a serial port added during a wait without the bootloader's ids may still be
    // the bootloader's.
    enum class PortKind { Unknown, Keyboard };
    PortKind ClassifyPort(const platform::DeviceInfo& port);
    // Resets the keyboard of deviceId and returns its bootloader's port.
    std::optional<NewPort> WaitForBootloaderPort(const std::string& deviceId,
                                                 std::chrono::milliseconds timeout);
    std::optional<NewPort> WaitForNewSerialPort();
    std::optional<NewPort> WaitForSerialPort(const std::string* resetDeviceId,
                                             std::chrono::milliseconds timeout);
    bool RunAvrdude(const std::string& imagePath, const std::string& portName);
    bool RunProcessAndWait(const std::vector<std::string>& argv);
    std::vector<std::string> FlashingToolArguments(const std::string& imagePath,
                                                   const std::string& portName) const;
    // The model's example image; FirmwareFlowError, with why and the consequence, when it
    // is not installed.
    std::string ExampleImage(const char* modelWord, const char* consequence) const;
    bool RecordPendingKeyboardName(const std::string& request, const std::string& deviceId);
    // Withdraws the name stored for a flash whose tool failed.
    void ForgetPendingKeyboardName(const std::string& deviceId);
    void SetFlashingState(FlashingState state);
    void SetResetFirmwareState(ResetFirmwareState state);
    void SetRecoverDeviceState(RecoverDeviceState state);
    void NotifyIsFlashing();

    std::atomic<bool> isFlashing{false};
    std::atomic<int> resetFirmwareState{0};
    std::atomic<int> flashingState{0};
    std::atomic<int> recoverDeviceState{0};
    std::atomic<bool> cancelRequested{false};
    // Claimed by whichever flow runs.
    std::atomic<bool> flowRunning_{false};

    std::unique_ptr<FirmwareFactoryWindowsQmkApi> ownedFirmwareFactory_;
    std::unique_ptr<platform::ProcessRunner> ownedProcessRunner_;
    std::unique_ptr<platform::FileChooser> ownedFileChooser_;
    FirmwareFactory* firmwareFactory_ = nullptr;
    platform::ProcessRunner* processRunner_ = nullptr;
    platform::FileChooser* fileChooser_ = nullptr;
    std::filesystem::path flashingTool_;
    std::filesystem::path assetsDirectory_;
    FlashingWaits flashingWaits_;
    std::uint16_t bootloaderProductId_ = 0;
};

}  // namespace mossfeather
