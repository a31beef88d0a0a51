#include "bridge/Server.h"

#include <exception>
#include <utility>

#include "appservice/BridgeMessages.h"
#include "bridge/ServerState.h"
#include "platform/Debug.h"
#include "platform/Settings.h"

namespace mossfeather::bridge {

namespace md = MossfeatherDaemon;
using platform::AppServiceConnection;
using platform::AppServiceConnectionStatus;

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
               platform::Scheduler& workers, ServerOptions options)
    : state_(std::make_shared<State>(std::move(exitEvent), workers, runtime)), runtime_(runtime) {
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
    daemonLost_ = runtime.DaemonLost([weak] {
        if (auto state = weak.lock()) {
            OnDaemonLost(state);
        }
    });
}

Server::~Server() {
    runtime_.DaemonLost(daemonLost_);
    runtime_.DaemonStarted(daemonStarted_);
    // A forwarder or a change of daemon in progress finishes first; any later event finds
    // the guard closed.
    state_->events.Close();
    state_->Wake(true);
    std::shared_ptr<Session> session;
    {
        std::lock_guard lock(state_->sessionMutex);
        session = state_->session;
    }
    Revoke(*session);
    {
        std::lock_guard lock(state_->restartMutex);
        if (state_->restartTimer) {
            state_->workers.Cancel(*state_->restartTimer);
        }
    }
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
                s.Wake();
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
        session->exited = session->statics->Exited(
            Guarded(state, current, [saidExited = session->saidExited](State& s) {
                saidExited->store(true);
                OnDaemonExited(s);
            }));
        session->stopped = session->statics->Stopped(
            Guarded(state, current,
                    [saidStopped = session->saidStopped](State&) { saidStopped->store(true); }));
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
    revoke(session.stopped, [&](auto t) { session.statics->Stopped(t); });
    session.keyboards->Clear();
}

void Server::ChangeDaemon(const std::shared_ptr<State>& state,
                          const std::shared_ptr<md::IDaemonFactory>& factory,
                          std::uint64_t restart) {
    platform::DeliveryScope scope(state->events);
    if (!scope || restart != state->restarts.load()) {
        return;  // the Server is going, or a newer daemon has started: its change follows
    }
    // Outside the change lock: a daemon that does not answer holds up no newer one.
    std::shared_ptr<Session> fresh;
    try {
        fresh = Subscribe(state, factory);
    } catch (const std::exception& e) {
        // Gone again already: the requests keep failing until the next daemon starts.
        platform::NoticePrintf(platform::NoticeLevel::Warning,
                               "Bridge: the restarted daemon cannot be reached: %s", e.what());
        return;
    }
    std::shared_ptr<Session> old;
    {
        std::lock_guard changing(state->changing);
        if (restart != state->restarts.load() || restart < state->lostBefore) {
            old = fresh;  // a newer daemon has started meanwhile, or this one has gone
        } else {
            std::lock_guard lock(state->sessionMutex);
            old = std::exchange(state->session, fresh);
        }
    }
    Revoke(*old);
    if (old != fresh) {
        {
            std::lock_guard lock(state->restartMutex);
            state->givenUp = false;
        }
        state->Wake();
        // The host asks again and gets the new daemon's keyboards.
        OnKeyboardsUpdated(*state);
    }
}

void Server::OnDaemonLost(const std::shared_ptr<State>& state) {
    platform::DeliveryScope scope(state->events);
    std::shared_ptr<Session> session;
    {
        // A daemon being subscribed to is either changed to before, and is lost here, or
        // after, and then is not changed to.
        std::lock_guard changing(state->changing);
        session = state->CurrentSession();
        if (!scope || !session || session->saidExited->load()) {
            return;  // the Server is going, or the daemon quit: the host ends on its "exit"
        }
        session->lost = true;
        state->lostBefore = state->restarts.load() + 1;
    }
    bool restart = !session->saidStopped->load();
    {
        std::lock_guard lock(state->restartMutex);
        if (state->restartTimer) {
            state->workers.Cancel(*state->restartTimer);
            state->restartTimer.reset();
        }
        if (restart) {
            const auto now = state->workers.GetClock().Now();
            while (!state->recentStarts.empty() &&
                   now - state->recentStarts.front() > kStartWindow) {
                state->recentStarts.pop_front();
            }
            if (static_cast<int>(state->recentStarts.size()) >= kStartsPerWindow) {
                restart = false;
                state->givenUp = true;
                platform::Notice(platform::NoticeLevel::Error,
                                 "mossfeatherFT: the daemon keeps ending; it is not started "
                                 "again until a user's action starts it");
            }
        }
        if (restart) {
            state->givenUp = false;
            const std::uint64_t counted = state->restarts.load();
            state->restartTimer = state->workers.RunAfter(kStartDelay, [state, counted, session] {
                StartDaemonAgain(state, counted, session);
            });
        }
    }
    // The host lists again and learns why the daemon is gone.
    OnKeyboardsUpdated(*state);
}

void Server::StartDaemonAgain(const std::shared_ptr<State>& state, std::uint64_t restart,
                              const std::shared_ptr<Session>& lost) {
    platform::DeliveryScope scope(state->events);
    if (!scope || restart != state->restarts.load()) {
        return;  // the Server is going, or a daemon has started meanwhile
    }
    bool stoppedAfterAll = false;
    {
        std::lock_guard lock(state->restartMutex);
        state->restartTimer.reset();
        stoppedAfterAll = lost->saidStopped->load();
        if (!stoppedAfterAll) {
            state->recentStarts.push_back(state->workers.GetClock().Now());
        }
    }
    if (stoppedAfterAll) {
        // Its Stopped came after its end: a stop after all, which the host hears of.
        OnKeyboardsUpdated(*state);
        return;
    }
    try {
        // The bus starts the program for the name; its start arrives as DaemonStarted.
        state->runtime.GetActivationFactory(md::kDaemonClassId);
    } catch (const std::exception& e) {
        platform::NoticePrintf(platform::NoticeLevel::Error,
                               "mossfeatherFT: the daemon cannot be started again: %s", e.what());
    }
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
            platform::NoticePrintf(platform::NoticeLevel::Error,
                                   "Bridge: opening the connection failed: %s", e.what());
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

// --- entry ---------------------------------------------------------------------------------

int RunBridge(md::IActivationRuntime& runtime, platform::Scheduler& workers, ServerOptions options,
              bool* unfinished, std::shared_ptr<ExitEvent> exitEvent) {
    if (!exitEvent) {
        exitEvent = std::make_shared<ExitEvent>();
    }
    std::optional<Server> server;
    try {
        server.emplace(exitEvent, runtime, workers, std::move(options));
    } catch (const std::exception& e) {
        platform::NoticePrintf(platform::NoticeLevel::Error, "Bridge: cannot reach the daemon: %s",
                               e.what());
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
