#include "platform/AppData.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
// program is told once, and the next write starts a fresh file. The rig's clock stands
// still, as two reads within one second see it.
struct DamageRig {
    testing::TemporaryFolder folder;
    std::vector<AppData::Trouble> told;
    std::int64_t now = 1700000000;
    AppData appData{folder.Path(), [this](const AppData::Trouble& t) { told.push_back(t); },
                    [this] { return now; }};

    std::filesystem::path File() const { return appData.SettingsFile(); }
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder.Path())) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }
};

std::string Content(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

constexpr const char* kGoodFile = R"({"values": [{"name": "a", "type": "Int32", "value": 1}]})";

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
        const auto& [kind, keptAs, reason] = rig.told[0];
        EXPECT_EQ(kind, AppData::Trouble::Kind::Damaged);
        EXPECT_FALSE(reason.empty());
        EXPECT_EQ(keptAs.parent_path(), rig.folder.Path());
        EXPECT_EQ(keptAs.filename().string().rfind("settings.json.damaged-", 0), 0u);
        EXPECT_EQ(Content(keptAs), file) << "the file was not kept";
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

TEST(AppData, OnlyARegularFileOrALinkToOneIsOpenedAndNothingBlocks) {
    struct Case {
        const char* what;
        std::function<void(const std::filesystem::path& file, const std::filesystem::path& dir)>
            make;
    };
    const Case cases[] = {
        {"folder", [](const auto& file, const auto&) { std::filesystem::create_directory(file); }},
        {"fifo", [](const auto& file, const auto&) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
        {"link to a fifo",
         [](const auto& file, const auto& dir) {
             ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
             std::filesystem::create_symlink(dir / "pipe", file);
         }},
        {"link to a device",
         [](const auto& file, const auto&) { std::filesystem::create_symlink("/dev/zero", file); }},
        {"link to a folder",
         [](const auto& file, const auto& dir) {
             std::filesystem::create_directory(dir / "elsewhere");
             std::filesystem::create_symlink(dir / "elsewhere", file);
         }},
        {"link to nothing",
         [](const auto& file, const auto& dir) {
             std::filesystem::create_symlink(dir / "gone.json", file);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DamageRig rig;
        c.make(rig.File(), rig.folder.Path());
        EXPECT_EQ(rig.appData.Lookup("a"), std::nullopt);  // a FIFO would hang here
        ASSERT_EQ(rig.told.size(), 1u);
        EXPECT_EQ(rig.told[0].kind, AppData::Trouble::Kind::Damaged);
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(rig.File())))
            << "still in the way";
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(rig.told[0].keptAs)));
        // A fresh regular file takes its place; nothing is written through the old link.
        rig.appData.Insert("a", {std::int32_t{2}});
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(rig.File())));
        EXPECT_EQ(rig.appData.Lookup("a"), SettingValue{std::int32_t{2}});
    }
}

// A settings file kept as a link to a regular file elsewhere (a dotfile manager's) is read
// through, and a write replaces the file it leads to, keeping the link and the file's mode.
TEST(AppData, ALinkToARegularFileIsReadAndWrittenThrough) {
    DamageRig rig;
    const std::filesystem::path dotfiles = rig.folder.Path() / "dotfiles";
    std::filesystem::create_directory(dotfiles);
    rig.folder.Write("dotfiles/settings.json", kGoodFile);
    ASSERT_EQ(::chmod((dotfiles / "settings.json").c_str(), 0640), 0);
    std::filesystem::create_symlink(std::filesystem::path("dotfiles") / "settings.json",
                                    rig.File());

    EXPECT_EQ(rig.appData.Lookup("a"), SettingValue{std::int32_t{1}});
    rig.appData.Insert("b", {std::string("x")});
    EXPECT_TRUE(rig.told.empty());
    EXPECT_EQ(rig.Names(), (std::vector<std::string>{"dotfiles", "settings.json"}))
        << "nothing moved aside";
    ASSERT_TRUE(std::filesystem::is_symlink(rig.File()));
    EXPECT_EQ(std::filesystem::read_symlink(rig.File()),
              std::filesystem::path("dotfiles") / "settings.json");
    EXPECT_EQ(AppData(dotfiles).Lookup("b"), SettingValue{std::string("x")});
    EXPECT_EQ(AppData(dotfiles).Lookup("a"), SettingValue{std::int32_t{1}});
    struct stat info {};
    ASSERT_EQ(::stat((dotfiles / "settings.json").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
}

// Runs body in a child process (it may change the process's limits or user); the child's
// exit code is body's result.
int InChild(const std::function<int()>& body) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(body());
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

// A read that fails for a passing reason leaves a good file where it is: that read finds
// no settings and says so, a write is refused, and the next read finds the settings again.
TEST(AppData, APassingReadErrorLeavesTheFileWhereItIs) {
    struct Case {
        const char* what;
        std::function<void()> fail;     // in the child, before the read
        std::function<void()> recover;  // in the child, after it
    };
    std::vector<int> held;
    const Case cases[] = {
        {"too many open files",
         [&held] {
             const rlimit few{32, 32};
             ::setrlimit(RLIMIT_NOFILE, &few);
             for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) {
                 held.push_back(fd);
             }
         },
         [&held] {
             for (const int fd : held) {
                 ::close(fd);
             }
         }},
        {"no permission",
         [] {
             // Root reads any file: as root the child becomes nobody, for whom the file is
             // unreadable and the folder writable, so a write would go through.
             if (::geteuid() == 0 && ::setuid(65534) != 0) {
                 ::_exit(90);
             }
         },
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DamageRig rig;
        rig.folder.Write("settings.json", kGoodFile);
        if (!c.recover) {
            ASSERT_EQ(::chmod(rig.folder.Path().c_str(), 0777), 0);
            ASSERT_EQ(::chmod(rig.File().c_str(), ::geteuid() == 0 ? 0600 : 0), 0);
        }
        const int result = InChild([&] {
            c.fail();
            if (rig.appData.Lookup("a") != std::nullopt) {
                return 11;
            }
            if (rig.told.size() != 1 || rig.told[0].kind != AppData::Trouble::Kind::Unreadable ||
                rig.told[0].reason.empty()) {
                return 12;
            }
            if (c.recover) {
                c.recover();
                if (rig.appData.Lookup("a") != SettingValue{std::int32_t{1}}) {
                    return 14;
                }
            } else {
                // A write would replace the settings it could not read. (Out of descriptors,
                // the write fails anyway, and the sanitizer's check of the thrown error's
                // type needs one.)
                try {
                    rig.appData.Insert("a", {std::int32_t{9}});
                    return 13;
                } catch (const AppDataError&) {
                }
            }
            return 0;
        });
        EXPECT_EQ(result, 0) << "11: settings read, 12: not told, 13: written, 14: not read again";
        ASSERT_EQ(::chmod(rig.File().c_str(), 0600), 0);
        EXPECT_EQ(rig.Names(), std::vector<std::string>{"settings.json"}) << "moved aside";
        EXPECT_EQ(Content(rig.File()), kGoodFile);
    }
}

// Damaged files put aside within one second keep a copy each; the user is told once; only
// the newest few copies stay, and other files beside them are left alone.
TEST(AppData, DamagedCopiesAreKeptApartToldOnceAndCapped) {
    DamageRig rig;
    rig.folder.Write("settings.json.damaged-notes", "mine");
    const std::size_t files = AppData::kKeptDamagedCopies + 3;
    for (std::size_t i = 0; i < files; ++i) {
        rig.now += i % 2;  // two in each second
        rig.folder.Write("settings.json", "damaged " + std::to_string(i));
        EXPECT_EQ(rig.appData.Lookup("a"), std::nullopt);
    }
    EXPECT_EQ(rig.told.size(), 1u) << "told once";
    std::vector<std::string> kept;
    for (const std::string& name : rig.Names()) {
        if (name != "settings.json.damaged-notes") {
            kept.push_back(Content(rig.folder.Path() / name));
        }
    }
    std::vector<std::string> newest;
    for (std::size_t i = files - AppData::kKeptDamagedCopies; i < files; ++i) {
        newest.push_back("damaged " + std::to_string(i));
    }
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, newest);
    EXPECT_EQ(Content(rig.folder.Path() / "settings.json.damaged-notes"), "mine");
}

// Whatever kind the damaged name is (a file, a folder with files in it) and however many
// come within one second, the newest few copies stay and every older one goes.
TEST(AppData, DamagedCopiesOfEveryKindAreCappedNewestKept) {
    enum class Kind { File, Folder, Alternating };
    struct Case {
        const char* name;
        Kind kind;
        std::size_t perSecond;
        std::size_t count;
    };
    const Case cases[] = {
        {"files, all in one second", Kind::File, 100, 20},
        {"folders, all in one second", Kind::Folder, 100, 20},
        {"folders, two in each second", Kind::Folder, 2, 20},
        {"files and folders, three in each second", Kind::Alternating, 3, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DamageRig rig;
        for (std::size_t i = 0; i < c.count; ++i) {
            if (i > 0 && i % c.perSecond == 0) {
                ++rig.now;
            }
            const bool folder =
                c.kind == Kind::Folder || (c.kind == Kind::Alternating && i % 2 == 1);
            const std::string content = "damaged " + std::to_string(i);
            if (folder) {
                rig.folder.Write("settings.json/inside/note", content);
            } else {
                rig.folder.Write("settings.json", content);
            }
            EXPECT_EQ(rig.appData.Lookup("a"), std::nullopt);
            ASSERT_FALSE(std::filesystem::exists(rig.File())) << "put aside: " << i;
        }
        std::vector<std::string> kept;
        for (const std::string& name : rig.Names()) {
            const auto path = rig.folder.Path() / name;
            kept.push_back(std::filesystem::is_directory(path) ? Content(path / "inside" / "note")
                                                               : Content(path));
        }
        std::vector<std::string> newest;
        for (std::size_t i = c.count - AppData::kKeptDamagedCopies; i < c.count; ++i) {
            newest.push_back("damaged " + std::to_string(i));
        }
        std::sort(kept.begin(), kept.end());
        std::sort(newest.begin(), newest.end());
        EXPECT_EQ(kept, newest);
    }
}

}  // namespace
}  // namespace mossfeather::platform
