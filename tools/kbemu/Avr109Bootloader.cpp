/*
 * Emulates a serial bootloader on a pseudo-terminal master. The constructor makes the master
 * non-blocking, creates an eventfd used as a stop signal, and starts Serve on its own thread.
 * Serve waits for bytes, accumulates them in input_, and parses complete commands under mutex_
 * through HandleCommand and HandleBlock. It then writes the whole batch's reply at once, and after
 * 'E' marks the object exited, wakes waiters and runs onExit. Stop signals the eventfd, which
 * every poll also watches, then joins. The accessors copy state under mutex_; hangUps_ is atomic
 * and input_ belongs to the serving thread.
 */
#include "tools/kbemu/Avr109Bootloader.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "tools/kbemu/PseudoTerminal.h"

namespace kbemu {

namespace {

constexpr char kSoftwareId[] = "AVRBOOT";  // seven characters, no terminator sent
constexpr char kVersion[] = "10";
constexpr std::uint8_t kDeviceCode = 0x44;  // the AVR910 code bootloaders report for this part
constexpr std::uint8_t kLowFuse = 0xFF;
constexpr std::uint8_t kHighFuse = 0xD8;  // 4 KiB boot section, reset into it
constexpr std::uint8_t kExtendedFuse = 0xCB;
constexpr std::uint8_t kLockBits = 0xEC;
constexpr char kDone = '\r';
constexpr char kUnknown = '?';
constexpr char kEscape = 0x1B;  // sync byte: ignored without an answer
// After a hang-up, the serving thread sleeps at most this long on the wake descriptor before
// polling the master again. This keeps it from spinning while no program holds the slave side, yet
// still reacts to Stop at once.
constexpr int kHangUpRetryMs = 10;

}  // namespace

// Each member the thread uses is ready before the body runs, and the thread starts last, so Serve
// never sees a half-built object.
Avr109Bootloader::Avr109Bootloader(PseudoTerminal& pty, std::function<void()> onExit)
    : master_(pty.MasterFd()),
      wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      onExit_(std::move(onExit)),
      flash_(kFlashSize, 0xFF),
      eeprom_(kEepromSize, 0xFF) {
    if (wake_ < 0) {
        throw std::system_error(errno, std::generic_category(), "eventfd");
    }
    const int flags = fcntl(master_, F_GETFL);
    if (flags < 0 || fcntl(master_, F_SETFL, flags | O_NONBLOCK) < 0) {
        // errno is saved before close, which may overwrite it. wake_ is closed by hand because a
        // throwing constructor never reaches the destructor.
        const int error = errno;
        ::close(wake_);
        throw std::system_error(error, std::generic_category(), "pseudo-terminal flags");
    }
    thread_ = std::thread([this] { Serve(); });
}

// Stop must come before closing wake_, because Stop writes to it and the serving thread polls it.
Avr109Bootloader::~Avr109Bootloader() {
    Stop();
    if (thread_.joinable()) {
        // Destroyed from onExit: the serving thread touches nothing of this object any more.
        thread_.detach();
    }
    ::close(wake_);
}

void Avr109Bootloader::Stop() {
    // The eventfd counter only grows, so once written the descriptor stays readable and every
    // later poll by the serving thread returns at once. A repeated Stop adds again harmlessly,
    // which is why the write's result is ignored.
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wake_, &one, sizeof one);
    // Joining from the serving thread itself, as when onExit calls Stop, would be a self-join, so
    // it is skipped there.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
        thread_.join();
    }
}

bool Avr109Bootloader::HasExited() const {
    std::lock_guard lock(mutex_);
    return exited_;
}

// exited_ is set under mutex_ in Serve before notify_all, so the predicate cannot miss the change.
bool Avr109Bootloader::WaitForExit(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return exitedChanged_.wait_for(lock, timeout, [this] { return exited_; });
}

// Returns a copy, so callers read the memory without holding the lock while the thread keeps
// serving.
std::vector<std::uint8_t> Avr109Bootloader::Flash() const {
    std::lock_guard lock(mutex_);
    return flash_;
}

std::vector<std::uint8_t> Avr109Bootloader::Eeprom() const {
    std::lock_guard lock(mutex_);
    return eeprom_;
}

std::string Avr109Bootloader::CommandLog() const {
    std::lock_guard lock(mutex_);
    return log_;
}

std::size_t Avr109Bootloader::UnknownCommands() const {
    std::lock_guard lock(mutex_);
    return unknown_;
}

// hangUps_ is atomic and updated outside mutex_, so no lock is taken here.
std::size_t Avr109Bootloader::HangUpsSeen() const {
    return hangUps_;
}

void Avr109Bootloader::SetCorruptReadBack(bool corrupt) {
    std::lock_guard lock(mutex_);
    corruptReadBack_ = corrupt;
}

void Avr109Bootloader::Serve() {
    while (WaitReadable()) {
        std::uint8_t buffer[512];
        const ssize_t got = ::read(master_, buffer, sizeof buffer);
        // Because the master is non-blocking, data reported by poll can be gone by the time of the
        // read and give EAGAIN. Both that and EINTR simply wait again.
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
            continue;
        }
        if (got <= 0) {
            // The slave side closed between poll and read: the next wait handles it.
            input_.clear();
            continue;
        }
        // Bytes accumulate across reads, so a command split over reads, such as 'A' followed later
        // by its two address bytes, is handled once complete.
        input_.insert(input_.end(), buffer, buffer + got);

        std::string reply;
        bool exit = false;
        std::size_t used = 0;
        {
            // The lock covers the whole parse, so accessors see memory changed by a batch all at
            // once. It is released before WriteAll so a slow reader never holds up Flash or
            // CommandLog.
            std::lock_guard lock(mutex_);
            // Parsing stops after 'E', so any bytes following it in the same read are never
            // handled.
            while (!exit && used < input_.size()) {
                const std::size_t taken = HandleCommand(used, reply, exit);
                if (taken == 0) {
                    break;
                }
                used += taken;
            }
        }
        // Only consumed bytes are removed; an incomplete command stays at the front for the next
        // read.
        input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(used));
        // The answer to 'E' is written here, before onExit runs.
        WriteAll(reply);
        if (exit) {
            std::function<void()> onExit;
            {
                std::lock_guard lock(mutex_);
                exited_ = true;
                // onExit is moved out under the lock so it can run only once. It is called after
                // the lock is released because it may destroy the object, mutex included.
                onExit = std::move(onExit_);
            }
            // Waiters are notified before onExit, after which this object may no longer exist.
            exitedChanged_.notify_all();
            if (onExit) {
                onExit();  // last statement: it may destroy this object
            }
            return;
        }
    }
}

// Waits until the master has bytes to read; false once Stop was called. While no program
// holds the slave side open the master reports a hang-up at once, so that case sleeps on
// the wake-up descriptor and looks again, and drops any half-received command.
bool Avr109Bootloader::WaitReadable() {
    for (;;) {
        pollfd fds[2] = {{master_, POLLIN, 0}, {wake_, POLLIN, 0}};
        // On EINTR the revents fields keep their initial 0, so neither check below fires and the
        // loop polls again.
        const int ready = ::poll(fds, 2, -1);
        if (ready < 0 && errno != EINTR) {
            return false;
        }
        // The stop signal is checked before data, so Stop ends serving even while input is
        // pending.
        if (fds[1].revents != 0) {
            return false;
        }
        if ((fds[0].revents & POLLIN) != 0) {
            return true;
        }
        if ((fds[0].revents & (POLLHUP | POLLERR)) != 0) {
            input_.clear();
            ++hangUps_;
            pollfd wake = {wake_, POLLIN, 0};
            // With no slave side open, each round counts one hang-up and sleeps about 10 ms, so
            // about one second without a reader adds roughly a hundred to HangUpsSeen.
            if (::poll(&wake, 1, kHangUpRetryMs) > 0) {
                return false;
            }
        }
    }
}

bool Avr109Bootloader::WaitWritable() {
    pollfd fds[2] = {{master_, POLLOUT, 0}, {wake_, POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    // Returns true only when the master is writable and Stop has not been signalled; a stop makes
    // WriteAll drop the rest of the reply.
    return fds[1].revents == 0 && (fds[0].revents & POLLOUT) != 0;
}

// A reply for a reader that went away is dropped, as the serial line would lose it.
bool Avr109Bootloader::WriteAll(const std::string& bytes) {
    // A non-blocking write may take only part of the reply; the rest is sent after WaitWritable.
    // Any other error gives up and drops what remains.
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t put = ::write(master_, bytes.data() + sent, bytes.size() - sent);
        if (put > 0) {
            sent += static_cast<std::size_t>(put);
        } else if (put < 0 && errno == EINTR) {
            continue;
        } else if (put < 0 && errno == EAGAIN) {
            if (!WaitWritable()) {
                return false;
            }
        } else {
            return false;
        }
    }
    return true;
}

// p points at the first unparsed byte. need tests whether the command's operand bytes have all
// arrived, and done logs the command byte and returns how many bytes were used.
std::size_t Avr109Bootloader::HandleCommand(std::size_t at, std::string& reply, bool& exit) {
    const std::uint8_t* p = input_.data() + at;
    const std::size_t available = input_.size() - at;
    const auto need = [&](std::size_t length) { return available >= length; };
    const auto done = [&](std::size_t length) {
        log_ += static_cast<char>(p[0]);
        return length;
    };

    switch (p[0]) {
        case kEscape:
            // The sync byte is logged and consumed but adds nothing to the reply.
            return done(1);
        case 'S':
            reply += kSoftwareId;
            return done(1);
        case 'V':
        case 'v':
            reply += kVersion;
            return done(1);
        case 'p':
            reply += 'S';  // serial programmer
            return done(1);
        case 'a':
            reply += 'Y';  // address auto-increment
            return done(1);
        case 'b':
            reply += 'Y';
            // The page size goes out high byte first, so 128 is sent as 0x00 then 0x80.
            reply += static_cast<char>(kPageSize >> 8);
            reply += static_cast<char>(kPageSize & 0xFF);
            return done(1);
        case 't':
            reply += static_cast<char>(kDeviceCode);
            // A zero byte ends the list of supported device codes.
            reply += '\0';
            return done(1);
        case 's':
            // The signature is sent from the last array element to the first.
            reply += static_cast<char>(kSignature[2]);
            reply += static_cast<char>(kSignature[1]);
            reply += static_cast<char>(kSignature[0]);
            return done(1);
        case 'F':
            reply += static_cast<char>(kLowFuse);
            return done(1);
        case 'N':
            reply += static_cast<char>(kHighFuse);
            return done(1);
        case 'Q':
            reply += static_cast<char>(kExtendedFuse);
            return done(1);
        case 'r':
            reply += static_cast<char>(kLockBits);
            return done(1);
        case 'P':
        case 'L':
            reply += kDone;
            return done(1);
        case 'e':
            // Only flash is erased; EEPROM keeps its contents.
            flash_.assign(kFlashSize, 0xFF);
            reply += kDone;
            return done(1);
        case 'T':  // select device
        case 'x':  // LED on
        case 'y':  // LED off
        case 'l':  // write lock bits: the emulated chip keeps its own
            // Each of these has one operand byte, which is consumed and ignored.
            if (!need(2)) {
                return 0;
            }
            reply += kDone;
            return done(2);
        case 'A':
            if (!need(3)) {
                return 0;
            }
            // The two operand bytes form a big-endian word address. For example, 0x01 0x20 gives
            // 0x0120, which is flash byte 0x240 or EEPROM byte 0x120.
            address_ = static_cast<std::uint32_t>(p[1]) << 8 | p[2];
            reply += kDone;
            return done(3);
        case 'H':
            if (!need(4)) {
                return 0;
            }
            address_ = static_cast<std::uint32_t>(p[1]) << 16 |
                       static_cast<std::uint32_t>(p[2]) << 8 | p[3];
            reply += kDone;
            return done(4);
        case 'c':  // low byte of the next flash word
            if (!need(2)) {
                return 0;
            }
            lowByte_ = p[1];
            reply += kDone;
            return done(2);
        case 'C': {  // high byte: writes the word and moves to the next one
            if (!need(2)) {
                return 0;
            }
            // Word address times two gives the byte offset. A word beyond flash is dropped, but
            // the address still advances.
            const std::size_t byte = std::size_t{address_} * 2;
            if (byte + 1 < kFlashSize) {
                flash_[byte] = lowByte_;
                flash_[byte + 1] = p[1];
            }
            ++address_;
            reply += kDone;
            return done(2);
        }
        case 'm':  // page write: words land in flash as they arrive
            reply += kDone;
            return done(1);
        case 'R': {
            const std::size_t byte = std::size_t{address_} * 2;
            const bool inside = byte + 1 < kFlashSize;
            // A word is read back high byte first, then low; outside flash both bytes read as
            // 0xFF.
            reply += static_cast<char>(inside ? flash_[byte + 1] : 0xFF);
            reply += static_cast<char>(inside ? flash_[byte] : 0xFF);
            ++address_;
            return done(1);
        }
        case 'D':
            if (!need(2)) {
                return 0;
            }
            // EEPROM is byte-addressed, so the same address_ counts bytes here.
            if (address_ < kEepromSize) {
                eeprom_[address_] = p[1];
            }
            ++address_;
            reply += kDone;
            return done(2);
        case 'd':
            reply += static_cast<char>(address_ < kEepromSize ? eeprom_[address_] : 0xFF);
            ++address_;
            return done(1);
        case 'B':
        case 'g':
            // Block commands do their own parsing and logging.
            return HandleBlock(at, reply);
        case 'E':
            exit = true;
            reply += kDone;
            return done(1);
        default:
            // An unknown byte is consumed alone, answered with '?' and counted in UnknownCommands.
            ++unknown_;
            reply += kUnknown;
            return done(1);
    }
}

// 'B' size-high size-low type data... writes a block, 'g' size-high size-low type reads
// one; type 'F' is flash (address in words), 'E' EEPROM (address in bytes). Bytes outside
// a memory are dropped on write and read as 0xFF.
std::size_t Avr109Bootloader::HandleBlock(std::size_t at, std::string& reply) {
    const std::uint8_t* p = input_.data() + at;
    const std::size_t available = input_.size() - at;
    // The command byte, two size bytes and the memory type must all be present first.
    if (available < 4) {
        return 0;
    }
    const bool write = p[0] == 'B';
    // The size is big-endian and counts bytes, so 0x01 0x00 means 256.
    const std::size_t size = std::size_t{p[1]} << 8 | p[2];
    const bool isFlash = p[3] == 'F';
    // An unknown memory type consumes only the four header bytes.
    if (!isFlash && p[3] != 'E') {
        log_ += static_cast<char>(p[0]);
        ++unknown_;
        reply += kUnknown;
        return 4;
    }
    // A write waits until all its data bytes have arrived; a read needs none.
    if (write && available < 4 + size) {
        return 0;
    }

    std::vector<std::uint8_t>& memory = isFlash ? flash_ : eeprom_;
    // Flash blocks start at the word address times two; EEPROM blocks start at address_ directly.
    const std::size_t start = isFlash ? std::size_t{address_} * 2 : address_;
    for (std::size_t i = 0; i < size; ++i) {
        const std::size_t byte = start + i;
        const bool inside = byte < memory.size();
        if (write) {
            if (inside) {
                memory[byte] = p[4 + i];
            }
        } else {
            std::uint8_t value = inside ? memory[byte] : 0xFF;
            // In fault mode only the first byte of each flash read is altered, so 0xFF reads back
            // as 0xFE.
            if (i == 0 && isFlash && corruptReadBack_) {
                value ^= 0x01;
            }
            reply += static_cast<char>(value);
        }
    }
    // Flash advances in words, rounded up, so a 129-byte block moves 65 words. EEPROM advances in
    // bytes.
    address_ += static_cast<std::uint32_t>(isFlash ? (size + 1) / 2 : size);
    if (write) {
        // Only writes are acknowledged with '\r'; a read's reply is just the data bytes.
        reply += kDone;
    }
    log_ += static_cast<char>(p[0]);
    return write ? 4 + size : 4;
}

}  // namespace kbemu
