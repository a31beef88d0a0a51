#include "tools/kbemu/DevicePlug.h"

#include <utility>

#include "platform/DeviceDirectory.h"

namespace kbemu {

using mossfeather::platform::DeviceInfo;
using mossfeather::platform::DeviceKind;

DevicePlug::DevicePlug(std::filesystem::path directory, Device device)
    : directory_(std::move(directory)), device_(std::move(device)) {}

DevicePlug::~DevicePlug() {
    UnplugKeyboard();
    UnplugBootloader();
}

void DevicePlug::PlugKeyboard(const std::string& serialPath) {
    DeviceInfo serial;
    serial.kind = DeviceKind::Serial;
    serial.id = device_.id + "-tty";
    serial.name = serial.id;
    serial.path = serialPath;
    serial.vendorId = device_.vendorId;
    serial.productId = device_.productId;
    serial.usbDevice = device_.id;
    mossfeather::platform::AnnounceDevice(directory_, serial);

    DeviceInfo hid = serial;
    hid.kind = DeviceKind::Hid;
    hid.id = device_.id;
    hid.name = device_.name;
    hid.path.clear();
    hid.keyboard = true;
    mossfeather::platform::AnnounceDevice(directory_, hid);
}

void DevicePlug::UnplugKeyboard() {
    mossfeather::platform::WithdrawDevice(directory_, device_.id);
    mossfeather::platform::WithdrawDevice(directory_, device_.id + "-tty");
}

void DevicePlug::PlugBootloader(const std::string& serialPath) {
    DeviceInfo serial;
    serial.kind = DeviceKind::Serial;
    serial.id = device_.id + "-bootloader";
    serial.name = serial.id;
    serial.path = serialPath;
    serial.vendorId = device_.vendorId;
    serial.productId = kBootloaderProductId;
    serial.usbDevice = serial.id;
    mossfeather::platform::AnnounceDevice(directory_, serial);
}

void DevicePlug::UnplugBootloader() {
    mossfeather::platform::WithdrawDevice(directory_, device_.id + "-bootloader");
}

}  // namespace kbemu
