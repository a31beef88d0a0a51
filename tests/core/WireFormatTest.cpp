/*
 * Checks the keyboard wire format both ways: commands encode to exact frames, and the protocol's
 * frame reader turns bytes into events only for frames whose length fits their type. Decoding goes
 * through a fresh FrameReader feeding an EventRecorder, with each input element given as a
 * separate read, so one stream can be checked whole, split at every point, and byte by byte.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "daemon/core/Command.h"
#include "daemon/core/KeyboardProtocol.h"
#include "tests/support/EventRecorder.h"

using namespace mossfeather;
using mossfeather::platform::testing::EventRecorder;
using Bytes = std::vector<uint8_t>;

namespace {

// One encoding check: a name for the failure message, a factory for a fresh command, and the exact
// bytes it must encode to.
struct EncodingCase {
    const char* name;
    std::function<std::unique_ptr<Command>()> make;
    Bytes frame;
};

std::unique_ptr<Command> Led(std::unique_ptr<LedAnimation> animation) {
    // Every LED case shares these arguments, so cases differ only in animation; each frame carries
    // 1, 0, 0xFF, 0, 0 right after its animation byte.
    return std::make_unique<CommandSetLed>(1, 0, 0xFF, 0, 0, std::move(animation));
}

std::vector<std::string> Decode(const std::vector<Bytes>& reads, int model = 0) {
    EventRecorder recorder;
    // A fresh reader per call, so no partial frame carries over between cases.
    KeyboardProtocol::State::FrameReader reader;
    reader.receiver = &recorder;
    reader.model = model;
    // Each element is one OnBytes call, so splitting a stream into several elements tests
    // reassembly across reads.
    for (const Bytes& read : reads) {
        reader.OnBytes(read.data(), static_cast<uint32_t>(read.size()));
    }
    return recorder.Events();
}

}  // namespace

TEST(WireEncoding, CommandsBecomeTheirExactFrames) {
    const EncodingCase cases[] = {
        {"heartbeat", [] { return std::make_unique<CommandHeartBeat>(); }, {0x06, 0, 0}},
        {"reset", [] { return std::make_unique<CommandReset>(); }, {0x03, 0, 0}},
        {"get version", [] { return std::make_unique<CommandGetVersion>(); }, {0x00, 0, 0}},
        {"get config", [] { return std::make_unique<CommandGetConfig>(); }, {0x01, 0, 0}},
        {"connect", [] { return std::make_unique<CommandConnect>(); }, {0x02, 0, 0}},
        {"switch layer", [] { return std::make_unique<CommandSwitchLayer>(2); }, {5, 1, 0, 2}},
        {"blink",
         [] { return Led(std::make_unique<LedAnimationBlink>(50)); },
         {4, 7, 0, 2, 1, 0, 0xFF, 0, 0, 0x32}},
        {"steady",
         [] { return Led(std::make_unique<LedAnimationSteady>()); },
         {4, 6, 0, 1, 1, 0, 0xFF, 0, 0}},
        {"momentary",
         [] { return Led(std::make_unique<LedAnimationMomentary>(232)); },
         {4, 7, 0, 5, 1, 0, 0xFF, 0, 0, 232}},
        {"error",
         [] { return Led(std::make_unique<LedAnimationError>(50)); },
         {4, 7, 0, 6, 1, 0, 0xFF, 0, 0, 50}},
        {"off",
         [] { return Led(std::make_unique<LedAnimationOff>()); },
         {4, 6, 0, 0, 1, 0, 0xFF, 0, 0}},
        {"like",
         [] { return Led(std::make_unique<LedAnimationLike>()); },
         {4, 6, 0, 3, 1, 0, 0xFF, 0, 0}},
        {"leave meeting",
         [] { return Led(std::make_unique<LedAnimationLeaveMeeting>()); },
         {4, 6, 0, 4, 1, 0, 0xFF, 0, 0}},
    };
    // Longer than any expected frame, so an encoder that only overwrote the start would leave
    // trailing 9s and fail the comparison.
    Bytes frame = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};  // reused buffer with stale bytes
    for (const auto& c : cases) {
        auto command = c.make();
        EncodeCommand(*command, frame);
        EXPECT_EQ(frame, c.frame) << c.name;
    }
}

TEST(WireDecoding, AcceptsOnlyFramesThatKeepTheirLengthRule) {
    struct Case {
        const char* name;
        Bytes stream;
        std::vector<std::string> events;
    };
    // A frame is a type byte, a two-byte length low byte first, then that many payload bytes: {3,
    // 1, 0, 7} is type 3 with payload 7. A wrong length for a known type yields no event; unknown
    // types are skipped by their length.
    const Case cases[] = {
        {"version 4 bytes", {0, 4, 0, 1, 0, 0, 0}, {"Version 1"}},
        {"version little-endian", {0, 4, 0, 0xFF, 0xFF, 0xFF, 0xFF}, {"Version 4294967295"}},
        {"version 3 bytes", {0, 3, 0, 1, 0, 0}, {}},
        {"version 5 bytes", {0, 5, 0, 1, 0, 0, 0, 0}, {}},
        {"key down", {2, 3, 0, 1, 2, 3}, {"KeyDown 1 2 3"}},
        {"key down 2 bytes", {2, 2, 0, 1, 2}, {}},
        {"key down 4 bytes", {2, 4, 0, 1, 2, 3, 4}, {}},
        {"layer switched", {3, 1, 0, 7}, {"LayerSwitched 7"}},
        {"layer switched 0 bytes", {3, 0, 0}, {}},
        {"layer switched 2 bytes", {3, 2, 0, 1, 2}, {}},
        {"combo empty", {4, 0, 0}, {"Combo"}},
        {"combo with payload", {4, 5, 0, 1, 2, 3, 4, 5}, {"Combo"}},
        {"type 5 then valid", {5, 2, 0, 9, 9, 3, 1, 0, 4}, {"LayerSwitched 4"}},
        {"type 255 then valid", {255, 1, 0, 9, 2, 3, 0, 0, 1, 2}, {"KeyDown 0 1 2"}},
        {"two in one read", {2, 3, 0, 1, 2, 3, 3, 1, 0, 0}, {"KeyDown 1 2 3", "LayerSwitched 0"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Decode({c.stream}), c.events) << c.name;
    }
}

TEST(WireDecoding, SameEventsAtEverySplitPoint) {
    Bytes stream = {2, 3, 0, 1, 2, 3,  // key down
                    4, 0, 0,           // combo, empty
                    9, 2, 1};          // unknown type with a 258-byte payload
    // The length bytes 2, 1 give 2 + 1 * 256 = 258, so the skip must honour the high length byte
    // and span split reads.
    stream.resize(stream.size() + 258, 0xAB);
    const Bytes tail = {0, 4, 0, 0x01, 0x02, 0, 0,  // version 0x201
                        3, 1, 0, 2};                // layer switched
    stream.insert(stream.end(), tail.begin(), tail.end());
    const std::vector<std::string> expected = {"KeyDown 1 2 3", "Combo", "Version 513",
                                               "LayerSwitched 2"};

    ASSERT_EQ(Decode({stream}), expected);
    // Every cut from after the first byte to before the last, so each header and payload is split
    // somewhere.
    for (std::size_t split = 1; split < stream.size(); ++split) {
        const Bytes head(stream.begin(), stream.begin() + split);
        const Bytes rest(stream.begin() + split, stream.end());
        ASSERT_EQ(Decode({head, rest}), expected) << "split at " << split;
    }
    std::vector<Bytes> single;
    // Finally one byte per read, the hardest case for keeping partial state.
    for (uint8_t b : stream) {
        single.push_back({b});
    }
    EXPECT_EQ(Decode(single), expected);
}
