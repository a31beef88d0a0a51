#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <thread>

#include "daemon/meeting/ProcessMonitor.h"
#include "daemon/meeting/WindowOpenHandler.h"
#include "platform/InMemoryDesktop.h"
#include "platform/ThreadPool.h"
#include "platform/testing/CapturingDebugSink.h"
#include "platform/testing/ManualScheduler.h"
#include "platform/testing/ScriptedProcessTable.h"
#include "tests/meeting/DetectorFixtures.h"

using namespace std::chrono_literals;
using namespace mossfeather;
using namespace mossfeather::platform;
using mossfeather::platform::testing::CapturingDebugSink;
using mossfeather::platform::testing::ManualScheduler;
using mossfeather::platform::testing::ScriptedProcessTable;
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

TEST(ProcessMonitor, OneCallPerBatchOfBrowserProcesses) {
    ScriptedProcessTable processes;
    ManualScheduler scheduler;
    DetectorContext context{DetectorPlatform{.processes = &processes, .scheduler = &scheduler}};
    StubDetector meet(context, MeetingAppGoogleMeet);
    StubDetector zoom(context, MeetingAppZoom);
    ProcessMonitor monitor(context);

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

}  // namespace
