/*
 * Scripts Teams' meeting window on the in-memory desktop; it keeps no lock, and its getters return
 * the stored handles directly. The window is opened, joining a meeting builds the full toolbar,
 * and ShowCompact and ShowFull swap toolbars after clearing every handle, so a getter returns null
 * for a button the current toolbar lacks. The muted_ and cameraOn_ flags outlive the toolbars, so
 * a rebuilt toolbar names its microphone and camera buttons from the current state; the toggles
 * rename the existing node instead.
 */
#include "tests/support/TeamsDesktop.h"

namespace mossfeather::testing {

using platform::ElementInfo;
using platform::NodeRef;

void TeamsDesktop::StartProcess(const std::string& path) {
    // Kept for EndProcess.
    pid_ = processes_.Start(path);
}

void TeamsDesktop::EndProcess() {
    processes_.End(pid_);
}

NodeRef TeamsDesktop::OpenWindow() {
    window_ = desktop_.OpenWindow(desktop_.Root(),
                                  ElementInfo{.name = "Chat | Microsoft Teams",
                                              .className = "TeamsWebView",
                                              .controlType = platform::kWindowControlType,
                                              .window = kWindow});
    return window_;
}

void TeamsDesktop::JoinMeeting(Toolbar toolbar) {
    if (!window_) {
        // Joined while the window-opened event of OpenWindow is still being handled.
        window_ = desktop_.FindWindow(kWindow);
    }
    // The renamed title is how the window shows it is now in a meeting.
    desktop_.Rename(window_, "Weekly sync | Microsoft Teams");
    AddFullToolbar(toolbar);
}

void TeamsDesktop::LeaveMeeting() {
    desktop_.Close(window_);
}

void TeamsDesktop::ShowCompact() {
    ClearToolbar();
    AddCompactToolbar();
}

void TeamsDesktop::ShowFull(Toolbar toolbar) {
    ClearToolbar();
    AddFullToolbar(toolbar);
}

std::string TeamsDesktop::MicrophoneName() const {
    // The name shows the action the button would take: muted shows "Unmute".
    return muted_ ? "Unmute (Ctrl+Shift+M)" : "Mute (Ctrl+Shift+M)";
}

std::string TeamsDesktop::CameraName() const {
    return cameraOn_ ? "Turn camera off (Ctrl+Shift+O)" : "Turn camera on (Ctrl+Shift+O)";
}

NodeRef TeamsDesktop::Button(const NodeRef& parent, std::string name) {
    return desktop_.Add(parent, ElementInfo{.name = std::move(name),
                                            .className = "Button",
                                            .controlType = platform::kButtonControlType,
                                            .patterns = ElementInfo::Invoke});
}

void TeamsDesktop::AddFullToolbar(Toolbar toolbar) {
    compact_ = false;
    toolbar_ =
        desktop_.Add(window_, ElementInfo{.name = "Meeting controls", .className = "ToolBar"});
    // Where the next button goes: the toolbar, or a wrapper of its own inside a wrapper.
    const auto slot = [&]() {
        // Unwrapped, every button goes straight into the toolbar; wrapped, each call makes a fresh
        // pair of nodes, so five buttons bring ten wrappers.
        if (!toolbar.wrapped) {
            return toolbar_;
        }
        const auto outer = desktop_.Add(toolbar_, ElementInfo{.name = "", .inControlView = false});
        return desktop_.Add(outer, ElementInfo{.name = "", .inControlView = false});
    };
    if (toolbar.chat) {
        Button(slot(), "Chat");
    }
    // The hand's state lives in its description, not its name: RaiseHand and LowerHand change only
    // that.
    hand_ = desktop_.Add(
        slot(), ElementInfo{.name = "Raise (Ctrl+Shift+K)",
                            .className = "Button",
                            .controlType = platform::kButtonControlType,
                            .description = "Raise hand",
                            .patterns = ElementInfo::Invoke | ElementInfo::LegacyIAccessible});
    camera_ = Button(slot(), CameraName());
    microphone_ = Button(slot(), MicrophoneName());
    // A toolbar without sharing leaves share_ null.
    share_ = toolbar.share ? Button(slot(), "Share (Ctrl+Shift+E)") : nullptr;
    Button(slot(), "Leave (Ctrl+Shift+H)");
}

void TeamsDesktop::AddCompactToolbar() {
    compact_ = true;
    toolbar_ =
        desktop_.Add(window_, ElementInfo{.name = "Calling controls", .className = "ToolBar"});
    microphone_ = Button(toolbar_, MicrophoneName());
    camera_ = Button(toolbar_, CameraName());
    Button(toolbar_, "Hang up");
    // The compact window has no hand or share button, so both getters return null.
    hand_ = nullptr;
    share_ = nullptr;
}

void TeamsDesktop::ClearToolbar() {
    if (toolbar_) {
        desktop_.Remove(toolbar_);
    }
    // Handles are nulled even when no toolbar existed.
    toolbar_ = microphone_ = camera_ = hand_ = share_ = nullptr;
}

void TeamsDesktop::ToggleMute() {
    muted_ = !muted_;
    // Renamed in place, so the node a watcher holds stays the microphone.
    desktop_.Rename(microphone_, MicrophoneName());
}

void TeamsDesktop::ToggleCamera() {
    cameraOn_ = !cameraOn_;
    desktop_.Rename(camera_, CameraName());
}

void TeamsDesktop::RaiseHand() {
    desktop_.SetDescription(hand_, "Lower hand");
}

void TeamsDesktop::LowerHand() {
    desktop_.SetDescription(hand_, "Raise hand");
}

void TeamsDesktop::OpenShareTray() {
    desktop_.Rename(share_, "Hide share tray (Ctrl+Shift+E)");
}

void TeamsDesktop::StartSharing() {
    desktop_.Rename(share_, "Stop sharing (Ctrl+Shift+E)");
}

void TeamsDesktop::StopSharing() {
    desktop_.Rename(share_, "Share (Ctrl+Shift+E)");
}

void TeamsDesktop::ReplaceCamera() {
    desktop_.Remove(camera_);
    // The new node differs from the old one, goes directly under toolbar_ outside any wrappers,
    // and is named from cameraOn_.
    camera_ = Button(toolbar_, CameraName());
}

void TeamsDesktop::RemoveCamera() {
    desktop_.Remove(camera_);
    camera_ = nullptr;
}

void TeamsDesktop::RemoveToolbar() {
    ClearToolbar();
}

}  // namespace mossfeather::testing
