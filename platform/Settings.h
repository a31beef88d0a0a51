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
// Reads a whole number in decimal digits from min (0 unless given) to max; fallback when
// unset or empty, and, with a notice, when the value is no such number (a sign, a blank,
// 0x or any other character).
std::uint64_t EnvNumberOr(const char* name, std::uint64_t fallback, std::uint64_t max);
std::uint64_t EnvNumberOr(const char* name, std::uint64_t fallback, std::uint64_t min,
                          std::uint64_t max);
// Reads a yes-or-no variable: 1, true, yes or on; 0, false, no or off (in any case);
// fallback when unset or empty, and, with a notice, for any other value.
bool EnvFlag(const char* name, bool fallback);
// Reads a USB id: 0x and hex digits, or decimal digits, up to 0xffff; fallback as above.
std::uint16_t EnvUsbIdOr(const char* name, std::uint16_t fallback);
// Says once per variable and value that the value set is not taken: "NAME="value" is not
// expected: instead".
void ReportBadValue(const char* name, const std::string& value, const std::string& expected,
                    const std::string& instead);
// Lets each value be said again (tests that read the same value twice).
void ForgetReportedValues();

// MOSSFEATHER_DEBUG: 1 writes the programs' debug traces to standard error.
bool DebugRequested();

// MOSSFEATHER_USB_VENDOR_ID: USB vendor id of the keyboards.
std::uint16_t UsbVendorId();
// MOSSFEATHER_HANDSHAKE_TIMEOUT_MS: how long each handshake step waits for the keyboard.
std::chrono::milliseconds HandshakeTimeout();

// The per-user data folder: $XDG_DATA_HOME/mossfeather, else ~/.local/share/mossfeather.
std::filesystem::path AppDataDirectory();
// MOSSFEATHER_COMPILE_SERVICE_URL: base address of the firmware compile service, ending in
// "/". The built-in value resolves nowhere, so a deployment must name its own service.
std::string CompileServiceBaseUrl();
// MOSSFEATHER_COMPILE_SERVICE_TIMEOUT_MS: how long each exchange with the compile service
// may take (a poll, the download) before the build gives up; 30 s, and never unbounded.
std::chrono::milliseconds CompileServiceTimeout();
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
// unset (or any other value, with a notice), the first that works is taken.
std::string InputBackend();
// MOSSFEATHER_DESKTOP: "memory" keeps meeting detection on the in-memory desktop (tests);
// otherwise ("atspi", unset, or any other value with a notice) the desktop's accessibility
// tree is used where there is one.
std::string DesktopBackend();
// MOSSFEATHER_KEYBOARD_LAYOUT: a keyboard layout name ("us", "fr", "de") that replaces the
// detected one; empty (any other name with a notice) keeps the detected one.
std::string KeyboardLayoutName();

// MOSSFEATHER_CRASH_REPORT_DSN: where crash reports go. None is built in: empty sends none.
std::string CrashReportDsn();
// MOSSFEATHER_UPDATE_URL: the version document ("appVersion.json") on the product's site.
// The built-in value resolves nowhere, so a deployment must name its own site.
std::string UpdateDocumentUrl();
// MOSSFEATHER_DOWNLOADS_URL: the product's downloads page (path "/downloads").
std::string DownloadsPageUrl();
// MOSSFEATHER_UI_COMMAND: the UI application the tray icon's left click starts; else the
// package's mossfeather beside this program (see PackageProgram), else from PATH.
std::string UiApplicationCommand();
// MOSSFEATHER_ICON_THEME_PATH: the icon theme folder holding the tray icons; else the one
// beside this program (a build tree's copy, or <prefix>/share/mossfeather/icons), else
// where the configured prefix installs them.
std::filesystem::path TrayIconThemePath();
// MOSSFEATHER_BUNDLE_DIR: the folder of the user interface's page and bundle
// ("index.windows.js" beside an index page); empty when unset.
std::string BundleDirectory();
// MOSSFEATHER_PAGE_PORT: the loopback port of the UI host's page (0: any free port).
std::uint16_t PagePort();
// MOSSFEATHER_NO_BROWSER: when 1, the UI host prints its page's address instead of opening
// it with xdg-open.
bool PageOpensBrowser();

}  // namespace mossfeather::settings

namespace mossfeather::settings {

// MOSSFEATHER_APPSERVICE_NAME: the AppService that the UI host offers and the bridge opens.
std::string AppServiceName();
// MOSSFEATHER_PACKAGE_FAMILY: the family name of the package both programs belong to.
std::string PackageFamilyName();
// MOSSFEATHER_RUNTIME_DIR: the per-user runtime folder (a relative one is refused with a
// notice); else $XDG_RUNTIME_DIR/mossfeather, else /tmp/mossfeather-<uid>.
std::filesystem::path RuntimeDirectory();
// The AppService socket in the runtime folder.
std::filesystem::path AppServiceSocketPath();
// MOSSFEATHER_APPSERVICE_OPEN_TIMEOUT_MS: how long opening waits for the listener's answer.
std::chrono::milliseconds AppServiceOpenTimeout();

// MOSSFEATHER_BOOTLOADER_PRODUCT_ID: USB product id of the keyboards' bootloader (its
// vendor id is the keyboards').
std::uint16_t BootloaderProductId();

}  // namespace mossfeather::settings
