#include "platform/X11WindowControl.h"

#include <cstdlib>
#include <string_view>

#include "platform/Debug.h"

namespace mossfeather::platform {

X11WindowControl::X11WindowControl(std::chrono::milliseconds patience) : patience_(patience) {
    const char* session = std::getenv("XDG_SESSION_TYPE");
    const char* waylandDisplay = std::getenv("WAYLAND_DISPLAY");
    // X programs under Wayland run on Xwayland, whose windows the compositor fronts only
    // for its own reasons: requests from a client are not honoured there.
    wayland_ =
        (session && std::string_view(session) == "wayland") || (waylandDisplay && *waylandDisplay);
    if (!wayland_) {
        windows_ = std::make_unique<X11Windows>();
    }
}

bool X11WindowControl::Usable() {
    const char* why = nullptr;
    if (wayland_) {
        why = "windows are not brought forward under Wayland\n";
    } else if (!windows_->Connected()) {
        why = "no X display: windows are not brought forward\n";
    } else if (!windows_->HasWindowManager()) {
        why = "no window manager: windows are not brought forward\n";
    }
    if (why && !told_) {
        told_ = true;
        Notice(NoticeLevel::Notice, why);
    }
    return why == nullptr;
}

bool X11WindowControl::Activate(WindowHandle window, FrontWait wait) {
    std::lock_guard lock(mutex_);
    return Usable() &&
           windows_->Activate(
               window, wait == FrontWait::NoWait ? std::chrono::milliseconds::zero() : patience_);
}

WindowHandle X11WindowControl::GetForegroundWindow() {
    std::lock_guard lock(mutex_);
    return windows_ ? windows_->ActiveWindow() : 0;
}

bool X11WindowControl::SetForegroundWindow(WindowHandle window, FrontWait wait) {
    return Activate(window, wait);
}

bool X11WindowControl::BringWindowToTop(WindowHandle window, FrontWait wait) {
    return Activate(window, wait);
}

void X11WindowControl::SwitchToThisWindow(WindowHandle window, bool) {
    Activate(window, FrontWait::NoWait);
}

bool X11WindowControl::ShowWindow(WindowHandle window, ShowCommand) {
    std::lock_guard lock(mutex_);
    return Usable() && windows_->Map(window);
}

std::optional<std::string> X11WindowControl::GetWindowText(WindowHandle window) {
    std::lock_guard lock(mutex_);
    return windows_ ? windows_->Title(window) : std::nullopt;
}

}  // namespace mossfeather::platform
