#include "daemon/core/KeyboardConnectionSerialWindows.h"

#include <atomic>
#include <deque>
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

    // A frame, or its rest, waiting for the writer task.
    struct Pending {
        std::vector<uint8_t> bytes;
        std::size_t before = 0;  // bytes of the frame that went out at once
        std::function<void(bool)> done;
    };

    // The line is dead (hung up, a write refused or cut short): nothing more is read or
    // written, and the receiver hears of it once. Not when the connection closes it.
    void Lose(LinkLoss how) {
        running = false;
        port->Close();
        if (closing || lost.exchange(true)) {
            return;
        }
        std::lock_guard lock(mutex);
        if (receiver) {
            receiver->OnLinkLost(how);
        }
    }

    const std::shared_ptr<platform::SerialPort> port;
    std::mutex mutex;  // guards receiver; held while bytes are delivered
    Receiver* receiver = nullptr;
    std::atomic<bool> running{true};
    std::atomic<bool> reading{false};
    std::atomic<bool> closing{false};  // the connection is being destroyed
    std::atomic<bool> lost{false};
    std::atomic<std::thread::id> reader{};  // set by the reader thread itself
    std::mutex writeMutex;
    // Frames not yet written whole, oldest first; one writer task at a time works through
    // them, so no frame's bytes go out ahead of an earlier one's rest.
    std::deque<Pending> writes;
};

KeyboardConnectionSerialWindows::KeyboardConnectionSerialWindows(
    std::unique_ptr<platform::SerialPort> port, platform::Executor& executor)
    : link_(std::make_shared<Link>(std::move(port))), executor_(executor) {}

KeyboardConnectionSerialWindows::~KeyboardConnectionSerialWindows() {
    link_->closing = true;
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
            // A line that hung up (the device went, or its other side closed) stays dead.
            platform::DebugOutput("Failed to read byte: " + result.error + "\n");
            link->Lose(LinkLoss::HungUp);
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
    // them without waiting; the rest (usually nothing) waits behind the frames queued before
    // it and is written by the writer task.
    std::size_t now = 0;
    bool startWriter = false;
    {
        std::lock_guard lock(link_->writeMutex);
        if (link_->writes.empty() && link_->running) {
            now = link_->port->WriteNow(data, size);
        }
        if (now < size) {
            link_->writes.push_back({std::vector<uint8_t>(data + now, data + size), now, done});
            startWriter = link_->writes.size() == 1;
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
    } else if (startWriter) {
        task = [link = link_] { WriteQueued(link); };
    } else {
        return false;  // the writer task at work takes it in turn
    }
    if (!executor_.Post(std::move(task))) {
        // The executor refuses work only while the process shuts down. The caller may
        // hold its own lock, so the failure is reported from a thread of its own.
        platform::DebugOutput("Failed to schedule a keyboard write\n");
        std::vector<std::function<void(bool)>> failed;
        if (now < size) {
            std::lock_guard lock(link_->writeMutex);
            for (auto& pending : link_->writes) {
                failed.push_back(std::move(pending.done));
            }
            link_->writes.clear();
        } else {
            failed.push_back(std::move(done));
        }
        std::thread([failed = std::move(failed), ok = now == size] {
            for (const auto& report : failed) {
                if (report) {
                    report(ok);
                }
            }
        }).detach();
    }
    return false;
}

void KeyboardConnectionSerialWindows::WriteQueued(const std::shared_ptr<Link>& link) {
    for (;;) {
        Link::Pending* pending = nullptr;
        {
            std::lock_guard lock(link->writeMutex);
            if (link->writes.empty()) {
                return;
            }
            // Stays queued while it is written, so later frames wait behind it.
            pending = &link->writes.front();
        }
        std::size_t stored = 0;
        const bool ok = link->port->WriteAll(pending->bytes.data(), pending->bytes.size(), &stored);
        const std::size_t before = pending->before;
        const std::size_t total = before + pending->bytes.size();
        std::function<void(bool)> done;
        bool more = false;
        {
            std::lock_guard lock(link->writeMutex);
            done = std::move(link->writes.front().done);
            link->writes.pop_front();
            more = !link->writes.empty();
        }
        if (!ok && !link->lost && !link->closing) {
            // A keyboard that takes no byte for the stall limit, or a line that fails, is
            // dead; one left holding part of a frame would read what follows out of step.
            // Either way the link is given up, so that the next one starts with a fresh
            // handshake.
            if (before + stored > 0) {
                platform::DebugPrintf(
                    "Keyboard write cut after %zu of %zu bytes; closing the link\n",
                    before + stored, total);
            } else {
                platform::DebugPrintf("Keyboard write of %zu bytes failed; closing the link\n",
                                      total);
            }
        }
        if (!ok) {
            link->Lose(LinkLoss::WriteFailed);
        }
        if (done) {
            done(ok);
        }
        if (!more) {
            // A frame queued after the pop found the queue empty and started a task of its own.
            return;
        }
    }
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
