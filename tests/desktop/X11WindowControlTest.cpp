/*
 * Drives X11WindowControl against real Qt windows started by DesktopRig. With a window manager,
 * windows asked for become the foreground in turn, and a handle no window has is refused without
 * moving the current foreground. Without one, every fronting call fails and the debug output names
 * the missing manager exactly once. WaitForWindow turns titles into handles by polling the
 * manager's client list, so the windows must be started before it is called.
 */
#include <gtest/gtest.h>

#include "platform/X11WindowControl.h"
#include "platform/X11Windows.h"
#include "platform/testing/CapturingDebugSink.h"
#include "tests/support/DesktopRig.h"
#include "tests/support/WaitUntil.h"

using namespace mossfeather::platform;
using mossfeather::testing::DesktopRig;
using mossfeather::testing::WaitUntil;

namespace {

// How long WaitForWindow keeps polling for a title to appear in the client list.
constexpr auto kPatience = std::chrono::seconds(30);

// The listed top-level window titled title, once the window manager lists it.
WindowHandle WaitForWindow(const std::string& title) {
    // Each poll reads the client list afresh, and the first window with the title wins.
    X11Windows windows;
    WindowHandle found = 0;
    WaitUntil(
        [&] {
            for (WindowHandle window : windows.ClientList()) {
                if (windows.Title(window) == title) {
                    found = window;
                    return true;
                }
            }
            return false;
        },
        kPatience);
    // Stays 0 if the title never showed up within kPatience, which the callers' ASSERT_NE checks
    // catch.
    return found;
}

}  // namespace

TEST(X11WindowControl, BringsTheAskedWindowForwardUnderAWindowManager) {
    DesktopRig rig({.windowManager = true, .accessibilityBus = false});
    // Missing() names what the rig needs and could not find, so a machine without it skips rather
    // than fails.
    if (!rig.Missing().empty()) {
        GTEST_SKIP() << rig.Missing() << " is not installed";
    }
    auto& qt = rig.StartQtWindow("First window");
    // The Qt helper takes line commands; it must answer "ok" within 10 s before the second title
    // is looked for.
    ASSERT_TRUE(qt.WriteLine("open Second window"));
    ASSERT_EQ(qt.ReadLine(std::chrono::seconds(10)), "ok");
    const WindowHandle first = WaitForWindow("First window");
    const WindowHandle second = WaitForWindow("Second window");
    ASSERT_NE(first, 0u);
    ASSERT_NE(second, 0u);

    X11WindowControl control;
    // first, second, first checks switching both ways, including back to a window that was in
    // front before.
    for (WindowHandle window : {first, second, first}) {
        EXPECT_TRUE(control.SetForegroundWindow(window, FrontWait::UpToPatience));
        EXPECT_EQ(control.GetForegroundWindow(), window);
    }
    // first is in front here, so this checks BringWindowToTop on a window that is behind.
    EXPECT_TRUE(control.BringWindowToTop(second, FrontWait::UpToPatience));
    EXPECT_EQ(control.GetForegroundWindow(), second);
    EXPECT_EQ(control.GetWindowText(first), "First window");
    EXPECT_TRUE(control.ShowWindow(first, ShowCommand::Restore));
    // A window that does not exist is not brought forward, and nothing breaks.
    EXPECT_FALSE(control.SetForegroundWindow(0x7ffffff0, FrontWait::UpToPatience));
    EXPECT_FALSE(control.ShowWindow(0x7ffffff0, ShowCommand::Show));
    EXPECT_EQ(control.GetWindowText(0x7ffffff0), std::nullopt);
    // second, brought to top above, stays in front after the refused calls.
    EXPECT_EQ(control.GetForegroundWindow(), second);
}

TEST(X11WindowControl, WithoutAWindowManagerSaysSoOnceAndMovesNothing) {
    DesktopRig rig({.windowManager = false, .accessibilityBus = false});
    if (!rig.Missing().empty()) {
        GTEST_SKIP() << rig.Missing() << " is not installed";
    }
    rig.StartQtWindow("Lonely window");
    // Created before any call on the control, so the message is captured.
    mossfeather::platform::testing::CapturingDebugSink debug;
    // A patience of 200 ms keeps the expected failures short.
    X11WindowControl control(std::chrono::milliseconds(200));
    EXPECT_FALSE(control.SetForegroundWindow(1, FrontWait::UpToPatience));
    EXPECT_FALSE(control.BringWindowToTop(1, FrontWait::UpToPatience));
    // Returns nothing; its effect shows only in the foreground check and the message count.
    control.SwitchToThisWindow(1, false);
    EXPECT_EQ(control.GetForegroundWindow(), 0u);
    const std::string text = debug.Text();
    const std::string message = "no window manager: windows are not brought forward\n";
    EXPECT_NE(text.find(message), std::string::npos) << text;
    // The first and last occurrence coincide only if the message appears once across all three
    // fronting attempts.
    EXPECT_EQ(text.find(message), text.rfind(message)) << "said more than once: " << text;
}
