// The variables a user sets: a value that cannot be taken is said once, with what is used
// instead; a good one is taken silently.
#include "platform/Settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/testing/CapturingDebugSink.h"
#include "tests/support/EnvGuard.h"
#include "tests/support/TemporaryFolder.h"

namespace settings = mossfeather::settings;
using mossfeather::platform::NoticeLevel;
using mossfeather::platform::testing::CapturingDebugSink;
using mossfeather::testing::EnvGuard;

namespace {

std::string Number(std::uint64_t value) {
    return std::to_string(value);
}

}  // namespace

TEST(Settings, BadValuesAreSaidOnceAndTheDefaultIsUsed) {
    struct Case {
        const char* variable;
        std::string value;
        std::function<std::string()> read;
        std::string expected;
        std::string notice;  // empty: the value is taken silently
    };
    const auto port = [] { return Number(settings::PagePort()); };
    const auto handshake = [] { return Number(settings::HandshakeTimeout().count()); };
    const auto desktop = [] { return settings::DesktopBackend(); };
    const auto layout = [] { return settings::KeyboardLayoutName(); };
    const auto browser = [] { return settings::PageOpensBrowser() ? "browser" : "no browser"; };
    const auto input = [] { return settings::InputBackend(); };
    const auto debug = [] { return settings::DebugRequested() ? "debug" : "quiet"; };
    const auto vendor = [] { return Number(settings::UsbVendorId()); };
    const auto serialWait = [] { return Number(settings::SerialPortWait().count()); };
    const auto openWait = [] { return Number(settings::AppServiceOpenTimeout().count()); };
    const auto runtime = [] { return settings::RuntimeDirectory().string(); };
    const auto devices = [] { return settings::DeviceDirectory(); };
    const mossfeather::testing::TemporaryFolder folder;
    const std::string file = folder.Write("file", "x").string();
    const std::string none = (folder.Path() / "none").string();
    const std::vector<Case> cases{
        {"MOSSFEATHER_PAGE_PORT", "99999", port, "0",
         "MOSSFEATHER_PAGE_PORT=\"99999\" is not a whole number from 0 to 65535 in decimal digits: "
         "the default, 0, is used"},
        {"MOSSFEATHER_PAGE_PORT", "8123", port, "8123", ""},
        {"MOSSFEATHER_PAGE_PORT", "80 80", port, "0",
         "MOSSFEATHER_PAGE_PORT=\"80 80\" is not a whole number from 0 to 65535 in decimal digits: "
         "the default, 0, is used"},
        {"MOSSFEATHER_HANDSHAKE_TIMEOUT_MS", "0", handshake, "10000",
         "MOSSFEATHER_HANDSHAKE_TIMEOUT_MS=\"0\" is not a whole number from 1 to 86400000 in "
         "decimal digits: the default, 10000, is used"},
        {"MOSSFEATHER_HANDSHAKE_TIMEOUT_MS", "2500", handshake, "2500", ""},
        // Decimal digits only: a leading 0 is not octal, 0x is not hex, blanks and signs are
        // not skipped.
        {"MOSSFEATHER_HANDSHAKE_TIMEOUT_MS", "010", handshake, "10", ""},
        {"MOSSFEATHER_HANDSHAKE_TIMEOUT_MS", "0x10", handshake, "10000",
         "MOSSFEATHER_HANDSHAKE_TIMEOUT_MS=\"0x10\" is not a whole number from 1 to 86400000 in "
         "decimal digits: the default, 10000, is used"},
        {"MOSSFEATHER_HANDSHAKE_TIMEOUT_MS", " 2500", handshake, "10000",
         "MOSSFEATHER_HANDSHAKE_TIMEOUT_MS=\" 2500\" is not a whole number from 1 to 86400000 in "
         "decimal digits: the default, 10000, is used"},
        {"MOSSFEATHER_HANDSHAKE_TIMEOUT_MS", "+2500", handshake, "10000",
         "MOSSFEATHER_HANDSHAKE_TIMEOUT_MS=\"+2500\" is not a whole number from 1 to 86400000 in "
         "decimal digits: the default, 10000, is used"},
        {"MOSSFEATHER_SERIAL_PORT_WAIT_MS", "0", serialWait, "3000",
         "MOSSFEATHER_SERIAL_PORT_WAIT_MS=\"0\" is not a whole number from 1 to 60000 in decimal "
         "digits: the default, 3000, is used"},
        {"MOSSFEATHER_APPSERVICE_OPEN_TIMEOUT_MS", "-5", openWait, "10000",
         "MOSSFEATHER_APPSERVICE_OPEN_TIMEOUT_MS=\"-5\" is not a whole number from 1 to 600000 "
         "in decimal digits: the default, 10000, is used"},
        {"MOSSFEATHER_USB_VENDOR_ID", "0x1209", vendor, Number(0x1209), ""},
        {"MOSSFEATHER_USB_VENDOR_ID", "0x12090", vendor, Number(settings::UsbVendorId()),
         "MOSSFEATHER_USB_VENDOR_ID=\"0x12090\" is not a USB id: 0x and hex digits, or decimal "
         "digits, up to 0xffff: the default, " +
             Number(settings::UsbVendorId()) + ", is used"},
        {"MOSSFEATHER_USB_VENDOR_ID", "4617", vendor, Number(0x1209), ""},
        {"MOSSFEATHER_USB_VENDOR_ID", "01209", vendor, Number(1209), ""},
        {"MOSSFEATHER_USB_VENDOR_ID", " 0x1209", vendor, Number(settings::UsbVendorId()),
         "MOSSFEATHER_USB_VENDOR_ID=\" 0x1209\" is not a USB id: 0x and hex digits, or decimal "
         "digits, up to 0xffff: the default, " +
             Number(settings::UsbVendorId()) + ", is used"},
        {"MOSSFEATHER_DESKTOP", "MEMORY", desktop, "",
         "MOSSFEATHER_DESKTOP=\"MEMORY\" is not memory or atspi: the desktop's accessibility "
         "tree is used"},
        {"MOSSFEATHER_DESKTOP", "memory", desktop, "memory", ""},
        {"MOSSFEATHER_DESKTOP", "atspi", desktop, "atspi", ""},
        {"MOSSFEATHER_KEYBOARD_LAYOUT", "gb", layout, "",
         "MOSSFEATHER_KEYBOARD_LAYOUT=\"gb\" is not us, fr or de: the desktop's layout is used"},
        {"MOSSFEATHER_KEYBOARD_LAYOUT", "de", layout, "de", ""},
        {"MOSSFEATHER_INPUT", "typing", input, "",
         "MOSSFEATHER_INPUT=\"typing\" is not uinput, xtest or recording: the first way that "
         "works is used"},
        {"MOSSFEATHER_INPUT", "xtest", input, "xtest", ""},
        {"MOSSFEATHER_NO_BROWSER", "0", browser, "browser", ""},
        {"MOSSFEATHER_NO_BROWSER", "1", browser, "no browser", ""},
        {"MOSSFEATHER_NO_BROWSER", "Yes", browser, "no browser", ""},
        {"MOSSFEATHER_NO_BROWSER", "please", browser, "browser",
         "MOSSFEATHER_NO_BROWSER=\"please\" is not 1 or 0: it is taken as 0"},
        {"MOSSFEATHER_DEBUG", "on", debug, "debug", ""},
        {"MOSSFEATHER_DEBUG", "2", debug, "quiet",
         "MOSSFEATHER_DEBUG=\"2\" is not 1 or 0: it is taken as 0"},
        {"MOSSFEATHER_DEVICE_DIR", folder.Path().string(), devices, folder.Path().string(), ""},
        {"MOSSFEATHER_DEVICE_DIR", file, devices, file,
         "MOSSFEATHER_DEVICE_DIR=\"" + file + "\" is not a folder: no device can be found"},
        {"MOSSFEATHER_DEVICE_DIR", none, devices, none,
         "MOSSFEATHER_DEVICE_DIR=\"" + none +
             "\" is not an existing folder: it is made, and only devices announced in it are "
             "found"},
        {"MOSSFEATHER_RUNTIME_DIR", "run/here", runtime, "/run/user/1000/mossfeather",
         "MOSSFEATHER_RUNTIME_DIR=\"run/here\" is not an absolute path: "
         "/run/user/1000/mossfeather is used"},
    };
    EnvGuard runtimeBase("XDG_RUNTIME_DIR", "/run/user/1000");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.variable) + "=" + c.value);
        settings::ForgetReportedValues();
        EnvGuard variable(c.variable, c.value);
        CapturingDebugSink sink;
        EXPECT_EQ(c.read(), c.expected);
        EXPECT_EQ(c.read(), c.expected);  // read again: said only once
        std::vector<CapturingDebugSink::Captured> expected;
        if (!c.notice.empty()) {
            expected.push_back({NoticeLevel::Warning, c.notice});
        }
        EXPECT_EQ(sink.Notices(), expected);
    }
}

// Unset or empty, each variable takes its default without a word.
TEST(Settings, UnsetOrEmptyVariablesTakeTheirDefaultsSilently) {
    settings::ForgetReportedValues();
    CapturingDebugSink sink;
    for (const std::optional<std::string>& value :
         {std::optional<std::string>(), std::optional<std::string>("")}) {
        EnvGuard port("MOSSFEATHER_PAGE_PORT", value);
        EnvGuard desktop("MOSSFEATHER_DESKTOP", value);
        EnvGuard browser("MOSSFEATHER_NO_BROWSER", value);
        EnvGuard layout("MOSSFEATHER_KEYBOARD_LAYOUT", value);
        EnvGuard handshake("MOSSFEATHER_HANDSHAKE_TIMEOUT_MS", value);
        EnvGuard debug("MOSSFEATHER_DEBUG", value);
        EXPECT_EQ(settings::PagePort(), 0);
        EXPECT_EQ(settings::DesktopBackend(), "");
        EXPECT_TRUE(settings::PageOpensBrowser());
        EXPECT_EQ(settings::KeyboardLayoutName(), "");
        EXPECT_EQ(settings::HandshakeTimeout().count(), 10000);
        EXPECT_FALSE(settings::DebugRequested());
    }
    EXPECT_TRUE(sink.Notices().empty());
}
