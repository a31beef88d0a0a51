#include "api/DaemonBusProxy.h"

#include <sdbus-c++/sdbus-c++.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "api/DbusWire.h"
#include "api/Snapshot.h"
#include "api/Utf.h"

namespace MossfeatherDaemon::dbus {

namespace {

// sd-bus reads an all-ones timeout as "none".
constexpr std::uint64_t kNoTimeout = UINT64_MAX;

// The connection, the thread that runs its event loop, and the calls.
class BusLink final {
public:
    BusLink(std::unique_ptr<sdbus::IConnection> connection, const ProxyOptions& options)
        : connection_(std::move(connection)) {
        if (options.callTimeout) {
            connection_->setMethodCallTimeout(
                static_cast<std::uint64_t>(options.callTimeout->count()));
        }
        loop_ = std::thread([this] { RunLoop(); });
        loopId_ = loop_.get_id();
    }

    ~BusLink() {
        connection_->leaveEventLoop();
        if (!OnLoopThread()) {
            loop_.join();
            return;
        }
        // The last reference went inside a handler: the loop ends once it returns, on a
        // thread that then closes the connection.
        std::thread([loop = std::move(loop_), connection = std::move(connection_)]() mutable {
            loop.join();
            connection.reset();
        }).detach();
    }

    BusLink(const BusLink&) = delete;
    BusLink& operator=(const BusLink&) = delete;

    sdbus::IConnection& Connection() { return *connection_; }
    bool OnLoopThread() const { return std::this_thread::get_id() == loopId_; }

    // Sends call and waits for its reply. Off the loop thread the reply comes back through
    // the loop, so calls from several threads do not hold the connection while they wait.
    sdbus::MethodReply Call(sdbus::IProxy& proxy, const sdbus::MethodCall& call, bool longCall) {
        const std::uint64_t timeout = longCall ? kNoTimeout : 0;
        try {
            if (OnLoopThread()) {
                return proxy.callMethod(call, timeout);
            }
            auto waiter = std::make_shared<Waiter>();
            {
                std::lock_guard lock(mutex_);
                if (closed_) {
                    throw hresult_error(RPC_S_SERVER_UNAVAILABLE_,
                                        "The connection to the session bus is closed");
                }
                waiters_.insert(waiter);
            }
            struct Forget {
                BusLink& link;
                std::shared_ptr<Waiter>& waiter;
                ~Forget() {
                    std::lock_guard lock(link.mutex_);
                    link.waiters_.erase(waiter);
                }
            } forget{*this, waiter};
            proxy.callMethod(
                call,
                [waiter](sdbus::MethodReply& reply, const sdbus::Error* error) {
                    std::lock_guard lock(waiter->mutex);
                    if (error) {
                        waiter->error = *error;
                    } else {
                        waiter->reply = reply;
                    }
                    waiter->done = true;
                    waiter->ready.notify_all();
                },
                timeout);
            std::unique_lock lock(waiter->mutex);
            waiter->ready.wait(lock, [&] { return waiter->done; });
            if (waiter->error) {
                throw *waiter->error;
            }
            return std::move(*waiter->reply);
        } catch (const sdbus::Error& e) {
            throw FromBusError(e);
        }
    }

    // Sends call without waiting for (or asking for) a reply.
    void Post(sdbus::IProxy& proxy, sdbus::MethodCall call) {
        try {
            call.dontExpectReply();
            proxy.callMethod(call);
        } catch (const sdbus::Error&) {
            // The daemon or the bus is gone: nothing is left to release.
        }
    }

private:
    struct Waiter {
        std::mutex mutex;
        std::condition_variable ready;
        bool done = false;
        std::optional<sdbus::MethodReply> reply;
        std::optional<sdbus::Error> error;
    };

    void RunLoop() {
        std::string why = "The connection to the session bus is closed";
        try {
            connection_->enterEventLoop();
        } catch (const sdbus::Error& e) {
            why = "The connection to the session bus was lost: " + e.getMessage();
        }
        // Nothing answers the calls still waiting.
        std::lock_guard lock(mutex_);
        closed_ = true;
        for (const auto& waiter : waiters_) {
            std::lock_guard wait(waiter->mutex);
            if (!waiter->done) {
                waiter->error = sdbus::Error(ErrorNameOf(RPC_S_SERVER_UNAVAILABLE_), why);
                waiter->done = true;
                waiter->ready.notify_all();
            }
        }
    }

    std::unique_ptr<sdbus::IConnection> connection_;
    std::thread loop_;
    std::thread::id loopId_;
    std::mutex mutex_;
    bool closed_ = false;
    std::set<std::shared_ptr<Waiter>> waiters_;
};

// Handlers of one event by token; delivery copies the list and calls outside the lock.
template <class Handler>
class HandlerList {
public:
    void Add(EventToken token, Handler handler) {
        std::lock_guard lock(mutex_);
        handlers_.emplace_back(token, std::move(handler));
    }
    void Remove(EventToken token) {
        std::lock_guard lock(mutex_);
        std::erase_if(handlers_, [&](const auto& entry) { return entry.first == token; });
    }
    bool Has(EventToken token) {
        std::lock_guard lock(mutex_);
        for (const auto& entry : handlers_) {
            if (entry.first == token) {
                return true;
            }
        }
        return false;
    }
    bool Empty() {
        std::lock_guard lock(mutex_);
        return handlers_.empty();
    }
    template <class... Args>
    void Raise(Args&&... args) {
        std::vector<std::pair<EventToken, Handler>> copy;
        {
            std::lock_guard lock(mutex_);
            copy = handlers_;
        }
        for (const auto& [token, handler] : copy) {
            if (!Has(token)) {
                continue;  // removed by an earlier handler of this delivery
            }
            try {
                handler(args...);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "MossfeatherDaemon proxy: event handler failed: %s\n",
                             e.what());
            }
        }
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<EventToken, Handler>> handlers_;
};

std::atomic<EventToken> nextToken{1};

std::string SignalMatch(const std::string& sender, const std::string& path, const char* interface) {
    return "type='signal',sender='" + sender + "',path='" + path + "',interface='" + interface +
           "'";
}

// The handlers of one signal, matched on the bus from the first handler on. Deliveries run
// one at a time; a removal off the loop thread waits for one in progress, so a removed
// handler is not called afterwards.
template <class Handler>
class SignalHandlers {
public:
    // The first handler adds the match for rule, whose messages go to onSignal.
    EventToken Add(Handler handler, sdbus::IConnection& connection, const std::string& rule,
                   std::function<void(sdbus::Message&)> onSignal) {
        const EventToken token = nextToken++;
        handlers_.Add(token, std::move(handler));
        std::lock_guard lock(matchMutex_);
        if (!match_) {
            match_ = connection.addMatch(rule, std::move(onSignal));
        }
        return token;
    }
    void Remove(EventToken token, const BusLink& link) {
        handlers_.Remove(token);
        if (!link.OnLoopThread()) {
            std::lock_guard waitForDelivery(deliveryMutex_);
        }
    }
    template <class... Args>
    void Raise(Args&&... args) {
        std::lock_guard delivering(deliveryMutex_);
        handlers_.Raise(std::forward<Args>(args)...);
    }
    // Drops the match; called before the bus link goes.
    void Unmatch() {
        std::lock_guard lock(matchMutex_);
        match_.reset();
    }

private:
    HandlerList<Handler> handlers_;
    std::mutex matchMutex_;
    std::optional<sdbus::Slot> match_;
    std::mutex deliveryMutex_;
};

// The live keyboard methods of the snapshots that one daemon process made.
class BusKeyboardControl final : public KeyboardControl {
public:
    BusKeyboardControl(std::shared_ptr<BusLink> link, const std::string& owner)
        : link_(std::move(link)),
          proxy_(sdbus::createProxy(link_->Connection(), owner, kKeyboardsPath)) {}
    ~BusKeyboardControl() override { proxy_.reset(); }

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
    static std::shared_ptr<ProxyDaemon> Create(std::shared_ptr<BusLink> link,
                                               const std::string& owner, const std::string& path) {
        auto daemon = std::shared_ptr<ProxyDaemon>(new ProxyDaemon(std::move(link), owner, path));
        daemon->Listen();
        return daemon;
    }

    ~ProxyDaemon() override {
        try {
            match_.reset();
            link_->Post(*proxy_, proxy_->createMethodCall(kDaemonInterface, "Release"));
        } catch (const sdbus::Error&) {
        }
        proxy_.reset();
    }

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
    ProxyDaemon(std::shared_ptr<BusLink> link, const std::string& owner, const std::string& path)
        : link_(std::move(link)),
          owner_(owner),
          path_(path),
          proxy_(sdbus::createProxy(link_->Connection(), owner, path)),
          control_(std::make_shared<BusKeyboardControl>(link_, owner)) {}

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
        std::lock_guard delivering(deliveryMutex_);
        const std::string member = message.getMemberName();
        try {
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
            std::fprintf(stderr, "MossfeatherDaemon proxy: malformed %s: %s\n", member.c_str(),
                         e.getMessage().c_str());
        }
    }

    template <class List, class Handler>
    EventToken Add(List& list, Handler handler) {
        const EventToken token = nextToken++;
        list.Add(token, std::move(handler));
        return token;
    }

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
    sdbus::MethodReply Call(const char* member, bool longCall = false) {
        return link_->Call(*proxy_, Method(member), longCall);
    }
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
    std::optional<sdbus::Slot> match_;
    std::mutex deliveryMutex_;

    HandlerList<TypedEventHandler<std::shared_ptr<IKeyboard>>> connected_;
    HandlerList<TypedEventHandler<std::shared_ptr<IKeyboard>>> disconnected_;
    HandlerList<TypedEventHandler<std::u16string>> versionNewer_;
    HandlerList<TypedEventHandler<bool>> isFlashing_;
    HandlerList<TypedEventHandler<MossfeatherDaemon::ResetFirmwareState>> resetState_;
    HandlerList<TypedEventHandler<MossfeatherDaemon::RecoverDeviceState>> recoverState_;
    HandlerList<TypedEventHandler<MossfeatherDaemon::FlashingState>> flashingState_;
    HandlerList<TypedEventHandler<bool>> reserved_;
};

// The class factory with the statics, of the daemon process that answered the lookup.
// Activations go to the bus name (which starts a daemon when none runs), or to owner alone
// when activateByName is false.
class ProxyFactory final : public IDaemonFactory,
                           public std::enable_shared_from_this<ProxyFactory> {
public:
    ProxyFactory(std::shared_ptr<BusLink> link, std::u16string classId, const std::string& owner,
                 bool activateByName = true)
        : link_(std::move(link)),
          classId_(std::move(classId)),
          owner_(owner),
          activation_(sdbus::createProxy(link_->Connection(), activateByName ? kBusName : owner,
                                         kActivationPath)),
          statics_(sdbus::createProxy(link_->Connection(), owner, kActivationPath)) {}

    ~ProxyFactory() override {
        exited_.Unmatch();
        statics_.reset();
        activation_.reset();
    }

    std::shared_ptr<IDaemon> ActivateInstance() override {
        auto call = activation_->createMethodCall(kActivationInterface, "ActivateInstance");
        call << ToUnits(classId_);
        auto reply = link_->Call(*activation_, call, false);
        sdbus::ObjectPath path;
        reply >> path;
        return ProxyDaemon::Create(link_, reply.getSender(), path);
    }

    EventToken Exited(ExitedHandler handler) override {
        std::weak_ptr<ProxyFactory> weak = weak_from_this();
        return exited_.Add(
            std::move(handler), link_->Connection(),
            SignalMatch(owner_, kActivationPath, kStaticsInterface) + ",member='Exited'",
            [weak](sdbus::Message&) {
                if (auto self = weak.lock()) {
                    self->exited_.Raise();
                }
            });
    }

    void Exited(EventToken token) override { exited_.Remove(token, *link_); }

    void Quit() override {
        link_->Call(*statics_, statics_->createMethodCall(kStaticsInterface, "Quit"), false);
    }

private:
    std::shared_ptr<BusLink> link_;
    const std::u16string classId_;
    const std::string owner_;
    std::unique_ptr<sdbus::IProxy> activation_;  // by the bus name: may start the daemon
    std::unique_ptr<sdbus::IProxy> statics_;     // the process that answered
    SignalHandlers<ExitedHandler> exited_;
};

class ProxyRuntime final : public IActivationRuntime,
                           public std::enable_shared_from_this<ProxyRuntime> {
public:
    explicit ProxyRuntime(std::shared_ptr<BusLink> link)
        : link_(std::move(link)),
          activation_(sdbus::createProxy(link_->Connection(), kBusName, kActivationPath)) {}
    ~ProxyRuntime() override {
        started_.Unmatch();
        activation_.reset();
    }

    std::shared_ptr<IDaemonFactory> GetActivationFactory(const std::u16string& classId) override {
        auto call = activation_->createMethodCall(kActivationInterface, "GetActivationFactory");
        call << ToUnits(classId);
        const auto reply = link_->Call(*activation_, call, false);
        return std::make_shared<ProxyFactory>(link_, classId, reply.getSender());
    }

    EventToken DaemonStarted(DaemonStartedHandler handler) override {
        std::weak_ptr<ProxyRuntime> weak = weak_from_this();
        return started_.Add(
            std::move(handler), link_->Connection(),
            std::string("type='signal',sender='org.freedesktop.DBus',"
                        "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='") +
                kBusName + "'",
            [weak](sdbus::Message& message) {
                if (auto self = weak.lock()) {
                    self->OnNameOwnerChanged(message);
                }
            });
    }

    void DaemonStarted(EventToken token) override { started_.Remove(token, *link_); }

private:
    void OnNameOwnerChanged(sdbus::Message& message) {
        std::string name, oldOwner, newOwner;
        try {
            message >> name >> oldOwner >> newOwner;
        } catch (const sdbus::Error&) {
            return;
        }
        if (name != kBusName || newOwner.empty()) {
            return;  // the name was let go: calls fail until someone starts a daemon again
        }
        // Only that process gets the factory, so a daemon that has died again meanwhile is
        // not started anew by its activations.
        started_.Raise(std::make_shared<ProxyFactory>(link_, kDaemonClassId, newOwner, false));
    }

    std::shared_ptr<BusLink> link_;
    std::unique_ptr<sdbus::IProxy> activation_;
    SignalHandlers<DaemonStartedHandler> started_;
};

std::shared_ptr<IActivationRuntime> Connect(
    const std::function<std::unique_ptr<sdbus::IConnection>()>& open, const ProxyOptions& options) {
    std::unique_ptr<sdbus::IConnection> connection;
    try {
        connection = open();
    } catch (const sdbus::Error& e) {
        throw hresult_error(RPC_S_SERVER_UNAVAILABLE_,
                            "No session bus to reach the daemon on: " + e.getMessage());
    }
    return std::make_shared<ProxyRuntime>(
        std::make_shared<BusLink>(std::move(connection), options));
}

}  // namespace

std::shared_ptr<IActivationRuntime> ConnectSessionBus(ProxyOptions options) {
    return Connect([] { return sdbus::createSessionBusConnection(); }, options);
}

std::shared_ptr<IActivationRuntime> ConnectBus(const std::string& address, ProxyOptions options) {
    return Connect([&] { return sdbus::createSessionBusConnectionWithAddress(address); }, options);
}

}  // namespace MossfeatherDaemon::dbus
