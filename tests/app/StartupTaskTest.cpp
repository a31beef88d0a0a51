/*
 * Tests the XDG autostart task, which reads the startup state from a .desktop entry in a user
 * folder and from entries in system folders, and which writes or removes the user's entry. Each
 * case builds a fresh Rig in its own temporary folder, so both folders start empty. When the user
 * has an entry, it overrides the system one. An entry that is hidden or has GNOME autostart turned
 * off counts as disabled, and one whose TryExec or Exec program is missing reads as Disabled. A
 * hiding system entry refuses enabling.
 */
#include "platform/StartupTask.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/support/TemporaryFolder.h"

using mossfeather::platform::DesktopExecArgument;
using mossfeather::platform::StartupTaskState;
using mossfeather::platform::XdgAutostartTask;
using mossfeather::testing::TemporaryFolder;

namespace {

struct Rig {
    TemporaryFolder folder;
    // The space in the folder name makes the quoting of Exec matter.
    std::filesystem::path program = folder.Write("moss feather/MossfeatherDaemon", "", true);
    // The task takes a name, the program, the user folder and a list of system folders; as the
    // first case shows, State works even when neither folder exists.
    XdgAutostartTask task{
        "DaemonLauncher", program, folder.Path() / "user", {folder.Path() / "system"}};

    void UserFile(std::string_view text) const {
        folder.Write("user/DaemonLauncher.desktop", text);
    }
    void SystemFile(std::string_view text) const {
        folder.Write("system/DaemonLauncher.desktop", text);
    }
};

// An ordinary enabled entry; the next two turn it off in two different ways.
constexpr const char* kEntry = "[Desktop Entry]\nType=Application\nExec=x\n";
constexpr const char* kHidden = "[Desktop Entry]\nType=Application\nHidden=true\n";
constexpr const char* kGnomeOff = "[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n";

TEST(StartupTask, StateComesFromTheUserAndSystemEntries) {
    struct Case {
        const char* user;
        const char* system;
        StartupTaskState state;
    };
    // With no entries the state is Disabled; a system entry alone gives a policy state, and any
    // user entry overrides it.
    const Case cases[] = {
        {nullptr, nullptr, StartupTaskState::Disabled},
        {kHidden, nullptr, StartupTaskState::DisabledByUser},
        {kGnomeOff, nullptr, StartupTaskState::DisabledByUser},
        {kEntry, nullptr, StartupTaskState::Enabled},
        {nullptr, kHidden, StartupTaskState::DisabledByPolicy},
        {nullptr, kEntry, StartupTaskState::EnabledByPolicy},
        {kHidden, kEntry, StartupTaskState::DisabledByUser},  // the user's entry decides
        {kEntry, kHidden, StartupTaskState::Enabled},
    };
    for (const auto& c : cases) {
        Rig rig;
        if (c.user) {
            rig.UserFile(c.user);
        }
        if (c.system) {
            rig.SystemFile(c.system);
        }
        EXPECT_EQ(rig.task.State(), c.state)
            << "user " << (c.user ? c.user : "-") << " system " << (c.system ? c.system : "-");
    }
}

TEST(StartupTask, EnableWritesTheEntryAndDisableRemovesOrHidesIt) {
    Rig rig;
    EXPECT_EQ(rig.task.RequestEnable(), StartupTaskState::Enabled);
    std::ifstream in(rig.task.UserFile());
    std::stringstream text;
    text << in.rdbuf();
    // Exec holds the path quoted as a desktop-entry argument, while TryExec holds the bare path,
    // since TryExec is a single path and not a command line.
    EXPECT_NE(text.str().find("\nExec=\"" + rig.program.string() + "\"\n"), std::string::npos)
        << text.str();
    EXPECT_NE(text.str().find("\nTryExec=" + rig.program.string() + "\n"), std::string::npos)
        << text.str();
    // With no system entry, Disable simply deletes the user file, and the state returns to
    // Disabled.
    rig.task.Disable();
    EXPECT_FALSE(std::filesystem::exists(rig.task.UserFile()));
    EXPECT_EQ(rig.task.State(), StartupTaskState::Disabled);

    // With an administrator's entry, disabling needs a hiding entry of the user's.
    rig.SystemFile(kEntry);
    rig.task.Disable();
    EXPECT_EQ(rig.task.State(), StartupTaskState::DisabledByUser);
    // Enabling replaces the hiding entry, and the enabled system entry puts up no resistance.
    EXPECT_EQ(rig.task.RequestEnable(), StartupTaskState::Enabled);
}

// An entry whose program is gone (the package was removed) is not started by the desktop,
// so it reads as off; enabling again writes an entry for the program there now.
TEST(StartupTask, AnEntryWhoseProgramIsGoneIsOff) {
    const std::string gone = "/nonexistent/moss feather/MossfeatherDaemon";
    const std::string tryGone = "[Desktop Entry]\nType=Application\nTryExec=" + gone + "\nExec=x\n";
    const std::string execGone =
        "[Desktop Entry]\nType=Application\nExec=" + DesktopExecArgument(gone) + " --quiet\n";
    const std::string tryNameGone =
        "[Desktop Entry]\nType=Application\nTryExec=no-such-program-anywhere\nExec=x\n";
    struct Case {
        std::string user;
        std::string system;
        StartupTaskState state;
    };
    // Each of these reads as Disabled: TryExec names a missing path, Exec's first argument is a
    // missing program, or TryExec names a program that cannot be found.
    const Case cases[] = {
        {tryGone, "", StartupTaskState::Disabled},
        {execGone, "", StartupTaskState::Disabled},
        {tryNameGone, "", StartupTaskState::Disabled},
        {"", tryGone, StartupTaskState::Disabled},
        {"", execGone, StartupTaskState::Disabled},
        {tryGone, kEntry, StartupTaskState::Disabled},  // the user's entry still decides
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("user " + c.user + " system " + c.system);
        Rig rig;
        if (!c.user.empty()) {
            rig.UserFile(c.user);
        }
        if (!c.system.empty()) {
            rig.SystemFile(c.system);
        }
        EXPECT_EQ(rig.task.State(), c.state);
    }

    Rig rig;
    EXPECT_EQ(rig.task.RequestEnable(), StartupTaskState::Enabled);
    // The state is read again on each call: removing the program turns the same entry off, and
    // writing the program back turns it on with no new enable.
    std::filesystem::remove(rig.program);
    EXPECT_EQ(rig.task.State(), StartupTaskState::Disabled);
    rig.folder.Write("moss feather/MossfeatherDaemon", "", true);
    EXPECT_EQ(rig.task.State(), StartupTaskState::Enabled);
}

TEST(StartupTask, PolicyThatDisablesRefusesEnabling) {
    Rig rig;
    rig.SystemFile(kHidden);
    // Policy wins here: the request reports DisabledByPolicy and writes no user entry.
    EXPECT_EQ(rig.task.RequestEnable(), StartupTaskState::DisabledByPolicy);
    EXPECT_FALSE(std::filesystem::exists(rig.task.UserFile()));
}

TEST(StartupTask, ExecArgumentCannotBeSplitOrExpanded) {
    // The value is wrapped in double quotes so a space cannot split it.
    EXPECT_EQ(DesktopExecArgument("/a b/c"), "\"/a b/c\"");
    // Inside the quotes, the double quote, dollar sign, backquote and backslash each get a
    // backslash, and % is doubled so %f is not read as a field code.
    EXPECT_EQ(DesktopExecArgument("/x\"$`\\%f"), "\"/x\\\"\\$\\`\\\\%%f\"");
}

}  // namespace
