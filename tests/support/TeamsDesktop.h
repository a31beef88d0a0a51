#pragma once

#include <string>

#include "platform/InMemoryDesktop.h"
#include "platform/testing/ScriptedProcessTable.h"

namespace mossfeather::testing {

// What the toolbar of Teams' full meeting window holds besides its buttons for the
// microphone, camera, hand and leaving.
struct TeamsToolbar {
    bool chat = true;
    bool share = true;
    // Each button sits in unnamed wrappers outside the control view, as the web app's
    // divs are.
    bool wrapped = false;
};

// Teams on the in-memory desktop, played the way a user meets: the process starts,
// its window opens, the meeting toolbar appears (in the full meeting window, or in the
// compact call window), buttons are renamed as the user mutes, turns the camera on and
// off, raises the hand and shares, and the window closes when the meeting ends.
class TeamsDesktop {
public:
    static constexpr platform::WindowHandle kWindow = 0x2A0116;

    using Toolbar = TeamsToolbar;

    TeamsDesktop(platform::InMemoryDesktop& desktop,
                 platform::testing::ScriptedProcessTable& processes)
        : desktop_(desktop), processes_(processes) {}

    void StartProcess(const std::string& path = "/opt/teams/msteams.exe");
    void EndProcess();

    // Opens Teams' window (raising window-opened), still without a meeting.
    platform::NodeRef OpenWindow();
    // The meeting toolbar appears in the full meeting window.
    void JoinMeeting(Toolbar toolbar = {});
    // Closes the window: the meeting is over.
    void LeaveMeeting();

    // The meeting moves to the compact call window, and back.
    void ShowCompact();
    void ShowFull(Toolbar toolbar = {});

    void ToggleMute();
    void ToggleCamera();
    void RaiseHand();
    void LowerHand();
    void OpenShareTray();
    void StartSharing();
    void StopSharing();

    // The full window draws a new camera button in place of the old one.
    void ReplaceCamera();
    // The camera button, or the whole meeting toolbar, disappears from the full window.
    void RemoveCamera();
    void RemoveToolbar();

    platform::NodeRef Window() const { return window_; }
    platform::NodeRef Microphone() const { return microphone_; }
    platform::NodeRef Camera() const { return camera_; }
    platform::NodeRef Hand() const { return hand_; }
    platform::NodeRef Share() const { return share_; }
    bool InCompactWindow() const { return compact_; }

private:
    std::string MicrophoneName() const;
    std::string CameraName() const;
    platform::NodeRef Button(const platform::NodeRef& parent, std::string name);
    void AddFullToolbar(Toolbar toolbar);
    void AddCompactToolbar();
    void ClearToolbar();

    platform::InMemoryDesktop& desktop_;
    platform::testing::ScriptedProcessTable& processes_;
    int pid_ = 0;
    platform::NodeRef window_;
    platform::NodeRef toolbar_;
    platform::NodeRef microphone_, camera_, hand_, share_;
    bool compact_ = false;
    bool muted_ = false;
    bool cameraOn_ = false;
};

}  // namespace mossfeather::testing
