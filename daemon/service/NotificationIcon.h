#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon/core/LayerIcon.h"
#include "daemon/service/UpdateCheck.h"
#include "platform/Launcher.h"
#include "platform/TrayHost.h"
#include "platform/TrayMenu.h"

namespace mossfeather {

class MossfeatherWindows;
class DetectorContext;

// What the notification icon works with.
struct NotificationIconServices {
    // The core whose keyboards the menu lists; MossfeatherWindows::Instance when empty.
    std::function<MossfeatherWindows&()> core;
    // Which meeting applications run; DetectorContext::Default() when null.
    DetectorContext* detectors = nullptr;
    // The text of a resource key; the key itself when empty.
    std::function<std::string(const std::string& key)> resourceString;
    // The menu's quit item (the daemon's Quit); nothing when empty.
    std::function<void()> quit;
    // A crash report of a failure; the debug output when empty.
    std::function<void(const std::string& type, const std::string& message)> reportException;
    // Opens the downloads page and starts the UI application; when null, an XdgLauncher
    // on the default thread pool.
    platform::Launcher* launcher = nullptr;
    std::string downloadsPage;  // settings::DownloadsPageUrl() when empty
    std::string uiCommand;      // settings::UiApplicationCommand() when empty
    // The update check, once at start on the update thread and then every 12 hours; off
    // when false.
    bool checkForUpdates = false;
    UpdateCheckOptions updateCheck;
    ShowToast showToast;
    std::uint32_t updateInterval = kUpdateCheckInterval;
    // How long the first check waits after start.
    std::uint32_t updateFirstDelay = 0;
};

// The daemon's icon in the notification area: which kind of layer is current (or that no
// keyboard is connected), with a variant when an update is available. Its own thread runs
// the tray window: a left click starts the UI application, the context menu picks a
// keyboard's layer, opens the downloads page, switches automatic layer switching and quits.
class NotificationIcon final : public LayerIconSink, private platform::TrayWindowProcedure {
public:
    static constexpr uint32_t kIconId = 1;
    static constexpr uint32_t kCallbackMessage = 0x8001;  // the first application message + 1
    static constexpr uint32_t kIconVersion = 4;
    static constexpr int kFirstIconResource = 101;
    static constexpr const char* kTooltip = "MossFeather";

    // Menu command ids; layer items are numbered from kFirstLayerCommand.
    static constexpr uint32_t kQuitCommand = 1;
    static constexpr uint32_t kAutoSwitchCommand = 2;
    static constexpr uint32_t kUpdateCommand = 3;
    static constexpr uint32_t kFirstLayerCommand = 5;

    using Services = NotificationIconServices;

    // What the context menu is built from.
    struct MenuKeyboard {
        std::string name;
        std::string deviceId;
        std::vector<int32_t> layerTypes;     // in layer-index order
        std::optional<int32_t> currentType;  // none when the current layer is not listed
    };
    struct MenuState {
        std::vector<MenuKeyboard> keyboards;  // in the core's order
        bool autoSwitchEnabled = false;
        bool meetingAppRunning = false;
        bool updateAvailable = false;
        std::string autoSwitchText;
        std::string quitText;
        std::string updateTitleText;
    };

    // Runs the first update check (when services ask for it) and starts the periodic one.
    explicit NotificationIcon(platform::TrayHost& host, Services services = {});
    // Shutdown, then releases the layer image.
    ~NotificationIcon();
    NotificationIcon(const NotificationIcon&) = delete;
    NotificationIcon& operator=(const NotificationIcon&) = delete;

    // The services the process's icon is built with; takes effect only before Instance's
    // first call.
    static void ConfigureInstance(Services services);
    // The process's icon on the process's tray host; on first use it also becomes the
    // layer icon that keyboards show their current layer on.
    static NotificationIcon& Instance();

    // Icon resource that shows layerType (1000: no keyboard).
    static int IconForLayerType(int layerType, bool updateAvailable);
    // The layer-type name of notifications and the menu ("Custom", "Zoom", ...).
    static std::string LayerTypeName(int32_t layerType);
    // The context menu of a state: one submenu per keyboard, the update item (with an
    // update), the automatic-switching item, a separator, the quit item. Each layer item
    // keeps its keyboard's device id and its layer type as item data.
    static platform::TrayMenu BuildMenu(const MenuState& state);

    // Loads the layer's icon, shows it once the icon's window exists, and keeps that one
    // image (the one loaded by the previous call is destroyed). All under the icon's mutex.
    void SetLayerIcon(int layerType) override;

    // Starts the icon thread unless it was started before.
    void StartIconThread();
    // Asks the icon thread to end.
    void Stop();
    // Stops the update checks and the icon thread and joins both; the icon stays usable
    // as the layer icon. Call before the core is destroyed.
    void Shutdown();

    // 0 not started or stopped, 1 icon thread started, 2 icon shown and messages running.
    int State() const;
    platform::TrayIconRecord Record() const;
    platform::IconImage LayerIconImage() const;

    // Automatic layer switching; turned on by every daemon object and by the menu.
    std::atomic<bool> AutoSwitchEnabled{false};
    // Set by the update check; selects the update variants of the icon and the menu.
    std::atomic<bool> UpdateAvailable{false};

private:
    // The icon thread's body.
    void Run();
    // The menu of the core's keyboards now (quiet: without the detectors' traces).
    std::optional<platform::TrayMenu> BuildCoreMenu(bool quiet);
    // BuildCoreMenu, stored for the choice.
    std::optional<platform::TrayMenu> Menu(bool quiet);
    void SwitchLayer(const std::string& deviceId, int32_t layerType);
    void Report(const std::string& type, const std::string& message);

    std::optional<platform::TrayMenu> OnContextMenu() override;
    std::optional<platform::TrayMenu> CurrentMenu() override;
    void OnMenuClosed(uint32_t commandId, uint32_t error) override;
    void OnSelect() override;

    platform::TrayHost& host_;
    Services services_;
    std::unique_ptr<UpdateChecker> updateChecker_;
    std::unique_ptr<PeriodicThread> updateThread_;

    // Guards everything below.
    mutable std::mutex mutex_;
    platform::TrayWindow window_ = 0;
    // Its icon is the image loaded when the icon is first shown.
    platform::TrayIconRecord record_;
    int state_ = 0;
    std::thread thread_;
    std::optional<platform::TrayMenu> menu_;  // the most recent context menu
    platform::IconImage layerIcon_ = 0;       // last image loaded by SetLayerIcon
};

}  // namespace mossfeather
