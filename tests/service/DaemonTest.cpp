/*
 * Tests the daemon's activation server, its per-client events, its handling of layer mismatches,
 * its firmware entry points and the process-exit statics. Each test builds a DaemonRig that
 * supplies the environment, emulated keyboards, a core with observers, a toaster and a firmware
 * recorder. Daemons are created from the rig's environment and observed through the handlers they
 * expose. Notifications reach them either through rig.core->NotifyObservers or through plugging
 * and unplugging keyboards. Keyboard events arrive on other threads, so many checks poll with
 * WaitUntil. The statics tests reset CoreApplication before and after they run, so that exit state
 * does not leak into other tests.
 */
#include "daemon/service/Daemon.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>

#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "daemon/service/CoreApplication.h"
#include "platform/testing/CapturingDebugSink.h"
#include "tests/service/DaemonRig.h"

namespace MossfeatherDaemon {
namespace {

using mossfeather::platform::testing::CapturingDebugSink;
using mossfeather::platform::testing::RecordingToaster;
using testing::DaemonRig;
using testing::kPatience;
using testing::WaitUntil;
using Strings = std::vector<std::string>;

// Collects lines from handlers that may run on rig threads, so both members take the lock.
class Log {
public:
    void Add(std::string line) {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
    }
    // Returns a copy taken under the lock, so a caller can compare it while handlers keep adding.
    Strings Lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    std::mutex mutex_;
    Strings lines_;
};

// --- activation ---

TEST(ActivationServer, OnlyTheExactClassIdGetsAFactory) {
    DaemonRig rig;
    GetActivationFactoryServer server(rig.Environment());
    // The class id has to match exactly. Both calls succeed and give distinct factory objects,
    // which are compared by pointer below.
    const auto first = server.GetActivationFactory(u"MossfeatherDaemon.Daemon");
    const auto second = server.GetActivationFactory(u"MossfeatherDaemon.Daemon");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);  // a new factory per request

    // The rejected ids are another letter case, a trailing space, the empty id, another class name
    // and an id with an escaped character. Each must throw hresult_error with
    // CLASS_E_CLASSNOTAVAILABLE_, carrying the UTF-8 form of the id as its message.
    for (const std::u16string id : {u"mossfeatherdaemon.daemon", u"MossfeatherDaemon.Daemon ", u"",
                                    u"MossfeatherDaemon.Keyboard", u"Mossfeather\u00e9"}) {
        const std::string text = Utf16ToUtf8(id);
        try {
            server.GetActivationFactory(id);
            // Reached only when the call returns instead of throwing.
            ADD_FAILURE() << "'" << text << "' activated";
        } catch (const hresult_error& e) {
            EXPECT_EQ(e.code(), CLASS_E_CLASSNOTAVAILABLE_) << text;
            EXPECT_EQ(e.message(), text);
        }
    }
}

TEST(ActivationServer, FailingWatchStartLeavesNoObserver) {
    DaemonRig rig;
    // The live-daemon count before activation. A failed activation must leave it unchanged, so no
    // half-built daemon survives.
    const int alive = Daemon::Alive();
    // Makes a watcher start fail, so that ActivateInstance throws std::system_error. The retry
    // below then succeeds.
    rig.devices->FailWatcherStarts(1);
    const auto factory = GetActivationFactoryServer(rig.Environment())
                             .GetActivationFactory(u"MossfeatherDaemon.Daemon");
    EXPECT_THROW(factory->ActivateInstance(), std::system_error);
    EXPECT_EQ(rig.ObserverCount(), 1);  // the meeting status handler's alone
    EXPECT_EQ(Daemon::Alive(), alive);
    // The failure must not touch the rig's auto-switch setting.
    EXPECT_TRUE(rig.autoSwitch);

    // A later activation starts what failed.
    kbemu::Emulator emulator(testing::LayoutWithLayers({0}));
    rig.Plug("kb", emulator);
    const auto daemon = factory->ActivateInstance();
    // A successful activation adds the daemon's observer next to the meeting status handler's
    // observer, and the daemon sees the keyboard plugged before it existed.
    EXPECT_EQ(rig.ObserverCount(), 2);
    EXPECT_NE(DaemonRig::WaitForKeyboard(*daemon, "kb"), nullptr);
}

// --- events ---

TEST(DaemonEvents, EachDaemonRaisesItsOwnKeyboardEvents) {
    DaemonRig rig;
    Log log;
    // Two daemons share one rig. Each logs under its own name and appends " ?" when the sender is
    // not itself, so a crossed event would show in the expected lines.
    std::vector<std::shared_ptr<Daemon>> daemons = {Daemon::Create(rig.Environment()),
                                                    Daemon::Create(rig.Environment())};
    for (std::size_t i = 0; i < daemons.size(); ++i) {
        IDaemon* self = daemons[i].get();
        const std::string name = i == 0 ? "A" : "B";
        daemons[i]->KeyboardConnected([=, &log](IDaemon& sender, const auto& keyboard) {
            log.Add(name + " connected " + Utf16ToUtf8(keyboard->Id()) + " layers " +
                    std::to_string(keyboard->Layers().size()) + (&sender == self ? "" : " ?"));
        });
        daemons[i]->KeyboardDisconnected([=, &log](IDaemon& sender, const auto& keyboard) {
            log.Add(name + " disconnected " + Utf16ToUtf8(keyboard->Id()) + " layers " +
                    std::to_string(keyboard->Layers().size()) + (&sender == self ? "" : " ?"));
        });
    }
    kbemu::Emulator emulator(testing::LayoutWithLayers({0, 2}));
    rig.Plug("kb", emulator);
    // One plug raises one connect on each daemon. That makes two lines, logged in creation order,
    // A before B.
    ASSERT_TRUE(WaitUntil([&] { return log.Lines().size() == 2; }));
    rig.Unplug("kb");
    ASSERT_TRUE(WaitUntil([&] { return log.Lines().size() == 4; }));
    // "layers 2" is the size of the layout {0, 2}.
    EXPECT_EQ(log.Lines(), (Strings{"A connected kb layers 2", "B connected kb layers 2",
                                    "A disconnected kb layers 2", "B disconnected kb layers 2"}));
}

TEST(DaemonEvents, StateEventsCarryTheCoresValueAndReservedNeverFires) {
    DaemonRig rig;
    Log log;
    const auto daemon = Daemon::Create(rig.Environment());
    daemon->KeyboardVersionNewer(
        [&](IDaemon&, const std::u16string& name) { log.Add("newer " + Utf16ToUtf8(name)); });
    daemon->IsFlashingChanged([&](IDaemon&, bool v) { log.Add("flashing " + std::to_string(v)); });
    daemon->ResetFirmwareStateChanged([&](IDaemon&, ResetFirmwareState v) {
        log.Add("reset " + std::to_string(static_cast<int>(v)));
    });
    daemon->RecoverDeviceStateChanged([&](IDaemon&, RecoverDeviceState v) {
        log.Add("recover " + std::to_string(static_cast<int>(v)));
    });
    daemon->FlashingStateChanged([&](IDaemon&, FlashingState v) {
        log.Add("state " + std::to_string(static_cast<int>(v)));
    });
    daemon->ReservedChanged([&](IDaemon&, bool) { log.Add("reserved"); });

    // NotifyObservers runs the lambda on each observer. The notifications take no state argument,
    // so each daemon reads the value it raises from the core, which is 0 in a fresh rig.
    rig.core->NotifyObservers([](mossfeather::DeviceChanged& o) {
        o.OnKeyboardVersionNewer("Gr\xC3\xBCn");
        o.OnIsFlashingChanged();
        o.OnResetFirmwareStateChanged();
        o.OnRecoverDeviceStateChanged();
        o.OnFlashingStateChanged();
        o.OnMeetingStarted(2);
        o.OnMeetingEnded(2);
    });
    // Seven notifications give five lines. The meeting start and end reach none of these handlers,
    // and ReservedChanged never fires.
    EXPECT_EQ(log.Lines(),
              (Strings{"newer Gr\xC3\xBCn", "flashing 0", "reset 0", "recover 0", "state 0"}));
}

TEST(DaemonEvents, HandlersOfGoneClientsAreDroppedOthersKept) {
    struct Case {
        const char* name;
        std::function<void()> fail;
        bool dropped;
    };
    // Handlers that throw hresult_error with one of the first three codes are removed. Any other
    // code, any other exception type and a thrown non-exception keep the handler. In every case
    // the handlers after it still run within that raise.
    const std::vector<Case> cases = {
        {"disconnected", [] { throw hresult_error(RPC_E_DISCONNECTED_, ""); }, true},
        {"server unavailable", [] { throw hresult_error(RPC_S_SERVER_UNAVAILABLE_, ""); }, true},
        {"script gone", [] { throw hresult_error(JSCRIPT_E_CANTEXECUTE_, ""); }, true},
        {"other code", [] { throw hresult_error(E_FAIL_, ""); }, false},
        {"other exception", [] { throw std::runtime_error("x"); }, false},
        {"not an exception", [] { throw 7; }, false},
    };
    for (const Case& c : cases) {
        EventHandlers<int> event;
        Strings calls;
        event.Add([&](int v) { calls.push_back("first " + std::to_string(v)); });
        event.Add([&](int v) {
            calls.push_back("failing " + std::to_string(v));
            c.fail();
        });
        event.Add([&](int v) {
            calls.push_back("last " + std::to_string(v));
            // Changing the list from inside a raise changes only later raises.
            if (v == 1) {
                // Added during the first raise, this handler misses that raise and runs in the
                // second.
                event.Add([&](int w) { calls.push_back("added " + std::to_string(w)); });
            }
        });
        event.Raise(1);
        event.Raise(2);
        // Raise 1 gives first, failing, last. Raise 2 gives first, failing only when the handler
        // was kept, last, then the handler added in raise 1.
        Strings expected = {"first 1", "failing 1", "last 1", "first 2"};
        if (!c.dropped) {
            expected.push_back("failing 2");
        }
        expected.insert(expected.end(), {"last 2", "added 2"});
        EXPECT_EQ(calls, expected) << c.name;
    }
}

TEST(DaemonEvents, ClientLeavingInsideANotificationIsRemovedAfterIt) {
    DaemonRig rig;
    Log log;
    const int alive = Daemon::Alive();
    std::shared_ptr<Daemon> leaving = Daemon::Create(rig.Environment());
    const auto staying = Daemon::Create(rig.Environment());
    leaving->KeyboardConnected([&](IDaemon&, const auto&) {
        log.Add("leaving");
        // The daemon must outlive its own notification. It is removed only afterwards, leaving one
        // extra live daemon and two observers: the meeting handler's and the staying daemon's.
        leaving.reset();  // the client's last reference goes inside the notification
    });
    staying->KeyboardConnected([&](IDaemon&, const auto&) { log.Add("staying"); });
    staying->IsFlashingChanged([&](IDaemon&, bool) { log.Add("staying flashing"); });

    kbemu::Emulator emulator(testing::LayoutWithLayers({0}));
    rig.Plug("kb", emulator);
    ASSERT_TRUE(WaitUntil([&] { return log.Lines().size() == 2; }));
    EXPECT_EQ(log.Lines(), (Strings{"leaving", "staying"}));
    EXPECT_EQ(Daemon::Alive(), alive + 1);
    EXPECT_EQ(rig.ObserverCount(), 2);
    // A later notification reaches only the daemon that stayed.
    rig.core->NotifyObservers([](mossfeather::DeviceChanged& o) { o.OnIsFlashingChanged(); });
    EXPECT_EQ(log.Lines().back(), "staying flashing");
}

// --- layer mismatch ---

TEST(DaemonLayerMismatch, ToastSwitchAndCountByAutoSwitchMeetingsAndLayer) {
    struct Case {
        bool autoSwitch;
        int meetings;
        bool layerPresent;
        const char* toast;  // "auto", "mismatch" or ""
        bool switched;
        bool counted;
    };
    // With auto-switch on, a toast shows for up to one running meeting app and none for two. The
    // switch happens only when the keyboard has the layer, and the meeting count is always logged.
    // With auto-switch off, the mismatch toast always shows, and there is never a switch or a
    // count.
    const std::vector<Case> cases = {
        {true, 0, true, "auto", true, true},        {true, 1, true, "auto", true, true},
        {true, 2, true, "", false, true},           {true, 0, false, "auto", false, true},
        {true, 1, false, "auto", false, true},      {true, 2, false, "", false, true},
        {false, 0, true, "mismatch", false, false}, {false, 1, true, "mismatch", false, false},
        {false, 2, true, "mismatch", false, false}, {false, 2, false, "mismatch", false, false},
    };
    // "with" has its first Zoom layer at index 2; "without" has none.
    kbemu::Emulator with(testing::LayoutWithLayers({0, 4, 2, 2}));
    kbemu::Emulator without(testing::LayoutWithLayers({0, 4}));
    DaemonRig rig;
    rig.Plug("with", with);
    rig.Plug("without", without);
    const auto daemon = Daemon::Create(rig.Environment());
    ASSERT_NE(DaemonRig::WaitForKeyboard(*daemon, "with"), nullptr);
    ASSERT_NE(DaemonRig::WaitForKeyboard(*daemon, "without"), nullptr);

    for (const Case& c : cases) {
        const std::string id = c.layerPresent ? "with" : "without";
        kbemu::Emulator& emulator = c.layerPresent ? with : without;
        SCOPED_TRACE(::testing::Message()
                     << "auto " << c.autoSwitch << ", " << c.meetings << " meetings, " << id);
        rig.autoSwitch = c.autoSwitch;
        // One meeting sets only the first detector, and two meetings set both.
        rig.detectors.zoomRunning = c.meetings >= 1;
        rig.detectors.teamsRunning = c.meetings >= 2;
        // Snapshots of the toast and command counts, so each case checks only what it added
        // itself.
        const std::size_t toasts = rig.toaster.Toasts().size();
        const std::size_t from = emulator.Commands().size();
        CapturingDebugSink debug;
        {
            std::shared_lock lock(rig.core->observerLock);  // as a notification holds it
            // Layer type 2 is passed. When the daemon switches "with", the payload is 2, the index
            // of its first layer of that type in {0, 4, 2, 2}.
            daemon->OnLayerMismatch(2, *rig.Native(id));
        }

        std::vector<RecordingToaster::Toast> expected;
        if (std::string(c.toast) == "auto") {
            expected.push_back({"Layer switched",
                                "Your meeting started: Zoom layer chosen on Keyboard " + id + "."});
        } else if (std::string(c.toast) == "mismatch") {
            expected.push_back(
                {"Layer does not match your meeting",
                 "Your meeting runs in Zoom, but Keyboard " + id + " shows another layer."});
        }
        const auto shown = rig.toaster.Toasts();
        EXPECT_EQ(std::vector<RecordingToaster::Toast>(shown.begin() + toasts, shown.end()),
                  expected);
        // The count is read from the captured debug text, as a "number of Meetings:" line followed
        // by the number.
        const std::string count = "number of Meetings:\n" + std::to_string(c.meetings) + "\n";
        EXPECT_EQ(debug.Text().find(count) != std::string::npos, c.counted) << debug.Text();

        // The keyboard's commands are sent in order: a switch comes before this probe.
        rig.control->SetLed(id, 0, 0, 1, 1, 1, 1, 0);
        ASSERT_TRUE(emulator.WaitForCommand(kbemu::kSetLed, kPatience, from));
        std::vector<Strings::value_type> switches;
        const auto commands = emulator.Commands();
        for (std::size_t i = from; i < commands.size(); ++i) {
            if (commands[i].code == kbemu::kSwitchLayer) {
                switches.push_back(std::to_string(commands[i].payload.at(0)));
            }
        }
        EXPECT_EQ(switches, c.switched ? Strings{"2"} : Strings{});
    }
}

// Only the first daemon's keyboard is awaited. One notification must produce one toast per daemon,
// two in all.
TEST(DaemonLayerMismatch, EveryDaemonShowsItsOwnToast) {
    kbemu::Emulator emulator(testing::LayoutWithLayers({0, 2}));
    DaemonRig rig;
    rig.Plug("kb", emulator);
    const auto first = Daemon::Create(rig.Environment());
    const auto second = Daemon::Create(rig.Environment());
    rig.autoSwitch = false;
    ASSERT_NE(DaemonRig::WaitForKeyboard(*first, "kb"), nullptr);
    rig.core->NotifyObservers(
        [&](mossfeather::DeviceChanged& o) { o.OnLayerMismatch(2, *rig.Native("kb")); });
    EXPECT_EQ(rig.toaster.Toasts().size(), 2u);
}

// --- firmware members ---

TEST(DaemonFirmware, UpdateDeviceFindsTheKeyboardByItsExactId) {
    kbemu::Emulator emulator(testing::LayoutWithLayers({0}));
    DaemonRig rig;
    rig.Plug("usb/Kb", emulator);
    const auto daemon = Daemon::Create(rig.Environment());
    ASSERT_NE(DaemonRig::WaitForKeyboard(*daemon, "usb/Kb"), nullptr);
    Strings states;
    daemon->FlashingStateChanged([&](IDaemon&, FlashingState state) {
        states.push_back(std::to_string(static_cast<int>(state)));
    });
    Strings resetStates;
    daemon->ResetFirmwareStateChanged([&](IDaemon&, ResetFirmwareState state) {
        resetStates.push_back(std::to_string(static_cast<int>(state)));
    });

    // Another case, more or less of it, nothing: no flow starts.
    for (const std::u16string id : {u"usb/kb", u"usb/Kb ", u"USB/KB", u"usb/K", u""}) {
        EXPECT_FALSE(daemon->UpdateDevice(id, u"{\"a\":1}")) << Utf16ToUtf8(id);
        EXPECT_FALSE(daemon->ResetFirmware(id, u"{}")) << Utf16ToUtf8(id);
    }
    EXPECT_EQ(states, Strings{});
    EXPECT_EQ(resetStates, Strings{});
    EXPECT_EQ(rig.firmware.Requests(), Strings{});

    // The matching keyboard reaches the flow, whose build fails here.
    EXPECT_FALSE(daemon->UpdateDevice(u"usb/Kb", u"{\"a\":1}"));
    // The matching id forwards the JSON text unchanged to the firmware recorder. The flashing
    // states pass through 1, 2 and 3, end at 0, and the call still returns false.
    EXPECT_EQ(rig.firmware.Requests(), Strings{"{\"a\":1}"});
    EXPECT_EQ(states, (Strings{"1", "2", "3", "0"}));
}

TEST(DaemonFirmware, TheKeyboardLookupWaitsWhileTheCoreChangesItsKeyboards) {
    kbemu::Emulator emulator(testing::LayoutWithLayers({0}));
    DaemonRig rig;
    rig.Plug("usb/Kb", emulator);
    const auto daemon = Daemon::Create(rig.Environment());
    ASSERT_NE(DaemonRig::WaitForKeyboard(*daemon, "usb/Kb"), nullptr);
    const std::function<bool()> requests[] = {
        [&] { return daemon->UpdateDevice(u"usb/Other", u"{}"); },
        [&] { return daemon->ResetFirmware(u"usb/Other", u"{}"); },
    };
    // An exclusive hold of observerLock must block both lookups. Each call is still pending after
    // 300 ms, then completes once the lock is released, returning false because no keyboard has
    // the id "usb/Other".
    for (const auto& request : requests) {
        // As an unplug does while it destroys a keyboard.
        std::unique_lock writer(rig.core->observerLock);
        // std::launch::async runs the call on its own thread, so this thread can keep the writer
        // lock while it waits.
        auto answer = std::async(std::launch::async, request);
        EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
        writer.unlock();
        EXPECT_FALSE(answer.get());
    }
}

// --- quit ---

TEST(DaemonStatics, QuitRaisesExitedOnEveryFactorysHandlersThenExits) {
    CoreApplication::Reset();
    Log log;
    // Exit runs this handler, so its "exit" line shows when the exit happened relative to the
    // Exited handlers.
    CoreApplication::SetExitHandler([&] { log.Add("exit"); });
    DaemonRig rig;
    GetActivationFactoryServer server(rig.Environment());
    const auto one = server.GetActivationFactory(u"MossfeatherDaemon.Daemon");
    const auto two = server.GetActivationFactory(u"MossfeatherDaemon.Daemon");
    // Handlers are added on two different factories. A Quit on either factory raises all of them
    // and then exits.
    const EventToken a = one->Exited([&] { log.Add("a"); });
    const EventToken b = two->Exited([&] { log.Add("b"); });
    // This handler throws the disconnected code. It is dropped, and the exit still follows.
    const EventToken gone = two->Exited([] { throw hresult_error(RPC_E_DISCONNECTED_, ""); });

    two->Quit();  // no Daemon lives
    EXPECT_EQ(log.Lines(), (Strings{"a", "b", "exit"}));
    // Tokens are shared across factories, so a token can be removed through either factory. After
    // "a" goes, the next Quit logs only "b" and the exit.
    one->Exited(a);
    two->Quit();
    EXPECT_EQ(log.Lines(), (Strings{"a", "b", "exit", "b", "exit"}));
    one->Exited(b);
    one->Exited(gone);
    // Clears the exit state and handler, so later tests start fresh.
    CoreApplication::Reset();
}

TEST(DaemonStatics, ExitBeforeAHandlerIsKept) {
    CoreApplication::Reset();
    // An Exit with no handler set is remembered as a request.
    CoreApplication::Exit();
    EXPECT_TRUE(CoreApplication::ExitRequested());
    int runs = 0;
    // Setting a handler while an exit is pending runs the handler at once. A second handler does
    // not run it again, and a later Exit runs the current handler.
    CoreApplication::SetExitHandler([&] { ++runs; });
    EXPECT_EQ(runs, 1);
    CoreApplication::SetExitHandler([&] { ++runs; });
    EXPECT_EQ(runs, 1);  // once only
    CoreApplication::Exit();
    EXPECT_EQ(runs, 2);
    CoreApplication::Reset();
}

}  // namespace
}  // namespace MossfeatherDaemon
