#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/PipedChild.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/XvfbServer.h"

namespace mossfeather::testing {

// A desktop of the test's own: Xvfb on a free display, openbox, a private session bus,
// the accessibility bus (at-spi-bus-launcher, found by clients through org.a11y.Bus), and
// real applications on it. While the rig lives, this process's DISPLAY,
// DBUS_SESSION_BUS_ADDRESS and XDG_RUNTIME_DIR point at it. Every process it starts is
// ended by its pid, with every process seen below it; the rig makes this process a child
// subreaper so that nothing that forks away escapes.
class DesktopRig {
public:
    struct Options {
        bool windowManager = true;
        bool accessibilityBus = true;
    };

    DesktopRig();
    explicit DesktopRig(Options options);
    ~DesktopRig();
    DesktopRig(const DesktopRig&) = delete;
    DesktopRig& operator=(const DesktopRig&) = delete;

    // Empty when the rig is up; otherwise the program that is not installed (tests skip).
    // A program that is installed but does not start fails the test instead.
    const std::string& Missing() const { return missing_; }
    const std::string& Display() const { return xvfb_->Display(); }
    const std::string& SessionBus() const { return bus_->Address(); }
    // The variables given to every program the rig starts.
    std::vector<std::pair<std::string, std::string>> Environment() const;

    // Starts at-spi-bus-launcher and waits until org.a11y.Bus gives an address.
    pid_t StartAccessibilityBus();
    // Ends the launcher and the bus daemon below it (clients see the bus drop).
    void StopAccessibilityBus();
    pid_t AccessibilityBusLauncher() const { return launcher_; }
    // The accessibility bus's address; empty while there is none.
    std::string AccessibilityBus() const;

    // Debian's Chromium, with no accessibility flag, showing url in a new window; further
    // tabs, if given, open after it while url's stays active.
    pid_t StartChromium(const std::string& url, const std::vector<std::string>& moreTabs = {});
    // Debian's Firefox ESR with a new empty profile (no first-run pages, updates, reports
    // or network services), showing url in a new window. Like a user's, it is started
    // without accessibility variables: it joins the accessibility bus once an assistive
    // client sets org.a11y.Status.IsEnabled, also while it runs.
    pid_t StartFirefox(const std::string& url, const std::vector<std::string>& moreTabs = {});

    // The Qt window program (desktop/qt_window.py): a window titled title with buttons.
    // It reads commands line by line ("open TITLE", "close TITLE", "rename OLD NEW",
    // "retitle OLD NEW", "quit") and answers each with "ok"; "ready" once its window is
    // shown.
    PipedChild& StartQtWindow(const std::string& title);

    // Ends a program the rig started and everything below it.
    void End(pid_t pid);

    // Every pid the rig started or saw below one it started.
    std::set<pid_t> Seen() const { return seen_; }
    // The mark every program started by the rig carries in its environment, and the
    // processes that carry a mark starting with it.
    const std::string& Token() const { return token_; }
    static std::set<pid_t> ProcessesCarrying(const std::string& token);

    // The folder of the rig's pages and programs.
    static std::filesystem::path Fixtures();
    // file:// address of a page in Fixtures(), with an optional query.
    static std::string PageUrl(const std::string& page, const std::string& query = {});

private:
    pid_t Spawn(const std::vector<std::string>& argv,
                const std::vector<std::pair<std::string, std::string>>& extra = {});
    void EndTree(pid_t root);
    // Ends root with everything below it and every process carrying token.
    void EndAll(pid_t root, const std::string& token);

    Options options_;
    std::string missing_;
    TemporaryFolder folder_;
    std::unique_ptr<XvfbServer> xvfb_;
    std::unique_ptr<PrivateBus> bus_;
    std::vector<std::pair<std::string, std::optional<std::string>>> savedEnvironment_;
    std::vector<pid_t> started_;
    std::vector<std::unique_ptr<PipedChild>> qtWindows_;
    std::set<pid_t> seen_;
    std::string token_;  // this rig's mark in the environment of what it starts
    std::map<pid_t, std::string> tokens_;
    int spawned_ = 0;
    pid_t windowManager_ = -1;
    pid_t launcher_ = -1;
    int subreaperBefore_ = 0;
};

}  // namespace mossfeather::testing
