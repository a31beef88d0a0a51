// usage_names OUTPUT
// Writes the page's names of the HID keyboard usages (usages.js): for each usage, the name
// of the key the daemon types for it on a US layout, found through the daemon's own tables
// (the scan-code table, then the Linux key code the input layer sends). A usage that types
// nothing has no entry. Fails when a key the daemon can type has no name here.
#include <linux/input-event-codes.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <utility>

#include "daemon/meeting/ScanCodeTables.h"
#include "platform/KeyCodes.h"

namespace {

// Names of the Linux keys, as a US keyboard labels them.
constexpr std::pair<std::uint16_t, const char*> kKeyNames[] = {
    {KEY_ESC, "Escape"},
    {KEY_1, "1"},
    {KEY_2, "2"},
    {KEY_3, "3"},
    {KEY_4, "4"},
    {KEY_5, "5"},
    {KEY_6, "6"},
    {KEY_7, "7"},
    {KEY_8, "8"},
    {KEY_9, "9"},
    {KEY_0, "0"},
    {KEY_MINUS, "-"},
    {KEY_EQUAL, "="},
    {KEY_BACKSPACE, "Backspace"},
    {KEY_TAB, "Tab"},
    {KEY_Q, "Q"},
    {KEY_W, "W"},
    {KEY_E, "E"},
    {KEY_R, "R"},
    {KEY_T, "T"},
    {KEY_Y, "Y"},
    {KEY_U, "U"},
    {KEY_I, "I"},
    {KEY_O, "O"},
    {KEY_P, "P"},
    {KEY_LEFTBRACE, "["},
    {KEY_RIGHTBRACE, "]"},
    {KEY_ENTER, "Enter"},
    {KEY_LEFTCTRL, "Left Control"},
    {KEY_A, "A"},
    {KEY_S, "S"},
    {KEY_D, "D"},
    {KEY_F, "F"},
    {KEY_G, "G"},
    {KEY_H, "H"},
    {KEY_J, "J"},
    {KEY_K, "K"},
    {KEY_L, "L"},
    {KEY_SEMICOLON, ";"},
    {KEY_APOSTROPHE, "'"},
    {KEY_GRAVE, "`"},
    {KEY_LEFTSHIFT, "Left Shift"},
    {KEY_BACKSLASH, "\\"},
    {KEY_Z, "Z"},
    {KEY_X, "X"},
    {KEY_C, "C"},
    {KEY_V, "V"},
    {KEY_B, "B"},
    {KEY_N, "N"},
    {KEY_M, "M"},
    {KEY_COMMA, ","},
    {KEY_DOT, "."},
    {KEY_SLASH, "/"},
    {KEY_RIGHTSHIFT, "Right Shift"},
    {KEY_KPASTERISK, "Keypad *"},
    {KEY_LEFTALT, "Left Alt"},
    {KEY_SPACE, "Space"},
    {KEY_CAPSLOCK, "Caps Lock"},
    {KEY_F1, "F1"},
    {KEY_F2, "F2"},
    {KEY_F3, "F3"},
    {KEY_F4, "F4"},
    {KEY_F5, "F5"},
    {KEY_F6, "F6"},
    {KEY_F7, "F7"},
    {KEY_F8, "F8"},
    {KEY_F9, "F9"},
    {KEY_F10, "F10"},
    {KEY_NUMLOCK, "Num Lock"},
    {KEY_SCROLLLOCK, "Scroll Lock"},
    {KEY_KP7, "Keypad 7"},
    {KEY_KP8, "Keypad 8"},
    {KEY_KP9, "Keypad 9"},
    {KEY_KPMINUS, "Keypad -"},
    {KEY_KP4, "Keypad 4"},
    {KEY_KP5, "Keypad 5"},
    {KEY_KP6, "Keypad 6"},
    {KEY_KPPLUS, "Keypad +"},
    {KEY_KP1, "Keypad 1"},
    {KEY_KP2, "Keypad 2"},
    {KEY_KP3, "Keypad 3"},
    {KEY_KP0, "Keypad 0"},
    {KEY_KPDOT, "Keypad ."},
    {KEY_102ND, "\\ (ISO)"},
    {KEY_F11, "F11"},
    {KEY_F12, "F12"},
    {KEY_F13, "F13"},
    {KEY_F14, "F14"},
    {KEY_F15, "F15"},
    {KEY_F16, "F16"},
    {KEY_F17, "F17"},
    {KEY_F18, "F18"},
    {KEY_F19, "F19"},
    {KEY_F20, "F20"},
    {KEY_F21, "F21"},
    {KEY_F22, "F22"},
    {KEY_F23, "F23"},
    {KEY_F24, "F24"},
    {KEY_KPENTER, "Keypad Enter"},
    {KEY_RIGHTCTRL, "Right Control"},
    {KEY_KPSLASH, "Keypad /"},
    {KEY_SYSRQ, "Print Screen"},
    {KEY_RIGHTALT, "Right Alt"},
    {KEY_HOME, "Home"},
    {KEY_UP, "Up"},
    {KEY_PAGEUP, "Page Up"},
    {KEY_LEFT, "Left"},
    {KEY_RIGHT, "Right"},
    {KEY_END, "End"},
    {KEY_DOWN, "Down"},
    {KEY_PAGEDOWN, "Page Down"},
    {KEY_INSERT, "Insert"},
    {KEY_DELETE, "Delete"},
    {KEY_KPEQUAL, "Keypad ="},
    {KEY_KPCOMMA, "Keypad ,"},
    {KEY_KPJPCOMMA, "Keypad , (Japanese)"},
    {KEY_PAUSE, "Pause"},
    {KEY_POWER, "Power"},
    {KEY_LEFTMETA, "Left Super"},
    {KEY_RIGHTMETA, "Right Super"},
    {KEY_COMPOSE, "Menu"},
    {KEY_RO, "Ro"},
    {KEY_KATAKANAHIRAGANA, "Katakana/Hiragana"},
    {KEY_YEN, "Yen"},
    {KEY_HENKAN, "Henkan"},
    {KEY_MUHENKAN, "Muhenkan"},
    {KEY_HANGEUL, "Hangeul"},
    {KEY_HANJA, "Hanja"},
    {KEY_KATAKANA, "Katakana"},
    {KEY_HIRAGANA, "Hiragana"},
    {KEY_MUTE, "Mute"},
    {KEY_VOLUMEDOWN, "Volume down"},
    {KEY_VOLUMEUP, "Volume up"},
    {KEY_NEXTSONG, "Next track"},
    {KEY_PLAYPAUSE, "Play or pause"},
    {KEY_PREVIOUSSONG, "Previous track"},
    {KEY_STOPCD, "Stop"},
};

// Does a linear search, so the first entry for a code wins; returns nullptr for a code with no
// entry, which main treats as an error.
const char* KeyName(std::uint16_t key) {
    for (const auto& [code, name] : kKeyNames) {
        if (code == key) {
            return name;
        }
    }
    return nullptr;
}

// A JavaScript string literal.
std::string Quoted(const std::string& text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\\' || c == '\'') {
            out += '\\';
        }
        out += c;
    }
    return out + "'";
}

}  // namespace

int main(int argc, char** argv) {
    // The single argument is the output path; usage errors exit with 2, and other failures with 1.
    if (argc != 2) {
        std::fputs("usage: usage_names OUTPUT\n", stderr);
        return 2;
    }
    // The output is a script that assigns an object literal keyed by usage number to
    // window.MossfeatherUsageNames.
    std::string text =
        "// Made by the build (tools/usagenames) from the daemon's scan-code table: the key\n"
        "// each HID keyboard usage types on a US layout. Usages that type nothing are absent.\n"
        "window.MossfeatherUsageNames = {\n";
    // Every index of the US table is tried as a usage, so entries come out in ascending usage
    // order.
    for (std::uint32_t usage = 0; usage < mossfeather::UsScanCodeTable.size(); ++usage) {
        const auto stroke = mossfeather::UsageStroke(mossfeather::UsScanCodeTable, usage);
        // A usage with no stroke, or whose stroke maps to Linux key code 0, types nothing and gets
        // no entry.
        const std::uint16_t key = stroke ? mossfeather::platform::LinuxKeyCode(*stroke) : 0;
        if (key == 0) {
            continue;
        }
        const char* name = KeyName(key);
        // Stops at the first key code without a name and writes no output, so a table that gains a
        // key fails here until kKeyNames names it.
        if (name == nullptr) {
            std::fprintf(stderr, "usage_names: usage %u types Linux key %u, which has no name\n",
                         usage, key);
            return 1;
        }
        // Each entry reads as, for example, 12: 'Name', and the last one also ends in a comma,
        // which a JavaScript object literal allows.
        text += "  " + std::to_string(usage) + ": " + Quoted(name) + ",\n";
    }
    text += "};\n";
    // The text goes to OUTPUT.part and is then renamed, so OUTPUT is replaced whole; if writing
    // fails, the old OUTPUT stays and the .part file remains.
    const std::string temporary = std::string(argv[1]) + ".part";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        // The flush pushes the buffered text out, so a write error shows up in the stream state
        // here.
        if (!out.flush()) {
            std::fprintf(stderr, "usage_names: cannot write %s\n", temporary.c_str());
            return 1;
        }
    }
    // On POSIX, rename replaces an existing OUTPUT in a single step.
    if (std::rename(temporary.c_str(), argv[1]) != 0) {
        std::fprintf(stderr, "usage_names: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
