#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace kbemu {

// One frame of the serial protocol: type, 16-bit little-endian length, payload.
std::vector<uint8_t> EncodeFrame(uint8_t type, std::span<const uint8_t> payload);

// A frame whose length field says `declaredLength` whatever the payload holds.
std::vector<uint8_t> EncodeFrameWithLength(uint8_t type, uint16_t declaredLength,
                                           std::span<const uint8_t> payload);

// Reassembles frames from a byte stream that may split or join them anywhere.
class FrameReader {
public:
    using FrameHandler = std::function<void(uint8_t type, std::vector<uint8_t> payload)>;

    // Calls `onFrame` for every frame completed by these bytes, in order.
    void Feed(const uint8_t* data, size_t size, const FrameHandler& onFrame);

private:
    size_t count_ = 0;  // header bytes read (0..3), then 3 + payload bytes
    uint8_t type_ = 0;
    uint16_t length_ = 0;
    std::vector<uint8_t> payload_;
};

}  // namespace kbemu
