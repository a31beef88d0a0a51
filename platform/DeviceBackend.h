#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "platform/DeviceWatcher.h"

namespace mossfeather::platform {

struct UsbIds {
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
};

// Which devices a watcher reports.
struct DeviceFilter {
    DeviceKind kind = DeviceKind::Hid;
    // HID: only interfaces with a keyboard application collection.
    bool keyboardOnly = false;
    // Only devices with these ids; any when empty.
    std::optional<UsbIds> ids;

    bool Matches(const DeviceInfo& device) const;
};

// The source of devices behind DevicePlatform: libudev, a device directory, or a test table.
class DeviceBackend {
public:
    virtual ~DeviceBackend() = default;
    // Every HID and serial interface present now. Throws std::system_error on failure.
    virtual std::vector<DeviceInfo> Enumerate() = 0;
    // A watcher over this backend's devices; it may outlive the backend object.
    virtual std::unique_ptr<DeviceWatcher> CreateWatcher(DeviceFilter filter) = 0;
};

}  // namespace mossfeather::platform
