/*
 * Tests RecordingInput and DesktopWindowControl, which write each keystroke batch, pause, posted
 * key message and window call as a line in a shared InputJournal. Pauses go to a VirtualSleeper
 * driven by a ManualScheduler, so 100 ms pass without a real wait and are summed in Slept().
 * Window calls look up handles in an InMemoryDesktop, which supplies window text and decides
 * whether a handle exists; refused calls are still journaled.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "platform/Input.h"
#include "platform/WindowControl.h"
#include "platform/testing/CapturingDebugSink.h"
#include "platform/testing/ManualScheduler.h"

using namespace std::chrono_literals;
using namespace mossfeather::platform;
using mossfeather::platform::testing::CapturingDebugSink;
using mossfeather::platform::testing::ManualScheduler;
using mossfeather::platform::testing::VirtualSleeper;

TEST(RecordingInput, JournalsStrokesMessagesPausesAndWindowCallsInOrder) {
    CapturingDebugSink debug;
    InputJournal journal;
    ManualScheduler scheduler;
    VirtualSleeper sleeper(scheduler);
    RecordingInput input(journal, sleeper);
    InMemoryDesktop desktop;
    // The only window is 0x1A0 with the text "Skype"; any other handle counts as missing.
    desktop.Add(desktop.Root(), {.name = "Skype", .window = 0x1A0});
    DesktopWindowControl windows(desktop, journal);

    EXPECT_TRUE(windows.SetForegroundWindow(0x1A0, FrontWait::UpToPatience));
    // Each stroke gives a virtual key or a scan code; the journal writes vk or sc with two hex
    // digits, an E0 prefix for an extended key, and + for down or - for up.
    const KeyStroke strokes[] = {{.virtualKey = 0x5B},
                                 {.scanCode = 0x48, .extended = true},
                                 {.scanCode = 0x38, .keyUp = true}};
    // Send returns how many strokes it took.
    EXPECT_EQ(input.Send(strokes), 3u);
    input.Pause(100ms);
    input.PostKeyMessage(0x1A0, KeyMessage::SysKeyDown, 0x12, 0x203E0001);
    EXPECT_FALSE(windows.SetForegroundWindow(0x999, FrontWait::UpToPatience));  // no such window
    // With foreground refused, calls on an existing window are journaled as refused and return
    // false.
    windows.SetRefuseForeground(true);
    EXPECT_FALSE(windows.BringWindowToTop(0x1A0, FrontWait::UpToPatience));
    windows.SwitchToThisWindow(0x1A0, true);
    windows.ShowWindow(0x1A0, ShowCommand::Restore);
    // A failing send returns 0 and adds no journal line, so the expected list ends with the show
    // line.
    input.SetSendFails(true);
    EXPECT_EQ(input.Send(strokes), 0u);

    EXPECT_EQ(journal.Lines(), (std::vector<std::string>{
                                   "foreground 0x1A0 ok",
                                   "send vk5B+ scE048+ sc38-",
                                   "pause 100ms",
                                   "post 0x1A0 syskeydown vk12 0x203E0001",
                                   "foreground 0x999 refused",
                                   "top 0x1A0 refused",
                                   "switch 0x1A0",
                                   "show 0x1A0 restore",
                               }));
    EXPECT_EQ(sleeper.Slept(), 100ms);
    // The refused calls after the first leave 0x1A0 in front.
    EXPECT_EQ(windows.GetForegroundWindow(), WindowHandle{0x1A0});
    EXPECT_EQ(windows.GetWindowText(0x1A0), "Skype");
    EXPECT_EQ(windows.GetWindowText(0x999), std::nullopt);
    // The send line also reaches the debug sink with an "input: " prefix.
    EXPECT_NE(debug.Text().find("input: send vk5B+"), std::string::npos);
}
