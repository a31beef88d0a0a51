#include "daemon/meeting/TeamsDetector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "daemon/meeting/WindowOpenHandler.h"
#include "platform/InMemoryDesktop.h"
#include "platform/testing/CapturingDebugSink.h"
#include "platform/testing/ManualScheduler.h"
#include "platform/testing/ScriptedProcessTable.h"
#include "tests/meeting/DetectorFixtures.h"
#include "tests/support/TeamsDesktop.h"

using namespace std::chrono_literals;
using namespace mossfeather;
using namespace mossfeather::platform;
using mossfeather::platform::testing::CapturingDebugSink;
using mossfeather::platform::testing::ManualScheduler;
using mossfeather::platform::testing::ScriptedProcessTable;
using mossfeather::platform::testing::VirtualSleeper;
using mossfeather::testing::RecordingStatusObserver;
using mossfeather::testing::TeamsDesktop;

namespace {

using Reports = std::vector<std::string>;

const Reports kMeetingFound = {"started 4", "started 4", "audio 1", "video 0", "hand 2", "share 3"};

// The desktop's automation objects, with a hook that runs before the next one is made.
class HookedAutomationFactory final : public AutomationFactory {
public:
    explicit HookedAutomationFactory(InMemoryDesktop& desktop) : desktop_(desktop) {}
    std::shared_ptr<Automation> CreateAutomation() override {
        if (auto hook = std::exchange(beforeNext, nullptr)) {
            hook();
        }
        return desktop_.CreateAutomation();
    }
    std::function<void()> beforeNext;

private:
    InMemoryDesktop& desktop_;
};

struct TeamsLayer final : KeyboardLayerSource {
    std::vector<std::vector<int32_t>> ConnectedLayerTypes() override { return {{MeetingAppTeams}}; }
};

// A Teams detector with one recording observer, on an in-memory desktop and virtual time.
struct TeamsRig {
    CapturingDebugSink traces;
    InMemoryDesktop desktop;
    HookedAutomationFactory factory{desktop};
    ScriptedProcessTable processes;
    ManualScheduler scheduler;
    VirtualSleeper sleeper{scheduler};
    DetectorContext context{DetectorPlatform{.automation = &factory,
                                             .processes = &processes,
                                             .sleeper = &sleeper,
                                             .scheduler = &scheduler}};
    TeamsDesktop teams{desktop, processes};
    RecordingStatusObserver seen;
    std::unique_ptr<TeamsDetector> detector = std::make_unique<TeamsDetector>(context);

    TeamsRig() { detector->AddObserver(&seen); }

    // The reports since the last call.
    Reports Take() {
        auto reports = seen.Reports();
        seen.Clear();
        return reports;
    }
    // Lets the monitor run count passes.
    void Passes(int count = 1) { scheduler.AdvanceBy(count * 1s); }
    // Teams shows a meeting in its full window and the detector has taken it up.
    Reports FindMeeting(TeamsDesktop::Toolbar toolbar = {}) {
        teams.StartProcess();
        teams.OpenWindow();
        teams.JoinMeeting(toolbar);
        detector->Start();
        return Take();
    }
    // The detector is started before Teams shows a meeting, so it has not found it yet.
    void MeetingShowsAfterStart() {
        teams.StartProcess();
        detector->Start();
        teams.OpenWindow();
        teams.JoinMeeting();
    }
    bool Traced(const std::string& text) const {
        return traces.Text().find(text) != std::string::npos;
    }
};

TEST(TeamsDetector, ScriptedSessionReportsEveryStepInOrder) {
    TeamsRig rig;
    TeamsLayer layer;
    WindowOpenHandler watch(rig.context, layer);

    rig.teams.StartProcess();
    rig.detector->Start();  // no window yet
    // The window opens on the pre-join screen; the meeting toolbar appears 3 s later,
    // while the search loop that the window woke is still looking.
    rig.scheduler.RunAfter(3s, [&] { rig.teams.JoinMeeting(); });
    rig.teams.OpenWindow();
    EXPECT_EQ(rig.context.teamsWindow, TeamsDesktop::kWindow);
    EXPECT_TRUE(TeamsDetector::IsRunning(rig.context));

    rig.teams.ToggleMute();
    rig.teams.ToggleCamera();
    rig.Passes();  // the monitor sees the camera on, too
    rig.teams.RaiseHand();
    rig.teams.LowerHand();
    rig.teams.OpenShareTray();
    rig.teams.StartSharing();
    rig.teams.StopSharing();
    rig.Passes(3);

    rig.teams.ShowCompact();
    rig.Passes(2);  // compact mode noticed, then the watch moves to the call window
    EXPECT_TRUE(rig.context.teamsMinimized);
    rig.teams.ToggleMute();
    rig.teams.ToggleCamera();
    rig.Passes();

    rig.teams.ShowFull();
    rig.Passes();  // back in full: the watch moves back, the monitor sees the camera off
    EXPECT_FALSE(rig.context.teamsMinimized);
    rig.teams.ToggleMute();

    rig.teams.LeaveMeeting();
    rig.Passes();
    rig.teams.EndProcess();
    rig.Passes(5);

    const Reports expected = {
        "started 4", "started 4", "audio 1", "video 0", "hand 2", "share 3",  // found
        "audio 0",   "video 1",   "video 1",                                  // mute, camera
        "hand 1",    "hand 0",                                                // hand
        "share 2",   "share 0",   "share 1",                                  // share
        "audio 1",   "video 0",                                               // compact window
        "video 0",   "audio 0",                                               // full window
        "ended 4",
    };
    EXPECT_EQ(rig.Take(), expected);
    EXPECT_EQ(rig.context.teamsWindow, 0u);
    EXPECT_FALSE(TeamsDetector::IsRunning(rig.context));
    EXPECT_EQ(rig.scheduler.Queued(), 0u);
    // The window watch's own: opened, content changed, retitled.
    EXPECT_EQ(rig.desktop.RegistrationCount(), 3u);
}

// A web app's toolbar holds its buttons in unnamed wrappers: they are still the toolbar's
// children, so the meeting shows in the full window and is followed there.
TEST(TeamsDetector, ToolbarButtonsInUnnamedWrappersAreTheToolbarsChildren) {
    TeamsRig rig;
    ASSERT_EQ(rig.FindMeeting({.wrapped = true}), kMeetingFound);
    EXPECT_FALSE(rig.context.teamsMinimized);
    rig.Passes(2);
    rig.teams.ToggleMute();
    rig.teams.ToggleCamera();
    rig.Passes();
    EXPECT_EQ(rig.Take(), (Reports{"audio 0", "video 1", "video 1"}));
    EXPECT_FALSE(rig.context.teamsMinimized);
    EXPECT_TRUE(TeamsDetector::IsRunning(rig.context));
}

TEST(TeamsDetector, CompactCallWindowTakesOverTheMicrophoneAndCameraWatch) {
    TeamsRig rig;
    ASSERT_EQ(rig.FindMeeting(), kMeetingFound);

    rig.teams.ShowCompact();
    rig.Passes();
    rig.teams.ToggleMute();
    EXPECT_TRUE(rig.Take().empty()) << "watched before the move";

    rig.Passes();
    EXPECT_FALSE(rig.Traced("register fail"));
    rig.teams.ToggleMute();
    rig.teams.ToggleCamera();
    EXPECT_EQ(rig.Take(), (Reports{"audio 1", "video 1"})) << "each button watched once";
    EXPECT_EQ(rig.context.teamsWindow, TeamsDesktop::kWindow);
}

// In the compact window, a call toolbar that gives way to the share tray ("Share
// content") keeps the meeting and shows the picker open; with neither, it is over.
TEST(TeamsDetector, ShareTrayOfTheCompactWindowKeepsTheMeeting) {
    TeamsRig rig;
    ASSERT_EQ(rig.FindMeeting(), kMeetingFound);
    rig.teams.ShowCompact();
    rig.Passes(2);
    ASSERT_TRUE(rig.context.teamsMinimized);
    rig.Take();

    rig.teams.RemoveToolbar();
    const NodeRef tray = rig.desktop.Add(rig.teams.Window(), {.name = "Share content"});
    rig.Passes(2);
    EXPECT_EQ(rig.Take(), (Reports{"share 2", "share 2"}));
    EXPECT_TRUE(TeamsDetector::IsRunning(rig.context));

    rig.desktop.Remove(tray);
    rig.Passes();
    EXPECT_EQ(rig.Take(), Reports{"ended 4"});
    EXPECT_FALSE(TeamsDetector::IsRunning(rig.context));
}

TEST(TeamsDetector, MonitorFollowsTheCameraButtonOfTheFullWindow) {
    struct Case {
        const char* change;
        void (TeamsDesktop::*apply)();
        const char* trace;
        Reports reports;
    };
    const Case cases[] = {
        // Stale for one pass: reported off, then on again from the new button.
        {"replaced", &TeamsDesktop::ReplaceCamera, "moving", {"video 0", "video 1"}},
        {"removed", &TeamsDesktop::RemoveCamera, "no cso", {}},
        {"toolbar removed", &TeamsDesktop::RemoveToolbar, "no mc", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.change);
        TeamsRig rig;
        rig.FindMeeting();
        rig.teams.ToggleCamera();
        rig.Passes();
        ASSERT_EQ(rig.Take(), (Reports{"video 1", "video 1"}));

        (rig.teams.*c.apply)();
        rig.Passes(3);
        EXPECT_TRUE(rig.Traced(c.trace));
        EXPECT_EQ(rig.Take(), c.reports);
        EXPECT_EQ(rig.scheduler.Queued(), 1u) << "the monitor goes on";
    }
}

// Teams in a browser: the meeting's tab closes and the window lives on under another
// tab's title. The meeting ends at the next pass.
TEST(TeamsDetector, WindowRetitledWithoutTeamsEndsTheMeeting) {
    TeamsRig rig;
    ASSERT_EQ(rig.FindMeeting(), kMeetingFound);
    rig.Passes();
    rig.teams.RemoveToolbar();
    rig.desktop.Rename(rig.teams.Window(), "Inbox - Web Browser");
    rig.Passes();
    EXPECT_EQ(rig.Take(), Reports{"ended 4"});
    EXPECT_FALSE(TeamsDetector::IsRunning(rig.context));
    EXPECT_EQ(rig.context.teamsWindow, 0u);
    EXPECT_EQ(rig.scheduler.Queued(), 0u);
}

// A window that does not answer (its browser hung or stopped) keeps its meeting as it was,
// whatever its reads give meanwhile; once it answers, the meeting is followed again.
TEST(TeamsDetector, KeepsTheMeetingWhileItsWindowDoesNotAnswer) {
    struct Case {
        const char* what;
        ElementFaults faults;
    };
    const Case cases[] = {
        {"its searches time out", {.unanswered = true}},
        {"its name cannot be read either", {.name = true, .unanswered = true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TeamsRig rig;
        ASSERT_EQ(rig.FindMeeting(), kMeetingFound);
        rig.Passes();
        rig.desktop.SetFaults(rig.teams.Window(), c.faults);
        rig.Passes(10);
        EXPECT_TRUE(rig.Take().empty());
        EXPECT_TRUE(TeamsDetector::IsRunning(rig.context));
        EXPECT_EQ(rig.context.teamsWindow, TeamsDesktop::kWindow);

        rig.desktop.SetFaults(rig.teams.Window(), ElementFaults{});
        rig.Passes();
        rig.teams.ToggleMute();
        rig.teams.ToggleCamera();
        rig.Passes();
        EXPECT_EQ(rig.Take(), (Reports{"audio 0", "video 1", "video 1"}));
        rig.teams.LeaveMeeting();
        rig.Passes();
        EXPECT_EQ(rig.Take(), Reports{"ended 4"});
    }
}

// Only a running process that is slow to answer keeps its meeting.
TEST(TeamsDetector, KeepsTheMeetingOnlyForARunningProcessThatDoesNotAnswer) {
    struct Case {
        const char* what;
        ElementFaults faults;
        bool processEnds;
    };
    const Case cases[] = {
        {"no answer, no Teams process left", {.unanswered = true}, true},
        {"a failure that is no timeout", {.search = true}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TeamsRig rig;
        ASSERT_EQ(rig.FindMeeting(), kMeetingFound);
        rig.desktop.SetFaults(rig.teams.Window(), c.faults);
        if (c.processEnds) {
            rig.teams.EndProcess();
        }
        rig.Passes(2);
        EXPECT_EQ(rig.Take(), Reports{"ended 4"});
        EXPECT_FALSE(TeamsDetector::IsRunning(rig.context));
    }
}

// Content changes under Teams' window search only where a meeting left it: a chat page
// changing twice a second for a minute starts no search, and a meeting that leaves the page
// and comes back is found again, each time.
TEST(TeamsDetector, ContentChangesSearchOnlyAfterAMeetingLeftTheWindow) {
    TeamsRig rig;
    TeamsLayer layer;
    WindowOpenHandler watch(rig.context, layer);
    rig.teams.StartProcess();
    rig.detector->Start();
    rig.teams.OpenWindow();  // "Chat | Microsoft Teams": its opening's searches end
    const auto slept = rig.sleeper.Slept();
    for (int i = 0; i < 120; ++i) {
        rig.desktop.RaiseAutomationEvent(rig.teams.Window(), kStructureChangedEventId);
        rig.scheduler.AdvanceBy(500ms);
    }
    EXPECT_EQ(rig.sleeper.Slept(), slept) << "a chat page started searches";
    EXPECT_TRUE(rig.Take().empty());

    rig.teams.JoinMeeting();
    rig.detector->OnProcessStarted();
    ASSERT_EQ(rig.Take(), kMeetingFound);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        rig.teams.ShowCompact();
        rig.Passes(2);
        rig.teams.RemoveToolbar();  // the meeting leaves the page
        rig.Passes();
        ASSERT_EQ(rig.Take(), Reports{"ended 4"});
        rig.teams.ShowFull();  // and comes back, the title unchanged
        rig.desktop.RaiseAutomationEvent(rig.teams.Window(), kStructureChangedEventId);
        EXPECT_EQ(rig.Take(), kMeetingFound);
    }
}

TEST(TeamsDetector, MeetingWithoutShareButtonIsWatchedThroughTheOtherThree) {
    TeamsRig rig;
    EXPECT_EQ(rig.FindMeeting({.share = false}), kMeetingFound);
    EXPECT_TRUE(rig.Traced("failed share register"));
    EXPECT_FALSE(rig.Traced("failed audio register"));
    EXPECT_FALSE(rig.Traced("failed video register"));
    EXPECT_FALSE(rig.Traced("failed raise register"));
    EXPECT_EQ(rig.desktop.RegistrationCount(), 3u);

    rig.teams.ToggleMute();
    rig.teams.ToggleCamera();
    rig.teams.RaiseHand();
    EXPECT_EQ(rig.Take(), (Reports{"audio 0", "video 1", "hand 1"}));
}

TEST(TeamsDetector, ToolbarWithoutChatOnlyMarksCompactModeUntilTheFullWindowShows) {
    TeamsRig rig;
    EXPECT_TRUE(rig.FindMeeting({.chat = false}).empty());
    EXPECT_TRUE(rig.context.teamsMinimized);
    EXPECT_FALSE(rig.detector->IsFound());
    EXPECT_EQ(rig.scheduler.Queued(), 0u);
    EXPECT_EQ(rig.desktop.RegistrationCount(), 0u);

    rig.teams.ShowFull();
    rig.detector->OnProcessStarted();
    EXPECT_EQ(rig.Take(), kMeetingFound);
    EXPECT_FALSE(rig.context.teamsMinimized);
    EXPECT_EQ(rig.desktop.RegistrationCount(), 4u) << "the watch moved, not doubled";
    rig.teams.ToggleMute();
    EXPECT_EQ(rig.Take(), (Reports{"audio 0"}));
}

TEST(TeamsDetector, FailedFirstRefindGivesTheMeetingUpAndALaterSearchTakesItAgain) {
    TeamsRig rig;
    rig.teams.StartProcess();
    // Teams' main window lies in front of the meeting window.
    const auto mainWindow =
        rig.desktop.Add(rig.desktop.Root(), {.name = "Activity | Microsoft Teams",
                                             .className = "TeamsWebView",
                                             .controlType = kWindowControlType,
                                             .window = 0x2A0200});
    rig.teams.OpenWindow();
    rig.teams.JoinMeeting({.chat = false});
    rig.detector->Start();
    ASSERT_TRUE(rig.context.teamsMinimized);

    // In compact mode the monitor's first look goes to the main window, finds no
    // meeting and fails; once the main window is closed the next attempt holds.
    rig.teams.ShowFull();
    rig.scheduler.RunAfter(1s, [&] { rig.desktop.Close(mainWindow); });
    rig.detector->OnProcessStarted();

    Reports expected = {"started 4", "ended 4"};
    expected.insert(expected.end(), kMeetingFound.begin(), kMeetingFound.end());
    EXPECT_EQ(rig.Take(), expected);
    EXPECT_EQ(rig.scheduler.Queued(), 1u);
    rig.teams.ToggleMute();
    rig.Passes();
    EXPECT_EQ(rig.Take(), (Reports{"audio 0"}));
}

TEST(TeamsDetector, EitherTeamsProcessLetsTheMeetingBeFound) {
    const std::pair<const char*, bool> cases[] = {
        {"/opt/teams/Teams.exe", true},
        {"/opt/teams/msteams.exe", true},
        {"/opt/teams/teams.exe", false},
        {"/usr/bin/chrome", false},
    };
    for (const auto& [path, found] : cases) {
        SCOPED_TRACE(path);
        TeamsRig rig;
        rig.teams.StartProcess(path);
        rig.teams.OpenWindow();
        rig.teams.JoinMeeting();
        rig.detector->Start();
        EXPECT_EQ(rig.Take(), found ? kMeetingFound : Reports{});
    }
}

TEST(TeamsDetector, SearchLoopTriesFifteenTimesWhileTeamsRunsWithoutAMeeting) {
    TeamsRig rig;
    rig.detector->Start();
    rig.detector->OnProcessStarted();
    EXPECT_EQ(rig.sleeper.Slept(), 0s) << "Teams is not running";

    rig.teams.StartProcess();
    rig.teams.OpenWindow();
    rig.detector->OnProcessStarted();
    EXPECT_EQ(rig.sleeper.Slept(), 30s);
    EXPECT_TRUE(rig.Take().empty());
}

TEST(TeamsDetector, SearchThatLosesTheClaimLeavesTheWinnersWatchAlone) {
    TeamsRig rig;
    rig.MeetingShowsAfterStart();
    // A second search finds the meeting while the first is still looking.
    rig.factory.beforeNext = [&] { rig.detector->OnProcessStarted(); };
    rig.detector->OnProcessStarted();

    EXPECT_EQ(rig.Take(), kMeetingFound);
    EXPECT_EQ(rig.desktop.RegistrationCount(), 4u);
    rig.teams.ToggleMute();
    rig.teams.ToggleCamera();
    EXPECT_EQ(rig.Take(), (Reports{"audio 0", "video 1"}));

    rig.detector->Stop();
    EXPECT_EQ(rig.Take(), (Reports{"ended 4"}));
    EXPECT_EQ(rig.desktop.RegistrationCount(), 0u);
}

TEST(TeamsDetector, SearchUnderWayWhenStoppedTakesNothingUp) {
    TeamsRig rig;
    rig.MeetingShowsAfterStart();
    rig.factory.beforeNext = [&] { rig.detector->Stop(); };
    rig.detector->OnProcessStarted();

    EXPECT_EQ(rig.Take(), (Reports{"ended 4"}));
    EXPECT_EQ(rig.desktop.RegistrationCount(), 0u);
    EXPECT_EQ(rig.scheduler.Queued(), 0u);
}

TEST(TeamsDetector, StopReportsTheEndEvenWithoutAMeetingAndClearsTheRunningFlag) {
    TeamsRig rig;
    rig.detector->Stop();
    EXPECT_EQ(rig.Take(), (Reports{"ended 4"}));

    rig.FindMeeting();
    ASSERT_TRUE(TeamsDetector::IsRunning(rig.context));
    rig.detector->Stop();
    EXPECT_EQ(rig.Take(), (Reports{"ended 4"}));
    EXPECT_FALSE(TeamsDetector::IsRunning(rig.context));
    EXPECT_EQ(rig.context.teamsWindow, 0u);
    EXPECT_EQ(rig.desktop.RegistrationCount(), 0u);
    rig.teams.ToggleMute();
    rig.Passes(3);
    EXPECT_TRUE(rig.Take().empty());
    EXPECT_EQ(rig.scheduler.Queued(), 0u);
    EXPECT_FALSE(TeamsDetector::IsRunning(rig.context));
}

TEST(TeamsDetector, StopThenStartWithinOnePassLeavesOneMonitor) {
    TeamsRig rig;
    rig.FindMeeting();
    rig.detector->Stop();
    rig.detector->Start();
    Reports expected = {"ended 4"};
    expected.insert(expected.end(), kMeetingFound.begin(), kMeetingFound.end());
    EXPECT_EQ(rig.Take(), expected);

    rig.Passes(3);
    EXPECT_EQ(rig.scheduler.Queued(), 1u);
    rig.teams.ToggleCamera();
    rig.Passes();
    EXPECT_EQ(rig.Take(), (Reports{"video 1", "video 1"})) << "the handler's, then one monitor's";
}

TEST(TeamsDetector, DestroyedDetectorLeavesNoMonitorOrRegistration) {
    TeamsRig rig;
    rig.FindMeeting();
    ASSERT_EQ(rig.scheduler.Queued(), 1u);
    rig.detector.reset();
    EXPECT_EQ(rig.scheduler.Queued(), 0u);
    EXPECT_EQ(rig.desktop.RegistrationCount(), 0u);
    EXPECT_TRUE(rig.context.windowOpenObservers.Snapshot().empty());
    EXPECT_TRUE(rig.context.statusObservers.Snapshot().empty());
}

TEST(TeamsDetectorConcurrency, StopDuringAMeetingEndsAllReports) {
    for (int round = 0; round < 20; ++round) {
        TeamsRig rig;
        rig.FindMeeting();
        std::atomic<bool> done{false};
        std::thread monitor([&] {
            while (!done) {
                rig.Passes();
            }
        });
        std::thread user([&] {
            while (!done) {
                rig.teams.ToggleMute();
                rig.teams.ToggleCamera();
            }
        });
        while (rig.seen.Reports().size() < 10) {
            std::this_thread::yield();
        }
        rig.detector->Stop();
        const Reports atStop = rig.seen.Reports();
        done = true;
        monitor.join();
        user.join();

        ASSERT_FALSE(atStop.empty());
        EXPECT_EQ(atStop.back(), "ended 4");
        EXPECT_EQ(rig.seen.Reports(), atStop) << "reported after Stop returned";
        EXPECT_EQ(rig.desktop.RegistrationCount(), 0u);
        EXPECT_FALSE(TeamsDetector::IsRunning(rig.context)) << "a pass under way set it again";
        rig.Passes(2);
        EXPECT_EQ(rig.scheduler.Queued(), 0u);
    }
}

TEST(TeamsDetectorConcurrency, StopRacingASearchLoopLeavesNothingFound) {
    for (int round = 0; round < 50; ++round) {
        TeamsRig rig;
        rig.MeetingShowsAfterStart();
        std::thread search([&] { rig.detector->OnProcessStarted(); });
        rig.detector->Stop();
        search.join();

        const Reports reports = rig.Take();
        ASSERT_FALSE(reports.empty());
        EXPECT_EQ(reports.back(), "ended 4");
        EXPECT_EQ(rig.desktop.RegistrationCount(), 0u);
        rig.Passes(2);
        EXPECT_EQ(rig.scheduler.Queued(), 0u);
        rig.detector->Start();
        EXPECT_EQ(rig.Take(), kMeetingFound) << "found is not left claimed";
    }
}

TEST(TeamsDetectorConcurrency, DestructionWaitsForTheSearchLoopAndMonitor) {
    for (int round = 0; round < 50; ++round) {
        TeamsRig rig;
        TeamsLayer layer;
        WindowOpenHandler watch(rig.context, layer);
        rig.teams.StartProcess();
        rig.detector->Start();
        rig.scheduler.RunAfter(1s, [&] { rig.teams.JoinMeeting(); });
        std::thread opener([&] { rig.teams.OpenWindow(); });
        rig.detector.reset();
        opener.join();

        rig.Passes(5);
        // The window watch's own: opened, content changed, retitled.
        EXPECT_EQ(rig.desktop.RegistrationCount(), 3u);
        EXPECT_EQ(rig.scheduler.Queued(), 0u);
    }
}

}  // namespace
