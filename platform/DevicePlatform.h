#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/DeviceBackend.h"
#include "platform/DeviceWatcher.h"
#include "platform/Executor.h"

namespace mossfeather::platform {

// Finds and watches the keyboards' devices.
class DevicePlatform {
public:
    struct Options {
        // Used while waiting for a keyboard's serial port; a ThreadSleeper when null.
        Sleeper* sleeper = nullptr;
        // How long FindSerialPorts waits for the port of the keyboard's own USB device.
        Duration serialPortWait = std::chrono::seconds(3);
        Duration pollInterval = std::chrono::milliseconds(50);
    };

    explicit DevicePlatform(std::shared_ptr<DeviceBackend> backend);
    DevicePlatform(std::shared_ptr<DeviceBackend> backend, Options options);

    // Watches the HID interfaces with a keyboard application collection and these ids.
    std::unique_ptr<DeviceWatcher> CreateKeyboardWatcher(std::uint16_t vendorId,
                                                         std::uint16_t productId);
    // Watches serial ports, all of them or only those of a USB device with these ids.
    std::unique_ptr<DeviceWatcher> CreateSerialPortWatcher(std::optional<UsbIds> ids = {});

    // Every HID and serial interface present now. Throws std::system_error on failure.
    std::vector<DeviceInfo> Enumerate() { return backend_->Enumerate(); }

    // The serial ports to try for the keyboard whose HID interface has hidDeviceId: first
    // the ports of the same USB device, then other ports with these ids, leaving out ports
    // of USB devices that carry another such keyboard. A keyboard's port may appear a
    // little after its HID interface: while the HID interface is present and its own port
    // is not, this waits up to Options::serialPortWait, polling. Empty when the HID
    // interface is gone. Throws std::system_error when the platform cannot enumerate.
    std::vector<DeviceInfo> FindSerialPorts(const std::string& hidDeviceId, std::uint16_t vendorId,
                                            std::uint16_t productId);

private:
    std::shared_ptr<DeviceBackend> backend_;
    Options options_;
};

// The directory backend when MOSSFEATHER_DEVICE_DIR is set, libudev otherwise.
std::unique_ptr<DevicePlatform> CreateDevicePlatform();

}  // namespace mossfeather::platform
