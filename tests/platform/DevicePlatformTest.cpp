/*
 * Tests DevicePlatform over InMemoryDevices, a device table the test edits directly. Watcher
 * events arrive within the Add or Remove call itself, so expectations are checked right after each
 * edit without waiting. Serial lookups sleep through a VirtualSleeper driven by ManualScheduler,
 * so waits take no real time. Slept() reports exactly how long a lookup waited, and a task set
 * with RunAfter runs once virtual time reaches its delay. The last test uses a platform with
 * default options and real threads to check Stop against producers running concurrently.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/DevicePlatform.h"
#include "platform/testing/InMemoryDevices.h"
#include "platform/testing/ManualScheduler.h"
#include "tests/support/DeviceEventRecorder.h"

using namespace std::chrono_literals;
using mossfeather::platform::DeviceInfo;
using mossfeather::platform::DevicePlatform;
using mossfeather::platform::DeviceWatcherHandlers;
using mossfeather::platform::UsbIds;
using mossfeather::platform::testing::InMemoryDevices;
using mossfeather::platform::testing::ManualScheduler;
using mossfeather::platform::testing::VirtualSleeper;
using mossfeather::testing::DeviceEventRecorder;
using Events = std::vector<std::string>;

namespace {

constexpr std::uint16_t kVendor = 0x1209;

// Collects port paths in lookup order, since the tests check the order as well as the contents.
std::vector<std::string> Paths(const std::vector<DeviceInfo>& ports) {
    std::vector<std::string> paths;
    for (const auto& port : ports) {
        paths.push_back(port.path);
    }
    return paths;
}

// serialPortWait caps how long a lookup waits for the keyboard's own port, and pollInterval is the
// step between looks. The timing tests below rely on 2s and 50ms.
class InMemoryDevicePlatform : public ::testing::Test {
protected:
    std::shared_ptr<InMemoryDevices> devices = std::make_shared<InMemoryDevices>();
    ManualScheduler scheduler;
    VirtualSleeper sleeper{scheduler};
    DevicePlatform platform{devices,
                            {.sleeper = &sleeper, .serialPortWait = 2s, .pollInterval = 50ms}};
};

}  // namespace

TEST_F(InMemoryDevicePlatform, KeyboardWatcherReportsPresentThenChangesOfItsSelectionOnly) {
    // Only kb-a matches the watcher: kb-other-model has product id 2, the mouse is not a keyboard,
    // and tty-a is a serial port.
    devices->Add(InMemoryDevices::Keyboard("kb-a", kVendor, 1, "usb-a", "Lumen"));
    devices->Add(InMemoryDevices::Keyboard("kb-other-model", kVendor, 2, "usb-b"));
    auto mouse = InMemoryDevices::Keyboard("mouse", kVendor, 1, "usb-c");
    mouse.keyboard = false;
    devices->Add(mouse);
    devices->Add(InMemoryDevices::SerialPort("tty-a", "/dev/ttyACM0", kVendor, 1, "usb-a"));

    DeviceEventRecorder recorder;
    auto watcher = platform.CreateKeyboardWatcher(kVendor, 1);
    watcher->Start(recorder.Handlers());
    // Start reports the devices already present and then completed before it returns.
    EXPECT_EQ(recorder.Events(), (Events{"added:kb-a", "completed"}));
    ASSERT_EQ(recorder.Added().size(), 1u);
    EXPECT_EQ(recorder.Added()[0].name, "Lumen");

    devices->Add(InMemoryDevices::Keyboard("kb-b", kVendor, 1, "usb-d"));
    // Adding an identical description produces no event; adding the same id with a new name
    // produces updated.
    devices->Add(InMemoryDevices::Keyboard("kb-b", kVendor, 1, "usb-d"));  // unchanged
    devices->Add(InMemoryDevices::Keyboard("kb-b", kVendor, 1, "usb-d", "Renamed"));
    // Removing a device outside the selection produces no event.
    devices->Remove("kb-other-model");
    devices->Remove("kb-a");
    EXPECT_EQ(recorder.Events(),
              (Events{"added:kb-a", "completed", "added:kb-b", "updated:kb-b", "removed:kb-a"}));

    watcher->Stop();
    devices->Add(InMemoryDevices::Keyboard("kb-late", kVendor, 1, "usb-e"));
    // After Stop, the added kb-late must reach no handler.
    EXPECT_EQ(recorder.Events().size(), 5u);

    // A restarted watcher reports what is present anew.
    DeviceEventRecorder again;
    // The same watcher can be started again with new handlers, and it lists the current selection
    // anew.
    watcher->Start(again.Handlers());
    EXPECT_EQ(again.Events(), (Events{"added:kb-b", "added:kb-late", "completed"}));
}

TEST_F(InMemoryDevicePlatform, DescriptionThatLeavesTheSelectionIsRemovedAndBack) {
    DeviceEventRecorder recorder;
    auto watcher = platform.CreateKeyboardWatcher(kVendor, 1);
    watcher->Start(recorder.Handlers());
    auto device = InMemoryDevices::Keyboard("kb", kVendor, 1, "usb");
    devices->Add(device);
    // Clearing keyboard moves the device out of the selection, which gives removed rather than
    // updated; setting it again gives added.
    device.keyboard = false;
    devices->Add(device);
    device.keyboard = true;
    devices->Add(device);
    EXPECT_EQ(recorder.Events(), (Events{"completed", "added:kb", "removed:kb", "added:kb"}));
}

TEST_F(InMemoryDevicePlatform, SerialWatcherWithAndWithoutIds) {
    devices->Add(InMemoryDevices::SerialPort("tty-kb", "/dev/ttyACM0", kVendor, 1, "usb-a"));
    devices->Add(InMemoryDevices::SerialPort("tty-boot", "/dev/ttyACM1", 0x2341, 0x36, "usb-b"));
    devices->Add(InMemoryDevices::Keyboard("kb", kVendor, 1, "usb-a"));

    DeviceEventRecorder all;
    DeviceEventRecorder filtered;
    auto allWatcher = platform.CreateSerialPortWatcher();
    // With UsbIds, only ports with that vendor and product are reported, while the unfiltered
    // watcher reports every serial port. The keyboard appears in neither.
    auto filteredWatcher = platform.CreateSerialPortWatcher(UsbIds{0x2341, 0x36});
    allWatcher->Start(all.Handlers());
    filteredWatcher->Start(filtered.Handlers());
    devices->Remove("tty-boot");

    EXPECT_EQ(all.Events(),
              (Events{"added:tty-kb", "added:tty-boot", "completed", "removed:tty-boot"}));
    EXPECT_EQ(filtered.Events(), (Events{"added:tty-boot", "completed", "removed:tty-boot"}));
    EXPECT_EQ(all.Added()[0].path, "/dev/ttyACM0");
}

TEST_F(InMemoryDevicePlatform, StartErrors) {
    auto watcher = platform.CreateKeyboardWatcher(kVendor, 1);
    // Makes the next watcher start fail. The failed Start must leave the watcher startable again,
    // and a Start on a running watcher throws logic_error.
    devices->FailWatcherStarts(1);
    DeviceEventRecorder recorder;
    EXPECT_THROW(watcher->Start(recorder.Handlers()), std::system_error);
    watcher->Start(recorder.Handlers());
    EXPECT_THROW(watcher->Start(recorder.Handlers()), std::logic_error);
    // Only the successful start delivers anything, and the table is empty, so just completed is
    // recorded.
    EXPECT_EQ(recorder.Events(), (Events{"completed"}));
}

TEST_F(InMemoryDevicePlatform, StopFromInsideACallbackEndsDelivery) {
    devices->Add(InMemoryDevices::Keyboard("kb-1", kVendor, 1, "usb-1"));
    devices->Add(InMemoryDevices::Keyboard("kb-2", kVendor, 1, "usb-2"));
    auto watcher = platform.CreateKeyboardWatcher(kVendor, 1);
    std::vector<std::string> seen;
    DeviceWatcherHandlers handlers;
    handlers.added = [&](const DeviceInfo& device) {
        seen.push_back(device.id);
        // Stop inside a callback must return, and delivery must end at once, so neither kb-2 nor
        // completed reaches the handlers.
        watcher->Stop();
    };
    handlers.enumerationCompleted = [&] { seen.push_back("completed"); };
    watcher->Start(handlers);
    EXPECT_EQ(seen, (std::vector<std::string>{"kb-1"}));
}

TEST_F(InMemoryDevicePlatform, SerialPortsOwnUsbDeviceFirstThenFallback) {
    struct Case {
        std::string name;
        std::vector<DeviceInfo> devices;
        std::vector<std::string> paths;
    };
    const auto kb = [](const char* id, const char* usb) {
        return InMemoryDevices::Keyboard(id, kVendor, 1, usb);
    };
    // The path doubles as the id, and the product id defaults to the one the lookup asks for.
    const auto tty = [](const char* path, const char* usb, std::uint16_t pid = 1) {
        return InMemoryDevices::SerialPort(path, path, kVendor, pid, usb);
    };
    // Ports on the keyboard's own USB device come first, then ports whose USB device belongs to no
    // other keyboard. A keyboard with an empty USB device gets the fallback ports directly, and an
    // absent keyboard gets nothing.
    const std::vector<Case> cases = {
        {"own port before the others",
         {kb("me", "usb-me"), tty("/dev/a", "usb-x"), tty("/dev/b", "usb-me")},
         {"/dev/b", "/dev/a"}},
        {"another keyboard's port is never offered",
         {kb("me", "usb-me"), kb("other", "usb-other"), tty("/dev/a", "usb-other"),
          tty("/dev/b", "usb-me")},
         {"/dev/b"}},
        {"other product ids are left out",
         {kb("me", "usb-me"), tty("/dev/a", "usb-me", 2), tty("/dev/b", "usb-me")},
         {"/dev/b"}},
        {"keyboard without a known USB device takes the fallback at once",
         {kb("me", ""), tty("/dev/a", "usb-x"), tty("/dev/b", "")},
         {"/dev/a", "/dev/b"}},
        {"keyboard gone", {kb("someone-else", "usb-me"), tty("/dev/a", "usb-me")}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto table = std::make_shared<InMemoryDevices>();
        for (const auto& device : c.devices) {
            table->Add(device);
        }
        // The sleeper is shared with the fixture, so Slept is read before and after the lookup. An
        // unchanged total shows that no case waited.
        DevicePlatform lookup(table, {.sleeper = &sleeper});
        const auto slept = sleeper.Slept();
        EXPECT_EQ(Paths(lookup.FindSerialPorts("me", kVendor, 1)), c.paths);
        EXPECT_EQ(sleeper.Slept(), slept);
    }
}

TEST_F(InMemoryDevicePlatform, SerialLookupWaitsForThePortThatAppearsLate) {
    devices->Add(InMemoryDevices::Keyboard("kb", kVendor, 1, "usb-kb"));
    devices->Add(InMemoryDevices::SerialPort("tty-x", "/dev/ttyACM0", kVendor, 1, "usb-x"));
    // Lookups that lack their own port look every 50ms. The looks at 0, 50 and 100ms miss, the
    // task runs at 120ms, and the look at 150ms finds the port.
    scheduler.RunAfter(120ms, [&] {
        devices->Add(InMemoryDevices::SerialPort("tty-kb", "/dev/ttyACM1", kVendor, 1, "usb-kb"));
    });
    EXPECT_EQ(Paths(platform.FindSerialPorts("kb", kVendor, 1)),
              (std::vector<std::string>{"/dev/ttyACM1", "/dev/ttyACM0"}));
    EXPECT_EQ(sleeper.Slept(), 150ms);
}

TEST_F(InMemoryDevicePlatform, SerialLookupGivesUpAfterTheWaitOrWhenTheKeyboardLeaves) {
    devices->Add(InMemoryDevices::Keyboard("kb", kVendor, 1, "usb-kb"));
    devices->Add(InMemoryDevices::SerialPort("tty-x", "/dev/ttyACM0", kVendor, 1, "usb-x"));
    // No own port ever appears, so the lookup waits the full 2s and returns only the fallback
    // port.
    EXPECT_EQ(Paths(platform.FindSerialPorts("kb", kVendor, 1)),
              (std::vector<std::string>{"/dev/ttyACM0"}));
    EXPECT_EQ(sleeper.Slept(), 2s);

    // The keyboard leaves at 200ms, and the lookup returns nothing at its next look. Slept is
    // cumulative, so it grows by exactly 200ms.
    scheduler.RunAfter(200ms, [&] { devices->Remove("kb"); });
    EXPECT_TRUE(platform.FindSerialPorts("kb", kVendor, 1).empty());
    EXPECT_EQ(sleeper.Slept(), 2s + 200ms);
}

TEST(InMemoryDevicePlatformConcurrency, StopWaitsForTheCallbackInProgressAndEndsDelivery) {
    auto devices = std::make_shared<InMemoryDevices>();
    DevicePlatform platform(devices);
    auto watcher = platform.CreateKeyboardWatcher(kVendor, 1);
    std::atomic<int> inCallback{0};
    std::atomic<int> calls{0};
    std::atomic<bool> stopped{false};
    std::atomic<bool> calledAfterStop{false};
    DeviceWatcherHandlers handlers;
    // The sleep widens the window in which Stop can land during a callback. inCallback must be 0
    // when Stop returns, showing that Stop waits for a callback in progress.
    handlers.added = [&](const DeviceInfo&) {
        ++inCallback;
        if (stopped) {
            calledAfterStop = true;
        }
        ++calls;
        std::this_thread::sleep_for(100us);
        --inCallback;
    };
    handlers.removed = [&](const std::string&) {
        if (stopped) {
            calledAfterStop = true;
        }
    };
    watcher->Start(handlers);

    std::atomic<bool> done{false};
    std::vector<std::thread> producers;
    for (int t = 0; t < 3; ++t) {
        producers.emplace_back([&, t] {
            for (int i = 0; !done; ++i) {
                // Each producer cycles through eight ids of its own and uses the id as the USB
                // device too.
                const std::string id = "kb-" + std::to_string(t) + "-" + std::to_string(i % 8);
                devices->Add(InMemoryDevices::Keyboard(id, kVendor, 1, id));
                devices->Remove(id);
            }
        });
    }
    // Spins until at least 20 added callbacks have run, so Stop is called while delivery is busy.
    while (calls < 20) {
        std::this_thread::yield();
    }
    watcher->Stop();
    EXPECT_EQ(inCallback, 0);
    // stopped is set only after Stop has returned. Any handler that runs in the next 5ms while
    // producers keep editing sets calledAfterStop.
    stopped = true;
    std::this_thread::sleep_for(5ms);
    done = true;
    for (auto& producer : producers) {
        producer.join();
    }
    EXPECT_FALSE(calledAfterStop);
}
