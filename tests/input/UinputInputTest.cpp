// The virtual keyboard of /dev/uinput, read back through its evdev node. Runs only where
// the machine has /dev/uinput and lets this user write to it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/input.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ActionRig.h"
#include "platform/SystemInput.h"
#include "platform/testing/ManualScheduler.h"

using namespace mossfeather;
using namespace mossfeather::platform;
using mossfeather::platform::testing::ManualScheduler;
using mossfeather::platform::testing::VirtualSleeper;

namespace {

using Lines = std::vector<std::string>;
namespace fs = std::filesystem;

// The event node of the device that uinput made, found through sysfs.
std::string EventNodeOf(const std::string& sysName) {
    // The error_code overload makes a missing folder yield an empty iteration instead of throwing,
    // so the caller sees an empty string and tries again.
    const fs::path folder = fs::path("/sys/devices/virtual/input") / sysName;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("event")) {
            return "/dev/input/" + name;
        }
    }
    return {};
}

}  // namespace

TEST(UinputInput, AnActionsStrokesComeBackThroughEvdev) {
    const std::string path = "/dev/uinput";
    if (!fs::exists(path)) {
        GTEST_SKIP() << path << " does not exist on this machine (no uinput module or device)";
    }
    if (::access(path.c_str(), W_OK) != 0) {
        GTEST_SKIP() << path << " is not writable for this user (the udev rule is not installed)";
    }
    // A reference is kept before ownership moves into SystemInput; the sink lives as long as input
    // does.
    auto sink = std::make_unique<UinputKeySink>(path);
    UinputKeySink& device = *sink;
    ManualScheduler scheduler;
    VirtualSleeper sleeper(scheduler);
    SystemInput input(std::move(sink), kUsInputLocale, sleeper);
    std::string error;
    // Opened explicitly here, so the device and its system name exist before its event node is
    // looked up.
    ASSERT_TRUE(input.Open(error)) << error;
    const auto sysName = device.SysName();
    ASSERT_TRUE(sysName);

    // The node appears once udev (or devtmpfs) has made it; the wait only guards a hang.
    int fd = -1;
    // At most 100 tries 50 ms apart, about 5 s.
    for (int i = 0; i < 100 && fd < 0; ++i) {
        const std::string node = EventNodeOf(*sysName);
        if (!node.empty()) {
            // Non-blocking, so the read loop below ends when the queue is empty instead of
            // waiting.
            fd = ::open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        }
        if (fd < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    if (fd < 0) {
        GTEST_SKIP() << "the event node of " << *sysName << " cannot be opened here";
    }

    mossfeather::testing::ActionRig actions(input);
    actions.Press(MeetingAppZoom, ZoomMute);
    actions.Press(MeetingAppZoom, VolumeUp);

    // Mute is Alt+A (56, 30) and VolumeUp is 115, each pressed and released.
    const Lines expected{"56+", "30+", "30-", "56-", "115+", "115-"};
    Lines keys;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (keys.size() < expected.size() && std::chrono::steady_clock::now() < deadline) {
        pollfd readable{.fd = fd, .events = POLLIN, .revents = 0};
        ::poll(&readable, 1, 100);
        input_event event{};
        // Only EV_KEY events count, which skips sync reports. Any nonzero value reads as "+".
        while (::read(fd, &event, sizeof event) == static_cast<ssize_t>(sizeof event)) {
            if (event.type == EV_KEY) {
                keys.push_back(std::to_string(event.code) + (event.value ? "+" : "-"));
            }
        }
    }
    ::close(fd);
    EXPECT_EQ(keys, expected);
}
