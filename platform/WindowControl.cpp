#include "platform/WindowControl.h"

namespace mossfeather::platform {

WindowHandle DesktopWindowControl::GetForegroundWindow() {
    std::lock_guard lock(mutex_);
    return foreground_;
}

bool DesktopWindowControl::Bring(const char* verb, WindowHandle window, FrontWait wait) {
    bool ok = false;
    {
        std::lock_guard lock(mutex_);
        ok = !refuse_ && desktop_.FindWindow(window) != nullptr;
        if (ok) {
            foreground_ = window;
        }
    }
    journal_.Record(std::string(verb) + " " + HandleText(window) + (ok ? " ok" : " refused") +
                    (wait == FrontWait::NoWait ? " (no wait)" : ""));
    return ok;
}

bool DesktopWindowControl::SetForegroundWindow(WindowHandle window, FrontWait wait) {
    return Bring("foreground", window, wait);
}

bool DesktopWindowControl::BringWindowToTop(WindowHandle window, FrontWait wait) {
    return Bring("top", window, wait);
}

void DesktopWindowControl::SwitchToThisWindow(WindowHandle window, bool) {
    {
        std::lock_guard lock(mutex_);
        if (desktop_.FindWindow(window)) {
            foreground_ = window;
        }
    }
    journal_.Record("switch " + HandleText(window));
}

bool DesktopWindowControl::ShowWindow(WindowHandle window, ShowCommand command) {
    journal_.Record("show " + HandleText(window) +
                    (command == ShowCommand::Restore ? " restore" : " show"));
    return desktop_.FindWindow(window) != nullptr;
}

std::optional<std::string> DesktopWindowControl::GetWindowText(WindowHandle window) {
    NodeRef node = desktop_.FindWindow(window);
    if (!node) {
        return std::nullopt;
    }
    return desktop_.NameOf(node).value_or("");
}

void DesktopWindowControl::SetRefuseForeground(bool refuse) {
    std::lock_guard lock(mutex_);
    refuse_ = refuse;
}

}  // namespace mossfeather::platform
