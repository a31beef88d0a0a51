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
        pid_ = processes_.Start(kExecutable);
    }
    // Window-opened is raised before the contacts are drawn: a watch that is to see
    // them gets its events through an executor.
    window = desktop_.OpenWindow(
        desktop_.Root(),
        {.name = "Skype", .controlType = platform::kWindowControlType, .window = kWindow});
    std::lock_guard lock(mutex_);
    window_ = window;
    ShowContacts();
}

void SkypeDesktop::Quit() {
    NodeRef window;
    {
        std::lock_guard lock(mutex_);
        window = std::exchange(window_, nullptr);
        processes_.End(pid_);
    }
    if (window) {
        desktop_.Close(window);
    }
}

void SkypeDesktop::ShowContacts() {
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

void SkypeDesktop::Mute(bool muted) {
    std::unique_lock lock(mutex_);
    muted_ = muted;
    NodeRef button = microphone_;
    lock.unlock();  // the rename reports to handlers that may search this desktop
    desktop_.Rename(button, muted ? "Unmute" : "Mute");
}

void SkypeDesktop::Camera(bool on) {
    std::unique_lock lock(mutex_);
    cameraOn_ = on;
    NodeRef button = camera_;
    lock.unlock();
    desktop_.Rename(button, on ? "Turn video off" : "Turn video on");
}

void SkypeDesktop::Share(bool sharing) {
    std::unique_lock lock(mutex_);
    sharing_ = sharing;
    NodeRef button = share_;
    lock.unlock();
    desktop_.Rename(button, sharing ? "Stop sharing" : "Share screen");
}

void SkypeDesktop::RaiseHand(bool raised) {
    std::unique_lock lock(mutex_);
    handRaised_ = raised;
    NodeRef button = hand_;
    lock.unlock();
    desktop_.Rename(button, raised ? "Lower your hand" : "Raise your hand");
}

NodeRef SkypeDesktop::Window() const {
    std::lock_guard lock(mutex_);
    return window_;
}

NodeRef SkypeDesktop::Microphone() const {
    std::lock_guard lock(mutex_);
    return microphone_;
}

NodeRef SkypeDesktop::CameraButton() const {
    std::lock_guard lock(mutex_);
    return camera_;
}

NodeRef SkypeDesktop::ConversationButton() const {
    std::lock_guard lock(mutex_);
    return conversation_;
}

NodeRef SkypeDesktop::RecordingButton() const {
    std::lock_guard lock(mutex_);
    return recording_;
}

std::size_t SkypeKeyboard::Send(std::span<const platform::KeyStroke> strokes) {
    const std::size_t sent = input_.Send(strokes);
    const bool layoutKeys = sent == 4 && strokes[0].virtualKey == 0x5B &&
                            strokes[1].virtualKey == 0x28 && strokes[3].keyUp;
    if (layoutKeys && windows_.GetForegroundWindow() == SkypeDesktop::kWindow) {
        skype_.Relayout();
    }
    return sent;
}

}  // namespace mossfeather::testing
