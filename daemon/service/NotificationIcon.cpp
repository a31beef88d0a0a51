#include "daemon/service/NotificationIcon.h"

namespace mossfeather {

NotificationIcon::NotificationIcon(platform::TrayHost& host,
                                   const UpdateCheckStart& startUpdateCheck)
    : host_(host) {
    record_.id = kIconId;
    record_.flags = platform::kTrayMessage | platform::kTrayIcon | platform::kTrayTip;
    record_.callbackMessage = kCallbackMessage;
    record_.tooltip = kTooltip;
    record_.version = kIconVersion;
    if (startUpdateCheck) {
        startUpdateCheck(*this);
    }
}

NotificationIcon::~NotificationIcon() {
    ClearLayerIconSink(this);
    std::lock_guard lock(mutex_);
    if (layerIcon_ != 0) {
        host_.DestroyIconImage(layerIcon_);
    }
}

NotificationIcon& NotificationIcon::Instance() {
    // The update check is passed here once it exists.
    static NotificationIcon icon(platform::DefaultTrayHost());
    [[maybe_unused]] static const bool installed = (SetLayerIconSink(&icon), true);
    return icon;
}

int NotificationIcon::IconForLayerType(int layerType, bool updateAvailable) {
    int icon = kFirstIconResource;  // Custom on the other system, no keyboard, unknown
    switch (layerType) {
        case 0:
            icon = 106;
            break;
        case 2:
        case 3:
            icon = 102;
            break;
        case 4:
        case 5:
            icon = 103;
            break;
        case 6:
        case 7:
            icon = 104;
            break;
        case 8:
        case 9:
            icon = 105;
            break;
        default:
            break;
    }
    return updateAvailable ? icon + 8 : icon;
}

void NotificationIcon::SetLayerIcon(int layerType) {
    const platform::IconImage image =
        host_.LoadIconImage(IconForLayerType(layerType, UpdateAvailable.load()));
    std::lock_guard lock(mutex_);
    platform::TrayIconRecord change;
    change.window = window_;
    change.id = kIconId;
    change.flags = platform::kTrayIcon;
    change.icon = image;
    // Refused until the icon thread has shown the icon; failures are not reported.
    host_.Notify(platform::TrayRequest::Modify, change);
    if (layerIcon_ != 0) {
        host_.DestroyIconImage(layerIcon_);
    }
    layerIcon_ = image;
}

int NotificationIcon::State() const {
    std::lock_guard lock(mutex_);
    return state_;
}

platform::TrayIconRecord NotificationIcon::Record() const {
    std::lock_guard lock(mutex_);
    return record_;
}

platform::IconImage NotificationIcon::LayerIconImage() const {
    std::lock_guard lock(mutex_);
    return layerIcon_;
}

}  // namespace mossfeather
