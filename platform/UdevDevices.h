#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "platform/DeviceBackend.h"

namespace mossfeather::platform {

// The system's devices through libudev. HID interfaces are the "hid" devices (id and
// vendor/product from HID_ID, keyboard from the report descriptor), identified by the
// path of their USB interface so that the id survives a re-plug into the same port;
// serial ports are the "tty" devices that have a parent device.
class UdevDeviceBackend final : public DeviceBackend {
public:
    // Test seams around each udev monitor a watcher opens: before it is made, and with its
    // descriptor once it receives.
    struct MonitorHooks {
        std::function<void()> opening;
        std::function<void(int fd)> opened;
    };

    UdevDeviceBackend() = default;
    explicit UdevDeviceBackend(MonitorHooks hooks) : hooks_(std::move(hooks)) {}

    std::vector<DeviceInfo> Enumerate() override;
    std::unique_ptr<DeviceWatcher> CreateWatcher(DeviceFilter filter) override;

private:
    MonitorHooks hooks_;
};

}  // namespace mossfeather::platform
