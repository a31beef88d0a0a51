// The firmware flows: custom and example images, recovery, pending names, the file choice.
#include <gtest/gtest.h>

#include "tests/core/FlashingFlowsRig.h"

namespace mossfeather {

using namespace flashing_test;

// --- the custom flow ---

TEST(FlashingFlowsFlash, StateSequences) {
    // Each custom case opens with these four notifications, ending in the state held while the
    // factory builds; with() appends what a case expects after the build.
    const Strings started = {"flashing 1", "isFlashing 1", "flashing 2", "flashing 3"};
    const auto with = [&](Strings tail) {
        Strings all = started;
        all.insert(all.end(), tail.begin(), tail.end());
        return all;
    };
    // arrange scripts the fakes once the keyboard is plugged, hideBootloader keeps the bootloader
    // port from ever appearing, resets counts reset commands the emulated keyboard received, and
    // toolRuns says whether the tool ran once or never.
    struct Case {
        const char* name;
        std::function<void(Rig&)> arrange;
        bool hideBootloader = false;
        bool result = false;
        Strings states;
        int resets = 0;
        bool toolRuns = false;
    };
    // A cancel from inside the build still makes Flash return true, dropping isFlashing before
    // state 4 with no reset and no tool run; the failing-tool cases match the full run's states,
    // reset and tool call, differing only in the result.
    const std::vector<Case> cases = {
        {"all the way",
         {},
         false,
         true,
         with({"flashing 4", "flashing 5", "isFlashing 0", "flashing 0"}),
         1,
         true},
        {"build failed", [](Rig& rig) { rig.factory.image.reset(); }, false, false,
         with({"isFlashing 0", "flashing 0"}), 0, false},
        {"no port", {}, true, false, with({"flashing 4", "isFlashing 0", "flashing 0"}), 1, false},
        {"cancelled after the build",
         [](Rig& rig) { rig.factory.during = [&rig] { rig.core->CancelFlashing(true); }; }, false,
         true, with({"isFlashing 0", "flashing 4", "isFlashing 0", "flashing 0"}), 0, false},
        {"keyboard gone during the build",
         [](Rig& rig) { rig.factory.during = [&rig] { rig.slot->UnplugKeyboard(); }; }, false,
         false, with({"flashing 4", "isFlashing 0", "flashing 0"}), 0, false},
        {"tool fails",
         [](Rig& rig) { rig.tool.recording.Answer(RecordingProcessRunner::Exited(1)); }, false,
         false, with({"flashing 4", "flashing 5", "isFlashing 0", "flashing 0"}), 1, true},
        {"tool cannot start",
         [](Rig& rig) { rig.tool.recording.Answer(RecordingProcessRunner::NotStarted(2)); }, false,
         false, with({"flashing 4", "flashing 5", "isFlashing 0", "flashing 0"}), 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A hidden bootloader never yields a port, so the port waits are cut to kShortWait and the
        // no-port case waits 150 ms for it rather than 5 s.
        Rig rig(c.hideBootloader ? kShortWait : 5s);
        const std::string keyboard = rig.PlugKeyboard(1, c.hideBootloader);
        ASSERT_FALSE(keyboard.empty());
        if (c.arrange) {
            c.arrange(rig);
        }

        // The request text reaches the factory unchanged in every case, failed builds included, as
        // the checks below confirm.
        EXPECT_EQ(rig.core->Flash(keyboard, "{\"layers\":[]}"), c.result);

        EXPECT_EQ(rig.recorder->States(), c.states);
        EXPECT_EQ(rig.factory.requests, Strings{"{\"layers\":[]}"});
        EXPECT_EQ(rig.resets.load(), c.resets);
        EXPECT_EQ(rig.tool.recording.Calls().size(), c.toolRuns ? 1u : 0u);
        EXPECT_EQ(rig.core->GetFlashingState(), 0);
        EXPECT_FALSE(rig.core->IsFlashing());
    }
}

// FakeFactory throws after recording the request; Flash lets the exception out, yet both states
// still return to 0 and no reset is sent.
TEST(FlashingFlowsFlash, ThrowingBuildRestoresTheStates) {
    Rig rig;
    const std::string keyboard = rig.PlugKeyboard();
    rig.factory.fails = true;

    EXPECT_THROW(rig.core->Flash(keyboard, "{}"), std::runtime_error);

    EXPECT_EQ(rig.recorder->States(), (Strings{"flashing 1", "isFlashing 1", "flashing 2",
                                               "flashing 3", "isFlashing 0", "flashing 0"}));
    EXPECT_EQ(rig.resets.load(), 0);
    // The claim is released: the next flash runs.
    rig.factory.fails = false;
    EXPECT_TRUE(rig.core->Flash(keyboard, "{}"));
}

// An id the core no longer lists ends both flows before any build: Flash announces only flashing 1
// and back to 0, ResetFirmware only reset 0.
TEST(FlashingFlowsFlash, UnlistedKeyboardEndsAtOnce) {
    Rig rig;
    const std::string keyboard = rig.PlugKeyboard();
    rig.slot->UnplugKeyboard();
    ASSERT_TRUE(rig.connections.WaitFor(2));

    EXPECT_FALSE(rig.core->Flash(keyboard, "{}"));
    EXPECT_FALSE(rig.core->ResetFirmware(keyboard, "{}"));

    EXPECT_EQ(rig.recorder->States(), (Strings{"flashing 1", "flashing 0", "reset 0"}));
    EXPECT_TRUE(rig.factory.requests.empty());
}

// --- the example and recovery flows ---

TEST(FlashingFlowsExample, StateSequencesAndTheModelsImage) {
    // productId picks the fixture in PlugKeyboard (1 lumen, else grove); image names the model
    // whose example file the tool should receive.
    struct Case {
        const char* name;
        std::uint16_t productId;
        bool hideBootloader;
        bool result;
        Strings states;
        const char* image;  // nullptr: the tool does not run
    };
    const std::vector<Case> cases = {
        {"lumen", 1, false, true, {"reset 1", "reset 3", "reset 0"}, "lumen"},
        {"grove", 2, false, true, {"reset 1", "reset 3", "reset 0"}, "grove"},
        {"no port", 1, true, false, {"reset 1", "reset 0"}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(c.hideBootloader ? kShortWait : 5s);
        const std::string keyboard = rig.PlugKeyboard(c.productId, c.hideBootloader);
        ASSERT_FALSE(keyboard.empty());

        EXPECT_EQ(rig.core->ResetFirmware(keyboard, "{}"), c.result);

        EXPECT_EQ(rig.recorder->States(), c.states);
        // The reset is sent even when no bootloader port appears afterwards.
        EXPECT_EQ(rig.resets.load(), 1);
        if (c.image) {
            EXPECT_EQ(rig.tool.recording.Calls(),
                      std::vector<Strings>{
                          rig.ToolArguments(rig.Example(c.image), rig.slot->BootloaderPath())});
            // FakeTool left the bootloader on the port it was given, so the keyboard reconnects,
            // keeping its default name since the request names none.
            EXPECT_EQ(rig.ReturnedName(), "Keyboard kb");
        } else {
            EXPECT_TRUE(rig.tool.recording.Calls().empty());
        }
    }
}

// FakeFactory's image path holds a blank, an apostrophe and double quotes, yet must reach the tool
// unquoted inside one flash:w:...:i argument.
TEST(FlashingFlowsExample, CustomImageGoesToTheToolAsOneArgument) {
    Rig rig;
    const std::string keyboard = rig.PlugKeyboard();

    ASSERT_TRUE(rig.core->Flash(keyboard, "{}"));

    EXPECT_EQ(rig.tool.recording.Calls(), std::vector<Strings>{rig.ToolArguments(
                                              *rig.factory.image, rig.slot->BootloaderPath())});
}

// Without the example image the flows end before the reset and say why, with the file and
// what it means for the keyboard, to the caller and in the log.
TEST(FlashingFlowsExample, MissingExampleImageEndsBeforeTheResetAndSaysWhy) {
    platform::testing::CapturingDebugSink debug;
    Rig rig;
    const std::string keyboard = rig.PlugKeyboard();
    // Removed only after the keyboard has connected, so plugging in works and both flows below
    // meet the missing file.
    std::filesystem::remove(rig.Example("lumen"));
    const std::string missing =
        "The example firmware of lumen keyboards is not installed: " + rig.Example("lumen") +
        " is missing.";
    // Yields the FirmwareFlowError's message, or "no error" when the flow returns; other exception
    // types escape and fail the test.
    const auto reason = [](const std::function<bool()>& flow) {
        try {
            flow();
        } catch (const FirmwareFlowError& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };

    EXPECT_EQ(reason([&] { return rig.core->ResetFirmware(keyboard, "{}"); }),
              missing + " The keyboard keeps its firmware.");
    EXPECT_EQ(reason([&] { return rig.core->RecoverDevice("lumen"); }),
              missing +
                  " A keyboard waiting in its bootloader stays there: to leave it, unplug the "
                  "keyboard and plug it in again.");

    // Each flow goes from its first state straight back to 0, sending no reset and running no
    // tool.
    EXPECT_EQ(rig.recorder->States(), (Strings{"reset 1", "reset 0", "recover 1", "recover 0"}));
    EXPECT_EQ(rig.resets.load(), 0);
    EXPECT_TRUE(rig.tool.recording.Calls().empty());
    const platform::testing::CapturingDebugSink::Captured notice{platform::NoticeLevel::Warning,
                                                                 "firmware: " + missing};
    // The warning carries the shared part of the message, prefixed "firmware: ", once per flow.
    EXPECT_EQ(debug.Notices(), std::vector({notice, notice}));
}

// In these cases the model is chosen by exact name: "lumen" gets the lumen image, while "grove",
// "Lumen" and the empty name get grove's.
TEST(FlashingFlowsRecover, WritesTheNamedModelsImageToTheNewPort) {
    struct Case {
        const char* modelName;
        const char* image;
    };
    for (const Case& c : {Case{"lumen", "lumen"}, Case{"grove", "grove"}, Case{"Lumen", "grove"},
                          Case{"", "grove"}}) {
        SCOPED_TRACE(c.modelName);
        Rig rig;
        // The plug waits on another thread until a serial watcher has reported its enumeration, so
        // the bootloader port is new to the flow rather than present from the start.
        std::thread plugger = rig.PlugBootloaderWhenWatched();

        const bool result = rig.core->RecoverDevice(c.modelName);
        // Joined before the checks, since that thread sets rig.slot, whose BootloaderPath is the
        // expected port argument.
        plugger.join();

        EXPECT_TRUE(result);
        EXPECT_EQ(rig.recorder->States(), (Strings{"recover 1", "recover 2", "recover 0"}));
        EXPECT_EQ(rig.tool.recording.Calls(),
                  std::vector<Strings>{
                      rig.ToolArguments(rig.Example(c.image), rig.slot->BootloaderPath())});
    }
}

// Only the rig's spare port exists and it predates the wait, so no new port comes within
// kShortWait and the tool never runs.
TEST(FlashingFlowsRecover, OnlyPortsFromBeforeTheWaitMeansNoPort) {
    Rig rig(kShortWait);

    EXPECT_FALSE(rig.core->RecoverDevice("lumen"));

    EXPECT_EQ(rig.recorder->States(), (Strings{"recover 1", "recover 0"}));
    EXPECT_TRUE(rig.tool.recording.Calls().empty());
}

// Both a tool that cannot start and one that exits with 1 end in false after recover 2, and the
// debug log must hold the command line, with the tool path as is, plus the failure detail.
TEST(FlashingFlowsRecover, ToolFailureIsFalse) {
    struct Case {
        const char* name;
        ProcessResult result;
        const char* debugLine;
    };
    for (const Case& c :
         {Case{"cannot start", RecordingProcessRunner::NotStarted(2), "CreateProcess failed (2)\n"},
          Case{"fails", RecordingProcessRunner::Exited(1), "exit code 1\n"}}) {
        SCOPED_TRACE(c.name);
        platform::testing::CapturingDebugSink debug;
        Rig rig;
        rig.tool.recording.Answer(c.result);
        std::thread plugger = rig.PlugBootloaderWhenWatched();

        EXPECT_FALSE(rig.core->RecoverDevice("lumen"));
        plugger.join();

        EXPECT_EQ(rig.recorder->States(), (Strings{"recover 1", "recover 2", "recover 0"}));
        EXPECT_NE(debug.Text().find("cmd=" + kTool + " -p atmega32u4"), std::string::npos);
        EXPECT_NE(debug.Text().find(c.debugLine), std::string::npos) << debug.Text();
    }
}

// --- pending names ---

TEST(FlashingFlowsNames, NameFromTheRequestIsGivenToTheReturningKeyboard) {
    // In these cases only a non-empty string keyboard_name in a JSON object, with a succeeding
    // tool, renames the keyboard; the rest return under MemorySlot's default "Keyboard kb".
    struct Case {
        const char* request;
        const char* returnsAs;
        bool custom = false;                     // Flash instead of ResetFirmware
        std::optional<ProcessResult> tool = {};  // the tool's result
    };
    const std::vector<Case> cases = {
        {R"({"keyboard_name":"Desk"})", "Desk"},
        {R"({"keyboard_name":"Desk"})", "Desk", true},
        {R"({"keyboard_name":""})", "Keyboard kb"},
        {R"({"keyboard_name":5})", "Keyboard kb"},
        {R"({"keyboard_name":null})", "Keyboard kb"},
        {R"(["keyboard_name"])", "Keyboard kb"},
        {"not json", "Keyboard kb"},
        {R"({"keyboard_name":"Desk"})", "Keyboard kb", false, RecordingProcessRunner::Exited(1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.request) + (c.custom ? " custom" : "") +
                     (c.tool ? " tool fails" : ""));
        Rig rig;
        const std::string keyboard = rig.PlugKeyboard();
        if (c.tool) {
            // A failing tool leaves the bootloader only after the flow has seen it fail.
            rig.tool.recording.Answer(*c.tool);
            rig.tool.leaveBootloaderAt = {};
        }

        const bool result = c.custom ? rig.core->Flash(keyboard, c.request)
                                     : rig.core->ResetFirmware(keyboard, c.request);
        if (c.tool) {
            // Leaving the bootloader by hand after the flow lets the keyboard reconnect, so
            // ReturnedName shows the pending name was dropped.
            FakeTool::LeaveBootloader(rig.slot->BootloaderPath());
        }

        EXPECT_EQ(result, !c.tool.has_value());
        EXPECT_EQ(rig.ReturnedName(), c.returnsAs);
    }
}

// --- the file chooser ---

TEST(FlashingFlowsSelectFile, ChosenPathOrEmpty) {
    // Scripted answers are used in order: the path with non-ASCII UTF-8 bytes comes back byte for
    // byte, and the cancelled choice, nullopt, as an empty string.
    Rig rig;
    rig.chooser.Answer("/home/u/Firmware/n\xC3\xA4me.hex");
    rig.chooser.Answer(std::nullopt);
    EXPECT_EQ(rig.core->SelectFile(), "/home/u/Firmware/n\xC3\xA4me.hex");
    EXPECT_EQ(rig.core->SelectFile(), "");
}

}  // namespace mossfeather
