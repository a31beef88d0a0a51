#include "daemon/meeting/KeyActions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/InMemoryDesktop.h"
#include "platform/testing/CapturingDebugSink.h"
#include "platform/testing/ManualScheduler.h"
#include "platform/testing/RecordingLauncher.h"
#include "tests/meeting/DetectorFixtures.h"

using namespace std::chrono_literals;
using namespace mossfeather;
using namespace mossfeather::platform;
using mossfeather::platform::testing::CapturingDebugSink;
using mossfeather::platform::testing::ManualScheduler;
using mossfeather::platform::testing::RecordingLauncher;
using mossfeather::platform::testing::VirtualSleeper;
using mossfeather::testing::Concat;

namespace {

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
Lines Typed(std::initializer_list<const char*> strokes) {
    Lines lines;
    for (const char* stroke : strokes) {
        lines.push_back(std::string("send ") + stroke);
        lines.push_back("pause 1ms");
    }
    return lines;
}

// A string literal with its inner NUL bytes.
template <std::size_t N>
std::string Bytes(const char (&text)[N]) {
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
    Lines Traces() const {
        std::lock_guard lock(mutex_);
        return traces_;
    }
    void Clear() {
        std::lock_guard lock(mutex_);
        traces_.clear();
    }

private:
    DebugSink* previous_;
    mutable std::mutex mutex_;
    Lines traces_;
};

const std::string kBegun = "Key press event execution begun";
const std::string kFinished = "Key press event execution finished";
const std::string kStart = "starting send";
const std::string kEnd = "ending send";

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

TEST_F(KeyActionsTest, ApplicationPathIsCleanedAndOpenedAndNothingElseHappens) {
    struct Case {
        std::string path;
        std::vector<std::string> opened;
    };
    const Case cases[] = {
        {Bytes("/usr/bin/zoom\0\0  \0"), {"/usr/bin/zoom"}},
        {Bytes("/opt/a\0b c"), {"/opt/a b c"}},
        {"/home/zoë/Bücher/Überblick.pdf", {"/home/zoë/Bücher/Überblick.pdf"}},
        {"https://example.org/j/123  ", {"https://example.org/j/123"}},
        // Empty once cleaned: not handed to the launcher, and the action still ends.
        {Bytes("\0\0  \0"), {}},
        {"   ", {}},
    };
    context.zoomRunning = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        RecordingLauncher caseLauncher;
        KeyActions caseActions(context, caseLauncher, *layout);
        journal.Clear();
        traces.Clear();
        layerType = kZoom;
        KeyboardActionMacrosWindows action(ZoomMute, {}, layerType);
        caseActions.Run(action, c.path);

        EXPECT_EQ(caseLauncher.Paths(), c.opened);
        EXPECT_EQ(journal.Lines(), Lines{});  // no window fronted, no key typed
        EXPECT_EQ(traces.Traces(), Lines{kBegun});
    }
}

TEST_F(KeyActionsTest, TypedCombinationsAsAJournalTable) {
    struct Case {
        const char* name;
        uint32_t layout;
        int32_t layer;
        int32_t type;
        std::vector<uint32_t> codes;
        Lines journal;
    };
    const Lines zoomFront{"foreground 0x100 ok"};
    const Lines teamsFront{"foreground 0x200 ok"};
    const Case cases[] = {
        {"Zoom mute, US",
         kUsLayout,
         kZoom,
         ZoomMute,
         {},
         Concat({zoomFront, Typed({"sc38+", "sc1E+", "sc1E-", "sc38-"})})},
        {"Zoom mute, French: A sits where Q is",
         kFrenchLayout,
         kZoom,
         ZoomMute,
         {},
         Concat({zoomFront, Typed({"sc38+", "sc10+", "sc10-", "sc38-"})})},
        {"Zoom raise hand, German: Y sits where Z is",
         kGermanLayout,
         kZoom,
         ZoomRaiseHand,
         {},
         Concat({zoomFront, Typed({"sc38+", "sc2C+", "sc2C-", "sc38-"})})},
        {"Teams mute, three keys",
         kUsLayout,
         kTeams,
         TeamsMute,
         {},
         Concat({teamsFront, Typed({"sc1D+", "sc2A+", "sc32+", "sc32-", "sc2A-", "sc1D-"})})},
        {"Home",
         kUsLayout,
         kTeams,
         KeyCombination,
         {0x4A},
         Concat({teamsFront, Typed({"sc47+", "sc47-"})})},
        {"Insert",
         kUsLayout,
         kTeams,
         KeyCombination,
         {0x49},
         Concat({teamsFront, Typed({"sc52+", "sc52-"})})},
        {"keypad 1",
         kUsLayout,
         kTeams,
         KeyCombination,
         {0x59},
         Concat({teamsFront, Typed({"sc4F+", "sc4F-"})})},
        {"volume up, an extended code",
         kUsLayout,
         kZoom,
         VolumeUp,
         {},
         Concat({zoomFront, Typed({"scE030+", "scE030-"})})},
        {"Ctrl+C on a Teams layer",
         kUsLayout,
         kTeams,
         KeyCombination,
         {0xE0, 0x06},
         Concat({teamsFront, Typed({"sc1D+", "sc2E+", "sc2E-", "sc1D-"})})},
        {"Ctrl+C on a Custom layer types nothing",
         kUsLayout,
         kCustom,
         KeyCombination,
         {0xE0, 0x06},
         {}},
        {"Zoom mute on the other Custom layer", kUsLayout, 1, ZoomMute, {}, {}},
        {"usages without a scan code send nothing, down or up",
         kUsLayout,
         kTeams,
         KeyCombination,
         {0xE0, 0x74, 0x106, 0x06},
         Concat({teamsFront, Typed({"sc1D+", "sc2E+", "sc2E-", "sc1D-"})})},
        {"an empty application path: only the window comes forward",
         kUsLayout,
         kZoom,
         AppPath0 + 4,
         {},
         zoomFront},
        {"a type beyond the table", kUsLayout, kZoom, 200, {}, zoomFront},
        {"Meet mute without a tab",
         kUsLayout,
         kMeet,
         GoogleMeetMute,
         {},
         Concat({{"foreground 0x400 ok"}, Typed({"sc1D+", "sc20+", "sc20-", "sc1D-"})})},
        {"Skype mute",
         kUsLayout,
         kSkype,
         SkypeMute,
         {},
         Concat({{"foreground 0x300 ok"}, Typed({"sc1D+", "sc32+", "sc32-", "sc1D-"})})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FreshProcess(c.layout);
        EXPECT_EQ(Press(c.layer, c.type, c.codes), c.journal);
        EXPECT_EQ(traces.Traces().front(), kBegun);
        EXPECT_EQ(traces.Traces().back(), kFinished);
    }
    EXPECT_TRUE(desktop.Actions().empty());
}

// Set 1 make codes of the keys the shortcut rows use, by the character a US keyboard
// shows on them; on AZERTY and QWERTZ some of those characters sit on other keys.
uint32_t SetOneCode(const std::string& key, KeyboardLayoutFamily family) {
    static const std::map<std::string, uint32_t> us = {{"Ctrl", 0x1D},
                                                       {"Shift", 0x2A},
                                                       {"Alt", 0x38},
                                                       {"A", 0x1E},
                                                       {"C", 0x2E},
                                                       {"D", 0x20},
                                                       {"E", 0x12},
                                                       {"H", 0x23},
                                                       {"K", 0x25},
                                                       {"M", 0x32},
                                                       {"O", 0x18},
                                                       {"Q", 0x10},
                                                       {"R", 0x13},
                                                       {"S", 0x1F},
                                                       {"V", 0x2F},
                                                       {"W", 0x11},
                                                       {"Y", 0x15},
                                                       {"Z", 0x2C},
                                                       // media keys, extended
                                                       {"next track", 0xE019},
                                                       {"play/pause", 0xE022},
                                                       {"volume up", 0xE030},
                                                       {"volume down", 0xE02E}};
    static const std::map<std::string, uint32_t> french = {
        {"A", 0x10}, {"M", 0x27}, {"Q", 0x1E}, {"W", 0x2C}, {"Z", 0x11}};
    static const std::map<std::string, uint32_t> german = {{"Y", 0x2C}, {"Z", 0x15}};
    const auto& moved = family == KeyboardLayoutFamily::French ? french
                        : family == KeyboardLayoutFamily::German
                            ? german
                            : std::map<std::string, uint32_t>{};
    if (const auto it = moved.find(key); it != moved.end()) {
        return it->second;
    }
    return us.at(key);
}

// The strokes of a combination written "Ctrl+Shift+M": keys down in order, up in reverse.
Lines Strokes(const std::string& combination, KeyboardLayoutFamily family) {
    std::vector<std::string> keys;
    for (std::size_t start = 0; !combination.empty();) {
        const std::size_t plus = combination.find('+', start);
        keys.push_back(combination.substr(start, plus - start));
        if (plus == std::string::npos) {
            break;
        }
        start = plus + 1;
    }
    auto stroke = [&](const std::string& key, char direction) {
        const uint32_t code = SetOneCode(key, family);
        char text[16];
        if (code > 0xFF) {
            std::snprintf(text, sizeof text, "scE0%02X%c", code & 0xFF, direction);
        } else {
            std::snprintf(text, sizeof text, "sc%02X%c", code, direction);
        }
        return std::string("send ") + text;
    };
    Lines lines;
    for (const auto& key : keys) {
        lines.push_back(stroke(key, '+'));
        lines.push_back("pause 1ms");
    }
    for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
        lines.push_back(stroke(*it, '-'));
        lines.push_back("pause 1ms");
    }
    return lines;
}

// Every action type's combination, as the user meets it: the keys typed into the
// application's window, on each keyboard layout family.
TEST_F(KeyActionsTest, EveryShortcutRowIsTypedOnEachLayoutFamily) {
    const std::pair<int32_t, const char*> rows[] = {
        {1, "Alt+A"},
        {2, "Alt+V"},
        {3, "Alt+S"},
        {4, "Alt+Y"},
        {5, "Alt+Q"},
        {6, "Ctrl+Shift+M"},
        {7, "Ctrl+Shift+O"},
        {8, "Ctrl+Shift+E"},
        {9, "Ctrl+Shift+K"},
        {10, "Ctrl+Shift+H"},
        {11, "Ctrl+M"},
        {12, "Ctrl+Shift+K"},
        {13, ""},
        {14, ""},
        {15, "Ctrl+Shift+H"},
        {16, "Ctrl+D"},
        {17, "Ctrl+E"},
        {18, ""},
        {19, "Ctrl+Alt+H"},
        {20, "Ctrl+W"},
        {21, "volume up"},
        {22, "volume down"},
        {23, "next track"},
        {24, "play/pause"},
        {25, "Ctrl+C"},
        {26, "Ctrl+V"},
        {27, "Ctrl+S"},
        {28, "Ctrl+Z"},
        {29, ""},
        {30, "Alt+H"},
        {31, "Alt+R"},
        {32, "Ctrl+Alt+C"},
        {33, ""},
        {34, ""},
        {35, ""},
        {36, ""},
        {37, ""},
        {38, ""},
        {39, ""},
    };
    const std::pair<uint32_t, KeyboardLayoutFamily> layouts[] = {
        {kUsLayout, KeyboardLayoutFamily::Us},
        {kFrenchLayout, KeyboardLayoutFamily::French},
        {kGermanLayout, KeyboardLayoutFamily::German},
    };
    for (const auto& [locale, family] : layouts) {
        FreshProcess(locale);
        for (const auto& [type, combination] : rows) {
            SCOPED_TRACE(::testing::Message()
                         << "type " << type << ", layout 0x" << std::hex << locale);
            // On a Teams layer no other type has its own handling; Teams' own three go to
            // the Zoom layer, where they have none either.
            const bool teamsOwn = type >= TeamsChat && type <= TeamsLike;
            const Lines front{teamsOwn ? "foreground 0x100 ok" : "foreground 0x200 ok"};
            EXPECT_EQ(Press(teamsOwn ? kZoom : kTeams, type),
                      Concat({front, Strokes(combination, family)}));
        }
    }
    EXPECT_TRUE(desktop.Actions().empty());
}

TEST_F(KeyActionsTest, TracesOfAZoomKey) {
    Press(kZoom, ZoomVideo);
    EXPECT_EQ(traces.Traces(), (Lines{kBegun, "zoom 256", kStart, kEnd, kFinished}));
    Press(kTeams, KeyCombination);
    EXPECT_EQ(traces.Traces(), (Lines{kBegun, "teams 512", kStart, kEnd, kFinished}));
}

TEST_F(KeyActionsTest, MacLayersDoNothing) {
    context.zoomRunning = context.teamsRunning = context.skypeRunning = context.meetRunning = true;
    const NodeRef tab = Button(meet, "Meeting tab");
    context.meetTab.Set(desktop.ElementOf(tab));
    context.skypeVideoButton.Set(desktop.ElementOf(Button(skype, "Video")));
    Button(Button(teams, "Meeting controls"), "Chat");
    const int32_t layersAndTypes[][2] = {
        {3, ZoomMute},        {3, ZoomThumbsUp},   {3, ZoomLeave},         {5, TeamsMute},
        {5, TeamsChat},       {7, SkypeVideo},     {7, SkypeConversation}, {9, GoogleMeetMute},
        {9, GoogleMeetShare}, {9, KeyCombination},
    };
    for (const auto& [layer, type] : layersAndTypes) {
        SCOPED_TRACE(::testing::Message() << "layer " << layer << " type " << type);
        EXPECT_EQ(Press(layer, type, {0xE0, 0x06}), Lines{});
        EXPECT_EQ(traces.Traces(), (Lines{kBegun, kFinished}));
    }
    EXPECT_TRUE(desktop.Actions().empty());
}

TEST_F(KeyActionsTest, ForegroundFallbacks) {
    struct Case {
        const char* name;
        int32_t layer;
        int32_t type;
        std::string title;  // of the application's window
        Lines journal;
        Lines traces;
    };
    const Lines refusedTeams{"foreground 0x200 refused", "top 0x200 refused", "switch 0x200",
                             "pause 50ms"};
    const Lines ctrlShiftM = Typed({"sc1D+", "sc2A+", "sc32+", "sc32-", "sc2A-", "sc1D-"});
    const Case cases[] = {
        {"Teams in front after the switch",
         kTeams,
         TeamsMute,
         "Weekly | Microsoft Teams",
         Concat({refusedTeams, ctrlShiftM}),
         {kBegun, "teams 512", kStart, kEnd, kFinished}},
        {"another title in front: nothing typed",
         kTeams,
         TeamsMute,
         "Teams (not responding)",
         refusedTeams,
         {kBegun, "teams 512", kFinished}},
        {"Zoom's fragment is empty: any title passes",
         kZoom,
         ZoomMute,
         "Untitled",
         Concat({{"foreground 0x100 refused", "top 0x100 refused", "switch 0x100", "pause 50ms"},
                 Typed({"sc38+", "sc1E+", "sc1E-", "sc38-"})}),
         {kBegun, "zoom 256", kStart, kEnd, kFinished}},
        {"Skype",
         kSkype,
         SkypeMute,
         "Skype",
         Concat({{"foreground 0x300 refused", "top 0x300 refused", "switch 0x300", "pause 50ms"},
                 Typed({"sc1D+", "sc32+", "sc32-", "sc1D-"})}),
         {kBegun, kStart, kEnd, kFinished}},
    };
    windows.SetRefuseForeground(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        desktop.Rename(c.layer == kZoom ? zoom : c.layer == kTeams ? teams : skype, c.title);
        EXPECT_EQ(Press(c.layer, c.type), c.journal);
        EXPECT_EQ(traces.Traces(), c.traces);
    }
}

// When the system will not front the application's window, the keys go only if the
// title in front after the switch has the application's fragment in it.
TEST_F(KeyActionsTest, TitleFragmentsDecideWhetherKeysFollowAForcedSwitch) {
    struct Case {
        int32_t layer;
        std::string title;
        bool typed;
    };
    const Case cases[] = {
        {kTeams, "Weekly | Microsoft Teams", true},
        {kTeams, "Microsoft Teams", false},
        {kTeams, "Weekly |Microsoft Teams", false},
        {kTeams, "Weekly | microsoft teams", false},
        {kSkype, "Skype", true},
        {kSkype, "Call - Skype", true},
        {kSkype, "skype", false},
        {kMeet, "Meet - abc-defg-hij - Browser", true},
        {kMeet, "Meet -abc-defg-hij", false},
        {kMeet, "Google Meet", false},
        {kMeet, "meet - abc-defg-hij", false},
        {kZoom, "", true},  // no fragment: any title
        {kZoom, "Untitled", true},
    };
    windows.SetRefuseForeground(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        const NodeRef window = c.layer == kZoom    ? zoom
                               : c.layer == kTeams ? teams
                               : c.layer == kSkype ? skype
                                                   : meet;
        desktop.Rename(window, c.title);
        const Lines journal = Press(c.layer, KeyCombination, {0xE0, 0x06});
        const bool typed = std::find(journal.begin(), journal.end(), "send sc2E+") != journal.end();
        EXPECT_EQ(typed, c.typed);
        EXPECT_EQ(journal.at(2), "switch " + HandleText(c.layer == kZoom    ? kZoomWindow
                                                        : c.layer == kTeams ? kTeamsWindow
                                                        : c.layer == kSkype ? kSkypeWindow
                                                                            : kMeetWindow));
    }
}

// Teams' chat, record and like buttons are looked for only in the window whose title
// has "| Microsoft Teams" in it.
TEST_F(KeyActionsTest, TeamsButtonsAreLookedForInTheMeetingWindowOnly) {
    desktop.Rename(teams, "Microsoft Teams");
    Button(desktop.Add(teams, {.name = "Meeting controls"}), "Chat");
    EXPECT_EQ(Press(kTeams, TeamsChat), Lines{});
    EXPECT_TRUE(desktop.Actions().empty());
    desktop.Rename(teams, "Weekly | Microsoft Teams");
    EXPECT_EQ(Press(kTeams, TeamsChat), Lines{"foreground 0x200 ok"});
    EXPECT_EQ(Pressed(), Lines{"Chat"});
}

TEST_F(KeyActionsTest, WithoutAKnownWindowTheKeysGoToTheWindowInFrontWhileTheMeetingRuns) {
    context.zoomWindow = context.skypeWindow = context.meetWindow = 0;
    const Lines altA = Typed({"sc38+", "sc1E+", "sc1E-", "sc38-"});

    EXPECT_EQ(Press(kZoom, ZoomMute), Lines{});
    EXPECT_EQ(traces.Traces(), (Lines{kBegun, "zoom 0"}));  // no "finished"

    context.zoomRunning = true;
    EXPECT_EQ(Press(kZoom, ZoomMute), altA);
    EXPECT_EQ(traces.Traces(), (Lines{kBegun, "zoom 0", kStart, kEnd, kFinished}));

    EXPECT_EQ(Press(kSkype, SkypeMute), Lines{});
    EXPECT_EQ(traces.Traces(), (Lines{kBegun, "0", "Skype is not running"}));

    context.meetRunning = true;
    EXPECT_EQ(Press(kMeet, GoogleMeetVideo), Typed({"sc1D+", "sc12+", "sc12-", "sc1D-"}));
    EXPECT_EQ(traces.Traces(),
              (Lines{kBegun, "true", "GMeet is running", kStart, kEnd, kFinished}));
}

TEST_F(KeyActionsTest, ZoomLeaveAnswersAnOpenLeaveWindowWithEnter) {
    const Lines altQ = Typed({"sc38+", "sc10+", "sc10-", "sc38-"});
    EXPECT_EQ(Press(kZoom, ZoomLeave), Concat({{"foreground 0x100 ok"}, altQ}));
    EXPECT_EQ(traces.Traces(), (Lines{kBegun, "zoom 256", "zoom 256", kStart, kEnd, kFinished}));

    desktop.Add(root, {.name = "Leave", .className = "zLeaveWndClass", .window = 0x180});
    EXPECT_EQ(Press(kZoom, ZoomLeave), (Lines{"foreground 0x180 ok", "send vk0D+ vk0D-"}));
    EXPECT_EQ(traces.Traces(), (Lines{kBegun, "zoom 256"}));

    input.SetSendFails(true);
    EXPECT_EQ(Press(kZoom, ZoomLeave), (Lines{"foreground 0x180 ok"}));
    EXPECT_EQ(traces.Traces(), (Lines{kBegun, "zoom 256", "SendInput failed"}));
}

TEST_F(KeyActionsTest, ZoomThumbsUpOpensReactionsThenPressesThumbsUp) {
    const NodeRef reactions = Button(desktop.Add(zoom, {.name = "toolbar"}), "Reactions");
    // Pressing Reactions opens the reaction window, as Zoom does.
    desktop.OnAction(reactions, [&](PatternAction::Kind) {
        const NodeRef window = desktop.Add(root, {.className = "ZPReactionWndClass"});
        Button(window, "Clap");
        Button(window, "Thumbs Up");
    });
    EXPECT_EQ(Press(kZoom, ZoomThumbsUp), Lines{"pause 250ms"});
    EXPECT_EQ(Pressed(), (Lines{"Reactions", "Thumbs Up"}));
    EXPECT_EQ(traces.Traces(), (Lines{kBegun, "zoom 256"}));
    EXPECT_EQ(sleeper.Slept(), 250ms);
}

TEST_F(KeyActionsTest, TeamsButtonsInTheMeetingControls) {
    const NodeRef controls = desktop.Add(teams, {.name = "Meeting controls"});
    Button(controls, "Chat");
    Button(controls, "React");
    const NodeRef more = Button(controls, "More actions");
    const NodeRef menu = desktop.Add(more, {.name = "menu"});
    Button(menu, "Record and transcribe");
    Button(desktop.Add(menu, {.name = "submenu"}), "Start recording");
    Button(desktop.Add(teams, {.name = "reactions"}), "Like");

    EXPECT_EQ(Press(kTeams, TeamsRecord), (Lines{"pause 150ms", "pause 150ms"}));
    EXPECT_EQ(Pressed(), (Lines{"More actions", "Record and transcribe", "Start recording"}));
    EXPECT_EQ(traces.Traces(), (Lines{kBegun, "teams 512"}));

    // Like: React, then Like anywhere in the Teams window, then Teams comes forward.
    EXPECT_EQ(Press(kTeams, TeamsLike), (Lines{"pause 150ms", "foreground 0x200 ok"}));
    EXPECT_EQ(Pressed().back(), "Like");
    EXPECT_EQ(Pressed().end()[-2], "React");
    EXPECT_EQ(traces.Traces(), (Lines{kBegun, "teams 512", kStart, kEnd, kFinished}));

    EXPECT_EQ(Press(kTeams, TeamsChat), (Lines{"foreground 0x200 ok"}));
    EXPECT_EQ(Pressed().back(), "Chat");

    // Without the meeting controls the action ends before fronting anything.
    desktop.Remove(controls);
    const std::size_t before = desktop.Actions().size();
    EXPECT_EQ(Press(kTeams, TeamsChat), Lines{});
    EXPECT_EQ(traces.Traces(), (Lines{kBegun, "teams 512"}));
    EXPECT_EQ(desktop.Actions().size(), before);
}

TEST_F(KeyActionsTest, SkypeButtonsArePressedNotTyped) {
    context.skypeVideoButton.Set(desktop.ElementOf(Button(skype, "Turn video off")));
    context.skypeConversationButton.Set(desktop.ElementOf(Button(skype, "Open conversation")));
    context.skypeRecordingButton.Set(desktop.ElementOf(Button(skype, "Start recording")));

    for (int32_t type : {SkypeVideo, SkypeConversation, SkypeRecord}) {
        EXPECT_EQ(Press(kSkype, type), Lines{});
        EXPECT_EQ(traces.Traces(), Lines{kBegun});
    }
    EXPECT_EQ(Pressed(), (Lines{"Turn video off", "Open conversation", "Start recording"}));

    // A button the detector has not found yet: nothing, not even Ctrl+Shift+K.
    context.skypeRecordingButton.Set(nullptr);
    EXPECT_EQ(Press(kSkype, SkypeRecord), Lines{});
    EXPECT_EQ(desktop.Actions().size(), 3u);
}

TEST_F(KeyActionsTest, AStaleElementEndsTheActionQuietly) {
    const NodeRef video = Button(skype, "Turn video off");
    context.skypeVideoButton.Set(desktop.ElementOf(video));
    desktop.Remove(video);  // the call ended; the detector has not cleared its copy yet
    EXPECT_NO_THROW(EXPECT_EQ(Press(kSkype, SkypeVideo), Lines{}));
    EXPECT_EQ(traces.Traces(), Lines{kBegun});

    // The Teams window closes while the record menu opens.
    const NodeRef controls = desktop.Add(teams, {.name = "Meeting controls"});
    const NodeRef more = Button(controls, "More");
    desktop.OnAction(more, [&](PatternAction::Kind) { desktop.Remove(teams); });
    EXPECT_NO_THROW(EXPECT_EQ(Press(kTeams, TeamsRecord), Lines{"pause 150ms"}));
    EXPECT_EQ(traces.Traces(), (Lines{kBegun, "teams 512"}));
}

TEST_F(KeyActionsTest, WithoutAutomationNothingIsTyped) {
    desktop.SetFaults(DesktopFaults{.creation = true});
    EXPECT_NO_THROW(EXPECT_EQ(Press(kTeams, TeamsMute), Lines{}));
    desktop.SetFaults(DesktopFaults{.rootElement = true});
    EXPECT_NO_THROW(EXPECT_EQ(Press(kTeams, TeamsMute), Lines{}));
    EXPECT_EQ(traces.Traces(), Lines{kBegun});
}

TEST_F(KeyActionsTest, MeetSelectsItsTabThenTypes) {
    EXPECT_EQ(Press(kMeet, GoogleMeetShare), Lines{});
    EXPECT_EQ(traces.Traces(), Lines{kBegun});

    context.meetTab.Set(desktop.ElementOf(Button(meet, "Meet - abc-defg-hij tab")));
    EXPECT_EQ(Press(kMeet, GoogleMeetMute), Concat({{"foreground 0x400 ok", "pause 100ms"},
                                                    Typed({"sc1D+", "sc20+", "sc20-", "sc1D-"})}));
    EXPECT_EQ(traces.Traces(), (Lines{kBegun, "clicking", kStart, kEnd}));

    EXPECT_EQ(Press(kMeet, GoogleMeetShare), (Lines{"foreground 0x400 ok", "pause 100ms"}));
    EXPECT_EQ(Pressed(), (Lines{"Meet - abc-defg-hij tab", "Meet - abc-defg-hij tab"}));
}

TEST_F(KeyActionsTest, LayoutIsChosenOnceAtTheFirstActionThatTypes) {
    FreshProcess(kGermanLayout);
    Press(kZoom, AppPath0, {}, "/usr/bin/zoom");  // opening a path does not choose
    input.SetKeyboardLayout(kFrenchLayout);
    const Lines frenchAltA =
        Concat({{"foreground 0x100 ok"}, Typed({"sc38+", "sc10+", "sc10-", "sc38-"})});
    EXPECT_EQ(Press(kZoom, ZoomMute), frenchAltA);
    input.SetKeyboardLayout(kGermanLayout);
    EXPECT_EQ(Press(kZoom, ZoomMute), frenchAltA);
    // Ctrl+Z: on AZERTY, Z sits on the key of the US W (0x11).
    EXPECT_EQ(Press(kZoom, Undo),
              Concat({{"foreground 0x100 ok"}, Typed({"sc1D+", "sc11+", "sc11-", "sc1D-"})}));
}

TEST(KeyboardLayoutFamily, PrimaryLanguageOfTheLayoutsDevice) {
    EXPECT_EQ(LayoutFamilyOf(0x04070407), KeyboardLayoutFamily::German);
    EXPECT_EQ(LayoutFamilyOf(0x08070807), KeyboardLayoutFamily::German);  // Swiss German
    EXPECT_EQ(LayoutFamilyOf(0x040C040C), KeyboardLayoutFamily::French);
    EXPECT_EQ(LayoutFamilyOf(0x080C080C), KeyboardLayoutFamily::French);  // Belgian French
    EXPECT_EQ(LayoutFamilyOf(0x04070409), KeyboardLayoutFamily::German);  // the device counts
    EXPECT_EQ(LayoutFamilyOf(0x04090407), KeyboardLayoutFamily::Us);
    EXPECT_EQ(LayoutFamilyOf(0x04090409), KeyboardLayoutFamily::Us);
}

TEST(ScanCodeTables, SpotChecks) {
    struct Row {
        uint32_t usage;
        uint32_t us;
        uint32_t french;
        uint32_t german;
    };
    const Row rows[] = {
        {0x04, 0x1E, 0x10, 0x1E},        // A
        {0x10, 0x32, 0x27, 0x32},        // M
        {0x14, 0x10, 0x1E, 0x10},        // Q
        {0x1A, 0x11, 0x2C, 0x11},        // W
        {0x1C, 0x15, 0x15, 0x2C},        // Y
        {0x1D, 0x2C, 0x11, 0x15},        // Z
        {0x33, 0x27, 0x33, 0x27},        // ;
        {0x36, 0x33, 0x32, 0x33},        // ,
        {0x28, 0x1C, 0x1C, 0x1C},        // Enter
        {0x45, 0x58, 0x58, 0x58},        // F12
        {0xE2, 0x38, 0x38, 0x38},        // Left Alt
        {0x4A, 0x47, 0x47, 0x47},        // Home, E0 47
        {0x52, 0x48, 0x48, 0x48},        // Up, E0 48
        {0xE4, 0x1D, 0x1D, 0x1D},        // Right Ctrl, E0 1D
        {0xE3, 0x5B, 0x5B, 0x5B},        // Left GUI, E0 5B
        {0x58, 0x1C, 0x1C, 0x1C},        // keypad Enter, E0 1C
        {0x46, 0x37, 0x37, 0x37},        // Print Screen, E0 2A E0 37
        {0x48, 0xC6, 0xC6, 0xC6},        // Pause
        {0xE8, 0xE019, 0xE019, 0xE019},  // next track
        {0xE9, 0xE010, 0xE010, 0xE010},  // previous track
        {0xEA, 0xE024, 0xE024, 0xE024},  // stop
        {0xEB, 0xE022, 0xE022, 0xE022},  // play/pause
        {0xEC, 0xE020, 0xE020, 0xE020},  // mute
        {0xED, 0xE030, 0xE030, 0xE030},  // volume up
        {0xEE, 0xE02E, 0xE02E, 0xE02E},  // volume down
        {0x00, 0, 0, 0},                 // no event
        {0x03, 0, 0, 0},                 // undefined
        {0x74, 0, 0, 0},                 // Execute: no set 1 code
        {0xEF, 0, 0, 0},
        {0xFF, 0, 0, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::Message() << "usage 0x" << std::hex << row.usage);
        EXPECT_EQ(UsScanCodeTable[row.usage], row.us);
        EXPECT_EQ(FrenchScanCodeTable[row.usage], row.french);
        EXPECT_EQ(GermanScanCodeTable[row.usage], row.german);
    }
    // Only the listed rows move.
    int differences = 0;
    for (std::size_t usage = 0; usage < 256; ++usage) {
        differences += UsScanCodeTable[usage] != FrenchScanCodeTable[usage];
        differences += UsScanCodeTable[usage] != GermanScanCodeTable[usage];
    }
    EXPECT_EQ(differences, 7 + 2);
}

class NoSleep final : public Sleeper {
public:
    void SleepFor(Duration) override {}
};

// Keys of several keyboards run at once while a detector replaces the Skype button:
// every action sees the one layout chosen, and no element is torn.
TEST(KeyActionsConcurrency, ActionsOfSeveralKeyboardsAtOnce) {
    InMemoryDesktop desktop;
    const NodeRef skype = desktop.Add(desktop.Root(), {.name = "Skype", .window = kSkypeWindow});
    NoSleep sleeper;
    InputJournal journal;
    RecordingInput input(journal, sleeper);
    input.SetKeyboardLayout(kFrenchLayout);
    DesktopWindowControl windows(desktop, journal);
    DetectorContext context(DetectorPlatform{
        .automation = &desktop, .sleeper = &sleeper, .input = &input, .windows = &windows});
    context.zoomWindow = kZoomWindow;
    RecordingLauncher launcher;
    KeyboardLayoutChooser layout;
    KeyActions actions(context, launcher, layout);
    CapturingDebugSink quiet;

    constexpr int kThreads = 4;
    constexpr int kPresses = 25;
    std::vector<ElementRef> buttons{nullptr};
    for (const char* name : {"Video", "Turn video on", "Turn video off"}) {
        buttons.push_back(
            desktop.ElementOf(desktop.Add(skype, {.name = name, .patterns = ElementInfo::Invoke})));
    }
    std::atomic<bool> stop{false};
    std::thread detector([&] {
        for (std::size_t i = 0; !stop; ++i) {
            context.skypeVideoButton.Set(buttons[i % buttons.size()]);
        }
    });
    std::vector<std::thread> keyboards;
    for (int t = 0; t < kThreads; ++t) {
        keyboards.emplace_back([&] {
            const int32_t zoomLayer = kZoom;
            const int32_t skypeLayer = kSkype;
            const KeyboardActionMacrosWindows mute(ZoomMute, {}, zoomLayer);
            const KeyboardActionMacrosWindows video(SkypeVideo, {}, skypeLayer);
            for (int i = 0; i < kPresses; ++i) {
                actions.Run(mute, {});
                actions.Run(video, {});
            }
        });
    }
    for (auto& thread : keyboards) {
        thread.join();
    }
    stop = true;
    detector.join();

    int frenchA = 0;
    int otherA = 0;
    for (const auto& line : journal.Lines()) {
        frenchA += line == "send sc10+";
        otherA += line == "send sc1E+";
    }
    EXPECT_EQ(frenchA, kThreads * kPresses);
    EXPECT_EQ(otherA, 0);
    EXPECT_LE(desktop.Actions().size(), static_cast<std::size_t>(kThreads * kPresses));
}

}  // namespace
