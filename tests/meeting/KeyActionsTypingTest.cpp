// Key actions that type: the combinations on each layout family, the scan code tables,
// several keyboards at once.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/meeting/KeyActionsRig.h"

namespace {

using namespace key_actions_test;

// Each case starts a fresh process on its own layout, so the family is chosen by that case's first
// typed key.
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
    // Home (0x4A) and keypad 1 (0x59) share the low byte pair 47 and 4F with their E0 forms, but
    // only Home gets the prefix. The prefix comes from the usage, not the table value. Usages 0x74
    // and 0x106 have no scan code and are skipped both down and up.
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
        {"Home, with the prefix its row leaves out",
         kUsLayout,
         kTeams,
         KeyCombination,
         {0x4A},
         Concat({teamsFront, Typed({"scE047+", "scE047-"})})},
        {"Insert",
         kUsLayout,
         kTeams,
         KeyCombination,
         {0x49},
         Concat({teamsFront, Typed({"scE052+", "scE052-"})})},
        {"keypad 1, the same last byte as End without the prefix",
         kUsLayout,
         kTeams,
         KeyCombination,
         {0x59},
         Concat({teamsFront, Typed({"sc4F+", "sc4F-"})})},
        {"Right Control and Print Screen",
         kUsLayout,
         kTeams,
         KeyCombination,
         {0xE4, 0x46},
         Concat({teamsFront, Typed({"scE01D+", "scE037+", "scE037-", "scE01D-"})})},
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
    // FreshProcess resets the chooser, so one case's layout cannot carry over to the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FreshProcess(c.layout);
        EXPECT_EQ(Press(c.layer, c.type, c.codes), c.journal);
        EXPECT_EQ(traces.Traces().front(), kBegun);
        // Every case, even those that type nothing, ends with the finished trace.
        EXPECT_EQ(traces.Traces().back(), kFinished);
    }
    // No case presses an element; all of them act only by fronting and typing.
    EXPECT_TRUE(desktop.Actions().empty());
}

// Set 1 make codes of the keys the shortcut rows use, by the character a US keyboard
// shows on them; on AZERTY and QWERTZ some of those characters sit on other keys.
uint32_t SetOneCode(const std::string& key, KeyboardLayoutFamily family) {
    // US positions by key name; media keys above 0xFF carry their E0 prefix in the upper byte.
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
    // French moves A, M, Q, W and Z; German swaps Y and Z. Any other key keeps its US code.
    static const std::map<std::string, uint32_t> french = {
        {"A", 0x10}, {"M", 0x27}, {"Q", 0x1E}, {"W", 0x2C}, {"Z", 0x11}};
    static const std::map<std::string, uint32_t> german = {{"Y", 0x2C}, {"Z", 0x15}};
    // The US family has no moved keys, so its lookup falls through to the US table.
    const auto& moved = family == KeyboardLayoutFamily::French ? french
                        : family == KeyboardLayoutFamily::German
                            ? german
                            : std::map<std::string, uint32_t>{};
    if (const auto it = moved.find(key); it != moved.end()) {
        return it->second;
    }
    // at() throws on a key name not in the table, which fails the test instead of returning a
    // code.
    return us.at(key);
}

// The strokes of a combination written "Ctrl+Shift+M": keys down in order, up in reverse.
Lines Strokes(const std::string& combination, KeyboardLayoutFamily family) {
    std::vector<std::string> keys;
    // The loop guard makes an empty combination give no keys, and so no strokes. For example,
    // "Ctrl+Shift+M" splits into Ctrl, Shift and M.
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
        // Codes above 0xFF are extended: 0xE030 prints as "scE030+", its low byte after the E0
        // prefix.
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
    // Releases go in reverse, so "Ctrl+Shift+M" ends with M, Shift, then Ctrl up.
    for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
        lines.push_back(stroke(*it, '-'));
        lines.push_back("pause 1ms");
    }
    return lines;
}

// Every action type's combination, as the user meets it: the keys typed into the
// application's window, on each keyboard layout family.
TEST_F(KeyActionsTest, EveryShortcutRowIsTypedOnEachLayoutFamily) {
    // Types 1 to 39 with the combination each one types; an empty combination means only the
    // window is fronted.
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
        // A fresh process per family, so the first typed row chooses this locale's family.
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
    // No row presses an element on either layer.
    EXPECT_TRUE(desktop.Actions().empty());
}

// The upper 16 bits decide, and their high byte does not: 0x0807 and 0x0407 are both German.
// 0x04070409 is German while 0x04090407 is US.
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
    // Each table is indexed by usage. Zero means no scan code; extended keys either carry E0 in
    // the value or take it from the usage.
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
    // All 256 usages are compared, so a moved row left out of the spot checks would change the
    // count.
    for (std::size_t usage = 0; usage < 256; ++usage) {
        differences += UsScanCodeTable[usage] != FrenchScanCodeTable[usage];
        differences += UsScanCodeTable[usage] != GermanScanCodeTable[usage];
    }
    // French moves A, M, Q, W, Z, semicolon and comma (7 rows); German moves Y and Z (2 rows).
    EXPECT_EQ(differences, 7 + 2);
}

// Pauses return at once, so the threads below run their presses without waiting.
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
    // French from the start, so every Zoom mute should send A as 0x10.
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
    // The leading nullptr means the detector sometimes clears the Skype video button while presses
    // read it.
    std::vector<ElementRef> buttons{nullptr};
    for (const char* name : {"Video", "Turn video on", "Turn video off"}) {
        buttons.push_back(
            desktop.ElementOf(desktop.Add(skype, {.name = name, .patterns = ElementInfo::Invoke})));
    }
    std::atomic<bool> stop{false};
    std::thread detector([&] {
        // Keeps replacing the button until every keyboard thread has joined.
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
                // An empty path, so the action types or presses rather than opening anything.
                actions.Run(mute, {});
                actions.Run(video, {});
            }
        });
    }
    for (auto& thread : keyboards) {
        thread.join();
    }
    // Set only after all presses end, so the detector churns for the whole run.
    stop = true;
    detector.join();

    int frenchA = 0;
    int otherA = 0;
    for (const auto& line : journal.Lines()) {
        frenchA += line == "send sc10+";
        otherA += line == "send sc1E+";
    }
    // Four threads times 25 presses gives 100 French A makes and no US ones: every action saw the
    // one French choice.
    EXPECT_EQ(frenchA, kThreads * kPresses);
    EXPECT_EQ(otherA, 0);
    // Each video press presses at most one element, and none when the button was cleared, so there
    // are at most 100 actions.
    EXPECT_LE(desktop.Actions().size(), static_cast<std::size_t>(kThreads * kPresses));
}

}  // namespace
