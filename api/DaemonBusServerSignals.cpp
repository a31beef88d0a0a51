// The signal sender: a Daemon's events and the statics' Exited and Stopped, queued and sent from a
// thread of their own.

#include <future>
#include <utility>

#include "api/BusErrors.h"
#include "api/DaemonBusServer.h"
#include "api/DaemonBusServerSlot.h"
#include "api/DbusWire.h"

namespace MossfeatherDaemon::dbus {

namespace {

// Built once, on first use, from sdbus's signature for WireKeyboard. It is the same type the
// keyboard handlers in Subscribe write, so the registered signature matches what is emitted.
const std::string& KeyboardSignature() {
    static const std::string signature = sdbus::signature_of<WireKeyboard>::str();
    return signature;
}

// A handler that queues one signal carrying the event's value as Wire.
template <class Args, class Wire, class Queue>
TypedEventHandler<Args> ValueEvent(Queue queue, const char* member) {
    // The static_cast runs on the raising thread when the event fires. For example, a
    // FlashingState value becomes its std::int32_t, matching the "i" that RegisterDaemonSignals
    // declares for that member. Only that plain wire value is captured for the signal thread.
    return [queue, member](IDaemon&, const Args& value) {
        queue(member, [wire = static_cast<Wire>(value)](sdbus::Signal& s) { s << wire; });
    };
}

}  // namespace

// Declares every member that Subscribe's handlers queue, each with the signature its fill function
// writes. That is the WireKeyboard struct for the two keyboard events, "aq" for the version text,
// "b" for the two bools and "i" for the three state enums.
void DaemonBusServer::RegisterDaemonSignals(Slot& slot) {
    for (const char* member : {"KeyboardConnected", "KeyboardDisconnected"}) {
        slot.object->registerSignal(kDaemonInterface, member, KeyboardSignature());
    }
    slot.object->registerSignal(kDaemonInterface, "KeyboardVersionNewer", "aq");
    for (const char* member : {"IsFlashingChanged", "ReservedChanged"}) {
        slot.object->registerSignal(kDaemonInterface, member, "b");
    }
    for (const char* member :
         {"ResetFirmwareStateChanged", "RecoverDeviceStateChanged", "FlashingStateChanged"}) {
        slot.object->registerSignal(kDaemonInterface, member, "i");
    }
}

// Attaches one handler to each of the eight daemon events. For each one it pushes a closure into
// slot->unsubscribe that removes that handler by its token. The closures capture the daemon by
// reference, so they must run while that daemon object is still alive.
void DaemonBusServer::Subscribe(const std::shared_ptr<Slot>& slot) {
    IDaemon& daemon = *slot->daemon;
    // Handlers hold the slot only weakly, so a subscription never keeps a slot alive. A signal
    // raised after the slot is gone is dropped by the task that QueueSignal posts.
    const std::weak_ptr<Slot> weak = slot;
    // Each handler holds a copy of the shared sink, so the sink outlives the server's pointer to
    // it. Once sink->server is cleared, later raises queue nothing.
    const auto sink = sink_;
    // Queues one signal, unless the server has closed the sink.
    auto queue = [sink, weak](const char* member, std::function<void(sdbus::Signal&)> fill) {
        // The lock makes the null check and the QueueSignal call a single step for any code that
        // clears sink->server under the same mutex.
        std::lock_guard lock(sink->mutex);
        if (sink->server) {
            sink->server->QueueSignal(weak, member, std::move(fill));
        }
    };
    auto keyboardEvent = [queue](const char* member) {
        return [queue, member](IDaemon&, const std::shared_ptr<IKeyboard>& keyboard) {
            // The keyboard is turned into a wire value at raise time, so the signal thread only
            // ever touches that copy, never the IKeyboard.
            auto wire = ToWire(*keyboard);
            queue(member, [wire = std::move(wire)](sdbus::Signal& s) { s << wire; });
        };
    };
    auto& out = slot->unsubscribe;
    {
        const auto token = daemon.KeyboardConnected(keyboardEvent("KeyboardConnected"));
        out.push_back([&daemon, token] { daemon.KeyboardConnected(token); });
    }
    {
        const auto token = daemon.KeyboardDisconnected(keyboardEvent("KeyboardDisconnected"));
        out.push_back([&daemon, token] { daemon.KeyboardDisconnected(token); });
    }
    {
        const auto token = daemon.KeyboardVersionNewer([queue](IDaemon&,
                                                               const std::u16string& text) {
            queue("KeyboardVersionNewer", [wire = ToUnits(text)](sdbus::Signal& s) { s << wire; });
        });
        out.push_back([&daemon, token] { daemon.KeyboardVersionNewer(token); });
    }
    {
        const auto token =
            daemon.IsFlashingChanged(ValueEvent<bool, bool>(queue, "IsFlashingChanged"));
        out.push_back([&daemon, token] { daemon.IsFlashingChanged(token); });
    }
    {
        const auto token = daemon.ReservedChanged(ValueEvent<bool, bool>(queue, "ReservedChanged"));
        out.push_back([&daemon, token] { daemon.ReservedChanged(token); });
    }
    {
        const auto token = daemon.ResetFirmwareStateChanged(
            ValueEvent<ResetFirmwareState, std::int32_t>(queue, "ResetFirmwareStateChanged"));
        out.push_back([&daemon, token] { daemon.ResetFirmwareStateChanged(token); });
    }
    {
        const auto token = daemon.RecoverDeviceStateChanged(
            ValueEvent<RecoverDeviceState, std::int32_t>(queue, "RecoverDeviceStateChanged"));
        out.push_back([&daemon, token] { daemon.RecoverDeviceStateChanged(token); });
    }
    {
        const auto token = daemon.FlashingStateChanged(
            ValueEvent<FlashingState, std::int32_t>(queue, "FlashingStateChanged"));
        out.push_back([&daemon, token] { daemon.FlashingStateChanged(token); });
    }
}

// Only posts the work. The task runs on the signal thread in posting order, and it quietly drops
// the signal if the slot has expired or its object has already been reset.
void DaemonBusServer::QueueSignal(const std::weak_ptr<Slot>& slot, const char* member,
                                  std::function<void(sdbus::Signal&)> fill) {
    signals_.Post([slot, member, fill = std::move(fill)] {
        const auto target = slot.lock();
        if (!target) {
            return;
        }
        // objectMutex is held from the null check through emitSignal, so the object cannot be
        // reset between the check and the emit.
        std::lock_guard lock(target->objectMutex);
        if (!target->object) {
            return;
        }
        auto signal = target->object->createSignal(kDaemonInterface, member);
        // An object's events are its client's alone.
        signal.setDestination(target->client);
        fill(signal);
        target->object->emitSignal(signal);
    });
}

// Blocks the caller until Stopped has been emitted on the signal thread, after every signal
// already queued. If Post reports that the task was not queued, the call returns at once instead
// of waiting on a future no task will fulfil.
void DaemonBusServer::SayStopped() {
    // The promise lives behind a shared_ptr so the posted task holds its own reference to it.
    auto sent = std::make_shared<std::promise<void>>();
    auto done = sent->get_future();
    // On the signal thread, after the events queued before it.
    const bool queued = signals_.Post([this, sent] {
        try {
            if (activation_) {
                auto signal = activation_->createSignal(kStaticsInterface, "Stopped");
                activation_->emitSignal(signal);
            }
        } catch (const sdbus::Error& e) {
            ReportBusError("DaemonBusServer: the Stopped signal was not sent: %s",
                           e.getMessage().c_str());
        }
        sent->set_value();
    });
    if (queued) {
        done.wait();
    }
}

// Queues Exited behind any pending signals and returns without waiting for it to be sent, unlike
// SayStopped.
void DaemonBusServer::QueueExited() {
    signals_.Post([this] {
        if (activation_) {
            auto signal = activation_->createSignal(kStaticsInterface, "Exited");
            activation_->emitSignal(signal);
        }
    });
}

}  // namespace MossfeatherDaemon::dbus
