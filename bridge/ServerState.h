#pragma once

// What the bridge's server files share: the state every handler holds and one daemon's
// session.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "appservice/BridgeMessages.h"
#include "bridge/KnownKeyboards.h"
#include "bridge/Server.h"

namespace mossfeather::bridge {

struct Server::Session {
    std::shared_ptr<MossfeatherDaemon::IDaemonStatics> statics;
    std::shared_ptr<MossfeatherDaemon::IDaemon> daemon;
    // Cleared when a restarted daemon takes this one's place: its late events are dropped.
    std::shared_ptr<std::atomic<bool>> current = std::make_shared<std::atomic<bool>>(true);
    // Set by its Exited event: a daemon that said it ends is not started again.
    std::shared_ptr<std::atomic<bool>> saidExited = std::make_shared<std::atomic<bool>>(false);
    // Set by its Stopped event (SIGTERM or SIGINT): only a user's action starts it again.
    std::shared_ptr<std::atomic<bool>> saidStopped = std::make_shared<std::atomic<bool>>(false);
    // Set when its process has gone: live calls then fail with a reason that says so.
    std::atomic<bool> lost{false};
    std::shared_ptr<KnownKeyboards> keyboards = std::make_shared<KnownKeyboards>();
    MossfeatherDaemon::EventToken keyboardConnected = 0;
    MossfeatherDaemon::EventToken keyboardVersionNewer = 0;
    MossfeatherDaemon::EventToken keyboardDisconnected = 0;
    MossfeatherDaemon::EventToken isFlashingChanged = 0;
    MossfeatherDaemon::EventToken resetFirmwareStateChanged = 0;
    MossfeatherDaemon::EventToken recoverDeviceStateChanged = 0;
    MossfeatherDaemon::EventToken flashingStateChanged = 0;
    MossfeatherDaemon::EventToken exited = 0;
    MossfeatherDaemon::EventToken stopped = 0;
};

struct Server::State {
    State(std::shared_ptr<ExitEvent> e, platform::Scheduler& w,
          MossfeatherDaemon::IActivationRuntime& r)
        : exitEvent(std::move(e)),
          workers(w),
          runtime(r),
          connection(std::make_shared<platform::AppServiceConnection>()) {}

    // The daemon the requests go to; a request keeps the one it started with.
    std::shared_ptr<MossfeatherDaemon::IDaemon> Daemon() {
        std::lock_guard lock(sessionMutex);
        return session ? session->daemon : nullptr;
    }
    std::shared_ptr<Session> CurrentSession() {
        std::lock_guard lock(sessionMutex);
        return session;
    }
    // Wakes the requests that wait for a daemon to come back, or for its keyboard.
    void Wake(bool close = false) {
        std::lock_guard lock(wakeMutex);
        ++wakes;
        closing = closing || close;
        woken.notify_all();
    }

    std::atomic<bool> connected{false};
    std::shared_ptr<ExitEvent> exitEvent;
    platform::Scheduler& workers;
    // Outlives the Server; a late restart timer finds the delivery guard closed first.
    MossfeatherDaemon::IActivationRuntime& runtime;
    std::shared_ptr<platform::AppServiceConnection> connection;
    std::mutex sessionMutex;
    std::shared_ptr<Session> session;
    // Daemon starts seen so far; only the latest one is changed to.
    std::atomic<std::uint64_t> restarts{0};
    // One change of daemon at a time; also orders a loss against a change.
    std::mutex changing;
    // Under changing: the daemons of the starts below it have gone (one lost while being
    // subscribed to is not changed to).
    std::uint64_t lostBefore = 0;
    // Closed by the destructor: a daemon event or restart that arrives later does nothing.
    platform::DeliveryGuard events;
    std::atomic<int> firmwareInFlight{0};
    // The start of a daemon that went without saying Exited: its timer, and when the
    // recent starts were made (a daemon that keeps crashing is given up on).
    std::mutex restartMutex;
    std::optional<platform::TimerId> restartTimer;
    std::deque<platform::TimePoint> recentStarts;
    // Set when a daemon kept crashing and was not started again; cleared by the next start.
    bool givenUp = false;
    // Counts session changes and keyboard arrivals (Wake).
    std::mutex wakeMutex;
    std::condition_variable woken;
    std::uint64_t wakes = 0;
    bool closing = false;  // the Server is going: nobody waits any more
};

// Requests whose handling is a quick daemon call (or hands the long part to a worker): they
// are answered on the connection's reading thread. The file choice waits for the user, a
// simulated key press runs a key action and a reset waits for the keyboard: they get a
// thread of their own, as do methods this bridge does not know.
bool AnsweredAtOnce(const ValueSet& message);

}  // namespace mossfeather::bridge
