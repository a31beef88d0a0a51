/*
 * Tests SplitString and KeyboardColorConfig::Load, which reads the keyboardColorConfig composite
 * setting from AppData into a per-keyboard table of key colours. Each entry name splits on commas
 * into a keyboard name and three numbers from 0 to 255 packed as a<<16 | b<<8 | c. Only a UInt32
 * value gives a colour, its low three bytes becoming r, g and b. The last tests check that the
 * core loads this table when constructed and starts on an empty table when the settings file
 * cannot be parsed.
 */
#include "daemon/core/KeyboardColorConfig.h"

#include <gtest/gtest.h>

#include "daemon/core/MossfeatherWindows.h"
#include "platform/testing/InMemoryDevices.h"
#include "platform/testing/RecordingToaster.h"
#include "tests/support/TemporaryFolder.h"

namespace mossfeather {
namespace {

using platform::CompositeValue;
using platform::SettingValue;
using Strings = std::vector<std::string>;

TEST(SplitString, KeepsEmptyAndTrailingPieces) {
    struct Case {
        std::string text;
        std::string delimiter;
        Strings pieces;
    };
    // Every piece between delimiters is kept, so n delimiters give n+1 pieces: ",a,,b" gives four
    // and "" gives one empty piece, while an empty delimiter leaves the text whole.
    const Case cases[] = {
        {"Desk,1,2,3", ",", {"Desk", "1", "2", "3"}},
        {"a", ",", {"a"}},
        {"a,", ",", {"a", ""}},
        {",a,,b", ",", {"", "a", "", "b"}},
        {"", ",", {""}},
        {"a<>b<>", "<>", {"a", "b", ""}},
        {"a,b", "", {"a,b"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(SplitString(c.text, c.delimiter), c.pieces);
    }
}

// The colours the table holds, as "keyboard key=r,g,b" lines in sorted order.
Strings Lines(const KeyboardColorConfig& config) {
    Strings lines;
    for (const auto& [name, colors] : config.colors) {
        for (const auto& [key, rgb] : colors) {
            lines.push_back(name + " " + std::to_string(key) + "=" + std::to_string(rgb.r) + "," +
                            std::to_string(rgb.g) + "," + std::to_string(rgb.b));
        }
    }
    // Sorting makes the result independent of how either map level orders its entries.
    std::sort(lines.begin(), lines.end());
    return lines;
}

TEST(KeyboardColorConfig, TakesWellFormedUInt32EntriesAndSkipsTheRest) {
    // Desk,255,0,0 packs to 255<<16, and 0x00FF00 gives r 0, g 255, b 0.
    const std::string green = "Desk " + std::to_string(255 << 16) + "=0,255,0";
    struct Case {
        const char* name;
        std::optional<SettingValue> setting;
        Strings lines;
    };
    const auto one = [](std::string name, SettingValue value) {
        return SettingValue{CompositeValue{{std::move(name), std::move(value)}}};
    };
    // 0xFF102030 keeps only its low bytes 0x10, 0x20, 0x30, that is 16,32,48. "01,2,3x" still
    // packs to 1<<16 | 2<<8 | 3 = 66051. An entry is dropped for 256, -1, a leading blank, a field
    // count other than four or a non-UInt32 value, and an empty keyboard name is kept.
    const Case cases[] = {
        {"no setting", std::nullopt, {}},
        {"not a composite", SettingValue{std::string("Desk,1,2,3")}, {}},
        {"green on 255,0,0", one("Desk,255,0,0", {std::uint32_t{0x00FF00}}), {green}},
        {"the top byte is not a colour",
         one("Desk,0,0,1", {std::uint32_t{0xFF102030}}),
         {"Desk 1=16,32,48"}},
        {"256", one("Desk,256,0,0", {std::uint32_t{1}}), {}},
        {"-1", one("Desk,-1,0,0", {std::uint32_t{1}}), {}},
        {"three fields", one("Desk,1,2", {std::uint32_t{1}}), {}},
        {"five fields", one("Desk,1,2,3,4", {std::uint32_t{1}}), {}},
        {"a blank before a number", one("Desk, 1,2,3", {std::uint32_t{1}}), {}},
        {"leading zeros and trailing letters",
         one("Desk,01,2,3x", {std::uint32_t{0x010203}}),
         {"Desk 66051=1,2,3"}},
        {"a string value", one("Desk,1,2,3", {std::string("65280")}), {}},
        {"an Int32 value", one("Desk,1,2,3", {std::int32_t{65280}}), {}},
        {"a Boolean value", one("Desk,1,2,3", {platform::OtherValue{"Boolean", "true"}}), {}},
        {"a Double value", one("Desk,1,2,3", {platform::OtherValue{"Double", "1.5"}}), {}},
        {"an empty name", one(",1,2,3", {std::uint32_t{0x0000FF}}), {" 66051=0,0,255"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh folder per case, so no settings file carries over between cases.
        testing::TemporaryFolder folder;
        platform::AppData appData(folder.Path());
        if (c.setting) {
            // An unrelated setting stored beside it, so Load has to pick its own by name.
            appData.Insert("other", {std::uint32_t{7}});
            appData.Insert("keyboardColorConfig", *c.setting);
        }
        EXPECT_EQ(Lines(KeyboardColorConfig::Load(appData)), c.lines);
    }
}

TEST(KeyboardColorConfig, TheFirstStoredEntryOfAKeyWins) {
    // Desk,1,2,3 and Desk,001,2,3 both pack to key 66051, so whichever is stored first keeps its
    // colour: 0x111111 gives 17,17,17 and 0x222222 gives 34,34,34.
    for (const bool paddedFirst : {false, true}) {
        SCOPED_TRACE(paddedFirst);
        CompositeValue entries{{"Desk,1,2,3", {std::uint32_t{0x111111}}},
                               {"Desk,001,2,3", {std::uint32_t{0x222222}}},
                               {"Lap,1,2,3", {std::uint32_t{0x333333}}}};
        if (paddedFirst) {
            std::swap(entries[0], entries[1]);
        }
        testing::TemporaryFolder folder;
        platform::AppData appData(folder.Path());
        appData.Insert("keyboardColorConfig", {entries});
        EXPECT_EQ(Lines(KeyboardColorConfig::Load(appData)),
                  (Strings{paddedFirst ? "Desk 66051=34,34,34" : "Desk 66051=17,17,17",
                           "Lap 66051=51,51,51"}));
    }
}

TEST(KeyboardColorConfig, EntriesOfOtherTypesInTheFileAreSkipped) {
    testing::TemporaryFolder folder;
    // Read from the file: the Boolean, the Double and the UInt32 of 4294967296, one past the
    // largest 32-bit value, are all skipped, leaving Desk,4,0,0 with 255 in its blue byte.
    folder.Write("settings.json", R"({"values": [{"name": "keyboardColorConfig",
        "type": "Composite", "value": [
          {"name": "Desk,1,0,0", "type": "Boolean", "value": true},
          {"name": "Desk,2,0,0", "type": "Double", "value": 0.5},
          {"name": "Desk,3,0,0", "type": "UInt32", "value": 4294967296},
          {"name": "Desk,4,0,0", "type": "UInt32", "value": 255}]}]})");
    platform::AppData appData(folder.Path());
    EXPECT_EQ(Lines(KeyboardColorConfig::Load(appData)),
              Strings{"Desk " + std::to_string(4 << 16) + "=0,0,255"});
}

TEST(KeyboardColorConfig, TheCoreLoadsItAtConstruction) {
    testing::TemporaryFolder folder;
    platform::AppData appData(folder.Path());
    // Desk,0,0,5 packs to key 5, and 0x0A0B0C gives 10,11,12.
    appData.Insert("keyboardColorConfig",
                   {CompositeValue{{"Desk,0,0,5", {std::uint32_t{0x0A0B0C}}}}});
    MossfeatherWindows::Services services;
    // The core gets in-memory devices and this folder's AppData; the setting is inserted before
    // construction so that loading sees it.
    services.devices = std::make_shared<platform::DevicePlatform>(
        std::make_shared<platform::testing::InMemoryDevices>());
    services.appData = &appData;
    MossfeatherWindows core(std::move(services));
    EXPECT_EQ(Lines(core.ColorConfig()), Strings{"Desk 5=10,11,12"});
}

// A settings file that cannot be read no longer stops the core: it starts on an empty
// table, the file is kept aside, and the user is told once.
TEST(KeyboardColorConfig, TheCoreStartsOnDefaultsOverADamagedSettingsFile) {
    testing::TemporaryFolder folder;
    // Cut-off JSON that cannot be parsed.
    folder.Write("settings.json", R"({"values": [{"name": "keyboardColorConfig")");
    platform::AppData appData(folder.Path());
    platform::testing::RecordingToaster toaster;
    // The recording toaster replaces the default while the core runs, and the previous one is
    // restored afterwards.
    platform::Toaster* previous = platform::SetDefaultToaster(&toaster);
    MossfeatherWindows::Services services;
    services.devices = std::make_shared<platform::DevicePlatform>(
        std::make_shared<platform::testing::InMemoryDevices>());
    services.appData = &appData;
    {
        // The core lives only in this block, so it is gone before the previous toaster is
        // restored.
        MossfeatherWindows core(std::move(services));
        EXPECT_EQ(Lines(core.ColorConfig()), Strings{});
    }
    platform::SetDefaultToaster(previous);
    ASSERT_EQ(toaster.Toasts().size(), 1u);
    // The single toast names the damaged copy, and the settings file itself no longer exists at
    // its path.
    EXPECT_NE(toaster.Toasts()[0].message.find("settings.json.damaged-"), std::string::npos)
        << toaster.Toasts()[0].message;
    EXPECT_FALSE(std::filesystem::exists(appData.SettingsFile()));
}

}  // namespace
}  // namespace mossfeather
