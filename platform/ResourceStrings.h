#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mossfeather::platform {

// The program's localisable texts by resource key.
class ResourceStrings {
public:
    virtual ~ResourceStrings() = default;
    // The text of key; "" for an unknown key.
    virtual std::string GetString(std::string_view key) = 0;
};

// The built-in English texts.
class EnglishResourceStrings final : public ResourceStrings {
public:
    std::string GetString(std::string_view key) override;
};

ResourceStrings& DefaultResourceStrings();

// Fills a resource text: each "%s" takes the next argument in order and "%%" becomes "%".
// Nothing else is special: a "%d", a "%n" or a "%s" with no argument left stays as written.
std::string FormatResourceText(std::string_view text, const std::vector<std::string>& arguments);

}  // namespace mossfeather::platform
