#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "platform/InMemoryDesktop.h"
#include "platform/Input.h"
#include "platform/testing/ManualScheduler.h"
#include "platform/testing/ScriptedProcessTable.h"

namespace mossfeather::testing {

// How a Zoom meeting looks when it is joined.
struct ZoomMeeting {
    bool controlsShown = true;  // false: the buttons appear on Alt
    bool muted = false;
    bool videoOn = false;
    bool handRaised = false;
    bool hasSelfEntry = true;  // the user's own entry in the participants list
};

// A desktop on which a test plays a Zoom session step by step: Zoom starts, its meeting
// window opens (with its controls shown, or hidden until Alt is pressed in it), the
// user mutes, turns the camera on and off, raises the hand, shares, opens the leave
// dialog, and the meeting ends or Zoom quits. Time is virtual: the scheduler runs
// timed work when the test advances it, and sleeps advance it.
class ZoomDesktop {
public:
    static constexpr platform::WindowHandle kHomeWindow = 0x1A0;
    static constexpr platform::WindowHandle kMeetingWindow = 0x2A0;
    static constexpr platform::WindowHandle kShareToolbar = 0x2B0;
    static constexpr platform::WindowHandle kLeaveWindow = 0x2C0;

    using Meeting = ZoomMeeting;

    ZoomDesktop();

    platform::InMemoryDesktop desktop;
    platform::testing::ScriptedProcessTable processes;
    platform::testing::ManualScheduler scheduler;
    platform::testing::VirtualSleeper sleeper{scheduler};
    platform::InputJournal journal;
    // Records every key and message, and shows the hidden meeting controls when an Alt
    // key-down message reaches the meeting window (unless RevealOnAlt(false)).
    platform::Input& Input() { return input_; }
    void RevealOnAlt(bool reveal) { input_.reveal = reveal; }

    void LaunchZoom();  // the process and Zoom's home window
    void QuitZoom();    // every Zoom window goes, then the process
    void JoinMeeting(Meeting meeting = {});
    void EndMeeting();  // the meeting's windows close; Zoom keeps running
    void ShowControls();

    void SetMuted(bool muted);
    void SetVideoOn(bool on);
    void SetHandRaised(bool raised);
    void StartSharing();
    void StopSharing();
    void OpenLeaveWindow();
    void CloseLeaveWindow();

    // Elements of the meeting (null before JoinMeeting).
    platform::NodeRef meetingWindow, panel, audio, video, self, reactions, handButton;

    static std::string AudioName(bool muted);
    static std::string VideoName(bool on);

private:
    class RevealingInput final : public platform::Input {
    public:
        explicit RevealingInput(ZoomDesktop& owner)
            : owner_(owner), recorder_(owner.journal, owner.sleeper) {}
        std::size_t Send(std::span<const platform::KeyStroke> strokes) override;
        bool PostKeyMessage(platform::WindowHandle window, platform::KeyMessage message,
                            std::uint16_t virtualKey, std::uint32_t lParam) override;
        std::uint32_t KeyboardLayout() override { return recorder_.KeyboardLayout(); }
        void Pause(platform::Duration duration) override { recorder_.Pause(duration); }

        bool reveal = true;

    private:
        ZoomDesktop& owner_;
        platform::RecordingInput recorder_;
    };

    // A top-level window at node unless one is open there already.
    void OpenOnce(platform::NodeRef& node, platform::ElementInfo info);
    void CloseIfOpen(platform::NodeRef& node);

    RevealingInput input_{*this};
    Meeting meeting_;
    int pid_ = 0;
    platform::NodeRef home_, toolbar_, leave_;
};

}  // namespace mossfeather::testing
