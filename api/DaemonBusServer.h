#pragma once

// The daemon's side of the API on the D-Bus session bus. It serves, on a connection whose
// event loop the caller runs, the bus name MossfeatherDaemon.Daemon with:
//   - the activation object (kActivationPath): GetActivationFactory and ActivateInstance
//     by class id, and the statics Quit and the Exited signal;
//   - one object per activation (kDaemonPathPrefix + number) with the IDaemon members, its
//     events as signals sent to its client only, and Release, which only that client may
//     call; released also when its client leaves the bus. A client holds a bounded number,
//     and so do all clients together;
//   - the live keyboard methods by device id on one fixed object (kKeyboardsPath).
// Quick calls are answered on the event-loop thread. Activation, release, the firmware
// operations, the file choice and simulated key presses run on worker threads and are
// answered from there, so state polls keep answering while a flash runs. Events are queued
// and sent from a thread of their own: a core notification never waits for the bus.
// Only callers of the daemon's own user are served.

#include <sys/types.h>

#include <sdbus-c++/sdbus-c++.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "api/BusWorkers.h"
#include "api/DaemonApi.h"
#include "api/Snapshot.h"

namespace MossfeatherDaemon::dbus {

// Whether a caller whose user id the bus reported (none when it could not tell) is served
// by a daemon running as daemonUid.
bool IsCallerServed(std::optional<uid_t> callerUid, uid_t daemonUid);

class DaemonBusServer {
public:
    struct Options {
        // Calls on worker threads at once; more are refused with E_FAIL_.
        std::size_t maxCallsInFlight = 32;
        // Daemon objects one client connection may hold, and all clients together
        // (activations under way included); more are refused with E_FAIL_.
        std::size_t maxDaemonsPerClient = 16;
        std::size_t maxDaemons = 1024;
        // The user whose callers are served; the process's effective user when unset.
        std::optional<uid_t> daemonUid;
    };

    // Builds nothing on the bus yet; runtime and control must outlive the server.
    DaemonBusServer(sdbus::IConnection& connection, IActivationRuntime& runtime,
                    std::shared_ptr<KeyboardControl> control);
    DaemonBusServer(sdbus::IConnection& connection, IActivationRuntime& runtime,
                    std::shared_ptr<KeyboardControl> control, Options options);
    // Shutdown, when not done yet.
    ~DaemonBusServer();
    DaemonBusServer(const DaemonBusServer&) = delete;
    DaemonBusServer& operator=(const DaemonBusServer&) = delete;

    // Registers the objects, then requests the bus name (so calls queued for the name find
    // them). Throws sdbus::Error when the name cannot be had.
    void Start();

    // Sends the Stopped signal and returns once it has gone out, so clients have it before
    // the name is given up: the daemon ends on SIGTERM or SIGINT, a stop and not a crash.
    void SayStopped();
    // Refuses calls from now on (with RPC_S_SERVER_UNAVAILABLE_) and gives the name up.
    void StopTakingCalls();
    // In order: stop taking calls; cancel a running flash and wait for every call in flight
    // (each is answered); release every Daemon; send the queued events; unregister. Call it
    // after the event loop has ended or from a thread other than the loop's.
    void Shutdown();

    // Daemon objects alive (for tests and the process's own checks).
    std::size_t DaemonCount();

private:
    struct Slot;
    struct EventSink;
    enum class Run { Inline, Worker, LongCall };
    using Body = std::function<void(sdbus::MethodCall& call, sdbus::MethodReply& reply)>;
    using DaemonBody =
        std::function<void(IDaemon& daemon, sdbus::MethodCall& call, sdbus::MethodReply& reply)>;

    // False (and the caller answered) while stopping or for a caller of another user.
    bool Admit(const sdbus::MethodCall& call);
    bool CallerServed(const std::string& sender);
    // Runs body now or on a worker, and answers: its reply, or the error it threw.
    void Dispatch(sdbus::MethodCall call, Run run, Body body,
                  std::shared_ptr<IDaemon> cancelTarget = nullptr,
                  std::function<void()> refused = nullptr);
    static void Answer(sdbus::MethodCall& call, const Body& body);
    void Serve(sdbus::IObject& object, const char* interface, const char* member,
               const std::string& inSignature, const std::string& outSignature, Run run, Body body);
    void Serve(Slot& slot, const char* member, const std::string& inSignature,
               const std::string& outSignature, Run run, DaemonBody body);
    void RegisterActivation();
    void RegisterKeyboards();
    void Activate(const std::string& client, sdbus::MethodCall& call, sdbus::MethodReply& reply);
    // Starts one activation of client; the refusal's message when the client, or all
    // clients together, hold their bound already.
    std::optional<std::string> BeginActivating(const std::string& client);
    // Ends one activation of client; true when the client left meanwhile.
    bool EndActivating(const std::string& client);
    std::shared_ptr<Slot> CreateSlot(std::shared_ptr<IDaemon> daemon, const std::string& client);
    // A Daemon object's methods (Release included) and its signals.
    void ServeDaemon(Slot& slot);
    void RegisterDaemonSignals(Slot& slot);
    void Subscribe(const std::shared_ptr<Slot>& slot);
    void QueueSignal(const std::weak_ptr<Slot>& slot, const char* member,
                     std::function<void(sdbus::Signal&)> fill);
    void QueueExited();
    void OnNameOwnerChanged(sdbus::Message& message);
    // Takes the slot out of service on the reaper thread.
    void Reap(std::shared_ptr<Slot> slot);
    static void Retire(Slot& slot);
    // The same object, whose last reference is let go on the reaper thread.
    template <class T>
    std::shared_ptr<T> ReleasedOnReaper(std::shared_ptr<T> held);

    sdbus::IConnection& connection_;
    IActivationRuntime& runtime_;
    std::shared_ptr<KeyboardControl> control_;
    const Options options_;
    const uid_t daemonUid_;

    std::unique_ptr<sdbus::IObject> activation_;
    std::unique_ptr<sdbus::IObject> keyboards_;
    std::unique_ptr<sdbus::IProxy> busDriver_;
    std::optional<sdbus::Slot> nameWatch_;
    std::shared_ptr<IDaemonFactory> statics_;
    std::optional<EventToken> exitedToken_;
    std::shared_ptr<EventSink> sink_;

    std::atomic<bool> stopping_{false};
    bool started_ = false;
    bool shutDown_ = false;

    std::mutex uidMutex_;
    std::unordered_map<std::string, uid_t> uids_;

    // Daemon objects by path, clients with activations under way, and those of them that
    // left meanwhile.
    std::mutex slotsMutex_;
    std::map<std::string, std::shared_ptr<Slot>> slots_;
    std::unordered_map<std::string, int> activating_;
    std::size_t activatingTotal_ = 0;
    std::set<std::string> departed_;
    std::uint64_t nextSlot_ = 1;

    // Daemons whose long calls run now: the ones a shutdown cancels.
    std::mutex longCallsMutex_;
    std::multiset<std::shared_ptr<IDaemon>> longCalls_;

    CallWorkers workers_;
    SerialWorker signals_;
    SerialWorker reaper_;
};

}  // namespace MossfeatherDaemon::dbus
