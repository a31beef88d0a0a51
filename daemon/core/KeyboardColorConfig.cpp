/*
 * Builds a per-keyboard colour table from the stored composite setting. Load looks the setting up
 * and splits each entry name on commas with SplitString. It parses the three numeric parts with
 * LeadingByte, packs them into one key, and unpacks the entry's UInt32 into an Rgb. An entry that
 * fails any step is skipped without stopping the others.
 */
#include "daemon/core/KeyboardColorConfig.h"

#include <optional>
#include <variant>

namespace mossfeather {

namespace {

// The leading run of decimal digits; none when the piece does not begin with a digit or
// the number exceeds 255. What follows the digits is ignored.
std::optional<std::uint8_t> LeadingByte(const std::string& piece) {
    if (piece.empty() || piece[0] < '0' || piece[0] > '9') {
        return std::nullopt;
    }
    // The running value is checked after each digit, so it cannot overflow: "300" fails at its
    // third digit (30 * 10 = 300 > 255), while "0012x" gives 12.
    unsigned number = 0;
    for (const char c : piece) {
        if (c < '0' || c > '9') {
            break;
        }
        number = number * 10 + static_cast<unsigned>(c - '0');
        if (number > 255) {
            return std::nullopt;
        }
    }
    return static_cast<std::uint8_t>(number);
}

}  // namespace

std::vector<std::string> SplitString(const std::string& text, const std::string& delimiter) {
    // Without this, find would match an empty delimiter at every position and the loop would never
    // advance.
    if (delimiter.empty()) {
        return {text};
    }
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (std::size_t at = text.find(delimiter); at != std::string::npos;
         at = text.find(delimiter, start)) {
        pieces.push_back(text.substr(start, at - start));
        start = at + delimiter.size();
    }
    pieces.push_back(text.substr(start));
    return pieces;
}

KeyboardColorConfig KeyboardColorConfig::Load(const platform::AppData& appData) {
    KeyboardColorConfig config;
    const std::optional<platform::SettingValue> setting = appData.Lookup("keyboardColorConfig");
    if (!setting) {
        return config;
    }
    const auto* entries = std::get_if<platform::CompositeValue>(&setting->value);
    if (!entries) {
        return config;
    }
    for (const auto& [name, value] : *entries) {
        const auto* color = std::get_if<std::uint32_t>(&value.value);
        if (!color) {
            continue;
        }
        const std::vector<std::string> pieces = SplitString(name, ",");
        // A keyboard name that itself contains a comma yields more than four pieces, so such an
        // entry is skipped.
        if (pieces.size() != 4) {
            continue;
        }
        const auto a = LeadingByte(pieces[1]);
        const auto b = LeadingByte(pieces[2]);
        const auto c = LeadingByte(pieces[3]);
        if (!a || !b || !c) {
            continue;
        }
        // Example: the name "kb,7,8,9" gives (7 << 16) + (8 << 8) + 9 = 458752 + 2048 + 9 =
        // 460809.
        const std::uint32_t key = (std::uint32_t{*a} << 16) + (std::uint32_t{*b} << 8) + *c;
        // Each cast keeps only the low byte of the shift, so the colour's top byte is ignored.
        const Rgb rgb{static_cast<std::uint8_t>(*color >> 16),
                      static_cast<std::uint8_t>(*color >> 8), static_cast<std::uint8_t>(*color)};
        config.colors[pieces[0]].try_emplace(key, rgb);  // the first colour of a key stays
    }
    return config;
}

}  // namespace mossfeather
