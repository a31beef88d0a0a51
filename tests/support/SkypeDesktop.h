#pragma once

#include <mutex>
#include <span>

#include "platform/InMemoryDesktop.h"
#include "platform/Input.h"
#include "platform/WindowControl.h"
#include "platform/testing/ScriptedProcessTable.h"

namespace mossfeather::testing {

// Skype on the in-memory desktop, played as a user meets it: the window opens on the
// contact list; a call replaces it with the call view, whose controls Skype draws only
// when the window is laid out afresh; the buttons are renamed as the user mutes, stops
// the camera, shares and raises the hand; the call ends back on the contact list.
class SkypeDesktop {
public:
    static constexpr platform::WindowHandle kWindow = 0x5C0;
    static constexpr platform::WindowHandle kCallView = 0x5C1;
    static constexpr const char* kExecutable = "C:/Program Files/Skype/Skype.exe";

    struct CallOptions {
        bool controlsShown = false;  // drawn at once, without a new layout
        bool hand = true;            // the raise-hand button
        bool share = true;           // the share button
    };

    SkypeDesktop(platform::InMemoryDesktop& desktop,
                 platform::testing::ScriptedProcessTable& processes)
        : desktop_(desktop), processes_(processes) {}

    // The process starts and the window opens (raising window-opened) on the contacts.
    void Launch();
    // The window closes and the process ends.
    void Quit();
    void StartCall(CallOptions options);
    void StartCall() { StartCall(CallOptions{}); }
    // The window is laid out afresh: a call's missing controls are drawn.
    void Relayout();
    // Skype redraws the call without its controls.
    void HideControls();
    void EndCall();

    void Mute(bool muted);
    void Camera(bool on);
    void Share(bool sharing);
    void RaiseHand(bool raised);

    platform::NodeRef Window() const { return Get(&SkypeDesktop::window_); }
    platform::NodeRef Microphone() const { return Get(&SkypeDesktop::microphone_); }
    platform::NodeRef CameraButton() const { return Get(&SkypeDesktop::camera_); }
    platform::NodeRef ConversationButton() const { return Get(&SkypeDesktop::conversation_); }
    platform::NodeRef RecordingButton() const { return Get(&SkypeDesktop::recording_); }

private:
    void ShowContacts();
    void DrawControls();
    // The user presses a button: its state changes and Skype renames it.
    void Press(bool& state, bool value, platform::NodeRef SkypeDesktop::*button,
               const char* nameWhenSet, const char* nameWhenClear);
    platform::NodeRef Get(platform::NodeRef SkypeDesktop::*node) const;

    platform::InMemoryDesktop& desktop_;
    platform::testing::ScriptedProcessTable& processes_;
    mutable std::mutex mutex_;
    int pid_ = 0;
    platform::NodeRef window_, contacts_, view_, controls_;
    platform::NodeRef microphone_, camera_, share_, hand_, conversation_, recording_;
    CallOptions call_;
    bool muted_ = false, cameraOn_ = true, sharing_ = false, handRaised_ = false;
};

// Keyboard input as Skype takes it: passes everything to the recording input and, when
// the Windows+Down layout keys arrive while Skype's window is in front, lays the window
// out afresh.
class SkypeKeyboard final : public platform::Input {
public:
    SkypeKeyboard(SkypeDesktop& skype, platform::Input& input, platform::WindowControl& windows)
        : skype_(skype), input_(input), windows_(windows) {}

    std::size_t Send(std::span<const platform::KeyStroke> strokes) override;
    bool PostKeyMessage(platform::WindowHandle window, platform::KeyMessage message,
                        std::uint16_t virtualKey, std::uint32_t lParam) override {
        return input_.PostKeyMessage(window, message, virtualKey, lParam);
    }
    std::uint32_t KeyboardLayout() override { return input_.KeyboardLayout(); }
    void Pause(platform::Duration duration) override { input_.Pause(duration); }

private:
    SkypeDesktop& skype_;
    platform::Input& input_;
    platform::WindowControl& windows_;
};

}  // namespace mossfeather::testing
