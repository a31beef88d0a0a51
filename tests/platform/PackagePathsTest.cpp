#include "platform/PackagePaths.h"

#include <gtest/gtest.h>

#include "tests/support/TemporaryFolder.h"

namespace fs = std::filesystem;
using mossfeather::testing::TemporaryFolder;
namespace platform = mossfeather::platform;

// A build tree (each program in its own folder, icons copied beside the daemon), an install
// prefix, and a folder holding neither.
class PackagePaths : public ::testing::Test {
protected:
    PackagePaths() {
        root.Write("build/daemon/MossfeatherDaemon", "", true);
        root.Write("build/daemon/icons/hicolor/index.theme", "");
        root.Write("build/app/mossfeather", "", true);
        root.Write("prefix/bin/MossfeatherDaemon", "", true);
        root.Write("prefix/bin/mossfeather", "", true);
        root.Write("prefix/share/mossfeather/icons/hicolor/index.theme", "");
        root.Write("lonely/bin/MossfeatherDaemon", "", true);
        root.Write("lonely/bin/app/mossfeather", "not executable", false);
        root.Write("unrunnable/bin/mossfeather", "not executable", false);
        root.Write("halfbuilt/app/mossfeather", "not executable", false);
        root.Write("halfbuilt/daemon/mossfeather", "not executable", false);
        root.Write("halfbuilt/app/mossfeatherFT", "", true);
        root.Write("halfbuilt/daemon/mossfeatherFT", "not executable", false);
    }
    fs::path At(const char* relative) const { return root.Path() / relative; }
    TemporaryFolder root;
};

TEST_F(PackagePaths, ProgramsFindEachOtherInABuildTreeAnInstallThenPath) {
    EXPECT_EQ(platform::PackageProgram(At("build/daemon"), "mossfeather", "app"),
              At("build/app/mossfeather"));
    EXPECT_EQ(platform::PackageProgram(At("prefix/bin"), "mossfeather", "app"),
              At("prefix/bin/mossfeather"));
    EXPECT_EQ(platform::PackageProgram(At("lonely/bin"), "mossfeather", "app"), "mossfeather");
    EXPECT_EQ(platform::PackageProgram("", "mossfeather", "app"), "mossfeather");
}

// A program that is there but not executable is named, so its start says so, rather than
// a PATH search saying it is not there; an executable one is still preferred.
TEST_F(PackagePaths, AProgramThereButNotExecutableIsNamed) {
    EXPECT_EQ(platform::PackageProgram(At("unrunnable/bin"), "mossfeather", "app"),
              At("unrunnable/bin/mossfeather"));
    EXPECT_EQ(platform::PackageProgram(At("halfbuilt/daemon"), "mossfeather", "app"),
              At("halfbuilt/daemon/mossfeather"));
    EXPECT_EQ(platform::PackageProgram(At("halfbuilt/daemon"), "mossfeatherFT", "app"),
              At("halfbuilt/app/mossfeatherFT"));
}

TEST_F(PackagePaths, IconsAreFoundBesideTheProgramOrUnderItsPrefix) {
    EXPECT_EQ(platform::PackageDataFolder(At("build/daemon"), "icons", "hicolor"),
              At("build/daemon/icons"));
    EXPECT_EQ(platform::PackageDataFolder(At("prefix/bin"), "icons", "hicolor"),
              At("prefix/share/mossfeather/icons"));
    EXPECT_EQ(platform::PackageDataFolder(At("lonely/bin"), "icons", "hicolor"), fs::path());
}
