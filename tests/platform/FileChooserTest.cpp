/*
 * Tests the external file chooser by writing executable shell scripts, named after dialog
 * programs, into a temporary folder and giving the chooser a search path that contains it, so the
 * real SpawnProcessRunner runs them. The first test expects ChooseFile to return the path the
 * script prints, or nothing when the script exits non-zero or prints nothing. The second expects
 * that with no executable dialog on the path no process is run and the debug sink gets a message.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/FileChooser.h"
#include "platform/testing/CapturingDebugSink.h"
#include "platform/testing/RecordingProcessRunner.h"
#include "tests/support/TemporaryFolder.h"

using mossfeather::platform::ExternalFileChooser;
using mossfeather::platform::SpawnProcessRunner;
using mossfeather::platform::testing::CapturingDebugSink;
using mossfeather::platform::testing::RecordingProcessRunner;
using mossfeather::testing::TemporaryFolder;

// Stand-in dialog programs, written as scripts into a folder that serves as PATH.
TEST(ExternalFileChooser, ReturnsThePathTheInstalledDialogPrints) {
    // The script is written under the name in program; chosen is what ChooseFile must return, with
    // nullopt meaning no file.
    struct Case {
        const char* name;
        const char* program;
        std::string script;
        std::optional<std::string> chosen;
    };
    const Case cases[] = {
        {"chosen, non-ASCII and blanks", "zenity",
         "printf '%s\\n' '/home/u/Fïrmware dir/\"x\".hex'", "/home/u/Fïrmware dir/\"x\".hex"},
        {"toolkit noise on stderr", "zenity", "echo 'Gtk-WARNING' >&2; echo /a.hex", "/a.hex"},
        {"cancelled", "zenity", "exit 1", std::nullopt},
        {"nothing chosen", "zenity", "exit 0", std::nullopt},
        {"only the second dialog installed", "kdialog", "echo /k.hex", "/k.hex"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh folder, so only its own program is on the path; in the kdialog
        // case no zenity exists and the chooser must use the second dialog.
        TemporaryFolder bin;
        // The third argument makes the file executable; the second test writes without it.
        bin.Write(c.program, "#!/bin/sh\n" + c.script + "\n", true);
        SpawnProcessRunner runner;
        // The search path starts with a relative entry and an empty entry before the folder, and
        // every case still expects the script in the absolute folder to be found.
        ExternalFileChooser chooser(runner, "relative/dir::" + bin.Path().string());
        EXPECT_EQ(chooser.ChooseFile(), c.chosen);
    }
}

TEST(ExternalFileChooser, WithoutADialogProgramRunsNothingAndSaysSo) {
    TemporaryFolder empty;
    // A file named zenity that cannot be executed must not count as an installed dialog.
    empty.Write("zenity", "not executable");
    RecordingProcessRunner runner;
    CapturingDebugSink debug;
    ExternalFileChooser chooser(runner, empty.Path().string());
    EXPECT_EQ(chooser.ChooseFile(), std::nullopt);
    EXPECT_TRUE(runner.Calls().empty());
    EXPECT_NE(debug.Text().find("no file dialog"), std::string::npos);
}
