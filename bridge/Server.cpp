#include "bridge/Server.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

#include "appservice/BridgeMessages.h"
#include "platform/Debug.h"
#include "platform/Settings.h"

namespace mossfeather::bridge {

namespace md = MossfeatherDaemon;
using platform::AppServiceConnection;
using platform::AppServiceConnectionStatus;
using platform::AppServiceDeferral;
using platform::AppServiceRequest;

// --- exit event ---------------------------------------------------------------------------

void ExitEvent::Set() {
    std::lock_guard lock(mutex_);
    signalled_ = true;
    set_.notify_all();
}

void ExitEvent::Wait() {
    std::unique_lock lock(mutex_);
    set_.wait(lock, [&] { return signalled_; });
}

bool ExitEvent::IsSet() const {
    std::lock_guard lock(mutex_);
    return signalled_;
}

ServerOptions ServerOptions::FromSettings() {
    ServerOptions o;
    o.appServiceName = settings::AppServiceName();
    o.packageFamilyName = settings::PackageFamilyName();
    o.socketPath = settings::AppServiceSocketPath();
    return o;
}

// --- shared state -------------------------------------------------------------------------

namespace {

// The keyboards one daemon has listed, kept current from its connect and disconnect events,
// so that a live call (a LED, a key press) needs no list from the daemon first. A snapshot
// reaches its keyboard by the keyboard's id alone, so one kept past an unplug reaches the
// keyboard plugged in again under that id, or nothing.
class KnownKeyboards {
public:
    // The first keyboard listed with id; an id not known is looked up in a fresh list.
    std::shared_ptr<md::IKeyboard> Find(md::IDaemon& daemon, const std::u16string& id) {
        std::uint64_t seen = 0;
        {
            std::lock_guard lock(mutex_);
            if (known_) {
                if (auto k = First(list_, id)) {
                    return k;
                }
            }
            seen = changes_;
        }
        auto list = daemon.Keyboards();
        auto k = First(list, id);
        Listed(std::move(list), seen);
        return k;
    }

    // The events seen so far: read before asking for a list, and handed to Listed with it.
    std::uint64_t Changes() const {
        std::lock_guard lock(mutex_);
        return changes_;
    }

    // A list read from the daemon; kept unless an event came after seen (it may be older).
    void Listed(std::vector<std::shared_ptr<md::IKeyboard>> list, std::uint64_t seen) {
        std::lock_guard lock(mutex_);
        if (changes_ == seen) {
            list_ = std::move(list);
            known_ = true;
        }
    }

    void Connected(const std::shared_ptr<md::IKeyboard>& keyboard) { Changed(keyboard, true); }
    void Disconnected(const std::shared_ptr<md::IKeyboard>& keyboard) { Changed(keyboard, false); }

    // Lets go of the snapshots (they may hold the daemon's proxy).
    void Clear() {
        std::lock_guard lock(mutex_);
        ++changes_;
        Forget();
    }

private:
    static std::shared_ptr<md::IKeyboard> First(
        const std::vector<std::shared_ptr<md::IKeyboard>>& list, const std::u16string& id) {
        for (const auto& keyboard : list) {
            if (keyboard && keyboard->Id() == id) {
                return keyboard;
            }
        }
        return nullptr;
    }

    // A keyboard came or went; an event without one makes the next lookup ask the daemon.
    void Changed(const std::shared_ptr<md::IKeyboard>& keyboard, bool present) {
        std::lock_guard lock(mutex_);
        ++changes_;
        if (!keyboard) {
            Forget();
            return;
        }
        Drop(keyboard->Id());
        if (present) {
            list_.push_back(keyboard);
        }
    }

    void Drop(const std::u16string& id) {
        std::erase_if(list_, [&](const auto& k) { return !k || k->Id() == id; });
    }

    void Forget() {
        list_.clear();
        known_ = false;
    }

    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<md::IKeyboard>> list_;
    bool known_ = false;
    std::uint64_t changes_ = 0;
};

}  // namespace

struct Server::Session {
    std::shared_ptr<md::IDaemonStatics> statics;
    std::shared_ptr<md::IDaemon> daemon;
    // Cleared when a restarted daemon takes this one's place: its late events are dropped.
    std::shared_ptr<std::atomic<bool>> current = std::make_shared<std::atomic<bool>>(true);
    std::shared_ptr<KnownKeyboards> keyboards = std::make_shared<KnownKeyboards>();
    md::EventToken keyboardConnected = 0;
    md::EventToken keyboardVersionNewer = 0;
    md::EventToken keyboardDisconnected = 0;
    md::EventToken isFlashingChanged = 0;
    md::EventToken resetFirmwareStateChanged = 0;
    md::EventToken recoverDeviceStateChanged = 0;
    md::EventToken flashingStateChanged = 0;
    md::EventToken exited = 0;
};

struct Server::State {
    State(std::shared_ptr<ExitEvent> e, platform::Executor& w)
        : exitEvent(std::move(e)),
          workers(w),
          connection(std::make_shared<AppServiceConnection>()) {}

    // The daemon the requests go to; a request keeps the one it started with.
    std::shared_ptr<md::IDaemon> Daemon() {
        std::lock_guard lock(sessionMutex);
        return session ? session->daemon : nullptr;
    }
    std::shared_ptr<Session> CurrentSession() {
        std::lock_guard lock(sessionMutex);
        return session;
    }

    std::atomic<bool> connected{false};
    std::shared_ptr<ExitEvent> exitEvent;
    platform::Executor& workers;
    std::shared_ptr<AppServiceConnection> connection;
    std::mutex sessionMutex;
    std::shared_ptr<Session> session;
    // Daemon starts seen so far; only the latest one is changed to.
    std::atomic<std::uint64_t> restarts{0};
    // One change of daemon at a time.
    std::mutex changing;
    // Closed by the destructor: a daemon event or restart that arrives later does nothing.
    platform::DeliveryGuard events;
    std::atomic<int> firmwareInFlight{0};
};

namespace {

// Runs a forwarder unless the Server is gone or its daemon has been replaced; waits for
// nobody.
template <class Fn>
auto Guarded(const std::shared_ptr<Server::State>& state,
             const std::shared_ptr<std::atomic<bool>>& current, Fn fn) {
    return [state, current, fn](auto&&... args) {
        platform::DeliveryScope scope(state->events);
        if (scope && current->load()) {
            fn(*state, args...);
        }
    };
}

// Requests whose handling is a quick daemon call (or hands the long part to a worker): they
// are answered on the connection's reading thread. The file choice waits for the user, a
// simulated key press runs a key action and a reset waits for the keyboard: they get a
// thread of their own, as do methods this bridge does not know.
bool AnsweredAtOnce(const ValueSet& message) {
    static constexpr const char16_t* kAtOnce[] = {method::kKeyboards,
                                                  method::kIsFlashing,
                                                  method::kResetFirmwareState,
                                                  method::kRecoverDeviceState,
                                                  method::kFlashingState,
                                                  method::kSendDebugCommand,
                                                  method::kSetLed,
                                                  method::kSetLedActiveColor,
                                                  method::kFirmwareVersion,
                                                  method::kSetCancelUpdate,
                                                  method::kUpdateDevice,
                                                  method::kResetFirmware,
                                                  method::kRecoverDevice};
    const std::u16string m = ReadString(message, u"method");
    return std::any_of(std::begin(kAtOnce), std::end(kAtOnce),
                       [&](const char16_t* name) { return m == name; });
}

void Notify(Server::State& state, const ValueSet& message) {
    if (!state.connected) {
        return;  // dropped, not queued, until the connection is open
    }
    // Sent without waiting; the answer is not read.
    state.connection->SendMessageAsync(message, [](auto, auto) {});
}

}  // namespace

// --- the program ---------------------------------------------------------------------------

Server::Server(std::shared_ptr<ExitEvent> exitEvent, md::IActivationRuntime& runtime,
               platform::Executor& workers, ServerOptions options)
    : state_(std::make_shared<State>(std::move(exitEvent), workers)), runtime_(runtime) {
    state_->connection->AppServiceName(std::move(options.appServiceName));
    state_->connection->PackageFamilyName(std::move(options.packageFamilyName));
    if (!options.socketPath.empty()) {
        state_->connection->SocketPath(std::move(options.socketPath));
    }
    state_->session = Subscribe(state_, runtime.GetActivationFactory(md::kDaemonClassId));
    // Arrives on the runtime's event thread; the change runs on a worker so that thread
    // goes on delivering while the new daemon is activated.
    std::weak_ptr<State> weak = state_;
    daemonStarted_ = runtime.DaemonStarted([weak](std::shared_ptr<md::IDaemonFactory> factory) {
        auto state = weak.lock();
        if (!state || !factory) {
            return;
        }
        platform::DeliveryScope scope(state->events);
        if (!scope) {
            return;
        }
        const std::uint64_t restart = ++state->restarts;
        state->workers.Post([state, factory, restart] { ChangeDaemon(state, factory, restart); });
    });
}

Server::~Server() {
    runtime_.DaemonStarted(daemonStarted_);
    // A forwarder or a change of daemon in progress finishes first; any later event finds
    // the guard closed.
    state_->events.Close();
    std::shared_ptr<Session> session;
    {
        std::lock_guard lock(state_->sessionMutex);
        session = state_->session;
    }
    Revoke(*session);
    state_->connection->Close();
    // A firmware request still running holds the state and its daemon until its daemon call
    // returns.
    state_.reset();
}

std::shared_ptr<Server::Session> Server::Subscribe(
    const std::shared_ptr<State>& state, const std::shared_ptr<md::IDaemonFactory>& factory) {
    auto session = std::make_shared<Session>();
    session->daemon = factory->ActivateInstance();
    session->statics = factory;
    auto& d = *session->daemon;
    const auto& current = session->current;
    const auto& known = session->keyboards;
    try {
        session->keyboardConnected = d.KeyboardConnected(
            Guarded(state, current, [known](State& s, md::IDaemon&, const auto& keyboard) {
                known->Connected(keyboard);
                OnKeyboardsUpdated(s);
            }));
        session->keyboardVersionNewer = d.KeyboardVersionNewer(
            Guarded(state, current, [](State& s, md::IDaemon&, const std::u16string& name) {
                OnKeyboardVersionNewer(s, name);
            }));
        session->keyboardDisconnected = d.KeyboardDisconnected(
            Guarded(state, current, [known](State& s, md::IDaemon&, const auto& keyboard) {
                known->Disconnected(keyboard);
                OnKeyboardsUpdated(s);
            }));
        session->isFlashingChanged = d.IsFlashingChanged(Guarded(
            state, current, [](State& s, md::IDaemon&, const auto&) { OnIsFlashingChanged(s); }));
        session->resetFirmwareStateChanged = d.ResetFirmwareStateChanged(
            Guarded(state, current,
                    [](State& s, md::IDaemon&, const auto&) { OnResetFirmwareStateChanged(s); }));
        session->recoverDeviceStateChanged = d.RecoverDeviceStateChanged(
            Guarded(state, current,
                    [](State& s, md::IDaemon&, const auto&) { OnRecoverDeviceStateChanged(s); }));
        session->flashingStateChanged =
            d.FlashingStateChanged(Guarded(state, current, [](State& s, md::IDaemon&, const auto&) {
                OnFlashingStateChanged(s);
            }));
        session->exited =
            session->statics->Exited(Guarded(state, current, [](State& s) { OnDaemonExited(s); }));
    } catch (...) {
        Revoke(*session);
        throw;
    }
    return session;
}

void Server::Revoke(Session& session) {
    session.current->store(false);
    auto& d = *session.daemon;
    // A daemon that has gone away may fail these; there is nothing left to undo then.
    auto revoke = [](md::EventToken token, auto&& fn) {
        if (token == 0) {
            return;  // never subscribed
        }
        try {
            fn(token);
        } catch (const std::exception& e) {
            platform::DebugPrintf("Bridge: revoking a subscription failed: %s\n", e.what());
        }
    };
    revoke(session.keyboardConnected, [&](auto t) { d.KeyboardConnected(t); });
    revoke(session.keyboardVersionNewer, [&](auto t) { d.KeyboardVersionNewer(t); });
    revoke(session.keyboardDisconnected, [&](auto t) { d.KeyboardDisconnected(t); });
    revoke(session.isFlashingChanged, [&](auto t) { d.IsFlashingChanged(t); });
    revoke(session.resetFirmwareStateChanged, [&](auto t) { d.ResetFirmwareStateChanged(t); });
    revoke(session.recoverDeviceStateChanged, [&](auto t) { d.RecoverDeviceStateChanged(t); });
    revoke(session.flashingStateChanged, [&](auto t) { d.FlashingStateChanged(t); });
    revoke(session.exited, [&](auto t) { session.statics->Exited(t); });
    session.keyboards->Clear();
}

void Server::ChangeDaemon(const std::shared_ptr<State>& state,
                          const std::shared_ptr<md::IDaemonFactory>& factory,
                          std::uint64_t restart) {
    std::lock_guard changing(state->changing);
    platform::DeliveryScope scope(state->events);
    if (!scope || restart != state->restarts.load()) {
        return;  // the Server is going, or a newer daemon has started: its change follows
    }
    std::shared_ptr<Session> fresh;
    try {
        fresh = Subscribe(state, factory);
    } catch (const std::exception& e) {
        // Gone again already: the requests keep failing until the next daemon starts.
        platform::DebugPrintf("Bridge: the restarted daemon cannot be reached: %s\n", e.what());
        return;
    }
    std::shared_ptr<Session> old;
    {
        std::lock_guard lock(state->sessionMutex);
        old = std::exchange(state->session, fresh);
    }
    Revoke(*old);
    // The host asks again and gets the new daemon's keyboards.
    OnKeyboardsUpdated(*state);
}

void Server::Start() {
    auto state = state_;
    const bool posted = state->workers.Post([state] {
        try {
            // The handlers are in place before the connection opens, so a request the UI
            // host sends the moment it accepts is not met by an empty handler list.
            std::weak_ptr<State> weak = state;
            state->connection->DeliverOnReader(&AnsweredAtOnce);
            state->connection->RequestReceived(
                [weak](platform::AppServiceRequestReceivedEventArgs& args) {
                    if (auto s = weak.lock()) {
                        OnRequestReceived(s, args);
                    }
                });
            state->connection->ServiceClosed([weak](platform::AppServiceClosedStatus) {
                if (auto s = weak.lock()) {
                    OnServiceClosed(*s);
                }
            });
            if (state->connection->OpenAsync() != AppServiceConnectionStatus::Success) {
                state->exitEvent->Set();
                return;
            }
            state->connected = true;
            // Closed between the open and now: ServiceClosed may have come and gone.
            if (!state->connection->IsOpen()) {
                state->exitEvent->Set();
            }
        } catch (const std::exception& e) {
            platform::DebugPrintf("Bridge: opening the connection failed: %s\n", e.what());
            state->exitEvent->Set();
        }
    });
    if (!posted) {
        state->exitEvent->Set();
    }
}

bool Server::Connected() const {
    return state_->connected.load();
}

int Server::FirmwareRequestsInFlight() const {
    return state_->firmwareInFlight.load();
}

// --- forwarding ----------------------------------------------------------------------------

void Server::OnKeyboardsUpdated(State& state) {
    Notify(state, BridgeNotification::Make(notification::kKeyboardsUpdated));
}

void Server::OnKeyboardVersionNewer(State& state, const std::u16string& name) {
    Notify(state, BridgeNotification::KeyboardVersionNewer(name));
}

void Server::OnIsFlashingChanged(State& state) {
    Notify(state, BridgeNotification::Make(notification::kIsFlashingUpdated));
}

void Server::OnResetFirmwareStateChanged(State& state) {
    Notify(state, BridgeNotification::Make(notification::kResetFirmwareStateUpdated));
}

void Server::OnRecoverDeviceStateChanged(State& state) {
    Notify(state, BridgeNotification::Make(notification::kRecoverDeviceStateUpdated));
}

void Server::OnFlashingStateChanged(State& state) {
    Notify(state, BridgeNotification::Make(notification::kFlashingStateUpdated));
}

void Server::OnDaemonExited(State& state) {
    Notify(state, BridgeNotification::Make(notification::kExit));
}

void Server::OnServiceClosed(State& state) {
    state.exitEvent->Set();
}

// --- requests ------------------------------------------------------------------------------

std::shared_ptr<md::IKeyboard> Server::FindKeyboard(md::IDaemon& daemon, const std::u16string& id) {
    for (auto& keyboard : daemon.Keyboards()) {
        if (keyboard && keyboard->Id() == id) {
            return keyboard;
        }
    }
    return nullptr;
}

void Server::OnRequestReceived(const std::shared_ptr<State>& state, Args& args) {
    try {
        const AppServiceRequest request = args.Request();
        const ValueSet& message = request.Message();
        const std::u16string m = ReadString(message, u"method");
        const auto session = state->CurrentSession();
        if (!session) {
            return;
        }
        auto& daemon = *session->daemon;
        auto& known = *session->keyboards;
        auto reply = [&](const ValueSet& r) { request.SendResponseAsync(r); };

        if (m == method::kSimulateKeyPress) {
            platform::DebugOutput("Key press event received");
            const auto id = ReadString(message, u"keyboardId");
            const auto path = ReadString(message, u"executablePath");
            const auto layer = ReadInt32(message, u"layer");
            const auto x = ReadInt32(message, u"x");
            const auto y = ReadInt32(message, u"y");
            if (layer != -1 && x != -1 && y != -1) {
                if (auto k = known.Find(daemon, id)) {
                    k->SimulateKeyPress(layer, x, y, path);
                }
            }
            reply(BridgeReply::Empty());
        } else if (m == method::kKeyboards) {
            const auto seen = known.Changes();
            auto list = daemon.Keyboards();
            reply(BridgeReply::Keyboards(KeyboardList(list)));
            known.Listed(std::move(list), seen);
        } else if (m == method::kIsFlashing) {
            reply(BridgeReply::Result(daemon.IsFlashing()));
        } else if (m == method::kResetFirmwareState) {
            reply(BridgeReply::Result(static_cast<std::uint32_t>(daemon.ResetFirmwareState())));
        } else if (m == method::kRecoverDeviceState) {
            reply(BridgeReply::Result(static_cast<std::uint32_t>(daemon.RecoverDeviceState())));
        } else if (m == method::kFlashingState) {
            reply(BridgeReply::Result(static_cast<std::uint32_t>(daemon.FlashingState())));
        } else if (m == method::kSendDebugCommand) {
            if (auto k = known.Find(daemon, ReadString(message, u"keyboardId"))) {
                k->SendDebugCommand();
            }
            reply(BridgeReply::Empty());
        } else if (m == method::kSetLed) {
            if (auto k = known.Find(daemon, ReadString(message, u"keyboardId"))) {
                const std::int32_t v[] = {ReadInt32(message, u"x"),
                                          ReadInt32(message, u"y"),
                                          ReadInt32(message, u"r"),
                                          ReadInt32(message, u"g"),
                                          ReadInt32(message, u"b"),
                                          ReadInt32(message, u"animationType"),
                                          ReadInt32(message, u"animationData")};
                if (std::find(std::begin(v), std::end(v), -1) == std::end(v)) {
                    k->SetLed(v[0], v[1], v[2], v[3], v[4], v[5], v[6]);
                }
            }
            reply(BridgeReply::Empty());
        } else if (m == method::kSetLedActiveColor) {
            if (auto k = known.Find(daemon, ReadString(message, u"keyboardId"))) {
                const std::int32_t v[] = {
                    ReadInt32(message, u"layerType"), ReadInt32(message, u"x"),
                    ReadInt32(message, u"y"),         ReadInt32(message, u"r"),
                    ReadInt32(message, u"g"),         ReadInt32(message, u"b")};
                if (std::find(std::begin(v), std::end(v), -1) == std::end(v)) {
                    k->SetLedActiveColor(v[0], v[1], v[2], v[3], v[4], v[5]);
                }
            }
            reply(BridgeReply::Empty());
        } else if (m == method::kUpdateDevice) {
            HandleUpdateDevice(state, args);
        } else if (m == method::kResetFirmware) {
            HandleResetFirmware(state, args);
        } else if (m == method::kRecoverDevice) {
            HandleRecoverDevice(state, args);
        } else if (m == method::kSelectFile) {
            reply(BridgeReply::Result(daemon.SelectFile()));
        } else if (m == method::kFirmwareVersion) {
            if (auto k = FindKeyboard(daemon, ReadString(message, u"keyboardId"))) {
                reply(BridgeReply::Result(static_cast<std::uint32_t>(k->FirmwareVersion())));
            } else {
                reply(BridgeReply::Empty());
            }
        } else if (m == method::kResetToBootloader) {
            if (auto k = known.Find(daemon, ReadString(message, u"keyboardId"))) {
                k->ResetToBootloader();
            }
            reply(BridgeReply::Empty());
        } else if (m == method::kSetCancelUpdate) {
            daemon.SetCancelUpdate(ReadBoolean(message, u"cancel", true));
            reply(BridgeReply::Result(false));
        }
        // Any other method: no reply; the connection answers it with a failure status.
    } catch (...) {
        // A failed daemon call or reply: no reply either.
    }
}

namespace {

// The shape the three firmware requests share.
template <class Call>
void HandleFirmware(const std::shared_ptr<Server::State>& state,
                    platform::AppServiceRequestReceivedEventArgs& args, Call call) {
    // On the delivering thread, before anything else.
    AppServiceRequest request = args.Request();
    ValueSet message = request.Message();
    AppServiceDeferral deferral = args.GetDeferral();
    auto daemon = state->Daemon();
    ++state->firmwareInFlight;
    const bool posted =
        state->workers.Post([state, daemon, request, message, deferral, call]() mutable {
            try {
                if (!daemon) {
                    throw std::logic_error("no daemon");
                }
                const bool result = call(*daemon, message);
                request.SendResponseAsync(BridgeReply::Result(result));
            } catch (...) {
                // No reply; the deferral is completed all the same.
            }
            deferral.Complete();
            --state->firmwareInFlight;
        });
    if (!posted) {
        deferral.Complete();
        --state->firmwareInFlight;
    }
}

}  // namespace

void Server::HandleUpdateDevice(const std::shared_ptr<State>& state, Args& args) {
    HandleFirmware(state, args, [](md::IDaemon& daemon, const ValueSet& m) {
        const auto id = ReadString(m, u"keyboardId");
        const auto config = ReadString(m, u"config");
        return !config.empty() && daemon.UpdateDevice(id, config);
    });
}

void Server::HandleResetFirmware(const std::shared_ptr<State>& state, Args& args) {
    HandleFirmware(state, args, [](md::IDaemon& daemon, const ValueSet& m) {
        const auto id = ReadString(m, u"keyboardId");
        const auto model = ReadString(m, u"model");
        return !model.empty() && daemon.ResetFirmware(id, model);
    });
}

void Server::HandleRecoverDevice(const std::shared_ptr<State>& state, Args& args) {
    HandleFirmware(state, args, [](md::IDaemon& daemon, const ValueSet& m) {
        const auto model = ReadString(m, u"model");
        return !model.empty() && daemon.RecoverDevice(model);
    });
}

// --- entry ---------------------------------------------------------------------------------

int RunBridge(md::IActivationRuntime& runtime, platform::Executor& workers, ServerOptions options,
              bool* unfinished, std::shared_ptr<ExitEvent> exitEvent) {
    if (!exitEvent) {
        exitEvent = std::make_shared<ExitEvent>();
    }
    std::optional<Server> server;
    try {
        server.emplace(exitEvent, runtime, workers, std::move(options));
    } catch (const std::exception& e) {
        platform::DebugPrintf("Bridge: cannot reach the daemon: %s\n", e.what());
        return 1;
    } catch (...) {
        return 1;
    }
    server->Start();
    exitEvent->Wait();
    if (unfinished) {
        *unfinished = server->FirmwareRequestsInFlight() > 0;
    }
    server.reset();
    return 0;
}

}  // namespace mossfeather::bridge
