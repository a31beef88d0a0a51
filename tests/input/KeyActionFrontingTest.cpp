// A key action whose window the window manager will not front, on an X server of the
// test's own: the keyboard's read thread that runs the action is held for one wait of the
// window control's patience and the action's own pause, not one wait per request.
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "daemon/meeting/KeyActions.h"
#include "platform/InMemoryDesktop.h"
#include "platform/X11WindowControl.h"
#include "platform/testing/ManualScheduler.h"
#include "platform/testing/RecordingLauncher.h"
#include "tests/support/WaitUntil.h"
#include "tests/support/XvfbServer.h"

// Xlib last: its macros (None, Status) clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

using namespace std::chrono_literals;
using namespace mossfeather;
using namespace mossfeather::platform;
using mossfeather::platform::testing::ManualScheduler;
using mossfeather::platform::testing::RecordingLauncher;
using mossfeather::testing::WaitUntil;
using mossfeather::testing::XvfbServer;

// A window manager that announces itself (_NET_SUPPORTING_WM_CHECK) and takes the root's
// substructure redirect, as every window manager does, but ignores the requests to
// activate a window; it counts them. It owns one window of its own, which it never
// activates.
class DeafWindowManager {
public:
    explicit DeafWindowManager(const std::string& display)
        : display_(XOpenDisplay(display.c_str())), stop_(::eventfd(0, EFD_CLOEXEC)) {
        if (!display_) {
            return;
        }
        const Window root = DefaultRootWindow(display_);
        activeWindow_ = XInternAtom(display_, "_NET_ACTIVE_WINDOW", False);
        check_ = XCreateSimpleWindow(display_, root, 0, 0, 1, 1, 0, 0, 0);
        const Atom supporting = XInternAtom(display_, "_NET_SUPPORTING_WM_CHECK", False);
        for (Window on : {root, check_}) {
            XChangeProperty(display_, on, supporting, XA_WINDOW, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&check_), 1);
        }
        XSelectInput(display_, root, SubstructureRedirectMask | SubstructureNotifyMask);
        XSync(display_, False);
        thread_ = std::thread([this] { Serve(); });
    }
    ~DeafWindowManager() {
        if (thread_.joinable()) {
            const std::uint64_t one = 1;
            [[maybe_unused]] const auto written = ::write(stop_, &one, sizeof one);
            thread_.join();
        }
        if (display_) {
            XCloseDisplay(display_);
        }
        ::close(stop_);
    }
    DeafWindowManager(const DeafWindowManager&) = delete;
    DeafWindowManager& operator=(const DeafWindowManager&) = delete;

    bool Running() const { return thread_.joinable(); }
    WindowHandle OwnWindow() const { return check_; }
    int ActivationRequests() const { return requests_; }

private:
    void Serve() {
        for (;;) {
            while (XPending(display_) > 0) {
                XEvent event;
                XNextEvent(display_, &event);
                if (event.type == ClientMessage && event.xclient.message_type == activeWindow_) {
                    ++requests_;
                }
            }
            pollfd ready[] = {{ConnectionNumber(display_), POLLIN, 0}, {stop_, POLLIN, 0}};
            ::poll(ready, 2, -1);
            if (ready[1].revents != 0) {
                return;
            }
        }
    }

    Display* display_;
    int stop_;
    Window check_ = 0;
    Atom activeWindow_ = 0;
    std::atomic<int> requests_{0};
    std::thread thread_;
};

// DISPLAY names the test's server while it lives; the old value comes back.
class DisplayScope {
public:
    explicit DisplayScope(const std::string& display) {
        if (const char* old = std::getenv("DISPLAY")) {
            old_ = old;
        }
        ::setenv("DISPLAY", display.c_str(), 1);
    }
    ~DisplayScope() {
        if (old_) {
            ::setenv("DISPLAY", old_->c_str(), 1);
        } else {
            ::unsetenv("DISPLAY");
        }
    }
    DisplayScope(const DisplayScope&) = delete;
    DisplayScope& operator=(const DisplayScope&) = delete;

private:
    std::optional<std::string> old_;
};

}  // namespace

// The Zoom mute key with Zoom's window refused: the first request waits its patience, the
// two after it do not, then the action's 50 ms pause and title check. Three waits were the
// fault (3 s with the old patience of 1 s). Each bound is what one more wait would add, so
// load on the machine does not decide the verdict.
TEST(KeyActionFronting, ARefusedWindowCostsOneWaitNotOnePerRequest) {
    XvfbServer server;
    if (!server.Started()) {
        GTEST_SKIP() << server.Reason();
    }
    DisplayScope display(server.Display());
    DeafWindowManager manager(server.Display());
    ASSERT_TRUE(manager.Running());

    InMemoryDesktop desktop;
    ThreadSleeper sleeper;
    ManualScheduler scheduler;
    InputJournal journal;
    RecordingInput input(journal, sleeper);

    struct Case {
        const char* name;
        std::optional<std::chrono::milliseconds> patience;  // none: the daemon's
        WindowHandle window;                                // 0: the manager's own
        std::chrono::milliseconds bound;
    };
    const Case cases[] = {
        {"a window the manager ignores, the daemon's patience", std::nullopt, 0, 1000ms},
        {"a stale handle, the daemon's patience", std::nullopt, 0x7ffffff0, 1000ms},
        {"a window the manager ignores, a patience of 2 s", 2000ms, 0, 4000ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        X11WindowControl windows(c.patience.value_or(X11WindowControl::kDefaultPatience));
        const WindowHandle window = c.window != 0 ? c.window : manager.OwnWindow();
        desktop.Add(desktop.Root(), {.name = "Zoom Meeting", .window = window});
        DetectorContext context{DetectorPlatform{.automation = &desktop,
                                                 .sleeper = &sleeper,
                                                 .scheduler = &scheduler,
                                                 .input = &input,
                                                 .windows = &windows}};
        context.zoomWindow = window;
        RecordingLauncher launcher;
        KeyboardLayoutChooser layout;
        KeyActions actions(context, launcher, layout);
        int32_t layerType = MeetingAppZoom;
        const KeyboardActionMacrosWindows mute(ZoomMute, {}, layerType);
        const int before = manager.ActivationRequests();

        const auto start = std::chrono::steady_clock::now();
        actions.Run(mute, {});
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);

        std::cout << c.name << ": " << took.count() << " ms\n";
        EXPECT_LT(took, c.bound);
        if (c.window == 0) {
            // The requests did reach a window manager, which ignored them.
            EXPECT_TRUE(WaitUntil([&] { return manager.ActivationRequests() > before; }));
        }
    }
}
