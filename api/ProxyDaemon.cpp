/*
 * Implements IDaemon for a client on top of one daemon object on the bus, plus the KeyboardControl
 * that the returned snapshots use for live methods. Reads and actions become method calls through
 * the shared BusLink, and the slow actions pass true for its long-call flag. Events are kept
 * locally in one HandlerList per event. They are raised from a single signal match that decodes
 * the object's signals on arrival. Create must be used, because the match callback holds the
 * ProxyDaemon weakly and weak_from_this is empty until a shared_ptr owns it.
 */
#include "api/ProxyDaemon.h"

#include <sdbus-c++/sdbus-c++.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/BusErrors.h"
#include "api/DbusWire.h"
#include "api/Snapshot.h"
#include "api/Utf.h"

namespace MossfeatherDaemon::dbus::detail {

namespace {

// The live keyboard methods of the snapshots that one daemon process made.
class BusKeyboardControl final : public KeyboardControl {
public:
    // Opens a proxy on the keyboards path of the same bus owner as the daemon object. Every
    // snapshot made by one ProxyDaemon shares this control, so live methods reach the process that
    // produced the snapshot.
    BusKeyboardControl(std::shared_ptr<BusLink> link, const std::string& owner)
        : link_(std::move(link)),
          proxy_(sdbus::createProxy(link_->Connection(), owner, kKeyboardsPath)) {}
    ~BusKeyboardControl() override { proxy_.reset(); }

    // Each live method sends the device id as bytes, passes false for the long-call flag and
    // discards the reply.
    void SendDebugCommand(const std::string& deviceId) override {
        auto call = Method("SendDebugCommand");
        call << ToBytes(deviceId);
        link_->Call(*proxy_, call, false);
    }
    void SetLedActiveColor(const std::string& deviceId, std::int32_t layerType, std::int32_t x,
                           std::int32_t y, std::int32_t r, std::int32_t g,
                           std::int32_t b) override {
        auto call = Method("SetLedActiveColor");
        call << ToBytes(deviceId) << layerType << x << y << r << g << b;
        link_->Call(*proxy_, call, false);
    }
    void SetLed(const std::string& deviceId, std::int32_t x, std::int32_t y, std::int32_t r,
                std::int32_t g, std::int32_t b, std::int32_t animationType,
                std::int32_t animationData) override {
        auto call = Method("SetLed");
        call << ToBytes(deviceId) << x << y << r << g << b << animationType << animationData;
        link_->Call(*proxy_, call, false);
    }
    void SimulateKeyPress(const std::string& deviceId, std::int32_t layer, std::int32_t x,
                          std::int32_t y, const std::u16string& executablePath) override {
        auto call = Method("SimulateKeyPress");
        call << ToBytes(deviceId) << layer << x << y << ToUnits(executablePath);
        link_->Call(*proxy_, call, false);
    }
    void ResetToBootloader(const std::string& deviceId) override {
        auto call = Method("ResetToBootloader");
        call << ToBytes(deviceId);
        link_->Call(*proxy_, call, false);
    }

private:
    sdbus::MethodCall Method(const char* member) {
        return proxy_->createMethodCall(kKeyboardControlInterface, member);
    }

    std::shared_ptr<BusLink> link_;
    std::unique_ptr<sdbus::IProxy> proxy_;
};

class ProxyDaemon final : public IDaemon, public std::enable_shared_from_this<ProxyDaemon> {
public:
    // Listen runs only after the shared_ptr exists, since the match callback needs a weak
    // reference to this object.
    static std::shared_ptr<ProxyDaemon> Create(std::shared_ptr<BusLink> link,
                                               const std::string& owner, const std::string& path) {
        auto daemon = std::shared_ptr<ProxyDaemon>(new ProxyDaemon(std::move(link), owner, path));
        daemon->Listen();
        return daemon;
    }

    // The match is dropped first, so no further signal reaches OnSignal. Release is then built
    // from proxy_, which is why proxy_ is reset only afterwards. sdbus errors are swallowed so the
    // destructor does not throw.
    ~ProxyDaemon() override {
        try {
            match_.reset();
            link_->Post(*proxy_, proxy_->createMethodCall(kDaemonInterface, "Release"));
        } catch (const sdbus::Error&) {
        }
        proxy_.reset();
    }

    // Every snapshot gets the shared control_, so its live methods reach the same daemon process.
    std::vector<std::shared_ptr<IKeyboard>> Keyboards() override {
        auto reply = Call("Keyboards");
        std::vector<WireKeyboard> wire;
        reply >> wire;
        std::vector<std::shared_ptr<IKeyboard>> keyboards;
        for (const auto& keyboard : wire) {
            keyboards.push_back(FromWire(keyboard, control_));
        }
        return keyboards;
    }
    bool IsFlashing() override { return Read<bool>(Call("IsFlashing")); }
    // The int32 from the reply is cast straight to the enum, so a value the client does not know
    // passes through unchanged.
    MossfeatherDaemon::ResetFirmwareState ResetFirmwareState() override {
        return static_cast<MossfeatherDaemon::ResetFirmwareState>(
            Read<std::int32_t>(Call("ResetFirmwareState")));
    }
    MossfeatherDaemon::RecoverDeviceState RecoverDeviceState() override {
        return static_cast<MossfeatherDaemon::RecoverDeviceState>(
            Read<std::int32_t>(Call("RecoverDeviceState")));
    }
    MossfeatherDaemon::FlashingState FlashingState() override {
        return static_cast<MossfeatherDaemon::FlashingState>(
            Read<std::int32_t>(Call("FlashingState")));
    }

    // Adding or removing a handler is purely local. The match set up in Listen receives every
    // signal of the object whether or not any handler is attached.
    EventToken KeyboardConnected(TypedEventHandler<std::shared_ptr<IKeyboard>> h) override {
        return Add(connected_, std::move(h));
    }
    void KeyboardConnected(EventToken token) override { Remove(connected_, token); }
    EventToken KeyboardDisconnected(TypedEventHandler<std::shared_ptr<IKeyboard>> h) override {
        return Add(disconnected_, std::move(h));
    }
    void KeyboardDisconnected(EventToken token) override { Remove(disconnected_, token); }
    EventToken KeyboardVersionNewer(TypedEventHandler<std::u16string> h) override {
        return Add(versionNewer_, std::move(h));
    }
    void KeyboardVersionNewer(EventToken token) override { Remove(versionNewer_, token); }
    EventToken IsFlashingChanged(TypedEventHandler<bool> h) override {
        return Add(isFlashing_, std::move(h));
    }
    void IsFlashingChanged(EventToken token) override { Remove(isFlashing_, token); }
    EventToken ResetFirmwareStateChanged(
        TypedEventHandler<MossfeatherDaemon::ResetFirmwareState> h) override {
        return Add(resetState_, std::move(h));
    }
    void ResetFirmwareStateChanged(EventToken token) override { Remove(resetState_, token); }
    EventToken RecoverDeviceStateChanged(
        TypedEventHandler<MossfeatherDaemon::RecoverDeviceState> h) override {
        return Add(recoverState_, std::move(h));
    }
    void RecoverDeviceStateChanged(EventToken token) override { Remove(recoverState_, token); }
    EventToken FlashingStateChanged(
        TypedEventHandler<MossfeatherDaemon::FlashingState> h) override {
        return Add(flashingState_, std::move(h));
    }
    void FlashingStateChanged(EventToken token) override { Remove(flashingState_, token); }
    EventToken ReservedChanged(TypedEventHandler<bool> h) override {
        return Add(reserved_, std::move(h));
    }
    void ReservedChanged(EventToken token) override { Remove(reserved_, token); }

    // BuildLumen, UpdateDevice, ResetFirmware, RecoverDevice and SelectFile pass true as longCall.
    // The getters and SetCancelUpdate use the default false.
    bool BuildLumen() override { return Read<bool>(Call("BuildLumen", true)); }
    bool UpdateDevice(const std::u16string& keyboardId,
                      const std::u16string& configuration) override {
        auto call = Method("UpdateDevice");
        call << ToUnits(keyboardId) << ToUnits(configuration);
        return Read<bool>(link_->Call(*proxy_, call, true));
    }
    bool ResetFirmware(const std::u16string& keyboardId, const std::u16string& request) override {
        auto call = Method("ResetFirmware");
        call << ToUnits(keyboardId) << ToUnits(request);
        return Read<bool>(link_->Call(*proxy_, call, true));
    }
    bool RecoverDevice(const std::u16string& model) override {
        auto call = Method("RecoverDevice");
        call << ToUnits(model);
        return Read<bool>(link_->Call(*proxy_, call, true));
    }
    std::u16string SelectFile() override {
        return FromUnits(Read<Units>(Call("SelectFile", true)));
    }
    void SetCancelUpdate(bool cancel) override {
        auto call = Method("SetCancelUpdate");
        call << cancel;
        link_->Call(*proxy_, call, false);
    }

private:
    // The initializers use link_, not the moved-from link. That works because link_ is declared
    // before proxy_ and control_ and so is initialised first.
    ProxyDaemon(std::shared_ptr<BusLink> link, const std::string& owner, const std::string& path)
        : link_(std::move(link)),
          owner_(owner),
          path_(path),
          proxy_(sdbus::createProxy(link_->Connection(), owner, path)),
          control_(std::make_shared<BusKeyboardControl>(link_, owner)) {}

    // Matches on owner, path and interface. The callback skips delivery once the weak reference no
    // longer locks, for instance while the ProxyDaemon is being destroyed.
    void Listen() {
        std::weak_ptr<ProxyDaemon> weak = weak_from_this();
        match_ = link_->Connection().addMatch(SignalMatch(owner_, path_, kDaemonInterface),
                                              [weak](sdbus::Message& message) {
                                                  if (auto self = weak.lock()) {
                                                      self->OnSignal(message);
                                                  }
                                              });
    }

    void OnSignal(sdbus::Message& message) {
        // deliveryMutex_ is held for the whole raise, which lets Remove wait out a delivery
        // already in progress.
        std::lock_guard delivering(deliveryMutex_);
        const std::string member = message.getMemberName();
        try {
            // Dispatches on the member name, and names not listed here are ignored. A payload that
            // fails to decode is reported and dropped instead of being thrown back into the bus
            // callback.
            if (member == "KeyboardConnected" || member == "KeyboardDisconnected") {
                WireKeyboard wire;
                message >> wire;
                std::shared_ptr<IKeyboard> keyboard = FromWire(wire, control_);
                (member == "KeyboardConnected" ? connected_ : disconnected_).Raise(*this, keyboard);
            } else if (member == "KeyboardVersionNewer") {
                Units text;
                message >> text;
                versionNewer_.Raise(*this, FromUnits(text));
            } else if (member == "IsFlashingChanged" || member == "ReservedChanged") {
                bool value = false;
                message >> value;
                (member == "IsFlashingChanged" ? isFlashing_ : reserved_).Raise(*this, value);
            } else if (member == "ResetFirmwareStateChanged") {
                resetState_.Raise(*this, static_cast<MossfeatherDaemon::ResetFirmwareState>(
                                             Read<std::int32_t>(message)));
            } else if (member == "RecoverDeviceStateChanged") {
                recoverState_.Raise(*this, static_cast<MossfeatherDaemon::RecoverDeviceState>(
                                               Read<std::int32_t>(message)));
            } else if (member == "FlashingStateChanged") {
                flashingState_.Raise(*this, static_cast<MossfeatherDaemon::FlashingState>(
                                                Read<std::int32_t>(message)));
            }
        } catch (const sdbus::Error& e) {
            ReportBusError("MossfeatherDaemon proxy: malformed %s: %s", member.c_str(),
                           e.getMessage().c_str());
        }
    }

    template <class List, class Handler>
    EventToken Add(List& list, Handler handler) {
        // The same counter serves all eight lists, so one object never hands out the same token
        // for two handlers.
        const EventToken token = nextToken++;
        list.Add(token, std::move(handler));
        return token;
    }

    // Off the loop thread, locking and then releasing deliveryMutex_ waits for any raise in
    // progress to finish before Remove returns. On the loop thread the lock is skipped, because
    // OnSignal may already hold this non-recursive mutex there, and locking again would deadlock a
    // handler that removes itself.
    template <class List>
    void Remove(List& list, EventToken token) {
        list.Remove(token);
        if (!link_->OnLoopThread()) {
            std::lock_guard waitForDelivery(deliveryMutex_);
        }
    }

    sdbus::MethodCall Method(const char* member) {
        return proxy_->createMethodCall(kDaemonInterface, member);
    }
    // longCall defaults to false. Among the Call uses, only BuildLumen and SelectFile pass true.
    sdbus::MethodReply Call(const char* member, bool longCall = false) {
        return link_->Call(*proxy_, Method(member), longCall);
    }
    // Works for both replies and signal messages. The value is initialised first, so a bool starts
    // out false and an int32 at 0.
    template <class T, class M>
    static T Read(M&& message) {
        T value{};
        message >> value;
        return value;
    }

    std::shared_ptr<BusLink> link_;
    const std::string owner_;
    const std::string path_;
    std::unique_ptr<sdbus::IProxy> proxy_;
    std::shared_ptr<BusKeyboardControl> control_;
    // Held in an optional so the destructor can drop the match explicitly before it posts Release
    // and resets proxy_.
    std::optional<sdbus::Slot> match_;
    // Held by OnSignal during each raise and briefly by Remove, so that a removal off the loop
    // thread waits for a delivery in progress.
    std::mutex deliveryMutex_;

    // One list per event, each filled by its Add overload and raised only by OnSignal.
    HandlerList<TypedEventHandler<std::shared_ptr<IKeyboard>>> connected_;
    HandlerList<TypedEventHandler<std::shared_ptr<IKeyboard>>> disconnected_;
    HandlerList<TypedEventHandler<std::u16string>> versionNewer_;
    HandlerList<TypedEventHandler<bool>> isFlashing_;
    HandlerList<TypedEventHandler<MossfeatherDaemon::ResetFirmwareState>> resetState_;
    HandlerList<TypedEventHandler<MossfeatherDaemon::RecoverDeviceState>> recoverState_;
    HandlerList<TypedEventHandler<MossfeatherDaemon::FlashingState>> flashingState_;
    HandlerList<TypedEventHandler<bool>> reserved_;
};

}  // namespace

// Hands out the proxy as an IDaemon. Create has already called Listen, so signals for path arrive
// from the moment this returns.
std::shared_ptr<IDaemon> CreateProxyDaemon(std::shared_ptr<BusLink> link, const std::string& owner,
                                           const std::string& path) {
    return ProxyDaemon::Create(std::move(link), owner, path);
}

}  // namespace MossfeatherDaemon::dbus::detail
