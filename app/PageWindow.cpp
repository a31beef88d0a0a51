/*
 * Brings a page's browser window to the front on an X desktop. Front checks the Desktop first and
 * records why it cannot be used. It then sends a random marker to the pages through mark_ and
 * polls the windows' titles every kPoll until one shows the marker or patience_ runs out. Each
 * window that shows it is activated in turn, and the marker is cleared afterwards. X11PageDesktop
 * makes its X connection only inside Unavailable, so Windows and Activate must not be called until
 * Unavailable has returned empty, which is the order Front keeps.
 */
#include "app/PageWindow.h"

#include <cstdlib>
#include <string_view>
#include <thread>
#include <type_traits>

#include "app/PageServer.h"
#include "platform/Automation.h"
#include "platform/X11Windows.h"

namespace mossfeather {

// Handles from platform::X11Windows are passed through the PageWindow interface as they are, so
// the two types must be the same.
static_assert(std::is_same_v<PageWindow::WindowHandle, platform::WindowHandle>);

namespace {

// How often the windows' titles are read while waiting for the marker.
constexpr auto kPoll = std::chrono::milliseconds(20);

// Windows and Activate dereference windows_ without a check, because windows_ is created in
// Unavailable.
class X11PageDesktop final : public PageWindow::Desktop {
public:
    // Either sign is enough to count as Wayland: the session type is exactly "wayland", or
    // WAYLAND_DISPLAY is set and not empty.
    X11PageDesktop() {
        const char* session = std::getenv("XDG_SESSION_TYPE");
        const char* waylandDisplay = std::getenv("WAYLAND_DISPLAY");
        // Under Wayland the compositor does not front windows at a client's request.
        wayland_ = (session && std::string_view(session) == "wayland") ||
                   (waylandDisplay && *waylandDisplay);
    }

    std::string Unavailable() override {
        if (wayland_) {
            return "windows are not brought forward under Wayland";
        }
        // A new X11Windows is created on every call until one connects.
        if (!windows_ || !windows_->Connected()) {
            windows_ = std::make_unique<platform::X11Windows>();  // the display may have come
        }
        if (!windows_->Connected()) {
            return "no X display";
        }
        if (!windows_->HasWindowManager()) {
            return "no window manager";
        }
        return {};
    }

    std::vector<PageWindow::Window> Windows() override {
        std::vector<PageWindow::Window> windows;
        // A window whose title cannot be read gets an empty title, so it can never match a marker.
        for (const platform::WindowHandle handle : windows_->ClientList()) {
            windows.push_back({handle, windows_->Title(handle).value_or("")});
        }
        return windows;
    }

    bool Activate(platform::WindowHandle window) override {
        // Activation waits up to 500 ms for the window to report that it came forward.
        return windows_->Activate(window, std::chrono::milliseconds(500));
    }

private:
    bool wayland_ = false;
    std::unique_ptr<platform::X11Windows> windows_;
};

}  // namespace

PageWindow::PageWindow(Desktop& desktop, std::function<void(const std::string&)> mark,
                       std::chrono::milliseconds patience)
    : desktop_(desktop), mark_(std::move(mark)), patience_(patience) {}

PageWindow::Outcome PageWindow::Front() {
    // The lock is held for the whole poll, so calls to Front run one after another and never mix
    // their markers; Unavailable waits meanwhile.
    std::lock_guard lock(mutex_);
    unavailable_ = desktop_.Unavailable();
    if (!unavailable_.empty()) {
        return Outcome::Unavailable;
    }
    // Random each time, and not the page's token: window titles are public on the desktop.
    const std::string marker = "mf-" + MakeRandomToken().substr(0, 12);
    // The marker is "mf-" followed by the first 12 characters of a new random token.
    mark_(marker);
    Outcome outcome = Outcome::NotFound;
    const auto deadline = std::chrono::steady_clock::now() + patience_;
    // Each pass reads every window afresh. The loop ends once any window has shown the marker,
    // even if no activation succeeded (the outcome then stays NotFound), or once the deadline
    // passes. For example, a patience of 1000 ms allows about 50 passes.
    for (;;) {
        bool shown = false;
        for (const Window& window : desktop_.Windows()) {
            if (window.title.find(marker) != std::string::npos) {
                shown = true;
                // When several windows show the marker, a failed activation moves on to the next;
                // the first success ends the scan.
                if (desktop_.Activate(window.handle)) {
                    outcome = Outcome::Fronted;
                    break;
                }
            }
        }
        if (shown || std::chrono::steady_clock::now() >= deadline) {
            break;
        }
        std::this_thread::sleep_for(kPoll);
    }
    // The marker is taken out of the pages whatever the outcome.
    mark_("");
    return outcome;
}

std::string PageWindow::Unavailable() const {
    std::lock_guard lock(mutex_);
    return unavailable_;
}

std::unique_ptr<PageWindow::Desktop> MakeX11PageDesktop() {
    return std::make_unique<X11PageDesktop>();
}

}  // namespace mossfeather
