#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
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

// The per-user data folder: $XDG_DATA_HOME/mossfeather, else ~/.local/share/mossfeather.
std::filesystem::path AppDataDirectory();
// MOSSFEATHER_COMPILE_SERVICE_URL: base address of the firmware compile service, ending in
// "/". The built-in value resolves nowhere, so a deployment must name its own service.
std::string CompileServiceBaseUrl();
// MOSSFEATHER_AVRDUDE: the flashing tool.
std::filesystem::path FlashingToolPath();
// MOSSFEATHER_ASSETS_DIR: where the keyboards' example images are looked for. The build
// ships none; the user places the maker's images here.
std::filesystem::path AssetsDirectory();

}  // namespace mossfeather::settings

namespace mossfeather::settings {

// MOSSFEATHER_DEVICE_DIR: when set, devices come from this directory instead of libudev.
std::string DeviceDirectory();
// MOSSFEATHER_SERIAL_PORT_WAIT_MS: how long to wait for a keyboard's serial port to appear.
std::chrono::milliseconds SerialPortWait();

}  // namespace mossfeather::settings

namespace mossfeather::settings {

// MOSSFEATHER_INPUT: "uinput", "xtest" or "recording" forces how key strokes are sent;
// unset, the first that works is taken.
std::string InputBackend();
// MOSSFEATHER_KEYBOARD_LAYOUT: a keyboard layout name ("us", "fr", "de") that replaces the
// detected one.
std::string KeyboardLayoutName();

// MOSSFEATHER_CRASH_REPORT_DSN: where crash reports go. None is built in: empty sends none.
std::string CrashReportDsn();

// MOSSFEATHER_BOOTLOADER_PRODUCT_ID: USB product id of the keyboards' bootloader (its
// vendor id is the keyboards').
std::uint16_t BootloaderProductId();

}  // namespace mossfeather::settings
