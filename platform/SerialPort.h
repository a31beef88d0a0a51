#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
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

// Which device node a path reached: its device number, and the node itself with the time
// it was made, so a node made anew under a reused number (a pseudo-terminal's, a port
// unplugged and another plugged in) is told apart from the one that was there before.
struct DeviceNode {
    std::uint64_t rdev = 0;
    std::uint64_t fileSystem = 0;
    std::uint64_t inode = 0;
    std::int64_t changedNs = 0;

    bool operator==(const DeviceNode&) const = default;
};

// The node path names now; nullopt when there is none.
std::optional<DeviceNode> IdentifyDeviceNode(const std::string& path);

// Opens path exclusively as a raw 19200 baud 8N1 line without flow control, DTR on.
// Null when the device cannot be opened, is not a terminal, or another process holds it.
// A write fails once the device has taken no byte for writeStallLimit, so a keyboard that
// stops reading cannot hold a worker thread forever.
//
// With expected, a path that reaches another node is left untouched (null, and
// *otherNode true): nothing is configured or written there. node, when given, receives
// the node opened.
std::unique_ptr<SerialPort> OpenSerialPort(
    const std::string& path,
    std::chrono::milliseconds writeStallLimit = std::chrono::milliseconds(2000),
    const DeviceNode* expected = nullptr, DeviceNode* node = nullptr, bool* otherNode = nullptr);

}  // namespace mossfeather::platform
