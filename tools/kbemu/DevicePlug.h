#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace kbemu {

// Plugs an emulated keyboard into a device directory: its HID keyboard interface (id)
// and its serial port (id + "-tty", the pseudo-terminal) as interfaces of one USB device.
class DevicePlug {
public:
    struct Device {
        std::string id;
        std::string name = "Keyboard";
        std::uint16_t vendorId = 0;
        std::uint16_t productId = 1;
        std::string serialPath;
    };

    DevicePlug(std::filesystem::path directory, Device device);
    // Unplugs.
    ~DevicePlug();
    DevicePlug(const DevicePlug&) = delete;
    DevicePlug& operator=(const DevicePlug&) = delete;

    // The serial port first, so the keyboard's port is there when its HID interface is
    // seen. Throws std::system_error when the directory cannot be written.
    void Plug();
    // The HID interface first, as a keyboard pulled out is seen to go. Idempotent.
    void Unplug();
    bool IsPlugged() const { return plugged_; }

private:
    const std::filesystem::path directory_;
    const Device device_;
    bool plugged_ = false;
};

}  // namespace kbemu
