/*
 * Tests SystemInput turning key strokes into calls on a KeySink, releasing held keys when a stroke
 * fails or the input is destroyed, reading the keyboard layout from the setting, localectl or the
 * keyboard file, and OpenSystemInput's choice of backend. FakeSink writes into a Log owned by
 * SinkRig, so a test can still read the log after the SystemInput has been destroyed. Pauses run
 * on a ManualScheduler through a VirtualSleeper, so no real time passes. Each CapturingDebugSink
 * collects the debug text written while it is in scope, and tests search that text for messages.
 */
#include "platform/SystemInput.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ActionRig.h"
#include "platform/testing/CapturingDebugSink.h"
#include "platform/testing/ManualScheduler.h"
#include "platform/testing/RecordingProcessRunner.h"
#include "tests/support/TemporaryFolder.h"

using namespace mossfeather;
using namespace mossfeather::platform;
using mossfeather::platform::testing::CapturingDebugSink;
using mossfeather::platform::testing::ManualScheduler;
using mossfeather::platform::testing::RecordingProcessRunner;
using mossfeather::platform::testing::VirtualSleeper;

namespace {

using Lines = std::vector<std::string>;

// Logs what reaches it ("open", "56+", "30-", "close"); the key call numbered failAt
// (from 1, counted over the sink's life) and every one after it fail until the sink is
// opened again.
class FakeSink final : public KeySink {
public:
    // State shared by the test and the sink. It outlives the sink, and its counter carries over
    // across reopenings.
    struct Log {
        Lines lines;
        int keys = 0;
        // Key increments keys before comparing, so keys is at least 1 and a failAt of 0 never
        // matches: nothing fails.
        int failAt = 0;
        bool refuseOpen = false;
        // Set at the key call numbered failAt. Only Open clears it, so every key call in between
        // also fails.
        bool broken = false;
    };
    explicit FakeSink(Log& log) : log_(log) {}

    const char* Name() const override { return "fake"; }
    // On refusal it leaves broken untouched and returns "refused" as the error, which SystemInput
    // puts into its debug message.
    bool Open(std::string& error) override {
        if (log_.refuseOpen) {
            error = "refused";
            log_.lines.push_back("open refused");
            return false;
        }
        log_.broken = false;
        log_.lines.push_back("open");
        return true;
    }
    // Example with failAt 3: calls 1 and 2 return true, and call 3 sets broken and logs with "
    // failed". Calls 4 onward also fail until the next Open.
    bool Key(std::uint16_t code, bool down) override {
        ++log_.keys;
        if (log_.keys == log_.failAt) {
            log_.broken = true;
        }
        log_.lines.push_back(std::to_string(code) + (down ? "+" : "-") +
                             (log_.broken ? " failed" : ""));
        return !log_.broken;
    }
    void Close() override { log_.lines.push_back("close"); }

private:
    // A reference, so the Log must outlive the sink; SinkRig keeps that order.
    Log& log_;
};

struct SinkRig {
    // Declared first, so it is built before the sink that refers to it and destroyed after it.
    FakeSink::Log log;
    ManualScheduler scheduler;
    // Bound to the scheduler declared just above, which must already exist.
    VirtualSleeper sleeper{scheduler};
    // Declared last, so it is destroyed first. Its releases and "close" then land in a log that
    // still exists.
    std::unique_ptr<SystemInput> input =
        std::make_unique<SystemInput>(std::make_unique<FakeSink>(log), kUsInputLocale, sleeper);
};

// Designated initializers: every other field keeps its default, so the stroke is a plain key press
// with no extended flag.
constexpr KeyStroke Down(std::uint16_t scan) {
    return {.scanCode = scan};
}
constexpr KeyStroke Up(std::uint16_t scan) {
    return {.scanCode = scan, .keyUp = true};
}

}  // namespace

TEST(SystemInput, StrokesReachTheSinkAsLinuxKeyCodesInOrder) {
    SinkRig rig;
    const KeyStroke strokes[] = {Down(0x38),  // Alt
                                 Down(0x1E),  // A
                                 {.scanCode = 0x30, .extended = true},
                                 {.virtualKey = 0x0D},
                                 {.virtualKey = 0x0D, .keyUp = true},
                                 {.scanCode = 0x30, .extended = true, .keyUp = true},
                                 Up(0x1E),
                                 Up(0x38),
                                 Down(0x55)};  // no key carries it: goes out as nothing
    // The count is all 9 strokes, including 0x55, which produced no key call; the sink opens only
    // on this first Send.
    EXPECT_EQ(rig.input->Send(strokes), std::size(strokes));
    // Traced: 0x38 becomes 56 and 0x1E becomes 30 (their decimal values), extended 0x30 becomes
    // 115, and virtual key 0x0D becomes 28.
    EXPECT_EQ(rig.log.lines,
              (Lines{"open", "56+", "30+", "115+", "28+", "28-", "115-", "30-", "56-"}));
    // Destroying the input closes the sink.
    rig.input.reset();
    EXPECT_EQ(rig.log.lines.back(), "close");  // nothing held: no release at the end
}

TEST(SystemInput, AFailedStrokeReleasesEveryHeldKeyAndTheNextSendOpensAgain) {
    struct Case {
        const char* name;
        int failAt;
        std::vector<std::vector<KeyStroke>> sends;  // one Send each
        std::vector<std::size_t> counts;
        Lines log;
    };
    // The count is the number of strokes sent before the failing one. After a failure every key
    // still held is released in reverse order, and each release also fails because broken stays
    // set. In the second case the third Send opens the sink again, which clears broken, and sends
    // 30- even though that key's press had failed.
    const Case cases[] = {
        {"third press of one batch",
         3,
         {{Down(0x1D), Down(0x2A), Down(0x32), Up(0x32), Up(0x2A), Up(0x1D)}},
         {2},
         {"open", "29+", "42+", "50+ failed", "42- failed", "29- failed", "close"}},
        {"press sent one at a time, as a combination is typed",
         2,
         {{Down(0x38)}, {Down(0x1E)}, {Up(0x1E)}},
         {1, 0, 1},
         {"open", "56+", "30+ failed", "56- failed", "close", "open", "30-"}},
        {"a release fails: it is tried again with the other held key",
         3,
         {{Down(0x1D), Down(0x2E), Up(0x2E), Up(0x1D)}},
         {2},
         {"open", "29+", "46+", "46- failed", "46- failed", "29- failed", "close"}},
    };
    // Each case gets a fresh rig and debug sink, so the key counter and the log start from zero.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CapturingDebugSink debug;
        SinkRig rig;
        rig.log.failAt = c.failAt;
        std::vector<std::size_t> counts;
        for (const auto& send : c.sends) {
            counts.push_back(rig.input->Send(send));
        }
        EXPECT_EQ(counts, c.counts);
        EXPECT_EQ(rig.log.lines, c.log);
        EXPECT_NE(debug.Text().find("Key stroke could not be sent through fake"),
                  std::string::npos);
    }
}

// Keys still pressed at destruction are released last-pressed first, before "close".
TEST(SystemInput, ReleasesWhatItHoldsWhenDestroyedAndSendsNothingWhileItCannotOpen) {
    SinkRig rig;
    const KeyStroke held[] = {Down(0x1D), Down(0x2A)};
    rig.input->Send(held);
    rig.input.reset();
    EXPECT_EQ(rig.log.lines, (Lines{"open", "29+", "42+", "42-", "29-", "close"}));

    CapturingDebugSink debug;
    SinkRig refused;
    refused.log.refuseOpen = true;
    // When Open fails, Send returns 0, makes no key call and never calls Close.
    EXPECT_EQ(refused.input->Send(held), 0u);
    EXPECT_EQ(refused.log.lines, (Lines{"open refused"}));
    EXPECT_NE(debug.Text().find("Key strokes cannot be sent through fake: refused"),
              std::string::npos);
}

TEST(SystemInput, AnActionWhoseStrokeFailsEndsWithATraceAndTheNextActionTypes) {
    SinkRig rig;
    mossfeather::testing::ActionRig actions(*rig.input);
    // Key calls 1, 2 and 3 are 56+, 30+ and 56-. On the second press the counter continues from 4,
    // so failAt 2 is not reached again.
    rig.log.failAt = 2;  // the A of Alt+A
    {
        CapturingDebugSink debug;
        actions.Press(MeetingAppZoom, ZoomMute);
        EXPECT_EQ(rig.log.lines, (Lines{"open", "56+", "30+ failed", "56- failed", "close"}));
        // The action ends with the failure trace and never reaches its normal "ending send" or
        // "finished" messages.
        EXPECT_NE(debug.Text().find("a key stroke could not be sent"), std::string::npos);
        EXPECT_EQ(debug.Text().find("ending send"), std::string::npos);
        EXPECT_EQ(debug.Text().find("Key press event execution finished"), std::string::npos);
    }
    // Only the lines are cleared; keys keeps counting.
    rig.log.lines.clear();
    CapturingDebugSink debug;
    actions.Press(MeetingAppZoom, ZoomMute);
    EXPECT_EQ(rig.log.lines, (Lines{"open", "56+", "30+", "30-", "56-"}));
    EXPECT_NE(debug.Text().find("Key press event execution finished"), std::string::npos);
}

TEST(KeyboardLayoutDetection, LayoutNamesFromEachSource) {
    EXPECT_EQ(InputLocaleOfLayout("fr"), kFrenchInputLocale);
    EXPECT_EQ(InputLocaleOfLayout("de"), kGermanInputLocale);
    // Only the exact lowercase names "fr" and "de" map to their own locales. Capitals, variants in
    // parentheses, other layouts and the empty name all fall back to US.
    for (const char* other : {"us", "gb", "ch", "", "FR", "fr(azerty)"}) {
        EXPECT_EQ(InputLocaleOfLayout(other), kUsInputLocale) << other;
    }

    // Taken from the "X11 Layout" line, first entry of a comma list. Output without that line
    // gives nullopt.
    EXPECT_EQ(LayoutFromLocalectl("   System Locale: LANG=de_DE.UTF-8\n"
                                  "       VC Keymap: de-latin1\n"
                                  "      X11 Layout: de,us\n"
                                  "       X11 Model: pc105\n"),
              "de");
    EXPECT_EQ(LayoutFromLocalectl("   System Locale: LANG=C.UTF-8\n"
                                  "       VC Keymap: (unset)\n"),
              std::nullopt);

    // Quoted or bare values and leading spaces are accepted, and the first entry of a list is
    // taken. An empty value or a commented-out line gives nullopt.
    EXPECT_EQ(LayoutFromKeyboardFile("# KEYBOARD CONFIGURATION FILE\n"
                                     "XKBMODEL=\"pc105\"\n"
                                     "XKBLAYOUT=\"fr,us\"\n"
                                     "XKBVARIANT=\"\"\n"),
              "fr");
    EXPECT_EQ(LayoutFromKeyboardFile("XKBMODEL=pc105\n  XKBLAYOUT=de\n"), "de");
    EXPECT_EQ(LayoutFromKeyboardFile("XKBLAYOUT=\"\"\n"), std::nullopt);
    EXPECT_EQ(LayoutFromKeyboardFile("# XKBLAYOUT=fr\n"), std::nullopt);
}

TEST(KeyboardLayoutDetection, ForcedThenLocalectlThenKeyboardFileThenUs) {
    mossfeather::testing::TemporaryFolder folder;
    const auto keyboardFile = folder.Path() / "keyboard";
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // it is read.
    std::ofstream(keyboardFile) << "XKBLAYOUT=\"de\"\n";
    InputEnvironment environment;
    environment.keyboardFile = keyboardFile.string();

    RecordingProcessRunner runner;
    runner.Answer(RecordingProcessRunner::Exited(0, "      X11 Layout: fr\n"));
    // localectl's fr wins over the file's de.
    EXPECT_EQ(DetectInputLocale(environment, runner), kFrenchInputLocale);
    EXPECT_EQ(runner.Calls(), (std::vector<Lines>{{"localectl", "status"}}));

    runner.Answer(RecordingProcessRunner::NotStarted(ENOENT));  // no localectl
    // When localectl cannot be started, the keyboard file's de is used.
    EXPECT_EQ(DetectInputLocale(environment, runner), kGermanInputLocale);

    runner.Answer(RecordingProcessRunner::Exited(1, "Failed to connect to bus\n"));
    environment.keyboardFile = (folder.Path() / "missing").string();
    // A failing localectl and a missing file leave US.
    EXPECT_EQ(DetectInputLocale(environment, runner), kUsInputLocale);

    environment.layout = "fr";  // the setting wins: nothing else is asked
    const auto callsBefore = runner.Calls().size();
    EXPECT_EQ(DetectInputLocale(environment, runner), kFrenchInputLocale);
    EXPECT_EQ(runner.Calls().size(), callsBefore);
}

TEST(OpenSystemInput, WithNeitherBackendRecordsAndSaysWhyOnce) {
    mossfeather::testing::TemporaryFolder folder;
    ManualScheduler scheduler;
    VirtualSleeper sleeper(scheduler);
    RecordingProcessRunner runner;
    runner.Answer(RecordingProcessRunner::Exited(0, "X11 Layout: de\n"));
    InputJournal journal;
    InputEnvironment environment;
    // The path lies in a fresh temporary folder and does not exist, and the empty display rules
    // out XTest. Together they force the recording fallback.
    environment.uinputPath = (folder.Path() / "uinput").string();  // does not exist
    environment.display = "";

    CapturingDebugSink debug;
    auto input = OpenSystemInput(journal, sleeper, environment, runner);
    ASSERT_NE(dynamic_cast<RecordingInput*>(input.get()), nullptr);
    EXPECT_TRUE(runner.Calls().empty());  // detected at the first key action, not at start
    // The first query runs localectl once and the second uses the stored result.
    EXPECT_EQ(input->KeyboardLayout(), kGermanInputLocale);
    EXPECT_EQ(input->KeyboardLayout(), kGermanInputLocale);
    EXPECT_EQ(runner.Calls().size(), 1u);

    mossfeather::testing::ActionRig actions(*input);
    actions.Press(MeetingAppZoom, ZoomRaiseHand);  // Alt+Y, on QWERTZ the key of Z
    actions.Press(MeetingAppZoom, ZoomRaiseHand);
    // Every stroke is journaled with a 1 ms pause after it. Under the detected German layout,
    // Alt+Y goes out as sc2C.
    EXPECT_EQ(journal.Lines(), (Lines{"send sc38+", "pause 1ms", "send sc2C+", "pause 1ms",
                                      "send sc2C-", "pause 1ms", "send sc38-", "pause 1ms",
                                      "send sc38+", "pause 1ms", "send sc2C+", "pause 1ms",
                                      "send sc2C-", "pause 1ms", "send sc38-", "pause 1ms"}));

    const std::string text = debug.Text();
    const std::string message =
        "Key strokes are only recorded, nothing is typed (uinput: " + environment.uinputPath +
        ": No such file or directory; XTest: no X display. Install the "
        "udev rule that lets the logged-in user write to /dev/uinput, "
        "or run under X)";
    const auto at = text.find(message);
    ASSERT_NE(at, std::string::npos) << text;
    // Searching again from one past the first match proves the message was written only once
    // across both actions.
    EXPECT_EQ(text.find(message, at + 1), std::string::npos);  // once
}

TEST(OpenSystemInput, ForcedBackendsAndAnUnreachableDisplay) {
    mossfeather::testing::TemporaryFolder folder;
    ManualScheduler scheduler;
    VirtualSleeper sleeper(scheduler);
    RecordingProcessRunner runner;
    InputJournal journal;

    struct Case {
        const char* backend;
        const char* display;
        const char* reason;
    };
    const Case cases[] = {
        {"recording", ":0", "(MOSSFEATHER_INPUT=recording)"},
        // Forced uinput is not replaced by XTest when the device cannot be had.
        {"uinput", ":0", ": No such file or directory. Install"},
        {"xtest", "", "(XTest: no X display. Install"},
        {"", "/nonexistent/display", "; XTest: X display /nonexistent/display cannot be reached"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.backend);
        CapturingDebugSink debug;
        InputEnvironment environment;
        environment.backend = c.backend;
        // A fixed layout keeps detection from calling the runner in these cases.
        environment.layout = "us";
        environment.display = c.display;
        environment.uinputPath = (folder.Path() / "uinput").string();
        auto input = OpenSystemInput(journal, sleeper, environment, runner);
        EXPECT_NE(dynamic_cast<RecordingInput*>(input.get()), nullptr);
        EXPECT_NE(debug.Text().find(c.reason), std::string::npos) << debug.Text();
        // In no case is display :0 tried: a forced backend is used alone and never replaced by
        // XTest.
        EXPECT_EQ(debug.Text().find("XTest: X display :0"), std::string::npos);
    }
}
