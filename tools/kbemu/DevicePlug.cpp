/*
 * Makes an emulated keyboard appear in, and disappear from, a device directory by announcing and
 * withdrawing platform device entries. The keyboard is two entries that share vendor, product and
 * USB-device fields: a serial port and a HID keyboard interface. The bootloader is one serial
 * entry with its own USB-device id and the bootloader product id. The destructor withdraws all
 * three ids, whether or not they were plugged.
 */
#include "tools/kbemu/DevicePlug.h"

#include <utility>

#include "platform/DeviceDirectory.h"

namespace kbemu {

using mossfeather::platform::DeviceInfo;
using mossfeather::platform::DeviceKind;

namespace {

// Name and id are both set to `id`. The name is copied before the id is moved out, so this order
// must stay.
DeviceInfo SerialPort(std::string id, const std::string& path, std::uint16_t vendorId,
                      std::uint16_t productId, std::string usbDevice) {
    DeviceInfo serial;
    serial.kind = DeviceKind::Serial;
    serial.name = id;
    serial.id = std::move(id);
    serial.path = path;
    serial.vendorId = vendorId;
    serial.productId = productId;
    serial.usbDevice = std::move(usbDevice);
    return serial;
}

}  // namespace

DevicePlug::DevicePlug(std::filesystem::path directory, Device device)
    : directory_(std::move(directory)), device_(std::move(device)) {}

DevicePlug::~DevicePlug() {
    UnplugKeyboard();
    UnplugBootloader();
}

void DevicePlug::PlugKeyboard(const std::string& serialPath) {
    // Files of an earlier run that could not unplug (killed) go first, so watchers see the
    // device leave and come back on its new port.
    UnplugKeyboard();
    // usbDevice is the keyboard's id, which ties this port and the HID entry below to one USB
    // device.
    const DeviceInfo serial = SerialPort(device_.id + "-tty", serialPath, device_.vendorId,
                                         device_.productId, device_.id);
    mossfeather::platform::AnnounceDevice(directory_, serial);

    // Starting from the serial entry keeps its vendor, product and usbDevice fields. The path is
    // cleared because the HID entry has no serial path.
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
    const std::string id = device_.id + "-bootloader";
    mossfeather::platform::AnnounceDevice(
        directory_, SerialPort(id, serialPath, device_.vendorId, kBootloaderProductId, id));
}

void DevicePlug::UnplugBootloader() {
    mossfeather::platform::WithdrawDevice(directory_, device_.id + "-bootloader");
}

}  // namespace kbemu
