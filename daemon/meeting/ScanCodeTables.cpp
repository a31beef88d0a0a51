#include "daemon/meeting/ScanCodeTables.h"

#include <initializer_list>
#include <utility>

namespace mossfeather {

namespace {

using Row = std::pair<std::uint8_t, std::uint32_t>;

constexpr ScanCodeTable WithRows(ScanCodeTable table, std::initializer_list<Row> rows) {
    for (const auto& [usage, code] : rows) {
        table[usage] = code;
    }
    return table;
}

// The HID keyboard page in set 1. Extended keys keep only the byte after 0xE0; Print
// Screen (E0 2A E0 37) its last byte. Pause has no make code of its own and holds 0xC6.
// The media rows at 0xE8 and up are the daemon's own and hold full extended codes.
constexpr ScanCodeTable kUs =
    WithRows({}, {
                     // letters
                     {0x04, 0x1E},
                     {0x05, 0x30},
                     {0x06, 0x2E},
                     {0x07, 0x20},
                     {0x08, 0x12},
                     {0x09, 0x21},
                     {0x0A, 0x22},
                     {0x0B, 0x23},
                     {0x0C, 0x17},
                     {0x0D, 0x24},
                     {0x0E, 0x25},
                     {0x0F, 0x26},
                     {0x10, 0x32},
                     {0x11, 0x31},
                     {0x12, 0x18},
                     {0x13, 0x19},
                     {0x14, 0x10},
                     {0x15, 0x13},
                     {0x16, 0x1F},
                     {0x17, 0x14},
                     {0x18, 0x16},
                     {0x19, 0x2F},
                     {0x1A, 0x11},
                     {0x1B, 0x2D},
                     {0x1C, 0x15},
                     {0x1D, 0x2C},
                     // digits 1 to 0
                     {0x1E, 0x02},
                     {0x1F, 0x03},
                     {0x20, 0x04},
                     {0x21, 0x05},
                     {0x22, 0x06},
                     {0x23, 0x07},
                     {0x24, 0x08},
                     {0x25, 0x09},
                     {0x26, 0x0A},
                     {0x27, 0x0B},
                     // Enter, Escape, Backspace, Tab, Space, punctuation, Caps Lock
                     {0x28, 0x1C},
                     {0x29, 0x01},
                     {0x2A, 0x0E},
                     {0x2B, 0x0F},
                     {0x2C, 0x39},
                     {0x2D, 0x0C},
                     {0x2E, 0x0D},
                     {0x2F, 0x1A},
                     {0x30, 0x1B},
                     {0x31, 0x2B},
                     {0x32, 0x2B},
                     {0x33, 0x27},
                     {0x34, 0x28},
                     {0x35, 0x29},
                     {0x36, 0x33},
                     {0x37, 0x34},
                     {0x38, 0x35},
                     {0x39, 0x3A},
                     // F1 to F12
                     {0x3A, 0x3B},
                     {0x3B, 0x3C},
                     {0x3C, 0x3D},
                     {0x3D, 0x3E},
                     {0x3E, 0x3F},
                     {0x3F, 0x40},
                     {0x40, 0x41},
                     {0x41, 0x42},
                     {0x42, 0x43},
                     {0x43, 0x44},
                     {0x44, 0x57},
                     {0x45, 0x58},
                     // Print Screen, Scroll Lock, Pause, the navigation block, arrows
                     {0x46, 0x37},
                     {0x47, 0x46},
                     {0x48, 0xC6},
                     {0x49, 0x52},
                     {0x4A, 0x47},
                     {0x4B, 0x49},
                     {0x4C, 0x53},
                     {0x4D, 0x4F},
                     {0x4E, 0x51},
                     {0x4F, 0x4D},
                     {0x50, 0x4B},
                     {0x51, 0x50},
                     {0x52, 0x48},
                     // Num Lock and the keypad
                     {0x53, 0x45},
                     {0x54, 0x35},
                     {0x55, 0x37},
                     {0x56, 0x4A},
                     {0x57, 0x4E},
                     {0x58, 0x1C},
                     {0x59, 0x4F},
                     {0x5A, 0x50},
                     {0x5B, 0x51},
                     {0x5C, 0x4B},
                     {0x5D, 0x4C},
                     {0x5E, 0x4D},
                     {0x5F, 0x47},
                     {0x60, 0x48},
                     {0x61, 0x49},
                     {0x62, 0x52},
                     {0x63, 0x53},
                     // non-US backslash, Application, Power, keypad =
                     {0x64, 0x56},
                     {0x65, 0x5D},
                     {0x66, 0x5E},
                     {0x67, 0x59},
                     // F13 to F24
                     {0x68, 0x64},
                     {0x69, 0x65},
                     {0x6A, 0x66},
                     {0x6B, 0x67},
                     {0x6C, 0x68},
                     {0x6D, 0x69},
                     {0x6E, 0x6A},
                     {0x6F, 0x6B},
                     {0x70, 0x6C},
                     {0x71, 0x6D},
                     {0x72, 0x6E},
                     {0x73, 0x76},
                     // keypad comma, International 1 to 6, LANG 1 to 5
                     {0x85, 0x7E},
                     {0x87, 0x73},
                     {0x88, 0x70},
                     {0x89, 0x7D},
                     {0x8A, 0x79},
                     {0x8B, 0x7B},
                     {0x8C, 0x5C},
                     {0x90, 0xF2},
                     {0x91, 0xF1},
                     {0x92, 0x78},
                     {0x93, 0x77},
                     {0x94, 0x76},
                     // modifiers: left Ctrl, Shift, Alt, GUI, then the right ones
                     {0xE0, 0x1D},
                     {0xE1, 0x2A},
                     {0xE2, 0x38},
                     {0xE3, 0x5B},
                     {0xE4, 0x1D},
                     {0xE5, 0x36},
                     {0xE6, 0x38},
                     {0xE7, 0x5C},
                     // media: next, previous, stop, play/pause, mute, volume up, volume down
                     {0xE8, 0xE019},
                     {0xE9, 0xE010},
                     {0xEA, 0xE024},
                     {0xEB, 0xE022},
                     {0xEC, 0xE020},
                     {0xED, 0xE030},
                     {0xEE, 0xE02E},
                 });

// The usages whose make code carries the 0xE0 prefix that their rows leave out: the
// prefix tells each from the plain key of the same last byte (Print Screen from keypad *,
// Right Control from Left Control, Up from keypad 8).
constexpr std::uint8_t kPrefixedUsages[] = {
    0x46,                                // Print Screen
    0x49, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E,  // Insert, Home, Page Up, Delete, End, Page Down
    0x4F, 0x50, 0x51, 0x52,              // the arrows
    0x54, 0x58,                          // keypad / and keypad Enter
    0x65, 0x66,                          // Application, Power
    0xE3, 0xE4, 0xE6, 0xE7,              // Left GUI, Right Control, Right Alt, Right GUI
};

constexpr bool Prefixed(std::uint32_t usage) {
    for (const std::uint8_t prefixed : kPrefixedUsages) {
        if (prefixed == usage) {
            return true;
        }
    }
    return false;
}

}  // namespace

constinit const ScanCodeTable UsScanCodeTable = kUs;

constinit const ScanCodeTable FrenchScanCodeTable = WithRows(kUs, {
                                                                      {0x04, 0x10},
                                                                      {0x10, 0x27},
                                                                      {0x14, 0x1E},
                                                                      {0x1A, 0x2C},
                                                                      {0x1D, 0x11},
                                                                      {0x33, 0x33},
                                                                      {0x36, 0x32},
                                                                  });

constinit const ScanCodeTable GermanScanCodeTable = WithRows(kUs, {{0x1C, 0x2C}, {0x1D, 0x15}});

const ScanCodeTable& ScanCodeTableFor(KeyboardLayoutFamily family) {
    switch (family) {
        case KeyboardLayoutFamily::French:
            return FrenchScanCodeTable;
        case KeyboardLayoutFamily::German:
            return GermanScanCodeTable;
        case KeyboardLayoutFamily::Us:
            break;
    }
    return UsScanCodeTable;
}

std::optional<platform::KeyStroke> UsageStroke(const ScanCodeTable& table, std::uint32_t usage,
                                               bool keyUp) {
    const std::uint32_t code = usage < table.size() ? table[usage] : 0;
    if (code == 0) {
        return std::nullopt;
    }
    return platform::KeyStroke{.scanCode = static_cast<std::uint16_t>(code & 0xFF),
                               .extended = (code >> 8) == 0xE0 || Prefixed(usage),
                               .keyUp = keyUp};
}

}  // namespace mossfeather
