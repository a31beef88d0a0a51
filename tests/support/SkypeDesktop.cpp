/*
 * Scripts Skype's window on the in-memory desktop as a tree of nodes whose handles the class keeps
 * under mutex_, so a test can drive a call while handlers elsewhere read buttons through Get.
 * Launch and EndCall lead to the contact pane, StartCall swaps it for the call view, and
 * DrawControls fills the call's controls either at once or on a later Relayout. HideControls and
 * EndCall null every handle they removed, so Relayout and Press see only what exists.
 * SkypeKeyboard forwards keystrokes and calls Relayout when it sees the layout chord with Skype in
 * front.
 */
#include "tests/support/SkypeDesktop.h"

#include <utility>

namespace mossfeather::testing {

using platform::ElementInfo;
using platform::kButtonControlType;
using platform::NodeRef;

namespace {

ElementInfo Button(const char* name) {
    return {.name = name, .controlType = kButtonControlType, .patterns = ElementInfo::Invoke};
}

}  // namespace

void SkypeDesktop::Launch() {
    NodeRef window;
    {
        std::lock_guard lock(mutex_);
        // Quit later passes this pid to End.
        pid_ = processes_.Start(kExecutable);
    }
    // Window-opened is raised before the contacts are drawn: a watch that is to see
    // them gets its events through an executor.
    window = desktop_.OpenWindow(
        desktop_.Root(),
        {.name = "Skype", .controlType = platform::kWindowControlType, .window = kWindow});
    // Taken only after OpenWindow returns, so window-opened handlers that call the getters do not
    // wait on it.
    std::lock_guard lock(mutex_);
    window_ = window;
    ShowContacts();
}

void SkypeDesktop::Quit() {
    NodeRef window;
    {
        std::lock_guard lock(mutex_);
        // exchange leaves window_ null, so a later Quit closes nothing.
        window = std::exchange(window_, nullptr);
        processes_.End(pid_);
    }
    if (window) {
        // Closed outside the lock, for the same reason as the opening.
        desktop_.Close(window);
    }
}

void SkypeDesktop::ShowContacts() {
    // Called with mutex_ held, as Launch and EndCall do.
    contacts_ = desktop_.Add(window_, {.name = "Contacts", .className = "Pane"});
    desktop_.Add(contacts_, {.name = "Find", .controlType = 50004});  // an edit box
    desktop_.Add(contacts_, Button("Share profile"));
}

void SkypeDesktop::StartCall(CallOptions options) {
    std::lock_guard lock(mutex_);
    if (contacts_) {
        desktop_.Remove(contacts_);
        contacts_ = nullptr;
    }
    call_ = options;
    // Every call begins unmuted, camera on, not sharing, hand down; DrawControls names the buttons
    // from these flags.
    muted_ = false;
    cameraOn_ = true;
    sharing_ = false;
    handRaised_ = false;
    view_ = desktop_.Add(
        window_,
        {.name = "Skype call", .className = "Chrome_RenderWidgetHostHWND", .window = kCallView});
    desktop_.Add(view_, Button("End Call"));
    if (options.controlsShown) {
        DrawControls();
    }
}

void SkypeDesktop::DrawControls() {
    controls_ = desktop_.Add(view_, {.name = "Call controls"});
    microphone_ = desktop_.Add(controls_, Button(muted_ ? "Unmute" : "Mute"));
    camera_ = desktop_.Add(controls_, Button(cameraOn_ ? "Turn video off" : "Turn video on"));
    // Without the option the handle stays null, and so does its getter.
    share_ = call_.share
                 ? desktop_.Add(controls_, Button(sharing_ ? "Stop sharing" : "Share screen"))
                 : nullptr;
    hand_ = call_.hand ? desktop_.Add(controls_,
                                      Button(handRaised_ ? "Lower your hand" : "Raise your hand"))
                       : nullptr;
    conversation_ = desktop_.Add(controls_, Button("Open Conversation"));
    recording_ = desktop_.Add(controls_, Button("Start recording"));
}

void SkypeDesktop::Relayout() {
    std::lock_guard lock(mutex_);
    // Only during a call and only while the controls are absent, so repeated layouts draw them
    // once.
    if (view_ && !controls_) {
        DrawControls();
    }
}

void SkypeDesktop::HideControls() {
    std::lock_guard lock(mutex_);
    if (controls_) {
        desktop_.Remove(controls_);
        controls_ = microphone_ = camera_ = share_ = hand_ = conversation_ = recording_ = nullptr;
    }
}

void SkypeDesktop::EndCall() {
    std::lock_guard lock(mutex_);
    if (view_) {
        desktop_.Remove(view_);
        view_ = controls_ = nullptr;
        microphone_ = camera_ = share_ = hand_ = conversation_ = recording_ = nullptr;
    }
    ShowContacts();
}

void SkypeDesktop::Press(bool& state, bool value, NodeRef SkypeDesktop::*button,
                         const char* nameWhenSet, const char* nameWhenClear) {
    std::unique_lock lock(mutex_);
    state = value;
    // The pointer to member lets one Press serve all four buttons; the handle is read while still
    // locked.
    NodeRef node = this->*button;
    lock.unlock();  // the rename reports to handlers that may search this desktop
    desktop_.Rename(node, value ? nameWhenSet : nameWhenClear);
}

void SkypeDesktop::Mute(bool muted) {
    Press(muted_, muted, &SkypeDesktop::microphone_, "Unmute", "Mute");
}

void SkypeDesktop::Camera(bool on) {
    Press(cameraOn_, on, &SkypeDesktop::camera_, "Turn video off", "Turn video on");
}

void SkypeDesktop::Share(bool sharing) {
    Press(sharing_, sharing, &SkypeDesktop::share_, "Stop sharing", "Share screen");
}

void SkypeDesktop::RaiseHand(bool raised) {
    Press(handRaised_, raised, &SkypeDesktop::hand_, "Lower your hand", "Raise your hand");
}

NodeRef SkypeDesktop::Get(NodeRef SkypeDesktop::*node) const {
    std::lock_guard lock(mutex_);
    return this->*node;
}

std::size_t SkypeKeyboard::Send(std::span<const platform::KeyStroke> strokes) {
    const std::size_t sent = input_.Send(strokes);
    // Matches a four-stroke sequence by its first two keys and final key-up, and only when the
    // input took all four.
    const bool layoutKeys = sent == 4 && strokes[0].virtualKey == 0x5B &&
                            strokes[1].virtualKey == 0x28 && strokes[3].keyUp;
    if (layoutKeys && windows_.GetForegroundWindow() == SkypeDesktop::kWindow) {
        skype_.Relayout();
    }
    return sent;
}

}  // namespace mossfeather::testing
