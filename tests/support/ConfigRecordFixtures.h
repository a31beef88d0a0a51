#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace mossfeather::testing {

// Configuration records written by hand from the record layout, each with the layout JSON
// that describes it (for the emulator's builder) and the values a decoder must produce.

enum class IconKind { None, Predefined, Custom };

struct ExpectedColour {
    uint8_t r = 0;
    uint8_t g = 0;
    uint8_t b = 0;
};

// One key as decoded: where it sits in its layer's grid and what it holds.
struct ExpectedKey {
    size_t layer = 0;
    size_t gridRow = 0;
    size_t gridColumn = 0;
    int32_t width = 0;
    int32_t height = 0;
    int32_t orientation = 0;
    IconKind iconKind = IconKind::None;
    uint64_t iconId = 0;
    ExpectedColour inactive;  // colour A
    ExpectedColour active;    // colour B
    int32_t actionType = 0;
    std::vector<uint32_t> keyCodes;  // the non-zero codes in record order
};

struct ConfigRecordFixture {
    const char* name = "";
    int model = 0;  // 0 lumen (2 record rows, grid 4 x 8), 1 grove (3 record rows, grid 6 x 8)
    std::vector<uint8_t> record;  // the type-1 payload
    bool hasTail = false;         // when true, the first record.size() - 1025 bytes are the same
                                  // record without its tail
    nlohmann::json layout;

    uint8_t currentLayer = 0;
    std::vector<int32_t> layerTypes;
    // Every key the decoder places; every other grid cell is empty.
    std::vector<ExpectedKey> keys;
    std::string locale;                 // "0" without the tail
    std::vector<std::string> appPaths;  // 8 entries; with the tail each is 128 bytes,
                                        // zero bytes included; without it, empty
};

// Lumen, one Custom layer, no tail: 171 bytes. Keys of every shape but 3, all three icon
// kinds, a slot-5 key that is discarded.
const ConfigRecordFixture& LumenOneLayer();
// Lumen, a Custom and a Zoom layer, current layer 1, tail with locale 7 and the paths
// "C:\app" (0) and "/usr/bin/zoom-client" (3): 1365 bytes.
const ConfigRecordFixture& LumenTwoLayersWithTail();
// Grove, one Teams layer, tail with locale 12 and "C:\app" as path 7: 1280 bytes.
const ConfigRecordFixture& GroveWithTail();
// Lumen, no layers, tail with empty paths: 1027 bytes.
const ConfigRecordFixture& NoLayersWithTail();

const std::vector<const ConfigRecordFixture*>& AllConfigRecordFixtures();

}  // namespace mossfeather::testing
