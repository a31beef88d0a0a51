#include "daemon/core/Keyboard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon/core/KeyboardAction.h"
#include "daemon/core/LayerIcon.h"
#include "platform/testing/CapturingDebugSink.h"
#include "platform/testing/ManualScheduler.h"
#include "tests/support/FakeConnection.h"
#include "tests/support/KeyboardFrames.h"
#include "tests/support/LayerBuilder.h"

using namespace std::chrono_literals;

namespace mossfeather {
namespace {

using platform::testing::FakeConnection;
using platform::testing::Frame;
using platform::testing::ManualScheduler;
using Bytes = std::vector<uint8_t>;
using testing::Layer;

// A connection that forwards to a fake the test keeps, so the frames stay visible after
// the keyboard (which owns the connection) is gone. Its life token expires with it.
class SharedConnection final : public KeyboardConnection {
public:
    explicit SharedConnection(std::shared_ptr<FakeConnection> fake) : fake_(std::move(fake)) {}
    void Write(const uint8_t* data, uint32_t size, std::function<void(bool)> done) override {
        fake_->Write(data, size, std::move(done));
    }
    void SetReceiver(Receiver* receiver) override { fake_->SetReceiver(receiver); }
    void ClearReceiver(Receiver* receiver) override { fake_->ClearReceiver(receiver); }
    std::weak_ptr<void> LifeToken() const { return life_; }

private:
    std::shared_ptr<FakeConnection> fake_;
    std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

std::vector<std::unique_ptr<LayerConfig>> Layers(const std::vector<int32_t>& types) {
    std::vector<std::unique_ptr<LayerConfig>> layers;
    for (int32_t type : types) {
        layers.push_back(Layer(type));
    }
    return layers;
}

const std::vector<std::string> kPaths = {"/p0", "", "", "", "", "", "", "/p7"};

// A keyboard over a fake connection whose writes complete on a manual scheduler.
struct Rig {
    explicit Rig(std::vector<std::unique_ptr<LayerConfig>> layers, uint8_t currentLayer = 0,
                 FakeConnection* shared = nullptr)
        : fake(shared ? std::shared_ptr<FakeConnection>(std::shared_ptr<void>(), shared)
                      : std::make_shared<FakeConnection>(&scheduler)) {
        auto connection = std::make_unique<SharedConnection>(fake);
        connectionLife = connection->LifeToken();
        keyboard = std::make_unique<Keyboard>("Lumen", "dev0", std::move(connection), 0, 1,
                                              std::move(layers), currentLayer, kPaths, scheduler);
    }
    // Plays a frame from the keyboard and lets every write complete.
    void Play(const Bytes& frame) {
        fake->Push(frame);
        scheduler.RunPending();
    }
    std::vector<Bytes> Written() {
        scheduler.RunPending();
        return fake->Written();
    }

    ManualScheduler scheduler;
    std::shared_ptr<FakeConnection> fake;
    std::weak_ptr<void> connectionLife;
    std::unique_ptr<Keyboard> keyboard;
};

Bytes KeyDown(uint8_t layer, uint8_t column, uint8_t row) {
    return Frame(2, {layer, column, row});
}
Bytes LayerSwitched(uint8_t layer) {
    return Frame(3, {layer});
}
const Bytes kCombo = Frame(4, {});

// What a run of a key action saw.
struct KeyRun {
    int32_t actionType;
    int32_t layerType;
    std::string appPath;
    bool operator==(const KeyRun&) const = default;
};

class RecordingRunner final : public KeyActionRunner {
public:
    RecordingRunner() : previous_(SetKeyActionRunner(this)) {}
    ~RecordingRunner() { SetKeyActionRunner(previous_); }
    void Run(const KeyboardActionMacrosWindows& action, std::string appPath) override {
        std::lock_guard lock(mutex_);
        runs_.push_back({action.ActionType(), action.LayerType(), std::move(appPath)});
    }
    std::vector<KeyRun> Runs() {
        std::lock_guard lock(mutex_);
        return runs_;
    }

private:
    KeyActionRunner* previous_;
    std::mutex mutex_;
    std::vector<KeyRun> runs_;
};

// Journal shared by the layer icon and the listeners, to see their order.
struct Journal final : LayerIconSink {
    Journal() : previous(SetLayerIconSink(this)) {}
    ~Journal() { SetLayerIconSink(previous); }
    void SetLayerIcon(int layerType) override {
        std::lock_guard lock(mutex);
        lines.push_back("icon " + std::to_string(layerType));
    }
    void Add(std::string line) {
        std::lock_guard lock(mutex);
        lines.push_back(std::move(line));
    }
    std::vector<std::string> Take() {
        std::lock_guard lock(mutex);
        return std::exchange(lines, {});
    }

    LayerIconSink* previous;
    std::mutex mutex;
    std::vector<std::string> lines;
};

struct JournalListener final : KeyboardStateChanged {
    JournalListener(Journal& journal, std::string name) : journal(journal), name(std::move(name)) {}
    void OnLayerSwitched(Keyboard&, uint8_t layer) override {
        journal.Add(name + " " + std::to_string(layer));
        if (then) {
            then();
        }
    }
    Journal& journal;
    std::string name;
    std::function<void()> then;
};

// SetLed payload: animation type, x, y, colour, then the animation's parameter.
Bytes SetLedFrame(uint8_t animation, uint8_t x, uint8_t y, std::optional<uint8_t> parameter) {
    Bytes payload = {animation, x, y, 0, 0, 0};
    if (parameter) {
        payload.push_back(*parameter);
    }
    return Frame(4, payload);
}
const uint8_t kMomentary = 5;
const uint8_t kBlink = 2;

// Holds the thread that enters it until the test opens it.
struct Gate {
    void Wait() {
        entries.fetch_add(1);
        entered.set_value();
        release.get_future().wait();
    }
    // Runs call on a thread of its own while the gate holds another thread, then opens the
    // gate. True when call was still waiting when the gate opened.
    bool HoldsUp(const std::function<void()>& call) {
        std::atomic<bool> returned{false};
        std::thread caller([&] {
            call();
            returned.store(true);
        });
        std::this_thread::sleep_for(20ms);  // lets call reach its wait
        const bool held = !returned.load();
        release.set_value();
        caller.join();
        return held;
    }

    std::atomic<int> entries{0};
    std::promise<void> entered;
    std::promise<void> release;
};

}  // namespace

TEST(Keyboard, KeyDownRunsTheKeyOfItsBlockAndSendsItsFeedback) {
    // Layer 0 (Custom): keys in several cells of their blocks. Layer 1 Zoom, layer 2 Custom
    // (macOS variant).
    auto layers = [] {
        std::vector<std::unique_ptr<LayerConfig>> l;
        l.push_back(
            Layer(0, {{0, 5, 0}, {3, 1, 40}, {1, 7, 3}, {2, 2, 37}, {3, 7, 47}, {2, 4, 39}}));
        l.push_back(Layer(2, {{0, 0, 1}}));
        l.push_back(Layer(1, {{0, 0, 1}}));
        return l;
    };
    struct Case {
        const char* name;
        uint8_t currentLayer;
        Bytes event;
        std::vector<KeyRun> runs;
        std::vector<Bytes> written;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"key in the block's top-right cell", 0, KeyDown(0, 2, 0), {{0, 0, ""}},
         {SetLedFrame(kMomentary, 2, 0, 232)}},
        {"same press while a Zoom layer is current", 1, KeyDown(0, 2, 0), {{0, 0, ""}}, {}},
        {"Zoom key while a Custom layer is current", 2, KeyDown(1, 0, 0), {{1, 2, ""}},
         {SetLedFrame(kMomentary, 0, 0, 232)}},
        {"no current layer gives feedback", 9, KeyDown(1, 0, 0), {{1, 2, ""}},
         {SetLedFrame(kMomentary, 0, 0, 232)}},
        {"blink feedback, bottom-right cell", 0, KeyDown(0, 3, 0), {{3, 0, ""}},
         {SetLedFrame(kBlink, 3, 0, 50)}},
        {"type 40 gets path 0, beyond the table no feedback", 0, KeyDown(0, 0, 1),
         {{40, 0, "/p0"}}, {}},
        {"type 47 gets path 7", 0, KeyDown(0, 3, 1), {{47, 0, "/p7"}}, {}},
        {"type 39 gets no path", 0, KeyDown(0, 2, 1), {{39, 0, ""}}, {}},
        {"type 37 runs without feedback", 0, KeyDown(0, 1, 1), {{37, 0, ""}}, {}},
        {"empty block", 0, KeyDown(0, 1, 0), {}, {}},
        {"layer out of range", 0, KeyDown(3, 0, 0), {}, {}},
        {"column beyond the grid", 0, KeyDown(0, 4, 0), {}, {}},
        {"row beyond the grid", 0, KeyDown(0, 0, 2), {}, {}},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingRunner runner;
        Rig rig(layers(), c.currentLayer);
        rig.Play(c.event);
        EXPECT_EQ(runner.Runs(), c.runs);
        EXPECT_EQ(rig.Written(), c.written);
    }
}

TEST(Keyboard, FeedbackOnlyWhenTheCurrentLayerIsNotZoomTeamsOrSkype) {
    for (int32_t type = 0; type <= 10; ++type) {
        SCOPED_TRACE("current layer type " + std::to_string(type));
        std::vector<std::unique_ptr<LayerConfig>> layers;
        layers.push_back(Layer(0, {{0, 0, 0}}));
        layers.push_back(Layer(type));
        Rig rig(std::move(layers), 1);
        rig.Play(KeyDown(0, 0, 0));
        const bool silent = type >= 2 && type <= 7;
        EXPECT_EQ(rig.Written().size(), silent ? 0u : 1u);
    }
}

TEST(Keyboard, TypesFortyToFortySevenWithoutThatPathRunWithNone) {
    RecordingRunner runner;
    ManualScheduler scheduler;
    auto layers = Layers({});
    layers.push_back(Layer(0, {{0, 0, 45}}));
    Keyboard keyboard("k", "d", std::make_unique<FakeConnection>(), 0, 1, std::move(layers), 0,
                      {"/only"}, scheduler);
    keyboard.ExecuteKeyAction(0, 0, 0);
    keyboard.ExecuteKeyAction(0, 9, 0);  // outside the grid
    EXPECT_EQ(runner.Runs(), (std::vector<KeyRun>{{45, 0, ""}}));
}

TEST(Keyboard, OperationsQueueTheirCommands) {
    Rig rig(Layers({0, 2, 0}));
    rig.keyboard->SetLed(7, 3, 1, 2, 3, std::make_unique<LedAnimationSteady>());
    rig.keyboard->SwitchLayer(3);  // only 3 layers: nothing
    rig.keyboard->SwitchLayer(2);
    rig.keyboard->Reset();
    EXPECT_EQ(rig.Written(),
              (std::vector<Bytes>{Frame(4, {1, 3, 1, 1, 2, 3}), Frame(5, {2}), Frame(3, {})}));
}

TEST(Keyboard, LayerComboSwitchesToTheNextLayerOfEvenType) {
    struct Case {
        std::vector<int32_t> types;
        uint8_t currentLayer;
        std::optional<uint8_t> switchTo;
    };
    const std::vector<Case> cases = {
        {{2, 3, 4, 2}, 0, 2},  // layer 1 is odd
        {{2, 3, 4, 2}, 2, 0},  // layer 3 has type 2: the lowest index of that type
        {{3, 5}, 0, {}},       // no even type
        {{}, 0, {}},           // no layers
        {{2}, 0, 0},           // the current layer is examined last
        {{0, 2}, 1, 0},        // wraps around
        {{3, 4}, 7, 1},        // no current layer: counts from the index modulo n
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.types) + " current " +
                     std::to_string(c.currentLayer));
        Rig rig(Layers(c.types), c.currentLayer);
        rig.Play(kCombo);
        std::vector<Bytes> expected;
        if (c.switchTo) {
            expected.push_back(Frame(5, {*c.switchTo}));
        }
        EXPECT_EQ(rig.Written(), expected);
        EXPECT_EQ(rig.keyboard->CurrentLayer(), c.currentLayer);  // only the keyboard's report
    }
}

TEST(Keyboard, ShowsTheCurrentLayerOnTheIconOrNoKeyboardWhenItIsOutside) {
    const std::vector<std::pair<uint8_t, const char*>> cases = {{1, "icon 4"}, {2, "icon 1000"}};
    for (const auto& [current, expected] : cases) {
        Journal journal;
        Rig rig(Layers({0, 4}), current);
        EXPECT_EQ(journal.Take(), std::vector<std::string>{expected});
    }
    Journal journal;
    Rig rig(Layers({}), 0);
    EXPECT_EQ(journal.Take(), std::vector<std::string>{"icon 1000"});
}

TEST(Keyboard, LayerSwitchSetsTheIconBeforeNotifyingListenersInOrder) {
    Journal journal;
    Rig rig(Layers({0, 2, 4}));
    JournalListener a(journal, "a");
    JournalListener b(journal, "b");
    JournalListener c(journal, "c");
    rig.keyboard->AddStateListener(&a);
    rig.keyboard->AddStateListener(&b);
    rig.keyboard->AddStateListener(&c);
    journal.Take();

    rig.Play(LayerSwitched(5));  // outside the 3 layers
    EXPECT_TRUE(journal.Take().empty());
    EXPECT_EQ(rig.keyboard->CurrentLayer(), 0);

    rig.Play(LayerSwitched(1));
    EXPECT_EQ(journal.Take(), (std::vector<std::string>{"icon 2", "a 1", "b 1", "c 1"}));
    EXPECT_EQ(rig.keyboard->CurrentLayer(), 1);

    // A listener removed during a notification, by itself or by an earlier one, is not
    // called again.
    a.then = [&] {
        rig.keyboard->RemoveStateListener(&a);
        rig.keyboard->RemoveStateListener(&b);
    };
    rig.Play(LayerSwitched(2));
    EXPECT_EQ(journal.Take(), (std::vector<std::string>{"icon 4", "a 2", "c 2"}));
    rig.Play(LayerSwitched(0));
    EXPECT_EQ(journal.Take(), (std::vector<std::string>{"icon 0", "c 0"}));
    EXPECT_TRUE(rig.Written().empty());
}

TEST(Keyboard, HeartbeatEveryFiveSecondsAndNothingAfterDestruction) {
    Rig rig(Layers({0}));
    const Bytes beat = {6, 0, 0};
    rig.scheduler.AdvanceBy(4999ms);
    EXPECT_TRUE(rig.Written().empty());
    rig.scheduler.AdvanceBy(1ms);
    EXPECT_EQ(rig.Written(), std::vector<Bytes>{beat});
    rig.scheduler.AdvanceBy(5000ms);
    EXPECT_EQ(rig.Written(), (std::vector<Bytes>{beat, beat}));

    rig.scheduler.AdvanceBy(2500ms);
    rig.keyboard.reset();
    // The heartbeat's timer went with the keyboard, and with it the last protocol and
    // connection references.
    EXPECT_EQ(rig.scheduler.Queued(), 0u);
    EXPECT_TRUE(rig.connectionLife.expired());
    rig.scheduler.AdvanceBy(20s);
    EXPECT_EQ(rig.Written(), (std::vector<Bytes>{beat, beat}));
}

TEST(Keyboard, ConstructionPrintsEachPathUpToItsFirstZeroByte) {
    ManualScheduler scheduler;
    std::string zoom = "/usr/bin/zoom";
    zoom.resize(128, '\0');
    std::vector<std::string> paths(8, std::string(128, '\0'));
    paths[0] = zoom;
    paths[3] = std::string("a\0b", 3);
    // The standard output's traces are written while debugging is on.
    mossfeather::platform::testing::DebugSwitch debugging;
    ::testing::internal::CaptureStdout();
    Keyboard keyboard("k", "d", std::make_unique<FakeConnection>(), 0, 1, Layers({0}), 0, paths,
                      scheduler);
    std::fflush(stdout);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "ap0/usr/bin/zoom\nap1\nap2\nap3a\nap4\nap5\nap6\nap7\n");
    EXPECT_EQ(keyboard.AppPaths(), paths);  // kept whole, zero bytes included
}

TEST(KeyboardConcurrency, RemovedListenerIsNeverCalledWhileTheReadThreadNotifies) {
    Rig rig(Layers({0, 2}));
    struct Guarded final : KeyboardStateChanged {
        void OnLayerSwitched(Keyboard&, uint8_t) override {
            calls.fetch_add(1);
            if (!registered.load()) {
                strays.fetch_add(1);
            }
        }
        std::atomic<bool> registered{false};
        std::atomic<int> calls{0};
        std::atomic<int> strays{0};
    };
    Guarded listeners[3];
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        for (int i = 0; !stop.load(); ++i) {
            rig.fake->Push(LayerSwitched(static_cast<uint8_t>(i % 2)));
        }
    });
    auto totalCalls = [&] {
        return listeners[0].calls.load() + listeners[1].calls.load() + listeners[2].calls.load();
    };
    // Enough rounds that many of them overlap a notification; the deadline is a safety net.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (int round = 0;
         (round < 2000 || totalCalls() < 200) && std::chrono::steady_clock::now() < deadline;
         ++round) {
        Guarded& l = listeners[round % 3];
        l.registered.store(true);
        rig.keyboard->AddStateListener(&l);
        std::this_thread::yield();
        rig.keyboard->RemoveStateListener(&l);
        l.registered.store(false);
    }
    stop.store(true);
    reader.join();
    for (Guarded& l : listeners) {
        EXPECT_EQ(l.strays.load(), 0);
    }
    EXPECT_GE(totalCalls(), 200) << "too few notifications overlapped the changes";
}

TEST(KeyboardConcurrency, RemovalWaitsForTheNotificationInProgress) {
    Rig rig(Layers({0, 2}));
    struct Blocking final : KeyboardStateChanged, Gate {
        void OnLayerSwitched(Keyboard&, uint8_t) override { Wait(); }
    } listener;
    rig.keyboard->AddStateListener(&listener);
    std::thread reader([&] { rig.fake->Push(LayerSwitched(1)); });
    listener.entered.get_future().wait();

    EXPECT_TRUE(listener.HoldsUp([&] { rig.keyboard->RemoveStateListener(&listener); }));
    reader.join();
    rig.fake->Push(LayerSwitched(0));
    EXPECT_EQ(listener.entries.load(), 1);
}

// The destructor runs on another thread while the read thread is inside the keyboard: it
// waits for that delivery, and nothing reaches the keyboard afterwards. Under ASan a
// keyboard freed too early shows up in the feedback the delivery still sends.
TEST(KeyboardConcurrency, DestructionWaitsForADeliveryInProgressAndEndsDelivery) {
    enum class Blocker { Action, Listener };
    for (Blocker blocker : {Blocker::Action, Blocker::Listener}) {
        SCOPED_TRACE(blocker == Blocker::Action ? "action" : "listener");
        struct Blocking final : KeyActionRunner, KeyboardStateChanged, Gate {
            void Run(const KeyboardActionMacrosWindows&, std::string) override { Wait(); }
            void OnLayerSwitched(Keyboard& keyboard, uint8_t) override {
                Wait();
                keyboard.SetLed(0, 0, 1, 1, 1, std::make_unique<LedAnimationSteady>());
            }
        } gate;
        KeyActionRunner* previous = SetKeyActionRunner(&gate);

        FakeConnection fake;  // writes stay outstanding; nothing completes them
        std::vector<std::unique_ptr<LayerConfig>> layers;
        layers.push_back(Layer(0, {{0, 0, 0}}));
        layers.push_back(Layer(0));
        auto rig = std::make_unique<Rig>(std::move(layers), 0, &fake);
        rig->keyboard->AddStateListener(&gate);

        const Bytes event = blocker == Blocker::Action ? KeyDown(0, 0, 0) : LayerSwitched(1);
        std::thread reader([&] { fake.Push(event); });
        gate.entered.get_future().wait();
        EXPECT_TRUE(gate.HoldsUp([&] { rig->keyboard.reset(); }));
        reader.join();

        EXPECT_EQ(fake.Written().size(), 1u);  // the feedback of the delivery in progress
        fake.Push(event);
        EXPECT_EQ(gate.entries.load(), 1);
        EXPECT_EQ(fake.CurrentReceiver(), nullptr);
        SetKeyActionRunner(previous);
    }
}

}  // namespace mossfeather

namespace mossfeather {
namespace {

// Timers that fire only when the test takes them. A taken timer can no longer be
// cancelled, as on a pool whose worker has already begun the timer's task.
class TakenTimers final : public platform::Scheduler {
public:
    bool Post(std::function<void()> task) override {
        task();
        return true;
    }
    platform::TimerId RunAfter(platform::Duration, std::function<void()> task) override {
        timers_.emplace(next_, std::move(task));
        return next_++;
    }
    bool Cancel(platform::TimerId id) override { return timers_.erase(id) > 0; }
    const platform::Clock& GetClock() const override { return clock_; }

    std::function<void()> Take() {
        auto task = std::move(timers_.begin()->second);
        timers_.erase(timers_.begin());
        return task;
    }
    std::size_t Pending() const { return timers_.size(); }

private:
    platform::testing::VirtualClock clock_;
    std::map<platform::TimerId, std::function<void()>> timers_;
    platform::TimerId next_ = 1;
};

}  // namespace

// The beat that is under way while the keyboard goes sends nothing and arms no next one.
TEST(Keyboard, HeartbeatUnderWayWhenTheKeyboardGoesEndsTheChain) {
    TakenTimers timers;
    auto fake = std::make_shared<FakeConnection>();
    auto keyboard = std::make_unique<Keyboard>("k", "d", std::make_unique<SharedConnection>(fake),
                                               0, 1, Layers({0}), 0, kPaths, timers);
    ASSERT_EQ(timers.Pending(), 1u);
    std::function<void()> beat = timers.Take();
    keyboard.reset();
    beat();
    EXPECT_TRUE(fake->Written().empty());
    EXPECT_EQ(timers.Pending(), 0u);
}

}  // namespace mossfeather
