/*
 * Encodes and decodes frames made of a type byte, a little-endian 16-bit length and the payload.
 * EncodeFrameWithLength writes whatever length it is given, while EncodeFrame checks that the
 * payload fits and uses its size. FrameReader::Feed is a byte-at-a-time state machine. Because
 * count_, type_, length_ and payload_ are kept between calls, a frame may arrive split across
 * reads, or several frames may arrive in one read.
 */
#include "tools/kbemu/FrameCodec.h"

#include <stdexcept>

namespace kbemu {

std::vector<uint8_t> EncodeFrameWithLength(uint8_t type, uint16_t declaredLength,
                                           std::span<const uint8_t> payload) {
    std::vector<uint8_t> frame;
    frame.reserve(3 + payload.size());
    frame.push_back(type);
    // Low byte first: a length of 0x0102 is written as 02 01.
    frame.push_back(static_cast<uint8_t>(declaredLength & 0xFF));
    frame.push_back(static_cast<uint8_t>(declaredLength >> 8));
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

std::vector<uint8_t> EncodeFrame(uint8_t type, std::span<const uint8_t> payload) {
    if (payload.size() > 0xFFFF) {
        throw std::length_error("frame payload longer than 65535 bytes");
    }
    return EncodeFrameWithLength(type, static_cast<uint16_t>(payload.size()), payload);
}

// count_ is the number of bytes of the current frame seen so far. Example: 05 01 00 02 gives type
// 5 and length 1, and payload {2} is delivered when count_ reaches 4. A zero length is delivered
// right after the third byte.
void FrameReader::Feed(const uint8_t* data, size_t size, const FrameHandler& onFrame) {
    for (size_t i = 0; i < size; ++i) {
        const uint8_t b = data[i];
        if (count_ == 0) {
            type_ = b;
            count_ = 1;
            continue;
        }
        if (count_ == 1) {
            length_ = b;
            count_ = 2;
            continue;
        }
        if (count_ == 2) {
            length_ = static_cast<uint16_t>(length_ | (b << 8));
            count_ = 3;
            payload_.reserve(length_);
        } else {
            payload_.push_back(b);
            ++count_;
        }
        if (count_ - 3 == length_) {
            // Moving the payload out and clearing it leaves payload_ empty for the next frame, and
            // the handler owns what it gets.
            std::vector<uint8_t> payload = std::move(payload_);
            payload_.clear();
            count_ = 0;
            length_ = 0;
            onFrame(type_, std::move(payload));
        }
    }
}

}  // namespace kbemu
