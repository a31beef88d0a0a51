#pragma once

// A tray window's session: its bus connection, the status-notifier item, its dbusmenu menu
// and the loop that serves them. Shared by StatusNotifierHost's item and menu halves.

#include <sdbus-c++/sdbus-c++.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/StatusNotifierHost.h"

namespace mossfeather::platform {

namespace sni {

inline constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
inline constexpr const char* kItemPath = "/StatusNotifierItem";
inline constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
inline constexpr const char* kMenuPath = "/MenuBar";
inline constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
inline constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

// Menu ids of separators and submenus, apart from the command ids.
inline constexpr int32_t kFirstOtherMenuId = 1'000'000;

using Properties = std::map<std::string, sdbus::Variant>;
using Layout = sdbus::Struct<int32_t, Properties, std::vector<sdbus::Variant>>;
using Pixmap = sdbus::Struct<int32_t, int32_t, std::vector<uint8_t>>;
using ToolTip = sdbus::Struct<std::string, std::vector<Pixmap>, std::string, std::string>;

struct MenuNode {
    Properties properties;
    std::vector<int32_t> children;
};

// The menu as dbusmenu sees it: root 0, command items under their command ids.
std::map<int32_t, MenuNode> Flatten(const TrayMenu& menu);

}  // namespace sni

// One window: its connection, the item and menu objects, and what other threads post to
// its loop. Everything that touches the connection runs on the loop's thread.
class StatusNotifierHost::Session {
public:
    using Properties = sni::Properties;
    using Layout = sni::Layout;
    using ToolTip = sni::ToolTip;
    using MenuNode = sni::MenuNode;

    Session(const Options& options, TrayWindowProcedure& procedure, std::string busName);

    ~Session();

    // --- any thread ---

    void SetIcon(std::string name);
    void SetToolTip(std::string text);
    void Quit();
    bool Added() const { return added_.load(); }

    // --- the loop's thread ---

    // 0 when the watcher took the item or none runs yet (the item waits for one), else
    // why not.
    uint32_t Register();
    // Hosts drop an item whose name leaves the bus.
    void Unregister();

    void Loop();

private:
    void Wake();

    // Emits what other threads changed; false once asked to quit.
    bool HandlePosted();

    std::string IconName() const;
    ToolTip CurrentToolTip() const;

    void OnWatcherOwnerChanged(sdbus::Message& message);

    // Guards against a procedure's failure leaving through the bus library.
    template <class F>
    static auto Guarded(F&& f) {
        try {
            return f();
        } catch (const sdbus::Error&) {
            throw;
        } catch (const std::exception& error) {
            throw sdbus::Error("org.freedesktop.DBus.Error.Failed", error.what());
        }
    }

    void RegisterItem();

    // Builds the menu anew from the window; true when it differs from the one before.
    bool Rebuild();
    bool Take(TrayMenu shown);

    // Tells a host that read the menu when it has changed since.
    void RefreshMenu();
    void RefreshMenuWhenDue();

    Layout LayoutOf(int32_t id, int32_t depth, const std::vector<std::string>& names) const;

    void Clicked(int32_t id, const std::string& eventId);

    void RegisterMenu();

    const Options& options_;
    TrayWindowProcedure& procedure_;
    const std::string busName_;
    int wake_ = -1;
    std::unique_ptr<sdbus::IConnection> connection_;
    std::unique_ptr<sdbus::IObject> item_;
    std::unique_ptr<sdbus::IObject> menu_;
    std::unique_ptr<sdbus::IProxy> watcher_;
    sdbus::Slot watcherOwner_;
    std::atomic<bool> added_{false};

    // The loop's thread only.
    TrayMenu menuModel_;
    std::map<int32_t, MenuNode> nodes_ = sni::Flatten(TrayMenu{});
    uint32_t revision_ = 0;
    bool builtOnce_ = false;
    std::chrono::steady_clock::time_point nextRefresh_;

    // Guards what other threads post.
    mutable std::mutex mutex_;
    std::string iconName_;
    std::string toolTip_;
    bool iconChanged_ = false;
    bool toolTipChanged_ = false;
    bool quit_ = false;
};

}  // namespace mossfeather::platform
