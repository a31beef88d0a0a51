/*
 * Plays a user's browser session on the in-memory desktop: each browser keeps its window, pane,
 * tab list and tabs as desktop nodes, and every user step renames, adds or removes those nodes.
 * One meeting at a time is tracked by meetingBrowser_ and meetingTab_, set by JoinMeeting and
 * reset to -1 and null by CloseMeetingTab, LeaveMeeting, or CloseBrowser of that browser.
 * ShowMeetingTab, CloseMeetingTab and LeaveMeeting need a joined meeting, since at() throws
 * std::out_of_range for index -1.
 */
#include "tests/support/GoogleMeetDesktop.h"

namespace mossfeather::platform::testing {

namespace {

constexpr std::int32_t kTabControlType = 50018;
constexpr std::int32_t kDocumentControlType = 50030;

// Window titles follow the page, so "New Tab" gives "New Tab - Web Browser".
std::string WindowTitle(const std::string& page) {
    return page + " - Web Browser";
}

}  // namespace

GoogleMeetDesktop::GoogleMeetDesktop(InMemoryDesktop& desktop, ScriptedProcessTable* processes)
    : desktop_(desktop), processes_(processes) {}

// The process table is optional; without it pid stays 0, which CloseBrowser and EndProcess read as
// no process to end. The returned index is the browser's slot in browsers_, and slots are never
// erased, so indexes stay valid after CloseBrowser.
int GoogleMeetDesktop::OpenBrowser(WindowHandle handle) {
    Browser browser;
    if (processes_) {
        browser.pid = processes_->Start(kBrowserPath);
    }
    const std::string page = "New Tab";
    browser.window = desktop_.OpenWindow(desktop_.Root(), {.name = WindowTitle(page),
                                                           .className = "BrowserFrame",
                                                           .controlType = kWindowControlType,
                                                           .window = handle});
    browser.client = desktop_.Add(browser.window, {.name = "",
                                                   .className = "ClientView",
                                                   .controlType = kPaneControlType,
                                                   .inControlView = false});
    browser.tabList =
        desktop_.Add(browser.client, {.name = "Tabs", .controlType = kTabControlType});
    // Each tab has an item in the tab list and a document of its own under the pane, both named
    // after the page.
    Tab tab{
        .item = desktop_.Add(browser.tabList, {.name = page, .controlType = kTabItemControlType}),
        .document =
            desktop_.Add(browser.client, {.name = page, .controlType = kDocumentControlType}),
        .page = page};
    browser.tabs.push_back(std::move(tab));
    browsers_.push_back(std::move(browser));
    return static_cast<int>(browsers_.size()) - 1;
}

void GoogleMeetDesktop::CloseBrowser(int index) {
    Browser& browser = browsers_.at(index);
    desktop_.Close(browser.window);
    if (processes_ && browser.pid != 0) {
        processes_->End(browser.pid);
    }
    if (index == meetingBrowser_) {
        meetingBrowser_ = -1;
        meetingTab_ = nullptr;
    }
}

// Zeroes pid so a later CloseBrowser closes only the window and does not end the same process
// twice.
void GoogleMeetDesktop::EndProcess(int index) {
    Browser& browser = browsers_.at(index);
    if (processes_ && browser.pid != 0) {
        processes_->End(browser.pid);
        browser.pid = 0;
    }
}

// Works on the active tab, so after OpenOtherTab the meeting goes into the new page rather than
// the first one.
void GoogleMeetDesktop::JoinMeeting(int index) {
    Browser& browser = browsers_.at(index);
    Tab& tab = browser.tabs.at(browser.active);
    tab.page = kMeetingTitle;
    desktop_.Rename(tab.item, tab.page);
    desktop_.Rename(tab.document, tab.page);
    desktop_.Rename(browser.window, WindowTitle(tab.page));
    auto button = [&](const char* name) {
        return desktop_.Add(
            tab.document,
            {.name = name, .controlType = kButtonControlType, .patterns = ElementInfo::Invoke});
    };
    microphone_ = button("Turn off microphone (ctrl + d)");
    camera_ = button("Turn off camera (ctrl + e)");
    present_ = button("Present now");
    hand_ = button("Raise hand (ctrl + alt + h)");
    // The leave button is not stored, so LeaveMeeting removes only the four toggled buttons and
    // this one stays on the page.
    button("Leave call");
    meetingBrowser_ = index;
    meetingTab_ = tab.item;
}

// Only the window is renamed; tab items and documents keep their page names.
void GoogleMeetDesktop::Activate(Browser& browser, std::size_t tab) {
    browser.active = tab;
    desktop_.Rename(browser.window, WindowTitle(browser.tabs.at(tab).page));
}

void GoogleMeetDesktop::OpenOtherTab(int index, const std::string& page) {
    Browser& browser = browsers_.at(index);
    browser.tabs.push_back(
        {.item = desktop_.Add(browser.tabList, {.name = page, .controlType = kTabItemControlType}),
         .document =
             desktop_.Add(browser.client, {.name = page, .controlType = kDocumentControlType}),
         .page = page});
    Activate(browser, browser.tabs.size() - 1);
}

void GoogleMeetDesktop::ShowMeetingTab() {
    Browser& browser = browsers_.at(meetingBrowser_);
    for (std::size_t i = 0; i < browser.tabs.size(); ++i) {
        if (browser.tabs[i].item == meetingTab_) {
            Activate(browser, i);
        }
    }
}

// After removal the last remaining tab becomes active, whichever was active before: tabs [meeting,
// other] leave [other] at index 0. A browser with no tabs left keeps its old active index.
void GoogleMeetDesktop::CloseMeetingTab() {
    Browser& browser = browsers_.at(meetingBrowser_);
    for (std::size_t i = 0; i < browser.tabs.size(); ++i) {
        if (browser.tabs[i].item == meetingTab_) {
            desktop_.Remove(browser.tabs[i].item);
            desktop_.Remove(browser.tabs[i].document);
            browser.tabs.erase(browser.tabs.begin() + static_cast<std::ptrdiff_t>(i));
            break;
        }
    }
    if (!browser.tabs.empty()) {
        Activate(browser, browser.tabs.size() - 1);
    }
    meetingBrowser_ = -1;
    meetingTab_ = nullptr;
}

void GoogleMeetDesktop::LeaveMeeting() {
    Browser& browser = browsers_.at(meetingBrowser_);
    for (std::size_t i = 0; i < browser.tabs.size(); ++i) {
        Tab& tab = browser.tabs[i];
        if (tab.item != meetingTab_) {
            continue;
        }
        // The buttons are removed but the tab stays, renamed; the window title changes only if
        // this tab is the active one.
        for (const auto& button : {microphone_, camera_, present_, hand_}) {
            desktop_.Remove(button);
        }
        tab.page = "You left the meeting";
        desktop_.Rename(tab.item, tab.page);
        desktop_.Rename(tab.document, tab.page);
        if (browser.active == i) {
            desktop_.Rename(browser.window, WindowTitle(tab.page));
        }
    }
    meetingBrowser_ = -1;
    meetingTab_ = nullptr;
}

// Flips the flag first and names the button after the new state, so with the microphone on,
// ToggleMicrophone turns it off and shows "Turn on microphone (ctrl + d)".
void GoogleMeetDesktop::Toggle(const NodeRef& button, bool& on, const char* onName,
                               const char* offName) {
    on = !on;
    desktop_.Rename(button, on ? onName : offName);
}

void GoogleMeetDesktop::ToggleMicrophone() {
    // The button is named after what pressing it does.
    Toggle(microphone_, microphoneOn_, "Turn off microphone (ctrl + d)",
           "Turn on microphone (ctrl + d)");
}

void GoogleMeetDesktop::ToggleCamera() {
    Toggle(camera_, cameraOn_, "Turn off camera (ctrl + e)", "Turn on camera (ctrl + e)");
}

void GoogleMeetDesktop::TogglePresenting() {
    Toggle(present_, presenting_, "Stop presenting", "Present now");
}

void GoogleMeetDesktop::ToggleHand() {
    Toggle(hand_, handRaised_, "Lower hand (ctrl + alt + h)", "Raise hand (ctrl + alt + h)");
}

}  // namespace mossfeather::platform::testing
