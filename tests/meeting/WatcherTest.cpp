#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "daemon/core/Keyboard.h"
#include "daemon/meeting/GoogleMeetDetector.h"
#include "daemon/meeting/ProcessMonitor.h"
#include "daemon/meeting/WindowOpenHandler.h"
#include "daemon/meeting/ZoomDetector.h"
#include "platform/InMemoryDesktop.h"
#include "platform/ThreadPerTask.h"
#include "platform/ThreadPool.h"
#include "platform/testing/CapturingDebugSink.h"
#include "platform/testing/ManualScheduler.h"
#include "platform/testing/ScriptedProcessTable.h"
#include "tests/meeting/DetectorFixtures.h"
#include "tests/support/FakeConnection.h"
#include "tests/support/LayerBuilder.h"
#include "tests/support/WaitUntil.h"

using namespace std::chrono_literals;
using namespace mossfeather;
using namespace mossfeather::platform;
using mossfeather::platform::testing::CapturingDebugSink;
using mossfeather::platform::testing::FakeConnection;
using mossfeather::platform::testing::ManualScheduler;
using mossfeather::platform::testing::ScriptedProcessTable;
using mossfeather::testing::FastScheduler;
using mossfeather::testing::GateSleeper;
using mossfeather::testing::RecordingStatusObserver;
using mossfeather::testing::StubDetector;

namespace {

struct FixedLayers final : KeyboardLayerSource {
    std::mutex mutex;
    std::vector<std::vector<int32_t>> keyboards;
    std::vector<std::vector<int32_t>> ConnectedLayerTypes() override {
        std::lock_guard lock(mutex);
        return keyboards;
    }
};

struct WindowWatch {
    InMemoryDesktop desktop;
    ScriptedProcessTable processes;
    DetectorContext context{DetectorPlatform{.automation = &desktop, .processes = &processes}};
    StubDetector zoom{context, MeetingAppZoom};
    StubDetector teams{context, MeetingAppTeams};
    StubDetector skype{context, MeetingAppSkype};
    RecordingStatusObserver zoomSeen, teamsSeen;
    FixedLayers layers;
    WindowOpenHandler watch{context, layers};

    WindowWatch() {
        zoom.AddObserver(&zoomSeen);
        teams.AddObserver(&teamsSeen);
    }
    // What the watch called: "zoom started", "zoom share 0", ... in order.
    std::vector<std::string> Calls() {
        std::vector<std::string> calls;
        for (auto [name, d] : {std::pair{"zoom", &zoom}, {"teams", &teams}, {"skype", &skype}}) {
            for (int i = d->processStarted.exchange(0); i > 0; --i) {
                calls.push_back(std::string(name) + " started");
            }
        }
        for (auto [name, seen] : {std::pair{"zoom", &zoomSeen}, {"teams", &teamsSeen}}) {
            for (const auto& r : seen->Reports()) {
                calls.push_back(std::string(name) + " " + r);
            }
            seen->Clear();
        }
        return calls;
    }
};

TEST(WindowOpenHandler, WakesTheDetectorOfTheFirstMatchingLayer) {
    struct Case {
        std::vector<std::vector<int32_t>> keyboards;
        const char* name;
        const char* className;
        bool skypeRunning;
        std::vector<std::string> calls;
        bool registeringTrace;
    };
    const Case cases[] = {
        {{{2}}, "Zoom Meeting", "Window", false, {"zoom started"}, true},
        {{{2}}, "Meeting", "ZPContentViewWndClass", false, {}, false},
        {{{2}}, "Meeting", "ZoomShareWnd", false, {"zoom started"}, false},
        {{}, "Zoom Meeting", "ZoomWnd", false, {}, false},
        {{{0, 1}}, "Zoom Meeting", "ZoomWnd", false, {}, false},
        {{{3}}, "Zoom Meeting", "ZoomWnd", false, {}, false},  // no detector of type 3
        {{{0, 4}, {2}}, "Zoom and Microsoft Teams", "", false, {"teams started"}, true},
        {{{2, 4}}, "Chat | Microsoft Teams", "TeamsWebView", false, {"teams started"}, false},
        {{{6}}, "Skype", "", false, {"skype started"}, true},
        {{{6, 2}}, "Skype Zoom", "", true, {}, false},  // ignored even though Zoom matches
        {{{6}}, "Call", "SkypeWnd", true, {"skype started"}, false},
        {{{2}}, "Screen Sharing Meeting Controls", "", false, {"zoom share 0"}, false},
        {{{2}},
         "Select a window or an application that you want to share",
         "",
         false,
         {"zoom share 2"},
         false},
        {{{4}}, "Screen Sharing Meeting Controls", "", false, {}, false},
        {{{2}}, "zoom", "zoomwnd", false, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " / " + c.className);
        WindowWatch w;
        CapturingDebugSink debug;
        w.layers.keyboards = c.keyboards;
        w.context.skypeRunning = c.skypeRunning;
        w.desktop.OpenWindow(w.desktop.Root(),
                             {.name = c.name, .className = c.className, .window = 0x40});
        EXPECT_EQ(w.Calls(), c.calls);
        EXPECT_EQ(debug.Text().find("registering meeting") != std::string::npos,
                  c.registeringTrace);
    }
}

TEST(WindowOpenHandler, WindowsWithoutANameAreIgnored) {
    WindowWatch w;
    w.layers.keyboards = {{2}};
    w.desktop.OpenWindow(w.desktop.Root(), {.name = std::nullopt, .className = "ZoomWnd"});
    EXPECT_TRUE(w.Calls().empty());
}

TEST(WindowOpenHandler, ShareToolbarClosingTellsEveryCandidateAndUnregisters) {
    WindowWatch w;
    CapturingDebugSink debug;
    // Two keyboards with a Zoom layer, one with a Teams layer too.
    w.layers.keyboards = {{2, 4}, {0, 2}};
    const std::size_t baseline = w.desktop.RegistrationCount();
    auto toolbar = w.desktop.OpenWindow(
        w.desktop.Root(), {.name = "Screen Sharing Meeting Controls", .window = 0x50});
    EXPECT_EQ(w.Calls(), std::vector<std::string>{"zoom share 0"});
    EXPECT_EQ(w.desktop.RegistrationCount(), baseline + 1);

    w.desktop.Close(toolbar);
    EXPECT_EQ(w.Calls(),
              (std::vector<std::string>{"zoom share 1", "zoom share 1", "teams share 1"}));
    EXPECT_EQ(w.desktop.RegistrationCount(), baseline);
    EXPECT_NE(debug.Text().find("registering sharing"), std::string::npos);
    EXPECT_NE(debug.Text().find("\n\nWindow closed\n\n"), std::string::npos);
}

TEST(WindowOpenHandler, WithoutAutomationTheWatchStaysOff) {
    InMemoryDesktop desktop;
    desktop.SetFaults(DesktopFaults{.creation = true});
    DetectorContext context{DetectorPlatform{.automation = &desktop}};
    FixedLayers layers;
    CapturingDebugSink debug;
    WindowOpenHandler watch(context, layers);
    EXPECT_FALSE(watch.Watching());
    EXPECT_NE(debug.Text().find("window watch unavailable"), std::string::npos);
}

// The daemon's desktop is chosen on a thread of its own while the core is built: the
// watchers made meanwhile do not wait for it, and use what was chosen once it is.
TEST(WindowOpenHandlerConcurrency, WatchersMadeBeforeTheDesktopIsChosenUseItOnceChosen) {
    InMemoryDesktop desktop;
    InputJournal journal;
    DesktopWindowControl windows(desktop, journal);
    ScriptedProcessTable processes;
    ManualScheduler scheduler;
    DesktopChoice choice;
    DetectorContext context(DetectorPlatform{.processes = &processes, .scheduler = &scheduler},
                            choice);
    StubDetector zoom{context, MeetingAppZoom};
    StubDetector meet{context, MeetingAppGoogleMeet};
    FixedLayers layers;
    layers.keyboards = {{2}};
    const DesktopChoice::Desktop linux{&desktop, &windows, &AppIdentities::Linux()};

    struct Watchers {
        WindowOpenHandler windowWatch;
        ProcessMonitor processWatch;
    };
    auto making = std::async(std::launch::async, [&] {
        return std::unique_ptr<Watchers>(new Watchers{{context, layers}, ProcessMonitor(context)});
    });
    const bool madeUnchosen = making.wait_for(10s) == std::future_status::ready;
    EXPECT_FALSE(choice.Made());
    choice.Set(linux);  // also frees a maker that waits for it
    ASSERT_TRUE(madeUnchosen) << "the watchers waited for the desktop";
    const auto watchers = making.get();

    ASSERT_TRUE(mossfeather::testing::WaitUntil([&] { return watchers->windowWatch.Watching(); }));
    desktop.OpenWindow(desktop.Root(), {.name = "Zoom Meeting", .window = 0x40});
    EXPECT_EQ(zoom.processStarted.load(), 1);

    // The process watch names the chosen desktop's browsers ("chromium" is Linux's only).
    context.DemandProcessWatch(true);
    // The standard output's traces are written while debugging is on.
    mossfeather::platform::testing::DebugSwitch debugging;
    ::testing::internal::CaptureStdout();
    processes.Start("/usr/lib/chromium/chromium");
    scheduler.AdvanceBy(1s);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(meet.processStarted.load(), 1);
    EXPECT_EQ(&context.Identities(), &AppIdentities::Linux());
    context.DemandProcessWatch(false);
}

TEST(WindowOpenHandlerConcurrency, DetectorsLeaveWhileWindowsOpen) {
    CapturingDebugSink debug;  // keeps the traces of many events off the test output
    InMemoryDesktop desktop;
    ThreadPool pool(4);
    desktop.SetEventExecutor(&pool);
    DetectorContext context{DetectorPlatform{.automation = &desktop}};
    FixedLayers layers;
    layers.keyboards = {{2, 4}};
    WindowOpenHandler watch(context, layers);
    StubDetector teams(context, MeetingAppTeams);

    std::atomic<bool> stop{false};
    std::thread opener([&] {
        std::deque<NodeRef> open;
        while (!stop) {
            open.push_back(desktop.OpenWindow(desktop.Root(), {.name = "Zoom", .window = 1}));
            if (open.size() > 50) {
                desktop.Remove(open.front());
                open.pop_front();
            }
        }
    });
    for (int round = 0; round < 100; ++round) {
        auto zoom = std::make_unique<StubDetector>(context, MeetingAppZoom);
        while (zoom->processStarted.load() == 0) {
            std::this_thread::yield();
        }
        zoom.reset();  // ASan reports a call into it after this
    }
    stop = true;
    opener.join();
    pool.Shutdown();
    EXPECT_EQ(teams.processStarted.load(), 0);
}

// A browser's window retitled to a web meeting's title wakes that application's search as
// a window opening does; other titles, and applications no keyboard has a layer of, do not.
TEST(WindowOpenHandler, ARetitledWindowWakesTheDetectorOfItsTitle) {
    struct Case {
        std::vector<std::vector<int32_t>> keyboards;
        const char* title;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {{{4}}, "Weekly sync | Microsoft Teams - Chromium", {"teams started"}},
        {{{0}}, "Weekly sync | Microsoft Teams - Chromium", {}},
        {{{4}}, "New Tab - Chromium", {}},
        {{{2, 4}}, "Zoom Meeting", {"zoom started"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        WindowWatch w;
        w.layers.keyboards = c.keyboards;
        const auto browser =
            w.desktop.OpenWindow(w.desktop.Root(), {.name = "Untitled - Chromium", .window = 0x10});
        EXPECT_TRUE(w.Calls().empty());
        w.desktop.Rename(browser, std::string(c.title));
        EXPECT_EQ(w.Calls(), c.calls);
        // The loop has ended: the next title wakes it again.
        w.desktop.Rename(browser, std::string(c.title) + " ");
        EXPECT_EQ(w.Calls(), c.calls);
    }
}

// Each sleep of the wait runs a step of the test's script first.
struct ScriptedSleeper final : Sleeper {
    std::function<void(int)> step;
    std::atomic<int> sleeps{0};
    void SleepFor(Duration) override {
        const int n = ++sleeps;
        if (step) {
            step(n);
        }
    }
};

// A window whose content can be found anew wakes the detector of its title: at once when
// that meeting is not running, else once its monitor has ended it (within a few seconds);
// a meeting that stays running is left alone.
TEST(WindowOpenHandler, AWindowWhoseContentChangedWakesTheDetectorOnceItsMeetingEnded) {
    struct Case {
        const char* title;
        bool ended;  // a meeting ran and ended before the change
        bool running;
        int endsAtSleep;  // 0: the meeting stays running
        int wakes;
        int sleeps;
    };
    const Case cases[] = {
        {"Weekly sync | Microsoft Teams", true, false, 0, 1, 0},
        {"Chat | Microsoft Teams", false, false, 0, 0, 0},  // no meeting ran: no search
        {"Weekly sync | Microsoft Teams", false, true, 2, 1, 2},
        {"Weekly sync | Microsoft Teams", false, true, 0, 0, 5},
        {"New Tab - Chromium", true, false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.title) + (c.ended ? " ended" : "") +
                     (c.running ? " running" : ""));
        InMemoryDesktop desktop;
        ScriptedProcessTable processes;
        ScriptedSleeper sleeper;
        DetectorContext context{
            DetectorPlatform{.automation = &desktop, .processes = &processes, .sleeper = &sleeper}};
        StubDetector teams{context, MeetingAppTeams};
        FixedLayers layers;
        layers.keyboards = {{4}};
        WindowOpenHandler watch{context, layers};
        const auto window =
            desktop.OpenWindow(desktop.Root(), {.name = std::string(c.title), .window = 0x10});
        teams.processStarted = 0;
        if (c.ended) {
            context.teamsRunning = true;
            context.teamsRunning = false;
        }
        context.teamsRunning = c.running;
        sleeper.step = [&](int n) {
            EXPECT_EQ(teams.processStarted.load(), 0) << "woken while the meeting ran";
            if (n == c.endsAtSleep) {
                context.teamsRunning = false;
            }
        };
        desktop.RaiseAutomationEvent(window, kStructureChangedEventId);
        EXPECT_EQ(teams.processStarted.load(), c.wakes);
        EXPECT_EQ(sleeper.sleeps.load(), c.sleeps);
    }
}

// The content-change wake follows every meeting that leaves the tree, however many come
// and go in one tab, and searches once per end: a page that held no meeting since the last
// search (a chat, changing all day) starts none.
TEST(WindowOpenHandler, EachEndedMeetingIsSearchedForOnceAtItsWindowsNextChange) {
    struct Case {
        const char* what;
        // R: the meeting is found, E: it ends, C: the window's content changes.
        const char* script;
        std::vector<int> searches;  // started by each C, in order
    };
    const Case cases[] = {
        {"a chat page, no meeting", "CCCC", {0, 0, 0, 0}},
        {"meetings replace each other in the tab", "RECCRECREC", {1, 0, 1, 1}},
        {"two ends before a change", "RERECC", {1, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        InMemoryDesktop desktop;
        ScriptedProcessTable processes;
        DetectorContext context{DetectorPlatform{.automation = &desktop, .processes = &processes}};
        StubDetector teams{context, MeetingAppTeams};
        FixedLayers layers;
        layers.keyboards = {{4}};
        WindowOpenHandler watch{context, layers};
        const auto window = desktop.OpenWindow(
            desktop.Root(), {.name = "Weekly sync | Microsoft Teams - Chromium", .window = 0x10});
        std::vector<int> searches;
        for (const char* step = c.script; *step; ++step) {
            if (*step == 'C') {
                const int before = teams.processStarted;
                desktop.RaiseAutomationEvent(window, kStructureChangedEventId);
                searches.push_back(teams.processStarted - before);
            } else {
                context.teamsRunning = *step == 'R';
            }
        }
        EXPECT_EQ(searches, c.searches);
    }
}

TEST(ProcessMonitor, OneCallPerBatchOfBrowserProcesses) {
    ScriptedProcessTable processes;
    ManualScheduler scheduler;
    DetectorContext context{DetectorPlatform{.processes = &processes, .scheduler = &scheduler}};
    StubDetector meet(context, MeetingAppGoogleMeet);
    StubDetector zoom(context, MeetingAppZoom);
    ProcessMonitor monitor(context);
    context.DemandProcessWatch(true);  // as a started Google Meet detector does

    // The standard output's traces are written while debugging is on.
    mossfeather::platform::testing::DebugSwitch debugging;
    ::testing::internal::CaptureStdout();
    const int a = processes.Start("/opt/google/chrome/chrome");
    processes.Start("/usr/lib/firefox/firefox");
    processes.Start("/usr/bin/opera");
    processes.Start("/usr/bin/zoom");
    scheduler.AdvanceBy(1s);
    EXPECT_EQ(meet.processStarted.load(), 1);
    EXPECT_EQ(meet.processStopped.load(), 0);
    processes.End(a);
    scheduler.AdvanceBy(1s);
    EXPECT_EQ(meet.processStopped.load(), 1);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Event occurred\nEvent occurred\nEvent occurred\nEvent occurred\n");
    EXPECT_EQ(zoom.processStarted.load(), 0);  // only the process watch's own registry
    EXPECT_EQ(std::string(ProcessMonitor::kCreationQuery).size(), 279u);
    EXPECT_EQ(std::string(ProcessMonitor::kDeletionQuery).size(), 279u);
}

// The watch polls only while a Google Meet detector is started: an idle daemon, or one
// whose keyboards have no Meet layer, reads no process table.
TEST(ProcessMonitor, PollsOnlyWhileAGoogleMeetDetectorIsStarted) {
    ScriptedProcessTable processes;
    ManualScheduler scheduler;
    InMemoryDesktop desktop;
    DetectorContext meetContext{
        DetectorPlatform{.automation = &desktop, .processes = &processes, .scheduler = &scheduler}};
    ProcessMonitor monitor(meetContext);
    EXPECT_EQ(scheduler.Queued(), 0u);
    {
        GoogleMeetDetector meet(meetContext);
        meet.Start();
        meet.Start();
        EXPECT_EQ(scheduler.Queued(), 1u);
        meet.Stop();
        EXPECT_EQ(scheduler.Queued(), 0u);
        meet.Start();
        EXPECT_EQ(scheduler.Queued(), 1u);
    }  // destroyed while started
    EXPECT_EQ(scheduler.Queued(), 0u);
}

// A keyboard and the detectors on one shared pool of a single worker, which carries the
// keyboard's heartbeat and writes, the process watch's polls and the desktop's events,
// in time a thousand times faster (a heartbeat every 5 ms). Search loops sleep in a gate
// the test holds shut.
struct SharedPool {
    CapturingDebugSink quiet;
    InMemoryDesktop desktop;
    ScriptedProcessTable processes;
    ThreadPool pool{1};
    FastScheduler scheduler{pool};
    GateSleeper sleeper;
    ThreadPerTask searches;
    DetectorContext context{DetectorPlatform{.automation = &desktop,
                                             .processes = &processes,
                                             .sleeper = &sleeper,
                                             .scheduler = &scheduler,
                                             .searches = &searches}};
    std::shared_ptr<FakeConnection> link = std::make_shared<FakeConnection>(&pool);
    std::unique_ptr<Keyboard> keyboard;

    SharedPool() {
        std::vector<std::unique_ptr<LayerConfig>> layers;
        layers.push_back(mossfeather::testing::Layer(2, {}));
        keyboard = std::make_unique<Keyboard>(
            "K", "dev", std::make_unique<platform::testing::SharedFakeConnection>(link), 0, 1,
            std::move(layers), 0, std::vector<std::string>(8), scheduler);
    }
    ~SharedPool() {
        sleeper.Open();
        keyboard.reset();
        searches.Shutdown();
        pool.Shutdown();
    }
    std::size_t Heartbeats() const { return link->Written().size(); }
    // Waits (in real time, for long only when the pool is starved) for n more heartbeats.
    bool HeartbeatsGoOn(std::size_t n) {
        const std::size_t target = Heartbeats() + n;
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (Heartbeats() < target) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }
};

// Search loops sleep between attempts (Google Meet's up to ten seconds, Zoom's thirty):
// they run on threads of their own, so the keyboard's heartbeat keeps its time meanwhile.
TEST(SearchLoopConcurrency, HeartbeatsKeepTheirTimeWhileASearchLoopSleeps) {
    {
        SCOPED_TRACE("a browser start wakes Google Meet's search");
        SharedPool s;
        GoogleMeetDetector meet(s.context);
        meet.Start();
        ProcessMonitor watch(s.context);
        s.processes.Start("/opt/google/chrome/chrome");
        s.sleeper.WaitForFirstSleep();  // the search loop's first pause
        EXPECT_TRUE(s.HeartbeatsGoOn(3));
        s.sleeper.Open();
    }
    {
        SCOPED_TRACE("a Zoom window, its event delivered on the pool, wakes Zoom's search");
        SharedPool s;
        s.desktop.SetEventExecutor(&s.pool);
        FixedLayers layers;
        layers.keyboards = {{2}};
        WindowOpenHandler watch(s.context, layers);
        ZoomDetector zoom(s.context);
        zoom.Start();
        s.processes.Start("C:/Program Files/Zoom/bin/Zoom.exe");  // no meeting window yet
        s.desktop.OpenWindow(s.desktop.Root(), {.name = "Zoom", .window = 0x1A0});
        s.sleeper.WaitForFirstSleep();
        EXPECT_TRUE(s.HeartbeatsGoOn(3));
        s.sleeper.Open();
    }
}

}  // namespace
