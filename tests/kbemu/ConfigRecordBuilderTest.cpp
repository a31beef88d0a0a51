/*
 * Checks BuildConfigRecord, which turns a JSON layout into a byte record, against hand-written
 * fixture records, a full-length app path, layouts it must refuse with LayoutError, and the
 * example layout file read through LoadLayout. SameRecord names the first differing offset instead
 * of printing both vectors.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/ConfigRecordFixtures.h"
#include "tools/kbemu/ConfigRecordBuilder.h"

using kbemu::BuildConfigRecord;
using kbemu::LayoutError;
using nlohmann::json;

namespace {

// Compares records and names the first differing offset, which a plain vector compare hides
// in a thousand bytes of output.
testing::AssertionResult SameRecord(const std::vector<uint8_t>& actual,
                                    const std::vector<uint8_t>& expected) {
    // Compares the common prefix first, so a record that is short but otherwise right gives the
    // size message: 170 matching bytes against 171 reads "size 170, expected 171".
    for (size_t i = 0; i < std::min(actual.size(), expected.size()); ++i) {
        if (actual[i] != expected[i]) {
            return testing::AssertionFailure()
                   << "byte " << i << " is " << int(actual[i]) << ", expected " << int(expected[i]);
        }
    }
    if (actual.size() != expected.size()) {
        return testing::AssertionFailure()
               << "size " << actual.size() << ", expected " << expected.size();
    }
    return testing::AssertionSuccess();
}

std::string ExampleLayoutPath() {
    // Anchored at the source tree, so the test does not depend on the working directory.
    return (std::filesystem::path(MOSSFEATHER_SOURCE_DIR) /
            "tools/kbemu/layouts/lumen-two-layers.json")
        .string();
}

}  // namespace

// Worked sizes: one lumen layer with two rows is 2 + (1 + 2 × 84) = 171, and no layers with a tail
// is 2 + 1025 = 1027.
TEST(ConfigRecordBuilder, BuildsEachHandWrittenFixtureByteForByte) {
    // Record sizes follow from the layout: 2 + layers x (1 + rows x 84) [+ 1025 tail].
    const std::vector<std::pair<const mossfeather::testing::ConfigRecordFixture*, size_t>> cases = {
        {&mossfeather::testing::LumenOneLayer(), 171},
        {&mossfeather::testing::LumenTwoLayersWithTail(), 2 + 2 * 169 + 1025},
        {&mossfeather::testing::GroveWithTail(), 1280},
        {&mossfeather::testing::NoLayersWithTail(), 1027},
    };
    for (const auto& [fixture, size] : cases) {
        SCOPED_TRACE(fixture->name);
        EXPECT_EQ(fixture->record.size(), size);
        EXPECT_TRUE(SameRecord(BuildConfigRecord(fixture->layout), fixture->record));
    }
}

TEST(ConfigRecordBuilder, PathOfFullLengthHasEveryGroupReversed) {
    std::string path;
    // 16 groups of "abcdefgh" give a path of exactly 128 bytes, the longest accepted.
    for (int i = 0; i < 16; ++i) {
        path += "abcdefgh";
    }
    const json layout = {{"model", "lumen"},
                         {"layers", json::array()},
                         {"tail", {{"locale", 1}, {"appPaths", {"", path}}}}};
    const std::vector<uint8_t> record = BuildConfigRecord(layout);
    // No layers plus the tail: 2 + 1025.
    ASSERT_EQ(record.size(), 1027u);
    // The locale sits at byte 2, then the 128-byte path slots begin at byte 3, so the second path
    // starts at 3 + 128 = 131.
    const size_t path1 = 3 + 128;
    for (size_t group = 0; group < 16; ++group) {
        const std::string wire(record.begin() + path1 + group * 8,
                               record.begin() + path1 + group * 8 + 8);
        // Each 8-byte group of the path is stored in reverse byte order.
        EXPECT_EQ(wire, "hgfedcba") << "group " << group;
    }
    EXPECT_EQ(record[2], 1);
}

TEST(ConfigRecordBuilder, RejectsLayoutsThatGiveNoRecord) {
    const json key = {{"row", 0}, {"position", 0}, {"slot", 1}};
    // A one-layer lumen layout whose single key has the given fields replaced.
    const auto lumenWithKey = [&](const json& change) {
        json k = key;
        k.update(change);
        return json{{"model", "lumen"}, {"layers", {{{"type", 0}, {"keys", {k}}}}}};
    };
    const auto lumenWithTail = [](const json& tail) {
        return json{{"model", "lumen"}, {"layers", json::array()}, {"tail", tail}};
    };
    const struct {
        const char* what;
        json layout;
    } cases[] = {
        {"unknown model", {{"model", "oak"}, {"layers", json::array()}}},
        {"no layers", {{"model", "lumen"}}},
        {"row beyond a lumen", lumenWithKey({{"row", 2}})},
        {"position beyond four", lumenWithKey({{"position", 4}})},
        {"shape above 3", lumenWithKey({{"shape", 4}})},
        {"slot above 63", lumenWithKey({{"slot", 64}})},
        {"negative action", lumenWithKey({{"action", -1}})},
        {"four key codes", lumenWithKey({{"keyCodes", {1, 2, 3, 4}}})},
        {"key code above a byte", lumenWithKey({{"keyCodes", {256}}})},
        {"colour of two parts", lumenWithKey({{"colorA", {1, 2}}})},
        {"colour part above a byte", lumenWithKey({{"colorB", {0, 256, 0}}})},
        {"predefined icon above 12 bits", lumenWithKey({{"icon", {{"predefined", 0x1000}}}})},
        {"predefined icon 0", lumenWithKey({{"icon", {{"predefined", 0}}}})},
        {"unknown icon kind", lumenWithKey({{"icon", {{"emoji", 1}}}})},
        {"two keys at one position",
         {{"model", "lumen"}, {"layers", {{{"type", 0}, {"keys", {key, key}}}}}}},
        {"path of 129 bytes", lumenWithTail({{"appPaths", {std::string(129, 'a')}}})},
        {"nine paths", lumenWithTail({{"appPaths", std::vector<std::string>(9)}})},
        {"path not a text", lumenWithTail({{"appPaths", {1}}})},
        {"record beyond one frame",
         {{"model", "grove"},
          {"layers", std::vector<json>(255, {{"type", 0}})},
          {"tail", {{"locale", 0}}}}},
    };
    // Each case must throw LayoutError itself; any other exception, or none at all, fails it.
    for (const auto& c : cases) {
        EXPECT_THROW(BuildConfigRecord(c.layout), LayoutError) << c.what;
    }
}

TEST(ConfigRecordBuilder, ExampleLayoutFileGivesATwoLayerRecordWithTail) {
    const json layout = kbemu::LoadLayout(ExampleLayoutPath());
    const std::vector<uint8_t> record = BuildConfigRecord(layout);
    // Two lumen layers of 169 bytes each plus the tail.
    ASSERT_EQ(record.size(), 2u + 2 * 169 + 1025);
    // Byte 0 holds the layer count.
    EXPECT_EQ(record[0], 2);
    EXPECT_EQ(record[2], 0);        // Custom
    // The second layer begins 169 bytes after the first, at byte 171.
    EXPECT_EQ(record[2 + 169], 2);  // Zoom

    // A missing file is reported as LayoutError as well.
    EXPECT_THROW(kbemu::LoadLayout(ExampleLayoutPath() + ".missing"), LayoutError);
}
