#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "tools/kbemu/DeviceSlot.h"

namespace kbemu {

// Plugs an emulated device into a device directory. Its keyboard is a HID keyboard
// interface (id) and a serial port (id + "-tty") of one USB device; its bootloader is a
// serial port (id + "-bootloader") of a USB device of its own with kBootloaderProductId.
class DevicePlug final : public DeviceSlot {
public:
    static constexpr std::uint16_t kBootloaderProductId = 0xB0;

    struct Device {
        std::string id;
        std::string name = "Keyboard";
        std::uint16_t vendorId = 0;
        std::uint16_t productId = 1;
    };

    DevicePlug(std::filesystem::path directory, Device device);
    // Unplugs everything.
    ~DevicePlug() override;
    DevicePlug(const DevicePlug&) = delete;
    DevicePlug& operator=(const DevicePlug&) = delete;

    // The serial port first, so the keyboard's port is there when its HID interface is
    // seen; what was plugged in under the same id is unplugged before. Throws
    // std::system_error when the directory cannot be written.
    void PlugKeyboard(const std::string& serialPath) override;
    // The HID interface first, as a keyboard pulled out is seen to go. Idempotent.
    void UnplugKeyboard() override;
    void PlugBootloader(const std::string& serialPath) override;
    void UnplugBootloader() override;

    const std::string& Id() const { return device_.id; }

private:
    const std::filesystem::path directory_;
    const Device device_;
};

}  // namespace kbemu
