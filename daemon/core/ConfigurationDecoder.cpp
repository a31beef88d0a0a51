/*
 * Turns a GetConfig payload into an EventGetConfigResponse. DecodeConfiguration first checks the
 * length against the layer count in the first byte, then a Reader walks the bytes: the current
 * layer, each layer's type and key records, and, only in the longer form, a locale byte and eight
 * application paths. DecodeLayer places each key record into a 2 x 2 block of a grid, with small
 * helpers unpacking colours, icons and paths. A length that matches neither form gives nullptr.
 */
#include "daemon/core/ConfigurationDecoder.h"

#include <cinttypes>
#include <string>

#include "platform/Debug.h"

namespace mossfeather {

namespace {

constexpr uint32_t kKeysPerRow = 4;
// Per record: slot byte, action byte, 8-byte icon, two 4-byte colours and three key-code bytes, 1
// + 1 + 8 + 4 + 4 + 3 = 21.
constexpr uint32_t kKeyRecordSize = 21;
constexpr uint32_t kPathCount = 8;
constexpr uint32_t kValuesPerPath = 16;
// Locale byte plus eight paths of sixteen 64-bit values.
constexpr uint32_t kTailSize = 1 + kPathCount * kValuesPerPath * 8;

// Reads the record front to back. The length check before decoding guarantees every
// read lies inside the payload.
class Reader {
public:
    explicit Reader(const uint8_t* data) : data_(data) {}

    uint8_t Byte() { return data_[pos_++]; }
    uint32_t U32() { return static_cast<uint32_t>(Little(4)); }
    uint64_t U64() { return Little(8); }

private:
    // Example: bytes 01 02 03 04 read at width 4 give 0x04030201.
    uint64_t Little(int width) {
        uint64_t value = 0;
        for (int i = 0; i < width; ++i) {
            value |= uint64_t{data_[pos_++]} << (8 * i);
        }
        return value;
    }

    const uint8_t* data_;
    uint32_t pos_ = 0;
};

// The wire carries a colour as [ignored][blue][green][red], read little-endian.
Rgb ColourOf(uint32_t value) {
    // Example: bytes 00 10 20 30 give 0x30201000, so the three fields receive 0x30, 0x20 and 0x10
    // in that order.
    return Rgb{static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
               static_cast<uint8_t>(value >> 8)};
}

// Zero means no icon; otherwise bits 8 to 19 name a predefined icon when non-zero, else the bits
// from 20 up give a custom one. Example: 0x500 gives predefined 5, 0x300000 gives custom 3; the
// low eight bits are ignored.
std::optional<KeyIcon> IconOf(uint64_t value) {
    if (value == 0) {
        return std::nullopt;
    }
    if (const auto predefined = static_cast<uint32_t>((value >> 8) & 0xFFF); predefined != 0) {
        return PredefinedIcon{predefined};
    }
    return CustomIcon{value >> 20};
}

struct Size {
    int32_t width;
    int32_t height;
};
// Indexed by the top two bits of a record's first byte, so every shape value 0 to 3 has an entry.
constexpr Size kShapeSizes[4] = {{2, 2}, {3, 2}, {2, 3}, {6, 2}};

// Grid cell of slot 1..4 within the 2 x 2 block of a key position, as (row, column).
constexpr int kSlotRow[5] = {0, 0, 1, 1, 0};
// Slot 1 is (0,0), 2 is (1,0), 3 is (1,1) and 4 is (0,1); index 0 only fills the array for the
// skipped slot 0.
constexpr int kSlotColumn[5] = {0, 0, 0, 1, 1};

// Each key position owns a 2 x 2 block, so rows positions give 2 * rows grid rows of 8 cells, and
// position (k, p) in slot s lands at row 2k plus its slot row, column 2p plus its slot column.
// Example: k 1, p 2, slot 3 lands at row 3, column 5. Cells no record fills keep their default
// value.
void DecodeLayer(Reader& reader, LayerConfig& layer, uint32_t rows) {
    layer.keys.resize(rows * 2);
    for (auto& gridRow : layer.keys) {
        gridRow.resize(8);
    }
    for (uint32_t k = 0; k < rows; ++k) {
        for (uint32_t p = 0; p < kKeysPerRow; ++p) {
            // Example: first byte 0x43 is shape 1 (3 x 2) in slot 3.
            const uint8_t first = reader.Byte();
            const int shape = first >> 6;
            const int slot = first & 0x3F;
            const uint8_t actionType = reader.Byte();
            const uint64_t icon = reader.U64();
            platform::DebugPrintf("uint64 is %" PRIu64 "\n\n", icon);
            const uint32_t colourA = reader.U32();
            const uint32_t colourB = reader.U32();
            std::vector<uint32_t> keyCodes;
            // Zero key codes are left out, so the list holds 0 to 3 codes in their wire order.
            for (int i = 0; i < 3; ++i) {
                if (const uint8_t code = reader.Byte(); code != 0) {
                    keyCodes.push_back(code);
                }
            }
            // Slot 0 is an empty position; slots above 4 name no cell and are dropped.
            if (slot == 0 || slot > 4) {
                continue;
            }
            // Skipped records have still been read in full above, so the reader stays aligned on
            // the next record.
            KeyConfig key;
            key.width = kShapeSizes[shape].width;
            key.height = kShapeSizes[shape].height;
            key.icon = IconOf(icon);
            key.inactiveColor = ColourOf(colourA);
            key.activeColor = ColourOf(colourB);
            // Slots 2 and 4 get orientation 1, slots 1 and 3 get 0.
            key.orientation = (slot == 2 || slot == 4) ? 1 : 0;
            key.action =
                KeyboardActionMacrosWindows::Create(actionType, std::move(keyCodes), layer.type);
            layer.keys[2 * k + kSlotRow[slot]][2 * p + kSlotColumn[slot]] = std::move(key);
        }
    }
}

// A path is sixteen little-endian values, each laid out most significant byte first.
std::string DecodePath(Reader& reader, int index) {
    // Each value adds its eight bytes high to low, so a path is always 128 characters, zero bytes
    // included. Example: 0x4142000000000000 adds 0x41, 0x42 and six zero bytes.
    std::string path;
    path.reserve(kValuesPerPath * 8);
    for (uint32_t j = 0; j < kValuesPerPath; ++j) {
        const uint64_t value = reader.U64();
        platform::DebugPrintf("macro [%d][%u]: %" PRIu64 "\n", index, j, value);
        for (int shift = 56; shift >= 0; shift -= 8) {
            path.push_back(static_cast<char>(value >> shift));
        }
    }
    // The trace goes through c_str, so it stops at the first zero byte while the returned path
    // keeps all 128.
    platform::DebugOutput(std::string_view(path.c_str()));
    platform::DebugOutput("\n");
    return path;
}

}  // namespace

std::unique_ptr<EventGetConfigResponse> DecodeConfiguration(const uint8_t* payload, uint32_t length,
                                                            int model) {
    // Model 1 has three rows of key positions, any other model two. Example: two rows give
    // layerSize 1 + 2 * 4 * 21 = 169.
    const uint32_t rows = model == 1 ? 3 : 2;
    const uint32_t layerSize = 1 + rows * kKeysPerRow * kKeyRecordSize;
    // Ensures the two header bytes and at least one layer are present before payload[0] is read.
    if (length < 2 + layerSize) {
        return nullptr;
    }
    const uint32_t count = payload[0];
    // Example: two rows and count 2 give min 2 + 338 = 340 and full 340 + 1025 = 1365; only those
    // two lengths are accepted.
    const uint32_t min = 2 + count * layerSize;
    const uint32_t full = min + kTailSize;
    if (platform::DebugEnabled()) {
        platform::DebugStandardOutput("full: " + std::to_string(full) +
                                      ", min: " + std::to_string(min) +
                                      ", data: " + std::to_string(length) + "\n");
    }
    if (length != min && length != full) {
        platform::DebugPrintf("incorrect data size %u, should be %u\n\n", length, full);
        return nullptr;
    }

    // Reading starts after the count byte, at the current layer.
    Reader reader(payload + 1);
    // Passed on as read, without being checked against count.
    const uint8_t currentLayer = reader.Byte();
    platform::DebugPrintf("current layer is is %d\n\n", currentLayer);

    std::vector<std::unique_ptr<LayerConfig>> layers;
    layers.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        // Appended before its keys exist: their actions refer to its type field.
        auto& layer = *layers.emplace_back(std::make_unique<LayerConfig>());
        layer.type = reader.Byte();
        layer.executablePath = std::string();
        DecodeLayer(reader, layer, rows);
    }

    // In the short form the locale stays "0" and the eight paths stay empty strings.
    std::string locale = "0";
    std::vector<std::string> appPaths(kPathCount);
    if (length == full) {
        const uint8_t localeByte = reader.Byte();
        platform::DebugPrintf("locale is %d\n", localeByte);
        // The byte's decimal text, so 7 becomes "7".
        locale = std::to_string(localeByte);
        for (uint32_t i = 0; i < kPathCount; ++i) {
            appPaths[i] = DecodePath(reader, static_cast<int>(i));
        }
    }
    return std::make_unique<EventGetConfigResponse>(std::move(layers), currentLayer,
                                                    std::move(locale), std::move(appPaths));
}

}  // namespace mossfeather
