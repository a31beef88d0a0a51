#pragma once

#include <chrono>
#include <cstdint>
#include <string>

// Values the deployment chooses. Each has a built-in default and can be overridden by
// the environment variable named beside it, so tests can point them at loopback peers.
namespace mossfeather::settings {

// Reads an environment variable; fallback when it is unset or empty.
std::string EnvOr(const char* name, const std::string& fallback);
// Reads a whole number (decimal or 0x hex); fallback when unset or not a number in range.
std::uint64_t EnvNumberOr(const char* name, std::uint64_t fallback, std::uint64_t max);

// MOSSFEATHER_USB_VENDOR_ID: USB vendor id of the keyboards.
std::uint16_t UsbVendorId();
// MOSSFEATHER_HANDSHAKE_TIMEOUT_MS: how long each handshake step waits for the keyboard.
std::chrono::milliseconds HandshakeTimeout();

}  // namespace mossfeather::settings

namespace mossfeather::settings {

// MOSSFEATHER_DEVICE_DIR: when set, devices come from this directory instead of libudev.
std::string DeviceDirectory();
// MOSSFEATHER_SERIAL_PORT_WAIT_MS: how long to wait for a keyboard's serial port to appear.
std::chrono::milliseconds SerialPortWait();

}  // namespace mossfeather::settings
