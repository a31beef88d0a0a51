/*
 * Tests the udev device backend against a umockdev testbed. The fixture builds simulated USB
 * devices, each with a HID interface and an optional tty interface, sends their uevents and
 * removes them, while DevicePlatform watchers report to recorders. The tests cover which
 * interfaces count as keyboards by their report descriptor, ids that stay stable when a keyboard
 * is plugged into the same port again, the order and waiting of serial port lookup, serial
 * watchers filtered by ids, recovery after the monitor's socket fails, and stopping a watcher
 * while events are delivered. Events are compared as strings such as "added:<id>", with
 * "completed" marking the end of the initial scan.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <umockdev.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "platform/DevicePlatform.h"
#include "platform/UdevDevices.h"
#include "platform/testing/ManualScheduler.h"
#include "tests/support/DeviceEventRecorder.h"

using namespace std::chrono_literals;
using mossfeather::platform::DeviceInfo;
using mossfeather::platform::DevicePlatform;
using mossfeather::platform::UdevDeviceBackend;
using mossfeather::platform::testing::ManualScheduler;
using mossfeather::platform::testing::VirtualSleeper;
using mossfeather::testing::DeviceEventRecorder;
using mossfeather::testing::StopProbe;
using Bytes = std::vector<std::uint8_t>;
using Events = std::vector<std::string>;

namespace {

// Vendor id set on every simulated device; watchers and lookups select devices by it together with
// a product id.
constexpr std::uint16_t kVendor = 0x1209;

// Report descriptor for the HID attribute. Of the three descriptors, the tests expect only this
// one to make an interface count as a keyboard.
const Bytes kKeyboard = {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x07, 0x19, 0xE0, 0x29,
                         0xE7, 0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x08, 0x81, 0x02,
                         0x95, 0x06, 0x75, 0x08, 0x19, 0x00, 0x29, 0x65, 0x81, 0x00, 0xC0};
const Bytes kConsumerControl = {0x05, 0x0C, 0x09, 0x01, 0xA1, 0x01, 0x19, 0x00, 0x2A,
                                0x3C, 0x02, 0x75, 0x10, 0x95, 0x01, 0x81, 0x00, 0xC0};
const Bytes kMouse = {0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x09, 0x01, 0xA1, 0x00,
                      0x05, 0x09, 0x19, 0x01, 0x29, 0x03, 0x81, 0x02, 0xC0, 0xC0};

// Copies a newly allocated GLib string, turning null into an empty string, and frees it, so
// umockdev results can be used as std::string without leaking.
std::string Take(gchar* text) {
    std::string result = text ? text : "";
    g_free(text);
    return result;
}

// Gives four zero-padded lowercase hex digits, for example 1 becomes "0001" and 0x7F becomes
// "007f". The five-byte buffer means wider values are cut to four characters.
std::string Hex4(unsigned value) {
    char text[5];
    std::snprintf(text, sizeof text, "%04x", value);
    return text;
}

// Simulated USB keyboards: a USB device on a port, a HID interface with a report
// descriptor, and optionally a CDC interface with a tty.
class UdevDevices : public ::testing::Test {
protected:
    // The testbed is created in its member initializer; unreffing it here takes down the simulated
    // devices.
    ~UdevDevices() override { g_object_unref(testbed); }

    // Returns the new device's sysfs path, under which interfaces are added. Attributes run up to
    // the first nullptr and properties up to the second.
    std::string AddUsbDevice(const std::string& port, std::uint16_t productId) {
        return Take(umockdev_testbed_add_device(
            testbed, "usb", port.c_str(), nullptr, "idVendor", Hex4(kVendor).c_str(), "idProduct",
            Hex4(productId).c_str(), nullptr, "DEVTYPE", "usb_device", nullptr));
    }
    std::string AddInterface(const std::string& usb, const std::string& name) {
        return Take(umockdev_testbed_add_device(testbed, "usb", name.c_str(), usb.c_str(), nullptr,
                                                "DEVTYPE", "usb_interface", nullptr));
    }
    // hid devices are named bus:vendor:product.counter; the counter grows on each plug.
    std::string AddHid(const std::string& interface, std::uint16_t productId, int counter,
                       const Bytes& descriptor) {
        // For example, product 1 with counter 3 gives "0003:1209:0001.0003". The counter goes
        // through Hex4 too, so a counter of 10 appears as "000a".
        const std::string name = "0003:" + Hex4(kVendor) + ":" + Hex4(productId) + "." +
                                 Hex4(static_cast<unsigned>(counter));
        // HID_ID pads vendor and product to eight digits each: product 1 gives
        // "0003:00001209:00000001".
        const std::string hidId = "0003:0000" + Hex4(kVendor) + ":0000" + Hex4(productId);
        std::string syspath = Take(umockdev_testbed_add_device(
            testbed, "hid", name.c_str(), interface.c_str(), nullptr, "HID_ID", hidId.c_str(),
            "HID_NAME", "Maker Keyboard", nullptr));
        umockdev_testbed_set_attribute_binary(testbed, syspath.c_str(), "report_descriptor",
                                              const_cast<guint8*>(descriptor.data()),
                                              descriptor.size());
        // Announce again now that the descriptor is readable, as udev would.
        umockdev_testbed_uevent(testbed, syspath.c_str(), "change");
        return syspath;
    }
    std::string AddTty(const std::string& interface, const std::string& name) {
        // DEVNAME is what serial lookup reports as a port's path: a tty named "ttyACM5" gives
        // "/dev/ttyACM5".
        const std::string node = "/dev/" + name;
        return Take(umockdev_testbed_add_device(testbed, "tty", name.c_str(), interface.c_str(),
                                                nullptr, "DEVNAME", node.c_str(), nullptr));
    }

    struct Keyboard {
        std::string usb;
        std::string hid;
        std::string tty;
        // Keyboard: sysfs paths of one simulated keyboard; tty stays empty when it has no serial
        // interface.
        std::vector<std::string> created;  // every device, parents first
    };
    Keyboard AddKeyboard(const std::string& port, std::uint16_t productId, int counter,
                         const Bytes& descriptor = kKeyboard, const std::string& tty = "") {
        Keyboard keyboard;
        // The HID interface is "<port>:1.0" and the tty interface "<port>:1.2". The ids the tests
        // expect, such as "/devices/1-1/1-1:1.0", are the HID interface's path.
        keyboard.usb = AddUsbDevice(port, productId);
        const auto hidInterface = AddInterface(keyboard.usb, port + ":1.0");
        keyboard.hid = AddHid(hidInterface, productId, counter, descriptor);
        keyboard.created = {keyboard.usb, hidInterface, keyboard.hid};
        if (!tty.empty()) {
            const auto ttyInterface = AddInterface(keyboard.usb, port + ":1.2");
            keyboard.tty = AddTty(ttyInterface, tty);
            keyboard.created.insert(keyboard.created.end(), {ttyInterface, keyboard.tty});
        }
        return keyboard;
    }
    void Unplug(const Keyboard& keyboard) {
        // Remove uevents go out, tty first, while the devices still exist, so watchers can report
        // the removal. A keyboard without a tty skips the empty path.
        for (const auto& path : {keyboard.tty, keyboard.hid}) {
            if (!path.empty()) {
                umockdev_testbed_uevent(testbed, path.c_str(), "remove");
            }
        }
        // Children first: removing a parent leaves the children's bus entries behind.
        for (auto it = keyboard.created.rbegin(); it != keyboard.created.rend(); ++it) {
            umockdev_testbed_remove_device(testbed, it->c_str());
        }
    }

    // Declared before platform, so the testbed exists before the backend is built.
    UMockdevTestbed* testbed = umockdev_testbed_new();
    DevicePlatform platform{std::make_shared<UdevDeviceBackend>()};
};

}  // namespace

TEST_F(UdevDevices, KeyboardWatcherReportsPresentAndPluggedKeyboards) {
    // Only the first keyboard matches product 1. The second is product 2 and must not be reported.
    const auto first = AddKeyboard("1-1", 1, 1, kKeyboard, "ttyACM0");
    AddKeyboard("1-4", 2, 2);  // the other model
    DeviceEventRecorder recorder;
    auto watcher = platform.CreateKeyboardWatcher(kVendor, 1);
    watcher->Start(recorder.Handlers());
    // WaitFor takes the running total of recorded events: 2 here is the add plus "completed", and
    // the later waits count on from there.
    ASSERT_TRUE(recorder.WaitFor(2));
    // The reported id is the HID interface's path, while usbDevice is its USB parent. The tty does
    // not appear as a keyboard event.
    EXPECT_EQ(recorder.Events(), (Events{"added:/devices/1-1/1-1:1.0", "completed"}));
    const DeviceInfo added = recorder.Added().at(0);
    EXPECT_EQ(added.name, "Maker Keyboard");
    EXPECT_EQ(added.usbDevice, "/devices/1-1");
    EXPECT_TRUE(added.keyboard);

    AddKeyboard("1-2", 1, 3, kKeyboard, "ttyACM1");
    ASSERT_TRUE(recorder.WaitFor(3));
    // Unplugging the keyboard that has a tty still yields a single removal, for its HID interface.
    Unplug(first);
    ASSERT_TRUE(recorder.WaitFor(4));
    watcher->Stop();
    EXPECT_EQ(recorder.Events(),
              (Events{"added:/devices/1-1/1-1:1.0", "completed", "added:/devices/1-2/1-2:1.0",
                      "removed:/devices/1-1/1-1:1.0"}));
}

TEST_F(UdevDevices, ReportDescriptorDecidesWhichInterfacesAreKeyboards) {
    struct Case {
        const char* port;
        const Bytes* descriptor;
        bool keyboard;
    };
    const Case cases[] = {
        {"1-1", &kKeyboard, true},
        {"1-2", &kConsumerControl, false},
        {"1-3", &kMouse, false},
    };
    // The counter grows with each plug, so every hid device name differs.
    int counter = 0;
    for (const auto& c : cases) {
        AddKeyboard(c.port, 1, ++counter, *c.descriptor);
    }
    // A fresh backend enumerates directly, which checks the keyboard flag of all three interfaces.
    // The watcher below then reports only the true keyboard.
    const auto devices = UdevDeviceBackend().Enumerate();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port);
        const std::string id = std::string("/devices/") + c.port + "/" + c.port + ":1.0";
        const auto it = std::find_if(devices.begin(), devices.end(),
                                     [&](const DeviceInfo& d) { return d.id == id; });
        ASSERT_NE(it, devices.end());
        EXPECT_EQ(it->keyboard, c.keyboard);
    }
    DeviceEventRecorder recorder;
    auto watcher = platform.CreateKeyboardWatcher(kVendor, 1);
    watcher->Start(recorder.Handlers());
    ASSERT_TRUE(recorder.WaitFor(2));
    watcher->Stop();
    EXPECT_EQ(recorder.Events(), (Events{"added:/devices/1-1/1-1:1.0", "completed"}));
}

TEST_F(UdevDevices, IdStaysTheSameWhenPluggedIntoTheSamePortAgain) {
    DeviceEventRecorder recorder;
    auto watcher = platform.CreateKeyboardWatcher(kVendor, 1);
    watcher->Start(recorder.Handlers());
    // The bus is empty at start, so "completed" is the first and only event.
    ASSERT_TRUE(recorder.WaitFor(1));
    // A port behind a hub: bus 3, port 1, hub port 4.
    const auto keyboard = AddKeyboard("3-1.4", 1, 1);
    ASSERT_TRUE(recorder.WaitFor(2));
    Unplug(keyboard);
    ASSERT_TRUE(recorder.WaitFor(3));
    // Plugged in again: the hid device gets a new counter, the port is the same.
    AddKeyboard("3-1.4", 1, 2);
    ASSERT_TRUE(recorder.WaitFor(4));
    watcher->Stop();
    const std::string id = "/devices/3-1.4/3-1.4:1.0";
    EXPECT_EQ(recorder.Events(),
              (Events{"completed", "added:" + id, "removed:" + id, "added:" + id}));
    // Added().at(1) is the add after replugging; its usbDevice is the same port path as before.
    EXPECT_EQ(recorder.Added().at(1).usbDevice, "/devices/3-1.4");
}

TEST_F(UdevDevices, SerialPortOfTheSameUsbDeviceComesFirst) {
    const auto mine = AddKeyboard("1-3", 1, 1, kKeyboard, "ttyACM2");
    AddKeyboard("1-4", 1, 2, kKeyboard, "ttyACM3");  // another keyboard of the model
    // A port with the keyboards' ids on a USB device without a keyboard interface.
    const auto stray = AddUsbDevice("1-2", 1);
    AddTty(AddInterface(stray, "1-2:1.0"), "ttyACM0");

    std::vector<std::string> paths;
    // The lookup returns the keyboard's own tty first, then the tty of the device that has
    // matching ids but no keyboard interface. The other keyboard's ttyACM3 is left out.
    for (const auto& port : platform.FindSerialPorts("/devices/1-3/1-3:1.0", kVendor, 1)) {
        paths.push_back(port.path);
    }
    EXPECT_EQ(paths, (std::vector<std::string>{"/dev/ttyACM2", "/dev/ttyACM0"}));
}

TEST_F(UdevDevices, SerialLookupWaitsForATtyThatAppearsAfterTheHidInterface) {
    const auto keyboard = AddKeyboard("1-1", 1, 1);
    ManualScheduler scheduler;
    VirtualSleeper sleeper(scheduler);
    // Uses virtual time: the lookup may wait up to 1s for a port, checking every 100ms, and each
    // sleep advances the scheduler.
    DevicePlatform waiting(std::make_shared<UdevDeviceBackend>(),
                           {.sleeper = &sleeper, .serialPortWait = 1s, .pollInterval = 100ms});
    // The tty appears at 300ms of virtual time, so the lookup finds it on its third check and the
    // sleeper reports exactly 300ms slept.
    scheduler.RunAfter(300ms, [&] { AddTty(AddInterface(keyboard.usb, "1-1:1.2"), "ttyACM5"); });
    const auto ports = waiting.FindSerialPorts("/devices/1-1/1-1:1.0", kVendor, 1);
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_EQ(ports[0].path, "/dev/ttyACM5");
    EXPECT_EQ(ports[0].name, "ttyACM5");
    EXPECT_EQ(sleeper.Slept(), 300ms);
}

TEST_F(UdevDevices, SerialWatcherReportsNewPortsOfTheSelectedIds) {
    AddKeyboard("1-1", 1, 1, kKeyboard, "ttyACM0");
    DeviceEventRecorder all;
    DeviceEventRecorder bootloaders;
    auto allWatcher = platform.CreateSerialPortWatcher();
    // This watcher is limited to vendor kVendor with product 0x7F, so the existing keyboard's tty
    // is not reported and its first event is "completed".
    auto bootWatcher = platform.CreateSerialPortWatcher({{kVendor, 0x7F}});
    allWatcher->Start(all.Handlers());
    bootWatcher->Start(bootloaders.Handlers());
    ASSERT_TRUE(all.WaitFor(2));
    ASSERT_TRUE(bootloaders.WaitFor(1));

    const auto boot = AddUsbDevice("1-6", 0x7F);
    const auto tty = AddTty(AddInterface(boot, "1-6:1.0"), "ttyACM9");
    ASSERT_TRUE(all.WaitFor(3));
    ASSERT_TRUE(bootloaders.WaitFor(2));
    // Only a remove uevent is sent, with no device deletion; both watchers report the removal.
    umockdev_testbed_uevent(testbed, tty.c_str(), "remove");
    ASSERT_TRUE(all.WaitFor(4));
    ASSERT_TRUE(bootloaders.WaitFor(3));
    allWatcher->Stop();
    bootWatcher->Stop();

    const std::string ttyId = "/devices/1-6/1-6:1.0/ttyACM9";
    EXPECT_EQ(all.Events(), (Events{"added:/devices/1-1/1-1:1.2/ttyACM0", "completed",
                                    "added:" + ttyId, "removed:" + ttyId}));
    EXPECT_EQ(bootloaders.Events(), (Events{"completed", "added:" + ttyId, "removed:" + ttyId}));
    const DeviceInfo port = bootloaders.Added().at(0);
    EXPECT_EQ(port.path, "/dev/ttyACM9");
    EXPECT_EQ(port.vendorId, kVendor);
    EXPECT_EQ(port.productId, 0x7F);
}

// A netlink overrun shows as an error on the monitor's socket. The watcher opens a new
// monitor and rescans: what came and went while none listened is reported.
TEST_F(UdevDevices, FailedMonitorIsOpenedAgainAndReportsWhatChangedMeanwhile) {
    // Present at the start, so the initial scan reports it before the monitor fails.
    const auto leaving = AddKeyboard("1-1", 1, 1);
    std::atomic<int> opens{0};
    std::atomic<int> firstFd{-1};
    UdevDeviceBackend::MonitorHooks hooks;
    // The hook runs before each monitor opens. opens++ != 1 lets only the second opening, after
    // the failure, change the devices.
    hooks.opening = [&] {
        if (opens++ != 1) {
            return;
        }
        // Between the failed monitor and the new one: one keyboard is pulled out (its
        // removal event lost), another plugged in.
        for (auto it = leaving.created.rbegin(); it != leaving.created.rend(); ++it) {
            // The devices are deleted without a remove uevent, so only the rescan can notice that
            // they are gone.
            umockdev_testbed_remove_device(testbed, it->c_str());
        }
        AddKeyboard("1-2", 1, 2);
    };
    // compare_exchange succeeds only while firstFd is still -1, so it keeps the first monitor's
    // descriptor.
    hooks.opened = [&](int fd) {
        int expected = -1;
        firstFd.compare_exchange_strong(expected, fd);
    };
    DevicePlatform watched{std::make_shared<UdevDeviceBackend>(hooks)};
    DeviceEventRecorder recorder;
    auto watcher = watched.CreateKeyboardWatcher(kVendor, 1);
    watcher->Start(recorder.Handlers());
    ASSERT_TRUE(recorder.WaitFor(2));

    // Shutting down the first monitor's socket makes it fail, which drives the watcher to open a
    // new one.
    ASSERT_EQ(::shutdown(firstFd.load(), SHUT_RDWR), 0);
    ASSERT_TRUE(recorder.WaitFor(4));
    watcher->Stop();
    // Exactly two opens are expected: the first monitor and a single reopen.
    EXPECT_EQ(opens.load(), 2);
    EXPECT_EQ(recorder.Events(),
              (Events{"added:/devices/1-1/1-1:1.0", "completed", "removed:/devices/1-1/1-1:1.0",
                      "added:/devices/1-2/1-2:1.0"}));
}

using UdevDevicesConcurrency = UdevDevices;

TEST_F(UdevDevicesConcurrency, StopWhileEventsAreDelivered) {
    const auto keyboard = AddKeyboard("1-1", 1, 1);
    // umockdev aborts when it sends to a monitor that is closing, so each round queues a
    // burst of events first and stops the watcher while it is still working through them.
    for (int round = 0; round < 5; ++round) {
        auto watcher = platform.CreateKeyboardWatcher(kVendor, 1);
        StopProbe probe(500us);
        // Set by the callback given to Handlers; the loop below spins until it is set, before any
        // uevent is sent.
        std::atomic<bool> enumerated{false};
        watcher->Start(probe.Handlers([&] { enumerated = true; }));
        ASSERT_TRUE(probe.WaitForCalls(1));
        while (!enumerated) {
            std::this_thread::yield();
        }
        // The keyboard is present, so "remove" and "add" alternate into callbacks.
        for (int i = 0; i < 8; ++i) {
            // Eight events alternate, starting with remove; because the keyboard exists, each one
            // is a real change the watcher delivers.
            umockdev_testbed_uevent(testbed, keyboard.hid.c_str(), i % 2 ? "add" : "remove");
        }
        EXPECT_TRUE(probe.WaitForCalls(3));
        // The watcher is stopped while callbacks are still being delivered; StopAndStayQuiet must
        // succeed in all five rounds.
        EXPECT_TRUE(probe.StopAndStayQuiet(*watcher));
    }
}
