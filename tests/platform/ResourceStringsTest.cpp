/*
 * Checks FormatResourceText and EnglishResourceStrings. FormatResourceText fills each %s with the
 * next argument and turns %% into %. Any other % sequence, and any %s left without an argument,
 * stays as written. Arguments are inserted as literal text and never read as formats.
 * EnglishResourceStrings must give non-empty English text for each key listed, with exactly the
 * stated number of %s placeholders, and an empty string for an unknown key.
 */
#include "platform/ResourceStrings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mossfeather::platform {
namespace {

TEST(ResourceText, OnlyPercentSAndDoublePercentAreFilledIn) {
    struct Case {
        const char* text;
        std::vector<std::string> arguments;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"%s layer on %s.", {"Zoom", "Lumen"}, "Zoom layer on Lumen."},
        {"100%% %s", {"Zoom", "Lumen"}, "100% Zoom"},
        // Nothing else is a placeholder: no argument is read, nothing is written.
        {"%d %n %x %p %ls %", {"Zoom", "Lumen"}, "%d %n %x %p %ls %"},
        {"%s, %s and %s", {"a", "b"}, "a, b and %s"},
        {"%s", {}, "%s"},
        // Arguments go in as they are, never read as texts to fill.
        {"%s|%s", {"%s%n", "%%"}, "%s%n|%%"},
        {"%%s", {"x"}, "%s"},
    };
    for (const Case& c : cases) {
        // The text is streamed with each failure so the failing case can be seen.
        EXPECT_EQ(FormatResourceText(c.text, c.arguments), c.expected) << c.text;
    }
}

TEST(ResourceText, EveryKeyTheProgramUsesHasItsEnglishText) {
    struct Key {
        const char* key;
        int placeholders;
    };
    EnglishResourceStrings strings;
    for (const Key& k :
         {Key{"AutoSwitchedLayerTitle", 0}, Key{"AutoSwitchedLayerMessage", 2},
          Key{"MismatchedLayerTitle", 0}, Key{"MismatchedLayerMessage", 2}, Key{"AutoSwitch", 0},
          Key{"QuitApp", 0}, Key{"UpdateAvailableTitle", 0}, Key{"UpdateAvailableMessage", 0}}) {
        const std::string text = strings.GetString(k.key);
        EXPECT_FALSE(text.empty()) << k.key;
        int found = 0;
        // The search resumes two characters past each %, so "%%" or any other sequence fails the
        // "%s" check.
        for (std::size_t at = text.find('%'); at != std::string::npos;
             at = text.find('%', at + 2)) {
            EXPECT_EQ(text.substr(at, 2), "%s") << k.key;
            ++found;
        }
        EXPECT_EQ(found, k.placeholders) << k.key;
    }
    // An unknown key gives an empty string rather than an error.
    EXPECT_EQ(strings.GetString("NoSuchKey"), "");
}

}  // namespace
}  // namespace mossfeather::platform
