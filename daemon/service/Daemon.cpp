/*
 * Implements the activation chain GetActivationFactoryServer, then DaemonFactory, then Daemon,
 * where each Daemon wraps the process's one core and forwards calls, state queries and device
 * notifications. Dependencies left empty in DaemonEnvironment are filled when a Daemon is
 * constructed, and a control object is built over that core if none was given. Every core
 * notification runs through Notify, which keeps the Daemon alive and swallows exceptions, and
 * clients receive events through EventHandlers lists. A live-Daemon counter and one Exited handler
 * list are process-wide statics.
 */
#include "daemon/service/Daemon.h"

#include <exception>
#include <shared_mutex>

#include "api/Utf.h"
#include "daemon/service/CoreApplication.h"
#include "daemon/service/NotificationIcon.h"
#include "daemon/service/RuntimeKeyboard.h"
#include "daemon/service/TwoLineToast.h"
#include "platform/Debug.h"

namespace MossfeatherDaemon {

namespace {

// Incremented at the end of the constructor and decremented in the destructor, so it counts
// Daemons whose constructor finished and whose destructor has not run, including one whose Create
// is unwinding.
std::atomic<int> aliveDaemons{0};

// Function-local static built on first use; every DaemonFactory adds to and raises this same list.
EventHandlers<>& ExitedHandlers() {
    static EventHandlers<> handlers;
    return handlers;
}

// Used only when the environment supplies no factory; built on first use and shared by every such
// Daemon.
mossfeather::FirmwareFactory& DefaultFirmwareFactory() {
    static mossfeather::FirmwareFactoryWindowsQmkApi factory;
    return factory;
}

// Fills the members left empty with the process's own.
DaemonEnvironment Resolve(DaemonEnvironment env) {
    // Instance is deferred into a lambda; the constructor calls it right after Resolve returns to
    // bind core_.
    if (!env.core) {
        env.core = []() -> mossfeather::MossfeatherWindows& {
            return mossfeather::MossfeatherWindows::Instance();
        };
    }
    if (!env.autoSwitchEnabled) {
        env.autoSwitchEnabled = &mossfeather::NotificationIcon::Instance().AutoSwitchEnabled;
    }
    if (!env.detectors) {
        env.detectors = &mossfeather::DetectorContext::Default();
    }
    if (!env.toaster) {
        env.toaster = &mossfeather::platform::DefaultToaster();
    }
    if (!env.strings) {
        env.strings = &mossfeather::platform::DefaultResourceStrings();
    }
    if (!env.firmwareFactory) {
        env.firmwareFactory = &DefaultFirmwareFactory();
    }
    return env;
}

}  // namespace

// --- Daemon ---

Daemon::Daemon(PassKey, DaemonEnvironment environment)
    : env_(Resolve(std::move(environment))), core_(env_.core()) {
    // Built after core_ is bound because it wraps that core; a control supplied by the environment
    // is used as is.
    if (!env_.control) {
        env_.control = std::make_shared<NativeKeyboardControl>(core_);
    }
    ++aliveDaemons;
}

std::shared_ptr<Daemon> Daemon::Create(DaemonEnvironment environment) {
    auto daemon = std::make_shared<Daemon>(PassKey{}, std::move(environment));
    // Stores through the environment's pointer, which by default is the tray icon's flag, so each
    // activation turns automatic switching back on for the whole process.
    daemon->env_.autoSwitchEnabled->store(true);
    daemon->core_.AddDeviceObserver(daemon.get());
    // Set right after AddDeviceObserver so the destructor unregisters exactly when registration
    // happened.
    daemon->registered_ = true;
    try {
        daemon->core_.StartWatching();
    } catch (...) {
        // Nothing may call an object that never reached its client.
        daemon->core_.RemoveDeviceObserver(daemon.get());
        daemon->registered_ = false;
        // Rethrowing releases the only shared_ptr, so the Daemon is destroyed during unwinding
        // with registered_ already false.
        throw;
    }
    return daemon;
}

Daemon::~Daemon() {
    if (registered_) {
        core_.RemoveDeviceObserver(this);
    }
    --aliveDaemons;
}

int Daemon::Alive() {
    return aliveDaemons.load();
}

template <class Work>
void Daemon::Notify(Work&& work) noexcept {
    // A handler may drop the client's last reference; this object then ends after the
    // notification, not inside it.
    const std::shared_ptr<Daemon> self = weak_from_this().lock();
    // Both catches only log; a throw escaping this noexcept function would terminate the process.
    try {
        work();
    } catch (const std::exception& e) {
        mossfeather::platform::DebugPrintf("Daemon notification failed: %s\n", e.what());
    } catch (...) {
        mossfeather::platform::DebugOutput("Daemon notification failed\n");
    }
}

std::vector<std::shared_ptr<IKeyboard>> Daemon::Keyboards() {
    // A client that has just started the daemon (or its device watch) sees the keyboards
    // that are plugged in, not an empty list while their handshakes run.
    core_.WaitForFirstLook();
    std::vector<std::shared_ptr<IKeyboard>> keyboards;
    // Held for the whole loop, so no native keyboard is destroyed while FromNative turns it into a
    // snapshot.
    std::shared_lock lock(core_.observerLock);
    for (mossfeather::Keyboard* keyboard : core_.GetKeyboards()) {
        keyboards.push_back(FromNative(*keyboard, env_.control));
    }
    return keyboards;
}

bool Daemon::IsFlashing() {
    return core_.IsFlashing();
}

MossfeatherDaemon::ResetFirmwareState Daemon::ResetFirmwareState() {
    // The three state getters cast the core's values directly, so the core's enumerations and the
    // API's must keep identical numeric values.
    return static_cast<MossfeatherDaemon::ResetFirmwareState>(core_.GetResetFirmwareState());
}

MossfeatherDaemon::RecoverDeviceState Daemon::RecoverDeviceState() {
    return static_cast<MossfeatherDaemon::RecoverDeviceState>(core_.GetRecoverDeviceState());
}

MossfeatherDaemon::FlashingState Daemon::FlashingState() {
    return static_cast<MossfeatherDaemon::FlashingState>(core_.GetFlashingState());
}

// Each event has a pair of overloads: adding returns a fresh token, and removing with that token
// erases the handler; an unknown token removes nothing.
EventToken Daemon::KeyboardConnected(TypedEventHandler<std::shared_ptr<IKeyboard>> h) {
    return keyboardConnected_.Add(std::move(h));
}
void Daemon::KeyboardConnected(EventToken token) {
    keyboardConnected_.Remove(token);
}
EventToken Daemon::KeyboardDisconnected(TypedEventHandler<std::shared_ptr<IKeyboard>> h) {
    return keyboardDisconnected_.Add(std::move(h));
}
void Daemon::KeyboardDisconnected(EventToken token) {
    keyboardDisconnected_.Remove(token);
}
EventToken Daemon::KeyboardVersionNewer(TypedEventHandler<std::u16string> h) {
    return keyboardVersionNewer_.Add(std::move(h));
}
void Daemon::KeyboardVersionNewer(EventToken token) {
    keyboardVersionNewer_.Remove(token);
}
EventToken Daemon::IsFlashingChanged(TypedEventHandler<bool> h) {
    return isFlashingChanged_.Add(std::move(h));
}
void Daemon::IsFlashingChanged(EventToken token) {
    isFlashingChanged_.Remove(token);
}
EventToken Daemon::ResetFirmwareStateChanged(
    TypedEventHandler<MossfeatherDaemon::ResetFirmwareState> h) {
    return resetFirmwareStateChanged_.Add(std::move(h));
}
void Daemon::ResetFirmwareStateChanged(EventToken token) {
    resetFirmwareStateChanged_.Remove(token);
}
EventToken Daemon::RecoverDeviceStateChanged(
    TypedEventHandler<MossfeatherDaemon::RecoverDeviceState> h) {
    return recoverDeviceStateChanged_.Add(std::move(h));
}
void Daemon::RecoverDeviceStateChanged(EventToken token) {
    recoverDeviceStateChanged_.Remove(token);
}
EventToken Daemon::FlashingStateChanged(TypedEventHandler<MossfeatherDaemon::FlashingState> h) {
    return flashingStateChanged_.Add(std::move(h));
}
void Daemon::FlashingStateChanged(EventToken token) {
    flashingStateChanged_.Remove(token);
}
EventToken Daemon::ReservedChanged(TypedEventHandler<bool> h) {
    return reservedChanged_.Add(std::move(h));
}
void Daemon::ReservedChanged(EventToken token) {
    reservedChanged_.Remove(token);
}

bool Daemon::BuildLumen() {
    try {
        // True when the factory built something. A std::exception becomes hresult_error(E_FAIL_)
        // carrying its text; any other throw passes through unchanged.
        return env_.firmwareFactory->Build().has_value();
    } catch (const std::exception& e) {
        throw hresult_error(E_FAIL_, e.what());
    }
}

bool Daemon::KnowsKeyboard(const std::u16string& keyboardId) {
    // Matched as UTF-8 against DeviceId, so the comparison is exact; ids that differ only in case
    // do not match.
    const std::string id = Utf16ToUtf8(keyboardId);
    // No keyboard is destroyed while its id is read.
    std::shared_lock lock(core_.observerLock);
    for (mossfeather::Keyboard* keyboard : core_.GetKeyboards()) {
        if (keyboard->DeviceId() == id) {
            return true;
        }
    }
    return false;
}

bool Daemon::UpdateDevice(const std::u16string& keyboardId, const std::u16string& configuration) {
    // An unknown id does not start the flow; the flow looks the keyboard up again by its
    // device id under the core's lock.
    return KnowsKeyboard(keyboardId) &&
           core_.Flash(Utf16ToUtf8(keyboardId), Utf16ToUtf8(configuration));
}

bool Daemon::ResetFirmware(const std::u16string& keyboardId, const std::u16string& request) {
    try {
        return KnowsKeyboard(keyboardId) &&
               core_.ResetFirmware(Utf16ToUtf8(keyboardId), Utf16ToUtf8(request));
    } catch (const mossfeather::FirmwareFlowError& e) {
        throw hresult_error(E_FAIL_, e.what());  // the reason reaches the client
    }
}

bool Daemon::RecoverDevice(const std::u16string& model) {
    try {
        // Takes a model name rather than a device id, so no KnowsKeyboard check precedes it.
        return core_.RecoverDevice(Utf16ToUtf8(model));
    } catch (const mossfeather::FirmwareFlowError& e) {
        throw hresult_error(E_FAIL_, e.what());
    }
}

std::u16string Daemon::SelectFile() {
    const std::string path = core_.SelectFile();
    // The chosen path is echoed to the debug output in UTF-8 before conversion.
    mossfeather::platform::DebugOutput(path);
    return Utf8ToUtf16(path);
}

void Daemon::SetCancelUpdate(bool cancel) {
    core_.CancelFlashing(cancel);
}

// --- notifications ---

void Daemon::OnKeyboardConnected(mossfeather::Keyboard& keyboard) {
    Notify([&] {
        // The snapshot is built inside Notify, so a failure while converting the keyboard is
        // logged instead of reaching the core.
        const std::shared_ptr<IKeyboard> snapshot = FromNative(keyboard, env_.control);
        keyboardConnected_.Raise(*this, snapshot);
    });
}

void Daemon::OnKeyboardVersionNewer(const std::string& name) {
    Notify([&] { keyboardVersionNewer_.Raise(*this, Utf8ToUtf16(name)); });
}

void Daemon::OnKeyboardDisconnected(mossfeather::Keyboard& keyboard) {
    Notify([&] {
        const std::shared_ptr<IKeyboard> snapshot = FromNative(keyboard, env_.control);
        keyboardDisconnected_.Raise(*this, snapshot);
    });
}

void Daemon::OnIsFlashingChanged() {
    // This and the other state events read the current value at raise time; the core's
    // notification carries no value.
    Notify([&] { isFlashingChanged_.Raise(*this, core_.IsFlashing()); });
}

void Daemon::OnResetFirmwareStateChanged() {
    Notify([&] { resetFirmwareStateChanged_.Raise(*this, ResetFirmwareState()); });
}

void Daemon::OnFlashingStateChanged() {
    Notify([&] { flashingStateChanged_.Raise(*this, FlashingState()); });
}

void Daemon::OnRecoverDeviceStateChanged() {
    Notify([&] { recoverDeviceStateChanged_.Raise(*this, RecoverDeviceState()); });
}

void Daemon::OnLayerMismatch(int layerType, mossfeather::Keyboard& keyboard) {
    Notify([&] {
        mossfeather::DetectorContext& detectors = *env_.detectors;
        // Asked in this order: Zoom, Google Meet, Skype, Teams.
        int running = 0;
        running += detectors.ZoomIsRunning() ? 1 : 0;
        running += detectors.GoogleMeetIsRunning() ? 1 : 0;
        running += detectors.SkypeIsRunning() ? 1 : 0;
        running += detectors.TeamsIsRunning() ? 1 : 0;

        const std::vector<std::string> names = {
            mossfeather::NotificationIcon::LayerTypeName(layerType), keyboard.Name()};
        // With switching off, only the mismatch toast is shown, whatever the meeting count.
        if (!env_.autoSwitchEnabled->load()) {
            mossfeather::ShowTwoLineToast(
                *env_.toaster, mossfeather::BuildTwoLineToast(*env_.strings, "MismatchedLayerTitle",
                                                              "MismatchedLayerMessage", names));
            return;
        }
        // Built before the meeting check, but shown only when zero or one meeting runs.
        const mossfeather::TwoLineToast toast = mossfeather::BuildTwoLineToast(
            *env_.strings, "AutoSwitchedLayerTitle", "AutoSwitchedLayerMessage", names);
        mossfeather::platform::DebugOutput("number of Meetings:\n");
        mossfeather::platform::DebugPrintf("%d\n", running);
        if (running > 1) {
            return;  // which meeting wins is unclear: neither toast nor switch
        }
        mossfeather::ShowTwoLineToast(*env_.toaster, toast);
        const auto& layers = keyboard.Layers();
        // The first layer whose type matches wins; for example, layer types 2, 5, 5 with layerType
        // 5 switch to index 1. If no layer matches, the toast has already been shown and nothing
        // switches.
        for (std::size_t index = 0; index < layers.size(); ++index) {
            if (layers[index]->type == layerType) {
                keyboard.SwitchLayer(static_cast<std::uint8_t>(index));
                return;
            }
        }
    });
}

// --- factory ---

DaemonFactory::DaemonFactory(DaemonEnvironment environment)
    : environment_(std::move(environment)) {}

std::shared_ptr<IDaemon> DaemonFactory::ActivateInstance() {
    // Each activation makes a new Daemon from a copy of this factory's environment; a failure to
    // start watching propagates to the activating client.
    return Daemon::Create(environment_);
}

EventToken DaemonFactory::Exited(ExitedHandler handler) {
    return ExitedHandlers().Add(std::move(handler));
}

void DaemonFactory::Exited(EventToken token) {
    ExitedHandlers().Remove(token);
}

void DaemonFactory::Quit() {
    // Exited handlers run first, while the process still serves; if no exit handler is set yet,
    // Exit stays pending until one is.
    ExitedHandlers().Raise();
    CoreApplication::Exit();
}

// --- activation server ---

GetActivationFactoryServer::GetActivationFactoryServer(DaemonEnvironment environment)
    : environment_(std::move(environment)) {}

std::shared_ptr<IDaemonFactory> GetActivationFactoryServer::GetActivationFactory(
    const std::u16string& classId) {
    // Exact comparison, code unit by code unit; any other id, including an empty one, throws
    // below.
    if (classId == kDaemonClassId) {
        return std::make_shared<DaemonFactory>(environment_);
    }
    throw hresult_error(CLASS_E_CLASSNOTAVAILABLE_, Utf16ToUtf8(classId));
}

}  // namespace MossfeatherDaemon
