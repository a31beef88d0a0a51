#include "daemon/core/KeyboardConnectionSerialWindows.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Debug.h"

namespace mossfeather {

// What the reader thread shares with the connection; it outlives the connection when
// the reader is left to finish on its own.
struct KeyboardConnectionSerialWindows::Link {
    explicit Link(std::unique_ptr<platform::SerialPort> p) : port(std::move(p)) {}

    const std::shared_ptr<platform::SerialPort> port;
    std::mutex mutex;  // guards receiver; held while bytes are delivered
    Receiver* receiver = nullptr;
    std::atomic<bool> running{true};
    std::atomic<bool> reading{false};
    std::atomic<std::thread::id> reader{};  // set by the reader thread itself
    std::mutex writeMutex;
    std::size_t writesQueued = 0;  // writes handed to the executor and not yet ended
};

KeyboardConnectionSerialWindows::KeyboardConnectionSerialWindows(
    std::unique_ptr<platform::SerialPort> port, platform::Executor& executor)
    : link_(std::make_shared<Link>(std::move(port))), executor_(executor) {}

KeyboardConnectionSerialWindows::~KeyboardConnectionSerialWindows() {
    link_->running = false;
    link_->port->Close();
    if (!reader_.joinable()) {
        return;
    }
    if (OnReaderThread()) {
        // Destroyed from inside a delivery: the loop finds running false when the
        // receiver returns and ends, touching only the shared link.
        reader_.detach();
    } else {
        reader_.join();
    }
}

void KeyboardConnectionSerialWindows::StartReading() {
    if (reader_.joinable()) {
        return;
    }
    link_->reading = true;
    // Under the mutex: a delivery (which takes it) may destroy this connection and so
    // touch reader_ from the reader thread.
    std::lock_guard lock(link_->mutex);
    reader_ = std::thread([link = link_] { ReadLoop(link); });
}

bool KeyboardConnectionSerialWindows::IsReading() const {
    return link_->reading.load();
}

bool KeyboardConnectionSerialWindows::OnReaderThread() const {
    return link_->reader.load() == std::this_thread::get_id();
}

void KeyboardConnectionSerialWindows::ReadLoop(const std::shared_ptr<Link>& link) {
    link->reader = std::this_thread::get_id();
    std::vector<uint8_t> buffer(1024);
    while (link->running) {
        const auto result = link->port->Read(buffer.data(), buffer.size());
        if (!link->running) {
            break;
        }
        if (result.status == platform::SerialPort::ReadResult::Status::Closed) {
            break;
        }
        if (result.status == platform::SerialPort::ReadResult::Status::Failed) {
            link->running = false;
            platform::DebugOutput("Failed to read byte: " + result.error + "\n");
            break;
        }
        std::lock_guard lock(link->mutex);
        if (link->receiver) {
            try {
                link->receiver->OnBytes(buffer.data(), static_cast<uint32_t>(result.count));
            } catch (const std::exception& e) {
                platform::DebugPrintf("Unhandled exception while handling bytes: %s\n", e.what());
            }
        }
    }
    link->reading = false;
}

void KeyboardConnectionSerialWindows::Write(const uint8_t* data, uint32_t size,
                                            std::function<void(bool)> done) {
    Store(data, size, std::move(done), false);
}

bool KeyboardConnectionSerialWindows::WriteAtOnce(const uint8_t* data, uint32_t size,
                                                  std::function<void(bool)> done) {
    return Store(data, size, std::move(done), true);
}

bool KeyboardConnectionSerialWindows::Store(const uint8_t* data, uint32_t size,
                                            std::function<void(bool)> done, bool reportHere) {
    // With no write queued ahead, the bytes go out on this thread as far as the device takes
    // them without waiting; the rest (usually nothing) is written on a worker.
    std::size_t now = 0;
    {
        std::lock_guard lock(link_->writeMutex);
        if (link_->writesQueued == 0 && link_->running) {
            now = link_->port->WriteNow(data, size);
        }
        if (now < size) {
            ++link_->writesQueued;
        }
    }
    if (now == size && reportHere) {
        return true;
    }
    std::function<void()> task;
    if (now == size) {
        // Reported from a worker all the same: the caller may hold its own lock.
        task = [done] {
            if (done) {
                done(true);
            }
        };
    } else {
        task = [link = link_, bytes = std::vector<uint8_t>(data + now, data + size), now, done] {
            std::size_t stored = 0;
            const bool ok = link->port->WriteAll(bytes.data(), bytes.size(), &stored);
            {
                std::lock_guard lock(link->writeMutex);
                --link->writesQueued;
            }
            if (!ok && now + stored > 0) {
                // The keyboard holds part of a frame and would read what follows out of
                // step: the link is given up, so that the next one starts with a fresh
                // handshake.
                platform::DebugPrintf(
                    "Keyboard write cut after %zu of %zu bytes; closing the link\n", now + stored,
                    now + bytes.size());
                link->running = false;
                link->port->Close();
                std::lock_guard lock(link->mutex);
                if (link->receiver) {
                    link->receiver->OnLinkLost();
                }
            }
            if (done) {
                done(ok);
            }
        };
    }
    if (!executor_.Post(std::move(task))) {
        if (now < size) {
            std::lock_guard lock(link_->writeMutex);
            --link_->writesQueued;
        }
        // The executor refuses work only while the process shuts down. The caller may
        // hold its own lock, so the failure is reported from a thread of its own.
        platform::DebugOutput("Failed to schedule a keyboard write\n");
        std::thread([done = std::move(done), ok = now == size] {
            if (done) {
                done(ok);
            }
        }).detach();
    }
    return false;
}

void KeyboardConnectionSerialWindows::SetReceiver(Receiver* receiver) {
    if (OnReaderThread()) {
        link_->receiver = receiver;
        return;
    }
    std::lock_guard lock(link_->mutex);
    link_->receiver = receiver;
}

void KeyboardConnectionSerialWindows::ClearReceiver(Receiver* receiver) {
    if (OnReaderThread()) {
        if (link_->receiver == receiver) {
            link_->receiver = nullptr;
        }
        return;
    }
    std::lock_guard lock(link_->mutex);
    if (link_->receiver == receiver) {
        link_->receiver = nullptr;
    }
}

}  // namespace mossfeather
