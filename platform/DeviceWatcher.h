#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace mossfeather::platform {

enum class DeviceKind { Hid, Serial };

// One device interface as the platform reports it.
struct DeviceInfo {
    DeviceKind kind = DeviceKind::Hid;
    // Stable identity: the same when the device is plugged into the same port again.
    std::string id;
    // Human-readable name (HID: the product name; serial: the port name, e.g. ttyACM0).
    std::string name;
    // Serial: the device node to open (e.g. /dev/ttyACM0). Empty for HID.
    std::string path;
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    // Identity of the USB device the interface belongs to; empty when unknown.
    std::string usbDevice;
    // HID: the interface has a top-level keyboard application collection.
    bool keyboard = false;

    bool operator==(const DeviceInfo&) const = default;
};

// Callbacks of a watcher. Any of them may be empty. They run one at a time, never
// concurrently for one watcher.
struct DeviceWatcherHandlers {
    std::function<void(const DeviceInfo&)> added;
    std::function<void(const std::string& id)> removed;
    // A reported device whose description changed.
    std::function<void(const std::string& id)> updated;
    // Every device present at Start has been reported as added.
    std::function<void()> enumerationCompleted;
};

// Reports the devices of one selection as they come and go. Devices present when the
// watcher starts are reported as added, followed by enumerationCompleted.
class DeviceWatcher {
public:
    virtual ~DeviceWatcher() = default;
    // Throws std::system_error when the platform cannot watch, std::logic_error when
    // the watcher runs already. A stopped watcher may be started again.
    virtual void Start(DeviceWatcherHandlers handlers) = 0;
    // After Stop returns no callback runs or will run, unless Stop is called from
    // inside a callback (that callback then finishes, and no further one starts).
    virtual void Stop() = 0;
};

}  // namespace mossfeather::platform
