// The device manager: watching, connecting, observers, shutdown and removal.
#include <gtest/gtest.h>

#include "tests/core/MossfeatherWindowsRig.h"

namespace mossfeather {

using namespace windows_test;

// --- watching ---

TEST(MossfeatherWindowsWatching, OneWatcherPerProductIdWhateverFailedBefore) {
    // Each case names the product ids whose first watcher start throws std::system_error; Fail({})
    // at the next step clears them so later starts succeed.
    struct Case {
        const char* name;
        std::set<std::uint16_t> failFirst;  // product ids whose first start fails
    };
    // Every case builds a fresh Rig, so the backend's running counts start at zero each time.
    for (const Case& c : {Case{"no failure", {}}, Case{"first fails", {1}},
                          Case{"second fails", {2}}, Case{"both fail", {1, 2}}}) {
        Rig rig;
        rig.backend->Fail(c.failFirst);
        // With nothing failing the first start must succeed. Otherwise it must throw, and the
        // later checks show that the failed start left no watcher behind that a retry would
        // duplicate.
        if (c.failFirst.empty()) {
            rig.core->StartWatching();
        } else {
            EXPECT_THROW(rig.core->StartWatching(), std::system_error) << c.name;
        }
        rig.backend->Fail({});
        // The second of these two starts must change nothing, so each product id ends with exactly
        // one running watcher, whatever failed before.
        rig.core->StartWatching();
        rig.core->StartWatching();
        EXPECT_EQ(rig.backend->Running(1), 1) << c.name;
        EXPECT_EQ(rig.backend->Running(2), 1) << c.name;

        // CountingBackend::Watcher decrements only for a watcher whose Start got past the throw,
        // so the sum returns to zero only if every started watcher was stopped.
        rig.core->StopWatching();
        EXPECT_EQ(rig.backend->Running(1) + rig.backend->Running(2), 0) << c.name;
    }
}

// --- connecting ---

TEST(MossfeatherWindowsConnect, PresentKeyboardConnectsAndObserversHearInRegistrationOrder) {
    // Two layers in the emulator's layout; the Layers() check further down shows they came through
    // the handshake.
    kbemu::Emulator emulator(Layout(2));
    Rig rig;
    Log& log = rig.log;
    // B is registered after the rig's observer A, so the expected log puts A's line before B's for
    // the same connection.
    PlainObserver second(log, "B");
    rig.core->AddDeviceObserver(&second);
    rig.Plug("kb", emulator);

    rig.core->StartWatching();
    // One line per observer for the single connection.
    ASSERT_TRUE(log.WaitFor(2));
    EXPECT_EQ(log.Lines(), (Strings{"A connected Keyboard kb", "B connected Keyboard kb"}));
    const auto keyboards = rig.core->GetKeyboards();
    ASSERT_EQ(keyboards.size(), 1u);
    EXPECT_EQ(keyboards[0]->DeviceId(), "kb");
    EXPECT_EQ(keyboards[0]->Model(), 0);
    EXPECT_EQ(keyboards[0]->Layers().size(), 2u);

    // Watching again reports the keyboard as added again: it is not connected twice.
    rig.core->StopWatching();
    // Watching again reports the present keyboard again. Resetting the core waits for the work it
    // started, so the command count afterwards is final: one kGetVersion means one handshake.
    rig.core->StartWatching();
    rig.core.reset();
    EXPECT_EQ(CommandsWithCode(emulator, kbemu::kGetVersion), 1u);
    EXPECT_EQ(log.Lines().size(), 2u);
}

TEST(MossfeatherWindowsConnect, SecondAddedWhileConnectingIsIgnored) {
    kbemu::Emulator emulator(Layout(1));
    // Silence to kGetVersion holds the first connection in its handshake until the test answers by
    // hand.
    emulator.SetAnswerFault(kbemu::kGetVersion, kbemu::AnswerFault::Silence);
    Rig rig;
    Log& log = rig.log;
    rig.Plug("kb", emulator);
    rig.core->StartWatching();
    // Makes sure the connection is inside the handshake before the keyboard is reported again.
    ASSERT_TRUE(emulator.WaitForCommand(kbemu::kGetVersion, kPatience));

    rig.core->StopWatching();
    rig.core->StartWatching();  // Added again while the handshake waits
    const uint8_t version[] = {1, 0, 0, 0};
    // This frame answers the waiting handshake and lets the first connection finish.
    ASSERT_TRUE(emulator.SendFrame(kbemu::kVersionEvent, version));
    ASSERT_TRUE(log.WaitFor(1));
    EXPECT_EQ(rig.KeyboardNames(), (Strings{"Keyboard kb"}));
    rig.core.reset();                                // waits for every connection started
    EXPECT_EQ(rig.backend->enumerations.load(), 1);  // no second connection looked for a port
    EXPECT_EQ(CommandsWithCode(emulator, kbemu::kGetVersion), 1u);
    EXPECT_EQ(log.Lines(), (Strings{"A connected Keyboard kb"}));
}

TEST(MossfeatherWindowsConnect, NewerFirmwareIsReportedAndNotKept) {
    // The emulator built with the extra argument reports firmware that the core answers with a
    // "newer" notification instead of a connection.
    kbemu::Emulator emulator(Layout(1), 2);
    Rig rig;
    Log& log = rig.log;
    rig.core->StartWatching();
    rig.Plug("kb", emulator);

    ASSERT_TRUE(log.WaitFor(1));
    EXPECT_EQ(log.Lines(), (Strings{"A newer Keyboard kb"}));
    EXPECT_TRUE(rig.core->GetKeyboards().empty());
    // PortFree succeeds only once nobody holds the port, so this shows that the rejected
    // keyboard's port was closed again.
    EXPECT_TRUE(WaitUntil([&] { return PortFree(emulator.SlavePath()); }));
}

TEST(MossfeatherWindowsConnect, BusyFirstPortIsSkippedForTheSecond) {
    kbemu::Emulator busy(Layout(1));
    kbemu::Emulator free(Layout(2));
    // The test keeps the first emulator's port open, so the core's attempt to open it fails and it
    // has to move on to the second port.
    auto held = platform::OpenSerialPort(busy.SlavePath());
    ASSERT_NE(held, nullptr);
    Rig rig;
    Log& log = rig.log;
    rig.core->StartWatching();
    // Two ports of the keyboard's own USB device, the busy one first.
    rig.devices->Add(InMemoryDevices::SerialPort("port-1", busy.SlavePath(), kVendor, 1, "usb"));
    // port-2 joins the busy port-1 on the same USB device "usb".
    rig.Plug("kb", free, "usb", "port-2");

    ASSERT_TRUE(log.WaitFor(1));
    const auto keyboards = rig.core->GetKeyboards();
    ASSERT_EQ(keyboards.size(), 1u);
    EXPECT_EQ(keyboards[0]->Layers().size(), 2u);
    // No commands reached the busy emulator: nothing was ever sent over that port.
    EXPECT_TRUE(busy.Commands().empty());
}

// A replug faster than the old link's teardown finds the port still locked: it is tried
// again for a while, and given up with the error once that time has passed.
TEST(MossfeatherWindowsConnect, PortStillHeldWhenAddedIsTriedAgainForAWhile) {
    // One run lets go of the port during the retries; the other never lets go, so the core has to
    // give up.
    for (const bool released : {true, false}) {
        SCOPED_TRACE(released ? "let go after 100 ms" : "held for good");
        platform::testing::CapturingDebugSink debug;
        kbemu::Emulator emulator(Layout(2));
        auto held = platform::OpenSerialPort(emulator.SlavePath());
        ASSERT_NE(held, nullptr);
        Rig rig;
        rig.core->StartWatching();
        // A snapshot taken after StartWatching. The connection's own search for its port is one
        // enumeration, which lifts the count above this value.
        const int lookups = rig.backend->enumerations;
        rig.Plug("kb", emulator);
        if (released) {
            // Let go once the connection has looked for its port, well within the retries.
            ASSERT_TRUE(WaitUntil([&] { return rig.backend->enumerations > lookups; }));
            held.reset();
            ASSERT_TRUE(rig.log.WaitFor(1));
            EXPECT_EQ(rig.KeyboardNames(), (Strings{"Keyboard kb"}));
        } else {
            // On giving up, the core writes this text to the captured debug output. The wait lasts
            // at most kPatience, so the retries have to end before then.
            EXPECT_TRUE(WaitUntil([&] {
                return debug.Text().find("Could not get serial device") != std::string::npos;
            })) << debug.Text();
            EXPECT_TRUE(rig.core->GetKeyboards().empty());
            // With the port never opened, nothing was sent to the emulator.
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
    // Keyed by device id, so the check does not depend on the order in which GetKeyboards returns
    // the keyboards.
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
    // Boundary pair: 1 ms under 120 s the pending name is still used; at exactly 120 s it has
    // expired and the HID name "Keyboard kb" given by Plug is used.
    for (const Case& c : {Case{120s - 1ms, "Renamed"}, Case{120s, "Keyboard kb"}}) {
        kbemu::Emulator emulator(Layout(1));
        Rig rig;
        Log& log = rig.log;
        rig.core->StartWatching();
        rig.core->StorePendingKeyboardName("kb", "Renamed");
        // The rig gives the core this virtual clock, so the age passes without any real waiting.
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
    // A lookup of a young entry leaves it in place.
    EXPECT_EQ(names.Lookup("kb", start + 119999ms), "Renamed");  // a young entry stays
    // At exactly 120 s after storing, the entry counts as expired.
    EXPECT_EQ(names.Lookup("kb", start + 120s), std::nullopt);
    // At start the entry would be young again, so nothing being found shows that the lookup just
    // before erased it.
    EXPECT_EQ(names.Lookup("kb", start), std::nullopt);  // gone, not merely old
    EXPECT_EQ(names.Lookup("other", start), std::nullopt);
}

// --- observers ---

TEST(MossfeatherWindowsObservers, AddedTwiceRemovedOnceIsGoneAndUnknownRemovalChangesNothing) {
    kbemu::Emulator emulator(Layout(1));
    // observe=false leaves out observer A, so only this test's observers can write to the log.
    Rig rig({}, false);
    Log& log = rig.log;
    PlainObserver twice(log, "twice");
    PlainObserver kept(log, "kept");
    PlainObserver stranger(log, "stranger");
    rig.core->AddDeviceObserver(&twice);
    rig.core->AddDeviceObserver(&kept);
    // twice is added a second time; the single removal below must still take it out completely,
    // since the expected log has no line from it.
    rig.core->AddDeviceObserver(&twice);
    rig.core->RemoveDeviceObserver(&twice);
    // stranger was never added, so removing it must leave the list unchanged.
    rig.core->RemoveDeviceObserver(&stranger);
    rig.core->StartWatching();
    rig.Plug("kb", emulator);

    ASSERT_TRUE(log.WaitFor(1));
    // The core is destroyed before the log is checked, so any late notification would already be
    // in it.
    rig.core.reset();
    EXPECT_EQ(log.Lines(), (Strings{"kept connected Keyboard kb"}));
}

namespace {

// Stands where the meeting status handler will: built by the core's factory, first
// observer, destroyed last. Records what it sees at its destruction.
struct FirstObserver final : Observer {
    // Dereferences the static log, so a test must set FirstObserver::log before the factory builds
    // this object. The factory passes only the core, which is why the log and the port go through
    // statics.
    explicit FirstObserver(MossfeatherWindows& core) : Observer(*log, "first"), core(core) {
        core.AddDeviceObserver(this);
    }
    // Runs while the core is being destroyed; it records whether the keyboards were already gone
    // and their port already released.
    ~FirstObserver() {
        keyboardsAtDestruction = core.GetKeyboards().size();
        portFreeAtDestruction = WaitUntil([] { return PortFree(*port); });
    }
    MossfeatherWindows& core;
    static inline Log* log = nullptr;
    static inline const std::string* port = nullptr;
    // 99 is a sentinel: if the destructor never ran, the test's check for 0 fails.
    static inline size_t keyboardsAtDestruction = 99;
    static inline bool portFreeAtDestruction = false;
};

}  // namespace

TEST(MossfeatherWindowsShutdown, HandlerIsFirstObserverAndOutlivesTheKeyboards) {
    kbemu::Emulator emulator(Layout(1));
    Log log;
    FirstObserver::log = &log;
    FirstObserver::port = &emulator.SlavePath();
    // The factory builds FirstObserver, which registers itself as the first observer;
    // observe=false keeps observer A out.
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
    // With a one-hour bound, only cancellation by the core's destruction can end the silent
    // handshake within kPatience.
    HandshakeBound bound(kOneHour);
    kbemu::Emulator emulator(Layout(1));
    emulator.SetAnswerFault(kbemu::kGetConfig, kbemu::AnswerFault::Silence);
    Rig rig;
    rig.core->StartWatching();
    rig.Plug("kb", emulator);
    ASSERT_TRUE(emulator.WaitForCommand(kbemu::kGetConfig, kPatience));
    rig.core.reset();  // would wait for the bound if the handshake went on
    EXPECT_TRUE(WaitUntil([&] { return PortFree(emulator.SlavePath()); }));
    // No notification at all: the keyboard never counted as connected.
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
        // The count taken here shows whether the keyboard is still listed while observers hear of
        // its removal.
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
    // The removal comes only after the emulator has received kConnect.
    ASSERT_TRUE(emulator.WaitForCommand(kbemu::kConnect, kPatience));

    // The log is checked without waiting, so every disconnection notification has to be delivered
    // before Remove returns.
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
        // exchange lets only the first kGetConfig pull the device out; the replug's kGetConfig
        // passes through untouched.
        if (command.code == kbemu::kGetConfig && !pulling.exchange(true)) {
            rig.devices->Remove("kb");
            // Set after Remove returns, so the wait below covers the whole removal.
            pulled = true;
        }
    });
    rig.Plug("kb", emulator);

    // The aborted handshake has to release the port as well.
    EXPECT_TRUE(WaitUntil([&] { return pulled && PortFree(emulator.SlavePath()); }));
    EXPECT_TRUE(rig.core->GetKeyboards().empty());
    // No kConnect: the handshake was dropped before reaching that step.
    EXPECT_EQ(CommandsWithCode(emulator, kbemu::kConnect), 0u);
    EXPECT_TRUE(log.Lines().empty());

    // The same ids and emulator are plugged again; the listener stays installed but no longer
    // removes anything.
    rig.Plug("kb", emulator);
    ASSERT_TRUE(log.WaitFor(1));
    EXPECT_EQ(log.Lines(), (Strings{"A connected Keyboard kb"}));
}

}  // namespace mossfeather
