/*
 * Plays the keyboard's end of a framed serial protocol on the master side of a pseudo-terminal. A
 * reader thread started by the constructor polls the master and a wake pipe and feeds bytes into a
 * FrameReader. For each decoded command it records it, notifies waiters and answers GetVersion,
 * GetConfig and SwitchLayer; on Reset it closes the master. Other threads change shared state
 * under mutex_ and write frames under writeMutex_. They call Wake so the reader re-checks its
 * pause, hang-up and stop flags. changed_ wakes waiters for new commands and for the hang-up.
 */
#include "tools/kbemu/Emulator.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "tools/kbemu/ConfigRecordBuilder.h"
#include "tools/kbemu/FrameCodec.h"

namespace kbemu {

namespace {

// How long the reader waits before looking again while no program has the slave open.
constexpr int kIdleRetryMs = 20;
// How long a write may stay blocked before it counts as failed.
constexpr int kWriteStallMs = 2000;
// Event type that the UnknownType fault puts on an answer.
constexpr uint8_t kUnknownEventType = 0xEE;

// Loops until every byte is out. EINTR retries. EAGAIN on the non-blocking master waits up to
// kWriteStallMs for room. A timeout, a zero write or any other error returns false, even if part
// of the data was already written.
bool WriteAll(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n > 0) {
            data += n;
            size -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno == EAGAIN) {
            pollfd out{fd, POLLOUT, 0};
            if (::poll(&out, 1, kWriteStallMs) > 0) {
                continue;
            }
        }
        return false;
    }
    return true;
}

}  // namespace

const char* CommandName(uint8_t code) {
    switch (code) {
        case kGetVersion:
            return "GetVersion";
        case kGetConfig:
            return "GetConfig";
        case kConnect:
            return "Connect";
        case kReset:
            return "Reset";
        case kSetLed:
            return "SetLed";
        case kSwitchLayer:
            return "SwitchLayer";
        case kHeartBeat:
            return "HeartBeat";
        default:
            return "Unknown";
    }
}

// pty_ is declared before slavePath_, so it exists when SlavePath is read here. The reader thread
// starts last, once every field it uses is set.
Emulator::Emulator(std::vector<uint8_t> configRecord, uint32_t version)
    : slavePath_(pty_.SlavePath()), version_(version) {
    SetConfigRecord(std::move(configRecord));
    // A non-blocking master keeps the reader's read and WriteAll from blocking. A non-blocking
    // pipe lets Wake never block and lets draining stop once the pipe is empty.
    const int flags = ::fcntl(pty_.MasterFd(), F_GETFL);
    int wake[2];
    if (flags < 0 || ::fcntl(pty_.MasterFd(), F_SETFL, flags | O_NONBLOCK) < 0 ||
        ::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        throw std::system_error(errno, std::generic_category(), "emulator set-up");
    }
    wakeRead_ = wake[0];
    wakeWrite_ = wake[1];
    reader_ = std::thread([this] { ReadLoop(); });
}

Emulator::Emulator(const nlohmann::json& layout, uint32_t version)
    : Emulator(BuildConfigRecord(layout), version) {}

// stop_ is set before Wake so the woken reader exits. The join comes before the pipe is closed
// because the reader polls that pipe.
Emulator::~Emulator() {
    stop_ = true;
    Wake();
    reader_.join();
    ::close(wakeRead_);
    ::close(wakeWrite_);
}

void Emulator::SetVersion(uint32_t version) {
    std::lock_guard lock(mutex_);
    version_ = version;
}

// Byte 1 of a record is its current layer, so a new record also resets the layer; for example, {x,
// 2, …} makes CurrentLayer 2. A record shorter than two bytes keeps the old layer.
void Emulator::SetConfigRecord(std::vector<uint8_t> record) {
    std::lock_guard lock(mutex_);
    if (record.size() >= 2) {
        currentLayer_ = record[1];
    }
    record_ = std::move(record);
}

uint8_t Emulator::CurrentLayer() const {
    std::lock_guard lock(mutex_);
    return currentLayer_;
}

void Emulator::SetAnswerFault(uint8_t code, AnswerFault fault) {
    std::lock_guard lock(mutex_);
    faults_[code] = fault;
}

void Emulator::SetWritePieces(size_t pieceSize, std::chrono::milliseconds gap) {
    std::lock_guard lock(mutex_);
    pieceSize_ = pieceSize;
    pieceGap_ = gap;
}

bool Emulator::SendKeyDown(uint8_t layer, uint8_t column, uint8_t row) {
    const uint8_t payload[] = {layer, column, row};
    return SendFrame(kKeyDownEvent, payload);
}

// The layer changes before the write, so it changes even if the send fails.
bool Emulator::SendLayerSwitched(uint8_t layer) {
    {
        std::lock_guard lock(mutex_);
        currentLayer_ = layer;
    }
    const uint8_t payload[] = {layer};
    return SendFrame(kLayerSwitchedEvent, payload);
}

bool Emulator::SendLayerCombo(std::span<const uint8_t> payload) {
    return SendFrame(kLayerComboEvent, payload);
}

bool Emulator::SendFrame(uint8_t type, std::span<const uint8_t> payload) {
    return Write(EncodeFrame(type, payload));
}

bool Emulator::SendFrameWithLength(uint8_t type, uint16_t declaredLength,
                                   std::span<const uint8_t> payload) {
    return Write(EncodeFrameWithLength(type, declaredLength, payload));
}

// One Write means that, with pieces set, piece boundaries can fall across frame boundaries.
bool Emulator::SendFrames(const std::vector<std::vector<uint8_t>>& frames) {
    std::vector<uint8_t> bytes;
    for (const auto& frame : frames) {
        bytes.insert(bytes.end(), frame.begin(), frame.end());
    }
    return Write(bytes);
}

bool Emulator::SendRaw(std::span<const uint8_t> bytes) {
    return Write(bytes);
}

// Wake makes a reader blocked in poll pick up paused_ and change what it polls for.
void Emulator::PauseReading() {
    {
        std::lock_guard lock(mutex_);
        paused_ = true;
    }
    Wake();
}

void Emulator::ResumeReading() {
    {
        std::lock_guard lock(mutex_);
        paused_ = false;
    }
    Wake();
}

// On the reader thread (for example, from a listener) it closes at once, because waiting for
// itself would never end. Otherwise it asks the reader and waits for hungUp_, which returns at
// once if the emulator already hung up.
void Emulator::HangUp() {
    if (std::this_thread::get_id() == reader_.get_id()) {
        CloseMaster();
        return;
    }
    std::unique_lock lock(mutex_);
    hangUpRequested_ = true;
    lock.unlock();
    Wake();
    lock.lock();
    changed_.wait(lock, [this] { return hungUp_; });
}

bool Emulator::DropLine() {
    // Holding writeMutex_ keeps other sends from landing between the newline and the end-of-file
    // byte, and keeps the master open meanwhile.
    std::lock_guard lock(writeMutex_);
    if (!pty_.IsOpen()) {
        return false;
    }
    // The line's settings belong to the pseudo-terminal, not to one opener: in canonical
    // mode an end-of-file character at the start of a line makes the opener's read return
    // nothing, as on a line that hung up.
    const int slave = ::open(slavePath_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (slave < 0) {
        return false;
    }
    termios tio{};
    bool ok = ::tcgetattr(slave, &tio) == 0;
    if (ok) {
        tio.c_lflag |= ICANON;
        // 4 is the byte written below, so the line discipline reads it as end-of-file.
        tio.c_cc[VEOF] = 4;
        ok = ::tcsetattr(slave, TCSANOW, &tio) == 0;
    }
    ::close(slave);
    // A newline first ends any line of bytes the opener has not read yet (it reads one more
    // byte), so the end-of-file character comes at the start of a line and nothing is left
    // behind for the port's next opener.
    const uint8_t ends[] = {'\n', 4};
    return ok && WriteAll(pty_.MasterFd(), ends, sizeof ends);
}

bool Emulator::IsHungUp() const {
    std::lock_guard lock(mutex_);
    return hungUp_;
}

void Emulator::SetCommandListener(std::function<void(const ReceivedCommand&)> listener) {
    std::lock_guard lock(mutex_);
    listener_ = std::move(listener);
}

std::vector<ReceivedCommand> Emulator::Commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
}

// Returns the predicate's result, so reaching the count counts as success even at the deadline.
bool Emulator::WaitForCommands(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return commands_.size() >= count; });
}

std::optional<ReceivedCommand> Emulator::WaitForCommand(uint8_t code,
                                                        std::chrono::milliseconds timeout,
                                                        size_t from) const {
    std::unique_lock lock(mutex_);
    std::optional<ReceivedCommand> found;
    // The predicate runs before the first wait, so a command already recorded is returned at once;
    // nullopt means none showed up in time.
    changed_.wait_for(lock, timeout, [&] {
        for (size_t i = from; i < commands_.size(); ++i) {
            if (commands_[i].code == code) {
                found = commands_[i];
                return true;
            }
        }
        return false;
    });
    return found;
}

size_t Emulator::ClosingsSeen() const {
    std::lock_guard lock(mutex_);
    return closings_;
}

bool Emulator::WaitForHangUp(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return hungUp_; });
}

void Emulator::ReadLoop() {
    const int master = pty_.MasterFd();
    FrameReader reader;
    const auto onFrame = [this](uint8_t type, std::vector<uint8_t> payload) {
        OnCommand(type, std::move(payload));
    };
    uint8_t buffer[4096];
    // IsHungUp catches CloseMaster calls made inside OnCommand (Reset, HangUp fault), before
    // `master` is polled again.
    while (!stop_ && !IsHungUp()) {
        bool paused = false;
        {
            std::lock_guard lock(mutex_);
            if (hangUpRequested_) {
                break;
            }
            paused = paused_;
        }
        // Paused, only the slave side's closing (a hang-up) is watched for.
        pollfd fds[2] = {{master, static_cast<short>(paused ? 0 : POLLIN), 0},
                         {wakeRead_, POLLIN, 0}};
        // poll waits with no timeout; only master events or a Wake end it.
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        // The pipe is drained fully, then the flags are re-read. Master events are
        // level-triggered, so they are still seen on the next round.
        if (fds[1].revents != 0) {
            while (::read(wakeRead_, buffer, sizeof buffer) > 0) {
            }
            continue;
        }
        // Even with no events asked for, poll reports POLLHUP. While the port stays closed it
        // keeps reporting it, so the 20 ms wait below counts a closing about every round instead
        // of spinning.
        if (paused) {
            if ((fds[0].revents & POLLHUP) != 0) {
                // The port was closed: what it sent is void, the next opening starts afresh.
                while (::read(master, buffer, sizeof buffer) > 0) {
                }
                reader = FrameReader{};
                CountClosing();
                pollfd wake{wakeRead_, POLLIN, 0};
                ::poll(&wake, 1, kIdleRetryMs);
            }
            continue;
        }
        bool idle = (fds[0].revents & POLLIN) == 0;
        if (!idle) {
            // A frame handled here may close the master; the loop condition sees that before the
            // next poll.
            const ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n > 0) {
                reader.Feed(buffer, static_cast<size_t>(n), onFrame);
                continue;
            }
            // EIO or end of file: no program holds the slave side open.
            idle = n == 0 || (errno != EAGAIN && errno != EINTR);
        }
        if (idle) {
            // No program holds the port: a frame it left unfinished is void.
            reader = FrameReader{};
            CountClosing();
            // Wait for the slave side to be opened again without spinning; stay wakeable.
            pollfd wake{wakeRead_, POLLIN, 0};
            ::poll(&wake, 1, kIdleRetryMs);
        }
    }
    // On stop_ the master is left open here. Otherwise closing it sets hungUp_, which releases
    // HangUp and WaitForHangUp callers.
    if (!stop_) {
        CloseMaster();
    }
}

void Emulator::CountClosing() {
    std::lock_guard lock(mutex_);
    ++closings_;
}

// The command is recorded and waiters are notified before any answer. The listener is copied under
// the lock and called outside it, so it may call Emulator methods that take mutex_.
void Emulator::OnCommand(uint8_t code, std::vector<uint8_t> payload) {
    std::function<void(const ReceivedCommand&)> listener;
    ReceivedCommand command{code, std::move(payload), std::chrono::steady_clock::now()};
    {
        std::lock_guard lock(mutex_);
        commands_.push_back(command);
        listener = listener_;
    }
    changed_.notify_all();
    if (listener) {
        listener(command);
    }

    if (code == kReset) {
        // The bootloader would take over here; the emulator just goes away.
        CloseMaster();
        return;
    }
    std::vector<uint8_t> answer;
    uint8_t eventType = 0;
    {
        std::lock_guard lock(mutex_);
        switch (code) {
            case kGetVersion:
                eventType = kVersionEvent;
                // Little-endian: version 0x01020304 goes out as 04 03 02 01.
                for (int i = 0; i < 4; ++i) {
                    answer.push_back(static_cast<uint8_t>(version_ >> (8 * i)));
                }
                break;
            case kGetConfig:
                eventType = kConfigEvent;
                answer = record_;
                if (answer.size() >= 2) {
                    // For example, record {a, 0, …} after SwitchLayer 2 is answered as {a, 2, …}.
                    answer[1] = currentLayer_;
                }
                break;
            case kSwitchLayer:
                // A SwitchLayer whose payload is not exactly one byte is recorded but neither
                // applied nor answered.
                if (command.payload.size() != 1) {
                    return;
                }
                eventType = kLayerSwitchedEvent;
                currentLayer_ = command.payload[0];
                answer = command.payload;
                break;
            default:
                return;  // Connect, SetLed, HeartBeat and unknown codes are only recorded
        }
    }
    // Sent after mutex_ is released, because Write takes mutex_ itself.
    Answer(code, eventType, std::move(answer));
}

void Emulator::Answer(uint8_t code, uint8_t eventType, std::vector<uint8_t> payload) {
    AnswerFault fault = AnswerFault::None;
    {
        std::lock_guard lock(mutex_);
        if (const auto it = faults_.find(code); it != faults_.end()) {
            fault = it->second;
        }
    }
    switch (fault) {
        case AnswerFault::None:
            break;
        case AnswerFault::Silence:
            return;
        case AnswerFault::WrongLength:
            // EncodeFrame counts the extra byte, so the length field agrees with the longer
            // payload.
            payload.push_back(0);
            break;
        case AnswerFault::UnknownType:
            eventType = kUnknownEventType;
            break;
        case AnswerFault::HangUp:
            CloseMaster();
            return;
    }
    SendFrame(eventType, payload);
}

// The piece settings are read under mutex_, which is released before writeMutex_ is taken.
// Sleeping between pieces holds writeMutex_, so another send cannot split the bytes. Example: 10
// bytes, pieceSize 4, gap 5 ms gives writes of 4, 4 and 2 bytes with two sleeps. Empty input
// writes nothing and returns true while the master is open.
bool Emulator::Write(std::span<const uint8_t> bytes) {
    size_t pieceSize;
    std::chrono::milliseconds gap;
    {
        std::lock_guard lock(mutex_);
        pieceSize = pieceSize_ == 0 ? bytes.size() : pieceSize_;
        gap = pieceGap_;
    }
    std::lock_guard lock(writeMutex_);
    if (!pty_.IsOpen()) {
        return false;
    }
    for (size_t offset = 0; offset < bytes.size(); offset += pieceSize) {
        if (offset > 0) {
            std::this_thread::sleep_for(gap);
        }
        const size_t size = std::min(pieceSize, bytes.size() - offset);
        if (!WriteAll(pty_.MasterFd(), bytes.data() + offset, size)) {
            return false;
        }
    }
    return true;
}

// Closing under writeMutex_ means no writer is part way through a write. hungUp_ is set afterwards
// and waiters are woken.
void Emulator::CloseMaster() {
    {
        std::lock_guard lock(writeMutex_);
        pty_.Close();
    }
    {
        std::lock_guard lock(mutex_);
        hungUp_ = true;
    }
    changed_.notify_all();
}

// The result is ignored: if the non-blocking pipe is full, a wake is already pending.
void Emulator::Wake() {
    const uint8_t byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeWrite_, &byte, 1);
}

}  // namespace kbemu
