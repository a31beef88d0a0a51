#include "platform/AppData.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <vector>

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

// A settings file that cannot be read is moved aside whole, reads find no settings, the
// program is told once, and the next write starts a fresh file.
struct DamageRig {
    testing::TemporaryFolder folder;
    std::vector<std::pair<std::filesystem::path, std::string>> told;
    AppData appData{folder.Path(),
                    [this](const std::filesystem::path& keptAs, const std::string& reason) {
                        told.emplace_back(keptAs, reason);
                    }};

    std::filesystem::path File() const { return appData.SettingsFile(); }
};

TEST(AppData, ADamagedFileIsPutAsideAndTheDefaultsServe) {
    std::string deep = R"({"values": [{"name": "a", "type": "Composite", "value": )";
    std::string close;
    for (int i = 0; i < 40; ++i) {
        deep += R"([{"name": "a", "type": "Composite", "value": )";
        close += "}]";
    }
    deep += "[]" + close + "}]}";
    const std::string files[] = {
        "",
        "not json",
        std::string("\x00\xff\xfe{\x01", 5),
        R"({"values": [{"name": "a", "type": "Int32", "value": -7})",  // truncated
        R"({"other": []})",
        R"({"values": {"name": "a"}})",
        R"({"values": [{"type": "String", "value": "x"}]})",
        R"({"values": [{"name": "a", "value": "x"}]})",
        R"({"values": [{"name": "a", "type": "String"}]})",
        deep,
    };
    for (const std::string& file : files) {
        SCOPED_TRACE(file.substr(0, 60));
        DamageRig rig;
        rig.folder.Write("settings.json", file);
        EXPECT_EQ(rig.appData.Lookup("a"), std::nullopt);
        EXPECT_EQ(rig.appData.Lookup("a"), std::nullopt);
        ASSERT_EQ(rig.told.size(), 1u);
        const auto& [keptAs, reason] = rig.told[0];
        EXPECT_FALSE(reason.empty());
        EXPECT_EQ(keptAs.parent_path(), rig.folder.Path());
        EXPECT_EQ(keptAs.filename().string().rfind("settings.json.damaged-", 0), 0u);
        std::ifstream kept(keptAs, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), file)
            << "the file was not kept";
        rig.appData.Insert("a", {std::int32_t{3}});
        EXPECT_EQ(rig.appData.Lookup("a"), SettingValue{std::int32_t{3}});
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

TEST(AppData, OnlyARegularFileIsOpenedAndNothingBlocks) {
    struct Case {
        const char* what;
        std::function<void(const std::filesystem::path& file, const std::filesystem::path& dir)>
            make;
    };
    const Case cases[] = {
        {"folder", [](const auto& file, const auto&) { std::filesystem::create_directory(file); }},
        {"link to another file",
         [](const auto& file, const auto& dir) {
             std::ofstream(dir / "other.json")
                 << R"({"values": [{"name": "a", "type": "Int32", "value": 1}]})";
             std::filesystem::create_symlink(dir / "other.json", file);
         }},
        {"fifo", [](const auto& file, const auto&) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DamageRig rig;
        c.make(rig.File(), rig.folder.Path());
        EXPECT_EQ(rig.appData.Lookup("a"), std::nullopt);  // a FIFO would hang here
        ASSERT_EQ(rig.told.size(), 1u);
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(rig.File())))
            << "still in the way";
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(rig.told[0].first)));
    }
}

}  // namespace
}  // namespace mossfeather::platform
