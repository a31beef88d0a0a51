/*
 * Simulates the meeting application for the demo on an in-memory desktop. Desktop events pass
 * through an EventGate to the application executor, the process table lists one process once a
 * meeting is joined, and the input wrapper watches sent keystrokes for Alt+A. JoinMeeting holds
 * events while it builds the meeting window, so they are delivered after the window is complete.
 * When Alt+A reaches the foreground meeting window, ToggleMute is posted to the application
 * executor; it calls renamed and then renames the audio button.
 */
#include "tools/demo/DemoZoom.h"

#include <utility>

namespace mossfeather::demo {

using platform::ElementInfo;

namespace {

constexpr std::uint16_t kAltScanCode = 0x38;
constexpr std::uint16_t kAScanCode = 0x1E;

}  // namespace

DemoZoom::DemoZoom(platform::Executor& app) : app_(app) {
    // Desktop events go to the gate instead of straight to the application executor.
    desktop.SetEventExecutor(&events_);
}

// While held, tasks are queued and Post reports true. Otherwise it returns the target's own
// result.
bool DemoZoom::EventGate::Post(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    if (held_) {
        waiting_.push_back(std::move(task));
        return true;
    }
    return target_.Post(std::move(task));
}

void DemoZoom::EventGate::Hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
}

void DemoZoom::EventGate::Release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    // std::exchange empties the queue under the lock, and the queued tasks go out in the order
    // they arrived.
    for (auto& task : std::exchange(waiting_, {})) {
        target_.Post(std::move(task));
    }
}

DetectorPlatform DemoZoom::Platform(platform::Scheduler& scheduler) {
    return DetectorPlatform{.automation = &desktop,
                            .processes = &processes_,
                            .sleeper = &sleeper_,
                            .scheduler = &scheduler,
                            .input = &input_,
                            .windows = &windows_,
                            .searches = &searches_};
}

std::vector<platform::ProcessEntry> DemoZoom::Processes::List() {
    if (!running) {
        return {};
    }
    // A single fixed entry is listed while running is true; before JoinMeeting the list is empty.
    return {{.pid = 4242, .path = "/opt/zoom/Zoom.exe", .name = "Zoom.exe", .startTime = 1}};
}

std::string DemoZoom::AudioName(bool muted) {
    return muted ? "Unmute my audio, currently muted (Alt+A)" : "Mute my audio (Alt+A)";
}

void DemoZoom::JoinMeeting() {
    // Holding before the first desktop change queues every event until Release at the end.
    events_.Hold();
    // The process is listed before the meeting window appears.
    processes_.running = true;
    auto window = desktop.OpenWindow(desktop.Root(), {.name = "Zoom Meeting",
                                                      .className = "ZPContentViewWndClass",
                                                      .controlType = platform::kWindowControlType,
                                                      .window = kMeetingWindow});
    auto panel = desktop.Add(
        window, {.name = "ContentLeftPanel", .controlType = platform::kPaneControlType});
    auto participants = desktop.Add(window, {.name = "Participants list"});
    desktop.Add(participants, {.name = "Robin Vale (Host, me)"});
    auto reactions = desktop.Add(desktop.Root(),
                                 {.name = "Reactions", .controlType = platform::kPaneControlType});
    desktop.Add(reactions, {.name = "Raise Hand",
                            .controlType = platform::kButtonControlType,
                            .patterns = ElementInfo::Invoke});
    auto controls = desktop.Add(panel, {.name = "Meeting controls"});
    audio_ = desktop.Add(controls, {.name = AudioName(false),
                                    .controlType = platform::kButtonControlType,
                                    .patterns = ElementInfo::Invoke});
    desktop.Add(controls, {.name = "Video off, start my video (Alt+V)",
                           .controlType = platform::kButtonControlType,
                           .patterns = ElementInfo::Invoke});
    events_.Release();
}

void DemoZoom::ToggleMute() {
    const bool muted = !muted_;
    muted_ = muted;
    // An empty callback is skipped. When set, it gets the new name before the button is renamed.
    if (renamed) {
        renamed(AudioName(muted));
    }
    desktop.Rename(audio_, AudioName(muted));
}

std::size_t DemoZoom::ZoomInput::Send(std::span<const platform::KeyStroke> strokes) {
    const std::size_t sent = recorder_.Send(strokes);
    // Only strokes that were actually sent, the first `sent` ones, are examined.
    for (const auto& stroke : strokes.first(sent)) {
        // An Alt key-down sets altDown_ and its key-up clears it, so A counts only while Alt is
        // held. For example, Alt down, A down, A up, Alt up toggles mute once.
        if (stroke.scanCode == kAltScanCode) {
            altDown_ = !stroke.keyUp;
        } else if (stroke.scanCode == kAScanCode && !stroke.keyUp && altDown_ &&
                   zoom_.windows_.GetForegroundWindow() == kMeetingWindow) {
            zoom_.app_.Post([this] { zoom_.ToggleMute(); });
        }
    }
    return sent;
}

}  // namespace mossfeather::demo
