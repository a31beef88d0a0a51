// The device manager under observers that re-enter, removals that race the handshake, and
// keyboards that stall during the hand-over.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "tests/core/MossfeatherWindowsRig.h"
#include "tests/support/ChildProcess.h"

namespace mossfeather {

using namespace windows_test;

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
        return debug.Text().find("Keyboard kb could not be connected again after 5 tries") !=
               std::string::npos;
    })) << debug.Text();
    rig.core.reset();
    EXPECT_EQ(rig.log.Lines(), (Strings{"A connected Keyboard kb", "A disconnected Keyboard kb"}));
}

// The keyboard's line hangs up for good (the emulator's end of it is gone) while its device
// stays: the keyboard goes at once, the tries to open its port again find no such port (or
// another device's, as a pseudo-terminal's number is reused) and speak to none, and it comes
// back when its device does, on a new line.
TEST(MossfeatherWindowsLinkConcurrency, KeyboardWhoseLineHangsUpGoesAndComesBackOnANewLine) {
    platform::testing::CapturingDebugSink debug;
    HandshakeBound bound(kOneHour);  // answered handshakes are never cut short
    kbemu::Emulator emulator(LayoutWithKey());
    Rig rig;
    rig.Plug("kb", emulator);
    rig.core->StartWatching();
    ASSERT_TRUE(rig.log.WaitFor(1));

    emulator.HangUp();
    ASSERT_TRUE(rig.log.WaitFor(2));
    EXPECT_TRUE(rig.KeyboardNames().empty());
    EXPECT_NE(debug.Text().find("Keyboard kb hung up its line; connecting it again"),
              std::string::npos)
        << debug.Text();

    kbemu::Emulator restarted(LayoutWithKey());
    rig.devices->Remove("kb");
    rig.devices->Remove("kb-tty");
    rig.Plug("kb", restarted);
    ASSERT_TRUE(rig.log.WaitFor(3));
    EXPECT_TRUE(restarted.WaitForCommand(kbemu::kConnect, kPatience));
    rig.core.reset();
    EXPECT_EQ(rig.log.Lines(), (Strings{"A connected Keyboard kb", "A disconnected Keyboard kb",
                                        "A connected Keyboard kb"}));
}

namespace {

// A port name of its own that a test can point at another pseudo-terminal, as a device
// node's name passes to another device.
class PortName {
public:
    explicit PortName(const std::string& target) { PointAt(target); }
    ~PortName() { std::filesystem::remove(path_); }
    void PointAt(const std::string& target) {
        const std::string temporary = path_ + ".new";
        std::filesystem::remove(temporary);
        std::filesystem::create_symlink(target, temporary);
        std::filesystem::rename(temporary, path_);
    }
    const std::string& Path() const { return path_; }

private:
    testing::TempDir folder_;
    const std::string path_ = folder_.Path() + "/ttyKB0";
};

}  // namespace

// The machine resumes with the keyboard's USB power lost: its open line is hung up and no
// removal follows, and its port opens again. The keyboard comes back by itself, without its
// device being added again, and works.
TEST(MossfeatherWindowsLinkConcurrency, KeyboardWhoseLineDropsIsConnectedAgainWhileItsDeviceStays) {
    HandshakeBound bound(kOneHour);
    kbemu::Emulator emulator(LayoutWithKey());
    Rig rig;
    rig.Plug("kb", emulator);
    rig.core->StartWatching();
    ASSERT_TRUE(rig.log.WaitFor(1));
    const std::size_t before = emulator.Commands().size();

    ASSERT_TRUE(emulator.DropLine());
    ASSERT_TRUE(rig.log.WaitFor(3));
    EXPECT_EQ(rig.log.Lines(), (Strings{"A connected Keyboard kb", "A disconnected Keyboard kb",
                                        "A connected Keyboard kb"}));
    ASSERT_TRUE(emulator.SendKeyDown(0, 2, 1));
    EXPECT_TRUE(WaitUntil([&] {
        const auto leds = SetLedPayloads(emulator, before);
        return !leds.empty() && leds.back() == kFeedback;
    }));
}

// The keyboard's port name leads to another device when its line drops: that device is
// never spoken to, and the keyboard stays out until its device is added again.
TEST(MossfeatherWindowsLinkConcurrency, PortNameThatAnotherDeviceTookIsNotSpokenTo) {
    platform::testing::CapturingDebugSink debug;
    HandshakeBound bound(kOneHour);
    kbemu::Emulator emulator(LayoutWithKey());
    kbemu::Emulator other(LayoutWithKey());
    PortName port(emulator.SlavePath());
    Rig rig;
    rig.devices->Add(InMemoryDevices::SerialPort("kb-tty", port.Path(), kVendor, 1, "usb-kb"));
    rig.devices->Add(InMemoryDevices::Keyboard("kb", kVendor, 1, "usb-kb", "Keyboard kb"));
    rig.core->StartWatching();
    ASSERT_TRUE(rig.log.WaitFor(1));

    port.PointAt(other.SlavePath());
    ASSERT_TRUE(emulator.DropLine());
    const auto gaveUp = [&] {
        return debug.Text().find("Keyboard kb: its port is another device's now") !=
               std::string::npos;
    };
    // Either the try to connect it again gives up, or it speaks to the other device.
    ASSERT_TRUE(WaitUntil([&] { return gaveUp() || !other.Commands().empty(); })) << debug.Text();
    rig.core.reset();
    EXPECT_TRUE(gaveUp()) << debug.Text();
    EXPECT_TRUE(other.Commands().empty())
        << kbemu::CommandName(other.Commands().front().code) << " sent to the other device";
    EXPECT_EQ(rig.log.Lines(), (Strings{"A connected Keyboard kb", "A disconnected Keyboard kb"}));
}

// --- the first look ---

// A client's first listing, while the handshake of a keyboard present at the start is under
// way, waits for it; a listing after that first look does not wait, and neither does one
// when a handshake outlasts the bound.
TEST(MossfeatherWindowsFirstLookConcurrency,
     FirstListingWaitsForTheHandshakesUnderWayWithinItsBound) {
    HandshakeBound bound(kOneHour);
    for (const bool answered : {true, false}) {
        SCOPED_TRACE(answered ? "answered" : "never answered");
        kbemu::Emulator emulator(LayoutWithKey());
        testing::Gate config(kPatience);
        emulator.SetCommandListener([&](const kbemu::ReceivedCommand& command) {
            if (command.code == kbemu::kGetConfig) {
                config.Wait();
            }
        });
        MossfeatherWindows::Services services;
        services.firstLookBound = answered ? std::chrono::hours(1) : 300ms;
        Rig rig({}, true, std::move(services));
        rig.Plug("kb", emulator);
        EXPECT_TRUE(rig.KeyboardNames().empty());
        const auto started = std::chrono::steady_clock::now();
        rig.core->StartWatching();
        ASSERT_TRUE(config.WaitForWaiter());  // the handshake is held, waiting for an answer

        auto listing = std::async(std::launch::async, [&] {
            rig.core->WaitForFirstLook();
            return rig.KeyboardNames();
        });
        if (answered) {
            // It cannot list the keyboard before its answer: a listing done now is wrong.
            EXPECT_EQ(listing.wait_for(100ms), std::future_status::timeout);
            config.Open();
            ASSERT_EQ(listing.wait_for(kPatience), std::future_status::ready);
            EXPECT_EQ(listing.get(), Strings{"Keyboard kb"});
        } else {
            ASSERT_EQ(listing.wait_for(kPatience), std::future_status::ready);
            EXPECT_TRUE(listing.get().empty());
            EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
            config.Open();
            ASSERT_TRUE(rig.log.WaitFor(1));
        }
        // The first look is over: the next listing does not wait.
        auto later = std::async(std::launch::async, [&] { rig.core->WaitForFirstLook(); });
        EXPECT_EQ(later.wait_for(kPatience), std::future_status::ready);
        emulator.SetCommandListener(nullptr);
    }
}

}  // namespace mossfeather
