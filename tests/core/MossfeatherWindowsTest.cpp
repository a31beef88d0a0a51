#include "daemon/core/MossfeatherWindows.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/SerialPort.h"
#include "platform/ThreadPool.h"
#include "platform/testing/CapturingDebugSink.h"
#include "platform/testing/InMemoryDevices.h"
#include "platform/testing/ManualScheduler.h"
#include "tests/support/DeviceChangedRecorder.h"
#include "tests/support/EmulatorLink.h"
#include "tests/support/Gate.h"
#include "tools/kbemu/Emulator.h"

using namespace std::chrono_literals;

namespace mossfeather {
namespace {

using platform::DeviceInfo;
using platform::testing::InMemoryDevices;
using Strings = std::vector<std::string>;

constexpr std::uint16_t kVendor = 0x1209;
// Safety net for waits on real threads; a working core answers at once.
constexpr auto kPatience = 10s;

template <class Predicate>
bool WaitUntil(Predicate predicate) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A lumen layout with `layers` layers of type 0.
nlohmann::json Layout(int layers) {
    nlohmann::json layout = {
        {"model", "lumen"}, {"currentLayer", 0}, {"layers", nlohmann::json::array()}};
    for (int i = 0; i < layers; ++i) {
        layout["layers"].push_back({{"type", 0}, {"keys", nlohmann::json::array()}});
    }
    return layout;
}

// True when nobody holds the port any more.
bool PortFree(const std::string& path) {
    return platform::OpenSerialPort(path) != nullptr;
}

size_t CommandsWithCode(const kbemu::Emulator& emulator, uint8_t code) {
    size_t count = 0;
    for (const auto& command : emulator.Commands()) {
        count += command.code == code;
    }
    return count;
}

thread_local bool onWorker = false;

// A thread pool whose tasks know they run on one of its workers.
class TaggedPool final : public platform::Scheduler {
public:
    bool Post(std::function<void()> task) override { return pool_.Post(Tag(std::move(task))); }
    platform::TimerId RunAfter(platform::Duration delay, std::function<void()> task) override {
        return pool_.RunAfter(delay, Tag(std::move(task)));
    }
    bool Cancel(platform::TimerId id) override { return pool_.Cancel(id); }
    const platform::Clock& GetClock() const override { return pool_.GetClock(); }

private:
    static std::function<void()> Tag(std::function<void()> task) {
        return [task = std::move(task)] {
            onWorker = true;
            task();
            onWorker = false;
        };
    }
    platform::ThreadPool pool_{4};
};

using Log = testing::DeviceChangedLog;

// Records the notifications, and any connection announced off the core's workers.
class Observer : public testing::DeviceChangedRecorder {
public:
    using DeviceChangedRecorder::DeviceChangedRecorder;
    void OnKeyboardConnected(Keyboard& keyboard) override {
        if (!onWorker) {
            log_.Add(tag_ + " connected off the workers");
        }
        DeviceChangedRecorder::OnKeyboardConnected(keyboard);
    }

protected:
    ~Observer() = default;
};

class PlainObserver final : public Observer {
public:
    using Observer::Observer;
};

// The backend's watchers, counted per product id while they run; starts for the product
// ids in `failing` throw.
class CountingBackend final : public platform::DeviceBackend {
public:
    explicit CountingBackend(std::shared_ptr<InMemoryDevices> devices)
        : devices_(std::move(devices)) {}

    std::vector<DeviceInfo> Enumerate() override {
        ++enumerations;
        if (testing::Gate* gate = holdEnumerations) {
            gate->Wait();
        }
        return devices_->Enumerate();
    }
    std::unique_ptr<platform::DeviceWatcher> CreateWatcher(platform::DeviceFilter filter) override {
        return std::make_unique<Watcher>(*this, filter.ids ? filter.ids->productId : 0,
                                         devices_->CreateWatcher(filter));
    }

    int Running(std::uint16_t productId) {
        std::lock_guard lock(mutex_);
        return running_[productId];
    }
    void Fail(std::set<std::uint16_t> productIds) {
        std::lock_guard lock(mutex_);
        failing_ = std::move(productIds);
    }
    // Each connection looks for its serial port with one enumeration.
    std::atomic<int> enumerations{0};
    // When set, enumerations wait here: a connection is held before it opens its port.
    std::atomic<testing::Gate*> holdEnumerations{nullptr};

private:
    class Watcher final : public platform::DeviceWatcher {
    public:
        Watcher(CountingBackend& owner, std::uint16_t productId,
                std::unique_ptr<platform::DeviceWatcher> inner)
            : owner_(owner), productId_(productId), inner_(std::move(inner)) {}
        ~Watcher() override { Stop(); }
        void Start(platform::DeviceWatcherHandlers handlers) override {
            {
                std::lock_guard lock(owner_.mutex_);
                if (owner_.failing_.contains(productId_)) {
                    throw std::system_error(EIO, std::generic_category(), "watcher start");
                }
            }
            inner_->Start(std::move(handlers));
            std::lock_guard lock(owner_.mutex_);
            ++owner_.running_[productId_];
            started_ = true;
        }
        void Stop() override {
            inner_->Stop();
            std::lock_guard lock(owner_.mutex_);
            if (std::exchange(started_, false)) {
                --owner_.running_[productId_];
            }
        }

    private:
        CountingBackend& owner_;
        const std::uint16_t productId_;
        std::unique_ptr<platform::DeviceWatcher> inner_;
        bool started_ = false;
    };

    std::shared_ptr<InMemoryDevices> devices_;
    std::mutex mutex_;
    std::map<std::uint16_t, int> running_;
    std::set<std::uint16_t> failing_;
};

// A core over an in-memory device table, on a tagged pool and a virtual clock for names.
// Observer "A" is registered first, after the meeting status handler.
struct Rig {
    explicit Rig(MeetingStatusHandlerFactory handler = {}, bool observe = true,
                 MossfeatherWindows::Services services = {}) {
        services.devices = std::make_shared<platform::DevicePlatform>(backend);
        services.scheduler = &pool;
        services.clock = &clock;
        services.vendorId = kVendor;
        services.meetingStatusHandler = std::move(handler);
        core = std::make_unique<MossfeatherWindows>(std::move(services));
        if (observe) {
            core->AddDeviceObserver(&observer);
        }
    }

    // Plugs a keyboard in: its serial port (serialId, on the emulator), then its HID
    // interface, both on the USB device usb.
    void Plug(const std::string& id, const kbemu::Emulator& emulator, std::string usb = "",
              std::string serialId = "", std::uint16_t productId = 1) {
        usb = usb.empty() ? "usb-" + id : usb;
        serialId = serialId.empty() ? id + "-tty" : serialId;
        devices->Add(
            InMemoryDevices::SerialPort(serialId, emulator.SlavePath(), kVendor, productId, usb));
        devices->Add(InMemoryDevices::Keyboard(id, kVendor, productId, usb, "Keyboard " + id));
    }
    std::vector<std::string> KeyboardNames() {
        std::vector<std::string> names;
        for (Keyboard* keyboard : core->GetKeyboards()) {
            names.push_back(keyboard->Name());
        }
        return names;
    }

    TaggedPool pool;
    platform::testing::VirtualClock clock;
    std::shared_ptr<InMemoryDevices> devices = std::make_shared<InMemoryDevices>();
    std::shared_ptr<CountingBackend> backend = std::make_shared<CountingBackend>(devices);
    Log log;
    PlainObserver observer{log, "A"};
    std::unique_ptr<MossfeatherWindows> core;
};

// Sets the handshake's bound for one test, so that only a cancellation ends a silent one.
class HandshakeBound {
public:
    explicit HandshakeBound(const char* milliseconds) { Set(milliseconds); }
    // Once the variable exists, setting it again only swaps its value: safe while the core
    // reads it on other threads.
    void Set(const char* milliseconds) {
        ::setenv("MOSSFEATHER_HANDSHAKE_TIMEOUT_MS", milliseconds, 1);
    }
    ~HandshakeBound() { ::unsetenv("MOSSFEATHER_HANDSHAKE_TIMEOUT_MS"); }
};
constexpr const char* kOneHour = "3600000";

}  // namespace

// --- watching ---

TEST(MossfeatherWindowsWatching, OneWatcherPerProductIdWhateverFailedBefore) {
    struct Case {
        const char* name;
        std::set<std::uint16_t> failFirst;  // product ids whose first start fails
    };
    for (const Case& c : {Case{"no failure", {}}, Case{"first fails", {1}},
                          Case{"second fails", {2}}, Case{"both fail", {1, 2}}}) {
        Rig rig;
        rig.backend->Fail(c.failFirst);
        if (c.failFirst.empty()) {
            rig.core->StartWatching();
        } else {
            EXPECT_THROW(rig.core->StartWatching(), std::system_error) << c.name;
        }
        rig.backend->Fail({});
        rig.core->StartWatching();
        rig.core->StartWatching();
        EXPECT_EQ(rig.backend->Running(1), 1) << c.name;
        EXPECT_EQ(rig.backend->Running(2), 1) << c.name;

        rig.core->StopWatching();
        EXPECT_EQ(rig.backend->Running(1) + rig.backend->Running(2), 0) << c.name;
    }
}

// --- connecting ---

TEST(MossfeatherWindowsConnect, PresentKeyboardConnectsAndObserversHearInRegistrationOrder) {
    kbemu::Emulator emulator(Layout(2));
    Rig rig;
    Log& log = rig.log;
    PlainObserver second(log, "B");
    rig.core->AddDeviceObserver(&second);
    rig.Plug("kb", emulator);

    rig.core->StartWatching();
    ASSERT_TRUE(log.WaitFor(2));
    EXPECT_EQ(log.Lines(), (Strings{"A connected Keyboard kb", "B connected Keyboard kb"}));
    const auto keyboards = rig.core->GetKeyboards();
    ASSERT_EQ(keyboards.size(), 1u);
    EXPECT_EQ(keyboards[0]->DeviceId(), "kb");
    EXPECT_EQ(keyboards[0]->Model(), 0);
    EXPECT_EQ(keyboards[0]->Layers().size(), 2u);

    // Watching again reports the keyboard as added again: it is not connected twice.
    rig.core->StopWatching();
    rig.core->StartWatching();
    rig.core.reset();
    EXPECT_EQ(CommandsWithCode(emulator, kbemu::kGetVersion), 1u);
    EXPECT_EQ(log.Lines().size(), 2u);
}

TEST(MossfeatherWindowsConnect, SecondAddedWhileConnectingIsIgnored) {
    kbemu::Emulator emulator(Layout(1));
    emulator.SetAnswerFault(kbemu::kGetVersion, kbemu::AnswerFault::Silence);
    Rig rig;
    Log& log = rig.log;
    rig.Plug("kb", emulator);
    rig.core->StartWatching();
    ASSERT_TRUE(emulator.WaitForCommand(kbemu::kGetVersion, kPatience));

    rig.core->StopWatching();
    rig.core->StartWatching();  // Added again while the handshake waits
    const uint8_t version[] = {1, 0, 0, 0};
    ASSERT_TRUE(emulator.SendFrame(kbemu::kVersionEvent, version));
    ASSERT_TRUE(log.WaitFor(1));
    EXPECT_EQ(rig.KeyboardNames(), (Strings{"Keyboard kb"}));
    rig.core.reset();                                // waits for every connection started
    EXPECT_EQ(rig.backend->enumerations.load(), 1);  // no second connection looked for a port
    EXPECT_EQ(CommandsWithCode(emulator, kbemu::kGetVersion), 1u);
    EXPECT_EQ(log.Lines(), (Strings{"A connected Keyboard kb"}));
}

TEST(MossfeatherWindowsConnect, NewerFirmwareIsReportedAndNotKept) {
    kbemu::Emulator emulator(Layout(1), 2);
    Rig rig;
    Log& log = rig.log;
    rig.core->StartWatching();
    rig.Plug("kb", emulator);

    ASSERT_TRUE(log.WaitFor(1));
    EXPECT_EQ(log.Lines(), (Strings{"A newer Keyboard kb"}));
    EXPECT_TRUE(rig.core->GetKeyboards().empty());
    EXPECT_TRUE(WaitUntil([&] { return PortFree(emulator.SlavePath()); }));
}

TEST(MossfeatherWindowsConnect, BusyFirstPortIsSkippedForTheSecond) {
    kbemu::Emulator busy(Layout(1));
    kbemu::Emulator free(Layout(2));
    auto held = platform::OpenSerialPort(busy.SlavePath());
    ASSERT_NE(held, nullptr);
    Rig rig;
    Log& log = rig.log;
    rig.core->StartWatching();
    // Two ports of the keyboard's own USB device, the busy one first.
    rig.devices->Add(InMemoryDevices::SerialPort("port-1", busy.SlavePath(), kVendor, 1, "usb"));
    rig.Plug("kb", free, "usb", "port-2");

    ASSERT_TRUE(log.WaitFor(1));
    const auto keyboards = rig.core->GetKeyboards();
    ASSERT_EQ(keyboards.size(), 1u);
    EXPECT_EQ(keyboards[0]->Layers().size(), 2u);
    EXPECT_TRUE(busy.Commands().empty());
}

// A replug faster than the old link's teardown finds the port still locked: it is tried
// again for a while, and given up with the error once that time has passed.
TEST(MossfeatherWindowsConnect, PortStillHeldWhenAddedIsTriedAgainForAWhile) {
    for (const bool released : {true, false}) {
        SCOPED_TRACE(released ? "let go after 100 ms" : "held for good");
        platform::testing::CapturingDebugSink debug;
        kbemu::Emulator emulator(Layout(2));
        auto held = platform::OpenSerialPort(emulator.SlavePath());
        ASSERT_NE(held, nullptr);
        Rig rig;
        rig.core->StartWatching();
        const int lookups = rig.backend->enumerations;
        rig.Plug("kb", emulator);
        if (released) {
            // Let go once the connection has looked for its port, well within the retries.
            ASSERT_TRUE(WaitUntil([&] { return rig.backend->enumerations > lookups; }));
            held.reset();
            ASSERT_TRUE(rig.log.WaitFor(1));
            EXPECT_EQ(rig.KeyboardNames(), (Strings{"Keyboard kb"}));
        } else {
            EXPECT_TRUE(WaitUntil([&] {
                return debug.Text().find("Could not get serial device") != std::string::npos;
            })) << debug.Text();
            EXPECT_TRUE(rig.core->GetKeyboards().empty());
            EXPECT_TRUE(emulator.Commands().empty());
        }
    }
}

TEST(MossfeatherWindowsConnect, TwoKeyboardsOfOneModelEachGetTheirOwnPort) {
    kbemu::Emulator emulatorA(Layout(2));
    kbemu::Emulator emulatorB(Layout(1));
    Rig rig;
    Log& log = rig.log;
    // B's port sorts first: taking ports in vendor-and-product order would swap them.
    rig.Plug("kb-a", emulatorA, "usb-a", "port-2");
    rig.Plug("kb-b", emulatorB, "usb-b", "port-1");
    rig.core->StartWatching();

    ASSERT_TRUE(log.WaitFor(2));
    std::map<std::string, size_t> layers;
    for (Keyboard* keyboard : rig.core->GetKeyboards()) {
        layers[keyboard->DeviceId()] = keyboard->Layers().size();
    }
    EXPECT_EQ(layers, (std::map<std::string, size_t>{{"kb-a", 2}, {"kb-b", 1}}));
}

TEST(MossfeatherWindowsConnect, PendingNameServesForLessThan120Seconds) {
    struct Case {
        platform::Duration age;
        const char* expected;
    };
    for (const Case& c : {Case{120s - 1ms, "Renamed"}, Case{120s, "Keyboard kb"}}) {
        kbemu::Emulator emulator(Layout(1));
        Rig rig;
        Log& log = rig.log;
        rig.core->StartWatching();
        rig.core->StorePendingKeyboardName("kb", "Renamed");
        rig.clock.Advance(c.age);
        rig.Plug("kb", emulator);
        ASSERT_TRUE(log.WaitFor(1));
        EXPECT_EQ(rig.KeyboardNames(), (Strings{c.expected}));
    }
}

TEST(PendingKeyboardNames, ExpiredEntryIsRemovedAtItsFirstLookup) {
    PendingKeyboardNames names;
    const platform::TimePoint start{};
    names.Store("kb", "Renamed", start);
    EXPECT_EQ(names.Lookup("kb", start + 119999ms), "Renamed");
    EXPECT_EQ(names.Lookup("kb", start + 119999ms), "Renamed");  // a young entry stays
    EXPECT_EQ(names.Lookup("kb", start + 120s), std::nullopt);
    EXPECT_EQ(names.Lookup("kb", start), std::nullopt);  // gone, not merely old
    EXPECT_EQ(names.Lookup("other", start), std::nullopt);
}

// --- observers ---

TEST(MossfeatherWindowsObservers, AddedTwiceRemovedOnceIsGoneAndUnknownRemovalChangesNothing) {
    kbemu::Emulator emulator(Layout(1));
    Rig rig({}, false);
    Log& log = rig.log;
    PlainObserver twice(log, "twice");
    PlainObserver kept(log, "kept");
    PlainObserver stranger(log, "stranger");
    rig.core->AddDeviceObserver(&twice);
    rig.core->AddDeviceObserver(&kept);
    rig.core->AddDeviceObserver(&twice);
    rig.core->RemoveDeviceObserver(&twice);
    rig.core->RemoveDeviceObserver(&stranger);
    rig.core->StartWatching();
    rig.Plug("kb", emulator);

    ASSERT_TRUE(log.WaitFor(1));
    rig.core.reset();
    EXPECT_EQ(log.Lines(), (Strings{"kept connected Keyboard kb"}));
}

namespace {

// Stands where the meeting status handler will: built by the core's factory, first
// observer, destroyed last. Records what it sees at its destruction.
struct FirstObserver final : Observer {
    explicit FirstObserver(MossfeatherWindows& core) : Observer(*log, "first"), core(core) {
        core.AddDeviceObserver(this);
    }
    ~FirstObserver() {
        keyboardsAtDestruction = core.GetKeyboards().size();
        portFreeAtDestruction = WaitUntil([] { return PortFree(*port); });
    }
    MossfeatherWindows& core;
    static inline Log* log = nullptr;
    static inline const std::string* port = nullptr;
    static inline size_t keyboardsAtDestruction = 99;
    static inline bool portFreeAtDestruction = false;
};

}  // namespace

TEST(MossfeatherWindowsShutdown, HandlerIsFirstObserverAndOutlivesTheKeyboards) {
    kbemu::Emulator emulator(Layout(1));
    Log log;
    FirstObserver::log = &log;
    FirstObserver::port = &emulator.SlavePath();
    Rig rig(MakeMeetingStatusHandlerFactory<FirstObserver>(), false);
    PlainObserver later(log, "later");
    rig.core->AddDeviceObserver(&later);
    rig.core->StartWatching();
    rig.Plug("kb", emulator);
    ASSERT_TRUE(log.WaitFor(2));

    rig.core.reset();
    EXPECT_EQ(log.Lines(), (Strings{"first connected Keyboard kb", "later connected Keyboard kb"}));
    EXPECT_EQ(FirstObserver::keyboardsAtDestruction, 0u);
    EXPECT_TRUE(FirstObserver::portFreeAtDestruction);
}

TEST(MossfeatherWindowsShutdown, CancelsAHandshakeInProgress) {
    HandshakeBound bound(kOneHour);
    kbemu::Emulator emulator(Layout(1));
    emulator.SetAnswerFault(kbemu::kGetConfig, kbemu::AnswerFault::Silence);
    Rig rig;
    rig.core->StartWatching();
    rig.Plug("kb", emulator);
    ASSERT_TRUE(emulator.WaitForCommand(kbemu::kGetConfig, kPatience));
    rig.core.reset();  // would wait for the bound if the handshake went on
    EXPECT_TRUE(WaitUntil([&] { return PortFree(emulator.SlavePath()); }));
    EXPECT_TRUE(rig.log.Lines().empty());
}

// --- removing ---

namespace {

// On disconnection: uses the keyboard and asks which keyboards are listed.
class UsingObserver final : public Observer {
public:
    UsingObserver(Log& log, MossfeatherWindows& core) : Observer(log, "user"), core_(core) {}
    void OnKeyboardDisconnected(Keyboard& keyboard) override {
        keyboard.SwitchLayer(1);  // accepted; whether it is written before the port closes is open
        log_.Add("leaving with " + std::to_string(keyboard.Layers().size()) + " layers, listed " +
                 std::to_string(core_.GetKeyboards().size()));
        Observer::OnKeyboardDisconnected(keyboard);
    }

private:
    MossfeatherWindows& core_;
};

}  // namespace

TEST(MossfeatherWindowsRemove, NotifiesWhileTheKeyboardIsUsableThenListsItNoMore) {
    kbemu::Emulator emulator(Layout(2));
    Rig rig({}, false);
    Log& log = rig.log;
    UsingObserver observer(log, *rig.core);
    rig.core->AddDeviceObserver(&observer);
    rig.core->StartWatching();
    rig.Plug("kb", emulator);
    ASSERT_TRUE(log.WaitFor(1));
    ASSERT_TRUE(emulator.WaitForCommand(kbemu::kConnect, kPatience));

    ASSERT_TRUE(rig.devices->Remove("kb"));
    EXPECT_EQ(log.Lines(), (Strings{"user connected Keyboard kb", "leaving with 2 layers, listed 0",
                                    "user disconnected Keyboard kb"}));
    EXPECT_TRUE(rig.core->GetKeyboards().empty());
    // A write still in flight holds the port until it ends.
    EXPECT_TRUE(WaitUntil([&] { return PortFree(emulator.SlavePath()); }));

    // A removal that matches no keyboard changes nothing.
    rig.devices->Remove("kb-tty");
    EXPECT_EQ(log.Lines().size(), 3u);
}

TEST(MossfeatherWindowsRemove, RemovalDuringTheHandshakeLeavesNothingAndARePlugConnects) {
    HandshakeBound bound(kOneHour);
    kbemu::Emulator emulator(Layout(1));
    Rig rig;
    Log& log = rig.log;
    rig.core->StartWatching();
    // Pulled out while the keyboard is being asked for its configuration.
    std::atomic<bool> pulling{false};
    std::atomic<bool> pulled{false};
    emulator.SetCommandListener([&](const kbemu::ReceivedCommand& command) {
        if (command.code == kbemu::kGetConfig && !pulling.exchange(true)) {
            rig.devices->Remove("kb");
            pulled = true;
        }
    });
    rig.Plug("kb", emulator);

    EXPECT_TRUE(WaitUntil([&] { return pulled && PortFree(emulator.SlavePath()); }));
    EXPECT_TRUE(rig.core->GetKeyboards().empty());
    EXPECT_EQ(CommandsWithCode(emulator, kbemu::kConnect), 0u);
    EXPECT_TRUE(log.Lines().empty());

    rig.Plug("kb", emulator);
    ASSERT_TRUE(log.WaitFor(1));
    EXPECT_EQ(log.Lines(), (Strings{"A connected Keyboard kb"}));
}

// --- threads ---

namespace {

// Inside OnKeyboardConnected, lets a writer queue up on the observer lock, then calls
// back into the core, as observers do.
class ReenteringObserver final : public Observer {
public:
    ReenteringObserver(Log& log, MossfeatherWindows& core)
        : Observer(log, "reenter"), core_(core) {}
    void OnKeyboardConnected(Keyboard& keyboard) override {
        PlainObserver* extra = &extra_;
        std::thread writer([this, extra] {
            writerWaiting_ = true;
            core_.AddDeviceObserver(extra);  // exclusive: waits for this notification
            writerDone_ = true;
        });
        while (!writerWaiting_) {
            std::this_thread::yield();
        }
        std::this_thread::sleep_for(20ms);  // let the writer queue up
        const size_t listed = core_.GetKeyboards().size();
        log_.Add("listed " + std::to_string(listed) + (writerDone_ ? " after" : " before") +
                 " the writer");
        writer_ = std::move(writer);
        Observer::OnKeyboardConnected(keyboard);
    }
    void Join() {
        if (writer_.joinable()) {
            writer_.join();
        }
    }

private:
    MossfeatherWindows& core_;
    PlainObserver extra_{log_, "extra"};
    std::atomic<bool> writerWaiting_{false};
    std::atomic<bool> writerDone_{false};
    std::thread writer_;
};

}  // namespace

TEST(MossfeatherWindowsConcurrency, ObserverReentersWhileAWriterWaits) {
    kbemu::Emulator emulator(Layout(1));
    Rig rig({}, false);
    Log& log = rig.log;
    ReenteringObserver observer(log, *rig.core);
    rig.core->AddDeviceObserver(&observer);
    rig.core->StartWatching();
    rig.Plug("kb", emulator);

    ASSERT_TRUE(log.WaitFor(2));
    observer.Join();
    EXPECT_EQ(log.Lines(),
              (Strings{"listed 1 before the writer", "reenter connected Keyboard kb"}));
}

TEST(MossfeatherWindowsConcurrency, RemovalRacingTheHandshakeLeavesNoGhost) {
    HandshakeBound bound(kOneHour);
    // Pulled out at each step of the handshake; after the Connect command the handshake's
    // end races the removal.
    for (const uint8_t step : {kbemu::kGetVersion, kbemu::kGetConfig, kbemu::kConnect}) {
        for (int round = 0; round < 4; ++round) {
            kbemu::Emulator emulator(Layout(1));
            Rig rig;
            rig.core->StartWatching();
            std::atomic<bool> pulling{false};
            std::atomic<bool> pulled{false};
            emulator.SetCommandListener([&](const kbemu::ReceivedCommand& command) {
                if (command.code == step && !pulling.exchange(true)) {
                    rig.devices->Remove("kb");
                    pulled = true;
                }
            });
            rig.Plug("kb", emulator);
            ASSERT_TRUE(WaitUntil([&] { return pulled.load(); }));
            ASSERT_TRUE(WaitUntil([&] { return PortFree(emulator.SlavePath()); }));
            emulator.SetCommandListener(nullptr);
            rig.core.reset();
            // A keyboard appended after its removal would be connected and never disconnected.
            const Strings lines = rig.log.Lines();
            if (!lines.empty()) {
                EXPECT_EQ(lines, (Strings{"A connected Keyboard kb", "A disconnected Keyboard kb"}))
                    << int(step) << " " << round;
            }
        }
    }
}

// --- the link ---

namespace {

// Two Custom layers; the key of block (column 2, row 1) answers a press with feedback.
nlohmann::json LayoutWithKey() {
    return testing::OneKeyLayout(0);
}

const std::vector<uint8_t> kFeedback = {5, 2, 1, 0, 0, 0, 232};  // SetLed, Momentary 232

std::vector<std::vector<uint8_t>> SetLedPayloads(const kbemu::Emulator& emulator, size_t from) {
    std::vector<std::vector<uint8_t>> payloads;
    const auto commands = emulator.Commands();
    for (size_t i = from; i < commands.size(); ++i) {
        if (commands[i].code == kbemu::kSetLed) {
            payloads.push_back(commands[i].payload);
        }
    }
    return payloads;
}

// Keeps the keyboard busy with LED commands until the core reports it disconnected.
void FloodUntilDisconnected(Rig& rig) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (rig.log.Lines().size() < 2 && std::chrono::steady_clock::now() < deadline) {
        {
            std::shared_lock lock(rig.core->observerLock);
            for (Keyboard* keyboard : rig.core->GetKeyboards()) {
                for (int i = 0; i < 64; ++i) {
                    keyboard->SetLed(2, 2, 1, 2, 3, std::make_unique<LedAnimationSteady>());
                }
            }
        }
        std::this_thread::sleep_for(1ms);
    }
}

// A core with writes that give up after 100 ms, connected to the emulator's keyboard, which
// then stops reading: LED commands pile up until the link is lost. connected runs once the
// keyboard is connected, before it stops reading.
std::unique_ptr<Rig> ConnectThenStopReading(kbemu::Emulator& emulator,
                                            const std::function<void(Rig&)>& connected = {}) {
    MossfeatherWindows::Services services;
    services.writeStallLimit = 100ms;
    auto rig = std::make_unique<Rig>(MeetingStatusHandlerFactory{}, true, std::move(services));
    rig->Plug("kb", emulator);
    rig->core->StartWatching();
    EXPECT_TRUE(rig->log.WaitFor(1));
    EXPECT_TRUE(emulator.WaitForCommand(kbemu::kConnect, kPatience));
    if (connected) {
        connected(*rig);
    }
    emulator.PauseReading();
    FloodUntilDisconnected(*rig);
    return rig;
}

}  // namespace

TEST(MossfeatherWindowsLinkConcurrency, KeyPressAndASplitFrameDuringTheHandOverArriveOnce) {
    kbemu::Emulator emulator(LayoutWithKey());
    const std::vector<uint8_t> switched = {kbemu::kLayerSwitchedEvent, 1, 0, 1};
    MossfeatherWindows::Services services;
    // The hand-over held open: the keyboard presses its key and starts a layer report.
    services.handOver = [&](const std::string&) {
        emulator.SendKeyDown(0, 2, 1);
        emulator.SendRaw(std::span(switched).first(2));
        std::this_thread::sleep_for(20ms);  // lets the read thread take the bytes
    };
    Rig rig({}, true, std::move(services));
    rig.Plug("kb", emulator);
    rig.core->StartWatching();
    ASSERT_TRUE(rig.log.WaitFor(1));

    emulator.SendRaw(std::span(switched).subspan(2));
    ASSERT_TRUE(emulator.SendKeyDown(0, 2, 1));
    ASSERT_TRUE(emulator.WaitForCommands(5, kPatience));  // the handshake's three, two LEDs
    EXPECT_TRUE(WaitUntil([&] {
        std::shared_lock lock(rig.core->observerLock);
        const auto keyboards = rig.core->GetKeyboards();
        return keyboards.size() == 1 && keyboards[0]->CurrentLayer() == 1;
    }));
    rig.core.reset();
    EXPECT_EQ(SetLedPayloads(emulator, 0),
              (std::vector<std::vector<uint8_t>>{kFeedback, kFeedback}));
}

// The keyboard stops reading: writes pile up until one is cut short. The link is given up,
// and the keyboard is connected again with a fresh handshake once it reads.
TEST(MossfeatherWindowsLinkConcurrency, KeyboardThatStopsReadingIsConnectedAgainInStep) {
    // It reads again at once (and still gets what was written before the cut), or only
    // once the old link's closing voided what it had not read. Either way the new link opens
    // only after the keyboard saw the old one close, as a USB device sees its host drop the
    // line: a frame cut short never runs into the next link's first one.
    for (const bool late : {false, true}) {
        SCOPED_TRACE(late ? "reads once the old link is closed" : "reads again at once");
        kbemu::Emulator emulator(LayoutWithKey());
        testing::Gate relink;
        size_t closings = 0;
        const auto stalled = ConnectThenStopReading(emulator, [&](Rig& connected) {
            closings = emulator.ClosingsSeen();
            connected.backend->holdEnumerations = &relink;
        });
        Rig& rig = *stalled;
        ASSERT_EQ(rig.log.Lines(),
                  (Strings{"A connected Keyboard kb", "A disconnected Keyboard kb"}));
        const size_t before = emulator.Commands().size();
        if (!late) {
            emulator.ResumeReading();
        }
        ASSERT_TRUE(WaitUntil([&] { return emulator.ClosingsSeen() > closings; }));
        rig.backend->holdEnumerations = nullptr;
        relink.Open();
        if (late) {
            emulator.ResumeReading();
        }
        ASSERT_TRUE(rig.log.WaitFor(3));
        EXPECT_EQ(rig.log.Lines().back(), "A connected Keyboard kb");
        ASSERT_TRUE(emulator.SendKeyDown(0, 2, 1));
        ASSERT_TRUE(WaitUntil([&] {
            const auto leds = SetLedPayloads(emulator, before);
            return !leds.empty() && leds.back() == kFeedback;
        }));
        rig.core.reset();

        // Whole frames written before the cut may still be read; the cut one is dropped with
        // the old link, and everything after it is read in step: the new handshake, then only
        // the feedback of the press (and maybe a heartbeat).
        const std::vector<uint8_t> flood = {1, 1, 1, 1, 2, 3};  // Steady at (1,1), colour 1,2,3
        const auto commands = emulator.Commands();
        size_t at = before;
        while (!late && at < commands.size() && commands[at].code == kbemu::kSetLed &&
               commands[at].payload == flood) {
            ++at;
        }
        std::vector<std::string> after;
        for (; at < commands.size(); ++at) {
            const auto& c = commands[at];
            if (c.code != kbemu::kHeartBeat) {
                after.push_back(kbemu::CommandName(c.code) +
                                (c.payload == kFeedback ? std::string(" feedback") : ""));
            }
        }
        EXPECT_EQ(after, (Strings{"GetVersion", "GetConfig", "Connect", "SetLed feedback"}));
    }
}

TEST(MossfeatherWindowsLinkConcurrency, KeyboardThatNeverReadsAgainIsGivenUpAfterBoundedTries) {
    platform::testing::CapturingDebugSink debug;
    kbemu::Emulator emulator(LayoutWithKey());
    // The first handshake is answered however busy the machine; the tries after the cut go
    // unanswered, and each ends soon.
    HandshakeBound bound(kOneHour);
    const auto stalled = ConnectThenStopReading(emulator, [&](Rig&) { bound.Set("200"); });
    Rig& rig = *stalled;
    EXPECT_TRUE(WaitUntil([&] {
        return debug.Text().find("Keyboard kb could not be connected again after 3 tries") !=
               std::string::npos;
    })) << debug.Text();
    rig.core.reset();
    EXPECT_EQ(rig.log.Lines(), (Strings{"A connected Keyboard kb", "A disconnected Keyboard kb"}));
}

}  // namespace mossfeather
