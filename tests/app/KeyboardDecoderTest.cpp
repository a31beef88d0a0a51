/*
 * Tests KeyboardDecoder against the property-set replies that the bridge builds. The first test
 * makes two keyboards with MakeKeyboard, encodes them with BridgeReply::Keyboards, decodes the
 * result and compares its JSON field by field. The other tests build replies by hand with Set,
 * List, KeyboardWithRow and Key. They check that the decoder skips or shrugs off a bad top-level
 * list or item but throws KeyboardDecodeError for bad shapes inside a keyboard, and that app paths
 * always decode to eight slots.
 */
#include "app/KeyboardDecoder.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/Snapshot.h"
#include "appservice/BridgeMessages.h"
#include "tests/app/AppFixture.h"

namespace md = MossfeatherDaemon;
using mossfeather::KeyboardDecodeError;
using mossfeather::platform::PropertyValue;
using mossfeather::platform::Value;
using mossfeather::platform::ValueSet;
namespace KeyboardDecoder = mossfeather::KeyboardDecoder;
using namespace mossfeather::testing;

namespace {

// Builds one key record with the given size, icon, colours, action type and macros. The test
// expects {} for a colour to decode to null, and {255, 0, 0, 0} to decode to black with r, g and b
// all 0.
std::shared_ptr<md::IKey> MakeKey(float w, float h, std::shared_ptr<md::IMossfeatherIcon> icon,
                                  md::Color inactive, md::Color active, std::int32_t action,
                                  std::vector<std::uint32_t> macros) {
    md::KeyFields fields;
    fields.size = {w, h};
    fields.icon = std::move(icon);
    fields.orientation = 1;
    fields.action = std::make_shared<md::KeyAction>(action, std::move(macros));
    fields.inactiveColor = inactive;
    fields.activeColor = active;
    return std::make_shared<md::Key>(std::move(fields));
}

// Builds a keyboard whose first layer has rows copies of one three-cell row: a key, an empty cell
// and a second key. Its second layer has no rows.
std::shared_ptr<md::IKeyboard> MakeKeyboard(std::u16string id, std::int32_t model, int rows) {
    md::KeyboardFields fields;
    fields.id = id;
    // The non-ASCII character checks that the name survives the encode and decode unchanged.
    fields.name = u"Board \u00e9";
    fields.model = model;
    std::vector<md::KeyRow> grid;
    for (int row = 0; row < rows; ++row) {
        grid.push_back({
            MakeKey(1.5f, 2.0f, std::make_shared<md::MossfeatherIcon>(0, 12), {255, 1, 2, 3},
                    {255, 0, 0, 0}, 2, {}),
            nullptr,
            MakeKey(1, 1, std::make_shared<md::MossfeatherIcon>(3, 0xFFFFFFFFull + 5), {}, {}, 0,
                    {4, 224}),
        });
    }
    fields.layers.push_back(std::make_shared<md::Layer>(2, grid));
    fields.layers.push_back(std::make_shared<md::Layer>(1, std::vector<md::KeyRow>{}));
    // Eight paths: one set, six empty, and a last one of three units with embedded NULs that must
    // come back whole rather than cut at the first NUL.
    fields.appPaths = {u"/usr/bin/zoom", u"", u"", u"", u"", u"", u"", std::u16string(u"x\0\0", 3)};
    return std::make_shared<md::Keyboard>(std::move(fields), nullptr);
}

// Turns a decoded list into JSON, or into the string "no array" when DecodeKeyboards returns an
// empty result, so that both outcomes compare as JSON. A thrown KeyboardDecodeError passes through
// to the caller.
nlohmann::json Decode(const ValueSet& reply) {
    const auto result = KeyboardDecoder::DecodeKeyboards(reply);
    return result ? result->ToJson() : nlohmann::json("no array");
}

TEST(KeyboardDecoder, RoundTripsTheBridgesSnapshotOfBothModels) {
    const std::vector<std::shared_ptr<md::IKeyboard>> keyboards = {MakeKeyboard(u"lumen-1", 0, 2),
                                                                   MakeKeyboard(u"grove-1", 1, 3)};
    ValueSet reply =
        mossfeather::bridge::BridgeReply::Keyboards(mossfeather::bridge::KeyboardList(keyboards));
    const nlohmann::json decoded = Decode(reply);
    // Stops before indexing if the two keyboards did not both come back, and dump shows what did.
    ASSERT_EQ(decoded.size(), 2u) << decoded.dump();

    // Expected JSON of the first cell, built by MakeKey's first call. The predefined icon keeps id
    // 12, and the colour {255, 1, 2, 3} yields r 1, g 2, b 3.
    const nlohmann::json keyTwo = {
        {"size", {{"x", 1}, {"y", 2}}},
        {"icon", {{"type", "predefined"}, {"id", 12}}},
        {"orientation", 1},
        {"inactiveColor", {{"r", 1}, {"g", 2}, {"b", 3}}},
        {"activeColor", {{"r", 0}, {"g", 0}, {"b", 0}}},  // set black is sent
        {"action", {{"type", 2}, {"macros", nlohmann::json::array()}}},
    };
    // Expected JSON of the third cell: a custom icon with the wide id, colours given as {} decoded
    // to null, and macros kept in order.
    const nlohmann::json keyOne = {
        {"size", {{"x", 1}, {"y", 1}}},
        {"icon", {{"type", "custom"}, {"id", 0xFFFFFFFFll + 5}}},
        {"orientation", 1},
        {"inactiveColor", nullptr},
        {"activeColor", nullptr},
        {"action", {{"type", 0}, {"macros", {4, 224}}}},
    };
    // The empty middle cell becomes JSON null.
    const nlohmann::json row = {keyTwo, nullptr, keyOne};
    for (int i = 0; i < 2; ++i) {
        const auto& keyboard = decoded[i];
        // Keyboards decode in the order they were placed in the reply.
        EXPECT_EQ(keyboard["id"], i == 0 ? "lumen-1" : "grove-1");
        EXPECT_EQ(keyboard["name"], "Board \u00e9");
        // model was set to the loop index, 0 and 1.
        EXPECT_EQ(keyboard["model"], i);
        ASSERT_EQ(keyboard["layers"].size(), 2u);
        EXPECT_EQ(keyboard["layers"][0]["type"], 2);
        // The lumen board was built with 2 rows and the grove board with 3.
        EXPECT_EQ(keyboard["layers"][0]["keys"].size(), i == 0 ? 2u : 3u);
        EXPECT_EQ(keyboard["layers"][0]["keys"][0], row);
        EXPECT_EQ(keyboard["layers"][1],
                  (nlohmann::json{{"type", 1}, {"keys", nlohmann::json::array()}}));
        EXPECT_EQ(keyboard["appPaths"].size(), 8u);
        EXPECT_EQ(keyboard["appPaths"][0], "/usr/bin/zoom");
        // Comparing against a three-byte std::string checks that the NULs are kept.
        EXPECT_EQ(keyboard["appPaths"][7], std::string("x\0\0", 3));
    }
}

// A list is a plain record keyed by "count" and decimal indices. The alias only makes the test
// data read as lists.
ValueSet List(std::initializer_list<std::pair<std::u16string, Value>> entries) {
    return Set(entries);
}

// A keyboard record with one layer holding one row made of row.
ValueSet KeyboardWithRow(const ValueSet& row) {
    // The nesting runs keyboards, item 0, layers, item 0, keys, item 0, and each list has count 1.
    return Set({{u"keyboards",
                 List({{u"count", U32(1)},
                       {u"0", Set({{u"layers",
                                    List({{u"count", U32(1)},
                                          {u"0", Set({{u"type", U32(0)},
                                                      {u"keys", List({{u"count", U32(1)},
                                                                      {u"0", row}})}})}})}})}})}});
}

// A key record with the four fields every case here supplies, all UInt32. The extra entries are
// inserted afterwards, and the "sizeX as Int32" case relies on that to replace the UInt32 default.
ValueSet Key(std::initializer_list<std::pair<std::u16string, Value>> extra = {}) {
    ValueSet key = Set({{u"sizeX", U32(1)},
                        {u"sizeY", U32(1)},
                        {u"orientation", U32(0)},
                        {u"actionType", U32(3)}});
    for (const auto& [k, v] : extra) {
        key.Insert(k, v);
    }
    return key;
}

// Faults in the outer keyboard list make the decoder skip an item or return nothing, while faults
// inside a keyboard throw.
TEST(KeyboardDecoder, LenientAtTheTopStrictInside) {
    // A default Value serves as the null entry for an item or cell.
    const Value null;
    struct Case {
        const char* name;
        ValueSet reply;
        const char* expected;  // JSON, "no array", or "error"
    };
    // At the top, a list with no count, or with a count of the wrong type, reads as empty. Missing
    // or non-record items are skipped, and an id that is not a string decodes as "unknown id",
    // next to "unknown name". Counts of 4000000000, or 0xFFFFFFFF (4294967295) in a nested list,
    // throw, as do a layers field that is not a record or that lacks a count.
    const Case cases[] = {
        {"no keyboards record", Set({}), R"("no array")"},
        {"keyboards not a record", Set({{u"keyboards", U32(0)}}), R"("no array")"},
        {"count 0", Set({{u"keyboards", List({{u"count", U32(0)}})}}), "[]"},
        {"no count", Set({{u"keyboards", List({{u"0", Set({})}})}}), "[]"},
        {"count mistyped", Set({{u"keyboards", List({{u"count", I32(1)}, {u"0", Set({})}})}}),
         "[]"},
        {"missing item skipped",
         Set({{u"keyboards", List({{u"count", U32(2)}, {u"1", Set({{u"id", U32(4)}})}})}}),
         R"([{"appPaths":[],"id":"unknown id","layers":[],"model":0,"name":"unknown name"}])"},
        {"item not a record skipped",
         Set({{u"keyboards", List({{u"count", U32(1)}, {u"0", null}})}}), "[]"},
        {"hostile count at the top",
         Set({{u"keyboards", List({{u"count", U32(4000000000u)}, {u"0", Set({})}})}}), "error"},
        {"layers not a record",
         Set({{u"keyboards", List({{u"count", U32(1)}, {u"0", Set({{u"layers", Str(u"x")}})}})}}),
         "error"},
        {"layer list without count",
         Set({{u"keyboards", List({{u"count", U32(1)}, {u"0", Set({{u"layers", Set({})}})}})}}),
         "error"},
        {"hostile nested count",
         Set({{u"keyboards",
               List({{u"count", U32(1)},
                     {u"0", Set({{u"layers", List({{u"count", U32(0xFFFFFFFFu)}})}})}})}}),
         "error"},
        {"row with a null cell",
         KeyboardWithRow(List({{u"count", U32(3)}, {u"0", Key()}, {u"1", null}, {u"2", Key()}})),
         "row3"},
        {"colour as UInt32",
         KeyboardWithRow(List(
             {{u"count", U32(1)},
              {u"0",
               Key({{u"activeColor", Set({{u"r", U32(1)}, {u"g", U32(1)}, {u"b", U32(1)}})}})}})),
         "error"},
        {"sizeX as Int32",
         KeyboardWithRow(List({{u"count", U32(1)}, {u"0", Key({{u"sizeX", I32(1)}})}})), "error"},
        {"macros with a gap",
         KeyboardWithRow(
             List({{u"count", U32(1)},
                   {u"0", Key({{u"actionMacros",
                                List({{u"count", U32(3)}, {u"0", U32(4)}, {u"2", U32(7)}})}})}})),
         "macros"},
        {"actionMacros not a record",
         KeyboardWithRow(List({{u"count", U32(1)}, {u"0", Key({{u"actionMacros", U32(1)}})}})),
         "error"},
        {"icon without id",
         KeyboardWithRow(List(
             {{u"count", U32(1)}, {u"0", Key({{u"icon", Set({{u"type", Str(u"custom")}})}})}})),
         "error"},
    };
    for (const Case& c : cases) {
        // Names the failing case in the gtest output.
        SCOPED_TRACE(c.name);
        const std::string expected = c.expected;
        // Error cases check only that KeyboardDecodeError is thrown.
        if (expected == "error") {
            EXPECT_THROW(KeyboardDecoder::DecodeKeyboards(c.reply), KeyboardDecodeError);
            continue;
        }
        const nlohmann::json decoded = Decode(c.reply);
        // A three-cell row with a null middle keeps both its length and the null. A Key with no
        // icon, colours or macros decodes them to null, null and an empty list.
        if (expected == "row3") {
            const auto& cells = decoded[0]["layers"][0]["keys"][0];
            ASSERT_EQ(cells.size(), 3u);
            EXPECT_TRUE(cells[0].is_object() && cells[1].is_null() && cells[2].is_object());
            EXPECT_TRUE(cells[0]["inactiveColor"].is_null() && cells[0]["icon"].is_null());
            EXPECT_EQ(cells[0]["action"]["macros"], nlohmann::json::array());
        } else if (expected == "macros") {
            EXPECT_EQ(decoded[0]["layers"][0]["keys"][0][0]["action"]["macros"],
                      nlohmann::json::parse("[4,null,7]"));
        } else {
            // All other cases compare the whole decoded value, including the "no array" string.
            EXPECT_EQ(decoded, nlohmann::json::parse(expected));
        }
    }
}

// Keys 0 to 8 except 3 are inserted, with a count of 100, yet the result has exactly eight
// entries: slot 3 is null, and key 8 and the count are ignored.
TEST(KeyboardDecoder, AppPathsAreAlwaysEightItems) {
    ValueSet paths;
    for (int i = 0; i <= 8; ++i) {
        if (i == 3) {
            continue;
        }
        const std::string digits = std::to_string(i);
        paths.Insert(std::u16string(digits.begin(), digits.end()), Set({{u"appPath", Str(u"p")}}));
    }
    // A count of 100 does not make the result longer.
    paths.Insert(u"count", U32(100));
    const auto decoded = KeyboardDecoder::DecodeAppPaths(paths).ToJson();
    EXPECT_EQ(decoded, nlohmann::json::parse(R"(["p","p","p",null,"p","p","p","p"])"));
    // Replacing entry 0 with a UInt32 path makes the whole decode throw.
    paths.Insert(u"0", Set({{u"appPath", U32(1)}}));
    EXPECT_THROW(KeyboardDecoder::DecodeAppPaths(paths), KeyboardDecodeError);
}

}  // namespace
