#pragma once

#include <string>
#include <vector>

#include "platform/InMemoryDesktop.h"
#include "platform/testing/ScriptedProcessTable.h"

namespace mossfeather::platform::testing {

// Web browsers on the in-memory desktop in which a user holds a Google Meet meeting.
// A browser window is titled after its active tab; each tab's page is a document of
// its own that holds the page's controls:
//
//   window "<active page> - Web Browser" (class "BrowserFrame", native handle)
//     pane (class "ClientView", outside the control view)
//       tab list "Tabs"
//         tab item "<page>" ...
//       document "<page>" (one per tab)
//         buttons of the meeting
class GoogleMeetDesktop {
public:
    static constexpr const char* kMeetingTitle = "Meet - abc-defg-hij";
    static constexpr const char* kBrowserPath = "/opt/browser/chrome";

    // Processes may be null when no process watch is involved.
    GoogleMeetDesktop(InMemoryDesktop& desktop, ScriptedProcessTable* processes);

    // A browser process starts and its window opens on a new tab. Returns its index.
    int OpenBrowser(WindowHandle handle);
    // The window closes and its process ends.
    void CloseBrowser(int browser);
    // The process ends while its window is still listed on the desktop.
    void EndProcess(int browser);

    // The user opens the meeting in the browser's active tab and joins it: the tab and
    // the window take the meeting's title and the meeting's buttons appear.
    void JoinMeeting(int browser);
    // The user opens another page in a new tab, which becomes active: the meeting
    // continues in a background tab.
    void OpenOtherTab(int browser, const std::string& page);
    // The user makes the meeting's tab active again.
    void ShowMeetingTab();
    // The user closes the meeting's tab; the browser shows its other tab.
    void CloseMeetingTab();
    // The user leaves the call: the page no longer shows a meeting.
    void LeaveMeeting();

    // The meeting's buttons, renamed as a browser renames them.
    void ToggleMicrophone();
    void ToggleCamera();
    void TogglePresenting();
    void ToggleHand();

    NodeRef Window(int browser) const { return browsers_.at(browser).window; }
    NodeRef MeetingTab() const { return meetingTab_; }

private:
    struct Tab {
        NodeRef item;
        NodeRef document;
        std::string page;
    };
    struct Browser {
        NodeRef window;
        NodeRef client;
        NodeRef tabList;
        std::vector<Tab> tabs;
        std::size_t active = 0;
        int pid = 0;
    };

    void Activate(Browser& browser, std::size_t tab);
    void Toggle(const NodeRef& button, bool& on, const char* onName, const char* offName);

    InMemoryDesktop& desktop_;
    ScriptedProcessTable* processes_;
    std::vector<Browser> browsers_;
    int meetingBrowser_ = -1;
    NodeRef meetingTab_;
    NodeRef microphone_, camera_, present_, hand_;
    bool microphoneOn_ = true, cameraOn_ = true, presenting_ = false, handRaised_ = false;
};

}  // namespace mossfeather::platform::testing
