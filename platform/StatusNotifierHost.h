#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/TrayHost.h"

namespace mossfeather::platform {

// The tray of Linux desktops: a StatusNotifierItem with a com.canonical.dbusmenu menu on
// the session bus, registered with org.kde.StatusNotifierWatcher (what KDE, GNOME with the
// AppIndicator extension, Xfce, waybar and most panels show).
//
// A window is a bus connection of its own with the item ("/StatusNotifierItem") and its
// menu ("/MenuBar"); only its loop's thread touches the connection. Adding the icon
// registers the item with the watcher; when the watcher refuses, the add fails with
// ETIMEDOUT (no answer) or ECONNREFUSED (refused). While the loop runs, a watcher that
// appears anew (a panel restart) gets the item registered again.
//
// Without a watcher the add succeeds and the item waits: it registers with the first watcher
// that appears, at any time (a panel that starts after the program).
//
// Activate (a left click) reaches the window as a selection. The host asks for the
// menu's layout (GetLayout of the root, AboutToShow) when it is about to show the menu:
// the window builds it then; Event(id, "clicked") reaches it as the chosen command id.
// Once a host has read the menu, the window's CurrentMenu is compared with it every
// menuRefresh, after a choice and after an icon change; a difference is sent as
// LayoutUpdated, so panels that keep the menu show it as it is.
// Icons are named images ("mossfeather-zoom", ...) in the icon theme folder.
struct StatusNotifierOptions {
    // The bus; the session bus when empty.
    std::string busAddress;
    // Holds hicolor/scalable/apps/<name>.svg; settings::TrayIconThemePath() when empty.
    std::filesystem::path iconThemePath;
    // How long registering with the watcher may take.
    std::chrono::milliseconds callTimeout{5000};
    // How often a menu that a host has read is compared with the window's current one.
    std::chrono::milliseconds menuRefresh{1000};
};

class StatusNotifierHost final : public TrayHost {
public:
    using Options = StatusNotifierOptions;

    explicit StatusNotifierHost(Options options = {});
    ~StatusNotifierHost() override;

    // The icon name of a resource ("" for none), and its file in the theme folder.
    static std::string IconName(int resourceId);
    std::filesystem::path IconFile(int resourceId) const;
    const std::filesystem::path& IconThemePath() const { return options_.iconThemePath; }

    IconImage LoadIconImage(int resourceId) override;
    void DestroyIconImage(IconImage image) override;
    bool Notify(TrayRequest request, const TrayIconRecord& record) override;
    TrayWindow CreateTrayWindow(TrayWindowProcedure& procedure) override;
    void DestroyTrayWindow(TrayWindow window) override;
    void RunMessageLoop(TrayWindow window) override;
    void PostQuit(TrayWindow window) override;

    // The bus name of a window's item ("" when there is no such window).
    std::string ItemBusName(TrayWindow window) const;

private:
    class Session;

    std::shared_ptr<Session> Find(TrayWindow window) const;

    Options options_;
    mutable std::mutex mutex_;
    IconImage nextImage_ = 1;
    std::map<IconImage, int> images_;
    TrayWindow nextWindow_ = 1;
    std::map<TrayWindow, std::shared_ptr<Session>> sessions_;
};

}  // namespace mossfeather::platform
