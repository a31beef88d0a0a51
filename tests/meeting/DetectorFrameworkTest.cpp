/*
 * Tests the detection framework shared by all meeting applications. This covers the status handler
 * that turns UI property changes into audio, video, share, hand and other reports, and the
 * registries detectors join and leave. It also covers the running flags, process lookup and the
 * Linux identities of the applications. Detectors bundles an in-memory desktop, a scripted process
 * table and a manual scheduler into one DetectorContext, with a StubDetector and a recording
 * observer for each application. A test raises one desktop event and reads back which observer got
 * which report. The concurrency test instead delivers events on a real thread pool while detectors
 * and observers are destroyed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "daemon/meeting/DetectorContext.h"
#include "daemon/meeting/UiaHelpers.h"
#include "platform/InMemoryDesktop.h"
#include "platform/ThreadPool.h"
#include "platform/testing/CapturingDebugSink.h"
#include "platform/testing/ManualScheduler.h"
#include "platform/testing/ScriptedProcessTable.h"
#include "tests/meeting/DetectorFixtures.h"
#include "tests/support/ChildProcess.h"

using namespace mossfeather;
using namespace mossfeather::platform;
using mossfeather::platform::testing::CapturingDebugSink;
using mossfeather::platform::testing::ManualScheduler;
using mossfeather::platform::testing::ScriptedProcessTable;
using mossfeather::platform::testing::VirtualSleeper;
using mossfeather::testing::RecordingStatusObserver;
using mossfeather::testing::StubDetector;

namespace {

// A context over an in-memory desktop with the four applications' detectors, built in
// the daemon's order, each with one recording observer.
struct Detectors {
    InMemoryDesktop desktop;
    ScriptedProcessTable processes;
    ManualScheduler scheduler;
    // Members are built in declaration order: the sleeper needs the scheduler and the context
    // needs all four platform members, so these stay above the context, and the detectors must
    // follow it.
    VirtualSleeper sleeper{scheduler};
    DetectorContext context{DetectorPlatform{.automation = &desktop,
                                             .processes = &processes,
                                             .sleeper = &sleeper,
                                             .scheduler = &scheduler}};
    // The detectors join the context's registries in this order, which the registry test checks.
    StubDetector zoom{context, MeetingAppZoom};
    StubDetector teams{context, MeetingAppTeams};
    StubDetector skype{context, MeetingAppSkype};
    StubDetector meet{context, MeetingAppGoogleMeet};
    RecordingStatusObserver zoomSeen, teamsSeen, skypeSeen, meetSeen;

    Detectors() {
        zoom.AddObserver(&zoomSeen);
        teams.AddObserver(&teamsSeen);
        skype.AddObserver(&skypeSeen);
        meet.AddObserver(&meetSeen);
    }

    // Every report, prefixed with the application whose observer got it.
    std::vector<std::string> Reports() {
        std::vector<std::string> all;
        for (auto [name, seen] : {std::pair{"zoom", &zoomSeen},
                                  {"teams", &teamsSeen},
                                  {"skype", &skypeSeen},
                                  {"meet", &meetSeen}}) {
            for (const auto& r : seen->Reports()) {
                all.push_back(std::string(name) + ": " + r);
            }
            // Clearing after each read means a call returns only what arrived since the previous
            // one, so each case sees its own reports alone.
            seen->Clear();
        }
        return all;
    }
};

// Bit flags for which applications run, combined with | in the cases and unpacked into the
// context's four flags.
enum Running : unsigned { Z = 1, T = 2, S = 4, M = 8 };

TEST(StatusEventHandler, PropertyChangesBecomeReportsOfTheFirstRunningApplication) {
    struct Case {
        unsigned running;
        int property;
        PropertyValue value;
        const char* report;  // "" for none
    };
    const int name = kNamePropertyId;
    const int description = kLegacyIAccessibleDescriptionPropertyId;
    using S_ = std::string;
    // A change is charged to the first running application in the order Zoom, Teams, Skype, Meet,
    // and reports only if that application's rules match the text. Z | T with Teams' mute text
    // yields nothing because Zoom has no rule for it. Matching is case-sensitive, as the
    // lower-case variants show, and a numeric value or a class-name change reports nothing.
    const Case cases[] = {
        {0, name, S_("Mute (Alt+A)"), ""},
        {Z, name, S_("Mute (Alt+A)"), "zoom: audio 1"},
        {Z, name, S_("Unmute, currently muted (Alt+A)"), "zoom: audio 0"},
        {Z, name, S_("Start Video (Alt+V)"), "zoom: video 0"},
        {Z, name, S_("stop my video (Alt+V)"), "zoom: video 1"},
        {Z, name, S_("Stop My Video (Alt+V)"), "zoom: video 0"},
        {Z, name, S_("mute (alt+a)"), ""},
        {Z | T, name, S_("Mute (Ctrl+Shift+M)"), ""},  // charged to Zoom: no Zoom rule
        {T, name, S_("Mute (Ctrl+Shift+M)"), "teams: audio 1"},
        {T, name, S_("Unmute (Ctrl+Shift+M)"), "teams: audio 0"},
        {T, name, S_("unmute"), ""},
        {T, name, S_("Turn camera off"), "teams: video 1"},
        {T, name, S_("Turn camera on (Ctrl+Shift+O)"), "teams: video 0"},
        {T, name, S_("Share content (Ctrl+Shift+E)"), "teams: share 1"},
        {T, name, S_("Stop sharing (Ctrl+Shift+E)"), "teams: share 0"},
        {T, name, S_("Hide share tray (Ctrl+Shift+E)"), "teams: share 2"},
        {T, name, S_("Raise (Ctrl+Shift+E)"), ""},
        {T, description, S_("Lower hand"), "teams: hand 1"},
        {T, description, S_("Raise hand"), "teams: hand 0"},
        {Z | T, description, S_("Lower hand"), ""},
        {T, name, std::int32_t{5}, ""},
        {T, kClassNamePropertyId, S_("Mute"), ""},
        {S, name, S_("Unmute"), "skype: audio 0"},
        {S, name, S_("Mute"), "skype: audio 1"},
        {S, name, S_("Turn video off"), "skype: video 1"},
        {S, name, S_("Turn video on"), "skype: video 0"},
        {S, name, S_("Turn video"), ""},
        {S, name, S_("Raise your hand"), "skype: hand 0"},
        {S, name, S_("Lower your hand"), "skype: hand 1"},
        {S, name, S_("Share screen"), "skype: share 1"},
        {S, name, S_("Stop sharing"), "skype: share 0"},
        {S | M, name, S_("Turn off microphone (ctrl + d)"), ""},  // charged to Skype
        {M, name, S_("Turn off microphone (ctrl + d)"), "meet: audio 1"},
        {M, name, S_("Turn on microphone (ctrl + d)"), "meet: audio 0"},
        {M, name, S_("Turn off camera (ctrl + e)"), "meet: video 1"},
        {M, name, S_("Raise hand (ctrl + alt + h)"), "meet: hand 0"},
        {M, name, S_("Lower hand (ctrl + alt + h)"), "meet: hand 1"},
        {M, name, S_("Turn off microphone (Ctrl + D)"), ""},
        // Any-of names, exclusions and the order of the rules: the first rule whose names
        // match decides, and within it the first case.
        {Z, name, S_("Stop my video (Alt+V), currently muted (Alt+A)"), "zoom: audio 0"},
        {T, name, S_("Unmute"), "teams: audio 0"},
        {T, name, S_("Mute"), "teams: audio 1"},
        {T, name, S_("Mute, Turn camera off"), "teams: audio 1"},
        {T, name, S_("Camera (Ctrl+Shift+O)"), "teams: video 0"},
        {T, name, S_("Turn camera on"), "teams: video 0"},
        {T, name, S_("Turn camera off (Ctrl+Shift+E)"), "teams: video 1"},
        {T, name, S_("Lower hand (Ctrl+Shift+E)"), ""},
        {T, name, S_("Hide share tray, Stop sharing (Ctrl+Shift+E)"), "teams: share 2"},
        {S, name, S_("Unmute, Turn video off"), "skype: audio 0"},
        {S, name, S_("Turn video off, Raise your hand"), "skype: video 1"},
        {S, name, S_("Raise your hand to share"), "skype: hand 0"},
        {S, name, S_("Raise hand? No: your hand is up"), "skype: hand 1"},
        {S, name, S_("Sharing options"), "skype: share 1"},
        {M, name, S_("Turn on camera (ctrl + e)"), "meet: video 0"},
        {M, name, S_("Turn off microphone (ctrl + d), camera (ctrl + e)"), "meet: audio 1"},
        {M, name, S_("Turn off camera (ctrl + e), hand (ctrl + alt + h)"), "meet: video 1"},
        {M, name, S_("Hand (ctrl + alt + h)"), "meet: hand 1"},
    };

    Detectors d;
    auto button = d.desktop.Add(d.desktop.Root(), {.name = "button"});
    auto automation = d.desktop.CreateAutomation();
    // The handler of Skype's detector: the change is charged by the flags, not by
    // whose handler got it.
    automation->AddPropertyChangedEventHandler(d.desktop.ElementOf(button), TreeScopeElement,
                                               d.skype.statusEventHandler,
                                               {name, description, kClassNamePropertyId});
    // Each case sets all four flags afresh, raises one change on the button and drains every
    // observer before checking.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::holds_alternative<std::string>(c.value) ? std::get<std::string>(c.value)
                                                                  : std::string("<number>"));
        d.context.zoomRunning = c.running & Z;
        d.context.teamsRunning = c.running & T;
        d.context.skypeRunning = c.running & S;
        d.context.meetRunning = c.running & M;
        d.desktop.RaisePropertyChanged(button, c.property, c.value);
        const auto reports = d.Reports();
        if (*c.report) {
            EXPECT_EQ(reports, std::vector<std::string>{c.report});
        } else {
            // gtest builds the failure message only when the check fails, so front() is read only
            // when reports holds something.
            EXPECT_TRUE(reports.empty()) << reports.front();
        }
    }
}

TEST(StatusEventHandler, TracesTheChangeWithWindowTextAsPlainText) {
    Detectors d;
    CapturingDebugSink debug;
    d.context.teamsRunning = true;
    // Called directly with no element. The value's %s%n must come out literally in the expected
    // trace, which is the exact text the handler writes to the sink, rather than being read as a
    // format.
    d.teams.statusEventHandler->HandlePropertyChangedEvent(nullptr, kNamePropertyId,
                                                           std::string("%s%n Mute"));
    EXPECT_EQ(debug.Text(), "Property 30005 changed!(%s%n Mute) 4onaudiostatuschanged");
    EXPECT_EQ(d.Reports(), std::vector<std::string>{"teams: audio 1"});
}

TEST(DetectorRegistries, DetectorsJoinInOrderAndLeaveWhenDestroyed) {
    Detectors d;
    // Maps a registry snapshot to its detectors' types, so order and membership can be compared as
    // numbers.
    auto types = [](auto observers) {
        std::vector<int> result;
        for (auto* o : observers) {
            result.push_back(o->Type());
        }
        return result;
    };
    // All four joined the status registry in declaration order. Meet's stub watches processes, so
    // it alone is in the process registry and absent from the window-open one.
    EXPECT_EQ(types(d.context.statusObservers.Snapshot()), (std::vector<int>{2, 4, 6, 8}));
    EXPECT_EQ(types(d.context.windowOpenObservers.Snapshot()), (std::vector<int>{2, 4, 6}));
    EXPECT_EQ(types(d.context.processObservers.Snapshot()), (std::vector<int>{8}));
    {
        // An extra detector joins its registries and leaves them when it goes out of scope, which
        // restores the original four.
        StubDetector extra(d.context, MeetingAppZoom);
        EXPECT_EQ(d.context.statusObservers.Snapshot().size(), 5u);
    }
    EXPECT_EQ(types(d.context.statusObservers.Snapshot()), (std::vector<int>{2, 4, 6, 8}));
    EXPECT_EQ(d.context.windowOpenObservers.Snapshot().size(), 3u);

    // Observers: an absent one changes nothing, a twice-added one goes entirely.
    RecordingStatusObserver twice, never;
    d.zoom.AddObserver(&twice);
    d.zoom.AddObserver(&twice);
    d.zoom.RemoveObserver(&never);
    // Duplicates are kept, so zoomSeen plus two copies of twice make three; a single
    // RemoveObserver then takes out both copies.
    EXPECT_EQ(d.zoom.Observers().size(), 3u);
    d.zoom.RemoveObserver(&twice);
    EXPECT_EQ(d.zoom.Observers(), std::vector<MeetingStatusChanged*>{&d.zoomSeen});

    // Removing from the registry directly works too; the second Remove finds nothing and changes
    // nothing.
    d.context.statusObservers.Remove(&d.skype);
    d.context.statusObservers.Remove(&d.skype);
    EXPECT_EQ(types(d.context.statusObservers.Snapshot()), (std::vector<int>{2, 4, 8}));

    // NullDetector takes an observer and a Start call and reports type 0.
    NullDetector none;
    none.AddObserver(&never);
    none.Start();
    EXPECT_EQ(none.Type(), 0);
}

TEST(DetectorContext, IsRunningReadsTheFlagsAndTracesSkypeAndMeet) {
    Detectors d;
    CapturingDebugSink debug;
    d.context.skypeRunning = true;
    EXPECT_TRUE(d.context.SkypeIsRunning());
    EXPECT_FALSE(d.context.GoogleMeetIsRunning());
    d.context.meetRunning = true;
    EXPECT_TRUE(d.context.GoogleMeetIsRunning());
    // The expected text is the exact sink output of the Skype and Meet queries above, in call
    // order.
    EXPECT_EQ(debug.Text(), "1Skype is runningfalseGMeet is not runningtrueGMeet is running");
    EXPECT_FALSE(d.context.ZoomIsRunning());
    d.context.teamsRunning = true;
    EXPECT_TRUE(d.context.TeamsIsRunning());
    EXPECT_FALSE(DetectorContext::Default().TeamsIsRunning());  // contexts are separate
}

TEST(DetectorRegistriesConcurrency, DetectorsComeAndGoWhileEventsArrive) {
    CapturingDebugSink debug;  // keeps the traces of many events off the test output
    InMemoryDesktop desktop;
    ThreadPool pool(4);
    // Property events run on the pool's four threads, at the same time as the main thread creates
    // and destroys detectors.
    desktop.SetEventExecutor(&pool);
    ScriptedProcessTable processes;
    DetectorContext context{DetectorPlatform{.automation = &desktop, .processes = &processes}};
    // Only Teams is flagged as running, so each change that reaches Zoom's handler is charged to
    // whatever Teams detector exists at that moment.
    context.teamsRunning = true;
    auto button = desktop.Add(desktop.Root(), {.name = "Mute (Ctrl+Shift+M)"});
    auto automation = desktop.CreateAutomation();
    StubDetector zoom(context, MeetingAppZoom);
    automation->AddPropertyChangedEventHandler(desktop.ElementOf(button), TreeScopeElement,
                                               zoom.statusEventHandler, {kNamePropertyId});

    std::atomic<bool> stop{false};
    // Alternates between two Teams names so every rename is a real change, and keeps events coming
    // until stop is set.
    std::thread renamer([&] {
        for (int i = 0; !stop; ++i) {
            desktop.Rename(button, i % 2 ? "Mute (Ctrl+Shift+M)" : "Unmute (Ctrl+Shift+M)");
        }
    });
    for (int round = 0; round < 200; ++round) {
        // A Teams detector that exists for a moment, with an observer that dies with it:
        // ASan reports any call that reaches either after its destruction.
        auto observer = std::make_unique<RecordingStatusObserver>();
        auto teams = std::make_unique<StubDetector>(context, MeetingAppTeams);
        teams->AddObserver(observer.get());
        while (observer->Reports().empty()) {  // destroy it while events are flowing
            std::this_thread::yield();
        }
        // The detector is destroyed before its observer, so the observer is alive for as long as
        // the detector is registered.
        teams.reset();
        observer.reset();
    }
    stop = true;
    renamer.join();
    // Shuts the pool down before the final check so no event is still running; only the Zoom
    // detector remains registered.
    pool.Shutdown();
    EXPECT_EQ(context.statusObservers.Snapshot().size(), 1u);
}

// Matching is by case-sensitive substring of the path. Lower-case zoom.exe never matches, while
// the .bak path, which merely contains Zoom.exe, does and is returned as pid 20 although pid 30
// started first. An unreadable table finds nothing.
TEST(FindProcess, FirstProcessWhosePathContainsTheNameCaseSensitively) {
    ScriptedProcessTable table;
    EXPECT_FALSE(FindProcess(table, "Zoom.exe").found);
    table.Start("C:/Program Files/zoom/bin/zoom.exe", 10);
    EXPECT_FALSE(FindProcess(table, "Zoom.exe").found);
    table.Start("C:/Program Files/Zoom/bin/Zoom.exe", 30);
    table.Start("C:/Other/Zoom.exe.bak", 20);
    const auto info = FindProcess(table, "Zoom.exe");
    EXPECT_TRUE(info.found);
    EXPECT_EQ(info.process, 20);
    table.SetUnreadable(true);
    EXPECT_FALSE(FindProcess(table, "Zoom.exe").found);
}

TEST(FindProcess, FindsARealChildProcessByItsExecutablePath) {
    mossfeather::testing::TempDir dir;
    ProcProcessTable table;
    const std::string name = mossfeather::testing::ProcessUniqueName("find-Zoom.exe");
    // The same lookup against the real process table: a child whose name differs only in case must
    // not match, and the match disappears once the matching child ends.
    EXPECT_FALSE(FindProcess(table, name).found);
    mossfeather::testing::SleepingChild lower(
        dir, mossfeather::testing::ProcessUniqueName("find-zoom.exe"));
    EXPECT_FALSE(FindProcess(table, name).found);
    mossfeather::testing::SleepingChild zoom(dir, name);
    const auto info = FindProcess(table, name);
    EXPECT_TRUE(info.found);
    EXPECT_EQ(info.process, zoom.Pid());
    zoom.End();
    EXPECT_FALSE(FindProcess(table, name).found);
}

// On Linux the applications are known by their executables' names, and Zoom's windows by
// title and WM_CLASS in place of window classes.
TEST(AppIdentities, LinuxApplicationsByExecutableNameAndWindowTitle) {
    const auto& ids = AppIdentities::Linux();
    struct ProcessCase {
        const char* path;
        const ProcessIdentity& identity;
        bool running;
    };
    // Processes match on the executable's file name, not on any directory in the path, and only on
    // names listed for that identity, so zoomlauncher, Vivaldi and a Windows-style Zoom.exe are
    // not recognised.
    const ProcessCase processes[] = {
        {"/usr/bin/zoom", ids.zoom, true},
        {"/opt/zoom/zoom", ids.zoom, true},
        {"/opt/zoom/zoomlauncher", ids.zoom, false},
        {"/home/zoom/bin/sh", ids.zoom, false},           // the name, not any part of the path
        {"/usr/lib/chromium/chromium", ids.teams, true},  // Teams' web app
        {"/usr/bin/teams-for-linux", ids.teams, true},
        {"/usr/lib/firefox-esr/firefox-esr", ids.browsers, true},
        {"/opt/google/chrome/chrome", ids.browsers, true},
        {"/opt/microsoft/msedge/msedge", ids.browsers, true},
        {"/opt/brave.com/brave/brave", ids.browsers, true},
        {"/usr/lib/x86_64-linux-gnu/opera/opera", ids.browsers, true},
        {"/usr/lib/firefox/firefox", ids.browsers, true},
        {"/opt/vivaldi/vivaldi-bin", ids.browsers, false},  // no browser watched elsewhere
        {"/usr/bin/vivaldi", ids.teams, false},
        {"/usr/share/skypeforlinux/skypeforlinux", ids.skype, true},
        {"/usr/bin/Zoom.exe", ids.zoom, false},
    };
    for (const auto& c : processes) {
        SCOPED_TRACE(c.path);
        // A fresh table for each case holds only that one process.
        ScriptedProcessTable table;
        table.Start(c.path);
        EXPECT_EQ(IsProcessRunning(table, c.identity), c.running);
    }

    struct WindowCase {
        ElementInfo window;
        bool meetingWindow;
    };
    // The title must be exactly "Zoom Meeting". The class may be zoom in either case or be
    // missing, but any other class rules the window out.
    const WindowCase windows[] = {
        {{.name = "Zoom Meeting", .className = "zoom"}, true},
        {{.name = "Zoom Meeting", .className = "Zoom"}, true},
        {{.name = "Zoom Meeting"}, true},  // a desktop that reports no class
        {{.name = "Zoom Meeting", .className = "chromium"}, false},
        {{.name = "Zoom Workplace", .className = "zoom"}, false},
        {{.className = "zoom"}, false},
    };
    for (const auto& c : windows) {
        SCOPED_TRACE(c.window.name.value_or("(no name)") + " / " +
                     c.window.className.value_or("(no class)"));
        InMemoryDesktop desktop;
        // A window with Zoom's class but another title is opened first, so the search must check
        // the title rather than take the first zoom-class window.
        desktop.OpenWindow(desktop.Root(), {.name = "Other", .className = "zoom"});
        desktop.OpenWindow(desktop.Root(), c.window);
        UiaElementCache cache;
        cache.automation = desktop.CreateAutomation();
        cache.root = cache.automation->GetRootElement();
        const auto found = UiaFindChildWindow(cache, cache.root, ids.zoomMeetingWindow);
        EXPECT_EQ(found != nullptr, c.meetingWindow);
        // No stand-in known: nothing is Zoom's leave dialog.
        EXPECT_EQ(UiaFindChildWindow(cache, cache.root, ids.zoomLeaveWindow), nullptr);
    }
}

}  // namespace
