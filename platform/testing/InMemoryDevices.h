#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/DeviceBackend.h"

namespace mossfeather::platform::testing {

// A device table that tests change. Watchers report its changes synchronously on the
// thread that makes them; a watcher's start reports the present devices on the
// starting thread.
class InMemoryDevices final : public DeviceBackend {
public:
    InMemoryDevices();
    ~InMemoryDevices() override;

    // Plugs a device in, or replaces the description of the one with its kind and id.
    void Add(const DeviceInfo& device);
    // Unplugs every device with this id. False when there was none.
    bool Remove(const std::string& id);
    // The next count watcher starts throw std::system_error.
    void FailWatcherStarts(int count);

    std::vector<DeviceInfo> Enumerate() override;
    std::unique_ptr<DeviceWatcher> CreateWatcher(DeviceFilter filter) override;

    static DeviceInfo Keyboard(std::string id, std::uint16_t vendorId, std::uint16_t productId,
                               std::string usbDevice, std::string name = "Keyboard");
    static DeviceInfo SerialPort(std::string id, std::string path, std::uint16_t vendorId,
                                 std::uint16_t productId, std::string usbDevice);

    struct Table;

private:
    std::shared_ptr<Table> table_;
};

}  // namespace mossfeather::platform::testing
