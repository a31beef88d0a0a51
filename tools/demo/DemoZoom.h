#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "daemon/meeting/DetectorContext.h"
#include "platform/Executor.h"
#include "platform/InMemoryDesktop.h"
#include "platform/Input.h"
#include "platform/ProcessTable.h"
#include "platform/ThreadPerTask.h"
#include "platform/WindowControl.h"

namespace mossfeather::demo {

// A Zoom session on the in-memory desktop, for the demo: Zoom starts and joins a meeting
// with its microphone on, and, as the application does, flips its mute button (name and
// all) when Alt+A is typed while its meeting window is in front. Key strokes and window
// calls are recorded in the journal; the rename runs on the application's executor.
class DemoZoom {
public:
    static constexpr platform::WindowHandle kMeetingWindow = 0x2A0;

    // app runs Zoom's reactions to typed keys; it must outlive this object's use.
    explicit DemoZoom(platform::Executor& app);
    DemoZoom(const DemoZoom&) = delete;
    DemoZoom& operator=(const DemoZoom&) = delete;

    // The platform services of a detector context on this desktop.
    DetectorPlatform Platform(platform::Scheduler& scheduler);

    // The process appears, then the meeting window with its controls.
    void JoinMeeting();
    bool Muted() const { return muted_; }

    platform::InMemoryDesktop desktop;
    platform::InputJournal journal;
    // Told the mute button's new name just before Zoom renames it; set before use.
    std::function<void(const std::string&)> renamed;

private:
    // Passes desktop events on to the application executor; while Zoom builds a window
    // they wait, so watchers see the window whole, as they would on a real desktop.
    class EventGate final : public platform::Executor {
    public:
        explicit EventGate(platform::Executor& target) : target_(target) {}
        bool Post(std::function<void()> task) override;
        void Hold();
        void Release();

    private:
        platform::Executor& target_;
        std::mutex mutex_;
        bool held_ = false;
        std::vector<std::function<void()>> waiting_;
    };
    class Processes final : public platform::ProcessTable {
    public:
        std::vector<platform::ProcessEntry> List() override;
        std::atomic<bool> running{false};
    };
    // Records the strokes and tells Zoom when Alt+A reaches its meeting window.
    class ZoomInput final : public platform::Input {
    public:
        explicit ZoomInput(DemoZoom& zoom) : zoom_(zoom), recorder_(zoom.journal, zoom.sleeper_) {}
        std::size_t Send(std::span<const platform::KeyStroke> strokes) override;
        bool PostKeyMessage(platform::WindowHandle window, platform::KeyMessage message,
                            std::uint16_t virtualKey, std::uint32_t lParam) override {
            return recorder_.PostKeyMessage(window, message, virtualKey, lParam);
        }
        std::uint32_t KeyboardLayout() override { return recorder_.KeyboardLayout(); }
        void Pause(platform::Duration duration) override { recorder_.Pause(duration); }

    private:
        DemoZoom& zoom_;
        platform::RecordingInput recorder_;
        bool altDown_ = false;  // on the key-action thread only
    };

    static std::string AudioName(bool muted);
    void ToggleMute();

    platform::Executor& app_;
    EventGate events_{app_};
    platform::ThreadSleeper sleeper_;
    Processes processes_;
    ZoomInput input_{*this};
    platform::DesktopWindowControl windows_{desktop, journal};
    platform::NodeRef audio_;
    std::atomic<bool> muted_{false};
    // The detectors' search loops sleep: they run here, not on the application pool.
    platform::ThreadPerTask searches_;
};

}  // namespace mossfeather::demo
