/*
 * Implements a recording test double for the daemon's runtime, factory and instance interfaces.
 * Each call becomes a text line in a CallLog that tests can drain or wait on. Event subscriptions
 * share one token counter and one mutex: Add stores a Handler, Remove only marks it not live, and
 * Raise copies the matching callbacks under the lock and then calls them outside it. Keyboards
 * wraps each stored snapshot with one shared RecordingControl, whose methods check the shared
 * failure flag and the "unplugged" id before logging. Optional CallGates hold ActivateInstance,
 * UpdateDevice and SelectFile until a test opens them.
 */
#include "tests/bridge/FakeDaemon.h"

#include <algorithm>
#include <chrono>

#include "api/Utf.h"

namespace mossfeather::testing {

std::string Utf8(const std::u16string& s) {
    return md::Utf16ToUtf8(s);
}

bool CallLog::WaitFor(const std::string& line) {
    std::unique_lock lock(mutex_);
    // The predicate also counts lines added before this call, so a line logged earlier returns
    // true at once; after 10 seconds without a match it returns false.
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] {
        return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
    });
}

bool CallLog::WaitForCount(std::size_t count) {
    std::unique_lock lock(mutex_);
    // Counts every line held since the last Take, not only lines added after this call.
    return changed_.wait_for(lock, std::chrono::seconds(10),
                             [&] { return lines_.size() >= count; });
}

void CallGate::Open() {
    std::lock_guard lock(mutex_);
    // open_ is never reset, so once opened, every later Wait returns immediately.
    open_ = true;
    changed_.notify_all();
}

void CallGate::Wait() {
    std::unique_lock lock(mutex_);
    // The predicate covers a gate opened before Wait is reached and guards against spurious
    // wakeups.
    changed_.wait(lock, [&] { return open_; });
}

namespace {

// Writes the live keyboard methods down with the device id they went to.
class RecordingControl final : public md::KeyboardControl {
public:
    // fail is the same object as FakeDaemon::failLiveCalls, so setting that flag also affects
    // keyboards handed out earlier.
    RecordingControl(CallLog& log, std::shared_ptr<std::atomic<bool>> fail)
        : log_(log), fail_(std::move(fail)) {}
    void SendDebugCommand(const std::string& id) override {
        // Reach runs before logging, so a call that throws leaves no line in the log.
        Reach(id);
        log_.Add("SendDebugCommand(" + id + ")");
    }
    void SetLedActiveColor(const std::string& id, std::int32_t layerType, std::int32_t x,
                           std::int32_t y, std::int32_t r, std::int32_t g,
                           std::int32_t b) override {
        Reach(id);
        // For example, id "kb" with layerType 0, x 1, y 2 and colour 255,0,0 logs
        // "SetLedActiveColor(kb,0,1,2,255,0,0)".
        log_.Add("SetLedActiveColor(" + id + Join({layerType, x, y, r, g, b}) + ")");
    }
    void SetLed(const std::string& id, std::int32_t x, std::int32_t y, std::int32_t r,
                std::int32_t g, std::int32_t b, std::int32_t type, std::int32_t data) override {
        Reach(id);
        log_.Add("SetLed(" + id + Join({x, y, r, g, b, type, data}) + ")");
    }
    void SimulateKeyPress(const std::string& id, std::int32_t layer, std::int32_t x, std::int32_t y,
                          const std::u16string& path) override {
        Reach(id);
        log_.Add("SimulateKeyPress(" + id + Join({layer, x, y}) + "," + Utf8(path) + ")");
    }
    void ResetToBootloader(const std::string& id) override {
        Reach(id);
        log_.Add("ResetToBootloader(" + id + ")");
    }

private:
    // The device id "unplugged" stands for a keyboard that left after its snapshot was made.
    void Reach(const std::string& id) const {
        // The failure flag is checked first, so an unreachable daemon wins over the "unplugged"
        // id.
        if (fail_->load()) {
            throw md::hresult_error(md::RPC_S_SERVER_UNAVAILABLE_, "the daemon cannot be reached");
        }
        if (id == "unplugged") {
            throw md::hresult_error(md::ERROR_DEVICE_NOT_CONNECTED_,
                                    "No keyboard has the id \"unplugged\".");
        }
    }
    // Prefixes each value with a comma, so {3, 4} gives ",3,4" and an empty list gives "".
    static std::string Join(std::initializer_list<std::int32_t> values) {
        std::string out;
        for (auto v : values) {
            out += "," + std::to_string(v);
        }
        return out;
    }
    CallLog& log_;
    std::shared_ptr<std::atomic<bool>> fail_;
};

}  // namespace

// Members initialise in declaration order; calls and failLiveCalls are declared before control_,
// so both exist when RecordingControl binds to them.
FakeDaemon::FakeDaemon() : control_(std::make_shared<RecordingControl>(calls, failLiveCalls)) {}

std::shared_ptr<md::IDaemonFactory> FakeDaemon::GetActivationFactory(const std::u16string& id) {
    // A wrong class id throws before classLookups is counted.
    if (id != md::kDaemonClassId) {
        throw md::hresult_error(md::CLASS_E_CLASSNOTAVAILABLE_, Utf8(id));
    }
    // Counted even when failActivation then makes the lookup throw.
    ++classLookups;
    if (failActivation) {
        throw md::hresult_error(md::RPC_S_SERVER_UNAVAILABLE_, "the daemon cannot be reached");
    }
    // The same object serves as factory and as daemon; shared_from_this requires the FakeDaemon to
    // be owned by a shared_ptr.
    return shared_from_this();
}

std::shared_ptr<md::IDaemon> FakeDaemon::ActivateInstance() {
    // Logged before the gate, so a test can WaitFor("ActivateInstance"), change state, and then
    // open the gate.
    calls.Add("ActivateInstance");
    if (activateGate) {
        activateGate->Wait();
    }
    // Checked after the gate, so a flag set while the call is blocked still takes effect.
    if (failActivation) {
        throw md::hresult_error(md::RPC_S_SERVER_UNAVAILABLE_, "the daemon cannot be reached");
    }
    return shared_from_this();
}

md::EventToken FakeDaemon::DaemonStarted(md::DaemonStartedHandler handler) {
    std::lock_guard lock(mutex_);
    // Tokens come from the same counter as the daemon's event handlers, so no two subscriptions
    // share a token.
    const auto token = nextToken_++;
    startedWatches_[token] = std::move(handler);
    return token;
}

void FakeDaemon::DaemonStarted(md::EventToken token) {
    std::lock_guard lock(mutex_);
    // Erasing a token that is unknown or already revoked does nothing.
    startedWatches_.erase(token);
}

void FakeDaemon::RaiseDaemonStarted(const std::shared_ptr<md::IDaemonFactory>& factory) {
    // Handlers are copied under the lock and called outside it. A handler can therefore revoke or
    // subscribe without deadlocking on the non-recursive mutex, and watches added during the raise
    // are not called this time.
    std::vector<md::DaemonStartedHandler> watches;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [token, watch] : startedWatches_) {
            watches.push_back(watch);
        }
    }
    for (const auto& watch : watches) {
        watch(factory);
    }
}

md::EventToken FakeDaemon::DaemonLost(md::DaemonLostHandler handler) {
    std::lock_guard lock(mutex_);
    const auto token = nextToken_++;
    lostWatches_[token] = std::move(handler);
    return token;
}

void FakeDaemon::DaemonLost(md::EventToken token) {
    std::lock_guard lock(mutex_);
    lostWatches_.erase(token);
}

void FakeDaemon::RaiseDaemonLost() {
    std::vector<md::DaemonLostHandler> watches;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [token, watch] : lostWatches_) {
            watches.push_back(watch);
        }
    }
    for (const auto& watch : watches) {
        watch();
    }
}

std::size_t FakeDaemon::DaemonLostWatches() {
    std::lock_guard lock(mutex_);
    return lostWatches_.size();
}

std::size_t FakeDaemon::DaemonStartedWatches() {
    std::lock_guard lock(mutex_);
    return startedWatches_.size();
}

md::EventToken FakeDaemon::Add(const std::string& event, std::function<void()> call) {
    std::lock_guard lock(mutex_);
    // Every Add and Remove is recorded, including removals of unknown tokens.
    subscriptions_.push_back("+" + event);
    const auto token = nextToken_++;
    handlers_[token] = {event, std::move(call), true};
    return token;
}

void FakeDaemon::Remove(const std::string& event, md::EventToken token) {
    std::lock_guard lock(mutex_);
    subscriptions_.push_back("-" + event);
    auto it = handlers_.find(token);
    // The entry is kept after revocation, so a stale Raise can still reach it; a token whose event
    // name differs stays live.
    if (it != handlers_.end() && it->second.event == event) {
        it->second.live = false;
    }
}

void FakeDaemon::Raise(const std::string& event, bool stale) {
    std::vector<std::function<void()>> calls;
    {
        std::lock_guard lock(mutex_);
        for (auto& [token, h] : handlers_) {
            // With stale set, revoked handlers receive the event as well as live ones.
            if (h.event == event && (h.live || stale)) {
                calls.push_back(h.call);
            }
        }
    }
    for (auto& c : calls) {
        c();
    }
}

std::vector<std::string> FakeDaemon::Subscriptions() {
    std::lock_guard lock(mutex_);
    return subscriptions_;
}

std::size_t FakeDaemon::LiveHandlers() {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (auto& [token, h] : handlers_) {
        n += h.live ? 1 : 0;
    }
    return n;
}

void FakeDaemon::DropHandlers() {
    std::lock_guard lock(mutex_);
    // After clearing, no Raise reaches any handler, stale or not, and LiveHandlers returns 0.
    handlers_.clear();
}

void FakeDaemon::RaiseKeyboardConnected(bool stale) {
    Raise("KeyboardConnected", stale);
}
void FakeDaemon::RaiseKeyboardDisconnected() {
    Raise("KeyboardDisconnected", false);
}
void FakeDaemon::RaiseKeyboardVersionNewer(const std::u16string& name) {
    // Set before raising because the KeyboardVersionNewer handlers read lastName_ at call time.
    lastName_ = name;
    Raise("KeyboardVersionNewer", false);
}
void FakeDaemon::RaiseIsFlashingChanged() {
    Raise("IsFlashingChanged", false);
}
void FakeDaemon::RaiseResetFirmwareStateChanged() {
    Raise("ResetFirmwareStateChanged", false);
}
void FakeDaemon::RaiseRecoverDeviceStateChanged() {
    Raise("RecoverDeviceStateChanged", false);
}
void FakeDaemon::RaiseFlashingStateChanged() {
    Raise("FlashingStateChanged", false);
}
void FakeDaemon::RaiseExited(bool stale) {
    Raise("Exited", stale);
}

md::EventToken FakeDaemon::Exited(md::ExitedHandler handler) {
    // Wraps the parameterless ExitedHandler so it fits the common void() Handler shape.
    return Add("Exited", [handler] { handler(); });
}
void FakeDaemon::Exited(md::EventToken token) {
    Remove("Exited", token);
}

std::vector<std::shared_ptr<md::IKeyboard>> FakeDaemon::Keyboards() {
    calls.Add("Keyboards");
    if (failKeyboards) {
        throw md::hresult_error(md::RPC_E_DISCONNECTED_, "the daemon has gone away");
    }
    std::vector<std::shared_ptr<md::IKeyboard>> out;
    for (const auto& f : keyboards) {
        // A new Keyboard object is built from each snapshot on every call, all sharing control_.
        out.push_back(std::make_shared<md::Keyboard>(f, control_));
    }
    if (whileListing) {
        // exchange clears the hook before running it, so it fires once and a nested Keyboards call
        // from inside it does not run it again.
        std::exchange(whileListing, nullptr)();
    }
    return out;
}

bool FakeDaemon::IsFlashing() {
    calls.Add("IsFlashing");
    // The state getters return fixed values, which differ from the values the matching Changed
    // events carry.
    return true;
}
md::ResetFirmwareState FakeDaemon::ResetFirmwareState() {
    calls.Add("ResetFirmwareState");
    return md::ResetFirmwareState{2};
}
md::RecoverDeviceState FakeDaemon::RecoverDeviceState() {
    calls.Add("RecoverDeviceState");
    return md::RecoverDeviceState{4};
}
md::FlashingState FakeDaemon::FlashingState() {
    calls.Add("FlashingState");
    return md::FlashingState{5};
}

std::shared_ptr<md::IKeyboard> FakeDaemon::EventKeyboard() {
    // Builds a fresh keyboard each time a handler runs, or passes null when eventKeyboard is
    // empty.
    return eventKeyboard ? std::make_shared<md::Keyboard>(*eventKeyboard, control_) : nullptr;
}

// The Call expression is evaluated when the event is raised, not when the handler subscribes; the
// handler receives the daemon itself as sender.
#define FAKE_EVENT(Name, Arg, Call)                                 \
    md::EventToken FakeDaemon::Name(md::TypedEventHandler<Arg> h) { \
        return Add(#Name, [this, h] { h(*this, Call); });           \
    }                                                               \
    void FakeDaemon::Name(md::EventToken token) {                   \
        Remove(#Name, token);                                       \
    }

FAKE_EVENT(KeyboardConnected, std::shared_ptr<md::IKeyboard>, EventKeyboard())
FAKE_EVENT(KeyboardDisconnected, std::shared_ptr<md::IKeyboard>, EventKeyboard())
FAKE_EVENT(KeyboardVersionNewer, std::u16string, lastName_)
FAKE_EVENT(IsFlashingChanged, bool, true)
FAKE_EVENT(ResetFirmwareStateChanged, md::ResetFirmwareState, md::ResetFirmwareState{1})
FAKE_EVENT(RecoverDeviceStateChanged, md::RecoverDeviceState, md::RecoverDeviceState{1})
FAKE_EVENT(FlashingStateChanged, md::FlashingState, md::FlashingState{1})
FAKE_EVENT(ReservedChanged, bool, false)
#undef FAKE_EVENT

bool FakeDaemon::BuildLumen() {
    calls.Add("BuildLumen");
    return true;
}

bool FakeDaemon::UpdateDevice(const std::u16string& keyboardId, const std::u16string& config) {
    // Logged once before the gate and once after it, so a test can tell a blocked flash from a
    // finished one.
    calls.Add("UpdateDevice(" + Utf8(keyboardId) + "," + Utf8(config) + ")");
    if (flashGate) {
        flashGate->Wait();
    }
    calls.Add("UpdateDevice done");
    if (firmwareError) {
        // Throws a copy of the stored error; firmwareError stays set for later calls.
        throw *firmwareError;
    }
    return firmwareResult;
}

bool FakeDaemon::ResetFirmware(const std::u16string& keyboardId, const std::u16string& request) {
    calls.Add("ResetFirmware(" + Utf8(keyboardId) + "," + Utf8(request) + ")");
    if (firmwareError) {
        throw *firmwareError;
    }
    return firmwareResult;
}

bool FakeDaemon::RecoverDevice(const std::u16string& model) {
    calls.Add("RecoverDevice(" + Utf8(model) + ")");
    if (firmwareError) {
        throw *firmwareError;
    }
    return firmwareResult;
}

std::u16string FakeDaemon::SelectFile() {
    calls.Add("SelectFile");
    if (selectGate) {
        selectGate->Wait();
    }
    // Read after the gate, so a test may change chosenFile while the dialog is pending.
    return chosenFile;
}

void FakeDaemon::SetCancelUpdate(bool cancel) {
    calls.Add(std::string("SetCancelUpdate(") + (cancel ? "true" : "false") + ")");
}

}  // namespace mossfeather::testing
