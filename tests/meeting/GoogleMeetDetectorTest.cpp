// The Google Meet detector: meetings found, kept and ended, the monitor's start and
// stop, and the search loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>

#include "tests/meeting/GoogleMeetRig.h"

namespace {

using namespace google_meet_test;

TEST(GoogleMeetDetector, ReportsTheStartOfAMeetingWindowInOrder) {
    MeetFixture f;
    f.meet.OpenBrowser(kFirstWindow);
    f.detector->Start();
    EXPECT_TRUE(f.seen.Reports().empty());

    f.meet.JoinMeeting(f.meet.OpenBrowser(kSecondWindow));
    f.detector->OnProcessStarted();
    EXPECT_EQ(f.seen.Reports(), kStart);
    EXPECT_EQ(f.context.meetWindow.load(), kSecondWindow);

    CapturingDebugSink trace;
    EXPECT_TRUE(f.context.GoogleMeetIsRunning());
    EXPECT_EQ(trace.Text(), "trueGMeet is running");
    EXPECT_TRUE(f.detector->IsFound());

    f.detector->Start();  // already started: ignored
    f.scheduler.AdvanceBy(3s);
    EXPECT_EQ(f.seen.Reports(), kStart);
}

TEST(GoogleMeetDetector, KeepsTheMeetingThroughABackgroundTabAndItsWindow) {
    MeetFixture f;
    f.meet.OpenBrowser(kFirstWindow);
    const int browser = f.meet.OpenBrowser(kSecondWindow);
    f.meet.JoinMeeting(browser);
    f.meet.OpenOtherTab(browser, "Inbox");
    f.detector->Start();
    EXPECT_TRUE(f.seen.Reports().empty()) << "a background tab is not found by the search";

    f.meet.ShowMeetingTab();
    f.detector->OnProcessStarted();
    ASSERT_EQ(f.seen.Reports(), kStart);
    EXPECT_EQ(f.PublishedTab(), nullptr);

    CapturingDebugSink trace;
    f.meet.OpenOtherTab(browser, "Calendar");
    f.scheduler.AdvanceBy(1s);
    EXPECT_TRUE(f.context.meetRunning);
    EXPECT_EQ(f.context.meetWindow.load(), kSecondWindow) << "the tab's own window, not the first";
    EXPECT_EQ(f.PublishedTab(), f.meet.MeetingTab());
    EXPECT_NE(trace.Text().find(GoogleMeetDesktop::kMeetingTitle), std::string::npos);

    f.scheduler.AdvanceBy(5s);
    EXPECT_EQ(f.seen.Reports(), kStart);
}

TEST(GoogleMeetDetector, ClosingTheMeetingTabReportsOneEnd) {
    MeetFixture f;
    const int browser = f.StartInMeeting();
    f.meet.OpenOtherTab(browser, "Inbox");
    f.scheduler.AdvanceBy(1s);
    ASSERT_EQ(f.PublishedTab(), f.meet.MeetingTab());

    CapturingDebugSink trace;
    f.meet.CloseMeetingTab();
    f.scheduler.AdvanceBy(1s);
    EXPECT_EQ(f.seen.Reports(), Concat({kStart, {"ended 8"}}));
    EXPECT_NE(trace.Text().find("meet ending"), std::string::npos);
    EXPECT_EQ(f.context.meetWindow.load(), 0u);
    EXPECT_FALSE(f.context.meetRunning);
    EXPECT_EQ(f.PublishedTab(), nullptr);

    f.scheduler.AdvanceBy(10s);
    EXPECT_EQ(f.seen.Reports(), Concat({kStart, {"ended 8"}}));
    EXPECT_EQ(f.scheduler.Queued(), 0u) << "no monitor left";
}

// The walk from the meeting's tab up to its window breaks off: a parent that is
// missing, or a tab that closes while it is walked. Either ends without hanging.
TEST(GoogleMeetDetector, ParentWalkThatBreaksOffEndsWithoutHanging) {
    struct Case {
        const char* what;
        bool staleTab;
        bool running;
        Reports reports;
    };
    const Case cases[] = {
        {"missing parent: the tab stays, no window", false, true, kStart},
        {"stale tab: skipped, the meeting is gone", true, false, Concat({kStart, {"ended 8"}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MeetFixture f;
        const int browser = f.StartInMeeting();
        f.meet.OpenOtherTab(browser, "Inbox");
        const NodeRef tab = f.meet.MeetingTab();
        const NodeRef window = f.meet.Window(browser);
        f.automation.parentOf = [&](Automation& inner, const ElementRef& element) -> ElementRef {
            const NodeRef node = InMemoryDesktop::NodeOf(element);
            if (c.staleTab && node == tab) {
                f.desktop.Remove(tab);
            } else if (!c.staleTab && node == window) {
                return nullptr;  // the window hangs below no root
            }
            return inner.GetControlViewParent(element);
        };
        f.scheduler.AdvanceBy(1s);
        EXPECT_EQ(f.context.meetRunning.load(), c.running);
        EXPECT_EQ(f.context.meetWindow.load(), 0u);
        EXPECT_EQ(f.PublishedTab(), c.running ? tab : nullptr);
        EXPECT_EQ(f.seen.Reports(), c.reports);
    }
}

TEST(GoogleMeetDetector, StopEndsTheMeetingAtTheMonitorsNextPass) {
    MeetFixture f;
    f.StartInMeeting();
    f.scheduler.AdvanceBy(300ms);
    f.detector->Stop();
    EXPECT_EQ(f.seen.Reports(), kStart) << "Stop itself reports nothing";
    EXPECT_EQ(f.context.meetWindow.load(), 0u);
    f.scheduler.AdvanceBy(700ms);
    EXPECT_EQ(f.seen.Reports(), Concat({kStart, {"ended 8"}}));
    EXPECT_EQ(f.scheduler.Queued(), 0u);
}

TEST(GoogleMeetDetector, StopThenStartWithinAPassLeavesOneMonitor) {
    MeetFixture f;
    const int browser = f.StartInMeeting();
    f.scheduler.AdvanceBy(300ms);
    f.detector->Stop();
    f.scheduler.AdvanceBy(200ms);
    f.detector->Start();
    // The stopped meeting's end comes before the new start, not after it.
    EXPECT_EQ(f.seen.Reports(), Concat({kStart, {"ended 8"}, kStart}));
    EXPECT_EQ(f.scheduler.Queued(), 1u);

    f.scheduler.AdvanceBy(5s);
    EXPECT_EQ(f.seen.Reports(), Concat({kStart, {"ended 8"}, kStart}));
    EXPECT_EQ(f.scheduler.Queued(), 1u);

    f.meet.CloseBrowser(browser);
    f.scheduler.AdvanceBy(3s);
    EXPECT_EQ(f.seen.Reports(), Concat({kStart, {"ended 8"}, kStart, {"ended 8"}}));
    EXPECT_EQ(f.scheduler.Queued(), 0u);
}

TEST(GoogleMeetDetector, StopDuringASearchLeavesNothingFound) {
    MeetFixture f;
    f.meet.JoinMeeting(f.meet.OpenBrowser(kFirstWindow));
    f.automation.beforeRoot = [&] { f.detector->Stop(); };
    f.detector->Start();
    EXPECT_TRUE(f.seen.Reports().empty());
    EXPECT_FALSE(f.detector->IsFound());
    EXPECT_EQ(f.scheduler.Queued(), 0u);
}

TEST(GoogleMeetDetector, TwoSearchesRacingReportOneStart) {
    MeetFixture f;
    f.meet.JoinMeeting(f.meet.OpenBrowser(kFirstWindow));
    // The search of Start is overtaken, after its first check, by a whole search loop.
    f.automation.beforeRoot = [&] { f.detector->OnProcessStarted(); };
    f.detector->Start();
    EXPECT_EQ(f.seen.Reports(), kStart);

    f.scheduler.AdvanceBy(5s);
    EXPECT_TRUE(f.context.meetRunning) << "the winner's monitor still sees its meeting";
    EXPECT_EQ(f.scheduler.Queued(), 1u);
    f.meet.CloseBrowser(0);
    f.scheduler.AdvanceBy(1s);
    EXPECT_EQ(f.seen.Reports(), Concat({kStart, {"ended 8"}}));
}

// An observer that fails the first start it is told about and ignores the rest.
struct FailingObserver final : MeetingStatusChanged {
    bool failed = false;
    void OnMeetingStarted(int32_t) override {
        if (!std::exchange(failed, true)) {
            throw std::runtime_error("observer failed");
        }
    }
    void OnMeetingEnded(int32_t) override {}
    void OnMeetingClosed(int32_t) override {}
    void OnLeaveChanged(int32_t) override {}
    void OnAudioChanged(int32_t) override {}
    void OnShareChanged(int32_t) override {}
    void OnVideoChanged(int32_t) override {}
    void OnHandChanged(int32_t) override {}
    void OnChatChanged(int32_t) override {}
    void OnRecordChanged(int32_t) override {}
};

TEST(GoogleMeetDetector, NeverStaysFoundWithoutAMonitor) {
    {
        SCOPED_TRACE("the scheduler takes no more work");
        MeetFixture f;
        f.scheduler.Shutdown();
        f.StartInMeeting();
        EXPECT_EQ(f.seen.Reports(), Concat({kStart, {"ended 8"}}));
        EXPECT_FALSE(f.context.meetRunning);
        EXPECT_FALSE(f.detector->IsFound());
    }
    {
        SCOPED_TRACE("an observer fails the start report");
        MeetFixture f;
        FailingObserver failing;
        f.detector->AddObserver(&failing);
        f.StartInMeeting();
        EXPECT_EQ(f.seen.Reports(), Reports({"started 8", "ended 8"}));
        EXPECT_EQ(f.scheduler.Queued(), 0u);
        // Found was given back: the next search finds the meeting again.
        f.detector->OnProcessStarted();
        EXPECT_EQ(f.seen.Reports(), Concat({{"started 8", "ended 8"}, kStart}));
    }
}

TEST(GoogleMeetDetector, BrowserEndStopsWatchingOnlyWhenTheMeetingIsGone) {
    MeetFixture f;
    const int other = f.meet.OpenBrowser(kFirstWindow);
    const int browser = f.StartInMeeting(kSecondWindow);
    f.meet.CloseBrowser(other);
    f.detector->OnProcessStopped();
    EXPECT_EQ(f.context.meetWindow.load(), kSecondWindow) << "the meeting's browser still runs";

    f.scheduler.AdvanceBy(300ms);
    f.meet.CloseBrowser(browser);
    f.detector->OnProcessStopped();
    EXPECT_EQ(f.context.meetWindow.load(), 0u);
    EXPECT_EQ(f.seen.Reports(), kStart) << "the end is the monitor's to report";
    f.scheduler.AdvanceBy(700ms);
    EXPECT_EQ(f.seen.Reports(), Concat({kStart, {"ended 8"}}));
}

// A browser that does not answer (hung or stopped) drops out of the desktop's search: its
// meeting goes on until its window answers again without the meeting, or the browser ends.
TEST(GoogleMeetDetector, KeepsTheMeetingWhileItsBrowserDoesNotAnswer) {
    for (const bool browserEnds : {false, true}) {
        SCOPED_TRACE(browserEnds ? "the browser ends" : "the window answers again");
        MeetFixture f;
        const int browser = f.StartInMeeting();
        ASSERT_EQ(f.seen.Reports(), kStart);
        f.meet.LeaveMeeting();  // the search sees no meeting...
        f.desktop.SetFaults(f.meet.Window(browser), {.unanswered = true});  // ...and no answer
        f.scheduler.AdvanceBy(5s);
        EXPECT_EQ(f.seen.Reports(), kStart);
        EXPECT_TRUE(f.context.meetRunning);
        EXPECT_EQ(f.context.meetWindow.load(), kFirstWindow);

        if (browserEnds) {
            f.meet.CloseBrowser(browser);
        } else {
            f.desktop.SetFaults(f.meet.Window(browser), ElementFaults{});
        }
        f.scheduler.AdvanceBy(1s);
        EXPECT_EQ(f.seen.Reports(), Concat({kStart, {"ended 8"}}));
        EXPECT_FALSE(f.context.meetRunning);
        EXPECT_EQ(f.context.meetWindow.load(), 0u);
    }
}

// Only a browser that is still running and slow to answer keeps its meeting: a window
// whose process is gone, or whose searches fail for another reason, shows none.
TEST(GoogleMeetDetector, KeepsTheMeetingOnlyForARunningBrowserThatDoesNotAnswer) {
    struct Case {
        const char* what;
        ElementFaults faults;
        bool processEnds;
    };
    const Case cases[] = {
        {"no answer, no browser process left", {.unanswered = true}, true},
        {"a failure that is no timeout", {.search = true}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MeetFixture f;
        const int browser = f.StartInMeeting();
        f.meet.LeaveMeeting();
        f.desktop.SetFaults(f.meet.Window(browser), c.faults);
        if (c.processEnds) {
            f.meet.EndProcess(browser);
        }
        f.scheduler.AdvanceBy(2s);
        EXPECT_EQ(f.seen.Reports(), Concat({kStart, {"ended 8"}}));
        EXPECT_FALSE(f.context.meetRunning);
    }
}

// The accessibility bus restarts: the connection the meeting was found on fails from then
// on, and the meeting is looked for on a new one, which the following checks keep: kept
// while its tab is open, ended once it closes, while the browser runs on.
TEST(GoogleMeetDetector, AfterTheAccessibilityBusRestartsTheMeetingIsFollowedOnANewConnection) {
    MeetFixture f;
    const int browser = f.StartInMeeting();
    f.meet.OpenOtherTab(browser, "Inbox");  // the meeting goes on in a background tab
    f.scheduler.AdvanceBy(1s);
    const int connections = f.automation.created;
    f.desktop.CloseConnections();
    f.scheduler.AdvanceBy(3s);
    EXPECT_EQ(f.automation.created, connections + 1) << "a new connection at every check";
    EXPECT_EQ(f.seen.Reports(), kStart);
    EXPECT_TRUE(f.context.meetRunning);
    EXPECT_EQ(f.context.meetWindow.load(), kFirstWindow);
    EXPECT_NE(f.PublishedTab(), nullptr);

    f.meet.CloseMeetingTab();
    f.scheduler.AdvanceBy(1s);
    EXPECT_EQ(f.seen.Reports(), Concat({kStart, {"ended 8"}}));
    EXPECT_FALSE(f.context.meetRunning);
    EXPECT_EQ(f.context.meetWindow.load(), 0u);
}

// A browser start gives the meeting 0.2 s to appear, then ten searches a second apart.
TEST(GoogleMeetDetector, SearchLoopPausesFirstThenTriesTenTimes) {
    struct Case {
        const char* name;
        std::chrono::milliseconds joinAt;  // after the browser start
        bool found;
        int searches;  // "finding meet try N" traces
    };
    const Case cases[] = {
        {"meeting within the first pause: the first search finds it", 150ms, true, 2},
        {"meeting before the last search", 9100ms, true, 10},
        {"meeting after the last search", 9300ms, false, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MeetFixture f;
        f.detector->Start();
        const int browser = f.meet.OpenBrowser(kFirstWindow);
        f.scheduler.RunAfter(c.joinAt, [&] { f.meet.JoinMeeting(browser); });
        CapturingDebugSink trace;
        f.detector->OnProcessStarted();

        const std::string text = trace.Text();
        int searches = 0;
        for (auto at = text.find("finding meet try "); at != std::string::npos;
             at = text.find("finding meet try ", at + 1)) {
            ++searches;
        }
        EXPECT_EQ(searches, c.searches);
        EXPECT_EQ(f.seen.Reports().empty(), !c.found);
        if (!c.found) {
            EXPECT_EQ(f.sleeper.Slept(), 200ms + 10s);
        }
    }
}

TEST(GoogleMeetDetector, BrowserProcessesWakeItThroughTheProcessWatch) {
    MeetFixture f;
    ProcessMonitor watch(f.context);
    // The standard output's traces are written while debugging is on.
    mossfeather::platform::testing::DebugSwitch debugging;
    ::testing::internal::CaptureStdout();
    f.detector->Start();
    CapturingDebugSink trace;

    const int browser = f.meet.OpenBrowser(kFirstWindow);  // picked up at the next poll, 1 s
    f.scheduler.RunAfter(2500ms, [&] { f.meet.JoinMeeting(browser); });
    f.scheduler.AdvanceBy(1s);
    EXPECT_EQ(f.seen.Reports(), kStart);
    // Searches at 1.2 s, 2.2 s and 3.2 s; the one at 4.2 s sees the meeting found.
    const std::string searches = trace.Text();
    EXPECT_NE(searches.find("finding meet try 3"), std::string::npos);
    EXPECT_EQ(searches.find("finding meet try 4"), std::string::npos);

    {
        CapturingDebugSink second;
        f.meet.OpenBrowser(kSecondWindow);
        f.scheduler.AdvanceBy(1s);
        EXPECT_NE(second.Text().find("finding meet try 0"), std::string::npos);
        EXPECT_EQ(second.Text().find("finding meet try 1"), std::string::npos);
    }

    f.meet.CloseBrowser(browser);
    f.scheduler.AdvanceBy(2s);
    EXPECT_EQ(f.seen.Reports(), Concat({kStart, {"ended 8"}}));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Event occurred\nEvent occurred\nEvent occurred\n");
}

// A whole meeting as a user holds it: the browser starts, the user joins, works the
// meeting's buttons, moves to another tab and back, and leaves.
TEST(GoogleMeetDetector, ScriptedSession) {
    MeetFixture f;
    ProcessMonitor watch(f.context);
    // The standard output's traces are written while debugging is on.
    mossfeather::platform::testing::DebugSwitch debugging;
    ::testing::internal::CaptureStdout();
    f.detector->Start();

    const int browser = f.meet.OpenBrowser(kFirstWindow);
    f.scheduler.RunAfter(1800ms, [&] { f.meet.JoinMeeting(browser); });
    f.scheduler.AdvanceBy(1s);
    EXPECT_EQ(f.seen.Reports(), kStart);
    EXPECT_EQ(f.context.meetWindow.load(), kFirstWindow);

    // The meeting's buttons are not watched: working them reports nothing.
    f.meet.ToggleMicrophone();
    f.meet.ToggleCamera();
    f.meet.TogglePresenting();
    f.meet.ToggleHand();
    f.scheduler.AdvanceBy(2s);
    EXPECT_EQ(f.seen.Reports(), kStart);

    f.meet.OpenOtherTab(browser, "Shared document");
    f.scheduler.AdvanceBy(1s);
    EXPECT_EQ(f.PublishedTab(), f.meet.MeetingTab());
    EXPECT_EQ(f.context.meetWindow.load(), kFirstWindow);

    f.meet.ShowMeetingTab();
    f.meet.ToggleMicrophone();
    f.scheduler.AdvanceBy(1s);
    EXPECT_TRUE(f.context.GoogleMeetIsRunning());

    f.meet.LeaveMeeting();
    f.scheduler.AdvanceBy(1s);
    EXPECT_FALSE(f.context.meetRunning);
    f.meet.CloseBrowser(browser);
    f.scheduler.AdvanceBy(2s);

    EXPECT_EQ(f.seen.Reports(), Concat({kStart, {"ended 8"}}));
    EXPECT_EQ(f.context.meetWindow.load(), 0u);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Event occurred\nEvent occurred\n");
    f.detector.reset();
    EXPECT_TRUE(f.context.processObservers.Snapshot().empty());
    EXPECT_TRUE(f.context.statusObservers.Snapshot().empty());
}

}  // namespace
#include "platform/testing/CapturingDebugSink.h"
