#pragma once

// Key actions on the in-memory desktop with the input journal and the traces they leave:
// what the key action tests share.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/meeting/KeyActions.h"
#include "platform/InMemoryDesktop.h"
#include "platform/testing/CapturingDebugSink.h"
#include "platform/testing/ManualScheduler.h"
#include "platform/testing/RecordingLauncher.h"
#include "tests/meeting/DetectorFixtures.h"

namespace key_actions_test {

using namespace std::chrono_literals;
using namespace mossfeather;
using namespace mossfeather::platform;
using mossfeather::platform::testing::CapturingDebugSink;
using mossfeather::platform::testing::ManualScheduler;
using mossfeather::platform::testing::RecordingLauncher;
using mossfeather::platform::testing::VirtualSleeper;
using mossfeather::testing::Concat;

using Lines = std::vector<std::string>;

constexpr uint32_t kUsLayout = 0x04090409;
constexpr uint32_t kFrenchLayout = 0x040C040C;
constexpr uint32_t kGermanLayout = 0x04070407;

constexpr int32_t kCustom = 0;
constexpr int32_t kZoom = MeetingAppZoom;
constexpr int32_t kTeams = MeetingAppTeams;
constexpr int32_t kSkype = MeetingAppSkype;
constexpr int32_t kMeet = MeetingAppGoogleMeet;

constexpr WindowHandle kZoomWindow = 0x100;
constexpr WindowHandle kTeamsWindow = 0x200;
constexpr WindowHandle kSkypeWindow = 0x300;
constexpr WindowHandle kMeetWindow = 0x400;

// The journal of strokes typed one at a time, each followed by its 1 ms pause.
inline Lines Typed(std::initializer_list<const char*> strokes) {
    Lines lines;
    for (const char* stroke : strokes) {
        lines.push_back(std::string("send ") + stroke);
        lines.push_back("pause 1ms");
    }
    return lines;
}

// A string literal with its inner NUL bytes.
template <std::size_t N>
inline std::string Bytes(const char (&text)[N]) {
    return std::string(text, N - 1);
}

// Keeps each debug write as one trace, leaving out the input stand-in's own lines.
class TraceSink final : public DebugSink {
public:
    TraceSink() : previous_(SetDebugSink(this)) {}
    ~TraceSink() override { SetDebugSink(previous_); }

    void Write(std::string_view text) override {
        if (text.starts_with("input: ")) {
            return;
        }
        std::lock_guard lock(mutex_);
        traces_.emplace_back(text);
    }
    void Notice(NoticeLevel, std::string_view text) override {
        std::lock_guard lock(mutex_);
        notices_.emplace_back(text);
    }
    Lines Traces() const {
        std::lock_guard lock(mutex_);
        return traces_;
    }
    // The notices since the sink was made.
    Lines Notices() const {
        std::lock_guard lock(mutex_);
        return notices_;
    }
    void Clear() {
        std::lock_guard lock(mutex_);
        traces_.clear();
    }

private:
    DebugSink* previous_;
    mutable std::mutex mutex_;
    Lines traces_;
    Lines notices_;
};

inline const std::string kBegun = "Key press event execution begun";
inline const std::string kFinished = "Key press event execution finished";
inline const std::string kStart = "starting send";
inline const std::string kEnd = "ending send";

class KeyActionsTest : public ::testing::Test {
protected:
    InMemoryDesktop desktop;
    NodeRef root = desktop.Root();
    NodeRef zoom = desktop.Add(
        root,
        {.name = "Zoom Meeting", .className = "ZPContentViewWndClass", .window = kZoomWindow});
    NodeRef teams = desktop.Add(root, {.name = "Weekly | Microsoft Teams", .window = kTeamsWindow});
    NodeRef skype = desktop.Add(root, {.name = "Skype", .window = kSkypeWindow});
    NodeRef meet = desktop.Add(root, {.name = "Meet - abc-defg-hij", .window = kMeetWindow});
    // The page in the browser window, which takes the keyboard focus when asked.
    NodeRef meetPage = desktop.Add(
        meet,
        {.name = "Meet - abc-defg-hij", .controlType = kDocumentControlType, .focusable = true});

    ManualScheduler scheduler;
    VirtualSleeper sleeper{scheduler};
    InputJournal journal;
    RecordingInput input{journal, sleeper};
    DesktopWindowControl windows{desktop, journal};
    DetectorContext context{DetectorPlatform{.automation = &desktop,
                                             .sleeper = &sleeper,
                                             .scheduler = &scheduler,
                                             .input = &input,
                                             .windows = &windows}};
    RecordingLauncher launcher;
    std::unique_ptr<KeyboardLayoutChooser> layout = std::make_unique<KeyboardLayoutChooser>();
    std::unique_ptr<KeyActions> actions = std::make_unique<KeyActions>(context, launcher, *layout);
    TraceSink traces;
    int32_t layerType = kCustom;

    void SetUp() override {
        context.zoomWindow = kZoomWindow;
        context.teamsWindow = kTeamsWindow;
        context.skypeWindow = kSkypeWindow;
        context.meetWindow = kMeetWindow;
    }

    // A process that has not chosen its layout family yet, on this layout.
    void FreshProcess(uint32_t inputLocale) {
        input.SetKeyboardLayout(inputLocale);
        actions.reset();
        layout = std::make_unique<KeyboardLayoutChooser>();
        actions = std::make_unique<KeyActions>(context, launcher, *layout);
    }

    // Runs the action of a key on a layer of the given type through the installed runner;
    // returns the input journal it left.
    Lines Press(int32_t layer, int32_t type, std::vector<uint32_t> codes = {},
                std::string path = {}) {
        journal.Clear();
        traces.Clear();
        layerType = layer;
        ScopedKeyActionRunner installed(*actions);
        KeyboardActionMacrosWindows::Create(type, std::move(codes), layerType)
            ->Execute(std::move(path));
        return journal.Lines();
    }

    // The names of the elements pressed so far, in order.
    Lines Pressed() const {
        Lines names;
        for (const auto& action : desktop.Actions()) {
            names.push_back(desktop.NameOf(action.node).value_or("?"));
        }
        return names;
    }

    NodeRef Button(const NodeRef& parent, std::string name) {
        return desktop.Add(parent, {.name = std::move(name),
                                    .controlType = kButtonControlType,
                                    .patterns = ElementInfo::Invoke});
    }
};

}  // namespace key_actions_test
