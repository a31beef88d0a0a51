#include "api/DaemonBusServer.h"

#include <unistd.h>

#include <cstdio>
#include <utility>

#include "api/DbusWire.h"

namespace MossfeatherDaemon::dbus {

bool IsCallerServed(std::optional<uid_t> callerUid, uid_t daemonUid) {
    return callerUid.has_value() && *callerUid == daemonUid;
}

// --- SerialWorker ----------------------------------------------------------------------

SerialWorker::SerialWorker() : thread_([this] { Run(); }) {}

SerialWorker::~SerialWorker() {
    Stop();
}

bool SerialWorker::Post(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) {
            return false;
        }
        tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
    return true;
}

void SerialWorker::Stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
        thread_.join();
    }
}

void SerialWorker::Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
        if (tasks_.empty()) {
            return;
        }
        auto task = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        try {
            task();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "DaemonBusServer: task failed: %s\n", e.what());
        }
        lock.lock();
    }
}

// --- CallWorkers -----------------------------------------------------------------------

CallWorkers::CallWorkers(std::size_t limit) : limit_(limit) {}

CallWorkers::~CallWorkers() {
    Stop();
}

bool CallWorkers::Start(std::function<void()> task) {
    std::unique_lock lock(mutex_);
    ReapFinished(lock);
    if (stopped_ || running_ >= limit_) {
        return false;
    }
    const auto id = next_++;
    ++running_;
    threads_.emplace(id, std::thread([this, id, task = std::move(task)]() mutable {
                         try {
                             task();
                         } catch (const std::exception& e) {
                             std::fprintf(stderr, "DaemonBusServer: call failed: %s\n", e.what());
                         }
                         // What the task holds goes now: a thread that joins this one may
                         // hold the bus connection's lock, which releasing a message takes.
                         task = nullptr;
                         std::lock_guard done(mutex_);
                         finished_.push_back(id);
                         --running_;
                         idle_.notify_all();
                     }));
    return true;
}

void CallWorkers::ReapFinished(std::unique_lock<std::mutex>& lock) {
    std::vector<std::thread> done;
    for (const auto id : finished_) {
        if (auto it = threads_.find(id); it != threads_.end()) {
            done.push_back(std::move(it->second));
            threads_.erase(it);
        }
    }
    finished_.clear();
    lock.unlock();
    for (auto& thread : done) {
        thread.join();
    }
    lock.lock();
}

void CallWorkers::Stop() {
    std::unique_lock lock(mutex_);
    stopped_ = true;
    idle_.wait(lock, [&] { return running_ == 0; });
    finished_.clear();
    auto threads = std::move(threads_);
    lock.unlock();
    for (auto& [id, thread] : threads) {
        thread.join();
    }
}

std::size_t CallWorkers::Running() {
    std::lock_guard lock(mutex_);
    return running_;
}

// --- DaemonBusServer -------------------------------------------------------------------

struct DaemonBusServer::Slot {
    std::string path;
    std::string client;
    // Set at creation; dropped when the slot is taken out of service (a call in flight
    // holds its own reference).
    std::shared_ptr<IDaemon> daemon;
    std::vector<std::function<void()>> unsubscribe;
    std::mutex objectMutex;  // guards object against the signal thread
    // Shared with the calls of the object still being answered: a reply is checked against
    // the object's method table, which goes with the object.
    std::shared_ptr<sdbus::IObject> object;
};

// Where the in-process events go: the signal queue, until the server closes it. Handlers
// hold it shared, so a raise that races with the server's end finds it closed.
struct DaemonBusServer::EventSink {
    std::mutex mutex;
    DaemonBusServer* server = nullptr;
};

namespace {

const std::string& KeyboardsSignature() {
    static const std::string signature = sdbus::signature_of<std::vector<WireKeyboard>>::str();
    return signature;
}

const std::string& KeyboardSignature() {
    static const std::string signature = sdbus::signature_of<WireKeyboard>::str();
    return signature;
}

// A handler that queues one signal carrying the event's value as Wire.
template <class Args, class Wire, class Queue>
TypedEventHandler<Args> ValueEvent(Queue queue, const char* member) {
    return [queue, member](IDaemon&, const Args& value) {
        queue(member, [wire = static_cast<Wire>(value)](sdbus::Signal& s) { s << wire; });
    };
}

void SendError(const sdbus::MethodCall& call, const sdbus::Error& error) {
    try {
        call.createErrorReply(error).send();
    } catch (const sdbus::Error&) {
        // The caller asked for no reply, or has gone.
    }
}

void SendError(const sdbus::MethodCall& call, std::int32_t code, const std::string& message) {
    SendError(call, ToBusError(hresult_error(code, message)));
}

}  // namespace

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
    sink_->server = this;
}

DaemonBusServer::~DaemonBusServer() {
    Shutdown();
}

void DaemonBusServer::Start() {
    busDriver_ = sdbus::createProxy(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    nameWatch_ = connection_.addMatch(
        "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
        "member='NameOwnerChanged'",
        [this](sdbus::Message& message) { OnNameOwnerChanged(message); });

    statics_ = runtime_.GetActivationFactory(kDaemonClassId);
    exitedToken_ = statics_->Exited([sink = sink_] {
        std::lock_guard lock(sink->mutex);
        if (sink->server) {
            sink->server->QueueExited();
        }
    });

    RegisterActivation();
    RegisterKeyboards();
    started_ = true;
    connection_.requestName(kBusName);
}

void DaemonBusServer::StopTakingCalls() {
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
    if (shutDown_) {
        return;
    }
    shutDown_ = true;
    StopTakingCalls();

    // A running flash is told to stop; every call in flight ends and is answered.
    {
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
    if (exitedToken_) {
        statics_->Exited(*exitedToken_);
        exitedToken_.reset();
    }
    {
        std::lock_guard lock(sink_->mutex);
        sink_->server = nullptr;
    }
    signals_.Stop();
    reaper_.Stop();
    for (auto& slot : slots) {
        Retire(*slot);
    }

    nameWatch_.reset();
    keyboards_.reset();
    activation_.reset();
    busDriver_.reset();
    statics_.reset();
}

std::size_t DaemonBusServer::DaemonCount() {
    std::lock_guard lock(slotsMutex_);
    return slots_.size();
}

bool DaemonBusServer::CallerServed(const std::string& sender) {
    {
        std::lock_guard lock(uidMutex_);
        if (const auto it = uids_.find(sender); it != uids_.end()) {
            return IsCallerServed(it->second, daemonUid_);
        }
    }
    std::optional<uid_t> uid;
    if (!sender.empty() && busDriver_) {
        try {
            std::uint32_t value = 0;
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
    if (run == Run::Inline) {
        Answer(call, body);
        return;
    }
    if (cancelTarget) {
        std::lock_guard lock(longCallsMutex_);
        longCalls_.insert(cancelTarget);
    }
    const bool started = workers_.Start([this, call, body, cancelTarget]() mutable {
        Answer(call, body);
        if (cancelTarget) {
            std::lock_guard lock(longCallsMutex_);
            longCalls_.erase(longCalls_.find(cancelTarget));
        }
    });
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

void DaemonBusServer::RegisterActivation() {
    activation_ = sdbus::createObject(connection_, kActivationPath);
    auto& object = *activation_;
    Serve(object, kActivationInterface, "GetActivationFactory", "aq", "", Run::Inline,
          [this](sdbus::MethodCall& call, sdbus::MethodReply&) {
              Units id;
              call >> id;
              runtime_.GetActivationFactory(FromUnits(id));
          });
    object.registerMethod(kActivationInterface, "ActivateInstance", "aq", "o",
                          [this](sdbus::MethodCall call) {
                              if (!Admit(call)) {
                                  return;
                              }
                              const std::string client = call.getSender();
                              if (!BeginActivating(client)) {
                                  SendError(call, E_FAIL_,
                                            "This client holds too many Daemon objects (at most " +
                                                std::to_string(options_.maxDaemonsPerClient) +
                                                "); release one first");
                                  return;
                              }
                              Dispatch(
                                  std::move(call), Run::Worker,
                                  [this, client](sdbus::MethodCall& c, sdbus::MethodReply& reply) {
                                      Activate(client, c, reply);
                                  },
                                  nullptr, [this, client] { EndActivating(client); });
                          });
    object.registerMethod(kStaticsInterface, "Quit", "", "", [this](sdbus::MethodCall call) {
        if (!Admit(call)) {
            return;
        }
        // Answered first: Quit ends the loop that would send the answer.
        try {
            call.createReply().send();
        } catch (const sdbus::Error&) {
        }
        try {
            runtime_.GetActivationFactory(kDaemonClassId)->Quit();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "DaemonBusServer: Quit failed: %s\n", e.what());
        }
    });
    object.registerSignal(kStaticsInterface, "Exited", "");
    object.finishRegistration();
}

void DaemonBusServer::RegisterKeyboards() {
    keyboards_ = sdbus::createObject(connection_, kKeyboardsPath);
    auto& object = *keyboards_;
    const auto control = control_;
    Serve(object, kKeyboardControlInterface, "SendDebugCommand", "ay", "", Run::Inline,
          [control](sdbus::MethodCall& call, sdbus::MethodReply&) {
              Bytes id;
              call >> id;
              control->SendDebugCommand(FromBytes(id));
          });
    Serve(object, kKeyboardControlInterface, "SetLedActiveColor", "ayiiiiii", "", Run::Inline,
          [control](sdbus::MethodCall& call, sdbus::MethodReply&) {
              Bytes id;
              std::int32_t layerType, x, y, r, g, b;
              call >> id >> layerType >> x >> y >> r >> g >> b;
              control->SetLedActiveColor(FromBytes(id), layerType, x, y, r, g, b);
          });
    Serve(object, kKeyboardControlInterface, "SetLed", "ayiiiiiii", "", Run::Inline,
          [control](sdbus::MethodCall& call, sdbus::MethodReply&) {
              Bytes id;
              std::int32_t x, y, r, g, b, type, data;
              call >> id >> x >> y >> r >> g >> b >> type >> data;
              control->SetLed(FromBytes(id), x, y, r, g, b, type, data);
          });
    // A key action may search a meeting application's window: not on the loop thread.
    Serve(object, kKeyboardControlInterface, "SimulateKeyPress", "ayiiiaq", "", Run::Worker,
          [control](sdbus::MethodCall& call, sdbus::MethodReply&) {
              Bytes id;
              std::int32_t layer, x, y;
              Units path;
              call >> id >> layer >> x >> y >> path;
              control->SimulateKeyPress(FromBytes(id), layer, x, y, FromUnits(path));
          });
    Serve(object, kKeyboardControlInterface, "ResetToBootloader", "ay", "", Run::Worker,
          [control](sdbus::MethodCall& call, sdbus::MethodReply&) {
              Bytes id;
              call >> id;
              control->ResetToBootloader(FromBytes(id));
          });
    object.finishRegistration();
}

bool DaemonBusServer::BeginActivating(const std::string& client) {
    std::lock_guard lock(slotsMutex_);
    std::size_t held = 0;
    if (const auto it = activating_.find(client); it != activating_.end()) {
        held += static_cast<std::size_t>(it->second);
    }
    for (const auto& [path, slot] : slots_) {
        held += slot->client == client ? 1 : 0;
    }
    if (held >= options_.maxDaemonsPerClient) {
        return false;
    }
    ++activating_[client];
    return true;
}

bool DaemonBusServer::EndActivating(const std::string& client) {
    std::lock_guard lock(slotsMutex_);
    const bool departed = departed_.count(client) > 0;
    if (--activating_[client] <= 0) {
        activating_.erase(client);
        departed_.erase(client);
    }
    return departed;
}

void DaemonBusServer::Activate(const std::string& client, sdbus::MethodCall& call,
                               sdbus::MethodReply& reply) {
    std::shared_ptr<Slot> slot;
    try {
        Units id;
        call >> id;
        slot = CreateSlot(runtime_.GetActivationFactory(FromUnits(id))->ActivateInstance(), client);
    } catch (...) {
        EndActivating(client);
        throw;
    }
    // Kept only while its client is on the bus; a client that left meanwhile is known to
    // NameOwnerChanged, which ran before or runs after this, under the same lock.
    bool kept = false;
    {
        std::lock_guard lock(slotsMutex_);
        if (departed_.count(client) == 0) {
            slots_[slot->path] = slot;
            kept = true;
        }
    }
    EndActivating(client);
    if (!kept) {
        Retire(*slot);
        throw hresult_error(RPC_E_DISCONNECTED_, "The client left during its activation");
    }
    reply << sdbus::ObjectPath(slot->path);
}

std::shared_ptr<DaemonBusServer::Slot> DaemonBusServer::CreateSlot(std::shared_ptr<IDaemon> daemon,
                                                                   const std::string& client) {
    auto slot = std::make_shared<Slot>();
    {
        std::lock_guard lock(slotsMutex_);
        slot->path = kDaemonPathPrefix + std::to_string(nextSlot_++);
    }
    slot->client = client;
    slot->daemon = ReleasedOnReaper(std::move(daemon));
    slot->object = ReleasedOnReaper(
        std::shared_ptr<sdbus::IObject>(sdbus::createObject(connection_, slot->path)));

    Serve(*slot, "Keyboards", "", KeyboardsSignature(), Run::Inline,
          [](IDaemon& d, sdbus::MethodCall&, sdbus::MethodReply& reply) {
              std::vector<WireKeyboard> keyboards;
              for (const auto& keyboard : d.Keyboards()) {
                  keyboards.push_back(ToWire(*keyboard));
              }
              reply << keyboards;
          });
    Serve(
        *slot, "IsFlashing", "", "b", Run::Inline,
        [](IDaemon& d, sdbus::MethodCall&, sdbus::MethodReply& reply) { reply << d.IsFlashing(); });
    Serve(*slot, "ResetFirmwareState", "", "i", Run::Inline,
          [](IDaemon& d, sdbus::MethodCall&, sdbus::MethodReply& reply) {
              reply << static_cast<std::int32_t>(d.ResetFirmwareState());
          });
    Serve(*slot, "RecoverDeviceState", "", "i", Run::Inline,
          [](IDaemon& d, sdbus::MethodCall&, sdbus::MethodReply& reply) {
              reply << static_cast<std::int32_t>(d.RecoverDeviceState());
          });
    Serve(*slot, "FlashingState", "", "i", Run::Inline,
          [](IDaemon& d, sdbus::MethodCall&, sdbus::MethodReply& reply) {
              reply << static_cast<std::int32_t>(d.FlashingState());
          });
    Serve(
        *slot, "BuildLumen", "", "b", Run::LongCall,
        [](IDaemon& d, sdbus::MethodCall&, sdbus::MethodReply& reply) { reply << d.BuildLumen(); });
    Serve(*slot, "UpdateDevice", "aqaq", "b", Run::LongCall,
          [](IDaemon& d, sdbus::MethodCall& call, sdbus::MethodReply& reply) {
              Units id, configuration;
              call >> id >> configuration;
              reply << d.UpdateDevice(FromUnits(id), FromUnits(configuration));
          });
    Serve(*slot, "ResetFirmware", "aqaq", "b", Run::LongCall,
          [](IDaemon& d, sdbus::MethodCall& call, sdbus::MethodReply& reply) {
              Units id, request;
              call >> id >> request;
              reply << d.ResetFirmware(FromUnits(id), FromUnits(request));
          });
    Serve(*slot, "RecoverDevice", "aq", "b", Run::LongCall,
          [](IDaemon& d, sdbus::MethodCall& call, sdbus::MethodReply& reply) {
              Units model;
              call >> model;
              reply << d.RecoverDevice(FromUnits(model));
          });
    Serve(*slot, "SelectFile", "", "aq", Run::LongCall,
          [](IDaemon& d, sdbus::MethodCall&, sdbus::MethodReply& reply) {
              reply << ToUnits(d.SelectFile());
          });
    Serve(*slot, "SetCancelUpdate", "b", "", Run::Inline,
          [](IDaemon& d, sdbus::MethodCall& call, sdbus::MethodReply&) {
              bool cancel = false;
              call >> cancel;
              d.SetCancelUpdate(cancel);
          });
    slot->object->registerMethod(
        kDaemonInterface, "Release", "", "",
        [this, path = slot->path, client = slot->client](sdbus::MethodCall call) {
            if (!Admit(call)) {
                return;
            }
            if (call.getSender() != client) {
                SendError(call,
                          sdbus::Error(kAccessDeniedError,
                                       "Only the client that activated a Daemon releases it"));
                return;
            }
            std::shared_ptr<Slot> released;
            {
                std::lock_guard lock(slotsMutex_);
                if (const auto it = slots_.find(path); it != slots_.end()) {
                    released = std::move(it->second);
                    slots_.erase(it);
                }
            }
            try {
                call.createReply().send();
            } catch (const sdbus::Error&) {
            }
            if (released) {
                Reap(std::move(released));
            }
        });

    for (const char* member : {"KeyboardConnected", "KeyboardDisconnected"}) {
        slot->object->registerSignal(kDaemonInterface, member, KeyboardSignature());
    }
    slot->object->registerSignal(kDaemonInterface, "KeyboardVersionNewer", "aq");
    for (const char* member : {"IsFlashingChanged", "ReservedChanged"}) {
        slot->object->registerSignal(kDaemonInterface, member, "b");
    }
    for (const char* member :
         {"ResetFirmwareStateChanged", "RecoverDeviceStateChanged", "FlashingStateChanged"}) {
        slot->object->registerSignal(kDaemonInterface, member, "i");
    }
    slot->object->finishRegistration();
    Subscribe(slot);
    return slot;
}

void DaemonBusServer::Subscribe(const std::shared_ptr<Slot>& slot) {
    IDaemon& daemon = *slot->daemon;
    const std::weak_ptr<Slot> weak = slot;
    const auto sink = sink_;
    // Queues one signal, unless the server has closed the sink.
    auto queue = [sink, weak](const char* member, std::function<void(sdbus::Signal&)> fill) {
        std::lock_guard lock(sink->mutex);
        if (sink->server) {
            sink->server->QueueSignal(weak, member, std::move(fill));
        }
    };
    auto keyboardEvent = [queue](const char* member) {
        return [queue, member](IDaemon&, const std::shared_ptr<IKeyboard>& keyboard) {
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

void DaemonBusServer::QueueSignal(const std::weak_ptr<Slot>& slot, const char* member,
                                  std::function<void(sdbus::Signal&)> fill) {
    signals_.Post([slot, member, fill = std::move(fill)] {
        const auto target = slot.lock();
        if (!target) {
            return;
        }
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

void DaemonBusServer::QueueExited() {
    signals_.Post([this] {
        if (activation_) {
            auto signal = activation_->createSignal(kStaticsInterface, "Exited");
            activation_->emitSignal(signal);
        }
    });
}

void DaemonBusServer::OnNameOwnerChanged(sdbus::Message& message) {
    std::string name, oldOwner, newOwner;
    message >> name >> oldOwner >> newOwner;
    if (name.empty() || name[0] != ':' || !newOwner.empty()) {
        return;
    }
    {
        std::lock_guard lock(uidMutex_);
        uids_.erase(name);
    }
    std::vector<std::shared_ptr<Slot>> left;
    {
        std::lock_guard lock(slotsMutex_);
        for (auto it = slots_.begin(); it != slots_.end();) {
            if (it->second->client == name) {
                left.push_back(std::move(it->second));
                it = slots_.erase(it);
            } else {
                ++it;
            }
        }
        if (activating_.count(name) > 0) {
            departed_.insert(name);
        }
    }
    for (auto& slot : left) {
        Reap(std::move(slot));
    }
}

// A call on the loop thread may hold the last reference of its own object or Daemon once the
// reaper has retired the slot. Destroyed there, the object would leave the bus library reading
// its freed method table when the call returns, and a Daemon's removal waits for a notification
// in progress; so whoever lets go last, the object goes on the reaper.
template <class T>
std::shared_ptr<T> DaemonBusServer::ReleasedOnReaper(std::shared_ptr<T> held) {
    T* const raw = held.get();
    return std::shared_ptr<T>(raw, [this, held = std::move(held)](T*) mutable {
        auto last = std::make_shared<std::shared_ptr<T>>(std::move(held));
        if (!reaper_.Post([last] { last->reset(); })) {
            last->reset();  // stopped: the server is ending and its loop no longer runs
        }
    });
}

void DaemonBusServer::Reap(std::shared_ptr<Slot> slot) {
    // Off the loop thread: a Daemon's removal waits for a notification in progress.
    if (!reaper_.Post([slot] { Retire(*slot); })) {
        Retire(*slot);
    }
}

void DaemonBusServer::Retire(Slot& slot) {
    for (auto& unsubscribe : slot.unsubscribe) {
        try {
            unsubscribe();
        } catch (const std::exception&) {
        }
    }
    slot.unsubscribe.clear();
    std::shared_ptr<sdbus::IObject> object;
    {
        std::lock_guard lock(slot.objectMutex);
        object = std::move(slot.object);
    }
    object.reset();  // unregistered here, or once the last call in flight has been answered
    slot.daemon.reset();
}

}  // namespace MossfeatherDaemon::dbus
