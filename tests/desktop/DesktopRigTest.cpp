/*
 * Starts a DesktopRig with Chromium, a Qt window and, where installed, Firefox. It waits until the
 * window manager lists that many top-level windows and checks that processes carry the rig's
 * token. After the rig is destroyed, no process may still carry the token and every process the
 * rig saw must have been reaped.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>

#include "tests/support/CapturedRun.h"
#include "tests/support/DesktopRig.h"
#include "tests/support/ProcessTree.h"
#include "tests/support/WaitUntil.h"

using namespace mossfeather::testing;

namespace {

// The top-level windows the window manager lists, as xprop prints them.
std::size_t ClientCount(const DesktopRig& rig) {
    const auto run = RunCaptured({"/usr/bin/xprop", "-root", "_NET_CLIENT_LIST"}, rig.Environment(),
                                 std::chrono::seconds(5));
    // Window ids follow the '#'. Without a '#', for example when the property is absent, the count
    // is 0.
    const auto hash = run.out.find('#');
    if (hash == std::string::npos) {
        return 0;
    }
    std::size_t count = 0;
    // Each "0x" after the '#' counts as one window. Searching again from at + 2 steps past the
    // prefix just found.
    for (auto at = run.out.find("0x", hash); at != std::string::npos;
         at = run.out.find("0x", at + 2)) {
        ++count;
    }
    return count;
}

}  // namespace

TEST(DesktopRig, StartsTheApplicationsAndLeavesNothingBehind) {
    std::set<pid_t> seen;
    std::string token;
    {
        DesktopRig rig;
        if (!rig.Missing().empty()) {
            GTEST_SKIP() << rig.Missing() << " is not installed";
        }
        if (::access("/usr/bin/chromium", X_OK) != 0) {
            GTEST_SKIP() << "chromium is not installed";
        }
        EXPECT_EQ(std::getenv("DISPLAY"), rig.Display());
        rig.StartChromium(DesktopRig::PageUrl("page.html"));
        rig.StartQtWindow("Rig window");
        // Two for Chromium and Qt, and one more if Firefox is installed. The wait accepts more,
        // since other windows may be listed too.
        std::size_t windows = 2;
        if (::access("/usr/bin/firefox-esr", X_OK) == 0) {
            rig.StartFirefox(DesktopRig::PageUrl("page.html"));
            ++windows;
        }
        EXPECT_TRUE(
            WaitUntil([&] { return ClientCount(rig) >= windows; }, std::chrono::seconds(60)))
            << ClientCount(rig) << " windows listed";
        // The token and the set of seen processes are copied out because they are checked after
        // the rig is destroyed at the end of this block.
        token = rig.Token();
        EXPECT_GE(DesktopRig::ProcessesCarrying(token).size(), 5u)
            << "Chromium's helpers and the bus daemons carry the rig's mark";
        seen = rig.Seen();
    }
    EXPECT_TRUE(DesktopRig::ProcessesCarrying(token).empty());
    for (pid_t pid : seen) {
        EXPECT_TRUE(Reaped(pid)) << "process " << pid << " was left behind";
    }
}
