#include "tests/support/ConfigRecordFixtures.h"

#include <initializer_list>
#include <stdexcept>
#include <string_view>

namespace mossfeather::testing {

namespace {

using Bytes = std::vector<uint8_t>;

void Put(Bytes& out, std::initializer_list<uint8_t> bytes) {
    out.insert(out.end(), bytes);
}

// Appends bytes written as hexadecimal pairs; blanks and '|' only separate them.
size_t PutHex(Bytes& out, std::string_view text) {
    size_t count = 0;
    for (size_t i = 0; i < text.size();) {
        if (text[i] == ' ' || text[i] == '|') {
            ++i;
            continue;
        }
        out.push_back(static_cast<uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
        ++count;
        i += 2;
    }
    return count;
}

// One key record: shape/slot, action | icon (little-endian) | colour A | colour B | key codes.
void Key(Bytes& out, std::string_view record) {
    if (PutHex(out, record) != 21) {
        throw std::logic_error("a key record is 21 bytes");
    }
}

void NoKeys(Bytes& out, size_t count) {
    out.insert(out.end(), count * 21, 0);
}

// One application path as it travels: the given leading bytes, then zeros up to 128.
void Path(Bytes& out, std::string_view wire = "") {
    const size_t count = PutHex(out, wire);
    out.insert(out.end(), 128 - count, 0);
}

std::string PathText(std::string text) {
    text.resize(128, '\0');
    return text;
}

std::vector<std::string> NoPaths() {
    return std::vector<std::string>(8);
}

// Eight paths that were sent but not set: 128 zero bytes each.
std::vector<std::string> EmptyPaths() {
    return std::vector<std::string>(8, PathText(""));
}

struct Icon {
    IconKind kind = IconKind::None;
    uint64_t id = 0;
};

ExpectedKey Expect(size_t layer, size_t gridRow, size_t gridColumn, int32_t width, int32_t height,
                   int32_t orientation, Icon icon, ExpectedColour inactive, ExpectedColour active,
                   int32_t actionType, std::vector<uint32_t> keyCodes) {
    return {layer,     gridRow, gridColumn, width,  height,     orientation,
            icon.kind, icon.id, inactive,   active, actionType, std::move(keyCodes)};
}

ConfigRecordFixture MakeLumenOneLayer() {
    ConfigRecordFixture f;
    f.name = "LumenOneLayer";
    f.model = 0;
    Bytes& r = f.record;
    Put(r, {0x01, 0x00});  // one layer, current layer 0
    Put(r, {0x00});        // layer type Custom
    //      shape/slot, action | icon | colour A | colour B | key codes
    Key(r, "01 00 | 00 00 00 00 00 00 00 00 | 00 30 20 10 | 00 00 80 FF | 04 00 05");
    NoKeys(r, 1);
    Key(r, "41 01 | 00 23 01 00 00 00 00 00 | AB 00 00 FF | 00 00 FF 00 | 00 07 00");
    NoKeys(r, 1);
    Key(r, "84 02 | 00 00 30 00 00 00 00 00 | 00 01 02 03 | 00 00 00 00 | E2 04 00");
    NoKeys(r, 2);
    Key(r, "05 00 | 00 00 00 00 00 00 00 00 | 00 11 22 33 | 00 00 00 00 | 04 00 00");

    f.layout = nlohmann::json::parse(R"({
        "model": "lumen",
        "currentLayer": 0,
        "layers": [ { "type": 0, "keys": [
            { "row": 0, "position": 0, "shape": 0, "slot": 1, "action": 0,
              "colorA": [16, 32, 48], "colorB": [255, 128, 0], "keyCodes": [4, 0, 5] },
            { "row": 0, "position": 2, "shape": 1, "slot": 1, "action": 1,
              "icon": { "predefined": 291 },
              "colorA": [255, 0, 0, 171], "colorB": [0, 255, 0], "keyCodes": [0, 7, 0] },
            { "row": 1, "position": 0, "shape": 2, "slot": 4, "action": 2,
              "icon": { "custom": 3 },
              "colorA": [3, 2, 1], "keyCodes": [226, 4] },
            { "row": 1, "position": 3, "shape": 0, "slot": 5,
              "colorA": [51, 34, 17], "keyCodes": [4] }
        ] } ]
    })");

    f.currentLayer = 0;
    f.layerTypes = {0};
    // clang-format off
    // layer, grid row, grid column, width, height, orientation, icon, inactive, active, action, codes
    f.keys = {
        Expect(0, 0, 0, 2, 2, 0, {},                              {0x10, 0x20, 0x30}, {0xFF, 0x80, 0x00}, 0, {4, 5}),
        // Key codes on an action that is not a key combination.
        Expect(0, 0, 4, 3, 2, 0, {IconKind::Predefined, 0x123},   {0xFF, 0x00, 0x00}, {0x00, 0xFF, 0x00}, 1, {7}),
        Expect(0, 2, 1, 2, 3, 1, {IconKind::Custom, 3},           {0x03, 0x02, 0x01}, {0x00, 0x00, 0x00}, 2, {0xE2, 0x04}),
    };
    // clang-format on
    f.locale = "0";
    f.appPaths = NoPaths();
    return f;
}

ConfigRecordFixture MakeLumenTwoLayersWithTail() {
    ConfigRecordFixture f;
    f.name = "LumenTwoLayersWithTail";
    f.model = 0;
    f.hasTail = true;
    Bytes& r = f.record;
    Put(r, {0x02, 0x01});  // two layers, current layer 1
    Put(r, {0x00});        // layer 0: Custom
    //      shape/slot, action | icon | colour A | colour B | key codes
    Key(r, "02 00 | 00 00 00 00 00 00 00 00 | 00 00 00 00 | 00 FF FF FF | 06 07 08");
    NoKeys(r, 7);
    Put(r, {0x02});  // layer 1: Zoom
    NoKeys(r, 3);
    Key(r, "04 05 | 00 01 50 00 00 00 00 00 | 00 00 00 00 | 00 00 00 00 | 00 00 29");
    NoKeys(r, 1);
    Key(r, "C3 01 | 00 FF 0F 00 00 00 00 00 | 00 00 FF 00 | 00 00 00 FF | 00 00 00");
    NoKeys(r, 2);
    Put(r, {0x07});                      // locale
    Path(r, "00 00 70 70 61 5C 3A 43");  // "C:\app", each group of eight reversed
    Path(r);
    Path(r);
    // "/usr/bin" | "/zoom-cl" | "ient"
    Path(r, "6E 69 62 2F 72 73 75 2F | 6C 63 2D 6D 6F 6F 7A 2F | 00 00 00 00 74 6E 65 69");
    Path(r);
    Path(r);
    Path(r);
    Path(r);

    f.layout = nlohmann::json::parse(R"({
        "model": "lumen",
        "currentLayer": 1,
        "layers": [
            { "type": 0, "keys": [
                { "row": 0, "position": 0, "slot": 2, "colorB": [255, 255, 255],
                  "keyCodes": [6, 7, 8] } ] },
            { "type": 2, "keys": [
                { "row": 0, "position": 3, "slot": 4, "action": 5,
                  "icon": { "value": 5243136 }, "keyCodes": [0, 0, 41] },
                { "row": 1, "position": 1, "shape": 3, "slot": 3, "action": 1,
                  "icon": { "predefined": 4095 },
                  "colorA": [0, 255, 0], "colorB": [255, 0, 0] } ] }
        ],
        "tail": { "locale": 7, "appPaths": ["C:\\app", "", "", "/usr/bin/zoom-client"] }
    })");

    f.currentLayer = 1;
    f.layerTypes = {0, 2};
    // clang-format off
    // layer, grid row, grid column, width, height, orientation, icon, inactive, active, action, codes
    f.keys = {
        Expect(0, 1, 0, 2, 2, 1, {},                              {0x00, 0x00, 0x00}, {0xFF, 0xFF, 0xFF}, 0, {6, 7, 8}),
        // Bits 8..19 set win over the custom bits above them.
        Expect(1, 0, 7, 2, 2, 1, {IconKind::Predefined, 0x001},   {0x00, 0x00, 0x00}, {0x00, 0x00, 0x00}, 5, {0x29}),
        Expect(1, 3, 3, 6, 2, 0, {IconKind::Predefined, 0xFFF},   {0x00, 0xFF, 0x00}, {0xFF, 0x00, 0x00}, 1, {}),
    };
    // clang-format on
    f.locale = "7";
    f.appPaths = EmptyPaths();
    f.appPaths[0] = PathText("C:\\app");
    f.appPaths[3] = PathText("/usr/bin/zoom-client");
    return f;
}

ConfigRecordFixture MakeGroveWithTail() {
    ConfigRecordFixture f;
    f.name = "GroveWithTail";
    f.model = 1;
    f.hasTail = true;
    Bytes& r = f.record;
    Put(r, {0x01, 0x00});  // one layer, current layer 0
    Put(r, {0x04});        // layer type Teams
    //      shape/slot, action | icon | colour A | colour B | key codes
    Key(r, "01 00 | 00 00 00 00 00 00 00 00 | 00 00 00 00 | 00 00 00 00 | 04 05 06");
    NoKeys(r, 10);
    Key(r, "44 06 | 00 00 40 23 01 00 00 00 | 00 00 00 80 | 00 40 00 00 | 00 00 00");
    Put(r, {0x0C});  // locale
    for (int i = 0; i < 7; ++i) {
        Path(r);
    }
    Path(r, "00 00 70 70 61 5C 3A 43");  // "C:\app", each group of eight reversed

    f.layout = nlohmann::json::parse(R"({
        "model": "grove",
        "layers": [ { "type": 4, "keys": [
            { "row": 0, "position": 0, "slot": 1, "keyCodes": [4, 5, 6] },
            { "row": 2, "position": 3, "shape": 1, "slot": 4, "action": 6,
              "icon": { "custom": 4660 }, "colorA": [128, 0, 0], "colorB": [0, 0, 64] }
        ] } ],
        "tail": { "locale": 12, "appPaths": ["", "", "", "", "", "", "", "C:\\app"] }
    })");

    f.currentLayer = 0;
    f.layerTypes = {4};
    // clang-format off
    // layer, grid row, grid column, width, height, orientation, icon, inactive, active, action, codes
    f.keys = {
        Expect(0, 0, 0, 2, 2, 0, {},                              {0x00, 0x00, 0x00}, {0x00, 0x00, 0x00}, 0, {4, 5, 6}),
        Expect(0, 4, 7, 3, 2, 1, {IconKind::Custom, 0x1234},      {0x80, 0x00, 0x00}, {0x00, 0x00, 0x40}, 6, {}),
    };
    // clang-format on
    f.locale = "12";
    f.appPaths = EmptyPaths();
    f.appPaths[7] = PathText("C:\\app");
    return f;
}

ConfigRecordFixture MakeNoLayersWithTail() {
    ConfigRecordFixture f;
    f.name = "NoLayersWithTail";
    f.model = 0;
    f.hasTail = true;
    Bytes& r = f.record;
    Put(r, {0x00, 0x00});  // no layers, current layer 0
    Put(r, {0x00});        // locale
    for (int i = 0; i < 8; ++i) {
        Path(r);
    }
    f.layout = nlohmann::json::parse(R"({
        "model": "lumen", "layers": [], "tail": { "locale": 0 }
    })");
    f.locale = "0";
    f.appPaths = EmptyPaths();
    return f;
}

}  // namespace

const ConfigRecordFixture& LumenOneLayer() {
    static const ConfigRecordFixture fixture = MakeLumenOneLayer();
    return fixture;
}

const ConfigRecordFixture& LumenTwoLayersWithTail() {
    static const ConfigRecordFixture fixture = MakeLumenTwoLayersWithTail();
    return fixture;
}

const ConfigRecordFixture& GroveWithTail() {
    static const ConfigRecordFixture fixture = MakeGroveWithTail();
    return fixture;
}

const ConfigRecordFixture& NoLayersWithTail() {
    static const ConfigRecordFixture fixture = MakeNoLayersWithTail();
    return fixture;
}

const std::vector<const ConfigRecordFixture*>& AllConfigRecordFixtures() {
    static const std::vector<const ConfigRecordFixture*> all = {
        &LumenOneLayer(), &LumenTwoLayersWithTail(), &GroveWithTail(), &NoLayersWithTail()};
    return all;
}

}  // namespace mossfeather::testing
