/*
 * Wraps a nonblocking terminal descriptor together with an eventfd that serves only as a wake-up
 * signal. Read and WriteAll wait in poll on both descriptors, so Close, by making the eventfd
 * readable, ends any wait on any thread. OpenSerialPort checks which node the path reaches, opens
 * it, checks the opened node again, then takes an exclusive lock, configures the line, raises DTR,
 * flushes and creates the eventfd. Every failure closes what was already opened. Once the port is
 * built it owns both descriptors and closes them in its destructor.
 */
#include "platform/SerialPort.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace mossfeather::platform {

namespace {

class PosixSerialPort final : public SerialPort {
public:
    // Takes ownership of fd and wake; both are closed only by the destructor, never by Close.
    PosixSerialPort(int fd, int wake, std::chrono::milliseconds writeStallLimit)
        : fd_(fd), wake_(wake), writeStallLimit_(writeStallLimit) {}
    ~PosixSerialPort() override {
        ::close(fd_);
        ::close(wake_);
    }
    PosixSerialPort(const PosixSerialPort&) = delete;
    PosixSerialPort& operator=(const PosixSerialPort&) = delete;

    // closed_ is checked before each poll, so a Close that already happened returns at once
    // instead of waiting. The poll itself has no timeout.
    ReadResult Read(std::uint8_t* buffer, std::size_t size) override {
        using Status = ReadResult::Status;
        for (;;) {
            if (closed_.load()) {
                return {Status::Closed};
            }
            pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return {Status::Failed, 0, std::strerror(errno)};
            }
            // The wake descriptor is checked before data, so a Close takes priority even when
            // bytes are waiting.
            if (fds[1].revents != 0 || closed_.load()) {
                return {Status::Closed};
            }
            const short events = fds[0].revents;
            if (events == 0) {
                continue;
            }
            // Bytes still buffered are read before a hang-up is reported.
            const ssize_t n = ::read(fd_, buffer, size);
            if (n > 0) {
                return {Status::Data, static_cast<std::size_t>(n)};
            }
            if (n == 0) {
                return {Status::Failed, 0, "end of file"};
            }
            // The descriptor is nonblocking, so EAGAIN can follow a readiness report. A hang-up
            // flagged by poll is reported only once no data remains; otherwise poll waits again.
            if (errno == EINTR || errno == EAGAIN) {
                if (events & (POLLHUP | POLLERR | POLLNVAL)) {
                    return {Status::Failed, 0, "hang-up"};
                }
                continue;
            }
            return {Status::Failed, 0, std::strerror(errno)};
        }
    }

    // Stops at the first EAGAIN, error or zero-byte write, and returns the count written up to
    // that point.
    std::size_t WriteNow(const std::uint8_t* data, std::size_t size) override {
        std::size_t done = 0;
        while (done < size && !closed_.load()) {
            const ssize_t n = ::write(fd_, data + done, size - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                break;  // no room now, or an error
            }
        }
        return done;
    }

    bool WriteAll(const std::uint8_t* data, std::size_t size,
                  std::size_t* stored = nullptr) override {
        std::size_t done = 0;
        // Its destructor copies done into *stored on every return path, including the early false
        // returns.
        struct Report {
            std::size_t& done;
            std::size_t* stored;
            ~Report() {
                if (stored) {
                    *stored = done;
                }
            }
        } report{done, stored};
        while (done < size) {
            if (closed_.load()) {
                return false;
            }
            const ssize_t n = ::write(fd_, data + done, size - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0 && errno != EAGAIN) {
                return false;
            }
            // Waiting is reached only when write took nothing (EAGAIN or 0). The limit applies to
            // each wait separately, so a slow device that keeps taking bytes is never cut off,
            // while one that takes nothing for 2000 ms (the default) fails.
            pollfd fds[2] = {{fd_, POLLOUT, 0}, {wake_, POLLIN, 0}};
            const int ready = ::poll(fds, 2, static_cast<int>(writeStallLimit_.count()));
            // An interrupted poll loops back and retries the write.
            if (ready == 0 || (ready < 0 && errno != EINTR)) {
                return false;  // stalled past the limit, or the wait failed
            }
            if (fds[1].revents != 0 || (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL))) {
                return false;
            }
        }
        return true;
    }

    void Close() override {
        // exchange lets only the first call write. Nothing ever reads the eventfd, so it stays
        // readable and wakes every later poll as well.
        if (!closed_.exchange(true)) {
            const std::uint64_t one = 1;
            // The counter only ever grows to 1, so this cannot block or fail.
            [[maybe_unused]] const ssize_t written = ::write(wake_, &one, sizeof one);
        }
    }

private:
    const int fd_;
    const int wake_;
    const std::chrono::milliseconds writeStallLimit_;
    std::atomic<bool> closed_{false};
};

// Sets raw 8 data bits, no parity, one stop bit, no hardware or software flow control, and 19200
// baud both ways. CLOCAL ignores the modem status lines. tcgetattr fails on a file that is not a
// terminal, which is how such files are refused.
bool ConfigureLine(int fd) {
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) {
        return false;
    }
    ::cfmakeraw(&tio);
    tio.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_iflag &= ~(IXON | IXOFF | IXANY);
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    if (::cfsetispeed(&tio, B19200) != 0 || ::cfsetospeed(&tio, B19200) != 0) {
        return false;
    }
    return ::tcsetattr(fd, TCSANOW, &tio) == 0;
}

// changedNs folds the status-change time into nanoseconds: 5 s and 250 ns give 5000000250.
DeviceNode NodeOf(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_rdev), static_cast<std::uint64_t>(st.st_dev),
            static_cast<std::uint64_t>(st.st_ino),
            static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

}  // namespace

std::optional<DeviceNode> IdentifyDeviceNode(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return std::nullopt;
    }
    return NodeOf(st);
}

std::unique_ptr<SerialPort> OpenSerialPort(const std::string& path,
                                           std::chrono::milliseconds writeStallLimit,
                                           const DeviceNode* expected, DeviceNode* node,
                                           bool* otherNode) {
    // Cleared first, so *otherNode is meaningful on every return.
    if (otherNode) {
        *otherNode = false;
    }
    if (expected) {
        // Another device's node is not even opened: opening a terminal can disturb it.
        const auto now = IdentifyDeviceNode(path);
        if (!now) {
            return nullptr;
        }
        if (*now != *expected) {
            if (otherNode) {
                *otherNode = true;
            }
            return nullptr;
        }
    }
    // O_NONBLOCK keeps open from blocking and makes writes return EAGAIN, which WriteAll then
    // waits on. O_NOCTTY keeps the device from becoming the controlling terminal.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return nullptr;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return nullptr;
    }
    // The path may have been pointed elsewhere between the look and the opening.
    if (expected && NodeOf(st) != *expected) {
        ::close(fd);
        if (otherNode) {
            *otherNode = true;
        }
        return nullptr;
    }
    if (node) {
        *node = NodeOf(st);
    }
    // LOCK_NB makes the lock fail at once when another open description already holds it.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !ConfigureLine(fd)) {
        ::close(fd);
        return nullptr;
    }
    // Devices without modem lines (pseudo-terminals) refuse this; they need no DTR.
    const int dtr = TIOCM_DTR;
    ::ioctl(fd, TIOCMBIS, &dtr);
    ::tcflush(fd, TCIOFLUSH);
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<PosixSerialPort>(fd, wake, writeStallLimit);
}

}  // namespace mossfeather::platform
