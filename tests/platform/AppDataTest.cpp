#include "platform/AppData.h"

#include <gtest/gtest.h>

#include "tests/support/TemporaryFolder.h"

namespace mossfeather::platform {
namespace {

TEST(AppData, KeepsTypesAndStoredOrderAcrossInstances) {
    testing::TemporaryFolder folder;
    const CompositeValue composite{{"z", {std::uint32_t{1}}},
                                   {"a", {std::int32_t{1}}},
                                   {"m", {std::string("1")}},
                                   {"nested", {CompositeValue{{"x", {std::int32_t{-5}}}}}}};
    {
        AppData writer(folder.Path() / "sub");
        EXPECT_EQ(writer.Lookup("values"), std::nullopt);  // no file yet
        writer.Insert("values", {composite});
        writer.Insert("count", {std::uint32_t{4000000000u}});
        writer.Insert("values", {std::string("replaced")});
        writer.Insert("values", {composite});
    }
    AppData reader(folder.Path() / "sub");
    EXPECT_EQ(reader.Lookup("values"), SettingValue{composite});
    EXPECT_EQ(reader.Lookup("count"), SettingValue{std::uint32_t{4000000000u}});
    EXPECT_EQ(reader.Lookup("missing"), std::nullopt);
}

TEST(AppData, AFileNotOfTypedValuesIsAnError) {
    const char* const files[] = {
        "not json",
        R"({"other": []})",
        R"({"values": {"name": "a"}})",
        R"({"values": [{"type": "String", "value": "x"}]})",
        R"({"values": [{"name": "a", "value": "x"}]})",
        R"({"values": [{"name": "a", "type": "String"}]})",
    };
    for (const char* file : files) {
        SCOPED_TRACE(file);
        testing::TemporaryFolder folder;
        folder.Write("settings.json", file);
        AppData appData(folder.Path());
        EXPECT_THROW(appData.Lookup("a"), AppDataError);
    }
}

TEST(AppData, ValuesOfOtherTypesOrOutOfRangeAreKeptAsOtherValues) {
    struct Case {
        const char* entry;
        OtherValue other;
    };
    const Case cases[] = {
        {R"({"name": "a", "type": "UInt32", "value": -1})", {"UInt32", "-1"}},
        {R"({"name": "a", "type": "Int32", "value": 2147483648})", {"Int32", "2147483648"}},
        {R"({"name": "a", "type": "UInt32", "value": 4294967296})", {"UInt32", "4294967296"}},
        {R"({"name": "a", "type": "String", "value": 1})", {"String", "1"}},
        {R"({"name": "a", "type": "Double", "value": 1.5})", {"Double", "1.5"}},
        {R"({"name": "a", "type": "Boolean", "value": true})", {"Boolean", "true"}},
        {R"({"name": "a", "type": "Composite", "value": 3})", {"Composite", "3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        testing::TemporaryFolder folder;
        folder.Write("settings.json", std::string(R"({"values": [)") + c.entry + "]}");
        AppData appData(folder.Path());
        EXPECT_EQ(appData.Lookup("a"), SettingValue{c.other});
        // A rewrite of the file keeps it as it was.
        appData.Insert("b", {std::int32_t{-7}});
        EXPECT_EQ(AppData(folder.Path()).Lookup("a"), SettingValue{c.other});
        EXPECT_EQ(AppData(folder.Path()).Lookup("b"), SettingValue{std::int32_t{-7}});
    }
}

}  // namespace
}  // namespace mossfeather::platform
