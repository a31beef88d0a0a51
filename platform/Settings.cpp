#include "platform/Settings.h"

#include <cerrno>
#include <cstdlib>

namespace mossfeather::settings {

std::string EnvOr(const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);
    return value && *value ? std::string(value) : fallback;
}

std::uint64_t EnvNumberOr(const char* name, std::uint64_t fallback, std::uint64_t max) {
    const char* value = std::getenv(name);
    if (!value || !*value) {
        return fallback;
    }
    errno = 0;
    char* end = nullptr;
    const unsigned long long parsed = std::strtoull(value, &end, 0);
    if (errno != 0 || *end != '\0' || *value == '-' || parsed > max) {
        return fallback;
    }
    return parsed;
}

std::uint16_t UsbVendorId() {
    return static_cast<std::uint16_t>(EnvNumberOr("MOSSFEATHER_USB_VENDOR_ID", 0x1209, 0xFFFF));
}

std::chrono::milliseconds HandshakeTimeout() {
    return std::chrono::milliseconds(
        EnvNumberOr("MOSSFEATHER_HANDSHAKE_TIMEOUT_MS", 10000, 24ull * 3600 * 1000));
}

}  // namespace mossfeather::settings

namespace mossfeather::settings {

std::string DeviceDirectory() {
    return EnvOr("MOSSFEATHER_DEVICE_DIR", "");
}

std::chrono::milliseconds SerialPortWait() {
    return std::chrono::milliseconds(EnvNumberOr("MOSSFEATHER_SERIAL_PORT_WAIT_MS", 3000, 60000));
}

}  // namespace mossfeather::settings
