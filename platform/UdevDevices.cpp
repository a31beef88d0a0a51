#include "platform/UdevDevices.h"

#include <fcntl.h>
#include <libudev.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/PollingWatcher.h"
#include "platform/ReportDescriptor.h"

namespace mossfeather::platform {

namespace {

using Udev = std::unique_ptr<udev, decltype(&udev_unref)>;
using UdevDevice = std::unique_ptr<udev_device, decltype(&udev_device_unref)>;
using UdevEnumerate = std::unique_ptr<udev_enumerate, decltype(&udev_enumerate_unref)>;
using UdevMonitor = std::unique_ptr<udev_monitor, decltype(&udev_monitor_unref)>;

// Report descriptors are at most 4096 bytes long.
constexpr std::size_t kMaxDescriptor = 4096;

const char* SubsystemOf(DeviceKind kind) {
    return kind == DeviceKind::Hid ? "hid" : "tty";
}

Udev NewUdev() {
    Udev context(udev_new(), &udev_unref);
    if (!context) {
        throw std::system_error(errno ? errno : ENOMEM, std::generic_category(), "udev_new");
    }
    return context;
}

std::string Text(const char* value) {
    return value ? value : "";
}

std::optional<std::uint16_t> Hex16(const char* text) {
    unsigned value = 0;
    char tail = 0;
    if (!text || std::sscanf(text, "%x%c", &value, &tail) != 1 || value > 0xFFFF) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

std::vector<std::uint8_t> ReadDescriptor(const char* syspath) {
    const std::string file = std::string(syspath) + "/report_descriptor";
    std::vector<std::uint8_t> bytes(kMaxDescriptor);
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return {};
    }
    std::size_t used = 0;
    while (used < bytes.size()) {
        const ssize_t n = read(fd, bytes.data() + used, bytes.size() - used);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        used += static_cast<std::size_t>(n);
    }
    close(fd);
    bytes.resize(used);
    return bytes;
}

std::string_view ParentPath(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// A USB interface directory: bus-port[.port...]:config.interface, e.g. 1-1.4:1.0.
bool IsUsbInterfaceName(std::string_view name) {
    std::size_t at = 0;
    const auto digits = [&] {
        const std::size_t from = at;
        while (at < name.size() && name[at] >= '0' && name[at] <= '9') {
            ++at;
        }
        return at > from;
    };
    const auto expect = [&](char c) { return at < name.size() && name[at++] == c; };
    if (!digits() || !expect('-') || !digits()) {
        return false;
    }
    while (at < name.size() && name[at] == '.') {
        ++at;
        if (!digits()) {
            return false;
        }
    }
    return expect(':') && digits() && expect('.') && digits() && at == name.size();
}

// The devpath of the USB interface at or above devpath; empty when there is none. Taken
// from the path itself, so it is the same in add and remove events and needs no sysfs.
std::string_view UsbInterfaceOf(std::string_view devpath) {
    for (std::string_view path = devpath; !path.empty(); path = ParentPath(path)) {
        if (IsUsbInterfaceName(path.substr(path.rfind('/') + 1))) {
            return path;
        }
    }
    return {};
}

std::optional<DeviceInfo> HidRecord(udev_device* device) {
    // HID_ID is bus:vendor:product in hex, e.g. 0003:00001209:00000001.
    const char* hidId = udev_device_get_property_value(device, "HID_ID");
    unsigned bus = 0;
    unsigned vendor = 0;
    unsigned product = 0;
    char tail = 0;
    if (!hidId || std::sscanf(hidId, "%x:%x:%x%c", &bus, &vendor, &product, &tail) != 3 ||
        vendor > 0xFFFF || product > 0xFFFF) {
        return std::nullopt;
    }
    DeviceInfo info;
    info.kind = DeviceKind::Hid;
    info.vendorId = static_cast<std::uint16_t>(vendor);
    info.productId = static_cast<std::uint16_t>(product);
    // The USB interface's path names the port; the hid device's own name carries a
    // counter that changes on every plug.
    const std::string devpath = Text(udev_device_get_devpath(device));
    const std::string_view interface = UsbInterfaceOf(devpath);
    info.id = interface.empty() ? devpath : std::string(interface);
    info.usbDevice = ParentPath(interface);
    info.name = Text(udev_device_get_property_value(device, "HID_NAME"));
    if (info.name.empty()) {
        info.name = Text(udev_device_get_sysname(device));
    }
    const auto descriptor = ReadDescriptor(udev_device_get_syspath(device));
    info.keyboard = HasKeyboardApplication(descriptor);
    return info;
}

std::optional<DeviceInfo> TtyRecord(udev_device* device) {
    const char* node = udev_device_get_devnode(device);
    const std::string devpath = Text(udev_device_get_devpath(device));
    // Virtual terminals and pseudo-terminals have no parent device: not serial ports.
    if (!node || devpath.starts_with("/devices/virtual/") || !udev_device_get_parent(device)) {
        return std::nullopt;
    }
    DeviceInfo info;
    info.kind = DeviceKind::Serial;
    info.id = devpath;
    info.name = Text(udev_device_get_sysname(device));
    info.path = node;
    info.usbDevice = ParentPath(UsbInterfaceOf(devpath));
    if (udev_device* usb =
            udev_device_get_parent_with_subsystem_devtype(device, "usb", "usb_device")) {
        info.vendorId = Hex16(udev_device_get_sysattr_value(usb, "idVendor")).value_or(0);
        info.productId = Hex16(udev_device_get_sysattr_value(usb, "idProduct")).value_or(0);
    }
    return info;
}

std::optional<DeviceInfo> RecordOf(udev_device* device) {
    const std::string subsystem = Text(udev_device_get_subsystem(device));
    if (subsystem == "hid") {
        return HidRecord(device);
    }
    if (subsystem == "tty") {
        return TtyRecord(device);
    }
    return std::nullopt;
}

// Present devices of these subsystems, keyed by their sysfs path.
std::vector<std::pair<std::string, DeviceInfo>> EnumerateKinds(
    udev* context, std::initializer_list<DeviceKind> kinds) {
    UdevEnumerate enumerate(udev_enumerate_new(context), &udev_enumerate_unref);
    if (!enumerate) {
        throw std::system_error(ENOMEM, std::generic_category(), "udev_enumerate_new");
    }
    for (const DeviceKind kind : kinds) {
        udev_enumerate_add_match_subsystem(enumerate.get(), SubsystemOf(kind));
    }
    if (const int r = udev_enumerate_scan_devices(enumerate.get()); r < 0) {
        throw std::system_error(-r, std::generic_category(), "udev_enumerate_scan_devices");
    }
    std::vector<std::pair<std::string, DeviceInfo>> devices;
    udev_list_entry* entry = nullptr;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate.get())) {
        const char* syspath = udev_list_entry_get_name(entry);
        UdevDevice device(udev_device_new_from_syspath(context, syspath), &udev_device_unref);
        if (!device) {
            continue;  // gone since the scan
        }
        if (auto info = RecordOf(device.get())) {
            devices.emplace_back(syspath, std::move(*info));
        }
    }
    return devices;
}

class UdevEventSource final : public EventSource {
public:
    UdevEventSource(DeviceKind kind, UdevDeviceBackend::MonitorHooks hooks)
        : kind_(kind), hooks_(std::move(hooks)) {}

    int Open() override {
        if (hooks_.opening) {
            hooks_.opening();
        }
        monitor_.reset(udev_monitor_new_from_netlink(context_.get(), "udev"));
        if (!monitor_) {
            throw std::system_error(errno ? errno : EIO, std::generic_category(),
                                    "udev_monitor_new_from_netlink");
        }
        int r = udev_monitor_filter_add_match_subsystem_devtype(monitor_.get(), SubsystemOf(kind_),
                                                                nullptr);
        if (r >= 0) {
            r = udev_monitor_enable_receiving(monitor_.get());
        }
        if (r < 0) {
            throw std::system_error(-r, std::generic_category(), "udev monitor");
        }
        const int fd = udev_monitor_get_fd(monitor_.get());
        // Dispatch reads until nothing is left, so reads must not block.
        const int flags = fcntl(fd, F_GETFL);
        if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
            throw std::system_error(errno, std::generic_category(), "fcntl");
        }
        if (hooks_.opened) {
            hooks_.opened(fd);
        }
        return fd;
    }

    std::vector<std::pair<std::string, DeviceInfo>> Enumerate() override {
        return EnumerateKinds(context_.get(), {kind_});
    }

    void Dispatch(WatcherCore& core) override {
        while (UdevDevice device{udev_monitor_receive_device(monitor_.get()), &udev_device_unref}) {
            const char* syspath = udev_device_get_syspath(device.get());
            if (!syspath) {
                continue;
            }
            const bool removed = Text(udev_device_get_action(device.get())) == "remove";
            core.Apply(syspath, removed ? std::nullopt : RecordOf(device.get()));
        }
    }

private:
    const DeviceKind kind_;
    const UdevDeviceBackend::MonitorHooks hooks_;
    Udev context_ = NewUdev();
    UdevMonitor monitor_{nullptr, &udev_monitor_unref};
};

}  // namespace

std::vector<DeviceInfo> UdevDeviceBackend::Enumerate() {
    Udev context = NewUdev();
    std::vector<DeviceInfo> devices;
    for (auto& [key, device] :
         EnumerateKinds(context.get(), {DeviceKind::Hid, DeviceKind::Serial})) {
        devices.push_back(std::move(device));
    }
    return devices;
}

std::unique_ptr<DeviceWatcher> UdevDeviceBackend::CreateWatcher(DeviceFilter filter) {
    const DeviceKind kind = filter.kind;
    return std::make_unique<PollingWatcher>(std::move(filter), [kind, hooks = hooks_] {
        return std::make_unique<UdevEventSource>(kind, hooks);
    });
}

}  // namespace mossfeather::platform
