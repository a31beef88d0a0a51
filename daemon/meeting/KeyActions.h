#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "daemon/core/KeyboardAction.h"
#include "daemon/meeting/DetectorContext.h"
#include "daemon/meeting/ScanCodeTables.h"
#include "daemon/meeting/UiaHelpers.h"
#include "platform/Input.h"
#include "platform/Launcher.h"

namespace mossfeather {

// What a key does, as the keyboard's configuration gives it.
enum KeyActionType : int32_t {
    KeyCombination = 0,
    ZoomMute = 1,
    ZoomVideo = 2,
    ZoomShare = 3,
    ZoomRaiseHand = 4,
    ZoomLeave = 5,
    TeamsMute = 6,
    TeamsVideo = 7,
    TeamsShare = 8,
    TeamsRaiseHand = 9,
    TeamsLeave = 10,
    SkypeMute = 11,
    SkypeVideo = 12,
    SkypeShare = 13,
    SkypeRaiseHand = 14,
    SkypeLeave = 15,
    GoogleMeetMute = 16,
    GoogleMeetVideo = 17,
    GoogleMeetShare = 18,
    GoogleMeetRaiseHand = 19,
    GoogleMeetLeave = 20,
    VolumeUp = 21,
    VolumeDown = 22,
    NextTrack = 23,
    PlayPause = 24,
    Copy = 25,
    Paste = 26,
    Save = 27,
    Undo = 28,
    Reserved29 = 29,
    ZoomChat = 30,
    ZoomRecord = 31,
    GoogleMeetChat = 32,
    ZoomThumbsUp = 33,
    TeamsChat = 34,
    TeamsRecord = 35,
    TeamsLike = 36,
    SkypeConversation = 37,
    SkypeRecord = 38,
    Reserved39 = 39,
    AppPath0 = 40,
    AppPath7 = 47,
};

// The key combination of each action type below AppPath0, as HID usages in press order.
extern const std::array<std::vector<uint32_t>, AppPath0> UsShortcutTable;

// The layout family of an input locale: the primary language of its device half.
KeyboardLayoutFamily LayoutFamilyOf(uint32_t inputLocale);

// Chooses the layout family once, at the first call, and keeps it: a later change of
// the user's layout is not followed. The daemon uses Default(); tests build their own.
class KeyboardLayoutChooser {
public:
    KeyboardLayoutFamily Choose(platform::Input& input);
    static KeyboardLayoutChooser& Default();

private:
    std::once_flag once_;
    KeyboardLayoutFamily family_ = KeyboardLayoutFamily::Us;
};

// Runs key actions: opens an action's application path, or on a meeting application's
// layer presses its buttons and brings its window forward to type the action's keys.
// Runs on the thread that delivered the key press and blocks it for its pauses.
class KeyActions final : public KeyActionRunner {
public:
    KeyActions(DetectorContext& context, platform::Launcher& launcher,
               KeyboardLayoutChooser& layout)
        : context_(context), launcher_(launcher), layout_(layout) {}

    // Never throws for a failed automation call: the action just ends there.
    void Run(const KeyboardActionMacrosWindows& action, std::string appPath) override;

    // Types one combination: every key down in order, then up in reverse, each stroke
    // followed by a 1 ms pause. A usage with no scan code sends nothing. A stroke that
    // cannot be sent stops the combination; the input releases the keys it holds.
    void SendKeys(const std::vector<uint32_t>& usages);

    // Over the daemon's detector context, xdg-open and the process-wide layout choice.
    static KeyActions& Default();

private:
    void Execute(const KeyboardActionMacrosWindows& action, std::string appPath);
    // False when a stroke could not be sent: the action ends there.
    bool SendKeys(KeyboardLayoutFamily family, const std::vector<uint32_t>& usages);
    // Fronts target (if any) and types keys, or types them when the meeting runs
    // without a known window.
    void BringForwardAndType(const UiaElementCache& cache, int32_t layerType,
                             platform::WindowHandle target, KeyboardLayoutFamily family,
                             const std::vector<uint32_t>& keys);
    // The document of Meet's page in the top-level window of tab, or without a tab in the
    // window with the handle window; null when there is none.
    platform::ElementRef MeetPage(const UiaElementCache& cache, platform::WindowHandle window,
                                  const platform::ElementRef& tab);
    // Gives Meet's page (found as MeetPage finds it) the keyboard focus and waits for it, within
    // the pause the browser gets to show the page: keys typed while the browser's own interface
    // (its tab strip, its address bar) has the focus go to the browser, and Ctrl+D
    // there bookmarks the page. A focus already inside the page (its chat box) is left
    // there. False when the page did not take it. page: the page if already found.
    bool FocusMeetPage(const UiaElementCache& cache, platform::WindowHandle window,
                       const platform::ElementRef& tab, platform::ElementRef page = nullptr);
    // Tells the user, once per burst of Meet keys that type nothing, why they did not.
    void NoticeOncePerBurst(const char* why);
    void EndUntypedBurst();
    void PressFound(const UiaElementCache& cache, const platform::ElementRef& element, int scope,
                    const char* name);
    bool AppIsRunning(int32_t layerType) const;

    DetectorContext& context_;
    platform::Launcher& launcher_;
    KeyboardLayoutChooser& layout_;
    std::mutex noticeMutex_;
    // When the last Meet key that typed nothing ran; none once one typed.
    std::optional<platform::TimePoint> lastUntyped_;
};

// Installs a runner for its lifetime, then puts back the one it replaced.
class ScopedKeyActionRunner {
public:
    explicit ScopedKeyActionRunner(KeyActionRunner& runner)
        : previous_(SetKeyActionRunner(&runner)) {}
    ~ScopedKeyActionRunner() { SetKeyActionRunner(previous_); }
    ScopedKeyActionRunner(const ScopedKeyActionRunner&) = delete;
    ScopedKeyActionRunner& operator=(const ScopedKeyActionRunner&) = delete;

private:
    KeyActionRunner* previous_;
};

}  // namespace mossfeather
