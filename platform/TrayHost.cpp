#include "platform/TrayHost.h"

namespace mossfeather::platform {

IconImage InMemoryTrayHost::LoadIconImage(int resourceId) {
    if (resourceId <= 0) {
        return 0;
    }
    std::lock_guard lock(mutex_);
    const IconImage image = nextImage_++;
    live_[image] = resourceId;
    ++loaded_;
    return image;
}

void InMemoryTrayHost::DestroyIconImage(IconImage image) {
    std::lock_guard lock(mutex_);
    live_.erase(image);
}

bool InMemoryTrayHost::Notify(TrayRequest request, const TrayIconRecord& record) {
    std::lock_guard lock(mutex_);
    if (record.window == 0) {
        return false;
    }
    const auto key = std::make_pair(record.window, record.id);
    auto found = shown_.find(key);
    switch (request) {
        case TrayRequest::Add:
            if (found != shown_.end()) {
                return false;
            }
            found = shown_.emplace(key, Shown{}).first;
            break;
        case TrayRequest::Modify:
            if (found == shown_.end()) {
                return false;
            }
            break;
        case TrayRequest::Delete:
            if (found == shown_.end()) {
                return false;
            }
            shown_.erase(found);
            return true;
        case TrayRequest::SetVersion:
            if (found == shown_.end()) {
                return false;
            }
            found->second.version = record.version;
            return true;
    }
    Shown& shown = found->second;
    if (record.flags & kTrayIcon) {
        const auto image = live_.find(record.icon);
        if (image == live_.end()) {
            return false;
        }
        shown.resource = image->second;  // a copy: the caller's image may go
    }
    if (record.flags & kTrayTip) {
        shown.tooltip = record.tooltip;
    }
    return true;
}

std::optional<int> InMemoryTrayHost::ShownIcon(TrayWindow window, uint32_t id) const {
    std::lock_guard lock(mutex_);
    const auto found = shown_.find({window, id});
    return found == shown_.end() ? std::nullopt : found->second.resource;
}

std::optional<std::string> InMemoryTrayHost::ShownTooltip(TrayWindow window, uint32_t id) const {
    std::lock_guard lock(mutex_);
    const auto found = shown_.find({window, id});
    if (found == shown_.end()) {
        return std::nullopt;
    }
    return found->second.tooltip;
}

std::optional<int> InMemoryTrayHost::ResourceOf(IconImage image) const {
    std::lock_guard lock(mutex_);
    const auto found = live_.find(image);
    return found == live_.end() ? std::nullopt : std::optional<int>(found->second);
}

int InMemoryTrayHost::LiveImages() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(live_.size());
}

int InMemoryTrayHost::LoadedImages() const {
    std::lock_guard lock(mutex_);
    return loaded_;
}

TrayHost& DefaultTrayHost() {
    static InMemoryTrayHost host;
    return host;
}

}  // namespace mossfeather::platform
