/*
 * Builds a keyboard configuration record from a JSON layout. It writes the layer count, the
 * current layer, and then each layer as a type byte followed by rows times four fixed 21-byte key
 * records in row-major order. Each layer holds one record per slot, and a slot with no key stays
 * all zero. An optional tail follows with a locale byte and eight 128-byte application paths.
 * Every validation failure throws LayoutError, prefixed with a JSON-like location such as
 * "layers[0].keys[2].row". LoadLayout reads and parses a file, wrapping open and parse failures
 * the same way.
 */
#include "tools/kbemu/ConfigRecordBuilder.h"

#include <array>
#include <fstream>

namespace kbemu {

namespace {

using nlohmann::json;

// 21 bytes: shape and slot 1, action 1, icon 8, two colours of 4 each, and three key codes.
constexpr size_t kKeyRecordSize = 21;
constexpr size_t kKeysPerRow = 4;
constexpr size_t kPathCount = 8;
constexpr size_t kPathSize = 128;

[[noreturn]] void Fail(const std::string& where, const std::string& what) {
    throw LayoutError(where + ": " + what);
}

// Accepts unsigned JSON numbers or non-negative signed ones; floats, strings and null fail. For
// example, -1 fails as not non-negative, and 300 with max 255 fails "must be at most 255".
uint64_t Number(const json& j, const std::string& where, uint64_t max) {
    if (!j.is_number_unsigned() && !(j.is_number_integer() && j.get<int64_t>() >= 0)) {
        Fail(where, "expected a non-negative integer");
    }
    const uint64_t value = j.get<uint64_t>();
    if (value > max) {
        Fail(where, "must be at most " + std::to_string(max));
    }
    return value;
}

// A missing field gives the fallback unchecked; a present one must pass Number, so an explicit
// null fails.
uint64_t Field(const json& object, const char* name, const std::string& where, uint64_t max,
               uint64_t fallback) {
    const auto it = object.find(name);
    if (it == object.end()) {
        return fallback;
    }
    return Number(*it, where + "." + name, max);
}

// Lowest byte first: 0x1234 over 2 bytes is written as 0x34 then 0x12.
void AppendLittleEndian(std::vector<uint8_t>& out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}

// No icon, or null, gives 0. A predefined id goes to bits 8 and up, so 5 becomes 0x500. A custom
// id goes to bits 20 and up, and "value" is taken raw.
uint64_t IconValue(const json& key, const std::string& where) {
    const auto it = key.find("icon");
    if (it == key.end() || it->is_null()) {
        return 0;
    }
    const std::string at = where + ".icon";
    if (!it->is_object() || it->size() != 1) {
        Fail(at, "expected one of {\"predefined\": id}, {\"custom\": id}, {\"value\": n}");
    }
    if (it->contains("predefined")) {
        const uint64_t id = Number(it->at("predefined"), at + ".predefined", 0xFFF);
        if (id == 0) {
            Fail(at + ".predefined", "id 0 would read as no icon");
        }
        return id << 8;
    }
    if (it->contains("custom")) {
        const uint64_t id = Number(it->at("custom"), at + ".custom", (uint64_t{1} << 44) - 1);
        if (id == 0) {
            Fail(at + ".custom", "id 0 would read as no icon");
        }
        return id << 20;
    }
    if (it->contains("value")) {
        return Number(it->at("value"), at + ".value", UINT64_MAX);
    }
    // Fail never returns, so no return is needed after the last check.
    Fail(at, "unknown icon kind");
}

// The colour's wire value: red in the top byte, then green, blue and the ignored low byte.
uint32_t ColourValue(const json& key, const char* name, const std::string& where) {
    const auto it = key.find(name);
    if (it == key.end()) {
        return 0;
    }
    const std::string at = where + "." + name;
    if (!it->is_array() || (it->size() != 3 && it->size() != 4)) {
        Fail(at, "expected [r, g, b] or [r, g, b, low]");
    }
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) {
        const uint64_t part = i < it->size() ? Number((*it)[i], at, 0xFF) : 0;
        value |= static_cast<uint32_t>(part) << (24 - 8 * i);
    }
    return value;
}

// The first byte puts shape in the top two bits and slot in the low six, so shape 2, slot 5 gives
// 0x85. Fewer than three key codes are zero-padded, so out always ends at exactly 21 bytes.
std::array<uint8_t, kKeyRecordSize> KeyRecord(const json& key, const std::string& where) {
    std::vector<uint8_t> out;
    const uint64_t shape = Field(key, "shape", where, 3, 0);
    const uint64_t slot = Field(key, "slot", where, 63, 0);
    out.push_back(static_cast<uint8_t>(shape << 6 | slot));
    out.push_back(static_cast<uint8_t>(Field(key, "action", where, 0xFF, 0)));
    AppendLittleEndian(out, IconValue(key, where), 8);
    AppendLittleEndian(out, ColourValue(key, "colorA", where), 4);
    AppendLittleEndian(out, ColourValue(key, "colorB", where), 4);
    std::array<uint8_t, 3> codes{};
    if (const auto it = key.find("keyCodes"); it != key.end()) {
        if (!it->is_array() || it->size() > codes.size()) {
            Fail(where + ".keyCodes", "expected up to three key codes");
        }
        for (size_t i = 0; i < it->size(); ++i) {
            codes[i] = static_cast<uint8_t>(Number((*it)[i], where + ".keyCodes", 0xFF));
        }
    }
    out.insert(out.end(), codes.begin(), codes.end());

    std::array<uint8_t, kKeyRecordSize> record{};
    std::copy(out.begin(), out.end(), record.begin());
    return record;
}

void AppendLayer(std::vector<uint8_t>& out, const json& layer, int rows, const std::string& where) {
    if (!layer.is_object()) {
        Fail(where, "expected an object");
    }
    out.push_back(static_cast<uint8_t>(Field(layer, "type", where, 0xFF, 0)));

    // Every slot starts as an all-zero record, so slots not listed stay zero.
    std::vector<std::array<uint8_t, kKeyRecordSize>> keys(rows * kKeysPerRow);
    std::vector<bool> taken(keys.size(), false);
    if (const auto it = layer.find("keys"); it != layer.end()) {
        if (!it->is_array()) {
            Fail(where + ".keys", "expected an array");
        }
        for (size_t i = 0; i < it->size(); ++i) {
            const json& key = (*it)[i];
            const std::string at = where + ".keys[" + std::to_string(i) + "]";
            if (!key.is_object() || !key.contains("row") || !key.contains("position")) {
                Fail(at, "expected an object with row and position");
            }
            // Row must be below the model's row count and position below four. The index is
            // row-major, so row 1, position 2 is slot 6.
            const size_t row = Number(key.at("row"), at + ".row", rows - 1);
            const size_t position = Number(key.at("position"), at + ".position", kKeysPerRow - 1);
            const size_t index = row * kKeysPerRow + position;
            // Two keys at the same row and position are rejected rather than one overwriting the
            // other.
            if (taken[index]) {
                Fail(at, "a key at this row and position is already given");
            }
            taken[index] = true;
            keys[index] = KeyRecord(key, at);
        }
    }
    for (const auto& key : keys) {
        out.insert(out.end(), key.begin(), key.end());
    }
}

// Each path is 16 little-endian 64-bit values whose bytes, most significant first, are the
// path's bytes: on the wire every group of eight path bytes appears reversed.
void AppendPath(std::vector<uint8_t>& out, const std::string& path, const std::string& where) {
    if (path.size() > kPathSize) {
        Fail(where, "longer than 128 bytes");
    }
    // Shorter paths are zero-padded. A path of exactly 128 bytes fills the slot with no
    // terminator. For example, "abc" puts 0 0 0 0 0 'c' 'b' 'a' in the first group.
    std::array<uint8_t, kPathSize> bytes{};
    std::copy(path.begin(), path.end(), bytes.begin());
    for (size_t group = 0; group < kPathSize; group += 8) {
        for (size_t i = 0; i < 8; ++i) {
            out.push_back(bytes[group + 7 - i]);
        }
    }
}

void AppendTail(std::vector<uint8_t>& out, const json& tail) {
    if (!tail.is_object()) {
        Fail("tail", "expected an object");
    }
    out.push_back(static_cast<uint8_t>(Field(tail, "locale", "tail", 0xFF, 0)));
    json paths = json::array();
    if (const auto it = tail.find("appPaths"); it != tail.end()) {
        paths = *it;
    }
    if (!paths.is_array() || paths.size() > kPathCount) {
        Fail("tail.appPaths", "expected up to eight texts");
    }
    // All eight slots are always written, missing ones as zeros, so a tail is always 1 + 8 × 128 =
    // 1025 bytes.
    for (size_t i = 0; i < kPathCount; ++i) {
        const std::string at = "tail.appPaths[" + std::to_string(i) + "]";
        if (i < paths.size() && !paths[i].is_string()) {
            Fail(at, "expected a text");
        }
        AppendPath(out, i < paths.size() ? paths[i].get<std::string>() : std::string(), at);
    }
}

}  // namespace

int ModelOf(const json& layout) {
    if (!layout.is_object()) {
        Fail("layout", "expected an object");
    }
    const auto it = layout.find("model");
    // Comparing with a string literal is false for a non-string model, which then fails with the
    // same message as a missing one.
    if (it != layout.end() && *it == "lumen") {
        return kModelLumen;
    }
    if (it != layout.end() && *it == "grove") {
        return kModelGrove;
    }
    Fail("model", "expected \"lumen\" or \"grove\"");
}

// grove layers have three rows; lumen, the only other model ModelOf returns, has two.
int RowsOf(int model) {
    return model == kModelGrove ? 3 : 2;
}

std::vector<uint8_t> BuildConfigRecord(const json& layout) {
    const int rows = RowsOf(ModelOf(layout));
    const auto layers = layout.find("layers");
    // The layer count must fit its single count byte.
    if (layers == layout.end() || !layers->is_array() || layers->size() > 0xFF) {
        Fail("layers", "expected an array of at most 255 layers");
    }

    std::vector<uint8_t> out;
    out.push_back(static_cast<uint8_t>(layers->size()));
    out.push_back(static_cast<uint8_t>(Field(layout, "currentLayer", "layout", 0xFF, 0)));
    for (size_t i = 0; i < layers->size(); ++i) {
        AppendLayer(out, (*layers)[i], rows, "layers[" + std::to_string(i) + "]");
    }
    // A missing or null tail leaves it out completely, so the record ends after the last layer.
    if (const auto tail = layout.find("tail"); tail != layout.end() && !tail->is_null()) {
        AppendTail(out, *tail);
    }
    // The size check matters for grove: 255 layers take 2 + 255 × 253 = 64517 bytes, and a tail
    // brings that to 65542, over the limit.
    if (out.size() > 0xFFFF) {
        Fail("layers", "the record does not fit in one frame");
    }
    return out;
}

// Both an unopenable file and a parse error become LayoutError prefixed with the path.
json LoadLayout(const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        throw LayoutError(path + ": cannot be opened");
    }
    try {
        return json::parse(in);
    } catch (const json::exception& e) {
        throw LayoutError(path + ": " + e.what());
    }
}

}  // namespace kbemu
