/*
 * Starts the keyboard emulator program as a child process on a one-key layout in a temporary
 * device directory, then builds the core on a four-thread pool and watches that directory through
 * the environment variable. Device events go to a shared log that the test waits on by count. The
 * test checks that the core connects the keyboard with one layer, answers a key press with an LED
 * frame, and reports the unplugging.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "daemon/core/MossfeatherWindows.h"
#include "platform/ThreadPool.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/DeviceChangedRecorder.h"
#include "tests/support/OneKeyLayoutJson.h"
#include "tests/support/PipedChild.h"

using namespace std::chrono_literals;
using namespace mossfeather;
using mossfeather::testing::PipedChild;
using mossfeather::testing::TempDir;

namespace {

// Safety net for waits on the other process; a working link answers at once.
constexpr auto kPatience = 10000ms;

constexpr const char* kLayout = mossfeather::testing::kOneKeyLayoutJson;

// The "core" tag given at construction starts each logged line, as in "core connected Process
// Keyboard".
class Recorder final : public mossfeather::testing::DeviceChangedRecorder {
public:
    using DeviceChangedRecorder::DeviceChangedRecorder;
};

}  // namespace

TEST(DeviceManagerProcess, EmulatorProcessPlugsInIsConnectedAnswersAKeyPressAndUnplugs) {
    TempDir devices;
    TempDir files;
    const std::string layout = files.Path() + "/layout.json";
    std::ofstream(layout) << kLayout;
    ::setenv("MOSSFEATHER_DEVICE_DIR", devices.Path().c_str(), 1);

    PipedChild kbemu({KBEMU_PATH, "--layout", layout, "--device-dir", devices.Path(), "--id", "kb1",
                      "--name", "Process Keyboard"});
    // The emulator's first output line is discarded so that the wait for "plugged kb1" starts
    // after it.
    ASSERT_TRUE(kbemu.ReadLine(kPatience).has_value());  // its pseudo-terminal
    ASSERT_TRUE(kbemu.ReadUntil("plugged kb1", kPatience));

    mossfeather::testing::DeviceChangedLog log;
    Recorder recorder(log, "core");
    {
        platform::ThreadPool pool(4);
        MossfeatherWindows::Services services;
        services.scheduler = &pool;  // devices from MOSSFEATHER_DEVICE_DIR
        MossfeatherWindows core(std::move(services));
        core.AddDeviceObserver(&recorder);
        core.StartWatching();

        // This blocks until the first device event is logged, so the keyboard lists below are read
        // only after the connection.
        ASSERT_TRUE(log.WaitFor(1));
        EXPECT_EQ(log.Lines()[0], "core connected Process Keyboard");
        ASSERT_EQ(core.GetKeyboards().size(), 1u);
        EXPECT_EQ(core.GetKeyboards()[0]->Layers().size(), 1u);
        ASSERT_TRUE(kbemu.ReadUntil("recv Connect 02 00 00", kPatience));

        ASSERT_TRUE(kbemu.WriteLine("keydown 0 2 1"));
        std::vector<std::string> skipped;
        EXPECT_TRUE(
            kbemu.ReadUntil("recv SetLed 04 07 00 05 02 01 00 00 00 E8", kPatience, &skipped));
        // Only heartbeat frames may arrive before the LED answer; any other frame in between fails
        // the test.
        for (const auto& line : skipped) {
            EXPECT_EQ(line.rfind("recv HeartBeat", 0), 0u) << line;
        }

        ASSERT_TRUE(kbemu.WriteLine("unplug"));
        ASSERT_TRUE(kbemu.ReadUntil("unplugged kb1", kPatience));
        ASSERT_TRUE(log.WaitFor(2));
        EXPECT_EQ(log.Lines()[1], "core disconnected Process Keyboard");
        EXPECT_TRUE(core.GetKeyboards().empty());

        ASSERT_TRUE(kbemu.WriteLine("quit"));
        EXPECT_EQ(kbemu.Wait(kPatience), 0);
    }
    ::unsetenv("MOSSFEATHER_DEVICE_DIR");
    // The core is destroyed by now, and tearing it down must log no further event beyond the two
    // counted here.
    EXPECT_EQ(log.Lines().size(), 2u);
}
