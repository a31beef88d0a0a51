/*
 * Keeps an in-memory device backend for tests. A shared Table holds the device list, the
 * registered watcher cores and a start-failure counter. Add and Remove edit the list under the
 * data lock, then hand each change to every registered core while still holding the order lock. A
 * watcher's Start copies the present devices and registers its core in one data-locked step, then
 * replays that copy and completes enumeration under the same order lock, so no Add or Remove can
 * interleave. Watchers hold the Table through a shared_ptr, so they may outlive the
 * InMemoryDevices that made them.
 */
#include "platform/testing/InMemoryDevices.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "platform/WatcherCore.h"

namespace mossfeather::platform::testing {

namespace {

// The kind prefix keeps equal ids of different kinds apart: a serial device with id "a" gets key
// "serial:a" and a HID device with id "a" gets "hid:a".
std::string KeyOf(const DeviceInfo& device) {
    return (device.kind == DeviceKind::Hid ? "hid:" : "serial:") + device.id;
}

}  // namespace

struct InMemoryDevices::Table {
    // Held across a change and its deliveries so every watcher sees changes in order.
    std::recursive_mutex order;
    std::mutex data;  // guards the members below
    std::vector<DeviceInfo> devices;
    std::vector<std::shared_ptr<WatcherCore>> watchers;
    int failStarts = 0;

    // Returns a copy, so Apply runs on the copy without the data lock held and a handler may
    // change the table.
    std::vector<std::shared_ptr<WatcherCore>> Watchers() {
        std::lock_guard lock(data);
        return watchers;
    }
};

namespace {

class InMemoryWatcher final : public DeviceWatcher {
public:
    InMemoryWatcher(std::shared_ptr<InMemoryDevices::Table> table, DeviceFilter filter)
        : table_(std::move(table)), core_(std::make_shared<WatcherCore>(std::move(filter))) {}
    ~InMemoryWatcher() override { Stop(); }

    void Start(DeviceWatcherHandlers handlers) override {
        std::lock_guard order(table_->order);
        std::vector<DeviceInfo> present;
        {
            std::lock_guard lock(table_->data);
            // One failure is used up per start. The throw comes before Begin and registration, so
            // a failed start installs no handlers and leaves the watcher unregistered.
            if (table_->failStarts > 0) {
                --table_->failStarts;
                throw std::system_error(EIO, std::generic_category(), "watcher start");
            }
            // A second Start on the same watcher is refused here, before the core is registered
            // twice.
            if (!core_->Begin(std::move(handlers))) {
                throw std::logic_error("device watcher already started");
            }
            present = table_->devices;
            table_->watchers.push_back(core_);
        }
        for (const auto& device : present) {
            core_->Apply(KeyOf(device), device);
        }
        core_->CompleteEnumeration();
    }

    // Stop takes only the data lock, not the order lock. Erasing a core that was never registered
    // removes nothing, so the destructor can call Stop on a watcher that never started.
    void Stop() override {
        core_->End();
        std::lock_guard lock(table_->data);
        std::erase(table_->watchers, core_);
    }

private:
    std::shared_ptr<InMemoryDevices::Table> table_;
    std::shared_ptr<WatcherCore> core_;
};

}  // namespace

InMemoryDevices::InMemoryDevices() : table_(std::make_shared<Table>()) {}
InMemoryDevices::~InMemoryDevices() = default;

void InMemoryDevices::Add(const DeviceInfo& device) {
    std::lock_guard order(table_->order);
    {
        std::lock_guard lock(table_->data);
        auto& devices = table_->devices;
        // The match is on kind and id together. A replacement keeps the device's place in the
        // list.
        auto it = std::find_if(devices.begin(), devices.end(), [&](const DeviceInfo& d) {
            return d.kind == device.kind && d.id == device.id;
        });
        if (it != devices.end()) {
            *it = device;
        } else {
            devices.push_back(device);
        }
    }
    // Delivered on both paths, so watchers also hear about a replaced description.
    for (const auto& watcher : table_->Watchers()) {
        watcher->Apply(KeyOf(device), device);
    }
}

bool InMemoryDevices::Remove(const std::string& id) {
    std::lock_guard order(table_->order);
    std::vector<DeviceInfo> removed;
    {
        std::lock_guard lock(table_->data);
        auto& devices = table_->devices;
        // The match is on id alone, so a HID device and a serial device sharing an id are both
        // removed.
        for (auto it = devices.begin(); it != devices.end();) {
            if (it->id == id) {
                removed.push_back(*it);
                it = devices.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto& watcher : table_->Watchers()) {
        for (const auto& device : removed) {
            // A nullopt description reports the key as gone.
            watcher->Apply(KeyOf(device), std::nullopt);
        }
    }
    return !removed.empty();
}

void InMemoryDevices::FailWatcherStarts(int count) {
    std::lock_guard lock(table_->data);
    // Overwrites any count not yet used up rather than adding to it.
    table_->failStarts = count;
}

std::vector<DeviceInfo> InMemoryDevices::Enumerate() {
    std::lock_guard lock(table_->data);
    return table_->devices;
}

std::unique_ptr<DeviceWatcher> InMemoryDevices::CreateWatcher(DeviceFilter filter) {
    return std::make_unique<InMemoryWatcher>(table_, std::move(filter));
}

DeviceInfo InMemoryDevices::Keyboard(std::string id, std::uint16_t vendorId,
                                     std::uint16_t productId, std::string usbDevice,
                                     std::string name) {
    DeviceInfo device;
    device.kind = DeviceKind::Hid;
    device.id = std::move(id);
    device.name = std::move(name);
    device.vendorId = vendorId;
    device.productId = productId;
    device.usbDevice = std::move(usbDevice);
    device.keyboard = true;
    return device;
}

DeviceInfo InMemoryDevices::SerialPort(std::string id, std::string path, std::uint16_t vendorId,
                                       std::uint16_t productId, std::string usbDevice) {
    DeviceInfo device;
    device.kind = DeviceKind::Serial;
    device.id = std::move(id);
    // Keeps the part after the last '/': "/dev/ttyUSB0" gives "ttyUSB0". With no slash, npos + 1
    // wraps to 0 and the whole path is kept.
    device.name = path.substr(path.find_last_of('/') + 1);
    device.path = std::move(path);
    device.vendorId = vendorId;
    device.productId = productId;
    device.usbDevice = std::move(usbDevice);
    return device;
}

}  // namespace mossfeather::platform::testing
