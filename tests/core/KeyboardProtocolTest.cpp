/*
 * Tests KeyboardProtocol over a FakeConnection whose writes complete either on a ManualScheduler
 * or one by one through CompleteNext. It covers the send queue, which keeps at most one frame in
 * flight and a bounded backlog. It covers matching of SendExpect answers by event type, oldest
 * request first, with the rest going to the receiver. It covers the Connect handshake of
 * GetVersion, GetConfig and Connect, with its per-step timeout, cancellation and link loss, plus
 * ConnectAwaiter resuming through an executor. It also covers the order and blocking seen across
 * threads and across the hand-over to a receiver.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon/core/ConfigurationDecoder.h"
#include "daemon/core/Coroutine.h"
#include "daemon/core/KeyboardProtocol.h"
#include "platform/Settings.h"
#include "platform/ThreadPool.h"
#include "platform/testing/CapturingDebugSink.h"
#include "platform/testing/ManualScheduler.h"
#include "tests/support/EventRecorder.h"
#include "tests/support/FakeConnection.h"
#include "tests/support/KeyboardFrames.h"

using namespace std::chrono_literals;
using namespace mossfeather;
using namespace mossfeather::platform::testing;
using Bytes = std::vector<uint8_t>;

namespace {

// The frames the three handshake commands write, compared against the fake connection's Written
// list.
const Bytes kGetVersion = {0, 0, 0};
const Bytes kGetConfig = {1, 0, 0};
const Bytes kConnect = {2, 0, 0};

// The frame CommandSwitchLayer writes for a layer, whose last byte carries the layer number.
Bytes SwitchLayer(uint8_t layer) {
    return {5, 1, 0, layer};
}

// A protocol over a fake connection whose writes complete on a manual scheduler.
struct Rig {
    explicit Rig(bool autoComplete = true) {
        // Without autoComplete the fake gets no scheduler, so each write stays outstanding until
        // the test calls CompleteNext.
        auto owned = std::make_unique<FakeConnection>(autoComplete ? &scheduler : nullptr);
        connection = owned.get();
        // life lets tests check with expired() that the fake connection was destroyed once the
        // protocol was dropped.
        life = owned->LifeToken();
        // The protocol takes ownership; connection is kept only as a borrowed pointer for
        // inspecting and feeding it.
        protocol = std::make_unique<KeyboardProtocol>(std::move(owned), 0, scheduler);
    }
    // Plays bytes from the keyboard, then lets every due completion run.
    void Keyboard(const Bytes& bytes) {
        connection->Push(bytes);
        scheduler.RunPending();
    }

    ManualScheduler scheduler;
    FakeConnection* connection;
    std::weak_ptr<void> life;
    std::unique_ptr<KeyboardProtocol> protocol;
};

}  // namespace

TEST(KeyboardProtocolQueue, OneFrameInFlightAndAFailedWriteDoesNotStopTheQueue) {
    Rig rig(false);
    std::vector<std::string> sent;
    rig.protocol->Send(std::make_unique<CommandSwitchLayer>(1),
                       [&](bool ok) { sent.push_back(ok ? "1 ok" : "1 failed"); });
    rig.protocol->Send(std::make_unique<CommandSwitchLayer>(2),
                       [&](bool ok) { sent.push_back(ok ? "2 ok" : "2 failed"); });
    rig.protocol->Send(std::make_unique<CommandSwitchLayer>(3), nullptr);

    // Only command 1 is written; command 2 waits until that write completes.
    EXPECT_EQ(rig.connection->Written(), std::vector<Bytes>{SwitchLayer(1)});
    // Completing it as failed still moves the queue on to command 2.
    ASSERT_TRUE(rig.connection->CompleteNext(false));
    EXPECT_EQ(rig.connection->Written(), (std::vector<Bytes>{SwitchLayer(1), SwitchLayer(2)}));
    EXPECT_EQ(rig.connection->Outstanding(), 1u);
    ASSERT_TRUE(rig.connection->CompleteNext(true));
    ASSERT_TRUE(rig.connection->CompleteNext(true));
    EXPECT_EQ(rig.connection->Written(),
              (std::vector<Bytes>{SwitchLayer(1), SwitchLayer(2), SwitchLayer(3)}));
    // Command 3 had a null callback, so only two outcomes are recorded; 1 failed because its write
    // completed false.
    EXPECT_EQ(sent, (std::vector<std::string>{"1 failed", "2 ok"}));
}

TEST(KeyboardProtocolQueue, SentCallbackThatSendsAgainWritesItOnce) {
    Rig rig(false);
    int done = 0;
    rig.protocol->Send(std::make_unique<CommandSwitchLayer>(1), [&](bool) {
        // Runs inside command 1's completion and queues command 2 from there.
        rig.protocol->Send(std::make_unique<CommandSwitchLayer>(2), [&](bool) { ++done; });
    });
    ASSERT_TRUE(rig.connection->CompleteNext());
    // Command 2 is written once, not again when the queue moves on from command 1.
    EXPECT_EQ(rig.connection->Written(), (std::vector<Bytes>{SwitchLayer(1), SwitchLayer(2)}));
    EXPECT_EQ(rig.connection->Outstanding(), 1u);
    ASSERT_TRUE(rig.connection->CompleteNext());
    EXPECT_EQ(done, 1);
    // No further write is left to complete.
    EXPECT_FALSE(rig.connection->CompleteNext());
}

TEST(KeyboardProtocolResponses, MatchedByTypeOldestFirstOthersGoToTheReceiver) {
    Rig rig;
    std::vector<std::string> answers;
    auto expect = [&](const char* who) {
        // Each request's callback records its tag with the event it was given.
        return [&answers, who](std::optional<std::unique_ptr<Event>> event) {
            answers.push_back(std::string(who) + ": " + Describe(**event));
        };
    };
    rig.protocol->SendExpect(std::make_unique<CommandGetVersion>(), 0, expect("first"));
    rig.protocol->SendExpect(std::make_unique<CommandGetVersion>(), 0, expect("second"));

    rig.Keyboard(Frame(2, {0, 1, 1}));  // nobody waits, no receiver: lost
    EventRecorder recorder;
    rig.protocol->SetReceiver(&recorder);
    // A key frame matches no waiting request and goes to the receiver.
    rig.Keyboard(Frame(2, {0, 1, 2}));
    // Version answers go to the waiting GetVersion requests oldest first: 7 to first, 8 to second.
    rig.Keyboard(VersionFrame(7));
    rig.Keyboard(VersionFrame(8));
    rig.Keyboard(VersionFrame(9));  // no request left: to the receiver

    EXPECT_EQ(answers, (std::vector<std::string>{"first: Version 7", "second: Version 8"}));
    EXPECT_EQ(recorder.Events(), (std::vector<std::string>{"KeyDown 0 1 2", "Version 9"}));
    rig.protocol->SetReceiver(nullptr);
    // With the receiver cleared this frame reaches nobody, so the count stays at 2.
    rig.Keyboard(Frame(3, {1}));
    EXPECT_EQ(recorder.Events().size(), 2u);
}

TEST(KeyboardProtocolResponses, AReceiverThatThrowsLosesOnlyItsOwnEvent) {
    // Throws on the first key press it gets, records everything.
    struct Throwing final : EventReceived {
        void OnEvent(std::unique_ptr<Event> event) override {
            const std::string text = Describe(*event);
            events.push_back(text);
            // Records before throwing, so the lost event still shows in the list.
            if (text == "KeyDown 0 1 1" && !thrown) {
                thrown = true;
                throw std::runtime_error("handler failed");
            }
        }
        std::vector<std::string> events;
        bool thrown = false;
    } receiver;
    Rig rig;
    CapturingDebugSink debug;
    rig.protocol->SetReceiver(&receiver);

    Bytes chunk = Frame(2, {0, 1, 1});
    const Bytes second = Frame(3, {1});
    chunk.insert(chunk.end(), second.begin(), second.end());
    rig.Keyboard(chunk);  // the throw comes between two frames of one read
    rig.Keyboard(Frame(2, {0, 2, 0}));

    // Only the throwing call is lost: the layer frame behind it in the same chunk and the later
    // read are still delivered, and the failure is traced.
    EXPECT_EQ(receiver.events,
              (std::vector<std::string>{"KeyDown 0 1 1", "LayerSwitched 1", "KeyDown 0 2 0"}));
    EXPECT_NE(debug.Text().find("Event handling failed: handler failed"), std::string::npos);
}

TEST(KeyboardProtocolResponses, TakeConnectionUnhooksTheOldProtocol) {
    Rig rig;
    // TakeConnection hands back the owned connection and unregisters the protocol as its receiver.
    auto connection = rig.protocol->TakeConnection();
    ASSERT_EQ(connection.get(), rig.connection);
    EXPECT_EQ(rig.connection->CurrentReceiver(), nullptr);
    // The old protocol no longer writes: a send after the hand-back leaves Written empty.
    rig.protocol->Send(std::make_unique<CommandHeartBeat>(), nullptr);
    EXPECT_TRUE(rig.connection->Written().empty());
    rig.protocol.reset();  // the old state goes before a new owner registers

    // The new protocol registers with the same connection and gets its frames.
    KeyboardProtocol next(std::move(connection), 0, rig.scheduler);
    EventRecorder recorder;
    next.SetReceiver(&recorder);
    rig.Keyboard(Frame(3, {2}));
    EXPECT_EQ(recorder.Events(), std::vector<std::string>{"LayerSwitched 2"});
    next.SetReceiver(nullptr);
}

// --- handshake ---

TEST(KeyboardProtocolHandshake, VersionDecidesWhetherItGoesOn) {
    struct Case {
        uint32_t version;
        std::optional<int> status;  // empty: still running
        std::vector<Bytes> written;
    };
    // Versions 0 and 1 lead to GetConfig with the handshake still running; 2 and up end it at once
    // with status 1, after only GetVersion was written.
    const Case cases[] = {
        {0, std::nullopt, {kGetVersion, kGetConfig}},
        {1, std::nullopt, {kGetVersion, kGetConfig}},
        {2, 1, {kGetVersion}},
        {0xFFFFFFFF, 1, {kGetVersion}},
    };
    for (const auto& c : cases) {
        Rig rig;
        std::optional<KeyboardValidationResult> result;
        rig.protocol->Connect([&](KeyboardValidationResult r) { result = std::move(r); });
        rig.Keyboard(VersionFrame(c.version));
        EXPECT_EQ(rig.connection->Written(), c.written) << c.version;
        ASSERT_EQ(result.has_value(), c.status.has_value()) << c.version;
        if (result) {
            EXPECT_EQ(result->status, *c.status);
            // A handshake ended at the version step carries no firmware version, layers or app
            // paths.
            EXPECT_EQ(result->firmwareVersion, 0u);
            EXPECT_TRUE(result->layers.empty());
            EXPECT_TRUE(result->appPaths.empty());
        }
    }
}

TEST(KeyboardProtocolHandshake, ConnectWriteDecidesBetweenConnectedAndFailed) {
    const Bytes record = ConfigurationRecord(2, 1);
    // Decoding the same record directly gives the values the handshake result must carry.
    const auto decoded = DecodeConfiguration(record.data(), record.size(), 0);
    ASSERT_NE(decoded, nullptr);
    for (const bool writeOk : {true, false}) {
        Rig rig;
        std::optional<KeyboardValidationResult> result;
        rig.protocol->Connect([&](KeyboardValidationResult r) { result = std::move(r); });
        rig.Keyboard(VersionFrame(1));
        // Set after the version answer, so only the Connect write fails, turning the result into
        // status 2 although the configuration arrived.
        rig.connection->FailWrites(!writeOk);
        rig.Keyboard(Frame(1, record));
        // All three commands are written either way; the outcome of the last write decides the
        // status.
        EXPECT_EQ(rig.connection->Written(),
                  (std::vector<Bytes>{kGetVersion, kGetConfig, kConnect}));
        ASSERT_TRUE(result.has_value());
        if (!writeOk) {
            EXPECT_EQ(result->status, 2);
            continue;
        }
        EXPECT_EQ(result->status, 0);
        // firmwareVersion is the version the keyboard reported, 1 here.
        EXPECT_EQ(result->firmwareVersion, 1u);
        EXPECT_EQ(result->currentLayer, decoded->currentLayer);
        EXPECT_EQ(result->layers.size(), decoded->layers.size());
        EXPECT_EQ(result->appPaths, decoded->appPaths);
    }
}

TEST(KeyboardProtocolHandshake, SilenceEndsWithFailureAfterTheBoundAndFreesTheState) {
    const auto bound = settings::HandshakeTimeout();
    // One case per step the keyboard leaves unanswered.
    for (int answered = 0; answered < 3; ++answered) {
        // With answered 2, writes are left pending, so the keyboard answers both steps but the
        // Connect write never completes; with 0 or 1, a step simply gets no answer.
        Rig rig(answered < 2);
        // A caller that keeps the protocol alive from its callback, as a coroutine would.
        auto protocol = std::shared_ptr<KeyboardProtocol>(std::move(rig.protocol));
        std::optional<KeyboardValidationResult> result;
        // The callback holds the protocol, so life expiring after protocol.reset() shows the
        // handshake let go of its callback when it failed.
        protocol->Connect([&, protocol](KeyboardValidationResult r) { result = std::move(r); });
        if (answered >= 1) {
            rig.Keyboard(VersionFrame(1));
        }
        if (answered >= 2) {
            // Completes the GetVersion and GetConfig writes by hand.
            rig.connection->CompleteNext();
            rig.connection->CompleteNext();
            rig.Keyboard(Frame(1, ConfigurationRecord(1, 0)));  // the Connect write never ends
        }
        // Each step is bounded by HandshakeTimeout: nothing happens 1 ms before the bound, and
        // failure with status 2 comes at it.
        rig.scheduler.AdvanceBy(bound - 1ms);
        EXPECT_FALSE(result.has_value()) << answered;
        rig.scheduler.AdvanceBy(1ms);
        ASSERT_TRUE(result.has_value()) << answered;
        EXPECT_EQ(result->status, 2);

        protocol.reset();
        EXPECT_TRUE(rig.life.expired()) << answered;
        rig.scheduler.AdvanceBy(bound * 3);  // nothing left behind runs again
        EXPECT_EQ(result->status, 2);
    }
}

TEST(KeyboardProtocolHandshake, CancelEndsItAtOnceAndLaterConnectsToo) {
    Rig rig;
    std::vector<int> statuses;
    rig.protocol->Connect([&](KeyboardValidationResult r) { statuses.push_back(r.status); });
    // Cancelling reports status 2 to the pending callback at once.
    rig.protocol->CancelConnect();
    EXPECT_EQ(statuses, (std::vector<int>{2}));
    // A late answer and the step's timer change nothing.
    rig.Keyboard(VersionFrame(1));
    rig.scheduler.AdvanceBy(settings::HandshakeTimeout() * 2);
    EXPECT_EQ(statuses, (std::vector<int>{2}));
    const size_t written = rig.connection->Written().size();

    // A Connect after cancellation fails at once with status 2 and writes nothing.
    rig.protocol->Connect([&](KeyboardValidationResult r) { statuses.push_back(r.status); });
    EXPECT_EQ(statuses, (std::vector<int>{2, 2}));
    EXPECT_EQ(rig.connection->Written().size(), written);
}

// A line that dies during the handshake ends it at once, at whichever step, without waiting
// for the step's bound; whoever asks to hear of the lost link afterwards hears at once.
TEST(KeyboardProtocolHandshake, LinkLostEndsItAtOnceAndIsToldToLateListeners) {
    for (int answered = 0; answered < 3; ++answered) {
        Rig rig(answered < 2);
        std::vector<int> statuses;
        rig.protocol->Connect([&](KeyboardValidationResult r) { statuses.push_back(r.status); });
        if (answered >= 1) {
            rig.Keyboard(VersionFrame(1));
        }
        if (answered >= 2) {
            rig.connection->CompleteNext();
            rig.connection->CompleteNext();
            rig.Keyboard(Frame(1, ConfigurationRecord(1, 0)));  // the Connect write never ends
        }
        ASSERT_TRUE(statuses.empty()) << answered;
        // The link loss is reported through the receiver the protocol registered on the
        // connection.
        rig.connection->CurrentReceiver()->OnLinkLost(LinkLoss::HungUp);
        EXPECT_EQ(statuses, (std::vector<int>{2})) << answered;

        std::vector<LinkLoss> told;
        // A listener set after the loss is told at once, with how the link was lost.
        rig.protocol->SetLinkLost([&](LinkLoss how) { told.push_back(how); });
        EXPECT_EQ(told, std::vector<LinkLoss>{LinkLoss::HungUp}) << answered;
        // The step's timer adds no second result.
        rig.scheduler.AdvanceBy(settings::HandshakeTimeout() * 2);
        EXPECT_EQ(statuses, (std::vector<int>{2})) << answered;
    }
}

TEST(KeyboardProtocolHandshake, AbandonedHandshakeFreesItsState) {
    Rig rig;
    bool called = false;
    rig.protocol->Connect([&](KeyboardValidationResult) { called = true; });
    // Dropping the protocol mid-handshake frees the connection, and the pending timer later calls
    // nothing.
    rig.protocol.reset();
    EXPECT_TRUE(rig.life.expired());
    rig.scheduler.AdvanceBy(settings::HandshakeTimeout() * 2);
    EXPECT_FALSE(called);
}

// --- awaiter ---

namespace {

class RefusingExecutor final : public mossfeather::platform::Executor {
public:
    // Refuses every task, so a resumption posted through it never runs here.
    bool Post(std::function<void()>) override { return false; }
};

struct Awaited {
    int status;
    std::thread::id thread;
};

FireAndForget AwaitHandshake(KeyboardProtocol& protocol, mossfeather::platform::Executor& on,
                             std::shared_ptr<std::promise<Awaited>> out) {
    // The coroutine resumes through the executor, then reports the status with the thread it
    // resumed on.
    auto result = co_await ConnectAwaiter(protocol, on);
    out->set_value({result.status, std::this_thread::get_id()});
}

// Awaits the handshake in a coroutine resumed through on, and plays a keyboard that answers.
std::future<Awaited> AwaitAnsweredHandshake(Rig& rig, mossfeather::platform::Executor& on) {
    auto done = std::make_shared<std::promise<Awaited>>();
    auto future = done->get_future();
    // The coroutine starts before the keyboard's answers are played.
    AwaitHandshake(*rig.protocol, on, done);
    rig.Keyboard(VersionFrame(1));
    rig.Keyboard(Frame(1, ConfigurationRecord(1, 0)));
    return future;
}

}  // namespace

TEST(ConnectAwaiter, ResumesThroughTheExecutorNotOnTheDeliveringThread) {
    Rig rig;
    ManualScheduler resumeOn;
    auto future = AwaitAnsweredHandshake(rig, resumeOn);
    // The handshake has finished, yet the coroutine has not resumed: its resumption waits on
    // resumeOn.
    EXPECT_EQ(future.wait_for(0s), std::future_status::timeout);
    // Exactly one posted task, the resumption, runs and completes with status 0.
    EXPECT_EQ(resumeOn.RunPending(), 1);
    EXPECT_EQ(future.get().status, 0);
}

TEST(ConnectAwaiter, RefusedResumptionGivesFailureOnAnotherThread) {
    Rig rig;
    RefusingExecutor refusing;
    CapturingDebugSink traces;
    // get() blocks until the awaiter, refused by the executor, resumes the coroutine on another
    // thread with failure.
    const Awaited awaited = AwaitAnsweredHandshake(rig, refusing).get();
    EXPECT_EQ(awaited.status, 2);
    EXPECT_NE(awaited.thread, std::this_thread::get_id());
    // The refusal is traced with a message mentioning the handshake.
    EXPECT_NE(traces.Text().find("handshake"), std::string::npos);
}

// --- threads ---

namespace {

// Blocks inside its delivery until released.
class BlockingReceiver final : public EventReceived {
public:
    void OnEvent(std::unique_ptr<Event>) override {
        calls.fetch_add(1);
        // Tells the test the delivery is under way, then blocks the delivering thread until
        // released.
        entered.set_value();
        release.get_future().wait();
    }
    std::atomic<int> calls{0};
    std::promise<void> entered;
    std::promise<void> release;
};

}  // namespace

TEST(KeyboardProtocolConcurrency, OrderKeptAcrossThreadsWithOneFrameInFlight) {
    Rig rig(false);
    constexpr int kThreads = 4;
    // kEach below 64 keeps the sequence in the low six bits, and four senders fit the top two:
    // sender 3, item 49 gives 3<<6 | 49 = 241.
    constexpr int kEach = 50;
    std::atomic<int> sentOk{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // Payload: sender in the top two bits, sequence in the rest.
                rig.protocol->Send(std::make_unique<CommandSwitchLayer>(t << 6 | i),
                                   [&](bool ok) { sentOk.fetch_add(ok ? 1 : 0); });
            }
        });
    }
    std::size_t maxOutstanding = 0;
    std::size_t completed = 0;
    // The test thread plays the connection's side, completing writes as they appear and yielding
    // while none is outstanding.
    while (completed < kThreads * kEach) {
        // Sampled before each completion; the check below expects it never to rise above one.
        maxOutstanding = std::max(maxOutstanding, rig.connection->Outstanding());
        if (rig.connection->CompleteNext()) {
            ++completed;
        } else {
            std::this_thread::yield();
        }
    }
    for (auto& s : senders) {
        s.join();
    }
    EXPECT_EQ(maxOutstanding, 1u);
    EXPECT_EQ(sentOk.load(), kThreads * kEach);
    const auto written = rig.connection->Written();
    ASSERT_EQ(written.size(), static_cast<std::size_t>(kThreads * kEach));
    // Senders interleave freely, but each one's frames must appear in its own sequence order 0, 1,
    // 2 and so on.
    int next[kThreads] = {};
    for (const Bytes& frame : written) {
        ASSERT_EQ(frame.size(), 4u);
        // The top two bits of the layer byte give the sender, the low six its sequence.
        const int sender = frame[3] >> 6;
        EXPECT_EQ(frame[3] & 0x3F, next[sender]++) << "sender " << sender;
    }
}

TEST(KeyboardProtocolConcurrency, ClearedReceiverWaitsForTheDeliveryInProgress) {
    Rig rig;
    BlockingReceiver receiver;
    rig.protocol->SetReceiver(&receiver);
    // Push delivers on the reader thread, which blocks inside OnEvent.
    std::thread reader([&] { rig.connection->Push(Frame(3, {1})); });
    receiver.entered.get_future().wait();

    std::atomic<bool> cleared{false};
    std::thread clearer([&] {
        rig.protocol->SetReceiver(nullptr);
        cleared = true;
    });
    // Clearing must still be blocked 20 ms later, while the delivery is under way.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(cleared.load());
    receiver.release.set_value();
    clearer.join();
    reader.join();
    EXPECT_TRUE(cleared.load());

    // Once cleared, a new frame is not delivered, so the count stays at one.
    rig.connection->Push(Frame(3, {2}));
    EXPECT_EQ(receiver.calls.load(), 1);
}

TEST(KeyboardProtocolConcurrency, ReceiverMayClearItselfFromItsOwnDelivery) {
    Rig rig;
    struct SelfClearing final : EventReceived {
        KeyboardProtocol* protocol;
        int calls = 0;
        void OnEvent(std::unique_ptr<Event>) override {
            ++calls;
            // Clearing from inside its own delivery must return, and the second frame then reaches
            // nobody.
            protocol->SetReceiver(nullptr);
        }
    } receiver;
    receiver.protocol = rig.protocol.get();
    rig.protocol->SetReceiver(&receiver);
    rig.connection->Push(Frame(3, {1}));
    rig.connection->Push(Frame(3, {1}));
    EXPECT_EQ(receiver.calls, 1);
}

TEST(KeyboardProtocolQueue, CommandsPastTheBoundFailAtOnceWithATrace) {
    CapturingDebugSink debug;
    Rig rig(false);
    std::vector<std::string> sent;
    const auto record = [&](int n) {
        return
            [&sent, n](bool ok) { sent.push_back(std::to_string(n) + (ok ? " ok" : " failed")); };
    };
    // One in flight, then a full queue behind it.
    const int fits = 1 + static_cast<int>(KeyboardProtocol::kMaxQueuedCommands);
    // The first is written at once and the rest fill the queue, so no callback has run yet.
    for (int n = 0; n < fits; ++n) {
        rig.protocol->Send(std::make_unique<CommandSwitchLayer>(1), record(n));
    }
    EXPECT_TRUE(sent.empty());
    // One past the bound fails at once through its callback, before any write completes, and is
    // traced.
    rig.protocol->Send(std::make_unique<CommandSwitchLayer>(2), record(fits));
    // A request past the bound is not awaited: its answer goes to the receiver.
    rig.protocol->SendExpect(
        std::make_unique<CommandGetVersion>(), 0,
        [&](std::optional<std::unique_ptr<Event>>) { sent.push_back("answer"); });
    EXPECT_EQ(sent, std::vector<std::string>{std::to_string(fits) + " failed"});
    EXPECT_NE(debug.Text().find("Keyboard command queue full"), std::string::npos) << debug.Text();
    EventRecorder recorder;
    rig.protocol->SetReceiver(&recorder);
    rig.Keyboard(VersionFrame(3));
    EXPECT_EQ(recorder.Events(), std::vector<std::string>{"Version 3"});

    // Draining completes all written frames; the rejected command was never written.
    while (rig.connection->CompleteNext(true)) {
    }
    // One failure plus fits successes, the last being command fits-1.
    EXPECT_EQ(sent.size(), 1u + fits);
    EXPECT_EQ(sent.back(), std::to_string(fits - 1) + " ok");
    EXPECT_EQ(rig.connection->Written().size(), static_cast<size_t>(fits));
    rig.protocol->SetReceiver(nullptr);
}

// Between the handshake's end and the keyboard taking the protocol over, the keyboard may
// already report: a key press, and a frame split across the moment the receiver is set.
TEST(KeyboardProtocolHandOver, EventsAndASplitFrameAcrossItArriveOnceAndInStep) {
    Rig rig;
    std::optional<KeyboardValidationResult> result;
    rig.protocol->Connect([&](KeyboardValidationResult r) { result = std::move(r); });
    rig.Keyboard(VersionFrame(1));
    rig.Keyboard(Frame(1, ConfigurationRecord(2, 0)));
    // The handshake has ended connected; the protocol is now in the hand-over window.
    ASSERT_TRUE(result && result->status == KeyboardValidationResult::kConnected);

    // The hand-over is open: nobody receives yet.
    const Bytes switched = Frame(3, {1});
    Bytes before = Frame(2, {0, 1, 1});
    // A whole key frame plus the first two bytes of a layer frame, which is thereby split across
    // the moment the receiver is set.
    before.insert(before.end(), switched.begin(), switched.begin() + 2);
    rig.Keyboard(before);
    EventRecorder recorder;
    rig.protocol->SetReceiver(&recorder);
    Bytes after(switched.begin() + 2, switched.end());
    const Bytes next = Frame(2, {0, 2, 2});
    after.insert(after.end(), next.begin(), next.end());
    rig.connection->Push(after);  // before the held events are replayed
    // Held events are replayed on the scheduler, so nothing is delivered during Push.
    EXPECT_TRUE(recorder.Events().empty());
    rig.scheduler.RunPending();
    rig.Keyboard(Frame(4, {}));

    // Everything arrives once and in wire order: the held key press, the split layer frame, the
    // next key press, then the combo frame.
    EXPECT_EQ(recorder.Events(), (std::vector<std::string>{"KeyDown 0 1 1", "LayerSwitched 1",
                                                           "KeyDown 0 2 2", "Combo"}));
    rig.protocol->SetReceiver(nullptr);
}
