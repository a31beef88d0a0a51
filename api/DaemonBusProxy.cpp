/*
 * Connects a client to the daemon over D-Bus and turns the bus's activation objects into the API's
 * runtime and factory interfaces. Connect opens a connection and wraps it in a BusLink, whose loop
 * thread serves every proxy made here. ProxyRuntime asks the bus name for a factory, and the
 * reply's sender becomes the owner that the ProxyFactory's statics and signal matches target.
 * DaemonStarted and DaemonLost both watch the bus's NameOwnerChanged signal for the daemon's name.
 * A start hands out a factory bound to the new owner that never activates by name. Signal
 * callbacks hold weak references, so a destroyed runtime or factory gets no deliveries.
 */
#include "api/DaemonBusProxy.h"

#include <sdbus-c++/sdbus-c++.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "api/BusLink.h"
#include "api/DbusWire.h"
#include "api/ProxyDaemon.h"
#include "api/Snapshot.h"
#include "api/Utf.h"

namespace MossfeatherDaemon::dbus {

namespace {

using detail::BusLink;
using detail::SignalHandlers;
using detail::SignalMatch;

// The class factory with the statics, of the daemon process that answered the lookup.
// Activations go to the bus name (which starts a daemon when none runs), or to owner alone
// when activateByName is false.
class ProxyFactory final : public IDaemonFactory,
                           public std::enable_shared_from_this<ProxyFactory> {
public:
    // activation_ targets the well-known name, so the bus can start a daemon, or only the
    // answering owner when activateByName is false. statics_ always targets owner, so Quit reaches
    // the process that answered the lookup.
    ProxyFactory(std::shared_ptr<BusLink> link, std::u16string classId, const std::string& owner,
                 bool activateByName = true)
        : link_(std::move(link)),
          classId_(std::move(classId)),
          owner_(owner),
          activateByName_(activateByName),
          activation_(sdbus::createProxy(link_->Connection(), activateByName ? kBusName : owner,
                                         kActivationPath)),
          statics_(sdbus::createProxy(link_->Connection(), owner, kActivationPath)) {}

    // The matches are dropped first, so the connection stops routing Exited and Stopped to this
    // object before its proxies are released.
    ~ProxyFactory() override {
        exited_.Unmatch();
        stopped_.Unmatch();
        statics_.reset();
        activation_.reset();
    }

    std::shared_ptr<IDaemon> ActivateInstance() override {
        auto call = activation_->createMethodCall(kActivationInterface, "ActivateInstance");
        call << ToUnits(classId_);
        // A call by name may wait for the bus to start a daemon, so it gets the activation bound.
        // A call to the owner uses the connection's own call timeout.
        auto reply = activateByName_ ? link_->CallActivating(*activation_, call)
                                     : link_->Call(*activation_, call, false);
        sdbus::ObjectPath path;
        reply >> path;
        // The reply's sender is the unique name of the process that made the instance, so the
        // daemon proxy talks to that process even if the well-known name changes hands.
        return detail::CreateProxyDaemon(link_, reply.getSender(), path);
    }

    EventToken Exited(ExitedHandler handler) override {
        std::weak_ptr<ProxyFactory> weak = weak_from_this();
        return exited_.Add(
            std::move(handler), link_->Connection(),
            SignalMatch(owner_, kActivationPath, kStaticsInterface) + ",member='Exited'",
            [weak](sdbus::Message&) {
                // The match can outlive the factory's last owning reference. When the lock fails,
                // the signal is dropped.
                if (auto self = weak.lock()) {
                    self->exited_.Raise();
                }
            });
    }

    void Exited(EventToken token) override { exited_.Remove(token, *link_); }

    EventToken Stopped(StoppedHandler handler) override {
        std::weak_ptr<ProxyFactory> weak = weak_from_this();
        return stopped_.Add(
            std::move(handler), link_->Connection(),
            SignalMatch(owner_, kActivationPath, kStaticsInterface) + ",member='Stopped'",
            [weak](sdbus::Message&) {
                if (auto self = weak.lock()) {
                    self->stopped_.Raise();
                }
            });
    }

    void Stopped(EventToken token) override { stopped_.Remove(token, *link_); }

    void Quit() override {
        link_->Call(*statics_, statics_->createMethodCall(kStaticsInterface, "Quit"), false);
    }

private:
    std::shared_ptr<BusLink> link_;
    const std::u16string classId_;
    const std::string owner_;
    const bool activateByName_;
    std::unique_ptr<sdbus::IProxy> activation_;  // by the bus name: may start the daemon
    std::unique_ptr<sdbus::IProxy> statics_;     // the process that answered
    SignalHandlers<ExitedHandler> exited_;
    SignalHandlers<StoppedHandler> stopped_;
};

class ProxyRuntime final : public IActivationRuntime,
                           public std::enable_shared_from_this<ProxyRuntime> {
public:
    explicit ProxyRuntime(std::shared_ptr<BusLink> link)
        : link_(std::move(link)),
          activation_(sdbus::createProxy(link_->Connection(), kBusName, kActivationPath)) {}
    ~ProxyRuntime() override {
        started_.Unmatch();
        lost_.Unmatch();
        activation_.reset();
    }

    std::shared_ptr<IDaemonFactory> GetActivationFactory(const std::u16string& classId) override {
        auto call = activation_->createMethodCall(kActivationInterface, "GetActivationFactory");
        call << ToUnits(classId);
        const auto reply = link_->CallActivating(*activation_, call);
        // The factory is bound to whichever process answered, including one the bus started for
        // this call.
        return std::make_shared<ProxyFactory>(link_, classId, reply.getSender());
    }

    EventToken DaemonStarted(DaemonStartedHandler handler) override {
        std::weak_ptr<ProxyRuntime> weak = weak_from_this();
        return started_.Add(std::move(handler), link_->Connection(), OwnerChangedRule(),
                            [weak](sdbus::Message& message) {
                                if (auto self = weak.lock()) {
                                    self->OnNameOwnerChanged(message, Change::Started);
                                }
                            });
    }

    void DaemonStarted(EventToken token) override { started_.Remove(token, *link_); }

    EventToken DaemonLost(DaemonLostHandler handler) override {
        std::weak_ptr<ProxyRuntime> weak = weak_from_this();
        return lost_.Add(std::move(handler), link_->Connection(), OwnerChangedRule(),
                         [weak](sdbus::Message& message) {
                             if (auto self = weak.lock()) {
                                 self->OnNameOwnerChanged(message, Change::Lost);
                             }
                         });
    }

    void DaemonLost(EventToken token) override { lost_.Remove(token, *link_); }

private:
    // arg0 limits the bus's NameOwnerChanged signals to the daemon's name. Both events use this
    // rule, each with its own match.
    static std::string OwnerChangedRule() {
        return std::string(
                   "type='signal',sender='org.freedesktop.DBus',"
                   "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='") +
               kBusName + "'";
    }

    enum class Change { Started, Lost };

    // Each event's match sees every change of the name's owner and raises its own kind.
    void OnNameOwnerChanged(sdbus::Message& message, Change change) {
        std::string name, oldOwner, newOwner;
        try {
            message >> name >> oldOwner >> newOwner;
        } catch (const sdbus::Error&) {
            // A signal with other argument types is ignored rather than thrown into the event
            // loop.
            return;
        }
        if (name != kBusName) {
            return;
        }
        if (change == Change::Lost) {
            // An empty old owner marks the name being taken, and an empty new owner marks its
            // release. So (name, ":1.7", "") raises DaemonLost and (name, "", ":1.8") raises
            // DaemonStarted. A direct handover carries both names and raises both events.
            if (!oldOwner.empty()) {
                lost_.Raise();  // calls fail until someone starts a daemon again
            }
        } else if (!newOwner.empty()) {
            // Only that process gets the factory, so a daemon that has died again meanwhile
            // is not started anew by its activations.
            started_.Raise(std::make_shared<ProxyFactory>(link_, kDaemonClassId, newOwner, false));
        }
    }

    std::shared_ptr<BusLink> link_;
    std::unique_ptr<sdbus::IProxy> activation_;
    SignalHandlers<DaemonStartedHandler> started_;
    SignalHandlers<DaemonLostHandler> lost_;
};

std::shared_ptr<IActivationRuntime> Connect(
    const std::function<std::unique_ptr<sdbus::IConnection>()>& open, const ProxyOptions& options) {
    std::unique_ptr<sdbus::IConnection> connection;
    try {
        // Any bus error while opening becomes RPC_S_SERVER_UNAVAILABLE_, the same code callers get
        // when the daemon cannot be reached.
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
    // address is captured by reference, which holds because Connect calls open before it returns,
    // while address still lives.
    return Connect([&] { return sdbus::createSessionBusConnectionWithAddress(address); }, options);
}

}  // namespace MossfeatherDaemon::dbus
