#pragma once

// The daemon's API as its clients see it. Two implementations stand behind these
// interfaces: the daemon's own objects (in process, used by unit tests of the clients)
// and the D-Bus proxy that the bridge and the command-line tool use.
//
// Strings at this boundary are UTF-16 (std::u16string), so an application path keeps
// its 128 units with their U+0000 padding. Failures are thrown as hresult_error.

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace MossfeatherDaemon {

// --- errors --------------------------------------------------------------------------

inline constexpr std::int32_t E_FAIL_ = static_cast<std::int32_t>(0x80004005);
inline constexpr std::int32_t E_INVALIDARG_ = static_cast<std::int32_t>(0x80070057);
inline constexpr std::int32_t CLASS_E_CLASSNOTAVAILABLE_ = static_cast<std::int32_t>(0x80040111);
inline constexpr std::int32_t RPC_E_DISCONNECTED_ = static_cast<std::int32_t>(0x80010108);
inline constexpr std::int32_t RPC_S_SERVER_UNAVAILABLE_ = static_cast<std::int32_t>(0x800706BA);
inline constexpr std::int32_t JSCRIPT_E_CANTEXECUTE_ = static_cast<std::int32_t>(0x89020001);
// A live call for a keyboard that is not connected (it left after its snapshot was made).
inline constexpr std::int32_t ERROR_DEVICE_NOT_CONNECTED_ = static_cast<std::int32_t>(0x8007048F);

// A failed API call: its result code and a message (UTF-8) for people.
class hresult_error : public std::runtime_error {
public:
    hresult_error(std::int32_t code, const std::string& message)
        : std::runtime_error(message), code_(code) {}
    std::int32_t code() const noexcept { return code_; }
    std::string message() const { return what(); }

private:
    std::int32_t code_;
};

// --- values --------------------------------------------------------------------------

// The progress numbers of the three firmware flows.
enum class FlashingState : std::int32_t {};
enum class ResetFirmwareState : std::int32_t {};
enum class RecoverDeviceState : std::int32_t {};

struct Color {
    std::uint8_t A = 0, R = 0, G = 0, B = 0;
    friend bool operator==(const Color&, const Color&) = default;
};

struct Size {
    float Width = 0, Height = 0;
    friend bool operator==(const Size&, const Size&) = default;
};

using EventToken = std::int64_t;

class IDaemon;
class IKeyboard;

template <class Args>
using TypedEventHandler = std::function<void(IDaemon& sender, const Args& args)>;
using ExitedHandler = std::function<void()>;
using StoppedHandler = std::function<void()>;

// --- snapshot interfaces (read-only properties; the vectors are the snapshot's own) -----

class IMossfeatherIcon {
public:
    virtual ~IMossfeatherIcon() = default;
    virtual std::int32_t Type() const = 0;
    virtual std::uint64_t Id() const = 0;
};

class IKeyAction {
public:
    virtual ~IKeyAction() = default;
    virtual std::int32_t Type() const = 0;
    virtual std::vector<std::uint32_t>& Macros() = 0;
};

class IKey {
public:
    virtual ~IKey() = default;
    virtual MossfeatherDaemon::Size Size() const = 0;
    virtual std::shared_ptr<IMossfeatherIcon> Icon() const = 0;  // null: no icon
    virtual std::int32_t Orientation() const = 0;
    virtual std::shared_ptr<IKeyAction> Action() const = 0;
    virtual Color InactiveColor() const = 0;
    virtual Color ActiveColor() const = 0;
};

// One row of a layer's key grid: one entry per cell, null where the cell holds no key.
using KeyRow = std::vector<std::shared_ptr<IKey>>;

class ILayer {
public:
    virtual ~ILayer() = default;
    virtual std::int32_t Type() const = 0;
    virtual std::vector<KeyRow>& Keys() = 0;
};

class IKeyboard {
public:
    virtual ~IKeyboard() = default;
    virtual std::u16string Id() const = 0;
    virtual std::u16string Name() const = 0;
    virtual std::int32_t Model() const = 0;
    virtual std::int32_t FirmwareVersion() const = 0;
    virtual std::vector<std::shared_ptr<ILayer>>& Layers() = 0;
    virtual std::vector<std::u16string>& AppPaths() = 0;

    // Live methods: they act on the connected keyboard with this snapshot's device id, and
    // do nothing (successfully) when none is connected.
    virtual void SendDebugCommand() = 0;
    virtual void SetLedActiveColor(std::int32_t layerType, std::int32_t x, std::int32_t y,
                                   std::int32_t r, std::int32_t g, std::int32_t b) = 0;
    // Throws hresult_error(E_INVALIDARG_) for an animation type outside 0..6.
    virtual void SetLed(std::int32_t x, std::int32_t y, std::int32_t r, std::int32_t g,
                        std::int32_t b, std::int32_t animationType, std::int32_t animationData) = 0;
    virtual void SimulateKeyPress(std::int32_t layer, std::int32_t x, std::int32_t y,
                                  const std::u16string& executablePath) = 0;
    virtual void ResetToBootloader() = 0;
};

// --- the daemon ------------------------------------------------------------------------

class IDaemon {
public:
    virtual ~IDaemon() = default;

    // New snapshots, one per connected keyboard, on every call.
    virtual std::vector<std::shared_ptr<IKeyboard>> Keyboards() = 0;
    virtual bool IsFlashing() = 0;
    virtual MossfeatherDaemon::ResetFirmwareState ResetFirmwareState() = 0;
    virtual MossfeatherDaemon::RecoverDeviceState RecoverDeviceState() = 0;
    virtual MossfeatherDaemon::FlashingState FlashingState() = 0;

    // Events: each add returns a token that its remove takes.
    virtual EventToken KeyboardConnected(TypedEventHandler<std::shared_ptr<IKeyboard>> h) = 0;
    virtual void KeyboardConnected(EventToken token) = 0;
    virtual EventToken KeyboardDisconnected(TypedEventHandler<std::shared_ptr<IKeyboard>> h) = 0;
    virtual void KeyboardDisconnected(EventToken token) = 0;
    virtual EventToken KeyboardVersionNewer(TypedEventHandler<std::u16string> h) = 0;
    virtual void KeyboardVersionNewer(EventToken token) = 0;
    virtual EventToken IsFlashingChanged(TypedEventHandler<bool> h) = 0;
    virtual void IsFlashingChanged(EventToken token) = 0;
    virtual EventToken ResetFirmwareStateChanged(
        TypedEventHandler<MossfeatherDaemon::ResetFirmwareState> h) = 0;
    virtual void ResetFirmwareStateChanged(EventToken token) = 0;
    virtual EventToken RecoverDeviceStateChanged(
        TypedEventHandler<MossfeatherDaemon::RecoverDeviceState> h) = 0;
    virtual void RecoverDeviceStateChanged(EventToken token) = 0;
    virtual EventToken FlashingStateChanged(
        TypedEventHandler<MossfeatherDaemon::FlashingState> h) = 0;
    virtual void FlashingStateChanged(EventToken token) = 0;
    virtual EventToken ReservedChanged(TypedEventHandler<bool> h) = 0;
    virtual void ReservedChanged(EventToken token) = 0;

    // Firmware operations: they block until the daemon's flow has ended.
    virtual bool BuildLumen() = 0;
    virtual bool UpdateDevice(const std::u16string& keyboardId,
                              const std::u16string& configuration) = 0;
    virtual bool ResetFirmware(const std::u16string& keyboardId, const std::u16string& request) = 0;
    virtual bool RecoverDevice(const std::u16string& model) = 0;
    virtual std::u16string SelectFile() = 0;
    virtual void SetCancelUpdate(bool cancel) = 0;
};

class IDaemonStatics {
public:
    virtual ~IDaemonStatics() = default;
    virtual EventToken Exited(ExitedHandler handler) = 0;
    virtual void Exited(EventToken token) = 0;
    virtual void Quit() = 0;
    // Raised by a daemon process that ends on SIGTERM or SIGINT, before it gives its bus
    // name up: it was stopped on purpose, so clients do not start it again by themselves.
    // A daemon that cannot be stopped so (in process) never raises it.
    virtual EventToken Stopped(StoppedHandler) { return 0; }
    virtual void Stopped(EventToken) {}
};

class IActivationFactory {
public:
    virtual ~IActivationFactory() = default;
    virtual std::shared_ptr<IDaemon> ActivateInstance() = 0;
};

// What the daemon hands out for its class: the factory with the statics.
class IDaemonFactory : public IActivationFactory, public IDaemonStatics {};

// Gets the factory of a daemon process that has just taken over the daemon's class.
using DaemonStartedHandler = std::function<void(std::shared_ptr<IDaemonFactory> factory)>;
// Told that the daemon process serving the class has gone (its Exited event, if it raised
// one, came first).
using DaemonLostHandler = std::function<void()>;

// Where a client gets class factories from (the activation server).
class IActivationRuntime {
public:
    virtual ~IActivationRuntime() = default;
    // The factory of classId; throws hresult_error(CLASS_E_CLASSNOTAVAILABLE_) whose
    // message is the requested id for anything but the daemon's class, and
    // hresult_error(RPC_S_SERVER_UNAVAILABLE_) when the daemon cannot be reached.
    virtual std::shared_ptr<IDaemonFactory> GetActivationFactory(const std::u16string& classId) = 0;

    // Restarts: the handler runs each time a daemon process starts serving the class after
    // the subscription (someone's activation started it after the last one ended), with that
    // process's factory. Its activations reach that process alone and never start another.
    // A runtime whose daemon cannot be replaced (in process) never calls it.
    virtual EventToken DaemonStarted(DaemonStartedHandler) { return 0; }
    virtual void DaemonStarted(EventToken) {}
    // Ends: the handler runs each time the process serving the class goes away, however it
    // ended. A runtime whose daemon cannot end on its own (in process) never calls it.
    virtual EventToken DaemonLost(DaemonLostHandler) { return 0; }
    virtual void DaemonLost(EventToken) {}
};

inline constexpr char16_t kDaemonClassId[] = u"MossfeatherDaemon.Daemon";

// Activates a new Daemon by class name.
inline std::shared_ptr<IDaemon> ActivateDaemon(IActivationRuntime& runtime) {
    return runtime.GetActivationFactory(kDaemonClassId)->ActivateInstance();
}

}  // namespace MossfeatherDaemon
