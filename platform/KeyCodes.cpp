#include "platform/KeyCodes.h"

#include <linux/input-event-codes.h>

#include <utility>

namespace mossfeather::platform {

namespace {

using Pair = std::pair<std::uint16_t, std::uint16_t>;

// Set 1 codes (without prefix) whose key is not the Linux key of the same number. Those
// the navigation block shares with the keypad are the keypad's keys here: the navigation
// keys come with the prefix.
constexpr Pair kPlain[] = {
    // Keypad = and the keypad's Japanese comma.
    {0x59, KEY_KPEQUAL},
    {0x5C, KEY_KPJPCOMMA},
    // Above F12.
    {0x64, KEY_F13},
    {0x65, KEY_F14},
    {0x66, KEY_F15},
    {0x67, KEY_F16},
    {0x68, KEY_F17},
    {0x69, KEY_F18},
    {0x6A, KEY_F19},
    {0x6B, KEY_F20},
    {0x6C, KEY_F21},
    {0x6D, KEY_F22},
    {0x6E, KEY_F23},
    {0x76, KEY_F24},
    {0x70, KEY_KATAKANAHIRAGANA},
    {0x73, KEY_RO},
    {0x77, KEY_HIRAGANA},
    {0x78, KEY_KATAKANA},
    {0x79, KEY_HENKAN},
    {0x7B, KEY_MUHENKAN},
    {0x7D, KEY_YEN},
    {0x7E, KEY_KPCOMMA},
    {0xF1, KEY_HANJA},
    {0xF2, KEY_HANGEUL},
    {0xC6, KEY_PAUSE},
};

// Set 1 codes after an 0xE0 prefix.
constexpr Pair kExtended[] = {
    {0x10, KEY_PREVIOUSSONG}, {0x19, KEY_NEXTSONG},  {0x1C, KEY_KPENTER},  {0x1D, KEY_RIGHTCTRL},
    {0x20, KEY_MUTE},         {0x22, KEY_PLAYPAUSE}, {0x24, KEY_STOPCD},   {0x2E, KEY_VOLUMEDOWN},
    {0x30, KEY_VOLUMEUP},     {0x35, KEY_KPSLASH},   {0x37, KEY_SYSRQ},    {0x38, KEY_RIGHTALT},
    {0x47, KEY_HOME},         {0x48, KEY_UP},        {0x49, KEY_PAGEUP},   {0x4B, KEY_LEFT},
    {0x4D, KEY_RIGHT},        {0x4F, KEY_END},       {0x50, KEY_DOWN},     {0x51, KEY_PAGEDOWN},
    {0x52, KEY_INSERT},       {0x53, KEY_DELETE},    {0x5B, KEY_LEFTMETA}, {0x5C, KEY_RIGHTMETA},
    {0x5D, KEY_COMPOSE},      {0x5E, KEY_POWER},
};

// Virtual keys the daemon sends by themselves.
constexpr Pair kVirtual[] = {
    {0x08, KEY_BACKSPACE}, {0x09, KEY_TAB},       {0x0D, KEY_ENTER},      {0x10, KEY_LEFTSHIFT},
    {0x11, KEY_LEFTCTRL},  {0x12, KEY_LEFTALT},   {0x1B, KEY_ESC},        {0x20, KEY_SPACE},
    {0x5B, KEY_LEFTMETA},  {0xA0, KEY_LEFTSHIFT}, {0xA1, KEY_RIGHTSHIFT}, {0xA2, KEY_LEFTCTRL},
    {0xA3, KEY_RIGHTCTRL}, {0xA4, KEY_LEFTALT},   {0xA5, KEY_RIGHTALT},
};

template <std::size_t N>
std::uint16_t Find(const Pair (&table)[N], std::uint16_t code) {
    for (const auto& [from, to] : table) {
        if (from == code) {
            return to;
        }
    }
    return 0;
}

}  // namespace

std::uint16_t LinuxKeyCode(const KeyStroke& stroke) {
    if (stroke.virtualKey != 0) {
        return Find(kVirtual, stroke.virtualKey);
    }
    if (stroke.extended) {
        return Find(kExtended, stroke.scanCode);
    }
    if (const std::uint16_t key = Find(kPlain, stroke.scanCode)) {
        return key;
    }
    // Escape (1) to F12 (0x58) carry their own numbers, keypad included; 0x54 and 0x55
    // are no key.
    const std::uint16_t code = stroke.scanCode;
    return code >= KEY_ESC && code <= KEY_F12 && code != 0x54 && code != 0x55 ? code : 0;
}

}  // namespace mossfeather::platform
