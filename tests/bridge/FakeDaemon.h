#pragma once

// A recording stand-in for the daemon's API: every call is written down as a line, the
// keyboards are snapshots whose live methods are recorded too, and events are raised by
// the test.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/DaemonApi.h"
#include "api/Snapshot.h"

namespace mossfeather::testing {

namespace md = MossfeatherDaemon;

class CallLog {
public:
    void Add(std::string line) {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
        changed_.notify_all();
    }
    std::vector<std::string> Take() {
        std::lock_guard lock(mutex_);
        return std::exchange(lines_, {});
    }
    // Waits (bounded) until a line equal to line has been added.
    bool WaitFor(const std::string& line);
    // Waits (bounded) until at least count lines are there.
    bool WaitForCount(std::size_t count);

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

// Blocks callers until opened.
class CallGate {
public:
    void Open();
    void Wait();

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

class FakeDaemon final : public md::IDaemon,
                         public md::IDaemonFactory,
                         public md::IActivationRuntime,
                         public std::enable_shared_from_this<FakeDaemon> {
public:
    FakeDaemon();

    CallLog calls;
    // The snapshots Keyboards hands out (copied on every call, as the daemon makes new ones).
    std::vector<md::KeyboardFields> keyboards;
    bool failKeyboards = false;
    // Runs inside Keyboards once its list has been made: what happens while a list is read.
    std::function<void()> whileListing;
    // The keyboard KeyboardConnected and KeyboardDisconnected carry (none: null).
    std::optional<md::KeyboardFields> eventKeyboard;
    // Activation (of the class and of an instance) throws RPC_S_SERVER_UNAVAILABLE_.
    bool failActivation = false;
    // The snapshots' live methods throw RPC_S_SERVER_UNAVAILABLE_ (the process has gone).
    std::shared_ptr<std::atomic<bool>> failLiveCalls = std::make_shared<std::atomic<bool>>(false);
    // Lookups of the class (each would start a daemon that is not running).
    std::atomic<int> classLookups{0};
    bool firmwareResult = true;
    // The firmware calls throw this error instead of answering (a flow that cannot run).
    std::optional<md::hresult_error> firmwareError;
    // When set, UpdateDevice waits here (a flash that runs until the test lets it end).
    std::shared_ptr<CallGate> flashGate;
    // When set, ActivateInstance waits here (a daemon that answers its subscriber late).
    std::shared_ptr<CallGate> activateGate;
    // When set, SelectFile waits here (a file dialog the user has not answered yet).
    std::shared_ptr<CallGate> selectGate;
    std::u16string chosenFile = u"/home/user/firmware.hex";

    // Raise an event on every handler registered for it (revoked ones included when
    // `stale` is set: a delivery that was under way when the subscriber revoked).
    void RaiseKeyboardConnected(bool stale = false);
    void RaiseKeyboardDisconnected();
    void RaiseKeyboardVersionNewer(const std::u16string& name);
    void RaiseIsFlashingChanged();
    void RaiseResetFirmwareStateChanged();
    void RaiseRecoverDeviceStateChanged();
    void RaiseFlashingStateChanged();
    void RaiseExited(bool stale = false);
    // The subscriptions in the order they were made ("+KeyboardConnected", "-Exited", ...).
    std::vector<std::string> Subscriptions();
    std::size_t LiveHandlers();
    // Lets go of every handler (they hold their subscriber's state).
    void DropHandlers();

    // As the runtime: a daemon process has started serving the class with factory.
    void RaiseDaemonStarted(const std::shared_ptr<md::IDaemonFactory>& factory);
    // Subscriptions to restarts not revoked yet.
    std::size_t DaemonStartedWatches();
    // As the runtime: the daemon process has gone.
    void RaiseDaemonLost();
    std::size_t DaemonLostWatches();

    // IActivationRuntime
    std::shared_ptr<md::IDaemonFactory> GetActivationFactory(const std::u16string& id) override;
    md::EventToken DaemonStarted(md::DaemonStartedHandler handler) override;
    void DaemonStarted(md::EventToken token) override;
    md::EventToken DaemonLost(md::DaemonLostHandler handler) override;
    void DaemonLost(md::EventToken token) override;
    // IActivationFactory / IDaemonStatics
    std::shared_ptr<md::IDaemon> ActivateInstance() override;
    md::EventToken Exited(md::ExitedHandler handler) override;
    void Exited(md::EventToken token) override;
    void Quit() override { calls.Add("Quit"); }

    // IDaemon
    std::vector<std::shared_ptr<md::IKeyboard>> Keyboards() override;
    bool IsFlashing() override;
    md::ResetFirmwareState ResetFirmwareState() override;
    md::RecoverDeviceState RecoverDeviceState() override;
    md::FlashingState FlashingState() override;
    md::EventToken KeyboardConnected(
        md::TypedEventHandler<std::shared_ptr<md::IKeyboard>> h) override;
    void KeyboardConnected(md::EventToken token) override;
    md::EventToken KeyboardDisconnected(
        md::TypedEventHandler<std::shared_ptr<md::IKeyboard>> h) override;
    void KeyboardDisconnected(md::EventToken token) override;
    md::EventToken KeyboardVersionNewer(md::TypedEventHandler<std::u16string> h) override;
    void KeyboardVersionNewer(md::EventToken token) override;
    md::EventToken IsFlashingChanged(md::TypedEventHandler<bool> h) override;
    void IsFlashingChanged(md::EventToken token) override;
    md::EventToken ResetFirmwareStateChanged(
        md::TypedEventHandler<md::ResetFirmwareState> h) override;
    void ResetFirmwareStateChanged(md::EventToken token) override;
    md::EventToken RecoverDeviceStateChanged(
        md::TypedEventHandler<md::RecoverDeviceState> h) override;
    void RecoverDeviceStateChanged(md::EventToken token) override;
    md::EventToken FlashingStateChanged(md::TypedEventHandler<md::FlashingState> h) override;
    void FlashingStateChanged(md::EventToken token) override;
    md::EventToken ReservedChanged(md::TypedEventHandler<bool> h) override;
    void ReservedChanged(md::EventToken token) override;
    bool BuildLumen() override;
    bool UpdateDevice(const std::u16string& keyboardId,
                      const std::u16string& configuration) override;
    bool ResetFirmware(const std::u16string& keyboardId, const std::u16string& request) override;
    bool RecoverDevice(const std::u16string& model) override;
    std::u16string SelectFile() override;
    void SetCancelUpdate(bool cancel) override;

private:
    std::shared_ptr<md::IKeyboard> EventKeyboard();
    struct Handler {
        std::string event;
        std::function<void()> call;
        bool live = true;
    };
    md::EventToken Add(const std::string& event, std::function<void()> call);
    void Remove(const std::string& event, md::EventToken token);
    void Raise(const std::string& event, bool stale);

    std::mutex mutex_;
    std::map<md::EventToken, Handler> handlers_;
    std::map<md::EventToken, md::DaemonStartedHandler> startedWatches_;
    std::map<md::EventToken, md::DaemonLostHandler> lostWatches_;
    std::vector<std::string> subscriptions_;
    md::EventToken nextToken_ = 1;
    std::shared_ptr<md::KeyboardControl> control_;
    std::u16string lastName_;
};

std::string Utf8(const std::u16string& s);

}  // namespace mossfeather::testing
