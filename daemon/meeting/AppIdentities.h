#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "daemon/meeting/MeetingStatusDetector.h"
#include "platform/Automation.h"
#include "platform/ProcessTable.h"

namespace mossfeather {

// How the detectors and key actions recognise one kind of top-level window. Where the
// desktop reports window classes, className alone identifies it (exact match).
// Elsewhere the window is known by its title and, where given, its WM_CLASS and role.
struct WindowIdentity {
    std::string className;
    std::string title;    // a fragment of the title (case-sensitive)
    std::string wmClass;  // compared without case; checked only where the desktop reports one
    int controlType = 0;  // 0: any role
};

// How the processes of one application are recognised: a fragment of the executable's
// full path (case-sensitive), or the executable's name exactly.
struct ProcessIdentity {
    std::vector<std::string> names;
    bool wholeName = false;
};

// Everything the detectors and key actions know a meeting application by, apart from
// the texts of its buttons and titles, which are the same everywhere.
struct AppIdentities {
    ProcessIdentity zoom;
    ProcessIdentity teams;
    ProcessIdentity skype;
    ProcessIdentity browsers;  // the process watch's browsers, which may hold Meet or Teams

    WindowIdentity zoomMeetingWindow;
    WindowIdentity zoomFloatVideoWindow;
    WindowIdentity zoomActiveSpeakerWindow;
    WindowIdentity zoomShareToolbar;
    WindowIdentity zoomLeaveWindow;
    WindowIdentity zoomReactionWindow;
    WindowIdentity skypeWebView;  // the web view inside Skype's call window

    // The identities of the system the detectors were first written for (window classes,
    // .exe names); the in-memory desktop uses them.
    static const AppIdentities& Windows();
    // The identities of the applications' Linux builds, on the accessibility tree.
    static const AppIdentities& Linux();
};

// True when a process of the identity runs.
bool IsProcessRunning(platform::ProcessTable& table, const ProcessIdentity& identity);

// The first child of element that is a window of the identity; null when none (or when
// the search fails: an element that went away is no window). Throws when the children
// cannot be listed while matching by title.
platform::ElementRef UiaFindChildWindow(const UiaElementCache& cache,
                                        const platform::ElementRef& element,
                                        const WindowIdentity& identity);

}  // namespace mossfeather
