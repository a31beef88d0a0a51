#include "platform/Settings.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "platform/PackagePaths.h"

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
    return static_cast<std::uint16_t>(
        EnvNumberOr("MOSSFEATHER_USB_VENDOR_ID", MOSSFEATHER_USB_VENDOR_ID, 0xFFFF));
}

std::chrono::milliseconds HandshakeTimeout() {
    return std::chrono::milliseconds(
        EnvNumberOr("MOSSFEATHER_HANDSHAKE_TIMEOUT_MS", 10000, 24ull * 3600 * 1000));
}

std::filesystem::path AppDataDirectory() {
    // XDG requires an absolute XDG_DATA_HOME; a relative one is ignored.
    const std::filesystem::path xdg = EnvOr("XDG_DATA_HOME", "");
    if (xdg.is_absolute()) {
        return xdg / "mossfeather";
    }
    return std::filesystem::path(EnvOr("HOME", "/")) / ".local" / "share" / "mossfeather";
}

std::string CompileServiceBaseUrl() {
    std::string url =
        EnvOr("MOSSFEATHER_COMPILE_SERVICE_URL", "https://compile.mossfeather.invalid/");
    if (url.back() != '/') {
        url.push_back('/');
    }
    return url;
}

std::chrono::milliseconds CompileServiceTimeout() {
    constexpr std::uint64_t kDefault = 30000;
    const std::uint64_t ms =
        EnvNumberOr("MOSSFEATHER_COMPILE_SERVICE_TIMEOUT_MS", kDefault, 10ull * 60 * 1000);
    return std::chrono::milliseconds(ms == 0 ? kDefault : ms);  // 0 would mean no bound
}

std::filesystem::path FlashingToolPath() {
    return EnvOr("MOSSFEATHER_AVRDUDE", "/usr/bin/avrdude");
}

std::filesystem::path AssetsDirectory() {
    const std::string dir = EnvOr("MOSSFEATHER_ASSETS_DIR", "");
    return dir.empty() ? AppDataDirectory() / "assets" : std::filesystem::path(dir);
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

namespace mossfeather::settings {

std::string InputBackend() {
    return EnvOr("MOSSFEATHER_INPUT", "");
}

std::string DesktopBackend() {
    return EnvOr("MOSSFEATHER_DESKTOP", "");
}

std::string KeyboardLayoutName() {
    return EnvOr("MOSSFEATHER_KEYBOARD_LAYOUT", "");
}

std::string CrashReportDsn() {
    return EnvOr("MOSSFEATHER_CRASH_REPORT_DSN", "");
}

std::string UpdateDocumentUrl() {
    return EnvOr("MOSSFEATHER_UPDATE_URL", "https://mossfeather.invalid/appVersion.json");
}

std::string DownloadsPageUrl() {
    return EnvOr("MOSSFEATHER_DOWNLOADS_URL", "https://mossfeather.invalid/downloads");
}

std::string UiApplicationCommand() {
    const std::string set = EnvOr("MOSSFEATHER_UI_COMMAND", "");
    return set.empty()
               ? platform::PackageProgram(platform::ExecutableFolder(), "mossfeather", "app")
                     .string()
               : set;
}

std::filesystem::path TrayIconThemePath() {
    const std::string set = EnvOr("MOSSFEATHER_ICON_THEME_PATH", "");
    if (!set.empty()) {
        return set;
    }
    const std::filesystem::path found = platform::PackageDataFolder(
        platform::ExecutableFolder(), "icons", "hicolor", MOSSFEATHER_DATADIR);
    return found.empty() ? std::filesystem::path(MOSSFEATHER_ICON_THEME_DIR) : found;
}

std::string BundleDirectory() {
    return EnvOr("MOSSFEATHER_BUNDLE_DIR", "");
}

std::uint16_t PagePort() {
    return static_cast<std::uint16_t>(EnvNumberOr("MOSSFEATHER_PAGE_PORT", 0, 0xFFFF));
}

bool PageOpensBrowser() {
    return EnvOr("MOSSFEATHER_NO_BROWSER", "").empty();
}

}  // namespace mossfeather::settings

namespace mossfeather::settings {

std::string AppServiceName() {
    return EnvOr("MOSSFEATHER_APPSERVICE_NAME", "com.mossfeather.appservice");
}

std::string PackageFamilyName() {
    return EnvOr("MOSSFEATHER_PACKAGE_FAMILY", "Mossfeather.Mossfeather_1");
}

std::filesystem::path RuntimeDirectory() {
    const std::filesystem::path own = EnvOr("MOSSFEATHER_RUNTIME_DIR", "");
    if (own.is_absolute()) {
        return own;
    }
    const std::filesystem::path xdg = EnvOr("XDG_RUNTIME_DIR", "");
    if (xdg.is_absolute()) {
        return xdg / "mossfeather";
    }
    return std::filesystem::path("/tmp") / ("mossfeather-" + std::to_string(geteuid()));
}

std::filesystem::path AppServiceSocketPath() {
    return RuntimeDirectory() / "appservice.sock";
}

std::chrono::milliseconds AppServiceOpenTimeout() {
    return std::chrono::milliseconds(
        EnvNumberOr("MOSSFEATHER_APPSERVICE_OPEN_TIMEOUT_MS", 10000, 600000));
}

std::uint16_t BootloaderProductId() {
    return static_cast<std::uint16_t>(
        EnvNumberOr("MOSSFEATHER_BOOTLOADER_PRODUCT_ID", 0x00B0, 0xFFFF));
}

}  // namespace mossfeather::settings
