#include "daemon/meeting/AppIdentities.h"

#include <algorithm>
#include <cctype>

#include "daemon/meeting/UiaHelpers.h"

namespace mossfeather {

namespace {

constexpr int kDocumentControlType = 50030;

// The browsers watched for Meet and Teams web meetings (Chrome, Edge, Firefox, Brave,
// Opera), by the names of their executables on Linux: Chrome's also as the launcher
// google-chrome and as Chromium, Edge's as microsoft-edge, Debian's Firefox as
// firefox-esr.
const std::vector<std::string> kLinuxBrowsers = {
    "chrome", "google-chrome", "chromium", "msedge",      "microsoft-edge",
    "brave",  "opera",         "firefox",  "firefox-esr",
};

std::vector<std::string> Joined(std::vector<std::string> first,
                                const std::vector<std::string>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

bool EqualWithoutCase(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

bool Matches(platform::Element& element, const WindowIdentity& identity) {
    if (!identity.title.empty()) {
        const auto name = element.CurrentName();
        if (!name || name->find(identity.title) == std::string::npos) {
            return false;
        }
    }
    if (identity.controlType != 0 && element.CurrentControlType() != identity.controlType) {
        return false;
    }
    if (!identity.wmClass.empty()) {
        const auto wmClass = element.CurrentClassName();
        if (wmClass && !wmClass->empty() && !EqualWithoutCase(*wmClass, identity.wmClass)) {
            return false;
        }
    }
    return true;
}

}  // namespace

const AppIdentities& AppIdentities::Windows() {
    static const AppIdentities identities{
        .zoom = {{"Zoom.exe"}},
        .teams = {{"Teams.exe", "msteams.exe"}},
        .skype = {{"Skype.exe"}},
        .browsers = {{"chrome", "msedge", "firefox", "brave", "opera"}, true},
        .zoomMeetingWindow = {.className = "ZPContentViewWndClass"},
        .zoomFloatVideoWindow = {.className = "ZPFloatVideoWndClass"},
        .zoomActiveSpeakerWindow = {.className = "ZPActiveSpeakerWndClass"},
        .zoomShareToolbar = {.className = "ZPFloatToolbarClass"},
        .zoomLeaveWindow = {.className = "zLeaveWndClass"},
        .zoomReactionWindow = {.className = "ZPReactionWndClass"},
        .skypeWebView = {.className = "Chrome_RenderWidgetHostHWND"},
    };
    return identities;
}

// Sure: the executables' names. Inferred (no Linux client was at hand): the titles of
// Zoom's windows and the role of Skype's web view. Zoom's active-speaker window, leave
// dialog and reactions window have no known stand-in: they match nothing, so the leave
// key falls back to Alt+Q in the meeting window.
const AppIdentities& AppIdentities::Linux() {
    static const AppIdentities identities{
        .zoom = {{"zoom"}, true},
        // Teams' web app runs in a browser: a browser counts as Teams running.
        .teams = {Joined({"teams-for-linux", "teams"}, kLinuxBrowsers), true},
        .skype = {{"skypeforlinux"}, true},
        .browsers = {kLinuxBrowsers, true},
        .zoomMeetingWindow = {.title = "Zoom Meeting", .wmClass = "zoom"},
        .zoomFloatVideoWindow = {.title = "zoom_linux_float_video_window", .wmClass = "zoom"},
        .zoomActiveSpeakerWindow = {},
        .zoomShareToolbar = {.title = "as_toolbar", .wmClass = "zoom"},
        .zoomLeaveWindow = {},
        .zoomReactionWindow = {},
        .skypeWebView = {.controlType = kDocumentControlType},
    };
    return identities;
}

bool IsProcessRunning(platform::ProcessTable& table, const ProcessIdentity& identity) {
    for (const auto& process : table.List()) {
        if (process.pid == 0) {
            continue;
        }
        for (const auto& name : identity.names) {
            if (identity.wholeName ? process.name == name
                                   : process.path.find(name) != std::string::npos) {
                return true;
            }
        }
    }
    return false;
}

platform::ElementRef UiaFindChildWindow(const UiaElementCache& cache,
                                        const platform::ElementRef& element,
                                        const WindowIdentity& identity) {
    if (!identity.className.empty()) {
        return UiaFindChildByClassName(cache, element, identity.className);
    }
    if (!element || (identity.title.empty() && identity.controlType == 0)) {
        return nullptr;  // no stand-in known: nothing is that window
    }
    if (!cache.automation) {
        throw platform::AutomationError(platform::kErrorPointer, "no automation object");
    }
    for (auto& child :
         element->FindAll(platform::TreeScopeChildren, cache.automation->CreateTrueCondition())) {
        if (Matches(*child, identity)) {
            return child;
        }
    }
    return nullptr;
}

}  // namespace mossfeather
