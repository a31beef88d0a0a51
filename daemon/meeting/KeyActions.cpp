#include "daemon/meeting/KeyActions.h"

#include <chrono>
#include <string_view>

#include "daemon/meeting/MeetingStatus.h"
#include "platform/Debug.h"
#include "platform/ThreadPool.h"

namespace mossfeather {

using namespace std::chrono_literals;
using platform::ElementRef;
using platform::WindowHandle;

namespace {

constexpr uint32_t kLeftCtrl = 0xE0;
constexpr uint32_t kLeftShift = 0xE1;
constexpr uint32_t kLeftAlt = 0xE2;

constexpr std::uint16_t kVirtualKeyReturn = 0x0D;

// How long the browser gets to show Meet's tab after it is pressed, and its page to take
// the keyboard focus.
constexpr auto kMeetTabPause = 100ms;
constexpr auto kFocusStep = 10ms;
// Meet keys that type nothing within this time of the last such key are one burst, told of
// once.
constexpr auto kUntypedBurst = 10s;

constexpr uint32_t kLanguageGerman = 7;
constexpr uint32_t kLanguageFrench = 12;

const std::vector<uint32_t> kNoKeys;

bool IsMeetingLayer(int32_t layerType) {
    return layerType == MeetingAppZoom || layerType == MeetingAppTeams ||
           layerType == MeetingAppSkype || layerType == MeetingAppGoogleMeet;
}

// What the title of the window in front must contain after a forced switch.
std::string_view TitleFragment(int32_t layerType) {
    switch (layerType) {
        case 4:
        case 5:
            return "| Microsoft Teams";
        case 6:
        case 7:
            return "Skype";
        case 8:
        case 9:
            return "Meet - ";
        default:
            return "";
    }
}

const std::vector<uint32_t>& CombinationFor(const KeyboardActionMacrosWindows& action) {
    const int32_t type = action.ActionType();
    if (type == KeyCombination) {
        return action.KeyCodes();
    }
    if (type < 0 || type >= AppPath0 || (type >= ZoomThumbsUp && type <= SkypeRecord)) {
        return kNoKeys;
    }
    return UsShortcutTable[static_cast<std::size_t>(type)];
}

// NUL bytes become blanks and trailing blanks go.
std::string CleanPath(std::string path) {
    for (char& c : path) {
        if (c == '\0') {
            c = ' ';
        }
    }
    path.erase(path.find_last_not_of(' ') + 1);
    return path;
}

void TraceWindow(const char* app, WindowHandle window) {
    platform::DebugPrintf("%s %llu", app, static_cast<unsigned long long>(window));
}

}  // namespace

const std::array<std::vector<uint32_t>, AppPath0> UsShortcutTable = {{
    {},                             // KeyCombination: the key's own codes
    {kLeftAlt, 0x04},               // ZoomMute: Alt+A
    {kLeftAlt, 0x19},               // ZoomVideo: Alt+V
    {kLeftAlt, 0x16},               // ZoomShare: Alt+S
    {kLeftAlt, 0x1C},               // ZoomRaiseHand: Alt+Y
    {kLeftAlt, 0x14},               // ZoomLeave: Alt+Q
    {kLeftCtrl, kLeftShift, 0x10},  // TeamsMute: Ctrl+Shift+M
    {kLeftCtrl, kLeftShift, 0x12},  // TeamsVideo: Ctrl+Shift+O
    {kLeftCtrl, kLeftShift, 0x08},  // TeamsShare: Ctrl+Shift+E
    {kLeftCtrl, kLeftShift, 0x0E},  // TeamsRaiseHand: Ctrl+Shift+K
    {kLeftCtrl, kLeftShift, 0x0B},  // TeamsLeave: Ctrl+Shift+H
    {kLeftCtrl, 0x10},              // SkypeMute: Ctrl+M
    {kLeftCtrl, kLeftShift, 0x0E},  // SkypeVideo: Ctrl+Shift+K
    {},                             // SkypeShare
    {},                             // SkypeRaiseHand
    {kLeftCtrl, kLeftShift, 0x0B},  // SkypeLeave: Ctrl+Shift+H
    {kLeftCtrl, 0x07},              // GoogleMeetMute: Ctrl+D
    {kLeftCtrl, 0x08},              // GoogleMeetVideo: Ctrl+E
    {},                             // GoogleMeetShare
    {kLeftCtrl, kLeftAlt, 0x0B},    // GoogleMeetRaiseHand: Ctrl+Alt+H
    {kLeftCtrl, 0x1A},              // GoogleMeetLeave: Ctrl+W
    {0xED},                         // VolumeUp
    {0xEE},                         // VolumeDown
    {0xE8},                         // NextTrack
    {0xEB},                         // PlayPause
    {kLeftCtrl, 0x06},              // Copy: Ctrl+C
    {kLeftCtrl, 0x19},              // Paste: Ctrl+V
    {kLeftCtrl, 0x16},              // Save: Ctrl+S
    {kLeftCtrl, 0x1D},              // Undo: Ctrl+Z
    {},                             // Reserved29
    {kLeftAlt, 0x0B},               // ZoomChat: Alt+H
    {kLeftAlt, 0x15},               // ZoomRecord: Alt+R
    {kLeftCtrl, kLeftAlt, 0x06},    // GoogleMeetChat: Ctrl+Alt+C
    {},                             // ZoomThumbsUp
    {},                             // TeamsChat
    {},                             // TeamsRecord
    {},                             // TeamsLike
    {},                             // SkypeConversation
    {},                             // SkypeRecord
    {},                             // Reserved39
}};

KeyboardLayoutFamily LayoutFamilyOf(uint32_t inputLocale) {
    switch ((inputLocale >> 16) & 0x3FF) {
        case kLanguageGerman:
            return KeyboardLayoutFamily::German;
        case kLanguageFrench:
            return KeyboardLayoutFamily::French;
        default:
            return KeyboardLayoutFamily::Us;
    }
}

KeyboardLayoutFamily KeyboardLayoutChooser::Choose(platform::Input& input) {
    std::call_once(once_, [&] { family_ = LayoutFamilyOf(input.KeyboardLayout()); });
    return family_;
}

KeyboardLayoutChooser& KeyboardLayoutChooser::Default() {
    static KeyboardLayoutChooser chooser;
    return chooser;
}

KeyActions& KeyActions::Default() {
    static platform::SpawnProcessRunner runner;
    static platform::XdgLauncher launcher(runner, platform::ThreadPool::Default());
    static KeyActions actions(DetectorContext::Default(), launcher,
                              KeyboardLayoutChooser::Default());
    return actions;
}

void KeyActions::Run(const KeyboardActionMacrosWindows& action, std::string appPath) {
    try {
        Execute(action, std::move(appPath));
    } catch (const platform::AutomationError&) {
        // An element went away under the action (a closed window, a left meeting):
        // the action ends; nothing may escape to the thread that delivered the key.
    }
}

void KeyActions::Execute(const KeyboardActionMacrosWindows& action, std::string appPath) {
    platform::DebugOutput("Key press event execution begun");

    if (!appPath.empty()) {
        const std::string path = CleanPath(std::move(appPath));
        if (!path.empty()) {
            launcher_.OpenPath(path);
        }
        return;
    }

    const DetectorPlatform& platform = context_.Platform();
    const KeyboardLayoutFamily family = layout_.Choose(*platform.input);
    const std::vector<uint32_t>& keys = CombinationFor(action);

    UiaElementCache cache;
    if (platform.automation) {
        cache.automation = platform.automation->CreateAutomation();
    }
    if (cache.automation) {
        cache.root = cache.automation->GetRootElement();
    }
    if (!cache.root) {
        return;
    }

    const auto& identities = context_.Identities();
    const int32_t layerType = action.LayerType();
    const int32_t type = action.ActionType();
    WindowHandle target = 0;
    switch (layerType) {
        case MeetingAppZoom: {
            target = context_.zoomWindow.load();
            TraceWindow("zoom", target);
            if (type == ZoomLeave) {
                if (ElementRef leave =
                        UiaFindChildWindow(cache, cache.root, identities.zoomLeaveWindow)) {
                    platform.windows->SetForegroundWindow(
                        leave->CurrentNativeWindowHandle().value_or(0),
                        platform::FrontWait::UpToPatience);
                    const platform::KeyStroke enter[] = {
                        {.virtualKey = kVirtualKeyReturn},
                        {.virtualKey = kVirtualKeyReturn, .keyUp = true}};
                    if (platform.input->Send(enter) < 2) {
                        platform::DebugOutput("SendInput failed");
                    }
                    return;
                }
                TraceWindow("zoom", target);
            } else if (type == ZoomThumbsUp) {
                PressFound(cache,
                           UiaFindChildWindow(cache, cache.root, identities.zoomMeetingWindow),
                           platform::TreeScopeDescendants, "Reactions");
                platform.input->Pause(250ms);
                PressFound(cache,
                           UiaFindChildWindow(cache, cache.root, identities.zoomReactionWindow),
                           platform::TreeScopeDescendants, "Thumbs Up");
                return;
            }
            break;
        }
        case MeetingAppTeams: {
            target = context_.teamsWindow.load();
            TraceWindow("teams", target);
            if (type != TeamsChat && type != TeamsRecord && type != TeamsLike) {
                break;
            }
            const ElementRef teams =
                UiaFindByName(cache, cache.root, platform::TreeScopeChildren, "| Microsoft Teams");
            const ElementRef controls = UiaFindDescendantByName(cache, teams, "Meeting controls");
            if (!teams || !controls) {
                return;
            }
            if (type == TeamsChat) {
                PressFound(cache, controls, platform::TreeScopeChildren, "Chat");
            } else if (type == TeamsRecord) {
                PressFound(cache, controls, platform::TreeScopeChildren, "More");
                platform.input->Pause(150ms);
                PressFound(cache, controls, platform::TreeScopeDescendants, "Record");
                platform.input->Pause(150ms);
                PressFound(cache, controls, platform::TreeScopeDescendants, "Start recording");
                return;
            } else {
                PressFound(cache, controls, platform::TreeScopeChildren, "React");
                platform.input->Pause(150ms);
                PressFound(cache, teams, platform::TreeScopeDescendants, "Like");
            }
            break;
        }
        case MeetingAppSkype: {
            target = context_.skypeWindow.load();
            const SharedElement* button = type == SkypeVideo ? &context_.skypeVideoButton
                                          : type == SkypeConversation
                                              ? &context_.skypeConversationButton
                                          : type == SkypeRecord ? &context_.skypeRecordingButton
                                                                : nullptr;
            if (button) {
                UiaInvoke(button->Get());
                return;
            }
            break;
        }
        case MeetingAppGoogleMeet: {
            target = context_.meetWindow.load();
            if (const ElementRef tab = context_.meetTab.Get()) {
                platform::DebugOutput("clicking");
                platform.windows->SetForegroundWindow(target, platform::FrontWait::UpToPatience);
                if (keys.empty()) {
                    UiaInvoke(tab);
                    platform.input->Pause(kMeetTabPause);
                    return;
                }
                // A focus already in the page (its chat box) shows its tab is in front: a
                // press of the tab could take the focus out to the tab strip.
                ElementRef page = MeetPage(cache, target, tab);
                if (!page || !page->CurrentHasKeyboardFocusWithin().value_or(false)) {
                    UiaInvoke(tab);
                }
                if (FocusMeetPage(cache, target, tab, std::move(page))) {
                    SendKeys(family, keys);
                }
                return;
            }
            if (type == GoogleMeetShare) {
                return;
            }
            break;
        }
        default:
            break;
    }
    BringForwardAndType(cache, layerType, target, family, keys);
}

void KeyActions::BringForwardAndType(const UiaElementCache& cache, int32_t layerType,
                                     WindowHandle target, KeyboardLayoutFamily family,
                                     const std::vector<uint32_t>& keys) {
    const DetectorPlatform& platform = context_.Platform();
    if (target != 0) {
        platform::WindowControl& windows = *platform.windows;
        // Where the window manager answers later, only the first request waits for it: a
        // refused or stale window costs the read thread one patience, not three.
        bool inFront = windows.SetForegroundWindow(target, platform::FrontWait::UpToPatience) ||
                       windows.BringWindowToTop(target, platform::FrontWait::NoWait);
        if (!inFront) {
            // The system may refuse to front a window for a background process; switching
            // works, but only a title check tells whether the application came forward.
            windows.SwitchToThisWindow(target, true);
            platform.input->Pause(50ms);
            const std::string title =
                windows.GetWindowText(windows.GetForegroundWindow()).value_or("");
            inFront = title.find(TitleFragment(layerType)) != std::string::npos;
        }
        if (inFront && layerType == MeetingAppGoogleMeet && !keys.empty()) {
            inFront = FocusMeetPage(cache, target, nullptr);
        }
        if (inFront && !SendKeys(family, keys)) {
            return;
        }
    } else if (IsMeetingLayer(layerType)) {
        // The meeting runs but its window is unknown: the keys go to the window in front;
        // Meet's only into its page, given the focus (typed into the browser's own window,
        // its shortcuts bookmark the page).
        if (!AppIsRunning(layerType)) {
            return;
        }
        if (layerType == MeetingAppGoogleMeet && !keys.empty() &&
            !FocusMeetPage(cache, 0, nullptr)) {
            return;
        }
        if (!SendKeys(family, keys)) {
            return;
        }
    }
    platform::DebugOutput("Key press event execution finished");
}

ElementRef KeyActions::MeetPage(const UiaElementCache& cache, WindowHandle window,
                                const ElementRef& tab) {
    platform::Automation& automation = *cache.automation;
    ElementRef top;
    if (tab) {
        // The tab's own top-level window, whose handle may be unknown (no X display).
        for (ElementRef at = tab; at;) {
            ElementRef parent = automation.GetControlViewParent(at);
            if (parent && automation.CompareElements(parent, cache.root)) {
                top = std::move(at);
                break;
            }
            at = std::move(parent);
        }
    } else if (window != 0) {
        top = cache.root->FindFirst(
            platform::TreeScopeChildren,
            automation.CreatePropertyCondition(platform::kNativeWindowHandlePropertyId,
                                               static_cast<std::int64_t>(window)));
    } else {
        top = cache.root;  // neither known (a reloaded page not found again yet): any window
    }
    if (!top) {
        return nullptr;
    }
    const std::string_view title = TitleFragment(MeetingAppGoogleMeet);
    return top->FindFirstNamed(
        platform::TreeScopeDescendants,
        automation.CreatePropertyCondition(platform::kControlTypePropertyId,
                                           platform::kDocumentControlType),
        [&](const std::string& name) { return name.find(title) != std::string::npos; });
}

bool KeyActions::FocusMeetPage(const UiaElementCache& cache, WindowHandle window,
                               const ElementRef& tab, ElementRef page) {
    platform::Input& input = *context_.Platform().input;
    bool asked = false;
    for (auto spent = 0ms;; spent += kFocusStep) {
        if (!page) {
            page = MeetPage(cache, window, tab);
        }
        // The focus in the page (its chat box, say) stays where it is; only a focus outside
        // it (the address bar, the tab strip) is moved into it.
        if (page && page->CurrentHasKeyboardFocusWithin().value_or(false)) {
            EndUntypedBurst();
            return true;
        }
        if (page && !asked) {
            // A document that declines is still watched: the focus may be its already.
            page->SetFocus();
            asked = true;
            if (page->CurrentHasKeyboardFocusWithin().value_or(false)) {
                EndUntypedBurst();
                return true;
            }
        }
        if (spent >= kMeetTabPause) {
            break;
        }
        input.Pause(kFocusStep);
    }
    if (page) {
        platform::DebugOutput("Meet's page did not take the keyboard focus: nothing typed");
        NoticeOncePerBurst("its page did not take the keyboard focus within 100 ms");
    } else {
        platform::DebugOutput("Meet's page was not found: nothing typed");
        NoticeOncePerBurst("its page was not found in the browser's window");
    }
    return false;
}

void KeyActions::NoticeOncePerBurst(const char* why) {
    const platform::Scheduler* scheduler = context_.Platform().scheduler;
    const platform::TimePoint now =
        scheduler ? scheduler->GetClock().Now() : platform::SteadyClock().Now();
    {
        std::lock_guard lock(noticeMutex_);
        const bool inBurst = lastUntyped_ && now - *lastUntyped_ < kUntypedBurst;
        lastUntyped_ = now;
        if (inBurst) {
            return;
        }
    }
    platform::NoticePrintf(platform::NoticeLevel::Warning, "A Google Meet key typed nothing: %s",
                           why);
}

void KeyActions::EndUntypedBurst() {
    std::lock_guard lock(noticeMutex_);
    lastUntyped_.reset();
}

bool KeyActions::AppIsRunning(int32_t layerType) const {
    switch (layerType) {
        case MeetingAppZoom:
            return context_.ZoomIsRunning();
        case MeetingAppTeams:
            return context_.TeamsIsRunning();
        case MeetingAppSkype:
            return context_.SkypeIsRunning();
        case MeetingAppGoogleMeet:
            return context_.GoogleMeetIsRunning();
        default:
            return false;
    }
}

void KeyActions::PressFound(const UiaElementCache& cache, const ElementRef& element, int scope,
                            const char* name) {
    if (ElementRef found = UiaFindByName(cache, element, scope, name)) {
        UiaInvoke(found);
    }
}

void KeyActions::SendKeys(const std::vector<uint32_t>& usages) {
    SendKeys(layout_.Choose(*context_.Platform().input), usages);
}

bool KeyActions::SendKeys(KeyboardLayoutFamily family, const std::vector<uint32_t>& usages) {
    platform::Input& input = *context_.Platform().input;
    const ScanCodeTable& table = ScanCodeTableFor(family);
    auto stroke = [&](uint32_t usage, bool keyUp) {
        const std::optional<platform::KeyStroke> key = UsageStroke(table, usage, keyUp);
        if (!key) {
            return true;  // no key carries this usage: nothing to send
        }
        if (input.Send({&*key, 1}) != 1) {
            // The input has released what it held; the next action opens it again.
            platform::DebugOutput(
                "Key press event execution ended: a key stroke could not be sent");
            return false;
        }
        input.Pause(1ms);
        return true;
    };
    platform::DebugOutput("starting send");
    for (uint32_t usage : usages) {
        if (!stroke(usage, false)) {
            return false;
        }
    }
    for (auto it = usages.rbegin(); it != usages.rend(); ++it) {
        if (!stroke(*it, true)) {
            return false;
        }
    }
    platform::DebugOutput("ending send");
    return true;
}

}  // namespace mossfeather
