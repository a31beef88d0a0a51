/*
 * Implements the daemon's keyboard model. The constructor makes this object the protocol's
 * receiver and starts a Heartbeat that sends a heartbeat command each period; the destructor
 * lowers the shared alive flag and then stops it. Protocol events arrive in OnEvent and go three
 * ways: key-down (run the key's action, then maybe play a feedback animation), layer-switched
 * (record the layer, show its icon, notify listeners) and the layer combo (ask for the next
 * even-typed layer). listenersMutex_, notifying_ and notified_ let listener removal wait for a
 * notification round running on another thread.
 */
#include "daemon/core/Keyboard.h"

#include <algorithm>
#include <string>
#include <utility>

#include "daemon/core/Command.h"
#include "daemon/core/KeyPressAnimationTable.h"
#include "daemon/core/KeyboardAction.h"
#include "daemon/core/LayerIcon.h"
#include "platform/Debug.h"

namespace mossfeather {

namespace {

// Only KeyboardActionMacrosWindows carries an action type; a null action or any other kind yields
// none.
std::optional<int32_t> ActionTypeOf(const KeyConfig& key) {
    const auto* action = dynamic_cast<const KeyboardActionMacrosWindows*>(key.action.get());
    if (!action) {
        return std::nullopt;
    }
    return action->ActionType();
}

// Zoom, Teams and Skype layers give no key-press feedback.
bool IsSilentLayerType(int32_t type) {
    return type >= 2 && type <= 7;
}

// Types from 40 on pick an application path by their offset: type 40 picks the first path and type
// 47 the eighth.
constexpr int32_t kFirstPathActionType = 40;

}  // namespace

// The periodic heartbeat. It holds its own references to the protocol and the alive
// flag, never the keyboard; each armed timer holds the heartbeat. The keyboard lowers alive
// and stops it when it goes: the pending timer is cancelled and the protocol let go at
// once, and a beat already under way sees alive low.
struct Keyboard::Heartbeat : std::enable_shared_from_this<Heartbeat> {
    Heartbeat(std::shared_ptr<KeyboardProtocol> protocol, std::shared_ptr<std::atomic<bool>> alive,
              platform::Scheduler& scheduler)
        : protocol(std::move(protocol)), alive(std::move(alive)), scheduler(scheduler) {}

    // Arms the next beat. Runs under mutex, so Stop sees every timer armed before it.
    void ArmLocked() {
        // The lambda keeps the heartbeat alive until the timer fires or is cancelled. The code
        // treats an id of 0 as a failure to schedule, and the chain of beats ends there.
        timer = scheduler.RunAfter(kHeartbeatPeriod, [self = shared_from_this()] { self->Beat(); });
        if (timer == 0) {
            platform::DebugOutput("Failed to schedule the keyboard heartbeat\n");
        }
    }

    void Start() {
        std::lock_guard lock(mutex);
        ArmLocked();
    }

    void Beat() {
        std::lock_guard lock(mutex);
        // alive is read under the mutex, so once Stop has taken the mutex after alive fell, no
        // later beat sends.
        if (!alive->load()) {
            return;
        }
        // protocol is still set here: Stop runs only after alive falls, and a beat that sees alive
        // low has already returned.
        protocol->Send(std::make_unique<CommandHeartBeat>(), nullptr);
        ArmLocked();
    }

    // Called after alive is false: no beat is sent once this returns.
    void Stop() {
        // Cancel runs outside the mutex, so a beat that needs the lock is not held up by it. The
        // released protocol reference is dropped when this function returns.
        platform::TimerId pending = 0;
        std::shared_ptr<KeyboardProtocol> released;
        {
            std::lock_guard lock(mutex);
            pending = std::exchange(timer, 0);
            released = std::move(protocol);
        }
        if (pending != 0) {
            scheduler.Cancel(pending);
        }
    }

    std::shared_ptr<KeyboardProtocol> protocol;  // guarded by mutex; released by Stop
    const std::shared_ptr<std::atomic<bool>> alive;
    platform::Scheduler& scheduler;
    std::mutex mutex;
    platform::TimerId timer = 0;
};

// Delegates to the protocol-taking constructor with a new protocol over connection.
Keyboard::Keyboard(std::string name, std::string deviceId,
                   std::unique_ptr<KeyboardConnection> connection, int32_t model,
                   int32_t firmwareVersion, std::vector<std::unique_ptr<LayerConfig>> layers,
                   uint8_t currentLayer, std::vector<std::string> appPaths,
                   platform::Scheduler& scheduler)
    : Keyboard(std::move(name), std::move(deviceId),
               std::make_shared<KeyboardProtocol>(std::move(connection), model, scheduler), model,
               firmwareVersion, std::move(layers), currentLayer, std::move(appPaths), scheduler) {}

Keyboard::Keyboard(std::string name, std::string deviceId,
                   std::shared_ptr<KeyboardProtocol> protocol, int32_t model,
                   int32_t firmwareVersion, std::vector<std::unique_ptr<LayerConfig>> layers,
                   uint8_t currentLayer, std::vector<std::string> appPaths,
                   platform::Scheduler& scheduler)
    : name_(std::move(name)),
      deviceId_(std::move(deviceId)),
      model_(model),
      firmwareVersion_(firmwareVersion),
      layers_(std::move(layers)),
      protocol_(std::move(protocol)),
      currentLayer_(currentLayer),
      alive_(std::make_shared<std::atomic<bool>>(true)),
      appPaths_(std::move(appPaths)) {
    protocol_->SetReceiver(this);
    // The heartbeat holds shared references to protocol and alive, not to this keyboard, so a
    // pending timer never reaches a destroyed keyboard.
    heartbeat_ = std::make_shared<Heartbeat>(protocol_, alive_, scheduler);
    heartbeat_->Start();
    // If currentLayer lies outside the layers, the icon for kNoKeyboardLayerType is shown.
    ShowLayerIcon(CurrentLayerType().value_or(kNoKeyboardLayerType));
    // DebugEnabled is part of the loop condition, so no text is built when debug output is off.
    // Each line is "ap", the index and the path.
    for (size_t i = 0; i < appPaths_.size() && platform::DebugEnabled(); ++i) {
        // c_str: the path as plain text ends at its first zero byte.
        platform::DebugStandardOutput("ap" + std::to_string(i) + appPaths_[i].c_str() + "\n");
    }
}

Keyboard::~Keyboard() {
    // Order matters: alive falls first so a beat under way sends nothing, the receiver is cleared
    // so no further event reaches this keyboard, and then the heartbeat cancels its timer and
    // drops its protocol reference.
    alive_->store(false);
    protocol_->SetReceiver(nullptr);
    heartbeat_->Stop();
    // The members go in reverse order of declaration.
}

void Keyboard::SetLed(uint8_t column, uint8_t row, uint8_t c0, uint8_t c1, uint8_t c2,
                      std::unique_ptr<LedAnimation> animation) {
    // Grid cells are halved to matrix positions: cell (5, 3) becomes key (2, 1).
    protocol_->Send(std::make_unique<CommandSetLed>(static_cast<uint8_t>(column / 2),
                                                    static_cast<uint8_t>(row / 2), c0, c1, c2,
                                                    std::move(animation)),
                    nullptr);
}

void Keyboard::SwitchLayer(uint8_t index) {
    // An index past the layers is dropped without sending anything.
    if (index < layers_.size()) {
        protocol_->Send(std::make_unique<CommandSwitchLayer>(index), nullptr);
    }
}

void Keyboard::ExecuteKeyAction(uint8_t layer, uint8_t column, uint8_t row) {
    if (layer >= layers_.size()) {
        return;
    }
    const auto& grid = layers_[layer]->keys;
    // Each bound is checked before indexing, since rows may differ in length.
    if (row >= grid.size() || column >= grid[row].size() || !grid[row][column]) {
        return;
    }
    const KeyConfig& key = *grid[row][column];
    if (!key.action) {
        return;
    }
    std::string appPath;
    // An action without a type counts as type 0, which picks no path.
    const int32_t type = ActionTypeOf(key).value_or(0);
    // Only the first eight paths can be reached. Type 43 with five paths gives path 3; type 48, or
    // type 45 with five paths, gives an empty path.
    if (type >= kFirstPathActionType &&
        static_cast<size_t>(type - kFirstPathActionType) < std::min<size_t>(appPaths_.size(), 8)) {
        appPath = appPaths_[type - kFirstPathActionType];
    }
    key.action->Execute(std::move(appPath));
}

void Keyboard::Reset() {
    protocol_->Send(std::make_unique<CommandReset>(), nullptr);
}

void Keyboard::OnEvent(std::unique_ptr<Event> event) {
    // Other event types are ignored. Each static_cast relies on Type() matching the event's class.
    switch (static_cast<EventType>(event->Type())) {
        case EventType::KeyDown:
            OnKeyDown(static_cast<const EventKeyDown&>(*event));
            break;
        case EventType::LayerSwitched:
            OnLayerSwitched(static_cast<const EventLayerSwitched&>(*event).layer);
            break;
        case EventType::SwitchLayerComboDown:
            OnLayerCombo();
            break;
        default:
            break;
    }
}

std::optional<int32_t> Keyboard::CurrentLayerType() const {
    const uint8_t current = currentLayer_.load();
    if (current >= layers_.size()) {
        return std::nullopt;
    }
    return layers_[current]->type;
}

// Events on a layer index past the layers are ignored.
void Keyboard::OnKeyDown(const EventKeyDown& event) {
    if (event.layer >= layers_.size()) {
        return;
    }
    const auto& grid = layers_[event.layer]->keys;
    // The event names a key block; its key sits in one of the block's four cells.
    for (size_t i = 2u * event.row; i < 2u * event.row + 2 && i < grid.size(); ++i) {
        for (size_t j = 2u * event.column; j < 2u * event.column + 2 && j < grid[i].size(); ++j) {
            if (!grid[i][j]) {
                continue;
            }
            const auto row = static_cast<uint8_t>(i);
            const auto column = static_cast<uint8_t>(j);
            // Only the first non-empty cell of the block acts. Its action runs even on a silent
            // layer; only the feedback is skipped.
            ExecuteKeyAction(event.layer, column, row);
            // No current layer counts as a layer that gives feedback.
            if (IsSilentLayerType(CurrentLayerType().value_or(0))) {
                return;
            }
            const std::optional<int32_t> type = ActionTypeOf(*grid[i][j]);
            const auto& table = KeyPressAnimationTable();
            // Negative types and types past the table get no animation. Otherwise the LED command
            // carries zero colours together with the animation.
            if (type && *type >= 0 && static_cast<size_t>(*type) < table.size()) {
                SetLed(column, row, 0, 0, 0, table[*type]());
            }
            return;
        }
    }
}

void Keyboard::OnLayerSwitched(uint8_t layer) {
    if (layer >= layers_.size()) {
        return;
    }
    // The layer is stored before listeners run, so they read the new CurrentLayer.
    currentLayer_.store(layer);
    ShowLayerIcon(layers_[layer]->type);

    // Listeners are copied and then called without the lock, so a callback may add or remove
    // listeners. notifying_ marks this thread so that a removal from inside a callback does not
    // wait on itself.
    std::vector<KeyboardStateChanged*> listeners;
    {
        std::lock_guard lock(listenersMutex_);
        listeners = stateListeners_;
        notifying_ = std::this_thread::get_id();
    }
    // Clears notifying_ and wakes waiting removers on every exit from this function, an exception
    // from a listener included.
    struct NotifyEnd {
        Keyboard& keyboard;
        ~NotifyEnd() {
            std::lock_guard lock(keyboard.listenersMutex_);
            keyboard.notifying_ = std::thread::id();
            keyboard.notified_.notify_all();
        }
    } end{*this};
    for (KeyboardStateChanged* listener : listeners) {
        {
            // A listener removed by an earlier one in this round is skipped.
            std::lock_guard lock(listenersMutex_);
            if (std::find(stateListeners_.begin(), stateListeners_.end(), listener) ==
                stateListeners_.end()) {
                continue;
            }
        }
        listener->OnLayerSwitched(*this, layer);
    }
}

void Keyboard::OnLayerCombo() {
    const size_t n = layers_.size();
    if (n == 0) {
        return;
    }
    // currentLayer_ may lie outside the layers; the modulo still yields a valid index.
    const size_t current = currentLayer_.load();
    // The next layer after the current one whose type is even (Custom or a Windows variant).
    for (size_t k = 1; k <= n; ++k) {
        const int32_t type = layers_[(current + k) % n]->type;
        if (type % 2 != 0) {
            continue;
        }
        for (size_t index = 0; index < n; ++index) {
            if (layers_[index]->type == type) {
                SwitchLayer(static_cast<uint8_t>(index));
                return;
            }
        }
    }
}

void Keyboard::AddStateListener(KeyboardStateChanged* listener) {
    std::lock_guard lock(listenersMutex_);
    // Duplicates are kept; RemoveStateListener erases every copy.
    stateListeners_.push_back(listener);
}

void Keyboard::RemoveStateListener(KeyboardStateChanged* listener) {
    std::unique_lock lock(listenersMutex_);
    std::erase(stateListeners_, listener);
    // A removal made during a notification on this same thread cannot wait for that round to end.
    // On any other thread it waits until no round is running, so the listener is not called
    // afterwards.
    if (notifying_ != std::this_thread::get_id()) {
        notified_.wait(lock, [this] { return notifying_ == std::thread::id(); });
    }
}

}  // namespace mossfeather
