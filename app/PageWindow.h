#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace mossfeather {

// Brings the browser window that shows a connected page to the front: the pages are asked
// to show a one-time marker in their title, and the desktop's window whose title shows it
// is activated. A browser window's title is its active tab's, so a page in a tab behind
// another is not found.
class PageWindow {
public:
    // An X window id.
    using WindowHandle = std::uint64_t;
    struct Window {
        WindowHandle handle = 0;
        std::string title;
    };

    // The desktop's top-level windows.
    class Desktop {
    public:
        virtual ~Desktop() = default;
        // Why windows cannot be brought forward here; empty when they can.
        virtual std::string Unavailable() = 0;
        virtual std::vector<Window> Windows() = 0;
        // Whether the window came to the front.
        virtual bool Activate(WindowHandle window) = 0;
    };

    enum class Outcome { Fronted, NotFound, Unavailable };

    // mark sends a marker to every connected page; an empty one takes it out again.
    // patience bounds the wait for a window to show the marker.
    PageWindow(Desktop& desktop, std::function<void(const std::string& marker)> mark,
               std::chrono::milliseconds patience);

    Outcome Front();
    // Why the last Front found the desktop unusable.
    std::string Unavailable() const;

private:
    Desktop& desktop_;
    std::function<void(const std::string&)> mark_;
    std::chrono::milliseconds patience_;
    mutable std::mutex mutex_;
    std::string unavailable_;
};

// The windows of the X display the window manager lists (EWMH _NET_CLIENT_LIST), titles
// from _NET_WM_NAME, brought forward by _NET_ACTIVE_WINDOW. Unavailable under Wayland,
// without an X display or without a window manager.
std::unique_ptr<PageWindow::Desktop> MakeX11PageDesktop();

}  // namespace mossfeather
