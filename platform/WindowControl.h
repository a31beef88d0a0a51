#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "platform/Automation.h"
#include "platform/InMemoryDesktop.h"
#include "platform/Input.h"

namespace mossfeather::platform {

enum class ShowCommand { Show, Restore };

// Which window is in front, and moving windows there.
class WindowControl {
public:
    virtual ~WindowControl() = default;
    virtual WindowHandle GetForegroundWindow() = 0;
    virtual bool SetForegroundWindow(WindowHandle window) = 0;
    virtual bool BringWindowToTop(WindowHandle window) = 0;
    virtual void SwitchToThisWindow(WindowHandle window, bool altTab) = 0;
    virtual bool ShowWindow(WindowHandle window, ShowCommand command) = 0;
    // The window's title; nothing when there is no such window.
    virtual std::optional<std::string> GetWindowText(WindowHandle window) = 0;
};

// Window control over the in-memory desktop: a window is an element with that native
// handle, its title the element's name. Every call goes to the journal.
class DesktopWindowControl final : public WindowControl {
public:
    DesktopWindowControl(InMemoryDesktop& desktop, InputJournal& journal)
        : desktop_(desktop), journal_(journal) {}

    WindowHandle GetForegroundWindow() override;
    bool SetForegroundWindow(WindowHandle window) override;
    bool BringWindowToTop(WindowHandle window) override;
    void SwitchToThisWindow(WindowHandle window, bool altTab) override;
    bool ShowWindow(WindowHandle window, ShowCommand command) override;
    std::optional<std::string> GetWindowText(WindowHandle window) override;

    // Tests make the system refuse to move windows to the front (as it does when the
    // caller is not the foreground process); SwitchToThisWindow still works.
    void SetRefuseForeground(bool refuse);

private:
    bool Bring(const char* verb, WindowHandle window);

    InMemoryDesktop& desktop_;
    InputJournal& journal_;
    std::mutex mutex_;
    WindowHandle foreground_ = 0;
    bool refuse_ = false;
};

}  // namespace mossfeather::platform
