#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace mossfeather::platform {

// An open serial device. Read and WriteAll may run on different threads at once; Close
// may be called from any thread and ends every wait in progress.
class SerialPort {
public:
    struct ReadResult {
        enum class Status {
            Data,    // count bytes were read
            Closed,  // Close was called
            Failed,  // the device can no longer be read (hang-up, end of file, error)
        };
        Status status = Status::Closed;
        std::size_t count = 0;
        std::string error;  // why, when Failed
    };

    virtual ~SerialPort() = default;
    // Waits until bytes arrive, then reads up to size of them.
    virtual ReadResult Read(std::uint8_t* buffer, std::size_t size) = 0;
    // Writes every byte, waiting for room as needed. False when not all were stored,
    // also when the device takes no byte for the port's write stall limit. stored, when
    // given, receives how many bytes the device took, so a caller can tell a write refused
    // whole from one cut short.
    virtual bool WriteAll(const std::uint8_t* data, std::size_t size,
                          std::size_t* stored = nullptr) = 0;
    // Writes what the device takes at once, without waiting; returns how many bytes it took
    // (0 also on an error, which a following WriteAll reports).
    virtual std::size_t WriteNow(const std::uint8_t* data, std::size_t size) = 0;
    // Wakes every wait and makes later reads and writes fail. The descriptors are
    // released with the object. Idempotent.
    virtual void Close() = 0;
};

// Opens path exclusively as a raw 19200 baud 8N1 line without flow control, DTR on.
// Null when the device cannot be opened, is not a terminal, or another process holds it.
// A write fails once the device has taken no byte for writeStallLimit, so a keyboard that
// stops reading cannot hold a worker thread forever.
std::unique_ptr<SerialPort> OpenSerialPort(
    const std::string& path,
    std::chrono::milliseconds writeStallLimit = std::chrono::milliseconds(2000));

}  // namespace mossfeather::platform
