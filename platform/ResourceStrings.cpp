/*
 * Serves the English texts from a fixed table of eight key/text pairs and fills their "%s" slots.
 * DefaultResourceStrings hands every caller the same function-local instance. Callers fetch a text
 * by key and then pass it with its arguments to FormatResourceText.
 */
#include "platform/ResourceStrings.h"

#include <array>
#include <utility>

namespace mossfeather::platform {

namespace {

// Each message holds "%s" where its arguments go: first the layer's name, then the
// keyboard's name.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kEnglish = {{
    {"AutoSwitchedLayerTitle", "Layer switched"},
    {"AutoSwitchedLayerMessage", "Your meeting started: %s layer chosen on %s."},
    {"MismatchedLayerTitle", "Layer does not match your meeting"},
    {"MismatchedLayerMessage", "Your meeting runs in %s, but %s shows another layer."},
    {"AutoSwitch", "Switch layers automatically"},
    {"QuitApp", "Quit"},
    {"UpdateAvailableTitle", "Update available"},
    {"UpdateAvailableMessage", "A new version of MossFeather is ready to download."},
}};

}  // namespace

// Linear scan of the table. The first matching key wins, and an unknown key gives an empty string.
std::string EnglishResourceStrings::GetString(std::string_view key) {
    for (const auto& [name, text] : kEnglish) {
        if (name == key) {
            return std::string(text);
        }
    }
    return {};
}

ResourceStrings& DefaultResourceStrings() {
    static EnglishResourceStrings strings;
    return strings;
}

// Walks the text once. "%s on %s" with {"Base", "K"} gives "Base on K", and with only {"Base"} it
// gives "Base on %s". A lone '%' at the very end is copied as is, because of the i + 1 check.
std::string FormatResourceText(std::string_view text, const std::vector<std::string>& arguments) {
    std::string result;
    result.reserve(text.size());
    std::size_t next = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 1 < text.size()) {
            if (text[i + 1] == '%') {
                result.push_back('%');
                ++i;
                continue;
            }
            if (text[i + 1] == 's' && next < arguments.size()) {
                result.append(arguments[next++]);
                ++i;
                continue;
            }
        }
        result.push_back(text[i]);
    }
    return result;
}

}  // namespace mossfeather::platform
