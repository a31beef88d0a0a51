#pragma once

// The bridge: activates the daemon, subscribes to its events, opens the AppService
// connection to the UI host, answers the host's requests through the daemon's API and
// forwards the daemon's events as notifications, until the connection closes.
//
// A daemon that goes under the bridge (without its Exited event) fails the host's requests:
// reads and live keyboard calls are answered as failed, with the reason in words. The bridge
// tells the host "keyboardsUpdated", and starts the daemon again by the rule at kStartDelay
// below. When another daemon starts (by this or anyone's activation), the bridge activates a
// Daemon from it, subscribes to its events and tells the host "keyboardsUpdated".

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "api/DaemonApi.h"
#include "appservice/AppServiceConnection.h"
#include "platform/DeliveryGuard.h"
#include "platform/Executor.h"

namespace mossfeather::bridge {

// A manual-reset event, unsignalled at first.
class ExitEvent {
public:
    void Set();
    void Wait();
    bool IsSet() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable set_;
    bool signalled_ = false;
};

// Where the connection goes; the defaults come from platform/Settings.
struct ServerOptions {
    std::string appServiceName;
    std::string packageFamilyName;
    std::filesystem::path socketPath;  // empty: settings::AppServiceSocketPath()

    static ServerOptions FromSettings();
};

class Server {
public:
    // Activates the daemon and subscribes to its events, to its end and to restarts; throws
    // what activation or a subscription throws. workers runs the firmware requests, the
    // opening, the start of a daemon that has died and the change to a restarted one.
    // runtime must outlive the Server.
    Server(std::shared_ptr<ExitEvent> exitEvent, MossfeatherDaemon::IActivationRuntime& runtime,
           platform::Scheduler& workers, ServerOptions options);

    // The one rule by which the daemon is started again; the systemd user unit restarts
    // nothing and sets no start limit of its own, so this rule holds wherever it runs:
    // - a daemon that said Exited (its Quit) or Stopped (it ended on SIGTERM or SIGINT) is
    //   started only by a user's action: an action request of the host (a key lit,
    //   coloured or pressed, a firmware flow, the file choice, a listing with "start"
    //   true), the command-line tool, the tray or the menu entry; reads (the keyboards,
    //   the flow states) never start it;
    // - a daemon that went without either (a crash) is started kStartDelay later, unless
    //   it already was kStartsPerWindow times within kStartWindow: then it keeps failing,
    //   the host is told so, and only a user's action starts it.
    static constexpr std::chrono::milliseconds kStartDelay{1000};
    static constexpr int kStartsPerWindow = 5;
    static constexpr std::chrono::seconds kStartWindow{60};
    // How long a user's action waits for the daemon it starts, and for its keyboard.
    static constexpr std::chrono::seconds kUserStartWait{10};
    // The bound of the daemon calls behind the host's requests (a person waits for them);
    // the firmware flows and the file choice wait without one.
    static constexpr std::chrono::seconds kDaemonCallTimeout{5};
    // Revokes the subscriptions (waiting for a forwarder in progress) and lets go of the
    // daemon and the connection. Firmware requests still running keep what they use and
    // end on their own; nothing of them waits here.
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Opens the connection on a worker; returns at once. A failed open signals the exit
    // event.
    void Start();

    // Firmware requests whose daemon call has not returned yet.
    int FirmwareRequestsInFlight() const;
    // Whether the connection has opened (events are forwarded from then on).
    bool Connected() const;

    // What every handler shares; it outlives the Server while a handler still runs.
    struct State;
    // One activated daemon with the subscriptions to its events.
    struct Session;

    // A user's action: starts the daemon whose session is down and waits (kUserStartWait)
    // for the next session, and for keyboardId (when not empty) to be listed by it. The
    // reason it is not back, in words; empty when it is.
    static std::u16string BringDaemonBack(const std::shared_ptr<State>& state,
                                          const std::shared_ptr<Session>& down,
                                          const std::u16string& keyboardId);

private:
    using Args = platform::AppServiceRequestReceivedEventArgs;

    // The request dispatcher: answers the sixteen methods; leaves anything else unanswered.
    // An action while the daemon is stopped, or keeps failing, first starts it again.
    static void OnRequestReceived(const std::shared_ptr<State>& state, Args& args);
    // Everything but the firmware requests, answered on the calling thread.
    static void Answer(const std::shared_ptr<State>& state,
                       const platform::AppServiceRequest& request,
                       const platform::ValueSet& message);
    // Why the requests to a daemon that has gone fail, in words for the page.
    static std::u16string DownReason(State& state, const Session& session);
    static std::shared_ptr<MossfeatherDaemon::IKeyboard> FindKeyboard(
        MossfeatherDaemon::IDaemon& daemon, const std::u16string& id);
    // The firmware requests: the deferral is taken on the delivering thread, the daemon is
    // called on a worker.
    static void HandleUpdateDevice(const std::shared_ptr<State>& state, Args& args);
    static void HandleResetFirmware(const std::shared_ptr<State>& state, Args& args);
    static void HandleRecoverDevice(const std::shared_ptr<State>& state, Args& args);

    // The forwarders of the daemon's events.
    static void OnKeyboardsUpdated(State& state);
    static void OnKeyboardVersionNewer(State& state, const std::u16string& name);
    static void OnIsFlashingChanged(State& state);
    static void OnResetFirmwareStateChanged(State& state);
    static void OnRecoverDeviceStateChanged(State& state);
    static void OnFlashingStateChanged(State& state);
    static void OnDaemonExited(State& state);
    static void OnServiceClosed(State& state);

    // Activates a Daemon from factory and subscribes to its events (nothing is left
    // subscribed when this throws); Revoke undoes the subscriptions.
    static std::shared_ptr<Session> Subscribe(
        const std::shared_ptr<State>& state,
        const std::shared_ptr<MossfeatherDaemon::IDaemonFactory>& factory);
    static void Revoke(Session& session);
    // Moves the requests and events over to the daemon that factory serves, unless a newer
    // one has started since restart was counted.
    static void ChangeDaemon(const std::shared_ptr<State>& state,
                             const std::shared_ptr<MossfeatherDaemon::IDaemonFactory>& factory,
                             std::uint64_t restart);
    // The daemon's process has gone: unless it said Exited or Stopped, or keeps failing,
    // its start is scheduled.
    static void OnDaemonLost(const std::shared_ptr<State>& state);
    // Activates the daemon's class by name (the bus starts the program) unless a daemon has
    // started since restart was counted, or the lost one said Stopped after all; the
    // restart event then changes to it.
    static void StartDaemonAgain(const std::shared_ptr<State>& state, std::uint64_t restart,
                                 const std::shared_ptr<Session>& lost);

    std::shared_ptr<State> state_;
    MossfeatherDaemon::IActivationRuntime& runtime_;
    MossfeatherDaemon::EventToken daemonStarted_ = 0;
    MossfeatherDaemon::EventToken daemonLost_ = 0;
};

// The program: returns its exit code (0 once the connection has closed or could not be
// opened; 1 when the daemon cannot be activated or subscribed to). unfinished (when given)
// tells whether a firmware request was still waiting for the daemon at the end: workers
// must then not be joined. exitEvent (when given) ends the run like the connection's
// closing does.
int RunBridge(MossfeatherDaemon::IActivationRuntime& runtime, platform::Scheduler& workers,
              ServerOptions options, bool* unfinished = nullptr,
              std::shared_ptr<ExitEvent> exitEvent = nullptr);

}  // namespace mossfeather::bridge
