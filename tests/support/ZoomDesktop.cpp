/*
 * Builds and changes, on an in-memory desktop, the element tree a meeting application shows, so a
 * test can play a session step by step. LaunchZoom registers the process and opens the home
 * window. JoinMeeting builds the meeting window, participants list, reactions pane and, unless
 * hidden, the toolbar buttons, and keeps them in the public NodeRef fields. The Set methods rename
 * those buttons and update meeting_, so a later ShowControls names new buttons by the current
 * state. EndMeeting and QuitZoom close what is open and null the fields; RevealingInput calls
 * ShowControls when an Alt key-down message reaches the meeting window.
 */
#include "tests/support/ZoomDesktop.h"

#include <utility>

namespace mossfeather::testing {

using platform::ElementInfo;
using platform::kButtonControlType;
using platform::kPaneControlType;
using platform::kWindowControlType;
using platform::NodeRef;

namespace {

constexpr std::uint16_t kAltKey = 0x12;
// Base name of the user's own participant entry; SelfName adds the raised-hand suffix, so the
// entry's name carries the hand state.
const char* const kSelfName = "Robin Vale (Host, me)";

// For example, SelfName(true) gives the base name followed by ", Hand raised", and SelfName(false)
// gives the base name unchanged.
std::string SelfName(bool raised) {
    return raised ? std::string(kSelfName) + ", Hand raised" : kSelfName;
}

}  // namespace

ZoomDesktop::ZoomDesktop() = default;

std::string ZoomDesktop::AudioName(bool muted) {
    return muted ? "Unmute my audio, currently muted (Alt+A)" : "Mute my audio (Alt+A)";
}

std::string ZoomDesktop::VideoName(bool on) {
    return on ? "Video on, stop my video (Alt+V)" : "Video off, start my video (Alt+V)";
}

void ZoomDesktop::LaunchZoom() {
    // The pid is kept so that QuitZoom ends the same process.
    pid_ = processes.Start("C:\\Program Files\\Zoom\\bin\\Zoom.exe");
    home_ = desktop.OpenWindow(desktop.Root(), {.name = "Zoom",
                                                .className = "HomeFrame",
                                                .controlType = kWindowControlType,
                                                .window = kHomeWindow});
}

void ZoomDesktop::QuitZoom() {
    // The meeting goes first, so the share toolbar, leave dialog and meeting window close before
    // the home window and the process. Each step checks its node, so this also runs when no
    // meeting was joined.
    EndMeeting();
    CloseIfOpen(home_);
    processes.End(pid_);
}

void ZoomDesktop::JoinMeeting(Meeting meeting) {
    // Stored so that ShowControls, which may run later on Alt, names the buttons by the muted and
    // video state given here or set since.
    meeting_ = meeting;
    meetingWindow = desktop.OpenWindow(desktop.Root(), {.name = "Zoom Meeting",
                                                        .className = "ZPContentViewWndClass",
                                                        .controlType = kWindowControlType,
                                                        .window = kMeetingWindow});
    desktop.Add(meetingWindow, {.name = "Meeting video", .className = "VideoArea"});
    panel =
        desktop.Add(meetingWindow, {.name = "ContentLeftPanel", .controlType = kPaneControlType});
    auto participants = desktop.Add(meetingWindow, {.name = "Participants list"});
    desktop.Add(participants, {.name = "Sam Reed"});
    if (meeting.hasSelfEntry) {
        // With hasSelfEntry false, self stays null and SetHandRaised skips renaming it.
        self = desktop.Add(participants, {.name = SelfName(meeting.handRaised)});
    }
    // The reactions pane hangs off the desktop root, not the meeting window, so EndMeeting removes
    // it separately.
    reactions = desktop.Add(desktop.Root(), {.name = "Reactions", .controlType = kPaneControlType});
    // The button's starting name follows the joined state: "Lower Hand" when the meeting starts
    // with the hand raised.
    handButton = desktop.Add(reactions, {.name = meeting.handRaised ? "Lower Hand" : "Raise Hand",
                                         .controlType = kButtonControlType,
                                         .patterns = ElementInfo::Invoke});
    // With controlsShown false, the toolbar is missing until ShowControls runs, for example from
    // an Alt key-down in RevealingInput.
    if (meeting.controlsShown) {
        ShowControls();
    }
}

void ZoomDesktop::ShowControls() {
    // A non-null audio means the toolbar already exists, so repeated Alt presses never add a
    // second one. EndMeeting nulls audio, so the next meeting builds its toolbar again.
    if (audio) {
        return;
    }
    auto toolbar = desktop.Add(panel, {.name = "Meeting controls"});
    audio = desktop.Add(toolbar, {.name = AudioName(meeting_.muted),
                                  .controlType = kButtonControlType,
                                  .patterns = ElementInfo::Invoke});
    video = desktop.Add(toolbar, {.name = VideoName(meeting_.videoOn),
                                  .controlType = kButtonControlType,
                                  .patterns = ElementInfo::Invoke});
}

void ZoomDesktop::EndMeeting() {
    StopSharing();
    CloseLeaveWindow();
    if (reactions) {
        desktop.Remove(reactions);
    }
    CloseIfOpen(meetingWindow);
    // These fields are nulled so that ShowControls builds a fresh toolbar next time. CloseIfOpen
    // has already nulled meetingWindow.
    panel = audio = video = self = reactions = handButton = nullptr;
}

void ZoomDesktop::SetMuted(bool muted) {
    meeting_.muted = muted;
    // Rename is called on audio as it is, so this expects the controls to be shown.
    desktop.Rename(audio, AudioName(muted));
}

void ZoomDesktop::SetVideoOn(bool on) {
    meeting_.videoOn = on;
    desktop.Rename(video, VideoName(on));
}

void ZoomDesktop::SetHandRaised(bool raised) {
    meeting_.handRaised = raised;
    if (self) {
        desktop.Rename(self, SelfName(raised));
    }
    desktop.Rename(handButton, raised ? "Lower Hand" : "Raise Hand");
}

void ZoomDesktop::StartSharing() {
    OpenOnce(toolbar_, {.name = "Screen Sharing Meeting Controls",
                        .className = "ZPFloatToolbarClass",
                        .window = kShareToolbar});
}

void ZoomDesktop::StopSharing() {
    CloseIfOpen(toolbar_);
}

void ZoomDesktop::OpenLeaveWindow() {
    OpenOnce(leave_,
             {.name = "Leave Meeting", .className = "zLeaveWndClass", .window = kLeaveWindow});
}

void ZoomDesktop::CloseLeaveWindow() {
    CloseIfOpen(leave_);
}

// The window control type is forced, so callers leave it out. A node that is already set is kept,
// which makes a second call do nothing.
void ZoomDesktop::OpenOnce(NodeRef& node, ElementInfo info) {
    if (!node) {
        info.controlType = kWindowControlType;
        node = desktop.OpenWindow(desktop.Root(), std::move(info));
    }
}

void ZoomDesktop::CloseIfOpen(NodeRef& node) {
    // std::exchange nulls the field before Close, so a second call finds nothing to close.
    if (NodeRef closed = std::exchange(node, nullptr)) {
        desktop.Close(closed);
    }
}

// Strokes sent this way are only recorded; only posted key messages can reveal the controls.
std::size_t ZoomDesktop::RevealingInput::Send(std::span<const platform::KeyStroke> strokes) {
    return recorder_.Send(strokes);
}

bool ZoomDesktop::RevealingInput::PostKeyMessage(platform::WindowHandle window,
                                                 platform::KeyMessage message,
                                                 std::uint16_t virtualKey, std::uint32_t lParam) {
    // The recorder sees every message first, and its result is returned whether or not the
    // controls are revealed.
    const bool posted = recorder_.PostKeyMessage(window, message, virtualKey, lParam);
    // The controls are revealed only when reveal is on, the message targets the meeting window's
    // handle, a meeting window is open (so nothing is built after EndMeeting), and the message is
    // a SysKeyDown of Alt. Key-ups and other keys change nothing.
    if (reveal && window == kMeetingWindow && owner_.meetingWindow &&
        message == platform::KeyMessage::SysKeyDown && virtualKey == kAltKey) {
        owner_.ShowControls();
    }
    return posted;
}

}  // namespace mossfeather::testing
