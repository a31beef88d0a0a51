/*
 * Runs the keyboard's command and event protocol over a KeyboardConnection. KeyboardProtocol is a
 * thin handle over a shared State. State queues commands and writes one frame at a time, parses
 * the inbound byte stream into typed events, and routes each event to a waiting response, the
 * registered receiver or a hold queue. Handshake drives the version, configuration and connect
 * steps through State, with a timer per step; ConnectAwaiter lets a coroutine wait for that
 * handshake. Callbacks on reader, worker and timer threads reach State only through weak
 * references, so a pending callback does not keep it alive.
 */
#include "daemon/core/KeyboardProtocol.h"

#include <algorithm>
#include <utility>

#include "daemon/core/ConfigurationDecoder.h"
#include "platform/Debug.h"
#include "platform/Settings.h"

namespace mossfeather {

namespace {

// One handshake in progress. It holds only a weak reference to the protocol state, so
// a handshake its caller abandons frees the state, its connection and its read loop.
// Each step arms a timer; a step left unanswered past the bound ends it with status 2.
class Handshake final : public std::enable_shared_from_this<Handshake> {
public:
    using Done = std::function<void(KeyboardValidationResult)>;

    Handshake(std::weak_ptr<KeyboardProtocol::State> state, platform::Scheduler& scheduler,
              Done done)
        : state_(std::move(state)), scheduler_(scheduler), done_(std::move(done)) {}

    // Step 1 asks for the firmware version; the callback's shared_from_this keeps the handshake
    // alive while the request is outstanding. Nothing is sent once the state is gone or the
    // handshake has already ended.
    void Start() {
        auto state = state_.lock();
        if (!state || !Arm(1)) {
            return;
        }
        state->SendExpect(std::make_unique<CommandGetVersion>(),
                          static_cast<int>(EventType::GetVersionResponse),
                          [self = shared_from_this()](std::optional<std::unique_ptr<Event>> e) {
                              self->OnVersion(std::move(e));
                          });
    }

    // Finish makes any ending after the first a no-op, so cancelling a finished handshake does
    // nothing.
    void Cancel() { Finish(KeyboardValidationResult(KeyboardValidationResult::kFailed)); }

private:
    void OnVersion(std::optional<std::unique_ptr<Event>> event) {
        // An empty optional, or an event of another class, fails the handshake.
        auto* answer = event ? dynamic_cast<EventGetVersionResponse*>(event->get()) : nullptr;
        if (!answer) {
            Finish(KeyboardValidationResult(KeyboardValidationResult::kFailed));
            return;
        }
        const uint32_t version = answer->version;
        // Any version above 1 ends the handshake as too new before the configuration is requested.
        if (static_cast<double>(version) > 1.0) {
            Finish(KeyboardValidationResult(KeyboardValidationResult::kFirmwareTooNew));
            return;
        }
        auto state = state_.lock();
        if (!state || !Arm(2)) {
            return;
        }
        state->SendExpect(
            std::make_unique<CommandGetConfig>(), static_cast<int>(EventType::GetConfigResponse),
            [self = shared_from_this(), version](std::optional<std::unique_ptr<Event>> e) {
                self->OnConfig(std::move(e), version);
            });
    }

    void OnConfig(std::optional<std::unique_ptr<Event>> event, uint32_t version) {
        std::shared_ptr<EventGetConfigResponse> config;
        // The event moves into a shared_ptr because the sent callback is stored in a
        // std::function, which must be copyable and so cannot capture a unique_ptr.
        if (event && dynamic_cast<EventGetConfigResponse*>(event->get())) {
            config.reset(static_cast<EventGetConfigResponse*>(event->release()));
        }
        if (!config) {
            Finish(KeyboardValidationResult(KeyboardValidationResult::kFailed));
            return;
        }
        auto state = state_.lock();
        if (!state || !Arm(3)) {
            return;
        }
        // The keyboard may report key presses as soon as it reads Connect.
        state->HoldUnclaimedEvents();
        // Step 3 waits only for the frame to be written, not for an answer; a false ok (a failed
        // write or a full queue) fails the handshake.
        state->Send(std::make_unique<CommandConnect>(),
                    [self = shared_from_this(), config, version](bool ok) {
                        self->OnConnectSent(ok, *config, version);
                    });
    }

    void OnConnectSent(bool ok, EventGetConfigResponse& config, uint32_t version) {
        if (!ok) {
            Finish(KeyboardValidationResult(KeyboardValidationResult::kFailed));
            return;
        }
        KeyboardValidationResult result(KeyboardValidationResult::kConnected);
        result.currentLayer = config.currentLayer;
        // The layers and app paths are moved out of the configuration, which only this callback
        // holds.
        result.layers = std::move(config.layers);
        result.firmwareVersion = version;
        result.appPaths = std::move(config.appPaths);
        Finish(std::move(result));
    }

    // Moves to step and starts its timer. False when the handshake has already ended.
    bool Arm(int step) {
        {
            // step_ advances before the new timer exists, so the previous step's timer, if it
            // fires now, already finds its step over.
            std::lock_guard lock(mutex_);
            if (!done_) {
                return false;
            }
            step_ = step;
        }
        const platform::TimerId id =
            scheduler_.RunAfter(settings::HandshakeTimeout(), [weak = weak_from_this(), step] {
                if (auto self = weak.lock()) {
                    self->Expire(step);
                }
            });
        // A zero id means no timer could be scheduled; the handshake fails rather than waiting
        // without bound.
        if (id == 0) {
            platform::DebugOutput("Failed to schedule the handshake timeout\n");
            Finish(KeyboardValidationResult(KeyboardValidationResult::kFailed));
            return false;
        }
        platform::TimerId previous = 0;
        {
            std::lock_guard lock(mutex_);
            // The new timer is kept only if this step is still current; if the handshake ended or
            // moved on meanwhile, the new timer itself is cancelled. Example: Arm(2) swaps in its
            // timer and cancels step 1's.
            if (done_ && step_ == step) {
                previous = std::exchange(timer_, id);
            } else {
                previous = id;
            }
        }
        // An earlier step's timer that already runs finds its step over and returns.
        if (previous != 0) {
            scheduler_.Cancel(previous);
        }
        // Finish may have run while the timer was being scheduled, so the result is read again.
        std::lock_guard lock(mutex_);
        return static_cast<bool>(done_);
    }

    void Expire(int step) {
        {
            std::lock_guard lock(mutex_);
            // A timer from an earlier step, or one firing after the end, does nothing.
            if (!done_ || step_ != step) {
                return;
            }
        }
        Finish(KeyboardValidationResult(KeyboardValidationResult::kFailed));
    }

    // done_ is emptied under the lock, so among answer, timeout and cancel only the first caller
    // reaches done. The callback runs outside the lock, where it may free its owner.
    void Finish(KeyboardValidationResult result) {
        Done done;
        platform::TimerId timer = 0;
        {
            std::lock_guard lock(mutex_);
            done = std::move(done_);
            done_ = nullptr;
            timer = std::exchange(timer_, 0);
        }
        if (!done) {
            return;
        }
        if (timer != 0) {
            scheduler_.Cancel(timer);
        }
        done(std::move(result));
    }

    const std::weak_ptr<KeyboardProtocol::State> state_;
    platform::Scheduler& scheduler_;
    std::mutex mutex_;
    Done done_;  // empty once the handshake has ended
    // The step whose timer is armed: 1 for the version, 2 for the configuration, 3 for connect.
    int step_ = 0;
    // The current step's timer; 0 when none is armed.
    platform::TimerId timer_ = 0;
};

}  // namespace

// --- handle ---

KeyboardProtocol::KeyboardProtocol(std::unique_ptr<KeyboardConnection> connection, int model,
                                   platform::Scheduler& scheduler)
    : state_(std::make_shared<State>(std::move(connection), model, scheduler)) {
    // Registered only after make_shared returns, so the weak_from_this lock in OnBytes succeeds
    // from the first delivery.
    state_->Attach();
}

void KeyboardProtocol::Send(std::unique_ptr<Command> command, SentCallback sent) {
    state_->Send(std::move(command), std::move(sent));
}

void KeyboardProtocol::SendExpect(std::unique_ptr<Command> command, int eventType,
                                  ResponseCallback response) {
    state_->SendExpect(std::move(command), eventType, std::move(response));
}

std::unique_ptr<KeyboardConnection> KeyboardProtocol::TakeConnection() {
    return state_->TakeConnection();
}

void KeyboardProtocol::SetReceiver(EventReceived* receiver) {
    state_->SetReceiver(receiver);
}

void KeyboardProtocol::Connect(std::function<void(KeyboardValidationResult)> done) {
    // The local reference keeps the state alive even if done ends the handle's owner.
    auto state = state_;
    state->Connect(std::move(done));
}

void KeyboardProtocol::CancelConnect() {
    state_->CancelConnect();
}

void KeyboardProtocol::SetLinkLost(std::function<void(LinkLoss)> lost) {
    state_->SetLinkLost(std::move(lost));
}

// --- state ---

KeyboardProtocol::State::State(std::unique_ptr<KeyboardConnection> connection, int model,
                               platform::Scheduler& scheduler)
    : connection_(std::move(connection)), scheduler_(scheduler) {
    // The frame reader hands every decoded event back to this state's OnEvent.
    frameReader_.receiver = this;
    frameReader_.model = model;
}

void KeyboardProtocol::State::Attach() {
    if (connection_) {
        connection_->SetReceiver(this);
    }
}

// ClearReceiver waits for a delivery in progress, so no OnBytes runs on this state after it
// returns.
KeyboardProtocol::State::~State() {
    if (connection_) {
        connection_->ClearReceiver(this);
    }
    // The queues and callbacks go uncalled before the connection (declared after it).
}

// The queue bound is checked under the lock. On a full queue the command is dropped and sent hears
// false outside the lock, while a response callback is destroyed uncalled. Otherwise a response is
// registered before its command is queued, so an answer that arrives before the write completes
// still finds it.
bool KeyboardProtocol::State::Enqueue(std::unique_ptr<Command>& command, SentCallback& sent,
                                      std::optional<std::pair<int, ResponseCallback>> response) {
    {
        std::lock_guard lock(mutex_);
        if (commands_.size() < kMaxQueuedCommands) {
            if (response) {
                // Responses waiting for one event type are served first in, first out.
                pending_[response->first].push_back(std::move(response->second));
            }
            commands_.push_back(std::move(command));
            // Every command gets a slot here, even an empty one, so the front of each queue
            // belongs to the same command.
            sentCallbacks_.push_back(std::move(sent));
            return true;
        }
    }
    platform::DebugPrintf("Keyboard command queue full; command %u dropped\n",
                          static_cast<unsigned>(command->Code()));
    if (sent) {
        sent(false);
    }
    return false;
}

void KeyboardProtocol::State::Send(std::unique_ptr<Command> command, SentCallback sent) {
    if (Enqueue(command, sent, std::nullopt)) {
        SendNext();
    }
}

void KeyboardProtocol::State::SendExpect(std::unique_ptr<Command> command, int eventType,
                                         ResponseCallback response) {
    // An empty sent callback lets SendNext use WriteAtOnce for this frame.
    SentCallback none;
    if (Enqueue(command, none, std::make_pair(eventType, std::move(response)))) {
        SendNext();
    }
}

void KeyboardProtocol::State::SendNext() {
    // A frame with no sent callback that the port takes at once is finished here, and the
    // next one goes out on this thread too: no worker is woken for it.
    for (;;) {
        std::unique_ptr<Command> command;
        std::lock_guard lock(mutex_);
        // Only one frame is in flight at a time; the next waits for OnWritten, and nothing is sent
        // once the connection has been taken.
        if (!connection_ || inFlight_ || commands_.empty()) {
            return;
        }
        command = std::move(commands_.front());
        commands_.pop_front();
        inFlight_ = true;
        // frame_ is reused for every command; the connection copies the bytes before Write
        // returns.
        EncodeCommand(*command, frame_);
        // Holding the state weakly lets a write that completes after the state is gone be ignored.
        auto done = [weak = weak_from_this()](bool ok) {
            if (auto self = weak.lock()) {
                self->OnWritten(ok);
            }
        };
        const auto size = static_cast<uint32_t>(frame_.size());
        // sentCallbacks_ runs alongside commands_: its front belongs to this command.
        if (sentCallbacks_.empty() || sentCallbacks_.front()) {
            connection_->Write(frame_.data(), size, std::move(done));
            return;
        }
        // False means the connection queued the frame; its done later calls OnWritten, which sends
        // the next command.
        if (!connection_->WriteAtOnce(frame_.data(), size, std::move(done))) {
            return;
        }
        // The frame was stored at once and done will never be called, so it is finished here and
        // the loop takes the next command.
        inFlight_ = false;
        sentCallbacks_.pop_front();
        // command is destroyed after the lock is released (declared before it).
    }
}

// Frees the in-flight slot, reports to the command's sent callback outside the lock, then sends
// the next queued command.
void KeyboardProtocol::State::OnWritten(bool ok) {
    SentCallback sent;
    {
        std::lock_guard lock(mutex_);
        inFlight_ = false;
        if (!sentCallbacks_.empty()) {
            sent = std::move(sentCallbacks_.front());
            sentCallbacks_.pop_front();
        }
    }
    if (sent) {
        sent(ok);
    }
    SendNext();
}

std::unique_ptr<KeyboardConnection> KeyboardProtocol::State::TakeConnection() {
    std::unique_ptr<KeyboardConnection> connection;
    {
        std::lock_guard lock(mutex_);
        // With connection_ empty, SendNext sends nothing more; queued commands stay where they
        // are.
        connection = std::move(connection_);
    }
    // Unhooked outside the lock: it waits for a delivery that may need the lock. The
    // next owner registers its own receiver; this state may go before it does.
    if (connection) {
        connection->ClearReceiver(this);
    }
    return connection;
}

void KeyboardProtocol::State::SetReceiver(EventReceived* receiver) {
    // dropped is declared before the lock, so held events discarded here are destroyed after it is
    // released.
    std::deque<std::unique_ptr<Event>> dropped;
    std::unique_lock lock(mutex_);
    receiver_ = receiver;
    // Events are no longer held: from here they go to the new receiver or, with none, are dropped.
    holding_ = false;
    if (!receiver) {
        dropped.swap(held_);
    } else if (!held_.empty() && !draining_) {
        // Not on this thread: the new receiver may be under construction, under locks.
        draining_ = true;
        if (!scheduler_.Post([weak = weak_from_this()] {
                if (auto self = weak.lock()) {
                    self->ReplayHeld();
                }
            })) {
            platform::DebugOutput("Failed to schedule the keyboard's held events\n");
            draining_ = false;
            dropped.swap(held_);
        }
    }
    // On return the previous receiver is no longer inside a delivery; the delivering thread itself
    // skips the wait, which would never end.
    if (delivering_ != std::this_thread::get_id()) {
        delivered_.wait(lock, [this] { return delivering_ == std::thread::id(); });
    }
}

void KeyboardProtocol::State::Connect(std::function<void(KeyboardValidationResult)> done) {
    // The handshake holds the state weakly and the cancel hook holds the handshake weakly, so the
    // handshake lives only through the callbacks it has pending.
    auto handshake = std::make_shared<Handshake>(weak_from_this(), scheduler_, std::move(done));
    bool cancelled = false;
    {
        std::lock_guard lock(mutex_);
        cancelled = connectCancelled_;
        if (!cancelled) {
            cancelHandshake_ = [weak = std::weak_ptr<Handshake>(handshake)] {
                if (auto running = weak.lock()) {
                    running->Cancel();
                }
            };
        }
    }
    // A cancel or link loss that came before this call ends the new handshake with kFailed before
    // anything is sent.
    if (cancelled) {
        handshake->Cancel();
        return;
    }
    handshake->Start();
}

// Set only while no receiver exists, so events from Connect onward wait until one is registered.
void KeyboardProtocol::State::HoldUnclaimedEvents() {
    std::lock_guard lock(mutex_);
    if (!receiver_) {
        holding_ = true;
    }
}

void KeyboardProtocol::State::SetLinkLost(std::function<void(LinkLoss)> lost) {
    LinkLoss how{};
    {
        std::lock_guard lock(mutex_);
        // Before any loss, the listener is stored, replacing an earlier one.
        if (!linkGone_) {
            linkLost_ = std::move(lost);
            return;
        }
        how = *linkGone_;
    }
    // The link went before anyone listened: told at once.
    if (lost) {
        lost(how);
    }
}

void KeyboardProtocol::State::OnLinkLost(LinkLoss how) {
    std::function<void(LinkLoss)> lost;
    std::function<void()> cancel;
    {
        std::lock_guard lock(mutex_);
        // Recorded so that a listener set later is told at once.
        linkGone_ = how;
        // Moved out so that the listener runs at most once.
        lost = std::move(linkLost_);
        linkLost_ = nullptr;
        // A handshake cannot finish on a dead line: it ends now, not at its step's bound.
        connectCancelled_ = true;
        cancel = std::move(cancelHandshake_);
    }
    // Both callbacks run outside the lock, so they may call back into this state.
    if (cancel) {
        cancel();
    }
    if (lost) {
        lost(how);
    }
}

void KeyboardProtocol::State::CancelConnect() {
    std::function<void()> cancel;
    {
        std::lock_guard lock(mutex_);
        // The flag also fails a Connect that has not started yet; moving the hook out means a
        // running handshake is cancelled only once.
        connectCancelled_ = true;
        cancel = std::move(cancelHandshake_);
    }
    if (cancel) {
        cancel();
    }
}

void KeyboardProtocol::State::OnBytes(const uint8_t* data, uint32_t length) {
    // Keeps the state alive while a receiver drops the last handle from inside a delivery.
    auto self = weak_from_this().lock();
    if (!self) {
        return;
    }
    frameReader_.OnBytes(data, length);
}

// Routes each event to the oldest response waiting for its type. If none waits, it goes to the
// receiver when no replay is running. Otherwise it joins the hold queue while holding or
// replaying, or is dropped.
void KeyboardProtocol::State::OnEvent(std::unique_ptr<Event> event) {
    const int type = event->Type();
    std::optional<ResponseCallback> response;
    EventReceived* receiver = nullptr;
    {
        std::lock_guard lock(mutex_);
        auto& waiting = pending_[type];
        if (!waiting.empty()) {
            response = std::move(waiting.front());
            waiting.pop_front();
        } else if (receiver_ && !draining_) {
            receiver = receiver_;
            delivering_ = std::this_thread::get_id();
        } else if (draining_ || holding_) {
            // The hold queue is bounded by kMaxHeldEvents; events beyond it are logged and
            // discarded.
            if (held_.size() < kMaxHeldEvents) {
                held_.push_back(std::move(event));
            } else {
                platform::DebugPrintf("Too many keyboard events held; event %d dropped\n", type);
            }
            return;
        }
    }
    if (response) {
        // An empty response callback consumes the event without reporting it.
        if (*response) {
            (*response)(std::move(event));
        }
        return;
    }
    if (receiver) {
        Deliver(*receiver, std::move(event));
    }
}

// Called with delivering_ set to this thread; clears it when the receiver returns.
void KeyboardProtocol::State::Deliver(EventReceived& receiver, std::unique_ptr<Event> event) {
    // The guard clears delivering_ and wakes SetReceiver's waiters even when the receiver throws.
    struct DeliveryEnd {
        State& state;
        ~DeliveryEnd() {
            std::lock_guard lock(state.mutex_);
            state.delivering_ = std::thread::id();
            state.delivered_.notify_all();
        }
    } end{*this};
    receiver.OnEvent(std::move(event));
}

// Takes one held event per lock, so events arriving meanwhile join the back of held_. When the
// queue empties or the receiver is removed, draining_ is cleared and direct delivery resumes.
void KeyboardProtocol::State::ReplayHeld() {
    for (;;) {
        std::unique_ptr<Event> event;
        EventReceived* receiver = nullptr;
        {
            std::lock_guard lock(mutex_);
            if (held_.empty() || !receiver_) {
                draining_ = false;
                return;
            }
            event = std::move(held_.front());
            held_.pop_front();
            receiver = receiver_;
            delivering_ = std::this_thread::get_id();
        }
        // A throwing receiver loses only that event; the remaining ones are still replayed.
        try {
            Deliver(*receiver, std::move(event));
        } catch (const std::exception& e) {
            platform::DebugPrintf("Event handling failed: %s\n", e.what());
        }
    }
}

// A frame is one type byte, a two-byte little-endian length and that many payload bytes. count
// records how much of the current frame has been seen, so a frame may be split across calls.
// Example: 07 03 00 x y z gives type 7 and length 3, and the frame completes at count 6.
void KeyboardProtocol::State::FrameReader::OnBytes(const uint8_t* data, uint32_t size) {
    const uint8_t* const stop = data + size;
    while (data < stop) {
        if (count == 0) {
            payload.clear();
            type = *data++;
            count = 1;
            continue;
        }
        if (count == 1) {
            length = *data++;
            count = 2;
            continue;
        }
        // After the high length byte a frame of length 0 falls straight to the check below and
        // completes with an empty payload.
        if (count == 2) {
            length = static_cast<uint16_t>(length | (*data++ << 8));
            count = 3;
            payload.reserve(length);
        } else {
            // wanted is the payload still missing; take stops at the end of this chunk, and the
            // next call continues from there.
            const uint32_t wanted = length - (count - 3);
            const uint32_t take = std::min<uint32_t>(wanted, static_cast<uint32_t>(stop - data));
            payload.insert(payload.end(), data, data + take);
            data += take;
            count += take;
        }
        if (count - 3 == length) {
            // The reader is reset before the event goes out, and a receiver that throws
            // costs only its own event: the frames after it in the stream stay in step.
            // The payload is cleared when the next frame begins.
            const uint8_t frameType = type;
            const uint16_t frameLength = length;
            length = 0;
            type = 0;
            count = 0;
            try {
                DecodeEvent(receiver, model, frameType, frameLength, payload.data());
            } catch (const std::exception& e) {
                platform::DebugPrintf("Event handling failed: %s\n", e.what());
            }
        }
    }
}

// A frame whose length does not fit its type, or of a type not listed, yields no event and is
// dropped. Configuration frames are decoded by DecodeConfiguration with the keyboard model.
void KeyboardProtocol::State::DecodeEvent(EventReceived* receiver, int model, uint8_t type,
                                          uint16_t length, const uint8_t* p) {
    std::unique_ptr<Event> event;
    switch (static_cast<EventType>(type)) {
        case EventType::GetVersionResponse:
            if (length == 4) {
                // The four bytes are read least significant first.
                event = std::make_unique<EventGetVersionResponse>(
                    static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                    static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
            }
            break;
        case EventType::GetConfigResponse:
            event = DecodeConfiguration(p, length, model);
            break;
        case EventType::KeyDown:
            if (length == 3) {
                event = std::make_unique<EventKeyDown>(p[0], p[1], p[2]);
            }
            break;
        case EventType::LayerSwitched:
            if (length == 1) {
                event = std::make_unique<EventLayerSwitched>(p[0]);
            }
            break;
        case EventType::SwitchLayerComboDown:
            // This event carries no data; its length is not checked.
            event = std::make_unique<EventSwitchLayerComboDown>();
            break;
    }
    if (event && receiver) {
        // receiver is this State, so decoded events continue to OnEvent.
        receiver->OnEvent(std::move(event));
    }
}

// --- awaiter ---

void ConnectAwaiter::await_suspend(std::coroutine_handle<> handle) {
    // Once Post succeeds the coroutine may run and end, so nothing here touches the
    // awaiter after it.
    protocol_.Connect([this, handle](KeyboardValidationResult result) {
        // The result is stored before the resume is posted, so it is in place when the coroutine
        // continues.
        result_ = std::move(result);
        if (executor_.Post([handle] { handle.resume(); })) {
            return;
        }
        // Never resumed on the delivering thread (it may be the read loop).
        result_ = KeyboardValidationResult(KeyboardValidationResult::kFailed);
        platform::DebugOutput("Failed to schedule the handshake's continuation\n");
        std::thread([handle] { handle.resume(); }).detach();
    });
}

}  // namespace mossfeather
