#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/DeviceBackend.h"

// A directory of device descriptions stands in for the system's devices: one JSON file
// per device interface, present while the device is plugged in.
//
//   {"kind":"hid","id":"kbemu-1","name":"Keyboard","vendorId":4617,"productId":1,
//    "usbDevice":"kbemu-1","keyboard":true}
//   {"kind":"serial","id":"kbemu-1-tty","path":"/dev/pts/5","vendorId":4617,
//    "productId":1,"usbDevice":"kbemu-1"}
//
// "kind", "id", "vendorId" and "productId" are required, and "path" for a serial port.
// "name" defaults to the id (serial: the last part of the path), "usbDevice" to none,
// "keyboard" to true. Only files named *.json that do not start with "." count; writers
// write a hidden temporary file and rename it into place, so readers never see half a
// file. Removing the file unplugs the device.
namespace mossfeather::platform {

// Plugs a device in: writes its description atomically, replacing an earlier one of the
// same kind and id. Throws std::system_error on failure, std::invalid_argument for an
// empty id.
void AnnounceDevice(const std::filesystem::path& directory, const DeviceInfo& device);

// Unplugs the device(s) with this id. False when none was announced.
bool WithdrawDevice(const std::filesystem::path& directory, std::string_view id);

// Reads one description; nullopt (with the reason in *error) when it is not valid.
std::optional<DeviceInfo> ParseDeviceDescription(std::string_view text, std::string* error);

// Devices described in a directory, watched with inotify.
class DirectoryDeviceBackend final : public DeviceBackend {
public:
    explicit DirectoryDeviceBackend(std::filesystem::path directory)
        : directory_(std::move(directory)) {}

    std::vector<DeviceInfo> Enumerate() override;
    std::unique_ptr<DeviceWatcher> CreateWatcher(DeviceFilter filter) override;

private:
    const std::filesystem::path directory_;
};

}  // namespace mossfeather::platform
