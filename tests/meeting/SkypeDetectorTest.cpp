#include "daemon/meeting/SkypeDetector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <thread>

#include "daemon/meeting/WindowOpenHandler.h"
#include "platform/Debug.h"
#include "platform/InMemoryDesktop.h"
#include "platform/ThreadPool.h"
#include "platform/testing/ManualScheduler.h"
#include "platform/testing/ScriptedProcessTable.h"
#include "tests/meeting/DetectorFixtures.h"
#include "tests/support/SkypeDesktop.h"

using namespace std::chrono_literals;
using namespace mossfeather;
using namespace mossfeather::platform;
using mossfeather::platform::testing::ManualScheduler;
using mossfeather::platform::testing::ScriptedProcessTable;
using mossfeather::platform::testing::VirtualSleeper;
using mossfeather::testing::Concat;
using mossfeather::testing::FastScheduler;
using mossfeather::testing::FastSleeper;
using mossfeather::testing::RecordingStatusObserver;
using mossfeather::testing::SkypeDesktop;
using mossfeather::testing::SkypeKeyboard;
using Lines = std::vector<std::string>;

namespace {

// Keeps each debug trace as one line, so that a trace can be counted exactly.
class TraceLog final : public DebugSink {
public:
    TraceLog() : previous_(SetDebugSink(this)) {}
    ~TraceLog() override { SetDebugSink(previous_); }
    void Write(std::string_view text) override {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(text);
    }
    long Count(std::string_view trace) const {
        std::lock_guard lock(mutex_);
        return std::count(lines_.begin(), lines_.end(), trace);
    }

private:
    DebugSink* previous_;
    mutable std::mutex mutex_;
    Lines lines_;
};

// Input that runs a test's action once, just before the first keys go out.
class InterruptedInput final : public Input {
public:
    explicit InterruptedInput(Input& input) : input_(input) {}
    std::function<void()> beforeKeys;

    std::size_t Send(std::span<const KeyStroke> strokes) override {
        if (auto action = std::exchange(beforeKeys, nullptr)) {
            action();
        }
        return input_.Send(strokes);
    }
    bool PostKeyMessage(WindowHandle w, KeyMessage m, std::uint16_t vk, std::uint32_t l) override {
        return input_.PostKeyMessage(w, m, vk, l);
    }
    std::uint32_t KeyboardLayout() override { return input_.KeyboardLayout(); }
    void Pause(Duration d) override { input_.Pause(d); }

private:
    Input& input_;
};

struct SkypeLayer final : KeyboardLayerSource {
    std::vector<std::vector<int32_t>> ConnectedLayerTypes() override { return {{6}}; }
};

const Lines kNudgeWithPause = {
    "send vk5B+ vk26+ vk26- vk5B-",
    "pause 100ms",
    "send vk5B+ vk28+ vk28- vk5B-",
};
const Lines kCallFound = {"started 6", "audio 1", "video 1"};
const Lines kCallEnded = {"ended 6", "ended 6"};

// Skype on a desktop in virtual time, with a started detector and its observer.
struct SkypeCall {
    TraceLog traces;
    InMemoryDesktop desktop;
    ScriptedProcessTable processes;
    ManualScheduler scheduler;
    VirtualSleeper sleeper{scheduler};
    InputJournal journal;
    RecordingInput recording{journal, sleeper};
    DesktopWindowControl windows{desktop, journal};
    SkypeDesktop skype{desktop, processes};
    SkypeKeyboard keyboard{skype, recording, windows};
    InterruptedInput input{keyboard};
    DetectorContext context{DetectorPlatform{.automation = &desktop,
                                             .processes = &processes,
                                             .sleeper = &sleeper,
                                             .scheduler = &scheduler,
                                             .input = &input,
                                             .windows = &windows}};
    std::unique_ptr<SkypeDetector> detector = std::make_unique<SkypeDetector>(context);
    RecordingStatusObserver seen;

    SkypeCall() {
        detector->AddObserver(&seen);
        detector->Start();
    }
    Lines Reports() {
        auto reports = seen.Reports();
        seen.Clear();
        return reports;
    }
    // The user brings a window to the front (as a click would; not journalled).
    void UserFronts(WindowHandle window) {
        windows.SetForegroundWindow(window);
        journal.Clear();
    }
    // Skype runs, in front, a call whose controls are drawn, and the detector has found it.
    void FoundCall() {
        skype.Launch();
        UserFronts(SkypeDesktop::kWindow);
        skype.StartCall({.controlsShown = true});
        detector->OnProcessStarted();
        ASSERT_EQ(Reports(), kCallFound);
        journal.Clear();
    }
    NodeRef NodeOf(const SharedElement& element) { return InMemoryDesktop::NodeOf(element.Get()); }
};

TEST(SkypeDetector, PlaysACallFromTheWindowOpeningToItsEnd) {
    SkypeCall s;
    s.desktop.SetEventExecutor(&s.scheduler);  // events arrive on their own, as on a desktop
    SkypeLayer layers;
    WindowOpenHandler watch(s.context, layers);
    s.scheduler.RunAfter(10s, [&] { s.skype.StartCall(); });  // controls not drawn yet

    s.skype.Launch();
    s.UserFronts(SkypeDesktop::kWindow);
    s.scheduler.RunPending();  // the window-opened event wakes the search

    EXPECT_EQ(s.traces.Count("find"), 3);  // contact list at 0, 4 and 8 s; the call at 12 s
    EXPECT_EQ(s.journal.Lines(), kNudgeWithPause);  // the nudge drew the call's controls
    EXPECT_EQ(s.Reports(), kCallFound);
    EXPECT_TRUE(SkypeDetector::IsRunning(s.context));
    EXPECT_EQ(s.NodeOf(s.context.skypeVideoButton), s.skype.CameraButton());
    EXPECT_EQ(s.NodeOf(s.context.skypeConversationButton), s.skype.ConversationButton());
    EXPECT_EQ(s.NodeOf(s.context.skypeRecordingButton), s.skype.RecordingButton());

    const std::function<void()> user[] = {
        [&] { s.skype.Mute(true); },       [&] { s.skype.Camera(false); },
        [&] { s.skype.Share(true); },      [&] { s.skype.RaiseHand(true); },
        [&] { s.skype.RaiseHand(false); }, [&] { s.skype.Share(false); },
        [&] { s.skype.Mute(false); },      [&] { s.skype.Camera(true); },
    };
    for (const auto& act : user) {
        act();
        s.scheduler.AdvanceBy(2s);
    }
    EXPECT_EQ(s.Reports(), (Lines{"audio 0", "video 0", "share 0", "hand 1", "hand 0", "share 1",
                                  "audio 1", "video 1"}));

    s.skype.EndCall();
    s.scheduler.AdvanceBy(2s);
    EXPECT_EQ(s.Reports(), kCallEnded);
    EXPECT_FALSE(SkypeDetector::IsRunning(s.context));
    // The window watch's own: opened, content changed, retitled.
    EXPECT_EQ(s.desktop.RegistrationCount(), 3u);
}

constexpr WindowHandle kEditor = 0x900;

TEST(SkypeDetector, NudgesOnlyAWindowInFrontAndTracesKeysThatDoNotGoOut) {
    struct Case {
        const char* name;
        WindowHandle front;
        bool sendFails;
        Lines journal;
        const char* trace;
        bool found;
    };
    const Case cases[] = {
        {"Skype in front", SkypeDesktop::kWindow, false, kNudgeWithPause, "running detection loop",
         true},
        // Neither brought forward nor sent keys: the user's window keeps the focus.
        {"another window in front", kEditor, false, {}, "Skype window is not in front", false},
        {"send fails", SkypeDesktop::kWindow, true, {"pause 100ms"}, "SendInput failed", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SkypeCall s;
        s.recording.SetSendFails(c.sendFails);
        s.desktop.OpenWindow(s.desktop.Root(), {.name = "Notes - Editor", .window = kEditor});
        s.skype.Launch();
        s.UserFronts(c.front);
        s.skype.StartCall();
        s.scheduler.RunAfter(1s, [&] { s.skype.Quit(); });
        s.detector->OnProcessStarted();

        EXPECT_EQ(s.journal.Lines(), c.journal);
        EXPECT_GE(s.traces.Count(c.trace), 1);
        const auto reports = s.Reports();
        EXPECT_EQ(!reports.empty() && reports.front() == "started 6", c.found);
        EXPECT_EQ(s.traces.Count("no audio"), c.found ? 0 : 1);  // controls never drawn
        EXPECT_EQ(s.windows.GetForegroundWindow(), c.front);
    }
}

// While the user works in another window, neither the monitor (whose call lost its
// controls) nor the searches every 4 s after the call take the focus or send keys; once
// the user brings Skype forward, the next search nudges it and finds the call.
TEST(SkypeDetector, BackgroundSearchesNeverBringSkypeForward) {
    SkypeCall s;
    s.FoundCall();
    s.desktop.OpenWindow(s.desktop.Root(), {.name = "Notes - Editor", .window = kEditor});
    s.UserFronts(kEditor);
    s.skype.HideControls();
    s.scheduler.AdvanceBy(3s);
    EXPECT_EQ(s.Reports(), kCallEnded);  // not nudged, the controls stay hidden

    s.scheduler.AdvanceBy(40s);
    EXPECT_GE(s.traces.Count("Skype window is not in front"), 10);
    EXPECT_EQ(s.journal.Lines(), Lines{});
    EXPECT_EQ(s.windows.GetForegroundWindow(), kEditor);
    EXPECT_TRUE(s.Reports().empty());

    s.UserFronts(SkypeDesktop::kWindow);
    s.scheduler.AdvanceBy(4s);
    EXPECT_EQ(s.journal.Lines(), kNudgeWithPause);
    EXPECT_EQ(s.Reports(), kCallFound);
}

TEST(SkypeDetector, SearchesEveryFourSecondsWhileSkypeShowsItsContactsAndStopsWhenItQuits) {
    SkypeCall s;
    s.skype.Launch();
    s.scheduler.RunAfter(41s, [&] { s.skype.Quit(); });
    s.detector->OnProcessStarted();

    EXPECT_EQ(s.traces.Count("find"), 11);  // 0, 4, ... 40 s
    EXPECT_EQ(s.sleeper.Slept(), 44s);
    EXPECT_TRUE(s.journal.Lines().empty());  // the contact list is never nudged
    EXPECT_TRUE(s.Reports().empty());
}

TEST(SkypeDetector, EachButtonKeepsOneRegistrationOverManyPasses) {
    SkypeCall s;
    s.FoundCall();
    EXPECT_EQ(s.desktop.RegistrationCount(), 4u);

    s.scheduler.AdvanceBy(60s);
    EXPECT_GE(s.traces.Count("skype searching"), 45);
    EXPECT_EQ(s.desktop.RegistrationCount(), 4u);
    // Each pass points the window at Skype's, then at the call view.
    std::set<WindowHandle> windows;
    for (int step = 0; step < 30; ++step) {
        s.scheduler.AdvanceBy(100ms);
        windows.insert(s.context.skypeWindow.load());
    }
    EXPECT_EQ(windows, (std::set<WindowHandle>{SkypeDesktop::kWindow, SkypeDesktop::kCallView}));

    s.skype.Mute(true);
    EXPECT_EQ(s.Reports(), Lines{"audio 0"});
}

// With "Call layout" anywhere on the desktop the call shows in Skype's main window: the
// monitor keeps pointing the key actions there, never at the call view.
TEST(SkypeDetector, CallLayoutKeepsTheKeysOnTheMainWindow) {
    SkypeCall s;
    s.FoundCall();
    s.desktop.Add(s.skype.Window(), {.name = "Call layout"});
    std::set<WindowHandle> windows;
    for (int step = 0; step < 60; ++step) {
        s.scheduler.AdvanceBy(100ms);
        windows.insert(s.context.skypeWindow.load());
    }
    EXPECT_EQ(windows, std::set<WindowHandle>{SkypeDesktop::kWindow});
    EXPECT_TRUE(SkypeDetector::IsRunning(s.context));
    EXPECT_TRUE(s.Reports().empty());
}

// Controls gone and Skype showing a group conversation or a profile: the call is over,
// without the nudge that would have drawn its controls again. (The search that follows
// leaves a profile alone, but nudges a group conversation and so finds the call again.)
TEST(SkypeDetector, GroupSettingsOrProfileEndTheCall) {
    struct Case {
        const char* view;
        Lines reports;
        Lines journal;
    };
    const Case cases[] = {
        {"Manage group settings", Concat({kCallEnded, kCallFound}), kNudgeWithPause},
        {"Share profile", kCallEnded, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.view);
        SkypeCall s;
        s.FoundCall();
        s.skype.HideControls();
        s.desktop.Add(s.skype.Window(), {.name = c.view});
        s.scheduler.AdvanceBy(3s);
        EXPECT_EQ(s.Reports(), c.reports);
        EXPECT_EQ(s.journal.Lines(), c.journal);
    }
}

TEST(SkypeDetector, FindsTheNextCallAfterOneEnds) {
    SkypeCall s;
    s.FoundCall();
    s.skype.EndCall();
    s.scheduler.AdvanceBy(2s);
    EXPECT_EQ(s.Reports(), kCallEnded);
    EXPECT_EQ(s.desktop.RegistrationCount(), 0u);

    s.scheduler.AdvanceBy(20s);
    EXPECT_GE(s.traces.Count("find"), 5);  // searching on the contact list
    s.skype.StartCall();                   // controls drawn only after a nudge
    s.scheduler.AdvanceBy(4s);
    EXPECT_EQ(s.Reports(), kCallFound);
    EXPECT_EQ(s.journal.Lines(), kNudgeWithPause);

    s.skype.Mute(true);
    EXPECT_EQ(s.Reports(), Lines{"audio 0"});
}

TEST(SkypeDetector, KeepsTheCallWhenItsControlsComeBackAfterANudge) {
    SkypeCall s;
    s.FoundCall();
    s.skype.HideControls();
    s.scheduler.AdvanceBy(5s);

    EXPECT_EQ(s.journal.Lines(), (Lines{"send vk5B+ vk26+ vk26- vk5B-",
                                        "send vk5B+ vk28+ vk28- vk5B-"}));  // back to back
    EXPECT_TRUE(s.Reports().empty());
    s.skype.Mute(true);  // the redrawn microphone is watched again
    EXPECT_EQ(s.Reports(), Lines{"audio 0"});
}

TEST(SkypeDetector, ASearchThatLosesTheClaimLeavesTheWinnersHandlersRemovable) {
    SkypeCall s;
    s.skype.Launch();
    s.skype.StartCall({.controlsShown = true});
    // A second search runs to the end while the first one nudges the window.
    s.input.beforeKeys = [&] { s.detector->OnProcessStarted(); };
    s.detector->OnProcessStarted();

    EXPECT_EQ(s.Reports(), kCallFound);
    EXPECT_EQ(s.desktop.RegistrationCount(), 4u);
    s.skype.EndCall();
    s.scheduler.AdvanceBy(2s);
    EXPECT_EQ(s.Reports(), kCallEnded);
    EXPECT_EQ(s.desktop.RegistrationCount(), 0u);
}

// A Stop and a Start that fall between a search finding the call and taking it up: that
// very search takes it up whole (monitor, start report), and the next Stop lets it go.
TEST(SkypeDetector, StopAndStartWhileASearchTakesUpTheCallLeaveItWhollyWatched) {
    SkypeCall s;
    s.skype.Launch();
    s.skype.StartCall({.controlsShown = true});
    bool once = true;
    Lines afterTakeUp;
    std::size_t registrations = 0;
    s.detector->SetCallFoundHook([&] {
        if (std::exchange(once, false)) {
            s.detector->Stop();
            s.detector->Start();
            // Seen during the search loop's first pause, before any later search.
            s.scheduler.RunAfter(1s, [&] {
                afterTakeUp = s.Reports();
                registrations = s.desktop.RegistrationCount();
            });
        }
    });
    s.detector->OnProcessStarted();

    EXPECT_EQ(afterTakeUp, (Lines{"ended 6", "started 6", "audio 1", "video 1"}));
    EXPECT_EQ(registrations, 4u);
    EXPECT_TRUE(SkypeDetector::IsRunning(s.context));
    EXPECT_EQ(s.traces.Count("registering handlers"), 1);  // one search took it up
    s.skype.Mute(true);
    EXPECT_EQ(s.Reports(), Lines{"audio 0"});

    s.detector->Stop();
    EXPECT_EQ(s.Reports(), Lines{"ended 6"});
    EXPECT_EQ(s.desktop.RegistrationCount(), 0u);
    EXPECT_FALSE(SkypeDetector::IsRunning(s.context));
    EXPECT_EQ(s.scheduler.Queued(), 0u);
}

TEST(SkypeDetector, AFailedRegistrationLetsTheCallGoSoALaterSearchTakesItUp) {
    SkypeCall s;
    s.skype.Launch();
    s.skype.StartCall({.controlsShown = true});
    s.desktop.SetFaults(s.skype.CameraButton(), {.registration = true});
    s.scheduler.RunAfter(5s, [&] { s.desktop.SetFaults(s.skype.CameraButton(), {}); });
    s.detector->OnProcessStarted();

    EXPECT_EQ(s.traces.Count("registering handlers"), 3);  // 0 and 4 s failed, 8 s took it
    EXPECT_EQ(s.Reports(), kCallFound);
    EXPECT_EQ(s.desktop.RegistrationCount(), 4u);  // none left over from the failures
}

TEST(SkypeDetector, AMonitorThatCannotSearchEndsTheCallAndSearchesOn) {
    SkypeCall s;
    s.FoundCall();
    s.desktop.SetFaults(DesktopFaults{.conditions = true});
    s.scheduler.AdvanceBy(2s);
    EXPECT_EQ(s.Reports(), Lines{"ended 6"});
    EXPECT_FALSE(SkypeDetector::IsRunning(s.context));
    EXPECT_EQ(s.desktop.RegistrationCount(), 0u);

    s.desktop.SetFaults(DesktopFaults{});
    s.scheduler.AdvanceBy(5s);
    EXPECT_EQ(s.Reports(), kCallFound);
}

TEST(SkypeDetector, StopEndsTheCallOnceAndAStartWithinOneIntervalLeavesOneMonitor) {
    SkypeCall s;
    s.FoundCall();
    s.scheduler.AdvanceBy(3s);
    s.detector->Stop();
    EXPECT_EQ(s.Reports(), Lines{"ended 6"});
    EXPECT_EQ(s.desktop.RegistrationCount(), 0u);
    EXPECT_EQ(s.scheduler.Queued(), 0u);
    EXPECT_EQ(s.context.skypeWindow.load(), 0u);
    // The key actions' buttons keep their last elements.
    EXPECT_EQ(s.NodeOf(s.context.skypeVideoButton), s.skype.CameraButton());
    EXPECT_EQ(s.NodeOf(s.context.skypeConversationButton), s.skype.ConversationButton());

    s.detector->Start();
    s.detector->OnProcessStarted();
    EXPECT_EQ(s.Reports(), kCallFound);
    s.skype.EndCall();
    s.scheduler.AdvanceBy(3s);
    EXPECT_EQ(s.Reports(), kCallEnded);  // a second monitor would end it twice more
}

TEST(SkypeDetector, DestroyedDetectorLeavesNothingScheduledOrRegistered) {
    SkypeCall s;
    s.FoundCall();
    s.scheduler.AdvanceBy(2s);
    s.detector.reset();
    EXPECT_EQ(s.scheduler.Queued(), 0u);
    EXPECT_EQ(s.desktop.RegistrationCount(), 0u);
    s.skype.Mute(true);
    s.scheduler.AdvanceBy(10s);  // ASan reports a pass that outlives the detector
    EXPECT_TRUE(s.Reports().empty());
}

// --- Real threads ---

struct ThreadedSkype {
    TraceLog traces;  // keeps the traces of many passes off the test output
    InMemoryDesktop desktop;
    ScriptedProcessTable processes;
    ThreadPool pool{4};
    FastScheduler scheduler{pool};
    FastSleeper sleeper;
    InputJournal journal;
    RecordingInput recording{journal, sleeper};
    DesktopWindowControl windows{desktop, journal};
    SkypeDesktop skype{desktop, processes};
    SkypeKeyboard keyboard{skype, recording, windows};
    DetectorContext context{DetectorPlatform{.automation = &desktop,
                                             .processes = &processes,
                                             .sleeper = &sleeper,
                                             .scheduler = &scheduler,
                                             .input = &keyboard,
                                             .windows = &windows}};
    std::unique_ptr<SkypeDetector> detector = std::make_unique<SkypeDetector>(context);
    RecordingStatusObserver seen;

    ThreadedSkype() {
        desktop.SetEventExecutor(&pool);
        detector->AddObserver(&seen);
    }
    ~ThreadedSkype() {
        detector.reset();
        pool.Shutdown();
    }
};

// No call is started twice without an end between.
void ExpectOneCallAtATime(const Lines& reports) {
    bool inCall = false;
    for (const auto& report : reports) {
        if (report == "started 6") {
            ASSERT_FALSE(inCall) << "a second monitor started a call already running";
            inCall = true;
        } else if (report == "ended 6") {
            inCall = false;
        }
    }
}

TEST(SkypeDetectorConcurrency, StopDuringACallWhileTheButtonsChange) {
    ThreadedSkype t;
    t.skype.Launch();
    t.skype.StartCall({.controlsShown = true});
    std::atomic<bool> done{false};
    std::thread user([&] {
        for (bool muted = true; !done; muted = !muted) {
            t.skype.Mute(muted);
        }
    });
    for (int round = 0; round < 30; ++round) {
        t.detector->Start();
        t.detector->OnProcessStarted();
        std::this_thread::sleep_for(2ms);  // passes run and reports arrive meanwhile
        t.detector->Stop();
        EXPECT_EQ(t.seen.Reports().back(), "ended 6");
        EXPECT_EQ(t.desktop.RegistrationCount(), 0u);
    }
    done = true;
    user.join();
    t.detector.reset();
    t.pool.Shutdown();
    const auto reports = t.seen.Reports();
    EXPECT_EQ(reports.back(), "ended 6");  // nothing reached the observer after the last Stop
    EXPECT_EQ(std::count(reports.begin(), reports.end(), "started 6"), 30);
    ExpectOneCallAtATime(reports);
}

TEST(SkypeDetectorConcurrency, StopAndStartRacingSearchLoopsAndAnEndingCall) {
    ThreadedSkype t;
    t.skype.Launch();
    t.skype.StartCall({.controlsShown = true});
    t.detector->Start();
    std::atomic<bool> done{false};
    std::vector<std::thread> loops;
    for (int i = 0; i < 2; ++i) {
        loops.emplace_back([&] {
            while (!done) {
                t.detector->OnProcessStarted();
                std::this_thread::sleep_for(100us);
            }
        });
    }
    std::thread calls([&] {
        for (int i = 0; !done; ++i) {
            if (i % 2 == 0) {
                t.skype.EndCall();
            } else {
                t.skype.StartCall({.controlsShown = true});
            }
            std::this_thread::sleep_for(3ms);
        }
    });
    for (int round = 0; round < 200; ++round) {
        t.detector->Stop();
        t.detector->Start();
        std::this_thread::sleep_for(100us);
    }
    done = true;
    calls.join();
    t.skype.Quit();  // a search loop runs for as long as Skype does without a call
    for (auto& loop : loops) {
        loop.join();
    }
    t.detector->Stop();
    EXPECT_EQ(t.desktop.RegistrationCount(), 0u);
    ExpectOneCallAtATime(t.seen.Reports());
}

TEST(SkypeDetectorConcurrency, DestructionEndsASearchLoopInProgress) {
    ThreadedSkype t;
    t.skype.Launch();  // the contact list: the loop would search for as long as Skype runs
    t.detector->Start();
    std::thread loop([&] { t.detector->OnProcessStarted(); });
    while (t.sleeper.sleeps.load() < 3) {
        std::this_thread::yield();
    }
    t.detector.reset();  // waits for the loop
    loop.join();
    EXPECT_TRUE(t.seen.Reports().empty());
}

}  // namespace
