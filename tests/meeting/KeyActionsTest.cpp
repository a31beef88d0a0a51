// Key actions: opening paths, traces, windows brought forward, buttons pressed.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "tests/meeting/KeyActionsRig.h"

namespace {

using namespace key_actions_test;

// NUL bytes in a path count as spaces and the ends are trimmed. So "/opt/a\0b c" opens "/opt/a b
// c", and "/usr/bin/zoom\0\0  \0" loses its tail. A path that cleans to nothing reaches no
// launcher.
TEST_F(KeyActionsTest, ApplicationPathIsCleanedAndOpenedAndNothingElseHappens) {
    // opened is what the launcher must have recorded for the path; it is empty when the cleaned
    // path is empty.
    struct Case {
        std::string path;
        std::vector<std::string> opened;
    };
    // Bytes keeps the inner NULs. A std::string built from a plain literal would stop at the first
    // one, so the NUL cases would never reach the cleaning.
    const Case cases[] = {
        {Bytes("/usr/bin/zoom\0\0  \0"), {"/usr/bin/zoom"}},
        {Bytes("/opt/a\0b c"), {"/opt/a b c"}},
        {"/home/zoë/Bücher/Überblick.pdf", {"/home/zoë/Bücher/Überblick.pdf"}},
        {"https://example.org/j/123  ", {"https://example.org/j/123"}},
        // Empty once cleaned: not handed to the launcher, and the action still ends.
        {Bytes("\0\0  \0"), {}},
        {"   ", {}},
    };
    // Zoom is marked running, yet the expectations still show no window fronted and no key typed:
    // a path given to Run takes the place of what the ZoomMute type would do.
    context.zoomRunning = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Each case gets its own launcher and KeyActions, so Paths() holds only this case's
        // openings and not those of the cases before it.
        RecordingLauncher caseLauncher;
        KeyActions caseActions(context, caseLauncher, *layout);
        journal.Clear();
        traces.Clear();
        layerType = kZoom;
        // Run is called directly rather than through Press, because Press only passes a path
        // through the installed runner and Execute; here the path goes straight to the action.
        KeyboardActionMacrosWindows action(ZoomMute, {}, layerType);
        caseActions.Run(action, c.path);

        EXPECT_EQ(caseLauncher.Paths(), c.opened);
        EXPECT_EQ(journal.Lines(), Lines{});  // no window fronted, no key typed
        // Only the begun trace: opening a path ends without the start, end or finished traces of a
        // typed key.
        EXPECT_EQ(traces.Traces(), Lines{kBegun});
    }
}

// The number after the application name is the window handle in decimal: kZoomWindow 0x100 is 256
// and kTeamsWindow 0x200 is 512. The send is bracketed by the start and end traces.
TEST_F(KeyActionsTest, TracesOfAZoomKey) {
    Press(kZoom, ZoomVideo);
    EXPECT_EQ(traces.Traces(), (Lines{kBegun, "zoom 256", kStart, kEnd, kFinished}));
    Press(kTeams, KeyCombination);
    // KeyCombination with no codes still fronts Teams and runs an empty send, so all five traces
    // appear.
    EXPECT_EQ(traces.Traces(), (Lines{kBegun, "teams 512", kStart, kEnd, kFinished}));
}

// Layers 3, 5, 7 and 9 do nothing for any of these types, although every application is marked
// running and the elements a press could act on are set up.
TEST_F(KeyActionsTest, MacLayersDoNothing) {
    context.zoomRunning = context.teamsRunning = context.skypeRunning = context.meetRunning = true;
    const NodeRef tab = Button(meet, "Meeting tab");
    context.meetTab.Set(desktop.ElementOf(tab));
    context.skypeVideoButton.Set(desktop.ElementOf(Button(skype, "Video")));
    Button(Button(teams, "Meeting controls"), "Chat");
    // One type or more per application plus KeyCombination; every entry gets the Ctrl+C codes
    // {0xE0, 0x06}, so even the plain combination has keys it could type.
    const int32_t layersAndTypes[][2] = {
        {3, ZoomMute},        {3, ZoomThumbsUp},   {3, ZoomLeave},         {5, TeamsMute},
        {5, TeamsChat},       {7, SkypeVideo},     {7, SkypeConversation}, {9, GoogleMeetMute},
        {9, GoogleMeetShare}, {9, KeyCombination},
    };
    for (const auto& [layer, type] : layersAndTypes) {
        SCOPED_TRACE(::testing::Message() << "layer " << layer << " type " << type);
        EXPECT_EQ(Press(layer, type, {0xE0, 0x06}), Lines{});
        // The action is entered and left, with nothing between begun and finished.
        EXPECT_EQ(traces.Traces(), (Lines{kBegun, kFinished}));
    }
    // desktop.Actions() builds up over the whole loop, so empty here means no element was pressed
    // for any layer and type.
    EXPECT_TRUE(desktop.Actions().empty());
}

// When the system refuses to front the window, the journal records: a refused foreground, a
// refused bring-to-top, a switch, and a 50 ms pause. Whether keys follow depends on the title in
// front afterwards.
TEST_F(KeyActionsTest, ForegroundFallbacks) {
    struct Case {
        const char* name;
        int32_t layer;
        int32_t type;
        std::string title;  // of the application's window
        Lines journal;
        Lines traces;
    };
    // The four fallback lines for Teams, shared by the case that types and the case that does not.
    const Lines refusedTeams{"foreground 0x200 refused", "top 0x200 refused (no wait)",
                             "switch 0x200", "pause 50ms"};
    // Ctrl, Shift and M make, then their breaks in reverse; the codes 0x1D, 0x2A and 0x32 match
    // SetOneCode's US table.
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
         Concat({{"foreground 0x100 refused", "top 0x100 refused (no wait)", "switch 0x100",
                  "pause 50ms"},
                 Typed({"sc38+", "sc1E+", "sc1E-", "sc38-"})}),
         {kBegun, "zoom 256", kStart, kEnd, kFinished}},
        {"Skype",
         kSkype,
         SkypeMute,
         "Skype",
         Concat({{"foreground 0x300 refused", "top 0x300 refused (no wait)", "switch 0x300",
                  "pause 50ms"},
                 Typed({"sc1D+", "sc32+", "sc32-", "sc1D-"})}),
         {kBegun, kStart, kEnd, kFinished}},
    };
    // Set once for all cases, so every press below goes through the fallback.
    windows.SetRefuseForeground(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only Zoom, Teams and Skype appear in the cases, so the last branch of the choice picks
        // the Skype window.
        desktop.Rename(c.layer == kZoom ? zoom : c.layer == kTeams ? teams : skype, c.title);
        EXPECT_EQ(Press(c.layer, c.type), c.journal);
        // The Teams case that types nothing still traces finished but leaves out start and end.
        // The Skype case has no window-handle trace at all.
        EXPECT_EQ(traces.Traces(), c.traces);
    }
}

// When the system will not front the application's window, the keys go only if the
// title in front after the switch has the application's fragment in it.
TEST_F(KeyActionsTest, TitleFragmentsDecideWhetherKeysFollowAForcedSwitch) {
    // typed says whether the combination followed the forced switch for this title.
    struct Case {
        int32_t layer;
        std::string title;
        bool typed;
    };
    // The fragment match is case sensitive and spacing counts. "Weekly |Microsoft Teams" and "meet
    // - abc-defg-hij" both fail, while "Call - Skype" passes because "Skype" is in it.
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
        // The node renamed is the window of the application whose layer is pressed.
        const NodeRef window = c.layer == kZoom    ? zoom
                               : c.layer == kTeams ? teams
                               : c.layer == kSkype ? skype
                                                   : meet;
        desktop.Rename(window, c.title);
        // KeyCombination with Ctrl+C, so the C make "sc2E+" in the journal shows that the keys
        // went out.
        const Lines journal = Press(c.layer, KeyCombination, {0xE0, 0x06});
        const bool typed = std::find(journal.begin(), journal.end(), "send sc2E+") != journal.end();
        EXPECT_EQ(typed, c.typed);
        // The third journal line is always the switch, after the two refused lines. at() throws if
        // the journal is shorter, which fails the case instead of reading past the end.
        EXPECT_EQ(journal.at(2), "switch " + HandleText(c.layer == kZoom    ? kZoomWindow
                                                        : c.layer == kTeams ? kTeamsWindow
                                                        : c.layer == kSkype ? kSkypeWindow
                                                                            : kMeetWindow));
    }
}

// Teams' chat, record and like buttons are looked for only in the window whose title
// has "| Microsoft Teams" in it.
TEST_F(KeyActionsTest, TeamsButtonsAreLookedForInTheMeetingWindowOnly) {
    // Without "| Microsoft Teams" in the title, Chat under the meeting controls is not looked for:
    // nothing is fronted and nothing is pressed.
    desktop.Rename(teams, "Microsoft Teams");
    Button(desktop.Add(teams, {.name = "Meeting controls"}), "Chat");
    EXPECT_EQ(Press(kTeams, TeamsChat), Lines{});
    EXPECT_TRUE(desktop.Actions().empty());
    desktop.Rename(teams, "Weekly | Microsoft Teams");
    // With the meeting title, Teams is fronted and Chat is pressed.
    EXPECT_EQ(Press(kTeams, TeamsChat), Lines{"foreground 0x200 ok"});
    EXPECT_EQ(Pressed(), Lines{"Chat"});
}

// Zoom, Skype and Meet lose their handles; Teams keeps 0x200.
TEST_F(KeyActionsTest, WithoutAKnownWindowTheKeysGoToTheWindowInFrontWhileTheMeetingRuns) {
    context.zoomWindow = context.skypeWindow = context.meetWindow = 0;
    const Lines altA = Typed({"sc38+", "sc1E+", "sc1E-", "sc38-"});

    // Zoom is not running, so nothing is typed and the action stops after "zoom 0" without a
    // finished trace.
    EXPECT_EQ(Press(kZoom, ZoomMute), Lines{});
    EXPECT_EQ(traces.Traces(), (Lines{kBegun, "zoom 0"}));  // no "finished"

    context.zoomRunning = true;
    // Zoom is running but has no handle, so Alt+A goes to whatever window is in front, with no
    // foreground line.
    EXPECT_EQ(Press(kZoom, ZoomMute), altA);
    EXPECT_EQ(traces.Traces(), (Lines{kBegun, "zoom 0", kStart, kEnd, kFinished}));

    EXPECT_EQ(Press(kSkype, SkypeMute), Lines{});
    // Skype is not marked running here, so its zero handle is traced and the action stops with the
    // reason.
    EXPECT_EQ(traces.Traces(), (Lines{kBegun, "0", "Skype is not running"}));

    context.meetRunning = true;
    // Ctrl+E goes out with no foreground line. Meet's page is focusable in the fixture and takes
    // the focus at once, so no focus pauses appear.
    EXPECT_EQ(Press(kMeet, GoogleMeetVideo), Typed({"sc1D+", "sc12+", "sc12-", "sc1D-"}));
    EXPECT_EQ(traces.Traces(),
              (Lines{kBegun, "true", "GMeet is running", kStart, kEnd, kFinished}));
}

TEST_F(KeyActionsTest, ZoomLeaveAnswersAnOpenLeaveWindowWithEnter) {
    // With no leave window open, ZoomLeave fronts Zoom and types Alt+Q; the handle trace appears
    // twice.
    const Lines altQ = Typed({"sc38+", "sc10+", "sc10-", "sc38-"});
    EXPECT_EQ(Press(kZoom, ZoomLeave), Concat({{"foreground 0x100 ok"}, altQ}));
    EXPECT_EQ(traces.Traces(), (Lines{kBegun, "zoom 256", "zoom 256", kStart, kEnd, kFinished}));

    // A window with the leave class and handle 0x180 is fronted instead of Zoom's, and Enter goes
    // out as one virtual-key send. The traces end after the handle, with no start, end or
    // finished.
    desktop.Add(root, {.name = "Leave", .className = "zLeaveWndClass", .window = 0x180});
    EXPECT_EQ(Press(kZoom, ZoomLeave), (Lines{"foreground 0x180 ok", "send vk0D+ vk0D-"}));
    EXPECT_EQ(traces.Traces(), (Lines{kBegun, "zoom 256"}));

    // When the send fails, the leave window is still fronted, the failure is traced, and the
    // action ends.
    input.SetSendFails(true);
    EXPECT_EQ(Press(kZoom, ZoomLeave), (Lines{"foreground 0x180 ok"}));
    EXPECT_EQ(traces.Traces(), (Lines{kBegun, "zoom 256", "SendInput failed"}));
}

TEST_F(KeyActionsTest, ZoomThumbsUpOpensReactionsThenPressesThumbsUp) {
    // The Reactions button sits one level down in the Zoom window, under a toolbar node.
    const NodeRef reactions = Button(desktop.Add(zoom, {.name = "toolbar"}), "Reactions");
    // Pressing Reactions opens the reaction window, as Zoom does.
    desktop.OnAction(reactions, [&](PatternAction::Kind) {
        // The reaction window is added only when Reactions is pressed, so Thumbs Up can be found
        // only after that press. The 250 ms pause is the wait between the two presses.
        const NodeRef window = desktop.Add(root, {.className = "ZPReactionWndClass"});
        Button(window, "Clap");
        Button(window, "Thumbs Up");
    });
    EXPECT_EQ(Press(kZoom, ZoomThumbsUp), Lines{"pause 250ms"});
    EXPECT_EQ(Pressed(), (Lines{"Reactions", "Thumbs Up"}));
    EXPECT_EQ(traces.Traces(), (Lines{kBegun, "zoom 256"}));
    // The pause goes through the virtual sleeper, so the test does not really wait 250 ms.
    EXPECT_EQ(sleeper.Slept(), 250ms);
}

TEST_F(KeyActionsTest, TeamsButtonsInTheMeetingControls) {
    // Chat, React and More actions share the meeting controls; Like sits in a separate reactions
    // node.
    const NodeRef controls = desktop.Add(teams, {.name = "Meeting controls"});
    Button(controls, "Chat");
    Button(controls, "React");
    const NodeRef more = Button(controls, "More actions");
    const NodeRef menu = desktop.Add(more, {.name = "menu"});
    Button(menu, "Record and transcribe");
    Button(desktop.Add(menu, {.name = "submenu"}), "Start recording");
    Button(desktop.Add(teams, {.name = "reactions"}), "Like");

    // Record walks More actions, then the menu under it, then the submenu, with a 150 ms pause
    // after each of the first two presses.
    EXPECT_EQ(Press(kTeams, TeamsRecord), (Lines{"pause 150ms", "pause 150ms"}));
    EXPECT_EQ(Pressed(), (Lines{"More actions", "Record and transcribe", "Start recording"}));
    EXPECT_EQ(traces.Traces(), (Lines{kBegun, "teams 512"}));

    // Like: React, then Like anywhere in the Teams window, then Teams comes forward.
    EXPECT_EQ(Press(kTeams, TeamsLike), (Lines{"pause 150ms", "foreground 0x200 ok"}));
    EXPECT_EQ(Pressed().back(), "Like");
    // end()[-2] is the element pressed just before Like.
    EXPECT_EQ(Pressed().end()[-2], "React");
    EXPECT_EQ(traces.Traces(), (Lines{kBegun, "teams 512", kStart, kEnd, kFinished}));

    EXPECT_EQ(Press(kTeams, TeamsChat), (Lines{"foreground 0x200 ok"}));
    EXPECT_EQ(Pressed().back(), "Chat");

    // Without the meeting controls the action ends before fronting anything.
    desktop.Remove(controls);
    // The count so far, so the check below shows this press added no action.
    const std::size_t before = desktop.Actions().size();
    EXPECT_EQ(Press(kTeams, TeamsChat), Lines{});
    EXPECT_EQ(traces.Traces(), (Lines{kBegun, "teams 512"}));
    EXPECT_EQ(desktop.Actions().size(), before);
}

TEST_F(KeyActionsTest, SkypeButtonsArePressedNotTyped) {
    // The buttons come from the copies the detector keeps in the context, not from a search of the
    // tree.
    context.skypeVideoButton.Set(desktop.ElementOf(Button(skype, "Turn video off")));
    context.skypeConversationButton.Set(desktop.ElementOf(Button(skype, "Open conversation")));
    context.skypeRecordingButton.Set(desktop.ElementOf(Button(skype, "Start recording")));

    for (int32_t type : {SkypeVideo, SkypeConversation, SkypeRecord}) {
        // Each Skype button press leaves an empty journal: no window is fronted and nothing is
        // typed, and only the begun trace is left.
        EXPECT_EQ(Press(kSkype, type), Lines{});
        EXPECT_EQ(traces.Traces(), Lines{kBegun});
    }
    EXPECT_EQ(Pressed(), (Lines{"Turn video off", "Open conversation", "Start recording"}));

    // A button the detector has not found yet: nothing, not even Ctrl+Shift+K.
    context.skypeRecordingButton.Set(nullptr);
    // With the recording button unset, the press does nothing and the action count stays at the
    // three from the loop.
    EXPECT_EQ(Press(kSkype, SkypeRecord), Lines{});
    EXPECT_EQ(desktop.Actions().size(), 3u);
}

TEST_F(KeyActionsTest, AStaleElementEndsTheActionQuietly) {
    // The context keeps an element whose node has left the tree; pressing it must end the action
    // after the begun trace, without throwing.
    const NodeRef video = Button(skype, "Turn video off");
    context.skypeVideoButton.Set(desktop.ElementOf(video));
    desktop.Remove(video);  // the call ended; the detector has not cleared its copy yet
    EXPECT_NO_THROW(EXPECT_EQ(Press(kSkype, SkypeVideo), Lines{}));
    EXPECT_EQ(traces.Traces(), Lines{kBegun});

    // The Teams window closes while the record menu opens.
    const NodeRef controls = desktop.Add(teams, {.name = "Meeting controls"});
    const NodeRef more = Button(controls, "More");
    // Pressing More removes the whole Teams window, so the record walk stops after its first
    // pause.
    desktop.OnAction(more, [&](PatternAction::Kind) { desktop.Remove(teams); });
    EXPECT_NO_THROW(EXPECT_EQ(Press(kTeams, TeamsRecord), Lines{"pause 150ms"}));
    EXPECT_EQ(traces.Traces(), (Lines{kBegun, "teams 512"}));
}

TEST_F(KeyActionsTest, WithoutAutomationNothingIsTyped) {
    // Both faults, one when the automation is created and one when its root is fetched, leave
    // nothing typed and throw nothing.
    desktop.SetFaults(DesktopFaults{.creation = true});
    EXPECT_NO_THROW(EXPECT_EQ(Press(kTeams, TeamsMute), Lines{}));
    desktop.SetFaults(DesktopFaults{.rootElement = true});
    EXPECT_NO_THROW(EXPECT_EQ(Press(kTeams, TeamsMute), Lines{}));
    EXPECT_EQ(traces.Traces(), Lines{kBegun});
}

TEST_F(KeyActionsTest, MeetSelectsItsTabThenTypes) {
    // Without a known tab, Share does nothing. Mute types even without a tab, as the typing table
    // shows.
    EXPECT_EQ(Press(kMeet, GoogleMeetShare), Lines{});
    EXPECT_EQ(traces.Traces(), Lines{kBegun});

    context.meetTab.Set(desktop.ElementOf(Button(meet, "Meet - abc-defg-hij tab")));
    EXPECT_EQ(Press(kMeet, GoogleMeetMute),
              Concat({{"foreground 0x400 ok"}, Typed({"sc1D+", "sc20+", "sc20-", "sc1D-"})}));
    // With the tab known, Mute presses it ("clicking"), fronts Meet and types Ctrl+D; the finished
    // trace does not follow.
    EXPECT_EQ(traces.Traces(), (Lines{kBegun, "clicking", kStart, kEnd}));

    EXPECT_EQ(Press(kMeet, GoogleMeetShare), (Lines{"foreground 0x400 ok", "pause 100ms"}));
    // The tab is pressed once for each of the two presses.
    EXPECT_EQ(Pressed(), (Lines{"Meet - abc-defg-hij tab", "Meet - abc-defg-hij tab"}));
}

// A browser may keep the keyboard focus in its own interface (the tab strip after a tab
// press, the address bar), where Ctrl+D bookmarks the page: Meet's keys are typed only
// once its page has the focus, given through the tree and awaited within 100 ms.
TEST_F(KeyActionsTest, MeetKeysAreTypedOnlyIntoItsFocusedPage) {
    const NodeRef addressBar = desktop.Add(
        meet,
        {.name = "Address and search bar", .controlType = kPaneControlType, .focusable = true});
    const NodeRef tab = Button(meet, "Meet - abc-defg-hij");
    // Pressing the tab moves the focus to the tab itself, as a browser's tab strip would keep it.
    desktop.OnAction(tab, [&](PatternAction::Kind) { desktop.Focus(tab); });
    const Lines ctrlD = Typed({"sc1D+", "sc20+", "sc20-", "sc1D-"});
    // The 100 ms wait for the page's focus appears as ten 10 ms pauses.
    const Lines tenPauses(10, "pause 10ms");
    const std::string declined = "Meet's page did not take the keyboard focus: nothing typed";

    enum class Page { TakesFocus, TakesItLate, NeverTakesIt, Missing, FocusInItsTextBox };
    struct Case {
        const char* name;
        Page page;
        bool viaTab;
        Lines journal;     // after the window is fronted
        bool pageFocused;  // the page, or the text box that had the focus, has it after
        std::optional<std::string> trace;   // why nothing was typed
        WindowHandle window = kMeetWindow;  // as the detector knows it
    };
    const Case cases[] = {
        {"the tab press keeps the focus in the tab strip: the page is given it",
         Page::TakesFocus,
         true,
         ctrlD,
         true,
         {}},
        {"the address bar has the focus: the page is given it",
         Page::TakesFocus,
         false,
         ctrlD,
         true,
         {}},
        {"the page takes the focus 30 ms after the tab press",
         Page::TakesItLate,
         true,
         Concat({Lines(3, "pause 10ms"), ctrlD}),
         true,
         {}},
        {"the page never takes the focus: nothing typed after 100 ms", Page::NeverTakesIt, true,
         tenPauses, false, declined},
        {"no page in the browser window: nothing typed", Page::Missing, false, tenPauses, false,
         "Meet's page was not found: nothing typed"},
        {"focus in the page's text box: the press toggles and the focus stays in the box",
         Page::FocusInItsTextBox,
         false,
         ctrlD,
         true,
         {}},
        {"focus in the page's text box, the tab known: the tab is not pressed away from it",
         Page::FocusInItsTextBox,
         true,
         ctrlD,
         true,
         {}},
        {"the window's handle is unknown: the page is found through the tab",
         Page::TakesFocus,
         true,
         ctrlD,
         true,
         {},
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        desktop.Focus(addressBar);
        // Only the first page takes the focus when asked; the late one gets it anyway.
        desktop.Remove(meetPage);
        // The "New Tab" name makes the Missing case have no Meet page to find.
        meetPage = desktop.Add(
            meet, {.name = c.page == Page::Missing ? "New Tab" : "Meet - abc-defg-hij",
                   .controlType = kDocumentControlType,
                   .focusable = c.page == Page::TakesFocus || c.page == Page::FocusInItsTextBox});
        NodeRef focusAfter = meetPage;
        if (c.page == Page::FocusInItsTextBox) {
            // The chat's text box, deep in the page, holds the focus.
            focusAfter = desktop.Add(desktop.Add(meetPage, {}),
                                     {.name = "Send a message", .focusable = true});
            desktop.Focus(focusAfter);
        }
        if (c.page == Page::TakesItLate) {
            // The virtual sleeper drives the scheduler, so the focus lands during the wait: three
            // 10 ms pauses, then Ctrl+D.
            scheduler.RunAfter(30ms, [&] { desktop.Focus(meetPage); });
        }
        context.meetTab.Set(c.viaTab ? desktop.ElementOf(tab) : nullptr);
        context.meetWindow = c.window;

        const Lines journal = Press(kMeet, GoogleMeetMute);
        // A zero handle gives a refused foreground line, yet the page is still found through the
        // tab.
        EXPECT_EQ(journal,
                  Concat({{"foreground " + HandleText(c.window) + (c.window ? " ok" : " refused")},
                          c.journal}));
        EXPECT_EQ(desktop.Focused() == focusAfter, c.pageFocused);
        const Lines lines = traces.Traces();
        if (c.trace) {
            EXPECT_NE(std::find(lines.begin(), lines.end(), *c.trace), lines.end());
        }
        // Runs any scheduled work still pending, so it cannot land in the next case.
        scheduler.AdvanceBy(1s);  // a late focus that was not awaited lands now
    }
}

// A meeting whose window and tab are not known again yet (its page just reloaded): Meet's
// keys go into its page, found from the desktop and given the focus, never blind into the
// browser's own interface.
TEST_F(KeyActionsTest, MeetKeysWithTheMeetingsWindowUnknownGoIntoItsFocusedPage) {
    // The address bar holds the focus before each press, the place where Ctrl+D would bookmark.
    const NodeRef addressBar = desktop.Add(meet, {.name = "Address bar", .focusable = true});
    const Lines ctrlD = Typed({"sc1D+", "sc20+", "sc20-", "sc1D-"});
    context.meetRunning = true;
    context.meetWindow = 0;
    context.meetTab.Set(nullptr);

    desktop.Focus(addressBar);
    // No window or tab is known, so no foreground line appears. The page is found in the tree and
    // given the focus before Ctrl+D.
    EXPECT_EQ(Press(kMeet, GoogleMeetMute), ctrlD);
    EXPECT_EQ(desktop.Focused(), meetPage);

    desktop.Remove(meetPage);  // no Meet page anywhere: nothing typed
    desktop.Focus(addressBar);
    // With no Meet page, the full 100 ms wait runs and nothing is typed.
    EXPECT_EQ(Press(kMeet, GoogleMeetMute), Lines(10, "pause 10ms"));
}

// A Meet key that types nothing says why in a notice, once for presses that follow each
// other within 10 s; a key that types, or a quiet 10 s, ends the burst.
TEST_F(KeyActionsTest, MeetKeysThatTypeNothingAreToldOncePerBurst) {
    const NodeRef addressBar = desktop.Add(meet, {.name = "Address bar", .focusable = true});
    // The page is made again as not focusable, so every press waits the full 100 ms and types
    // nothing.
    desktop.Remove(meetPage);
    meetPage = desktop.Add(
        meet,
        {.name = "Meet - abc-defg-hij", .controlType = kDocumentControlType, .focusable = false});
    const std::string notFocused =
        "A Google Meet key typed nothing: its page did not take the keyboard focus within 100 ms";
    auto pressUntyped = [&] {
        desktop.Focus(addressBar);
        EXPECT_EQ(Press(kMeet, GoogleMeetMute),
                  Concat({{"foreground 0x400 ok"}, Lines(10, "pause 10ms")}));
    };

    pressUntyped();
    pressUntyped();
    // The third press comes within 10 s of the second, so all three share one notice.
    scheduler.AdvanceBy(9s);
    pressUntyped();
    EXPECT_EQ(traces.Notices(), Lines{notFocused});

    // Ten quiet seconds end the burst, so the next untyped press gives a second notice.
    scheduler.AdvanceBy(10s);
    pressUntyped();
    EXPECT_EQ(traces.Notices(), Lines(2, notFocused));

    desktop.Focus(meetPage);  // the user clicked into the page: the key types
    // A press that types also ends the burst, so the untyped press after it gives a third notice.
    EXPECT_EQ(Press(kMeet, GoogleMeetMute),
              Concat({{"foreground 0x400 ok"}, Typed({"sc1D+", "sc20+", "sc20-", "sc1D-"})}));
    pressUntyped();
    EXPECT_EQ(traces.Notices(), Lines(3, notFocused));
}

TEST_F(KeyActionsTest, LayoutIsChosenOnceAtTheFirstActionThatTypes) {
    FreshProcess(kGermanLayout);
    // The layout is German when the path is opened, but opening a path does not choose the layout
    // family.
    Press(kZoom, AppPath0, {}, "/usr/bin/zoom");  // opening a path does not choose
    input.SetKeyboardLayout(kFrenchLayout);
    const Lines frenchAltA =
        Concat({{"foreground 0x100 ok"}, Typed({"sc38+", "sc10+", "sc10-", "sc38-"})});
    // The first typing press chooses the layout set at that moment, French: Alt+A is sent as 0x10,
    // the US Q key.
    EXPECT_EQ(Press(kZoom, ZoomMute), frenchAltA);
    input.SetKeyboardLayout(kGermanLayout);
    // Switching back to German changes nothing, because the French choice holds for the life of
    // this KeyActions.
    EXPECT_EQ(Press(kZoom, ZoomMute), frenchAltA);
    // Ctrl+Z: on AZERTY, Z sits on the key of the US W (0x11).
    EXPECT_EQ(Press(kZoom, Undo),
              Concat({{"foreground 0x100 ok"}, Typed({"sc1D+", "sc11+", "sc11-", "sc1D-"})}));
}

}  // namespace
