/*
 * Checks DecodeConfiguration against byte records built by the helpers here. The helpers spell out
 * the record layout: a two-byte header, one block per layer made of a type byte and 21-byte key
 * records, and an optional tail of a locale byte and eight 128-byte paths. Each test starts from a
 * zeroed record, writes only the bytes it is about, decodes, and compares the event's layers,
 * cells, icons, colours, actions, locale and paths. The decoder prints a size line on standard
 * output, which every test captures, either to compare it or to keep it out of the log.
 * CapturingDebugSink collects the debug messages that some tests search.
 */
#include "daemon/core/ConfigurationDecoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/testing/CapturingDebugSink.h"

namespace mossfeather {
namespace {

using platform::testing::CapturingDebugSink;

constexpr int kLumen = 0;
constexpr int kGrove = 1;

// Record layout: [layer count][current layer] then per layer [type] and rows x 4 key
// records of 21 bytes; optionally [locale] and 8 paths of 128 bytes.
int RowsOf(int model) {
    return model == kGrove ? 3 : 2;
}
// One type byte plus rows times four keys of 21 bytes: 169 bytes for a lumen layer, 253 for a
// grove.
size_t LayerSize(int model) {
    return 1 + RowsOf(model) * 4 * 21;
}
size_t KeyOffset(int model, size_t layer, size_t row, size_t position) {
    // Skips the two header bytes, the earlier layers and this layer's type byte; lumen layer 1,
    // row 1, position 3 starts at 2 + 169 + 1 + 7 * 21 = 319.
    return 2 + layer * LayerSize(model) + 1 + (row * 4 + position) * 21;
}

// A zeroed record of `layers` layers, with the tail when asked.
std::vector<uint8_t> Record(int model, uint8_t layers, bool tail) {
    // The tail is 1 locale byte plus 8 * 128 path bytes, 1025 in all; one lumen layer gives 171
    // bytes, or 1196 with the tail. Byte 1, the current layer, stays 0.
    std::vector<uint8_t> bytes(2 + layers * LayerSize(model) + (tail ? 1025 : 0), 0);
    bytes[0] = layers;
    return bytes;
}

void PutKey(std::vector<uint8_t>& record, int model, size_t layer, size_t row, size_t position,
            const std::array<uint8_t, 21>& key) {
    std::copy(key.begin(), key.end(), record.begin() + KeyOffset(model, layer, row, position));
}

// The size is narrowed to uint32_t, the type the decoder takes.
std::unique_ptr<EventGetConfigResponse> Decode(const std::vector<uint8_t>& record, int model) {
    return DecodeConfiguration(record.data(), static_cast<uint32_t>(record.size()), model);
}

// The pointers point into the layer, so they stay valid only while the event that owns it lives.
std::vector<const KeyConfig*> FilledCells(const LayerConfig& layer) {
    std::vector<const KeyConfig*> keys;
    for (const auto& row : layer.keys) {
        for (const auto& cell : row) {
            if (cell) {
                keys.push_back(&*cell);
            }
        }
    }
    return keys;
}

const KeyboardActionMacrosWindows& ActionOf(const KeyConfig& key) {
    // The reference cast throws std::bad_cast for any other action type, and the key must hold an
    // action.
    return dynamic_cast<const KeyboardActionMacrosWindows&>(*key.action);
}

TEST(ConfigurationDecoder, AcceptsOnlyTheTwoLengthsOfItsLayerCount) {
    struct Case {
        const char* name;
        int model;
        size_t size;
        uint8_t layerCount;
        bool accepted;
        const char* standardOutput;  // empty: dropped without a trace
        const char* complaint;       // the debug message of a wrong length, if any
    };
    // The table pins where acceptance changes. One lumen layer needs 171 bytes and is accepted at
    // 171 or 1196; sizes in between are refused with a complaint, and anything below 171 is
    // dropped with no line at all. A zero-layer record is accepted only at its full 1027 bytes.
    const Case cases[] = {
        {"lumen below one layer", kLumen, 170, 1, false, "", ""},
        {"lumen one layer", kLumen, 171, 1, true, "full: 1196, min: 171, data: 171\n", ""},
        {"lumen one layer and tail", kLumen, 1196, 1, true, "full: 1196, min: 171, data: 1196\n",
         ""},
        {"lumen one byte over", kLumen, 172, 1, false, "full: 1196, min: 171, data: 172\n",
         "incorrect data size 172, should be 1196\n\n"},
        {"lumen two layers", kLumen, 340, 2, true, "full: 1365, min: 340, data: 340\n", ""},
        {"grove below one layer", kGrove, 254, 1, false, "", ""},
        {"grove one layer", kGrove, 255, 1, true, "full: 1280, min: 255, data: 255\n", ""},
        {"grove one layer and tail", kGrove, 1280, 1, true, "full: 1280, min: 255, data: 1280\n",
         ""},
        {"grove length of a lumen layer", kGrove, 171, 1, false, "", ""},
        {"no layers, no tail", kLumen, 2, 0, false, "", ""},
        {"no layers with the tail", kLumen, 1027, 0, true, "full: 1027, min: 2, data: 1027\n", ""},
        {"no layers but a layer's bytes", kLumen, 171, 0, false, "full: 1027, min: 2, data: 171\n",
         "incorrect data size 171, should be 1027\n\n"},
    };
    // The standard output's traces are written while debugging is on.
    platform::testing::DebugSwitch debugging;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the layer count is set; every other byte is zero.
        std::vector<uint8_t> record(c.size, 0);
        record[0] = c.layerCount;
        CapturingDebugSink debug;
        testing::internal::CaptureStdout();
        const auto event = Decode(record, c.model);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.standardOutput);
        EXPECT_EQ(event != nullptr, c.accepted);
        // The complaint must appear exactly for the cases that list one, and then contain the
        // listed message.
        EXPECT_EQ(debug.Text().find("incorrect data size") != std::string::npos,
                  std::string(c.complaint) != "");
        if (*c.complaint) {
            EXPECT_NE(debug.Text().find(c.complaint), std::string::npos) << debug.Text();
        }
        // An accepted record of zeros still yields full grids: two grid rows per record row, eight
        // cells each, all empty, plus eight paths.
        if (event) {
            ASSERT_EQ(event->layers.size(), c.layerCount);
            EXPECT_EQ(event->appPaths.size(), 8u);
            for (const auto& layer : event->layers) {
                ASSERT_EQ(layer->keys.size(), static_cast<size_t>(RowsOf(c.model) * 2));
                for (const auto& row : layer->keys) {
                    EXPECT_EQ(row.size(), 8u);
                }
                EXPECT_EQ(layer->executablePath, std::string());
                EXPECT_TRUE(FilledCells(*layer).empty());
            }
        }
    }
}

// Each 21-byte key fills one cell of a 2 by 2 block. The grid row is 2 * record row, plus 1 for
// slots 2 and 3, and the grid column is 2 * position, plus 1 for slots 3 and 4. For example,
// record row 1, position 3, slot 3 lands at (3, 7).
TEST(ConfigurationDecoder, PlacesEachKeyInTheCellOfItsSlot) {
    struct Case {
        int model;
        uint8_t first;  // shape << 6 | slot
        size_t recordRow;
        size_t position;
        bool placed;
        size_t gridRow;
        size_t gridColumn;
        int32_t width;
        int32_t height;
        int32_t orientation;
    };
    const Case cases[] = {
        {kLumen, 0x41, 0, 2, true, 0, 4, 3, 2, 0},  // shape 1, slot 1
        {kLumen, 0x84, 1, 0, true, 2, 1, 2, 3, 1},  // shape 2, slot 4
        {kLumen, 0x02, 0, 0, true, 1, 0, 2, 2, 1},  // shape 0, slot 2
        {kLumen, 0xC3, 1, 3, true, 3, 7, 6, 2, 0},  // shape 3, slot 3
        {kGrove, 0x01, 2, 3, true, 4, 6, 2, 2, 0},  // third record row of a grove
        {kGrove, 0x03, 2, 1, true, 5, 3, 2, 2, 0},
        {kLumen, 0x05, 0, 1, false},  // slot 5 names no cell
        {kLumen, 0x3F, 1, 2, false},  // slot 63
        {kLumen, 0xC0, 0, 3, false},  // slot 0 with a shape: no key
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "first byte " << int{c.first} << " at row "
                                        << c.recordRow << " position " << c.position);
        auto record = Record(c.model, 1, false);
        std::array<uint8_t, 21> key{};
        key[0] = c.first;
        key[1] = 1;
        PutKey(record, c.model, 0, c.recordRow, c.position, key);
        testing::internal::CaptureStdout();
        const auto event = Decode(record, c.model);
        // The size line is captured only to keep it out of the test output.
        testing::internal::GetCapturedStdout();
        ASSERT_NE(event, nullptr);
        const LayerConfig& layer = *event->layers.at(0);
        const auto filled = FilledCells(layer);
        // A key with a slot outside 1 to 4 is dropped without rejecting the record.
        if (!c.placed) {
            EXPECT_TRUE(filled.empty());
            continue;
        }
        ASSERT_EQ(filled.size(), 1u);
        const auto& cell = layer.keys.at(c.gridRow).at(c.gridColumn);
        ASSERT_TRUE(cell.has_value());
        EXPECT_EQ(cell->width, c.width);
        EXPECT_EQ(cell->height, c.height);
        EXPECT_EQ(cell->orientation, c.orientation);
        ASSERT_NE(cell->action, nullptr);
    }
}

TEST(ConfigurationDecoder, DecodesTheFieldsOfAKey) {
    auto record = Record(kLumen, 1, false);
    record[1] = 3;  // current layer, taken as it comes
    record[2] = 4;  // layer type
    // Bytes 2 to 9 form the icon value, read little-endian as 0x012300 = 74496, whose bits 8 to 19
    // give 0x123. Each colour reads its four bytes in reverse, taking r, g and b from the last
    // three and ignoring the first. The zero among the key codes is dropped, leaving 4 and 5.
    PutKey(record, kLumen, 0, 0, 1,
           {0x01,                                            // shape 0, slot 1
            200,                                             // action type
            0x00, 0x23, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,  // predefined icon 0x123
            0x00, 0x30, 0x20, 0x10,                          // colour A: r 10 g 20 b 30
            0xFF, 0x03, 0x02, 0x01,                          // colour B: r 01 g 02 b 03
            0x04, 0x00, 0x05});                              // key codes
    CapturingDebugSink debug;
    testing::internal::CaptureStdout();
    const auto event = Decode(record, kLumen);
    testing::internal::GetCapturedStdout();
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->currentLayer, 3);
    const LayerConfig& layer = *event->layers.at(0);
    EXPECT_EQ(layer.type, 4);
    // Record position 1 with slot 1 lands at grid column 2 * 1 = 2 of row 0.
    const auto& key = layer.keys[0][2];
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key->icon, KeyIcon(PredefinedIcon{0x123}));
    // Colour A becomes the inactive colour and colour B the active one.
    EXPECT_EQ(key->inactiveColor, (Rgb{0x10, 0x20, 0x30}));
    EXPECT_EQ(key->activeColor, (Rgb{0x01, 0x02, 0x03}));
    const auto& action = ActionOf(*key);
    EXPECT_EQ(action.ActionType(), 200);
    EXPECT_EQ(action.KeyCodes(), (std::vector<uint32_t>{4, 5}));
    // The action reports the type of the layer it was decoded in.
    EXPECT_EQ(action.LayerType(), 4);
    EXPECT_NE(debug.Text().find("current layer is is 3\n\n"), std::string::npos);
    EXPECT_NE(debug.Text().find("uint64 is 74496\n\n"), std::string::npos);
}

TEST(ConfigurationDecoder, TellsPredefinedFromCustomIcons) {
    struct Case {
        uint64_t value;
        std::optional<KeyIcon> icon;
    };
    // By these cases, a zero value means no icon, and non-zero bits 8 to 19 make a predefined icon
    // with those bits. Any other value gives a custom icon of the value shifted right by 20, so
    // 0xFF yields custom id 0.
    const Case cases[] = {
        {0, std::nullopt},
        {0x123ull << 8, PredefinedIcon{0x123}},
        {3ull << 20, CustomIcon{3}},
        {0xFF, CustomIcon{0}},                                  // low byte only
        {(7ull << 20) | (1ull << 8), PredefinedIcon{1}},        // bits 8..19 win
        {0xFFFFFFFFFFF00000ull, CustomIcon{0xFFFFFFFFFFFull}},  // full 64-bit id
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        auto record = Record(kLumen, 1, false);
        std::array<uint8_t, 21> key{};
        key[0] = 0x01;
        for (int i = 0; i < 8; ++i) {
            // Byte i of the icon field takes bits 8i to 8i + 7, storing the value little-endian.
            key[2 + i] = static_cast<uint8_t>(c.value >> (8 * i));
        }
        PutKey(record, kLumen, 0, 0, 0, key);
        testing::internal::CaptureStdout();
        const auto event = Decode(record, kLumen);
        testing::internal::GetCapturedStdout();
        ASSERT_NE(event, nullptr);
        EXPECT_EQ(event->layers[0]->keys[0][0]->icon, c.icon);
    }
}

TEST(ConfigurationDecoder, ActionsReadTheTypeOfTheirOwnLayer) {
    auto record = Record(kLumen, 2, false);
    record[2] = 0;
    // Layer 1's type byte sits right after layer 0's block, at 2 + 169 = 171.
    record[2 + LayerSize(kLumen)] = 4;
    std::array<uint8_t, 21> key{};
    key[0] = 0x01;
    PutKey(record, kLumen, 0, 0, 0, key);
    // Row 1, position 3, slot 1 of layer 1 lands in cell (2, 6).
    PutKey(record, kLumen, 1, 1, 3, key);
    testing::internal::CaptureStdout();
    const auto event = Decode(record, kLumen);
    testing::internal::GetCapturedStdout();
    ASSERT_NE(event, nullptr);
    const auto& first = ActionOf(*event->layers[0]->keys[0][0]);
    const auto& second = ActionOf(*event->layers[1]->keys[2][6]);
    EXPECT_EQ(first.LayerType(), 0);
    EXPECT_EQ(second.LayerType(), 4);
    // All key-code bytes are zero, so no codes remain.
    EXPECT_TRUE(second.KeyCodes().empty());

    // Moving the layer list keeps every layer in place: the actions follow their layer.
    auto layers = std::move(event->layers);
    // LayerType is read from the layer when asked, not copied at decode time, so changing the
    // moved layer's type changes the action's answer. The layers keep their addresses because the
    // vector holds pointers to them.
    layers[1]->type = 6;
    EXPECT_EQ(second.LayerType(), 6);
    EXPECT_EQ(first.LayerType(), 0);
}

TEST(ConfigurationDecoder, ReadsLocaleAndPathsWithEachGroupReversed) {
    auto record = Record(kLumen, 1, true);
    // The locale byte is at 171 and the paths start at 172, each 128 bytes read as 16 groups of 8.
    const size_t tail = 2 + LayerSize(kLumen);
    record[tail] = 7;
    const size_t paths = tail + 1;
    // Path 0: "C:\app" as one value, most significant byte first.
    const uint8_t app[] = {0x00, 0x00, 0x70, 0x70, 0x61, 0x5C, 0x3A, 0x43};
    // Each group is read as a little-endian 64-bit value and emitted most significant byte first,
    // so these eight bytes come out reversed.
    std::copy(std::begin(app), std::end(app), record.begin() + paths);
    // Path 3: two values 01..08 and 09..10.
    for (uint8_t i = 0; i < 16; ++i) {
        record[paths + 3 * 128 + i] = static_cast<uint8_t>(i + 1);
    }
    // Path 7: its last value, the last bytes of the record.
    for (uint8_t i = 0; i < 8; ++i) {
        // Path 7 starts at 172 + 7 * 128 = 1068, so its last group is bytes 1188 to 1195, the end
        // of the 1196-byte record.
        record[record.size() - 8 + i] = static_cast<uint8_t>(0x11 * (i + 1));
    }
    CapturingDebugSink debug;
    testing::internal::CaptureStdout();
    const auto event = Decode(record, kLumen);
    testing::internal::GetCapturedStdout();
    ASSERT_NE(event, nullptr);
    // The locale is the byte's value written in decimal.
    EXPECT_EQ(event->locale, "7");
    ASSERT_EQ(event->appPaths.size(), 8u);

    std::string path0("C:\\app");
    // Paths keep all 128 bytes, trailing NULs included.
    path0.resize(128, '\0');
    EXPECT_EQ(event->appPaths[0], path0);

    std::string path3 = "\x08\x07\x06\x05\x04\x03\x02\x01\x10\x0F\x0E\x0D\x0C\x0B\x0A\x09";
    path3.resize(128, '\0');
    EXPECT_EQ(event->appPaths[3], path3);

    std::string path7(120, '\0');
    path7 += "\x88\x77\x66\x55\x44\x33\x22\x11";
    EXPECT_EQ(event->appPaths[7], path7);

    for (int i : {1, 2, 4, 5, 6}) {
        EXPECT_EQ(event->appPaths[i], std::string(128, '\0')) << "path " << i;
    }
    EXPECT_NE(debug.Text().find("locale is 7\n"), std::string::npos);
    // The debug lines print each group as its unsigned 64-bit value, indexed by path and group.
    EXPECT_NE(debug.Text().find("macro [0][0]: 4844285922758361088\n"), std::string::npos);
    EXPECT_NE(debug.Text().find("macro [7][15]: 9833440827789222417\n"), std::string::npos);
}

TEST(ConfigurationDecoder, WithoutTheTailLocaleIsZeroAndPathsAreEmpty) {
    testing::internal::CaptureStdout();
    const auto event = Decode(Record(kLumen, 1, false), kLumen);
    testing::internal::GetCapturedStdout();
    ASSERT_NE(event, nullptr);
    // Without the tail the locale is "0" and the paths are eight empty strings, unlike the 128
    // NULs that a zeroed tail gives.
    EXPECT_EQ(event->locale, "0");
    EXPECT_EQ(event->appPaths, std::vector<std::string>(8));
}

}  // namespace
}  // namespace mossfeather
