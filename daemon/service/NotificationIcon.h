#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

#include "daemon/core/LayerIcon.h"
#include "platform/TrayHost.h"

namespace mossfeather {

// The daemon's icon in the notification area: which kind of layer is current (or that no
// keyboard is connected), with a variant when an update is available.
class NotificationIcon final : public LayerIconSink {
public:
    // Runs the first update check and starts the periodic one; none until that check exists.
    using UpdateCheckStart = std::function<void(NotificationIcon&)>;

    static constexpr uint32_t kIconId = 1;
    static constexpr uint32_t kCallbackMessage = 0x8001;  // the first application message + 1
    static constexpr uint32_t kIconVersion = 4;
    static constexpr int kFirstIconResource = 101;
    static constexpr const char* kTooltip = "MossFeather";

    explicit NotificationIcon(platform::TrayHost& host,
                              const UpdateCheckStart& startUpdateCheck = {});
    ~NotificationIcon();
    NotificationIcon(const NotificationIcon&) = delete;
    NotificationIcon& operator=(const NotificationIcon&) = delete;

    // The process's icon on the process's tray host; on first use it also becomes the
    // layer icon that keyboards show their current layer on.
    static NotificationIcon& Instance();

    // Icon resource that shows layerType (1000: no keyboard).
    static int IconForLayerType(int layerType, bool updateAvailable);

    // Loads the layer's icon, shows it once the icon's window exists, and keeps that one
    // image (the one loaded by the previous call is destroyed).
    void SetLayerIcon(int layerType) override;

    // 0 not started or stopped, 1 icon thread started, 2 icon shown and messages running.
    int State() const;
    platform::TrayIconRecord Record() const;
    platform::IconImage LayerIconImage() const;

    // Automatic layer switching; turned on by every daemon object and by the menu.
    std::atomic<bool> AutoSwitchEnabled{false};
    // Set by the update check; selects the update variants of the icon and the menu.
    std::atomic<bool> UpdateAvailable{false};

private:
    platform::TrayHost& host_;
    // Guards everything below.
    mutable std::mutex mutex_;
    platform::TrayWindow window_ = 0;
    // Its icon is the image loaded when the icon is first shown.
    platform::TrayIconRecord record_;
    int state_ = 0;
    platform::IconImage layerIcon_ = 0;  // last image loaded by SetLayerIcon
};

}  // namespace mossfeather
