/*
 * Checks the bridge's message helpers: typed readers over a ValueSet that fall back to defaults,
 * builders for requests and notifications, and the conversion of a keyboard snapshot into nested
 * value sets. Lists are stored as indexed sets, with a "count" entry plus items keyed "0", "1" and
 * so on, and are read back by ReadIndexedValueSet. The keyboard test builds one snapshot and walks
 * its record down to single keys.
 */
#include <gtest/gtest.h>

#include <memory>

#include "api/Snapshot.h"
#include "appservice/BridgeMessages.h"

namespace mossfeather::bridge {
namespace {

namespace md = MossfeatherDaemon;

TEST(BridgeMessages, MissingNullAndMistypedValuesReadAsTheirDefaults) {
    ValueSet m;
    m.Insert(u"s", PropertyValue::CreateString(u"text"));
    m.Insert(u"i", PropertyValue::CreateInt32(7));
    m.Insert(u"b", PropertyValue::CreateBoolean(false));
    m.Insert(u"null", Value());
    m.Insert(u"u", PropertyValue::CreateUInt32(7));
    m.Insert(u"digits", PropertyValue::CreateString(u"7"));
    m.Insert(u"falseText", PropertyValue::CreateString(u"false"));

    EXPECT_EQ(ReadString(m, u"s"), u"text");
    EXPECT_EQ(ReadInt32(m, u"i"), 7);
    EXPECT_FALSE(ReadBoolean(m, u"b", true));
    // A reader returns its default whenever the key is missing, null or of another type: "" for
    // strings, -1 for Int32, the given fallback for booleans. Nothing is converted, so a UInt32 7
    // is not an Int32, the text "7" is not a number, and "false" is not a boolean.
    for (const char16_t* key : {u"missing", u"null", u"u", u"i", u"b"}) {
        // The key's length is streamed only to tell the rows apart in a failure message.
        EXPECT_EQ(ReadString(m, key), u"") << std::u16string(key).size();
    }
    for (const char16_t* key : {u"missing", u"null", u"u", u"digits", u"b"}) {
        EXPECT_EQ(ReadInt32(m, key), -1);
    }
    for (const char16_t* key : {u"missing", u"null", u"falseText", u"i"}) {
        EXPECT_TRUE(ReadBoolean(m, key, true));
    }
    EXPECT_EQ(ReadString(m, u"S"), u"");  // keys are case-sensitive
}

TEST(BridgeMessages, RequestsCarryTheirArgumentsWithTheirTypes) {
    // Nine entries: "method", "keyboardId" and the seven numeric arguments, of which r and
    // animationType come back as Int32.
    const ValueSet m = BridgeRequest::SetLed(u"kb", 0, 1, 255, 0, 0, 1, 0);
    EXPECT_EQ(m.Size(), 9u);
    EXPECT_EQ(ReadString(m, u"method"), u"setLed");
    EXPECT_EQ(ReadString(m, u"keyboardId"), u"kb");
    EXPECT_EQ(m.Lookup(u"r")->TryInt32(), 255);
    EXPECT_EQ(m.Lookup(u"animationType")->TryInt32(), 1);
    // Boolean arguments keep their type, so false is stored as a Boolean, not as a number.
    EXPECT_EQ(BridgeRequest::SetCancelUpdate(false).Lookup(u"cancel")->TryBoolean(), false);
    EXPECT_EQ(BridgeNotification::KeyboardVersionNewer(u"Grove").Size(), 2u);
    EXPECT_EQ(ReadString(BridgeNotification::Make(notification::kExit), u"type"), u"exit");
}

std::shared_ptr<md::IKey> MakeKey(md::KeyFields f) {
    return std::make_shared<md::Key>(std::move(f));
}

TEST(BridgeMessages, TheKeyboardRecordFollowsTheSnapshot) {
    md::KeyFields plain;
    // The width 1.5 reads back as sizeX 1, so the fraction is dropped in the record.
    plain.size = {1.5f, 2.0f};
    plain.action = std::make_shared<md::KeyAction>(0, std::vector<std::uint32_t>{224, 4});
    md::KeyFields coloured;
    coloured.size = {1, 1};
    // The icon made with 7 reads back as type "custom" and the one made with 0 as "predefined",
    // each keeping its id, even ~0.
    coloured.icon = std::make_shared<md::MossfeatherIcon>(7, ~0ull);
    coloured.orientation = 2;
    // The record keeps three entries, r, g and b, from the last three components; the leading 255
    // does not appear in it.
    coloured.inactiveColor = {255, 0, 0, 0};  // a set black
    coloured.activeColor = {255, 1, 2, 3};
    coloured.action = std::make_shared<md::KeyAction>(12, std::vector<std::uint32_t>{});
    md::KeyFields predefined = coloured;
    predefined.icon = std::make_shared<md::MossfeatherIcon>(0, 3);
    // Row 0 holds two keys and an empty cell; row 1 holds only empty cells, which become null
    // items but still count.
    std::vector<md::KeyRow> rows = {{MakeKey(plain), MakeKey(coloured), nullptr},
                                    {nullptr, nullptr}};
    md::KeyboardFields kf;
    kf.id = u"id-1";
    kf.name = u"Grove";
    kf.model = 1;
    kf.layers = {std::make_shared<md::Layer>(4, rows),
                 std::make_shared<md::Layer>(0, std::vector<md::KeyRow>{{MakeKey(predefined)}})};
    // The first path is 6 visible units plus 122 NULs, exactly 128 units, and the list has three
    // entries where the record carries eight.
    kf.appPaths = {std::u16string(u"C:\\app") + std::u16string(122, u'\0'), u"", u""};
    md::Keyboard keyboard(kf, nullptr);

    // The record taken out of a one-item list must equal the one built directly from the same
    // fields.
    const ValueSet list = KeyboardList({std::make_shared<md::Keyboard>(kf, nullptr)});
    const auto items = ReadIndexedValueSet(list);
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), 1u);
    const ValueSet& record = *(*items)[0]->TryValueSet();
    EXPECT_EQ(record, KeyboardRecord(keyboard));
    EXPECT_EQ(ReadString(record, u"id"), u"id-1");
    EXPECT_EQ(ReadString(record, u"name"), u"Grove");
    EXPECT_EQ(ReadUInt32(record, u"model"), 1u);

    // Application paths: "0" to "7" without "count", 128 units kept, the short list padded.
    const ValueSet& paths = *ReadValueSet(record, u"appPaths");
    EXPECT_EQ(paths.Size(), 8u);
    EXPECT_FALSE(paths.HasKey(u"count"));
    EXPECT_EQ(ReadString(*ReadValueSet(paths, u"0"), u"appPath").size(), 128u);
    EXPECT_EQ(ReadString(*ReadValueSet(paths, u"7"), u"appPath"), u"");

    const ValueSet& layers = *ReadValueSet(record, u"layers");
    EXPECT_EQ(ReadUInt32(layers, u"count"), 2u);
    const ValueSet& layer = *ReadValueSet(layers, u"0");
    EXPECT_EQ(ReadUInt32(layer, u"type"), 4u);
    const ValueSet& grid = *ReadValueSet(layer, u"keys");
    EXPECT_EQ(ReadUInt32(grid, u"count"), 2u);
    const ValueSet& row = *ReadValueSet(grid, u"0");
    EXPECT_EQ(ReadUInt32(row, u"count"), 3u);  // the empty cell counts
    EXPECT_TRUE(row.Lookup(u"2")->IsNull());
    const ValueSet& emptyRow = *ReadValueSet(grid, u"1");
    EXPECT_EQ(ReadUInt32(emptyRow, u"count"), 2u);
    EXPECT_TRUE(emptyRow.Lookup(u"0")->IsNull());

    const ValueSet& first = *ReadValueSet(row, u"0");
    EXPECT_EQ(ReadUInt32(first, u"sizeX"), 1u);
    EXPECT_EQ(ReadUInt32(first, u"sizeY"), 2u);
    // A key without an icon keeps an "icon" entry set to null, while unset colours leave no entry
    // at all.
    EXPECT_TRUE(first.Lookup(u"icon")->IsNull());
    EXPECT_FALSE(first.HasKey(u"inactiveColor"));
    EXPECT_FALSE(first.HasKey(u"activeColor"));
    EXPECT_EQ(ReadUInt32(first, u"actionType"), 0u);
    const ValueSet& macros = *ReadValueSet(first, u"actionMacros");
    EXPECT_EQ(ReadUInt32(macros, u"count"), 2u);
    EXPECT_EQ(ReadUInt32(macros, u"0"), 224u);
    EXPECT_EQ(ReadUInt32(macros, u"1"), 4u);

    const ValueSet& second = *ReadValueSet(row, u"1");
    const ValueSet& icon = *ReadValueSet(second, u"icon");
    EXPECT_EQ(ReadString(icon, u"type"), u"custom");
    EXPECT_EQ(ReadUInt64(icon, u"id"), ~0ull);
    EXPECT_EQ(ReadUInt32(second, u"orientation"), 2u);
    const ValueSet& black = *ReadValueSet(second, u"inactiveColor");
    EXPECT_EQ(black.Size(), 3u);
    EXPECT_EQ(ReadUInt8(black, u"r"), 0);
    const ValueSet& active = *ReadValueSet(second, u"activeColor");
    EXPECT_EQ(ReadUInt8(active, u"r"), 1);
    EXPECT_EQ(ReadUInt8(active, u"g"), 2);
    EXPECT_EQ(ReadUInt8(active, u"b"), 3);
    // An action with no macros still gets an indexed set, with count 0.
    EXPECT_EQ(*ReadValueSet(second, u"actionMacros"), MakeIndexedValueSet({}));

    const ValueSet& other = *ReadValueSet(
        *ReadValueSet(*ReadValueSet(*ReadValueSet(layers, u"1"), u"keys"), u"0"), u"0");
    EXPECT_EQ(ReadString(*ReadValueSet(other, u"icon"), u"type"), u"predefined");
    EXPECT_EQ(ReadUInt64(*ReadValueSet(other, u"icon"), u"id"), 3u);

    // An empty keyboard list is just the indexed set with count 0.
    EXPECT_EQ(KeyboardList({}), MakeIndexedValueSet({}));
    EXPECT_EQ(ReadUInt32(KeyboardList({}), u"count"), 0u);
}

TEST(BridgeMessages, ASnapshotWithoutAKeyActionFailsInsteadOfInventingOne) {
    md::KeyFields f;
    // Default KeyFields carry no action, and building the record throws rather than writing a
    // default action.
    EXPECT_THROW(KeyRecord(md::Key(f)), std::runtime_error);
}

TEST(BridgeMessages, AnIndexedSetNeedsItsCountAndEveryItem) {
    // Null items are allowed, but a missing item, a count of 4000000000 with no items behind it,
    // or a count stored as Int32 instead of UInt32 each make the read fail.
    ValueSet set = MakeIndexedValueSet({PropertyValue::CreateUInt32(1), Value()});
    EXPECT_EQ(ReadIndexedValueSet(set)->size(), 2u);
    set.Remove(u"1");
    EXPECT_FALSE(ReadIndexedValueSet(set));
    ValueSet huge;
    huge.Insert(u"count", PropertyValue::CreateUInt32(4000000000u));
    EXPECT_FALSE(ReadIndexedValueSet(huge));
    ValueSet mistyped;
    mistyped.Insert(u"count", PropertyValue::CreateInt32(0));
    EXPECT_FALSE(ReadIndexedValueSet(mistyped));
}

}  // namespace
}  // namespace mossfeather::bridge
