#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include "platform/WindowControl.h"
#include "platform/X11Windows.h"

namespace mossfeather::platform {

// Window control on an X11 desktop through the window manager (EWMH): a window is
// brought forward by the _NET_ACTIVE_WINDOW request. Under Wayland, without an X
// display or without a window manager it says so once and moves nothing.
class X11WindowControl final : public WindowControl {
public:
    // patience: how long a request waits for the window to become active.
    explicit X11WindowControl(std::chrono::milliseconds patience = std::chrono::seconds(1));

    WindowHandle GetForegroundWindow() override;
    bool SetForegroundWindow(WindowHandle window) override;
    bool BringWindowToTop(WindowHandle window) override;
    void SwitchToThisWindow(WindowHandle window, bool altTab) override;
    bool ShowWindow(WindowHandle window, ShowCommand command) override;
    std::optional<std::string> GetWindowText(WindowHandle window) override;

private:
    // Whether windows can be moved here; traces why not, once.
    bool Usable();
    bool Activate(WindowHandle window);

    std::mutex mutex_;
    std::chrono::milliseconds patience_;
    std::unique_ptr<X11Windows> windows_;
    bool wayland_ = false;
    bool told_ = false;
};

}  // namespace mossfeather::platform
