/*
 * Drives one key press from an emulated keyboard over the link into the real KeyActions and checks
 * the input it produced. The test builds an in-memory desktop holding a meeting window, a virtual
 * clock and an input journal, then wraps KeyActions in a runner that fulfils a promise once each
 * action returns. It installs that runner, sends a key down on layer 1, waits on the promise and
 * only then reads the journal.
 */
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/meeting/KeyActions.h"
#include "platform/InMemoryDesktop.h"
#include "platform/testing/CapturingDebugSink.h"
#include "platform/testing/ManualScheduler.h"
#include "platform/testing/RecordingLauncher.h"
#include "tests/support/EmulatorLink.h"

using namespace mossfeather;
using mossfeather::testing::kLinkPatience;

namespace {

// A Custom layer, current, and a Zoom layer whose top-left key mutes.
nlohmann::json Layout() {
    // Layer 1 holds a single key at row 0, position 0, which is the key the test presses below.
    return nlohmann::json::parse(R"({
      "model": "lumen", "currentLayer": 0,
      "layers": [
        { "type": 0, "keys": [] },
        { "type": 2, "keys": [
          { "row": 0, "position": 0, "shape": 0, "slot": 1, "action": 1 } ] }
      ],
      "tail": { "locale": 0, "appPaths": ["", "", "", "", "", "", "", ""] }
    })");
}

// Runs the real key actions and tells the test when one has finished.
class SignallingRunner final : public KeyActionRunner {
public:
    explicit SignallingRunner(KeyActions& actions) : actions_(actions) {}
    void Run(const KeyboardActionMacrosWindows& action, std::string appPath) override {
        actions_.Run(action, std::move(appPath));
        // The signal comes only after the real action returns, so the journal is complete when the
        // test reads it; a second Run would set the promise twice and throw.
        done_.set_value();
    }
    // A promise allows only one get_future call, so the test takes it once, before the key press.
    std::future<void> Done() { return done_.get_future(); }

private:
    KeyActions& actions_;
    std::promise<void> done_;
};

}  // namespace

// Also under ThreadSanitizer: the action runs on the serial read thread.
TEST(KeyActionsEndToEndConcurrency, AKeyPressOnTheZoomLayerTypesZoomsMuteShortcut) {
    platform::testing::CapturingDebugSink quiet;
    platform::InMemoryDesktop desktop;
    desktop.Add(desktop.Root(), {.name = "Zoom Meeting", .window = 0x2A0});
    platform::testing::ManualScheduler time;
    platform::testing::VirtualSleeper sleeper(time);
    platform::InputJournal journal;
    platform::RecordingInput input(journal, sleeper);
    platform::DesktopWindowControl windows(desktop, journal);
    DetectorContext context(DetectorPlatform{
        .automation = &desktop, .sleeper = &sleeper, .input = &input, .windows = &windows});
    // The context names the same window handle added to the desktop, which the action brings to
    // the foreground.
    context.zoomRunning = true;
    context.zoomWindow = 0x2A0;
    platform::testing::RecordingLauncher launcher;
    KeyboardLayoutChooser layout;
    KeyActions actions(context, launcher, layout);
    SignallingRunner runner(actions);
    ScopedKeyActionRunner installed(runner);

    mossfeather::testing::EmulatorLink link(Layout());
    // Key events reach the runner only over a connected link, so the test stops here if the link
    // did not connect.
    ASSERT_TRUE(link.result && link.result->status == KeyboardValidationResult::kConnected);
    const auto keyboard = link.MakeKeyboard("Lumen");
    auto done = runner.Done();

    ASSERT_TRUE(link.emulator.SendKeyDown(1, 0, 0));
    // The wait is bounded by kLinkPatience, so a lost key event fails the test instead of hanging
    // it.
    ASSERT_EQ(done.wait_for(kLinkPatience), std::future_status::ready);
    // The virtual sleeper records each 1 ms pause as a line, so no real time passes.
    EXPECT_EQ(journal.Lines(), (std::vector<std::string>{
                                   "foreground 0x2A0 ok",
                                   "send sc38+",
                                   "pause 1ms",
                                   "send sc1E+",
                                   "pause 1ms",
                                   "send sc1E-",
                                   "pause 1ms",
                                   "send sc38-",
                                   "pause 1ms",
                               }));
    // No path may be launched, since this key sends keystrokes.
    EXPECT_TRUE(launcher.Paths().empty());
}
