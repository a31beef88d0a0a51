#pragma once

#include <condition_variable>
#include <coroutine>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "daemon/core/Command.h"
#include "daemon/core/Event.h"
#include "daemon/core/KeyboardConnection.h"
#include "daemon/core/LayerConfig.h"
#include "platform/Executor.h"
#include "platform/ThreadPool.h"

namespace mossfeather {

// Outcome of the handshake with a keyboard.
struct KeyboardValidationResult {
    enum : int { kConnected = 0, kFirmwareTooNew = 1, kFailed = 2 };

    KeyboardValidationResult() = default;
    explicit KeyboardValidationResult(int status) : status(status) {}
    KeyboardValidationResult(KeyboardValidationResult&&) = default;
    KeyboardValidationResult& operator=(KeyboardValidationResult&&) = default;
    KeyboardValidationResult(const KeyboardValidationResult&) = delete;
    KeyboardValidationResult& operator=(const KeyboardValidationResult&) = delete;

    int status = kFailed;
    uint8_t currentLayer = 0;
    std::vector<std::unique_ptr<LayerConfig>> layers;
    uint32_t firmwareVersion = 0;
    std::vector<std::string> appPaths;
};

// The wire protocol over one connection: an outbound queue with one frame in flight,
// inbound frame reassembly and decoding, responses matched to requests by event type,
// and the handshake. A handle over shared state, so late completions find it or not.
class KeyboardProtocol {
public:
    using SentCallback = std::function<void(bool ok)>;
    using ResponseCallback = std::function<void(std::optional<std::unique_ptr<Event>>)>;
    class State;

    // Commands queued and not yet written, at most; a command that does not fit fails at
    // once.
    static constexpr std::size_t kMaxQueuedCommands = 256;
    // Events kept for the receiver to come, at most (see Connect).
    static constexpr std::size_t kMaxHeldEvents = 256;

    // Handshake steps wait on scheduler's timers; events held for a receiver are replayed
    // on its workers.
    KeyboardProtocol(std::unique_ptr<KeyboardConnection> connection, int model,
                     platform::Scheduler& scheduler = platform::ThreadPool::Default());
    KeyboardProtocol(KeyboardProtocol&&) = default;
    KeyboardProtocol& operator=(KeyboardProtocol&&) = default;

    // A command that does not fit into the queue is dropped with a trace and its sent
    // callback gets false at once (a response it expects is not awaited).
    void Send(std::unique_ptr<Command> command, SentCallback sent);
    void SendExpect(std::unique_ptr<Command> command, int eventType, ResponseCallback response);
    // Moves the connection out and unhooks this protocol from it; later sends are queued
    // and never written.
    std::unique_ptr<KeyboardConnection> TakeConnection();
    // Where events go that no request waits for; nullptr clears. After it returns the
    // previous receiver is not called again (it waits for a delivery in progress unless
    // called from that delivery). Events held since the handshake (see Connect) go to a
    // new receiver first, in order, on a worker of the scheduler.
    void SetReceiver(EventReceived* receiver);
    // Version, configuration, Connect. done runs once; each step the keyboard leaves
    // unanswered for settings::HandshakeTimeout() ends it with status 2. From the Connect
    // command on, events that nobody waits for are held for the receiver that takes the
    // keyboard over (SetReceiver), so none is lost in the hand-over.
    void Connect(std::function<void(KeyboardValidationResult)> done);
    // Ends the handshake in progress with status 2 at once; a later Connect ends so too.
    void CancelConnect();
    // Called once when the connection gives its link up (OnLinkLost), with why; at once when
    // it has already. Empty clears. A handshake in progress then ends with status 2.
    void SetLinkLost(std::function<void(LinkLoss)> lost);

private:
    std::shared_ptr<State> state_;
};

class KeyboardProtocol::State final : public KeyboardConnection::Receiver,
                                      public EventReceived,
                                      public std::enable_shared_from_this<State> {
public:
    // Inbound reassembly: header (type, 16-bit little-endian length), then the payload.
    struct FrameReader {
        void OnBytes(const uint8_t* data, uint32_t length);

        EventReceived* receiver = nullptr;
        std::vector<uint8_t> payload;
        uint32_t count = 0;
        uint8_t type = 0;
        uint16_t length = 0;
        int model = 0;
    };

    State(std::unique_ptr<KeyboardConnection> connection, int model,
          platform::Scheduler& scheduler);
    ~State();
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    // Builds the event of a complete frame and hands it to receiver; drops frames that
    // fail their length rule and unknown types.
    static void DecodeEvent(EventReceived* receiver, int model, uint8_t type, uint16_t length,
                            const uint8_t* payload);

    // Becomes the connection's receiver. Called once the state is owned by a shared_ptr:
    // a connection that already reads may deliver at once, and deliveries need that owner.
    void Attach();

    void Send(std::unique_ptr<Command> command, SentCallback sent);
    void SendExpect(std::unique_ptr<Command> command, int eventType, ResponseCallback response);
    std::unique_ptr<KeyboardConnection> TakeConnection();
    void SetReceiver(EventReceived* receiver);
    void Connect(std::function<void(KeyboardValidationResult)> done);
    void CancelConnect();
    void SetLinkLost(std::function<void(LinkLoss)> lost);
    // From now until a receiver is set, events nobody waits for are kept for it.
    void HoldUnclaimedEvents();

    void OnBytes(const uint8_t* data, uint32_t length) override;
    void OnLinkLost(LinkLoss how) override;
    void OnEvent(std::unique_ptr<Event> event) override;

private:
    bool Enqueue(std::unique_ptr<Command>& command, SentCallback& sent,
                 std::optional<std::pair<int, ResponseCallback>> response);
    void SendNext();
    void OnWritten(bool ok);
    // Hands the held events to the receiver, one at a time, until none is left.
    void ReplayHeld();
    void Deliver(EventReceived& receiver, std::unique_ptr<Event> event);

    std::unique_ptr<KeyboardConnection> connection_;
    std::deque<std::unique_ptr<Command>> commands_;
    std::deque<SentCallback> sentCallbacks_;
    std::unordered_map<int, std::deque<ResponseCallback>> pending_;
    FrameReader frameReader_;
    bool inFlight_ = false;
    std::vector<uint8_t> frame_;
    EventReceived* receiver_ = nullptr;
    std::mutex mutex_;
    // The thread handing an event to the receiver, if any; SetReceiver waits for it.
    std::thread::id delivering_;
    std::condition_variable delivered_;
    // Events kept for the receiver: held while none is set, replayed once one is. While
    // replaying (draining_), new events queue behind the held ones.
    std::deque<std::unique_ptr<Event>> held_;
    bool holding_ = false;
    bool draining_ = false;
    std::function<void(LinkLoss)> linkLost_;
    std::optional<LinkLoss> linkGone_;
    platform::Scheduler& scheduler_;
    // Ends the running handshake, if any; set while one runs.
    std::function<void()> cancelHandshake_;
    bool connectCancelled_ = false;
};

// Awaits the handshake in a coroutine. The coroutine always resumes on a worker of
// resumeOn; if that refuses the work it resumes with status 2 on a thread of its own.
class ConnectAwaiter {
public:
    explicit ConnectAwaiter(KeyboardProtocol& protocol,
                            platform::Executor& resumeOn = platform::ThreadPool::Default())
        : protocol_(protocol), executor_(resumeOn) {}

    bool await_ready() const noexcept { return result_.has_value(); }
    void await_suspend(std::coroutine_handle<> handle);
    KeyboardValidationResult await_resume() { return std::move(*result_); }

private:
    KeyboardProtocol& protocol_;
    platform::Executor& executor_;
    std::optional<KeyboardValidationResult> result_;
};

}  // namespace mossfeather
