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
    // How long a request that waits gives the window manager to make the window active:
    // the window manager here answers in a few ms, and the key actions that wait hold
    // the keyboard's read thread for no longer than their own pauses.
    static constexpr std::chrono::milliseconds kDefaultPatience{200};

    explicit X11WindowControl(std::chrono::milliseconds patience = kDefaultPatience);

    WindowHandle GetForegroundWindow() override;
    bool SetForegroundWindow(WindowHandle window, FrontWait wait) override;
    bool BringWindowToTop(WindowHandle window, FrontWait wait) override;
    void SwitchToThisWindow(WindowHandle window, bool altTab) override;
    bool ShowWindow(WindowHandle window, ShowCommand command) override;
    std::optional<std::string> GetWindowText(WindowHandle window) override;

private:
    // Whether windows can be moved here; traces why not, once.
    bool Usable();
    bool Activate(WindowHandle window, FrontWait wait);

    std::mutex mutex_;
    std::chrono::milliseconds patience_;
    std::unique_ptr<X11Windows> windows_;
    bool wayland_ = false;
    bool told_ = false;
};

}  // namespace mossfeather::platform
