#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/TrayMenu.h"

namespace mossfeather::platform {

// Opaque handles; 0 is "none".
using TrayWindow = std::uintptr_t;
using IconImage = std::uintptr_t;

// Which fields of a TrayIconRecord a request carries.
enum TrayIconFlags : uint32_t {
    kTrayMessage = 0x1,
    kTrayIcon = 0x2,
    kTrayTip = 0x4,
};

// One notification-area icon as the tray host is told about it.
struct TrayIconRecord {
    TrayWindow window = 0;
    uint32_t id = 0;
    uint32_t flags = 0;
    uint32_t callbackMessage = 0;
    IconImage icon = 0;
    std::string tooltip;
    uint32_t version = 0;
};

enum class TrayRequest { Add, Modify, Delete, SetVersion };

// The error of the calling thread's last failed tray call (0: none). Icon loads set a
// negative errno value, the other calls a positive one.
uint32_t TrayLastError();
void SetTrayLastError(uint32_t error);

// What a tray window does with the user's actions on its icon. The host calls it on the
// thread that runs the window's message loop.
class TrayWindowProcedure {
public:
    // The context menu is about to be shown: the menu to show, or none.
    virtual std::optional<TrayMenu> OnContextMenu() = 0;
    // The menu has closed: the chosen command id, or 0 with the error that kept it from
    // showing (0 also when it was closed without a choice).
    virtual void OnMenuClosed(uint32_t commandId, uint32_t error) = 0;
    // A left click on the icon, or its selection from the keyboard.
    virtual void OnSelect() = 0;
    // The menu as it would show now, asked for by hosts that announce a changed menu to
    // a panel that keeps it; it must not trace or report. A choice from it arrives as
    // from OnContextMenu's menu.
    virtual std::optional<TrayMenu> CurrentMenu() { return OnContextMenu(); }

protected:
    ~TrayWindowProcedure() = default;
};

// The notification area: icon images by resource id, the icons shown from them, and the
// window whose message loop receives what the user does with an icon. The host keeps its
// own copy of a shown image, so the caller may destroy its image once the request returns.
class TrayHost {
public:
    virtual ~TrayHost() = default;
    // Loads the program's icon resource at the large icon size; 0 when it fails.
    virtual IconImage LoadIconImage(int resourceId) = 0;
    virtual void DestroyIconImage(IconImage image) = 0;
    // Adds, changes or removes the icon (window, id); false when the host refuses.
    virtual bool Notify(TrayRequest request, const TrayIconRecord& record) = 0;

    // A window for the calling thread; 0 when none can be made.
    virtual TrayWindow CreateTrayWindow(TrayWindowProcedure& procedure) = 0;
    // Destroys a window whose loop has ended (or never ran).
    virtual void DestroyTrayWindow(TrayWindow window) = 0;
    // Delivers the window's messages on the calling thread until PostQuit.
    virtual void RunMessageLoop(TrayWindow window) = 0;
    // Ends the window's loop, also when it has not started yet; any thread.
    virtual void PostQuit(TrayWindow window) = 0;
};

// A tray host that keeps everything in memory; tests read what it shows and act as the
// user on the running window.
class InMemoryTrayHost final : public TrayHost {
public:
    IconImage LoadIconImage(int resourceId) override;
    void DestroyIconImage(IconImage image) override;
    bool Notify(TrayRequest request, const TrayIconRecord& record) override;
    TrayWindow CreateTrayWindow(TrayWindowProcedure& procedure) override;
    void DestroyTrayWindow(TrayWindow window) override;
    void RunMessageLoop(TrayWindow window) override;
    void PostQuit(TrayWindow window) override;

    // Resource id of the image shown by icon (window, id); none when not shown.
    std::optional<int> ShownIcon(TrayWindow window, uint32_t id) const;
    std::optional<std::string> ShownTooltip(TrayWindow window, uint32_t id) const;
    // Resource id of a live image; none when it was destroyed or never loaded.
    std::optional<int> ResourceOf(IconImage image) const;
    int LiveImages() const;
    int LoadedImages() const;

    // Faults: no window can be made; loads fail with this (negative) error; adding an icon
    // is refused with this error (0 turns a fault off).
    void FailWindows(bool fail);
    void FailLoads(int32_t error);
    void RefuseAdds(uint32_t error);

    // The window whose message loop runs, once one runs (waits up to `patience`).
    std::optional<TrayWindow> WaitForLoop(std::chrono::milliseconds patience);
    bool LoopRunning() const;
    // The user's actions, run on the loop's thread; each returns once handled, false when
    // no loop took it within `patience`.
    std::optional<TrayMenu> RightClick(std::chrono::milliseconds patience = kPatience);
    bool Choose(uint32_t commandId, uint32_t error = 0,
                std::chrono::milliseconds patience = kPatience);
    bool LeftClick(std::chrono::milliseconds patience = kPatience);

    static constexpr std::chrono::milliseconds kPatience{10'000};

private:
    struct Shown {
        std::optional<int> resource;
        std::string tooltip;
        uint32_t version = 0;
    };
    // One user action handed to a loop; done once it ran or the loop ended without it.
    struct Delivery {
        bool done = false;
        bool ran = false;
    };
    struct Message {
        std::function<void(TrayWindowProcedure&)> run;
        std::shared_ptr<Delivery> delivery;
    };
    struct Window {
        TrayWindowProcedure* procedure = nullptr;
        std::deque<Message> messages;
        bool quit = false;
        bool looping = false;
    };
    // Runs message on the running loop and waits for it.
    bool Deliver(std::function<void(TrayWindowProcedure&)> message,
                 std::chrono::milliseconds patience);

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    IconImage nextImage_ = 1;
    int loaded_ = 0;
    std::map<IconImage, int> live_;
    std::map<std::pair<TrayWindow, uint32_t>, Shown> shown_;
    TrayWindow nextWindow_ = 0x100;
    std::map<TrayWindow, Window> windows_;
    bool failWindows_ = false;
    int32_t loadError_ = 0;
    uint32_t addError_ = 0;
};

// The process's tray host: the desktop's status-notifier area.
TrayHost& DefaultTrayHost();

}  // namespace mossfeather::platform
