/*
 * Tests a device backend that keeps one JSON description per file in a directory. AnnounceDevice
 * writes a file, WithdrawDevice deletes it, ParseDeviceDescription checks each file, and
 * DirectoryDeviceBackend enumerates and watches the directory on behalf of DevicePlatform. The
 * fixture creates a fresh temporary directory for each test and removes it afterwards, so
 * announcements never carry over between tests. Watcher callbacks run on a thread other than the
 * test's, so each watcher test edits the directory and then waits on DeviceEventRecorder for a
 * given count of events, recorded as "added:id", "updated:id", "removed:id" and "completed".
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/DeviceDirectory.h"
#include "platform/DevicePlatform.h"
#include "platform/testing/CapturingDebugSink.h"
#include "tests/support/DeviceEventRecorder.h"

using namespace std::chrono_literals;
using mossfeather::platform::AnnounceDevice;
using mossfeather::platform::CreateDevicePlatform;
using mossfeather::platform::DeviceInfo;
using mossfeather::platform::DeviceKind;
using mossfeather::platform::DevicePlatform;
using mossfeather::platform::DeviceWatcherHandlers;
using mossfeather::platform::DirectoryDeviceBackend;
using mossfeather::platform::ParseDeviceDescription;
using mossfeather::platform::WithdrawDevice;
using mossfeather::platform::testing::CapturingDebugSink;
using mossfeather::testing::DeviceEventRecorder;
using mossfeather::testing::StopProbe;
using Events = std::vector<std::string>;
namespace fs = std::filesystem;

namespace {

// Vendor id used by every description in these tests; the keyboard watcher and the serial lookup
// below select on it together with product id 1.
constexpr std::uint16_t kVendor = 0x1209;

// Builds a keyboard HID description. Calls with the same arguments compare equal, so a device read
// back from the directory can be matched against a freshly built one.
DeviceInfo Hid(std::string id, std::string name = "Keyboard", std::string usb = "usb-1") {
    return {.kind = DeviceKind::Hid,
            .id = std::move(id),
            .name = std::move(name),
            .vendorId = kVendor,
            .productId = 1,
            .usbDevice = std::move(usb),
            .keyboard = true};
}

// Builds a serial description whose name is the last path component, so "/dev/pts/3" gives "3".
// This is the same name the parser derives when a file gives none.
DeviceInfo Serial(std::string id, std::string path, std::string usb = "usb-1") {
    return {.kind = DeviceKind::Serial,
            .id = std::move(id),
            .name = fs::path(path).filename().string(),
            .path = std::move(path),
            .vendorId = kVendor,
            .productId = 1,
            .usbDevice = std::move(usb)};
}

class DeviceDirectoryFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in place, so after the call pattern holds the created
        // directory's path; the ASSERT ends SetUp if creation failed.
        char pattern[] = "/tmp/mf-devices-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    // remove_all also deletes any files a test left behind, including ones planted by WriteRaw.
    void TearDown() override { fs::remove_all(dir); }
    // Writes a file directly, bypassing AnnounceDevice, to plant malformed or oddly named entries.
    // The temporary ofstream flushes and closes at the end of the statement, before the watcher
    // can look.
    void WriteRaw(const std::string& name, const std::string& text) {
        std::ofstream(dir / name) << text;
    }

    fs::path dir;
};

using DeviceDirectory = DeviceDirectoryFixture;
using DeviceDirectoryConcurrency = DeviceDirectoryFixture;

}  // namespace

// The serial description has no name, so its name is derived from the path: "/dev/pts/4" becomes
// "4".
TEST(DeviceDescription, ParsesValidAndRejectsMalformed) {
    auto parsed = ParseDeviceDescription(
        R"({"kind":"serial","id":"s1","path":"/dev/pts/4","vendorId":4617,"productId":2})",
        nullptr);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, (DeviceInfo{.kind = DeviceKind::Serial,
                                   .id = "s1",
                                   .name = "4",
                                   .path = "/dev/pts/4",
                                   .vendorId = 4617,
                                   .productId = 2}));
    // A hid description without name or keyboard fields gets its id as its name, and keyboard
    // defaults to true.
    parsed =
        ParseDeviceDescription(R"({"kind":"hid","id":"h1","vendorId":1,"productId":2})", nullptr);
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->keyboard);
    EXPECT_EQ(parsed->name, "h1");

    // Each entry breaks one rule: not a JSON object; id missing, empty or not a string; unknown
    // kind; vendor id outside 0..65535 or not a number; product id missing; an optional field of
    // the wrong type; a serial port without a path or with a relative one.
    const std::vector<std::string> malformed = {
        "",
        "not json",
        "[1,2]",
        R"({"kind":"hid","vendorId":1,"productId":2})",
        R"({"kind":"hid","id":"","vendorId":1,"productId":2})",
        R"({"kind":"hid","id":7,"vendorId":1,"productId":2})",
        R"({"kind":"usb","id":"x","vendorId":1,"productId":2})",
        R"({"kind":"hid","id":"x","vendorId":65536,"productId":2})",
        R"({"kind":"hid","id":"x","vendorId":-1,"productId":2})",
        R"({"kind":"hid","id":"x","vendorId":"4617","productId":2})",
        R"({"kind":"hid","id":"x","vendorId":1})",
        R"({"kind":"hid","id":"x","vendorId":1,"productId":2,"keyboard":"yes"})",
        R"({"kind":"hid","id":"x","vendorId":1,"productId":2,"name":5})",
        R"({"kind":"hid","id":"x","vendorId":1,"productId":2,"usbDevice":[]})",
        R"({"kind":"serial","id":"x","vendorId":1,"productId":2})",
        R"({"kind":"serial","id":"x","path":"pts/4","vendorId":1,"productId":2})",
    };
    for (const auto& text : malformed) {
        SCOPED_TRACE(text);
        std::string error;
        EXPECT_FALSE(ParseDeviceDescription(text, &error));
        // Every rejection must also fill the error text that was passed in.
        EXPECT_FALSE(error.empty());
    }
}

TEST_F(DeviceDirectory, AnnouncedDevicesReadBackAndWithdraw) {
    // The id holds slashes, a colon, a space, quotes and a percent sign, and the name holds
    // quotes. The round trip shows that neither the file naming nor the JSON escaping loses
    // characters.
    const DeviceInfo odd = Hid("/devices/usb1/1-2:1.0 \"x\"%", "Name with \"quotes\"");
    const DeviceInfo port = Serial("tty-1", "/dev/pts/7");
    AnnounceDevice(dir, odd);
    AnnounceDevice(dir, port);
    AnnounceDevice(dir, port);  // replaces, never duplicates
    DirectoryDeviceBackend backend(dir);
    auto devices = backend.Enumerate();
    // The test does not rely on Enumerate's order, so it sorts by id before comparing.
    std::sort(devices.begin(), devices.end(),
              [](const DeviceInfo& a, const DeviceInfo& b) { return a.id < b.id; });
    EXPECT_EQ(devices, (std::vector<DeviceInfo>{odd, port}));

    // WithdrawDevice returns true only when it removed a file, so the repeated call returns false.
    EXPECT_TRUE(WithdrawDevice(dir, odd.id));
    EXPECT_FALSE(WithdrawDevice(dir, odd.id));
    EXPECT_EQ(backend.Enumerate(), (std::vector<DeviceInfo>{port}));
    // No temporary files are left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

    // An id too long for a file name is refused on the way in and is simply not there on
    // the way out (an emulator unplugging after a failed plug must not end the process).
    const std::string tooLong(300, '/');
    // A 300-character id is refused with invalid_argument, while withdrawing it just returns
    // false.
    EXPECT_THROW(AnnounceDevice(dir, Hid(tooLong, "x")), std::invalid_argument);
    EXPECT_FALSE(WithdrawDevice(dir, tooLong));
}

TEST_F(DeviceDirectory, WatcherFollowsTheFilesAndSkipsMalformedOnes) {
    // The sink captures trace text, so the test can check that the unreadable file is reported by
    // name.
    CapturingDebugSink debug;
    AnnounceDevice(dir, Hid("kb-1"));
    AnnounceDevice(dir, Serial("tty-1", "/dev/pts/3"));
    // Only broken.json is expected in the trace. The hidden file and the .txt file hold valid
    // keyboard descriptions, yet neither produces an event.
    WriteRaw("broken.json", "{\"kind\":\"hid\"");
    WriteRaw(".hidden.json", R"({"kind":"hid","id":"hidden","vendorId":4617,"productId":1})");
    WriteRaw("notes.txt", R"({"kind":"hid","id":"txt","vendorId":4617,"productId":1})");

    DevicePlatform platform(std::make_shared<DirectoryDeviceBackend>(dir));
    DeviceEventRecorder recorder;
    auto watcher = platform.CreateKeyboardWatcher(kVendor, 1);
    watcher->Start(recorder.Handlers());
    // The first pass must yield only kb-1 and then completed; tty-1 is serial and falls outside a
    // keyboard watcher.
    ASSERT_TRUE(recorder.WaitFor(2));
    EXPECT_EQ(recorder.Events(), (Events{"added:kb-1", "completed"}));
    EXPECT_NE(debug.Text().find("broken.json skipped"), std::string::npos) << debug.Text();

    AnnounceDevice(dir, Hid("kb-2"));
    ASSERT_TRUE(recorder.WaitFor(3));
    // Re-announcing an existing id with a different name must yield updated, not a second added.
    AnnounceDevice(dir, Hid("kb-2", "Renamed"));
    ASSERT_TRUE(recorder.WaitFor(4));
    WithdrawDevice(dir, "kb-1");
    ASSERT_TRUE(recorder.WaitFor(5));
    watcher->Stop();
    EXPECT_EQ(recorder.Events(),
              (Events{"added:kb-1", "completed", "added:kb-2", "updated:kb-2", "removed:kb-1"}));
    ASSERT_EQ(recorder.Added().size(), 2u);
    // Added records only added events, so entry 1 is kb-2 with its original name, not the renamed
    // one.
    EXPECT_EQ(recorder.Added()[1], Hid("kb-2"));
}

// A port unplugged and plugged in again while the watcher is busy elsewhere (here in a
// callback) is reported as gone and back, not lost between two looks at the directory.
TEST_F(DeviceDirectory, WatcherReportsAReplugThatHappensWhileItIsBusy) {
    AnnounceDevice(dir, Serial("tty-1", "/dev/pts/3"));
    DevicePlatform platform(std::make_shared<DirectoryDeviceBackend>(dir));
    DeviceEventRecorder recorder;
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    DeviceWatcherHandlers handlers = recorder.Handlers();
    // Wraps the recorder's added handler so that the callback for tty-2 blocks until release is
    // set, keeping the watcher's thread inside a callback.
    handlers.added = [record = handlers.added, released](const DeviceInfo& device) {
        record(device);
        if (device.id == "tty-2") {
            released.wait();
        }
    };
    auto watcher = platform.CreateSerialPortWatcher();
    watcher->Start(std::move(handlers));
    ASSERT_TRUE(recorder.WaitFor(2));
    AnnounceDevice(dir, Serial("tty-2", "/dev/pts/4"));
    // Once the third event is recorded the watcher is blocked, so the withdraw and the re-announce
    // of tty-1 both happen before it can look at the directory again.
    ASSERT_TRUE(recorder.WaitFor(3));  // the watcher now waits in the callback
    WithdrawDevice(dir, "tty-1");
    AnnounceDevice(dir, Serial("tty-1", "/dev/pts/3"));
    release.set_value();
    // tty-1 is present at both looks, yet the test requires removed:tty-1 followed by added:tty-1.
    EXPECT_TRUE(recorder.WaitFor(5));
    watcher->Stop();
    EXPECT_EQ(recorder.Events(),
              (Events{"added:tty-1", "completed", "added:tty-2", "removed:tty-1", "added:tty-1"}));
}

TEST_F(DeviceDirectory, FactoryUsesTheDirectoryFromTheEnvironment) {
    AnnounceDevice(dir, Hid("kb", "Keyboard", "usb-kb"));
    AnnounceDevice(dir, Serial("tty-kb", "/dev/pts/9", "usb-kb"));
    AnnounceDevice(dir, Serial("tty-x", "/dev/pts/8", "usb-x"));
    // The variable is unset right after CreateDevicePlatform, so the lookup below depends on the
    // platform having kept the directory it read at creation.
    ASSERT_EQ(setenv("MOSSFEATHER_DEVICE_DIR", dir.c_str(), 1), 0);
    auto platform = CreateDevicePlatform();
    unsetenv("MOSSFEATHER_DEVICE_DIR");
    std::vector<std::string> paths;
    for (const auto& port : platform->FindSerialPorts("kb", kVendor, 1)) {
        paths.push_back(port.path);
    }
    // The keyboard's own port on usb-kb comes first, then tty-x from another USB device as the
    // fallback.
    EXPECT_EQ(paths, (std::vector<std::string>{"/dev/pts/9", "/dev/pts/8"}));
}

TEST_F(DeviceDirectory, WatcherStartFailsOnAPathThatIsNotADirectory) {
    WriteRaw("file", "x");
    DevicePlatform platform(std::make_shared<DirectoryDeviceBackend>(dir / "file"));
    auto watcher = platform.CreateSerialPortWatcher();
    try {
        watcher->Start({});
        // Reaching this line means Start returned normally on a regular file, which counts as a
        // failure.
        ADD_FAILURE() << "started on a file";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "The device folder " + (dir / "file").string() + " is not a folder");
    }
}

// A plugger thread keeps announcing and withdrawing four ids. Meanwhile, five watchers in turn
// start, wait for three callbacks and stop, and StopAndStayQuiet must report true each round.
TEST_F(DeviceDirectoryConcurrency, StopWhileDevicesComeAndGo) {
    DevicePlatform platform(std::make_shared<DirectoryDeviceBackend>(dir));
    std::atomic<bool> done{false};
    std::thread plugger([&] {
        for (int i = 0; !done; ++i) {
            const std::string id = "tty-" + std::to_string(i % 4);
            AnnounceDevice(dir, Serial(id, "/dev/pts/" + std::to_string(i % 4)));
            WithdrawDevice(dir, id);
        }
    });
    for (int round = 0; round < 5; ++round) {
        auto watcher = platform.CreateSerialPortWatcher();
        StopProbe probe;
        watcher->Start(probe.Handlers());
        EXPECT_TRUE(probe.WaitForCalls(3));
        EXPECT_TRUE(probe.StopAndStayQuiet(*watcher));
    }
    // The plugger checks done on every pass, so setting it before join ends the loop.
    done = true;
    plugger.join();
}
