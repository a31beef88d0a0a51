#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "platform/Automation.h"
#include "platform/InMemoryDesktop.h"
#include "platform/Input.h"

namespace mossfeather::platform {

enum class ShowCommand { Show, Restore };

// Whether a request to bring a window forward waits for the answer. An X window manager
// answers later: waiting (up to the control's patience) tells whether the window came
// forward; not waiting tells only whether it is in front already.
enum class FrontWait { UpToPatience, NoWait };

// Which window is in front, and moving windows there.
class WindowControl {
public:
    virtual ~WindowControl() = default;
    virtual WindowHandle GetForegroundWindow() = 0;
    virtual bool SetForegroundWindow(WindowHandle window, FrontWait wait) = 0;
    virtual bool BringWindowToTop(WindowHandle window, FrontWait wait) = 0;
    // Never waits: the caller looks at the window in front afterwards.
    virtual void SwitchToThisWindow(WindowHandle window, bool altTab) = 0;
    virtual bool ShowWindow(WindowHandle window, ShowCommand command) = 0;
    // The window's title; nothing when there is no such window.
    virtual std::optional<std::string> GetWindowText(WindowHandle window) = 0;
};

// Window control over the in-memory desktop: a window is an element with that native
// handle, its title the element's name. Every call goes to the journal, a request that
// does not wait marked so.
class DesktopWindowControl final : public WindowControl {
public:
    DesktopWindowControl(InMemoryDesktop& desktop, InputJournal& journal)
        : desktop_(desktop), journal_(journal) {}

    WindowHandle GetForegroundWindow() override;
    bool SetForegroundWindow(WindowHandle window, FrontWait wait) override;
    bool BringWindowToTop(WindowHandle window, FrontWait wait) override;
    void SwitchToThisWindow(WindowHandle window, bool altTab) override;
    bool ShowWindow(WindowHandle window, ShowCommand command) override;
    std::optional<std::string> GetWindowText(WindowHandle window) override;

    // Tests make the system refuse to move windows to the front (as it does when the
    // caller is not the foreground process); SwitchToThisWindow still works.
    void SetRefuseForeground(bool refuse);

private:
    bool Bring(const char* verb, WindowHandle window, FrontWait wait);

    InMemoryDesktop& desktop_;
    InputJournal& journal_;
    std::mutex mutex_;
    WindowHandle foreground_ = 0;
    bool refuse_ = false;
};

}  // namespace mossfeather::platform
