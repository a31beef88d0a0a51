/*
 * Wraps a shared DeviceBackend. The watchers are created on that backend with a DeviceFilter for
 * HID keyboards or serial ports. FindSerialPorts polls Enumerate to pair a keyboard's HID
 * interface with serial ports, ordered so that the keyboard's own USB device comes first.
 * CreateDevicePlatform picks the directory backend or libudev from settings.
 */
#include "platform/DevicePlatform.h"

#include <algorithm>
#include <set>

#include "platform/DeviceDirectory.h"
#include "platform/Settings.h"
#include "platform/UdevDevices.h"

namespace mossfeather::platform {

DevicePlatform::DevicePlatform(std::shared_ptr<DeviceBackend> backend)
    : DevicePlatform(std::move(backend), Options{}) {}

DevicePlatform::DevicePlatform(std::shared_ptr<DeviceBackend> backend, Options options)
    : backend_(std::move(backend)), options_(options) {}

std::unique_ptr<DeviceWatcher> DevicePlatform::CreateKeyboardWatcher(std::uint16_t vendorId,
                                                                     std::uint16_t productId) {
    // The true sets keyboardOnly, and both ids must match.
    return backend_->CreateWatcher({DeviceKind::Hid, true, UsbIds{vendorId, productId}});
}

std::unique_ptr<DeviceWatcher> DevicePlatform::CreateSerialPortWatcher(std::optional<UsbIds> ids) {
    // Serial ports never filter on keyboards. Empty ids match any port.
    return backend_->CreateWatcher({DeviceKind::Serial, false, ids});
}

std::vector<DeviceInfo> DevicePlatform::FindSerialPorts(const std::string& hidDeviceId,
                                                        std::uint16_t vendorId,
                                                        std::uint16_t productId) {
    ThreadSleeper threadSleeper;
    // The local ThreadSleeper is used only when Options supplies no sleeper.
    Sleeper& sleeper = options_.sleeper ? *options_.sleeper : threadSleeper;
    const auto sameIds = [&](const DeviceInfo& d) {
        return d.vendorId == vendorId && d.productId == productId;
    };
    const auto byId = [](const DeviceInfo& a, const DeviceInfo& b) { return a.id < b.id; };
    Duration waited{};
    for (;;) {
        // Every round enumerates afresh, and an enumeration failure propagates out.
        const std::vector<DeviceInfo> devices = backend_->Enumerate();
        const auto hid = std::find_if(devices.begin(), devices.end(), [&](const DeviceInfo& d) {
            return d.kind == DeviceKind::Hid && d.id == hidDeviceId;
        });
        if (hid == devices.end()) {
            // The HID interface is gone, even if it was there in an earlier round, so there is
            // nothing to pair.
            return {};
        }
        // USB devices that carry another keyboard of this model: their ports are theirs.
        std::set<std::string> otherKeyboards;
        for (const auto& d : devices) {
            if (d.kind == DeviceKind::Hid && d.keyboard && sameIds(d) && !d.usbDevice.empty() &&
                d.usbDevice != hid->usbDevice) {
                otherKeyboards.insert(d.usbDevice);
            }
        }
        std::vector<DeviceInfo> own;
        std::vector<DeviceInfo> others;
        for (const auto& d : devices) {
            if (d.kind != DeviceKind::Serial || !sameIds(d)) {
                continue;
            }
            // When the HID interface has no USB device, no port counts as its own. Ports without a
            // USB device land in others, because the empty string is never put in otherKeyboards.
            if (!hid->usbDevice.empty() && d.usbDevice == hid->usbDevice) {
                own.push_back(d);
            } else if (!otherKeyboards.contains(d.usbDevice)) {
                others.push_back(d);
            }
        }
        // Returns once its own port appears, at once when there is no USB device to wait for, or
        // when the wait is used up. With 3 s and 50 ms, that is at most 60 sleeps and 61
        // enumerations.
        if (!own.empty() || hid->usbDevice.empty() || waited >= options_.serialPortWait) {
            // Sorting by id gives a stable order within each group, with own ports kept ahead of
            // the others.
            std::sort(own.begin(), own.end(), byId);
            std::sort(others.begin(), others.end(), byId);
            own.insert(own.end(), others.begin(), others.end());
            return own;
        }
        sleeper.SleepFor(options_.pollInterval);
        waited += options_.pollInterval;
    }
}

std::unique_ptr<DevicePlatform> CreateDevicePlatform() {
    DevicePlatform::Options options;
    options.serialPortWait = settings::SerialPortWait();
    const std::string directory = settings::DeviceDirectory();
    // A non-empty device directory setting selects the directory backend.
    if (!directory.empty()) {
        return std::make_unique<DevicePlatform>(std::make_shared<DirectoryDeviceBackend>(directory),
                                                options);
    }
    return std::make_unique<DevicePlatform>(std::make_shared<UdevDeviceBackend>(), options);
}

}  // namespace mossfeather::platform
