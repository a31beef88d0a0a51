#include "platform/Settings.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <unistd.h>

#include "platform/Debug.h"
#include "platform/PackagePaths.h"

namespace mossfeather::settings {

namespace {

// Exact, case-sensitive comparison.
bool OneOf(std::string_view value, std::initializer_list<std::string_view> choices) {
    return std::find(choices.begin(), choices.end(), value) != choices.end();
}

// The variables and values already said, each once.
struct Reported {
    std::mutex mutex;
    std::set<std::pair<std::string, std::string>> values;
};

// One set shared by all threads for the whole process, created on first use.
Reported& ReportedValues() {
    static Reported reported;
    return reported;
}

// The value of a text made only of digits of base (10 or 16); a blank, a sign or a prefix
// is not taken.
std::optional<std::uint64_t> Digits(std::string_view text, int base) {
    // from_chars accepts no leading blank, '+', '-' or "0x". Trailing text such as "12a" leaves
    // next short of end, and a value past 64 bits sets an error; both give nullopt.
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [next, error] = std::from_chars(text.data(), end, value, base);
    if (text.empty() || error != std::errc() || next != end) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

// An empty value is treated the same as an unset one.
std::string EnvOr(const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);
    return value && *value ? std::string(value) : fallback;
}

std::uint64_t EnvNumberOr(const char* name, std::uint64_t fallback, std::uint64_t max) {
    return EnvNumberOr(name, fallback, 0, max);
}

std::uint64_t EnvNumberOr(const char* name, std::uint64_t fallback, std::uint64_t min,
                          std::uint64_t max) {
    const char* value = std::getenv(name);
    if (!value || !*value) {
        return fallback;
    }
    // Decimal digits only: no sign, no blank, and a leading 0 is not octal nor 0x hex.
    const std::optional<std::uint64_t> parsed = Digits(value, 10);
    // Values outside the range are reported and replaced by the fallback.
    // MOSSFEATHER_HANDSHAKE_TIMEOUT_MS=0 (min 1) gives 10000. "007" is read as 7, not as octal.
    if (!parsed || *parsed < min || *parsed > max) {
        ReportBadValue(name, value,
                       "a whole number from " + std::to_string(min) + " to " + std::to_string(max) +
                           " in decimal digits",
                       "the default, " + std::to_string(fallback) + ", is used");
        return fallback;
    }
    return *parsed;
}

std::uint16_t EnvUsbIdOr(const char* name, std::uint16_t fallback) {
    const char* value = std::getenv(name);
    if (!value || !*value) {
        return fallback;
    }
    const std::string_view text(value);
    // "0x1A2B" is parsed as hex "1A2B" = 6699. A bare "0x" leaves empty text and is refused, and
    // "65536" is refused as over 0xFFFF.
    const bool hex = text.starts_with("0x") || text.starts_with("0X");
    const std::optional<std::uint64_t> parsed = hex ? Digits(text.substr(2), 16) : Digits(text, 10);
    if (!parsed || *parsed > 0xFFFF) {
        ReportBadValue(name, value, "a USB id: 0x and hex digits, or decimal digits, up to 0xffff",
                       "the default, " + std::to_string(fallback) + ", is used");
        return fallback;
    }
    return static_cast<std::uint16_t>(*parsed);
}

bool EnvFlag(const char* name, bool fallback) {
    const std::string value = EnvOr(name, "");
    if (value.empty()) {
        return fallback;
    }
    std::string lower = value;
    // The cast to unsigned char keeps tolower defined for bytes above 127. Case is folded, so
    // "TRUE" and "Off" are accepted, but " 1" with a blank is not.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (OneOf(lower, {"1", "true", "yes", "on"})) {
        return true;
    }
    if (OneOf(lower, {"0", "false", "no", "off"})) {
        return false;
    }
    ReportBadValue(name, value, "1 or 0", fallback ? "it is taken as 1" : "it is taken as 0");
    return fallback;
}

void ReportBadValue(const char* name, const std::string& value, const std::string& expected,
                    const std::string& instead) {
    {
        Reported& reported = ReportedValues();
        std::lock_guard lock(reported.mutex);
        // Duplicates are checked on the full value, not the shortened one shown. The notice is
        // printed after the lock is released.
        if (!reported.values.emplace(name, value).second) {
            return;
        }
    }
    constexpr std::size_t kShown = 200;
    // Values over 200 characters are cut to 200 plus "...".
    const std::string shown = value.size() > kShown ? value.substr(0, kShown) + "..." : value;
    platform::NoticePrintf(platform::NoticeLevel::Warning, "%s=\"%s\" is not %s: %s", name,
                           shown.c_str(), expected.c_str(), instead.c_str());
}

void ForgetReportedValues() {
    Reported& reported = ReportedValues();
    std::lock_guard lock(reported.mutex);
    reported.values.clear();
}

bool DebugRequested() {
    return EnvFlag("MOSSFEATHER_DEBUG", false);
}

std::uint16_t UsbVendorId() {
    return static_cast<std::uint16_t>(
        EnvUsbIdOr("MOSSFEATHER_USB_VENDOR_ID", MOSSFEATHER_USB_VENDOR_ID));
}

// Range 1 ms to 24 hours (86,400,000 ms).
std::chrono::milliseconds HandshakeTimeout() {
    return std::chrono::milliseconds(
        EnvNumberOr("MOSSFEATHER_HANDSHAKE_TIMEOUT_MS", 10000, 1, 24ull * 3600 * 1000));
}

std::filesystem::path AppDataDirectory() {
    // XDG requires an absolute XDG_DATA_HOME; a relative one is ignored.
    const std::filesystem::path xdg = EnvOr("XDG_DATA_HOME", "");
    // A relative XDG_DATA_HOME is ignored without a notice. If HOME is also unset, the result is
    // /.local/share/mossfeather.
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
    // 0 would mean no bound.
    return std::chrono::milliseconds(
        EnvNumberOr("MOSSFEATHER_COMPILE_SERVICE_TIMEOUT_MS", kDefault, 1, 10ull * 60 * 1000));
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
    const std::string directory = EnvOr("MOSSFEATHER_DEVICE_DIR", "");
    if (directory.empty()) {
        return directory;
    }
    std::error_code error;
    // The error_code overload does not throw; a path that cannot be checked counts as not
    // existing.
    const auto status = std::filesystem::status(directory, error);
    if (std::filesystem::is_directory(status)) {
        return directory;
    }
    // The variable is returned in every case; only the wording of the notice tells a non-folder
    // apart from a missing path.
    if (std::filesystem::exists(status)) {
        ReportBadValue("MOSSFEATHER_DEVICE_DIR", directory, "a folder", "no device can be found");
    } else {
        ReportBadValue("MOSSFEATHER_DEVICE_DIR", directory, "an existing folder",
                       "it is made, and only devices announced in it are found");
    }
    return directory;
}

// Range 1 ms to 60,000 ms.
std::chrono::milliseconds SerialPortWait() {
    return std::chrono::milliseconds(
        EnvNumberOr("MOSSFEATHER_SERIAL_PORT_WAIT_MS", 3000, 1, 60000));
}

}  // namespace mossfeather::settings

namespace mossfeather::settings {

std::string InputBackend() {
    const std::string value = EnvOr("MOSSFEATHER_INPUT", "");
    // Matching is exact and case-sensitive. A refused value returns "", the same as unset;
    // DesktopBackend and KeyboardLayoutName follow the same pattern.
    if (value.empty() || OneOf(value, {"uinput", "xtest", "recording"})) {
        return value;
    }
    ReportBadValue("MOSSFEATHER_INPUT", value, "uinput, xtest or recording",
                   "the first way that works is used");
    return "";
}

std::string DesktopBackend() {
    const std::string value = EnvOr("MOSSFEATHER_DESKTOP", "");
    if (value.empty() || OneOf(value, {"memory", "atspi"})) {
        return value;
    }
    ReportBadValue("MOSSFEATHER_DESKTOP", value, "memory or atspi",
                   "the desktop's accessibility tree is used");
    return "";
}

std::string KeyboardLayoutName() {
    const std::string value = EnvOr("MOSSFEATHER_KEYBOARD_LAYOUT", "");
    if (value.empty() || OneOf(value, {"us", "fr", "de"})) {
        return value;
    }
    ReportBadValue("MOSSFEATHER_KEYBOARD_LAYOUT", value, "us, fr or de",
                   "the desktop's layout is used");
    return "";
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
    // If nothing is found beside the program, the compile-time MOSSFEATHER_ICON_THEME_DIR is used.
    return found.empty() ? std::filesystem::path(MOSSFEATHER_ICON_THEME_DIR) : found;
}

std::string BundleDirectory() {
    return EnvOr("MOSSFEATHER_BUNDLE_DIR", "");
}

std::uint16_t PagePort() {
    // The maximum is 0xFFFF, so the cast never truncates.
    return static_cast<std::uint16_t>(EnvNumberOr("MOSSFEATHER_PAGE_PORT", 0, 0xFFFF));
}

bool PageOpensBrowser() {
    // The variable's sense is inverted: MOSSFEATHER_NO_BROWSER=1 gives false.
    return !EnvFlag("MOSSFEATHER_NO_BROWSER", false);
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
    // An absolute MOSSFEATHER_RUNTIME_DIR is taken as it is. Otherwise an absolute XDG_RUNTIME_DIR
    // gives <it>/mossfeather, and failing that effective uid 1000 gives /tmp/mossfeather-1000.
    if (own.is_absolute()) {
        return own;
    }
    const std::filesystem::path xdg = EnvOr("XDG_RUNTIME_DIR", "");
    const std::filesystem::path fallback =
        xdg.is_absolute()
            ? xdg / "mossfeather"
            : std::filesystem::path("/tmp") / ("mossfeather-" + std::to_string(geteuid()));
    // Only a set but relative value is reported, and the notice names the fallback used instead.
    if (!own.empty()) {
        ReportBadValue("MOSSFEATHER_RUNTIME_DIR", own.string(), "an absolute path",
                       fallback.string() + " is used");
    }
    return fallback;
}

std::filesystem::path AppServiceSocketPath() {
    // The runtime folder is recomputed on each call, so changes to the environment take effect on
    // the next call.
    return RuntimeDirectory() / "appservice.sock";
}

std::chrono::milliseconds AppServiceOpenTimeout() {
    return std::chrono::milliseconds(
        EnvNumberOr("MOSSFEATHER_APPSERVICE_OPEN_TIMEOUT_MS", 10000, 1, 600000));
}

std::uint16_t BootloaderProductId() {
    return static_cast<std::uint16_t>(EnvUsbIdOr("MOSSFEATHER_BOOTLOADER_PRODUCT_ID", 0x00B0));
}

}  // namespace mossfeather::settings
