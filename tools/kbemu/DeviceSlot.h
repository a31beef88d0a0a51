#pragma once

#include <string>

namespace kbemu {

// Where an emulated device shows up while it is plugged in: its keyboard (a HID interface
// and a serial port) or its bootloader (a serial port of its own).
class DeviceSlot {
public:
    virtual ~DeviceSlot() = default;
    virtual void PlugKeyboard(const std::string& serialPath) = 0;
    virtual void UnplugKeyboard() = 0;
    virtual void PlugBootloader(const std::string& serialPath) = 0;
    virtual void UnplugBootloader() = 0;
};

}  // namespace kbemu
