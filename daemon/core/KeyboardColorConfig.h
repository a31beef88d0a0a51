#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "daemon/core/LayerConfig.h"
#include "platform/AppData.h"

namespace mossfeather {

// The pieces of text between the occurrences of delimiter, in order. Empty pieces stay,
// and the piece after the last occurrence is always there ("a," gives "a" and "").
// An empty delimiter gives the whole text as one piece.
std::vector<std::string> SplitString(const std::string& text, const std::string& delimiter);

// Colours per keyboard name and colour key ((a << 16) + (b << 8) + c), from the local
// setting "keyboardColorConfig": a composite value whose entries are named
// "<keyboard>,<a>,<b>,<c>" (three decimal numbers up to 255) and hold a UInt32 0x00RRGGBB.
// Keyboard names stay UTF-8, as the native code keeps them.
struct KeyboardColorConfig {
    std::unordered_map<std::string, std::unordered_map<std::uint32_t, Rgb>> colors;

    // Reads the setting; entries of another type or form are skipped one by one, and of
    // two entries with the same key the first stays. A missing or non-composite setting
    // gives an empty table, and so does a settings file that cannot be read (AppData puts
    // it aside and says so).
    static KeyboardColorConfig Load(const platform::AppData& appData);
};

}  // namespace mossfeather
