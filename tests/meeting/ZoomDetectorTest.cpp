#include "daemon/meeting/ZoomDetector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon/meeting/UiaHelpers.h"
#include "daemon/meeting/WindowOpenHandler.h"
#include "platform/testing/CapturingDebugSink.h"
#include "tests/meeting/DetectorFixtures.h"
#include "tests/support/ZoomDesktop.h"

using namespace mossfeather;
using namespace mossfeather::platform;
using namespace std::chrono_literals;
using mossfeather::platform::testing::CapturingDebugSink;
using mossfeather::testing::Concat;
using mossfeather::testing::GateSleeper;
using mossfeather::testing::RecordingStatusObserver;
using mossfeather::testing::ZoomDesktop;
using Reports = std::vector<std::string>;

namespace {

// What every monitor pass reports while nothing is shared, raised or about to leave.
const Reports kQuietPass = {"share 1", "hand 0", "leave 0"};
// The start of a meeting with the microphone on, the camera off and the hand down,
// followed by the first pass.
const Reports kQuietStart = {"started 2", "audio 1", "video 0", "hand 0",
                             "share 1",   "hand 0",  "leave 0"};

// A Zoom detector on a scripted desktop, with one recording observer.
struct ZoomSession {
    CapturingDebugSink debug;
    ZoomDesktop z;
    DetectorContext context{DetectorPlatform{.automation = &z.desktop,
                                             .processes = &z.processes,
                                             .sleeper = &z.sleeper,
                                             .scheduler = &z.scheduler,
                                             .input = &z.Input()}};
    ZoomDetector detector{context};
    RecordingStatusObserver seen;

    ZoomSession() { detector.AddObserver(&seen); }

    // The reports since the last call.
    Reports Seen() {
        auto reports = seen.Reports();
        seen.Clear();
        return reports;
    }
    // Zoom runs a meeting and the detector is started on it; the start's reports.
    Reports StartInMeeting(ZoomDesktop::Meeting meeting = {}) {
        z.LaunchZoom();
        z.JoinMeeting(meeting);
        detector.Start();
        return Seen();
    }
    Reports Pass() {
        z.scheduler.AdvanceBy(500ms);
        return Seen();
    }
    // Not found, nothing watched, nothing published, no pass pending.
    void ExpectIdle() {
        EXPECT_EQ(z.desktop.RegistrationCount(), 0u);
        EXPECT_FALSE(context.zoomRunning);
        EXPECT_EQ(context.zoomWindow, 0u);
        EXPECT_EQ(z.scheduler.Queued(), 0u);
    }
};

// The first count reports (all of them when there are fewer).
Reports FirstOf(const Reports& reports, std::size_t count) {
    return Reports(reports.begin(), reports.begin() + std::min(count, reports.size()));
}

TEST(ZoomDetector, ScriptedSessionFromJoinToEnd) {
    ZoomSession s;
    EXPECT_EQ(s.StartInMeeting({.controlsShown = false}), kQuietStart);
    EXPECT_TRUE(s.context.zoomRunning);
    EXPECT_EQ(s.context.zoomWindow, ZoomDesktop::kMeetingWindow);

    // Button renames reach the observers at once, through the property handler.
    s.z.SetMuted(true);
    s.z.SetVideoOn(true);
    EXPECT_EQ(s.Seen(), (Reports{"audio 0", "video 1"}));
    EXPECT_NE(s.debug.Text().find("onvideostatuschangedon"), std::string::npos);
    EXPECT_EQ(s.Pass(), kQuietPass);

    s.z.SetHandRaised(true);
    EXPECT_EQ(s.Pass(), (Reports{"share 1", "hand 1", "leave 0"}));

    s.z.StartSharing();
    EXPECT_EQ(s.Pass(), (Reports{"share 0", "hand 1", "leave 0"}));
    EXPECT_EQ(s.context.zoomWindow, ZoomDesktop::kShareToolbar);

    s.z.StopSharing();
    s.z.SetHandRaised(false);
    s.z.OpenLeaveWindow();
    EXPECT_EQ(s.Pass(), (Reports{"share 1", "hand 0", "leave 1"}));
    EXPECT_EQ(s.context.zoomWindow, ZoomDesktop::kMeetingWindow);

    s.z.CloseLeaveWindow();
    s.z.SetMuted(false);
    s.z.SetVideoOn(false);
    EXPECT_EQ(s.Seen(), (Reports{"audio 1", "video 0"}));

    // Every meeting window closes while Zoom keeps running: two refinds, then the end.
    s.z.EndMeeting();
    EXPECT_EQ(s.Pass(), (Reports{"share 1", "share 1", "ended 2"}));
    s.ExpectIdle();
    s.z.scheduler.AdvanceBy(5s);
    EXPECT_EQ(s.Seen(), Reports{});
}

TEST(ZoomDetector, HiddenControlsAreShownByOneAltPressToTheMeetingWindow) {
    const std::vector<std::string> altPress = {"post 0x2A0 syskeydown vk12 0x203E0001",
                                               "post 0x2A0 syskeyup vk12 0x203E0001"};
    struct Case {
        const char* name;
        bool controlsShown;
        bool revealOnAlt;
        std::vector<std::string> posted;
        bool found;
    } cases[] = {
        {"controls shown", true, true, {}, true},
        {"controls shown on Alt", false, true, altPress, true},
        {"controls stay hidden", false, false, altPress, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ZoomSession s;
        s.z.RevealOnAlt(c.revealOnAlt);
        EXPECT_EQ(s.StartInMeeting({.controlsShown = c.controlsShown}),
                  c.found ? kQuietStart : Reports{});
        EXPECT_EQ(s.z.journal.Lines(), c.posted);
        EXPECT_EQ(s.context.zoomRunning, c.found);
        EXPECT_EQ(s.z.desktop.RegistrationCount(), c.found ? 2u : 0u);
    }
}

TEST(ZoomDetector, StartReportsTheButtonsAndTheUsersOwnEntry) {
    struct Case {
        const char* name;
        ZoomDesktop::Meeting meeting;
        Reports start;  // the start and the first pass
    } cases[] = {
        {"unmuted, camera off", {}, kQuietStart},
        {"muted, camera on, hand raised",
         {.muted = true, .videoOn = true, .handRaised = true},
         {"started 2", "audio 0", "video 1", "hand 1", "share 1", "hand 1", "leave 0"}},
        // Without the entry the start says lowered; the reactions bar corrects it.
        {"hand raised, no own entry",
         {.handRaised = true, .hasSelfEntry = false},
         {"started 2", "audio 1", "video 0", "hand 0", "share 1", "hand 1", "leave 0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ZoomSession s;
        EXPECT_EQ(s.StartInMeeting(c.meeting), c.start);
    }
}

TEST(ZoomDetector, ShareToolbarAndLeaveDialogAreReportedOnEveryPass) {
    ZoomSession s;
    s.StartInMeeting();

    s.z.StartSharing();
    for (int pass = 0; pass < 3; ++pass) {
        EXPECT_EQ(s.Pass(), (Reports{"share 0", "hand 0", "leave 0"}));
        EXPECT_EQ(s.context.zoomWindow, ZoomDesktop::kShareToolbar);
    }
    s.z.OpenLeaveWindow();
    EXPECT_EQ(s.Pass(), (Reports{"share 0", "hand 0", "leave 1"}));
    EXPECT_EQ(s.Pass(), (Reports{"share 0", "hand 0", "leave 1"}));
    s.z.StopSharing();
    s.z.CloseLeaveWindow();
    EXPECT_EQ(s.Pass(), kQuietPass);
    EXPECT_EQ(s.context.zoomWindow, ZoomDesktop::kMeetingWindow);
}

TEST(ZoomDetector, MeetingGoneGivesOneEndReportAndNoRegistrationLeft) {
    struct Case {
        const char* name;
        void (ZoomDesktop::*end)();
        Reports lastPass;
    } cases[] = {
        // Each failed refind first reports that nothing is shared.
        {"all windows closed", &ZoomDesktop::EndMeeting, {"share 1", "share 1", "ended 2"}},
        {"Zoom quits", &ZoomDesktop::QuitZoom, {"ended 2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ZoomSession s;
        s.StartInMeeting();
        EXPECT_EQ(s.z.desktop.RegistrationCount(), 2u);

        (s.z.*c.end)();
        EXPECT_EQ(s.Pass(), c.lastPass);
        s.ExpectIdle();
        s.z.scheduler.AdvanceBy(10s);
        EXPECT_EQ(s.Seen(), Reports{});

        // The next meeting is found on the next wake-up.
        if (!FindProcess(s.z.processes, "Zoom.exe").found) {
            s.z.LaunchZoom();
        }
        s.z.JoinMeeting();
        s.detector.OnProcessStarted();
        EXPECT_EQ(FirstOf(s.Seen(), kQuietStart.size()), kQuietStart);
        EXPECT_EQ(s.z.desktop.RegistrationCount(), 2u);
    }
}

// The meeting goes on in Zoom's other meeting windows when the main one closes; a window
// of any other class does not keep it.
TEST(ZoomDetector, FloatingAndActiveSpeakerWindowsKeepTheMeeting) {
    struct Case {
        const char* className;
        bool kept;
    } cases[] = {
        {"ZPFloatVideoWndClass", true},
        {"ZPActiveSpeakerWndClass", true},
        {"ZPPTMainFrmWndClassEx", false},
    };
    constexpr WindowHandle kOther = 0x2D0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.className);
        ZoomSession s;
        s.StartInMeeting();
        s.z.desktop.OpenWindow(s.z.desktop.Root(),
                               {.name = "Zoom", .className = c.className, .window = kOther});
        s.z.desktop.Remove(s.z.meetingWindow);
        const Reports pass = s.Pass();
        if (c.kept) {
            EXPECT_EQ(pass, (Reports{"share 1", "hand 0", "leave 0"}));
            EXPECT_EQ(s.context.zoomWindow, kOther);
            EXPECT_TRUE(s.context.ZoomIsRunning());
        } else {
            EXPECT_EQ(pass, (Reports{"share 1", "share 1", "ended 2"}));
            s.ExpectIdle();
        }
    }
}

// A stopped detector leaves no running flag behind: otherwise every later button change
// would be charged to Zoom, and key presses on a Zoom layer typed into the window in front.
TEST(ZoomDetector, StopEndsTheMeetingAtTheNextPassAndClearsTheRunningFlag) {
    ZoomSession s;
    s.StartInMeeting();

    s.detector.Stop();
    EXPECT_EQ(s.Seen(), Reports{});
    EXPECT_EQ(s.z.desktop.RegistrationCount(), 0u);
    EXPECT_EQ(s.context.zoomWindow, 0u);
    EXPECT_FALSE(s.context.ZoomIsRunning());
    s.z.SetMuted(true);  // no longer watched
    EXPECT_EQ(s.Pass(), Reports{"ended 2"});
    EXPECT_EQ(s.z.scheduler.Queued(), 0u);
    EXPECT_FALSE(s.context.ZoomIsRunning());
}

TEST(ZoomDetector, StopThenStartWithinOnePassLeavesOneMonitor) {
    ZoomSession s;
    s.StartInMeeting();
    s.z.scheduler.AdvanceBy(200ms);

    s.detector.Stop();
    s.detector.Start();
    // The stopped meeting's end goes out before the new one's start.
    EXPECT_EQ(s.Seen(), Concat({{"ended 2"}, kQuietStart}));
    EXPECT_EQ(s.z.scheduler.Queued(), 1u);
    for (int pass = 0; pass < 4; ++pass) {
        EXPECT_EQ(s.Pass(), kQuietPass);
    }
    EXPECT_EQ(s.z.desktop.RegistrationCount(), 2u);
}

TEST(ZoomDetector, SearchesThatFindNoMeetingReportNothingAndWatchNothing) {
    struct Case {
        const char* name;
        std::function<void(ZoomDesktop&)> setUp;
    } cases[] = {
        {"Zoom not running", [](ZoomDesktop& z) { z.JoinMeeting(); }},
        {"no meeting window", [](ZoomDesktop& z) { z.LaunchZoom(); }},
        {"no control panel",
         [](ZoomDesktop& z) {
             z.LaunchZoom();
             z.JoinMeeting();
             z.desktop.Remove(z.panel);
         }},
        {"no camera button",
         [](ZoomDesktop& z) {
             z.LaunchZoom();
             z.JoinMeeting();
             z.desktop.Remove(z.video);
         }},
        {"panel cannot be searched",
         [](ZoomDesktop& z) {
             z.LaunchZoom();
             z.JoinMeeting();
             z.desktop.SetFaults(z.panel, {.search = true});
         }},
        {"automation unavailable",
         [](ZoomDesktop& z) {
             z.LaunchZoom();
             z.JoinMeeting();
             z.desktop.SetFaults(DesktopFaults{.creation = true});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ZoomSession s;
        c.setUp(s.z);
        s.detector.Start();
        s.z.scheduler.AdvanceBy(2s);
        EXPECT_EQ(s.Seen(), Reports{});
        s.ExpectIdle();
    }
}

TEST(ZoomDetector, SearchLoopTriesFifteenTimesTwoSecondsApart) {
    {
        SCOPED_TRACE("no meeting");
        ZoomSession s;
        s.z.LaunchZoom();
        s.detector.Start();
        s.detector.OnProcessStarted();
        EXPECT_EQ(s.z.sleeper.Slept(), 30s);
        EXPECT_EQ(s.Seen(), Reports{});
    }
    {
        SCOPED_TRACE("Zoom not running");
        ZoomSession s;
        s.detector.Start();
        s.detector.OnProcessStarted();
        EXPECT_EQ(s.z.sleeper.Slept(), 0s);
    }
    {
        SCOPED_TRACE("meeting joined after 5 seconds");
        ZoomSession s;
        s.z.LaunchZoom();
        s.detector.Start();
        s.z.scheduler.RunAfter(5s, [&] { s.z.JoinMeeting(); });
        s.detector.OnProcessStarted();
        // Found by the fourth search, at 6 s; the fifth sees it found and stops.
        EXPECT_EQ(s.z.sleeper.Slept(), 8s);
        EXPECT_EQ(FirstOf(s.Seen(), kQuietStart.size()), kQuietStart);
    }
}

TEST(ZoomDetector, FailureAfterTheClaimLeavesTheDetectorFreeToFindAgain) {
    {
        SCOPED_TRACE("camera button cannot be watched");
        ZoomSession s;
        s.z.LaunchZoom();
        s.z.JoinMeeting();
        s.z.desktop.SetFaults(s.z.video, {.registration = true});
        s.detector.Start();
        EXPECT_EQ(s.Seen(), Reports{});
        s.ExpectIdle();  // the microphone's registration is gone too

        s.z.desktop.SetFaults(s.z.video, {});
        s.detector.OnProcessStarted();
        EXPECT_EQ(FirstOf(s.Seen(), kQuietStart.size()), kQuietStart);
    }
    {
        SCOPED_TRACE("monitor pass fails after the start went out");
        ZoomSession s;
        s.StartInMeeting();
        s.z.desktop.SetFaults(DesktopFaults{.conditions = true});
        EXPECT_EQ(s.Pass(), Reports{"ended 2"});
        s.ExpectIdle();

        s.z.desktop.SetFaults(DesktopFaults{});
        s.detector.OnProcessStarted();
        EXPECT_EQ(FirstOf(s.Seen(), kQuietStart.size()), kQuietStart);
    }
}

TEST(ZoomDetector, ReactionsThatCannotBeSearchedSkipThatPassOnly) {
    ZoomSession s;
    s.StartInMeeting();
    s.z.desktop.SetFaults(s.z.reactions, {.search = true});
    EXPECT_EQ(s.Pass(), Reports{"share 1"});
    s.z.desktop.SetFaults(s.z.reactions, {});
    EXPECT_EQ(s.Pass(), kQuietPass);
}

// Lists the Zoom layer of one keyboard.
struct ZoomLayer final : KeyboardLayerSource {
    std::vector<std::vector<int32_t>> ConnectedLayerTypes() override { return {{2}}; }
};

TEST(ZoomDetector, WindowWatchWakesTheSearchAndReportsTheSharePicker) {
    ZoomSession s;
    s.z.LaunchZoom();
    s.detector.Start();  // nothing to find yet
    // Window events arrive later, as they do from the desktop, so a window is whole
    // when its opening is handled.
    s.z.desktop.SetEventExecutor(&s.z.scheduler);
    ZoomLayer layers;
    WindowOpenHandler watch(s.context, layers);

    s.z.JoinMeeting();
    EXPECT_EQ(s.Seen(), Reports{});
    s.z.scheduler.RunPending();  // the meeting window's opening wakes the search
    EXPECT_EQ(FirstOf(s.Seen(), kQuietStart.size()), kQuietStart);

    s.z.desktop.OpenWindow(
        s.z.desktop.Root(),
        {.name = "Select a window or an application that you want to share", .window = 0x2D0});
    s.z.StartSharing();
    s.z.scheduler.RunPending();
    EXPECT_EQ(s.Seen(), (Reports{"share 2", "share 0"}));
    EXPECT_EQ(s.Pass(), (Reports{"share 0", "hand 0", "leave 0"}));
    s.z.StopSharing();
    s.z.scheduler.RunPending();
    EXPECT_EQ(s.Seen(), Reports{"share 1"});
}

// Sleeps of the search loop pass at once; time moves only on the driving thread.
struct YieldingSleeper final : Sleeper {
    void SleepFor(Duration) override { std::this_thread::yield(); }
};

// A Zoom meeting whose monitor passes a separate thread keeps running.
struct DrivenSession {
    CapturingDebugSink debug;
    ZoomDesktop z;
    YieldingSleeper sleeper;
    DetectorContext context{DetectorPlatform{.automation = &z.desktop,
                                             .processes = &z.processes,
                                             .sleeper = &sleeper,
                                             .scheduler = &z.scheduler,
                                             .input = &z.Input()}};
    std::atomic<bool> driving{true};
    std::thread driver{[this] {
        while (driving) {
            z.scheduler.AdvanceBy(500ms);
            std::this_thread::yield();
        }
    }};

    DrivenSession() {
        z.LaunchZoom();
        z.JoinMeeting();
    }
    ~DrivenSession() { StopDriving(); }
    void StopDriving() {
        driving = false;
        if (driver.joinable()) {
            driver.join();
        }
    }
};

// Every status report falls between a start and its end, and starts and ends alternate.
void ExpectWellFormed(const Reports& reports) {
    bool inMeeting = false;
    for (std::size_t i = 0; i < reports.size(); ++i) {
        SCOPED_TRACE("report " + std::to_string(i) + ": " + reports[i]);
        if (reports[i] == "started 2") {
            EXPECT_FALSE(inMeeting);
            inMeeting = true;
        } else if (reports[i] == "ended 2") {
            EXPECT_TRUE(inMeeting);
            inMeeting = false;
        } else {
            EXPECT_TRUE(inMeeting);
        }
    }
    EXPECT_FALSE(inMeeting);
}

template <typename Pred>
void WaitUntil(Pred pred) {
    while (!pred()) {
        std::this_thread::yield();
    }
}

int Count(const Reports& reports, const std::string& report) {
    return static_cast<int>(std::count(reports.begin(), reports.end(), report));
}

TEST(ZoomDetectorConcurrency, StopDuringAMeetingWhileButtonsChangeAndPassesRun) {
    DrivenSession s;
    std::atomic<bool> renaming{true};
    std::thread renamer([&] {
        for (int i = 0; renaming; ++i) {
            s.z.SetMuted(i % 2 == 0);
        }
    });
    for (int round = 0; round < 30; ++round) {
        RecordingStatusObserver seen;
        auto detector = std::make_unique<ZoomDetector>(s.context);
        detector->AddObserver(&seen);
        detector->Start();
        WaitUntil([&] { return Count(seen.Reports(), "leave 0") >= 2; });  // passes run
        detector->Stop();
        WaitUntil([&] { return Count(seen.Reports(), "ended 2") == 1; });
        EXPECT_EQ(s.z.desktop.RegistrationCount(), 0u);
        EXPECT_FALSE(s.context.ZoomIsRunning());

        detector->Start();
        detector->Stop();
        detector.reset();  // with its last pass pending or running
        EXPECT_EQ(Count(seen.Reports(), "started 2"), 2);
    }
    renaming = false;
    renamer.join();
    s.StopDriving();
    EXPECT_EQ(s.z.desktop.RegistrationCount(), 0u);
    EXPECT_EQ(s.z.scheduler.Queued(), 0u);
}

TEST(ZoomDetectorConcurrency, StopAndStartRacingASearchLoop) {
    DrivenSession s;
    RecordingStatusObserver seen;
    ZoomDetector detector(s.context);
    detector.AddObserver(&seen);
    std::atomic<bool> searching{true};
    std::atomic<int> searches{0};
    std::thread loop([&] {
        while (searching) {
            detector.OnProcessStarted();
            ++searches;
        }
    });
    int watchedWhileStopped = 0;
    for (int round = 0; round < 300; ++round) {
        detector.Start();
        if (round % 3 == 0) {
            std::this_thread::yield();
        }
        detector.Stop();
        // A search that was under way when Stop returned has ended by now: it must not
        // have found the meeting for a stopped detector.
        const int seen = searches;
        WaitUntil([&] { return searches > seen + 1; });
        if (s.z.desktop.RegistrationCount() != 0 || s.context.zoomWindow != 0) {
            ++watchedWhileStopped;
        }
    }
    EXPECT_EQ(watchedWhileStopped, 0);
    searching = false;
    loop.join();
    detector.Stop();
    s.StopDriving();
    s.z.scheduler.AdvanceBy(1s);  // the last stopped meeting reports its end

    const auto reports = seen.Reports();
    EXPECT_GT(Count(reports, "started 2"), 0);
    ExpectWellFormed(reports);
    EXPECT_EQ(s.z.desktop.RegistrationCount(), 0u);
    EXPECT_EQ(s.context.zoomWindow, 0u);
    EXPECT_EQ(s.z.scheduler.Queued(), 0u);
}

TEST(ZoomDetectorConcurrency, DestructionEndsASearchLoopAfterItsCurrentPause) {
    ZoomDesktop z;
    z.LaunchZoom();  // Zoom runs without a meeting: the loop keeps searching
    GateSleeper sleeper;
    DetectorContext context{DetectorPlatform{.automation = &z.desktop,
                                             .processes = &z.processes,
                                             .sleeper = &sleeper,
                                             .scheduler = &z.scheduler,
                                             .input = &z.Input()}};
    auto detector = std::make_unique<ZoomDetector>(context);
    detector->Start();
    // As the window watch calls it: through the registry.
    std::thread loop([&] {
        context.windowOpenObservers.ForEach([](ProcessObserver* o) { o->OnProcessStarted(); });
    });
    sleeper.WaitForFirstSleep();
    std::thread destroy([&] { detector.reset(); });
    // The destructor marks the detector closing before it leaves the registry, then waits
    // for the loop: once the detector is gone from the registry, the loop's pause may end.
    WaitUntil([&] { return context.windowOpenObservers.Snapshot().empty(); });
    sleeper.Open();
    destroy.join();
    loop.join();
    EXPECT_EQ(sleeper.Sleeps(), 1);
}

}  // namespace
