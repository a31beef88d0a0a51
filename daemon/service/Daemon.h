#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "api/DaemonApi.h"
#include "api/Snapshot.h"
#include "daemon/core/FirmwareFactory.h"
#include "daemon/core/Mossfeather.h"
#include "daemon/core/MossfeatherWindows.h"
#include "daemon/meeting/DetectorContext.h"
#include "platform/ResourceStrings.h"
#include "platform/Toaster.h"

namespace MossfeatherDaemon {

inline constexpr char kDaemonClassIdUtf8[] = "MossfeatherDaemon.Daemon";

// What a Daemon works with. Members left empty take the process's own, looked up when a
// Daemon is created (so the core is built by the first activation).
struct DaemonEnvironment {
    // MossfeatherWindows::Instance.
    std::function<mossfeather::MossfeatherWindows&()> core;
    // The tray icon's AutoSwitchEnabled.
    std::atomic<bool>* autoSwitchEnabled = nullptr;
    // DetectorContext::Default: which meeting applications run.
    mossfeather::DetectorContext* detectors = nullptr;
    mossfeather::platform::Toaster* toaster = nullptr;          // DefaultToaster
    mossfeather::platform::ResourceStrings* strings = nullptr;  // DefaultResourceStrings
    mossfeather::FirmwareFactory* firmwareFactory = nullptr;    // a compile-service client
    std::shared_ptr<KeyboardControl> control;  // a NativeKeyboardControl over the core
};

// One event's handlers. A raise calls a copy of the list, in subscription order, on the
// raising thread; a handler whose client has gone (it throws hresult_error with
// RPC_E_DISCONNECTED_, RPC_S_SERVER_UNAVAILABLE_ or JSCRIPT_E_CANTEXECUTE_) is removed,
// any other throw is ignored.
template <class... Args>
class EventHandlers {
public:
    using Handler = std::function<void(Args...)>;

    EventToken Add(Handler handler) {
        std::lock_guard lock(mutex_);
        const EventToken token = next_++;
        handlers_.emplace_back(token, std::move(handler));
        return token;
    }
    void Remove(EventToken token) {
        std::lock_guard lock(mutex_);
        std::erase_if(handlers_, [&](const auto& entry) { return entry.first == token; });
    }
    void Raise(Args... args) {
        std::vector<std::pair<EventToken, Handler>> handlers;
        {
            std::lock_guard lock(mutex_);
            handlers = handlers_;
        }
        for (const auto& [token, handler] : handlers) {
            try {
                handler(args...);
            } catch (const hresult_error& e) {
                if (ClientGone(e.code())) {
                    Remove(token);
                }
            } catch (...) {
            }
        }
    }
    std::size_t Count() const {
        std::lock_guard lock(mutex_);
        return handlers_.size();
    }

    static bool ClientGone(std::int32_t code) {
        return code == RPC_E_DISCONNECTED_ || code == RPC_S_SERVER_UNAVAILABLE_ ||
               code == JSCRIPT_E_CANTEXECUTE_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<EventToken, Handler>> handlers_;
    EventToken next_ = 1;
};

// The daemon's API object, one per activation: registered as an observer of the core from
// Create until destruction, it turns the core's notifications into its events and handles
// layer mismatches.
class Daemon final : public IDaemon,
                     public mossfeather::DeviceChanged,
                     public std::enable_shared_from_this<Daemon> {
public:
    // Turns automatic layer switching on, registers with the core and starts watching.
    // When watching fails, the registration is undone and the error thrown.
    static std::shared_ptr<Daemon> Create(DaemonEnvironment environment = {});
    // Removes the observer. May run inside one of the core's notifications (its last
    // reference dropped by a handler): it is then skipped from that moment on.
    ~Daemon() override;
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    // Daemon objects alive in the process.
    static int Alive();

    // IDaemon
    std::vector<std::shared_ptr<IKeyboard>> Keyboards() override;
    bool IsFlashing() override;
    MossfeatherDaemon::ResetFirmwareState ResetFirmwareState() override;
    MossfeatherDaemon::RecoverDeviceState RecoverDeviceState() override;
    MossfeatherDaemon::FlashingState FlashingState() override;

    EventToken KeyboardConnected(TypedEventHandler<std::shared_ptr<IKeyboard>> h) override;
    void KeyboardConnected(EventToken token) override;
    EventToken KeyboardDisconnected(TypedEventHandler<std::shared_ptr<IKeyboard>> h) override;
    void KeyboardDisconnected(EventToken token) override;
    EventToken KeyboardVersionNewer(TypedEventHandler<std::u16string> h) override;
    void KeyboardVersionNewer(EventToken token) override;
    EventToken IsFlashingChanged(TypedEventHandler<bool> h) override;
    void IsFlashingChanged(EventToken token) override;
    EventToken ResetFirmwareStateChanged(
        TypedEventHandler<MossfeatherDaemon::ResetFirmwareState> h) override;
    void ResetFirmwareStateChanged(EventToken token) override;
    EventToken RecoverDeviceStateChanged(
        TypedEventHandler<MossfeatherDaemon::RecoverDeviceState> h) override;
    void RecoverDeviceStateChanged(EventToken token) override;
    EventToken FlashingStateChanged(TypedEventHandler<MossfeatherDaemon::FlashingState> h) override;
    void FlashingStateChanged(EventToken token) override;
    EventToken ReservedChanged(TypedEventHandler<bool> h) override;
    void ReservedChanged(EventToken token) override;

    bool BuildLumen() override;
    // Find the keyboard by its id (byte for byte), then run the core's flow without holding
    // observerLock; false when no connected keyboard has the id.
    bool UpdateDevice(const std::u16string& keyboardId,
                      const std::u16string& configuration) override;
    bool ResetFirmware(const std::u16string& keyboardId, const std::u16string& request) override;
    bool RecoverDevice(const std::u16string& model) override;
    std::u16string SelectFile() override;
    void SetCancelUpdate(bool cancel) override;

    // DeviceChanged
    void OnKeyboardConnected(mossfeather::Keyboard& keyboard) override;
    void OnKeyboardVersionNewer(const std::string& name) override;
    void OnKeyboardDisconnected(mossfeather::Keyboard& keyboard) override;
    void OnIsFlashingChanged() override;
    void OnResetFirmwareStateChanged() override;
    void OnFlashingStateChanged() override;
    void OnRecoverDeviceStateChanged() override;
    void OnLayerMismatch(int layerType, mossfeather::Keyboard& keyboard) override;
    void OnMeetingStarted(int) override {}
    void OnMeetingEnded(int) override {}

private:
    struct PassKey {};

public:
    Daemon(PassKey, DaemonEnvironment environment);

private:
    using KeyboardEvent = EventHandlers<IDaemon&, const std::shared_ptr<IKeyboard>&>;
    template <class T>
    using ValueEvent = EventHandlers<IDaemon&, const T&>;

    // Runs a notification's work with this object kept alive, and lets no failure out.
    template <class Work>
    void Notify(Work&& work) noexcept;
    // Whether the core has a keyboard of this device id now.
    bool KnowsKeyboard(const std::u16string& keyboardId);

    DaemonEnvironment env_;
    mossfeather::MossfeatherWindows& core_;
    bool registered_ = false;

    KeyboardEvent keyboardConnected_;
    KeyboardEvent keyboardDisconnected_;
    ValueEvent<std::u16string> keyboardVersionNewer_;
    ValueEvent<bool> isFlashingChanged_;
    ValueEvent<MossfeatherDaemon::ResetFirmwareState> resetFirmwareStateChanged_;
    ValueEvent<MossfeatherDaemon::RecoverDeviceState> recoverDeviceStateChanged_;
    ValueEvent<MossfeatherDaemon::FlashingState> flashingStateChanged_;
    ValueEvent<bool> reservedChanged_;
};

// The class factory of Daemon, with its statics. Exited is one process-wide handler list,
// shared by every factory.
class DaemonFactory final : public IDaemonFactory {
public:
    explicit DaemonFactory(DaemonEnvironment environment = {});

    std::shared_ptr<IDaemon> ActivateInstance() override;
    EventToken Exited(ExitedHandler handler) override;
    void Exited(EventToken token) override;
    // Raises Exited, then ends the serving loop (CoreApplication::Exit).
    void Quit() override;

private:
    DaemonEnvironment environment_;
};

// The activation server: a new DaemonFactory for exactly "MossfeatherDaemon.Daemon",
// hresult_error(CLASS_E_CLASSNOTAVAILABLE_, <the requested id>) for anything else.
class GetActivationFactoryServer final : public IActivationRuntime {
public:
    explicit GetActivationFactoryServer(DaemonEnvironment environment = {});
    std::shared_ptr<IDaemonFactory> GetActivationFactory(const std::u16string& classId) override;

private:
    DaemonEnvironment environment_;
};

}  // namespace MossfeatherDaemon
