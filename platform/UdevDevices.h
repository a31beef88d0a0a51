#pragma once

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
    std::vector<DeviceInfo> Enumerate() override;
    std::unique_ptr<DeviceWatcher> CreateWatcher(DeviceFilter filter) override;
};

}  // namespace mossfeather::platform
