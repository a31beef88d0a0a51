/*
 * Runs the server's lifecycle and the path every call takes. Start watches the bus for connections
 * that go away, hooks the factory's Exited event through a shared sink, registers the activation
 * and keyboards objects, and only then asks for the bus name. Each incoming call first passes
 * Admit, which refuses it while stopping or when the caller's bus-reported user differs from
 * daemonUid_; that user is cached per sender in uids_. The call then goes to Dispatch, which
 * answers it inline or on a worker of workers_. Long calls on a Daemon are recorded in longCalls_
 * so that Shutdown can cancel them before it waits for the workers, then drains the signal and
 * reaper threads and retires every slot.
 */
#include "api/DaemonBusServer.h"

#include <unistd.h>

#include <cstdio>
#include <utility>

#include "api/DaemonBusServerSlot.h"
#include "api/DbusWire.h"

namespace MossfeatherDaemon::dbus {

// A caller whose user the bus could not report is always refused; otherwise the two ids must be
// equal, so even uid 0 is refused by a daemon running as another user.
bool IsCallerServed(std::optional<uid_t> callerUid, uid_t daemonUid) {
    return callerUid.has_value() && *callerUid == daemonUid;
}

// Send failures are swallowed so that answering with an error never throws out of a handler or a
// worker.
void SendError(const sdbus::MethodCall& call, const sdbus::Error& error) {
    try {
        call.createErrorReply(error).send();
    } catch (const sdbus::Error&) {
        // The caller asked for no reply, or has gone.
    }
}

// Goes through hresult_error and ToBusError, so these errors reach clients in the same form as a
// thrown hresult_error caught in Answer.
void SendError(const sdbus::MethodCall& call, std::int32_t code, const std::string& message) {
    SendError(call, ToBusError(hresult_error(code, message)));
}

// --- DaemonBusServer -------------------------------------------------------------------

DaemonBusServer::DaemonBusServer(sdbus::IConnection& connection, IActivationRuntime& runtime,
                                 std::shared_ptr<KeyboardControl> control)
    : DaemonBusServer(connection, runtime, std::move(control), Options{}) {}

DaemonBusServer::DaemonBusServer(sdbus::IConnection& connection, IActivationRuntime& runtime,
                                 std::shared_ptr<KeyboardControl> control, Options options)
    : connection_(connection),
      runtime_(runtime),
      control_(std::move(control)),
      options_(options),
      daemonUid_(options.daemonUid.value_or(geteuid())),
      sink_(std::make_shared<EventSink>()),
      workers_(options.maxCallsInFlight) {
    // Exited callbacks hold only the sink, and reach the server through this pointer until
    // Shutdown clears it under the sink's mutex.
    sink_->server = this;
}

DaemonBusServer::~DaemonBusServer() {
    Shutdown();
}

void DaemonBusServer::Start() {
    busDriver_ = sdbus::createProxy(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    // Matches every NameOwnerChanged on the bus; OnNameOwnerChanged reaps the Daemons of unique
    // names that lost their owner.
    nameWatch_ = connection_.addMatch(
        "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
        "member='NameOwnerChanged'",
        [this](sdbus::Message& message) { OnNameOwnerChanged(message); });

    statics_ = runtime_.GetActivationFactory(kDaemonClassId);
    // The lambda captures the sink, not this: once Shutdown has nulled sink->server under the same
    // mutex, a late Exited is dropped instead of reaching a destroyed server.
    exitedToken_ = statics_->Exited([sink = sink_] {
        std::lock_guard lock(sink->mutex);
        if (sink->server) {
            sink->server->QueueExited();
        }
    });

    RegisterActivation();
    RegisterKeyboards();
    // Set before requestName, so StopTakingCalls still tries releaseName when requestName throws;
    // that release's own failure is caught there.
    started_ = true;
    connection_.requestName(kBusName);
}

void DaemonBusServer::StopTakingCalls() {
    // exchange makes the body run once; before Start it only sets stopping_, so Admit refuses
    // calls and no name is released.
    if (stopping_.exchange(true) || !started_) {
        return;
    }
    try {
        connection_.releaseName(kBusName);
    } catch (const sdbus::Error&) {
        // The bus is gone: nobody can call any more anyway.
    }
}

void DaemonBusServer::Shutdown() {
    // The destructor's call returns here after an explicit Shutdown.
    if (shutDown_) {
        return;
    }
    shutDown_ = true;
    StopTakingCalls();

    // A running flash is told to stop; every call in flight ends and is answered.
    {
        // Each Daemon with a long call running is asked to cancel before workers_.Stop waits; an
        // exception from one Daemon is ignored so the others are still asked.
        std::lock_guard lock(longCallsMutex_);
        for (const auto& daemon : longCalls_) {
            try {
                daemon->SetCancelUpdate(true);
            } catch (const std::exception&) {
            }
        }
    }
    workers_.Stop();

    // No event reaches the queue any more; what is queued is sent, then the Daemons go.
    std::vector<std::shared_ptr<Slot>> slots;
    {
        std::lock_guard lock(slotsMutex_);
        // Slots are moved out under the lock and handled outside it, because unsubscribing and
        // Retire may wait for an event delivery in progress.
        for (auto& [path, slot] : slots_) {
            slots.push_back(std::move(slot));
        }
        slots_.clear();
    }
    for (auto& slot : slots) {
        for (auto& unsubscribe : slot->unsubscribe) {
            unsubscribe();
        }
        slot->unsubscribe.clear();
    }
    // Removes the Exited handler by its token; clearing the sink afterwards still covers a
    // delivery that had already begun.
    if (exitedToken_) {
        statics_->Exited(*exitedToken_);
        exitedToken_.reset();
    }
    {
        std::lock_guard lock(sink_->mutex);
        sink_->server = nullptr;
    }
    // The reaper is stopped after the signal worker; from then on Post fails, so Reap and
    // ReleasedOnReaper release on the calling thread.
    signals_.Stop();
    reaper_.Stop();
    // Retired directly on this thread, since the reaper has stopped.
    for (auto& slot : slots) {
        Retire(*slot);
    }

    // The bus objects go last, after every callback that could use them has been removed or
    // drained.
    nameWatch_.reset();
    keyboards_.reset();
    activation_.reset();
    busDriver_.reset();
    statics_.reset();
}

// Counts kept slots only; activations still under way are not included.
std::size_t DaemonBusServer::DaemonCount() {
    std::lock_guard lock(slotsMutex_);
    return slots_.size();
}

// Caches the bus's answer per unique sender; OnNameOwnerChanged erases the entry when that name
// leaves. Failed lookups are not cached, so the next call asks again.
bool DaemonBusServer::CallerServed(const std::string& sender) {
    {
        std::lock_guard lock(uidMutex_);
        if (const auto it = uids_.find(sender); it != uids_.end()) {
            return IsCallerServed(it->second, daemonUid_);
        }
    }
    std::optional<uid_t> uid;
    // An empty sender, or a call arriving before Start has created busDriver_, gets no uid and is
    // refused.
    if (!sender.empty() && busDriver_) {
        try {
            std::uint32_t value = 0;
            // A blocking call to the bus driver made from Admit, that is, from the connection's
            // event-loop thread.
            busDriver_->callMethod("GetConnectionUnixUser")
                .onInterface("org.freedesktop.DBus")
                .withArguments(sender)
                .storeResultsTo(value);
            uid = static_cast<uid_t>(value);
            std::lock_guard lock(uidMutex_);
            uids_[sender] = *uid;
        } catch (const sdbus::Error&) {
            // Unknown to the bus (it has left): not served.
        }
    }
    return IsCallerServed(uid, daemonUid_);
}

bool DaemonBusServer::Admit(const sdbus::MethodCall& call) {
    // Checked before the user lookup, so a stopping server does not query the bus driver.
    if (stopping_) {
        SendError(call, RPC_S_SERVER_UNAVAILABLE_, "The daemon is shutting down");
        return false;
    }
    if (!CallerServed(call.getSender())) {
        SendError(call, sdbus::Error(kAccessDeniedError, "The daemon serves only its own user"));
        return false;
    }
    return true;
}

// The reply is created before body runs so body can append results to it. On an exception the
// partial reply is dropped: hresult_error and sdbus::Error keep their codes, and any other
// std::exception becomes E_FAIL_ with its text.
void DaemonBusServer::Answer(sdbus::MethodCall& call, const Body& body) {
    try {
        auto reply = call.createReply();
        body(call, reply);
        reply.send();
    } catch (const hresult_error& e) {
        SendError(call, ToBusError(e));
    } catch (const sdbus::Error& e) {
        SendError(call, e);
    } catch (const std::exception& e) {
        SendError(call, E_FAIL_, e.what());
    }
}

void DaemonBusServer::Dispatch(sdbus::MethodCall call, Run run, Body body,
                               std::shared_ptr<IDaemon> cancelTarget,
                               std::function<void()> refused) {
    // Inline bodies run on the thread that received the call, the event loop.
    if (run == Run::Inline) {
        Answer(call, body);
        return;
    }
    // Recorded before the worker starts, so a Shutdown at that moment still cancels it. A multiset
    // lets several long calls on one Daemon each hold an entry; every find-and-erase removes
    // exactly one.
    if (cancelTarget) {
        std::lock_guard lock(longCallsMutex_);
        longCalls_.insert(cancelTarget);
    }
    // call is copied into the lambda, which is mutable so Answer can take it by non-const
    // reference.
    const bool started = workers_.Start([this, call, body, cancelTarget]() mutable {
        Answer(call, body);
        if (cancelTarget) {
            std::lock_guard lock(longCallsMutex_);
            longCalls_.erase(longCalls_.find(cancelTarget));
        }
    });
    // On refusal the cancel entry is undone, and refused lets the caller undo its own bookkeeping,
    // such as ActivateInstance's activation count, before the error goes out.
    if (!started) {
        if (cancelTarget) {
            std::lock_guard lock(longCallsMutex_);
            longCalls_.erase(longCalls_.find(cancelTarget));
        }
        if (refused) {
            refused();
        }
        SendError(call, E_FAIL_, "The daemon has too many calls in flight");
    }
}

void DaemonBusServer::Serve(sdbus::IObject& object, const char* interface, const char* member,
                            const std::string& inSignature, const std::string& outSignature,
                            Run run, Body body) {
    object.registerMethod(interface, member, inSignature, outSignature,
                          [this, run, body = std::move(body)](sdbus::MethodCall call) {
                              // Admission is decided on the loop thread, before a worker is taken.
                              if (Admit(call)) {
                                  Dispatch(std::move(call), run, body);
                              }
                          });
}

void DaemonBusServer::Serve(Slot& slot, const char* member, const std::string& inSignature,
                            const std::string& outSignature, Run run, DaemonBody body) {
    slot.object->registerMethod(
        kDaemonInterface, member, inSignature, outSignature,
        // Neither the slot nor its object is held here: a call in flight may keep the object
        // registered after its slot has been taken out of service.
        [this, weakObject = std::weak_ptr<sdbus::IObject>(slot.object),
         weakDaemon = std::weak_ptr<IDaemon>(slot.daemon), run,
         body = std::move(body)](sdbus::MethodCall call) {
            if (!Admit(call)) {
                return;
            }
            // Either lock fails once Retire has moved the object out of the slot or the Daemon's
            // last reference is gone.
            auto object = weakObject.lock();
            auto daemon = weakDaemon.lock();
            if (!object || !daemon) {
                SendError(call, RPC_E_DISCONNECTED_, "The Daemon has been released");
                return;
            }
            // The call holds the object until it has been answered, also when its client
            // leaves the bus meanwhile.
            Dispatch(
                std::move(call), run,
                [daemon, object, body](sdbus::MethodCall& c, sdbus::MethodReply& r) {
                    body(*daemon, c, r);
                },
                run == Run::LongCall ? daemon : nullptr);
        });
}

}  // namespace MossfeatherDaemon::dbus
