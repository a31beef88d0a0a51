#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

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

// The notification area: icon images by resource id and the icons shown from them.
// The host keeps its own copy of a shown image, so the caller may destroy its image
// once the request returns.
class TrayHost {
public:
    virtual ~TrayHost() = default;
    // Loads the program's icon resource at the large icon size; 0 when it fails.
    virtual IconImage LoadIconImage(int resourceId) = 0;
    virtual void DestroyIconImage(IconImage image) = 0;
    // Adds, changes or removes the icon (window, id); false when the host refuses.
    virtual bool Notify(TrayRequest request, const TrayIconRecord& record) = 0;
};

// A tray host that keeps everything in memory; tests read what it shows.
class InMemoryTrayHost final : public TrayHost {
public:
    IconImage LoadIconImage(int resourceId) override;
    void DestroyIconImage(IconImage image) override;
    bool Notify(TrayRequest request, const TrayIconRecord& record) override;

    // Resource id of the image shown by icon (window, id); none when not shown.
    std::optional<int> ShownIcon(TrayWindow window, uint32_t id) const;
    std::optional<std::string> ShownTooltip(TrayWindow window, uint32_t id) const;
    // Resource id of a live image; none when it was destroyed or never loaded.
    std::optional<int> ResourceOf(IconImage image) const;
    int LiveImages() const;
    int LoadedImages() const;

private:
    struct Shown {
        std::optional<int> resource;
        std::string tooltip;
        uint32_t version = 0;
    };

    mutable std::mutex mutex_;
    IconImage nextImage_ = 1;
    int loaded_ = 0;
    std::map<IconImage, int> live_;
    std::map<std::pair<TrayWindow, uint32_t>, Shown> shown_;
};

// The process's tray host.
TrayHost& DefaultTrayHost();

}  // namespace mossfeather::platform
