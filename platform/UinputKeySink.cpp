#include <fcntl.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/SystemInput.h"

namespace mossfeather::platform {

namespace {

bool WriteEvent(int fd, std::uint16_t type, std::uint16_t code, std::int32_t value) {
    input_event event{};
    event.type = type;
    event.code = code;
    event.value = value;
    ssize_t written;
    do {
        written = ::write(fd, &event, sizeof event);
    } while (written < 0 && errno == EINTR);
    return written == static_cast<ssize_t>(sizeof event);
}

}  // namespace

bool UinputKeySink::Open(std::string& error) {
    Close();
    const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = path_ + ": " + std::strerror(errno);
        return false;
    }
    bool ok = ::ioctl(fd, UI_SET_EVBIT, EV_KEY) == 0 && ::ioctl(fd, UI_SET_EVBIT, EV_SYN) == 0;
    // Every key of a full keyboard, media keys included (codes below the button range).
    for (int code = KEY_ESC; ok && code < BTN_MISC; ++code) {
        ok = ::ioctl(fd, UI_SET_KEYBIT, code) == 0;
    }
    uinput_setup setup{};
    setup.id.bustype = BUS_VIRTUAL;
    setup.id.vendor = 0x1209;
    setup.id.product = 0x0001;
    setup.id.version = 1;
    std::strncpy(setup.name, "Mossfeather virtual keyboard", UINPUT_MAX_NAME_SIZE - 1);
    ok = ok && ::ioctl(fd, UI_DEV_SETUP, &setup) == 0 && ::ioctl(fd, UI_DEV_CREATE) == 0;
    if (!ok) {
        error = path_ + ": the virtual keyboard cannot be made: " + std::strerror(errno);
        ::close(fd);
        return false;
    }
    fd_ = fd;
    return true;
}

bool UinputKeySink::Key(std::uint16_t keyCode, bool down) {
    return fd_ >= 0 && WriteEvent(fd_, EV_KEY, keyCode, down ? 1 : 0) &&
           WriteEvent(fd_, EV_SYN, SYN_REPORT, 0);
}

void UinputKeySink::Close() {
    if (fd_ >= 0) {
        ::ioctl(fd_, UI_DEV_DESTROY);
        ::close(fd_);
        fd_ = -1;
    }
}

std::optional<std::string> UinputKeySink::SysName() const {
    char name[64] = {};
    if (fd_ < 0 || ::ioctl(fd_, UI_GET_SYSNAME(sizeof name - 1), name) < 0) {
        return std::nullopt;
    }
    return std::string(name);
}

}  // namespace mossfeather::platform
