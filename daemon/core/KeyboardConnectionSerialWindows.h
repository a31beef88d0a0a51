#pragma once

#include <memory>
#include <thread>

#include "daemon/core/KeyboardConnection.h"
#include "platform/Executor.h"
#include "platform/SerialPort.h"
#include "platform/ThreadPool.h"

namespace mossfeather {

// The keyboard link over a serial port: a reader thread delivers inbound bytes to the
// receiver. A write goes out on the caller's thread when none is queued and the device
// takes it at once, else on the executor's workers; its completion is reported on a
// worker (WriteAtOnce: by its result when the frame went out at once).
class KeyboardConnectionSerialWindows final : public KeyboardConnection {
public:
    explicit KeyboardConnectionSerialWindows(
        std::unique_ptr<platform::SerialPort> port,
        platform::Executor& executor = platform::ThreadPool::Default());
    // Stops and wakes the reader, then joins it (or lets it finish alone when called on
    // it); closes the port once the last write using it has finished.
    ~KeyboardConnectionSerialWindows() override;
    KeyboardConnectionSerialWindows(const KeyboardConnectionSerialWindows&) = delete;
    KeyboardConnectionSerialWindows& operator=(const KeyboardConnectionSerialWindows&) = delete;

    // Starts the reader thread; called once.
    void StartReading();
    // False once the reader has ended (hang-up, read error) or was never started.
    bool IsReading() const;

    void Write(const uint8_t* data, uint32_t size, std::function<void(bool)> done) override;
    bool WriteAtOnce(const uint8_t* data, uint32_t size, std::function<void(bool)> done) override;
    void SetReceiver(Receiver* receiver) override;
    void ClearReceiver(Receiver* receiver) override;

private:
    struct Link;
    static void ReadLoop(const std::shared_ptr<Link>& link);
    // Writes the queued frames in order until none is left; one such task at a time.
    static void WriteQueued(const std::shared_ptr<Link>& link);
    // Write and WriteAtOnce; with reportHere a frame stored at once is not reported to done.
    bool Store(const uint8_t* data, uint32_t size, std::function<void(bool)> done, bool reportHere);
    // True on the reader thread, which holds the link's mutex whenever it calls out.
    bool OnReaderThread() const;

    std::shared_ptr<Link> link_;
    platform::Executor& executor_;
    std::thread reader_;
};

}  // namespace mossfeather
