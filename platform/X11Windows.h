#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/Automation.h"

namespace mossfeather::platform {

// Installs, once per process, X error handlers that trace instead of ending the process
// (Xlib's own handlers exit on a bad window id or a lost connection).
void InstallXErrorHandlers();

// The top-level windows of an X display as the window manager lists them (EWMH). One
// connection of its own; not for use by two threads at once.
class X11Windows {
public:
    // The display named by DISPLAY; Connected() is false when it cannot be opened.
    X11Windows();
    ~X11Windows();
    X11Windows(const X11Windows&) = delete;
    X11Windows& operator=(const X11Windows&) = delete;

    // False also once the connection has broken (the X server ended).
    bool Connected() const { return display_ != nullptr && !lost_; }
    // Whether a window manager announces itself (_NET_SUPPORTING_WM_CHECK).
    bool HasWindowManager();
    // _NET_CLIENT_LIST, in the window manager's order.
    std::vector<WindowHandle> ClientList();
    std::optional<std::int64_t> Pid(WindowHandle window);
    // _NET_WM_NAME, else WM_NAME.
    std::optional<std::string> Title(WindowHandle window);
    // The class part of WM_CLASS.
    std::optional<std::string> ClassName(WindowHandle window);
    // The listed window of process pid titled title; the only window of pid when none
    // has that title; 0 otherwise.
    WindowHandle WindowOf(std::int64_t pid, const std::string& title);
    // _NET_ACTIVE_WINDOW; 0 when none.
    WindowHandle ActiveWindow();
    // Asks the window manager to activate window (source indication 2: a pager or
    // similar tool acting for the user) and waits up to patience for it to become
    // active.
    bool Activate(WindowHandle window, std::chrono::milliseconds patience);
    // Maps window (which also takes it out of its iconic state); false for no window.
    bool Map(WindowHandle window);

private:
    void* display_ = nullptr;
    bool lost_ = false;
};

}  // namespace mossfeather::platform
