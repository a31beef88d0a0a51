/*
 * Checks kbemu's frame codec. EncodeFrame writes a type byte, a two-byte little-endian payload
 * length and then the payload. FrameReader must rebuild the same frames however the bytes arrive,
 * so the split test tries every two-piece cut of one stream. A reader that loses partial state
 * between Feed calls fails at some split.
 */
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "tools/kbemu/FrameCodec.h"

using kbemu::EncodeFrame;
using kbemu::FrameReader;

namespace {

using Frame = std::pair<uint8_t, std::vector<uint8_t>>;

// Feeds [0, split) and then [split, end) to one reader, so any frame straddling the cut must be
// carried over; split 0 makes the first Feed empty.
std::vector<Frame> ReadInTwo(const std::vector<uint8_t>& stream, size_t split) {
    FrameReader reader;
    std::vector<Frame> frames;
    const auto collect = [&](uint8_t type, std::vector<uint8_t> payload) {
        frames.emplace_back(type, std::move(payload));
    };
    reader.Feed(stream.data(), split, collect);
    reader.Feed(stream.data() + split, stream.size() - split, collect);
    return frames;
}

}  // namespace

TEST(FrameCodec, EncodesLengthLittleEndian) {
    EXPECT_EQ(EncodeFrame(5, std::vector<uint8_t>{2}),
              (std::vector<uint8_t>{0x05, 0x01, 0x00, 0x02}));
    EXPECT_EQ(EncodeFrame(6, {}), (std::vector<uint8_t>{0x06, 0x00, 0x00}));
    // With 0x1234 payload bytes the length goes out as 0x34 then 0x12, low byte first, and the
    // frame is three header bytes longer than its payload.
    const std::vector<uint8_t> big(0x1234, 0xAA);
    const std::vector<uint8_t> frame = EncodeFrame(1, big);
    EXPECT_EQ(frame[1], 0x34);
    EXPECT_EQ(frame[2], 0x12);
    EXPECT_EQ(frame.size(), 3u + 0x1234);
}

TEST(FrameCodec, SameFramesWhereverTheStreamIsSplit) {
    // Heartbeat, SetLed with Blink, SwitchLayer, a frame with a payload longer than 255.
    std::vector<uint8_t> stream = {0x06, 0x00, 0x00, 0x04, 0x07, 0x00, 0x02, 0x01, 0x00,
                                   0xFF, 0x00, 0x00, 0x32, 0x05, 0x01, 0x00, 0x02};
    const std::vector<uint8_t> long_payload(300, 0x11);
    const std::vector<uint8_t> longFrame = EncodeFrame(9, long_payload);
    stream.insert(stream.end(), longFrame.begin(), longFrame.end());

    const std::vector<Frame> expected = {
        {6, {}},
        {4, {0x02, 0x01, 0x00, 0xFF, 0x00, 0x00, 0x32}},
        {5, {0x02}},
        {9, long_payload},
    };
    // split runs up to stream.size() inclusive, so an empty second chunk is tried as well as an
    // empty first one.
    for (size_t split = 0; split <= stream.size(); ++split) {
        ASSERT_EQ(ReadInTwo(stream, split), expected) << "split at " << split;
    }
}
