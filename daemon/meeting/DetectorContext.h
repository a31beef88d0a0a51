#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "daemon/meeting/AppIdentities.h"
#include "daemon/meeting/MeetingStatusDetector.h"
#include "daemon/meeting/ObserverRegistry.h"
#include "platform/Automation.h"
#include "platform/Executor.h"
#include "platform/Input.h"
#include "platform/ProcessTable.h"
#include "platform/ProcessWatch.h"
#include "platform/WindowControl.h"

namespace mossfeather {

// The platform services detectors and key actions use (not owned).
struct DetectorPlatform {
    platform::AutomationFactory* automation = nullptr;
    platform::ProcessTable* processes = nullptr;
    platform::Sleeper* sleeper = nullptr;
    platform::Scheduler* scheduler = nullptr;
    platform::Input* input = nullptr;
    platform::WindowControl* windows = nullptr;
    // Where the watchers run the detectors' search loops, which sleep between attempts:
    // never the pool that carries the keyboards' writes and heartbeats. Null runs them on
    // the thread that woke the detector.
    platform::Executor* searches = nullptr;
    // What the applications' processes and windows are known by; null: the window
    // classes and .exe names of the in-memory desktop.
    const AppIdentities* identities = nullptr;
};

// The desktop the detectors and key actions work on (its automation, window control and
// identities, which belong together), chosen on a thread of its own: whoever needs it
// first waits for the choice, which its own timeouts bound.
class DesktopChoice {
public:
    struct Desktop {
        platform::AutomationFactory* automation = nullptr;
        platform::WindowControl* windows = nullptr;
        const AppIdentities* identities = nullptr;
    };

    DesktopChoice();
    ~DesktopChoice();
    DesktopChoice(const DesktopChoice&) = delete;
    DesktopChoice& operator=(const DesktopChoice&) = delete;

    // Made once; later calls change nothing.
    void Set(Desktop desktop);
    const Desktop& Wait() const;
    bool Made() const;

    // Stand-ins that hand every call on to the chosen automation and window control,
    // waiting for the choice first.
    platform::AutomationFactory& Automation();
    platform::WindowControl& Windows();

private:
    class PendingAutomation;
    class PendingWindows;
    std::unique_ptr<PendingAutomation> automation_;
    std::unique_ptr<PendingWindows> windows_;
    mutable std::mutex mutex_;
    mutable std::condition_variable made_;
    std::optional<Desktop> desktop_;  // guarded by mutex_; never changed once set
};

// An element reference that one thread replaces while others read it: readers get
// their own reference, copied under a mutex.
class SharedElement {
public:
    platform::ElementRef Get() const {
        std::lock_guard lock(mutex_);
        return element_;
    }
    void Set(platform::ElementRef element) {
        platform::ElementRef previous;
        {
            std::lock_guard lock(mutex_);
            previous = std::exchange(element_, std::move(element));
        }
        // previous is released outside the lock
    }

private:
    mutable std::mutex mutex_;
    platform::ElementRef element_;
};

// A meeting's running flag, read and written as an atomic bool. It also counts the
// meeting's ends (true to false), so a watcher can tell that a meeting ended since it
// last looked, however briefly it ran.
class RunningFlag {
public:
    bool load() const { return value_.load(); }
    operator bool() const { return load(); }
    void store(bool running) {
        // Counted before the flag falls: a reader that sees it fallen sees the end too.
        if (!running && value_.load()) {
            ++ends_;
        }
        value_.store(running);
    }
    // Returns the value, as an atomic's assignment does.
    bool operator=(bool running) {
        store(running);
        return running;
    }
    std::uint64_t Ends() const { return ends_.load(); }

private:
    std::atomic<bool> value_{false};
    std::atomic<std::uint64_t> ends_{0};
};

// What the detectors publish to the key actions, the layer-mismatch toast and the
// tray menu, and the registries the watchers and the property-change handler walk.
// The daemon uses one process-wide context (Default); tests build their own.
class DetectorContext {
public:
    explicit DetectorContext(DetectorPlatform platform) : platform_(platform) {}
    // A context whose desktop (platform's automation, windows and identities) is still
    // being chosen: its automation and window control wait for the choice and hand their
    // calls on, and Identities waits for it likewise.
    DetectorContext(DetectorPlatform platform, DesktopChoice& pending);
    DetectorContext(const DetectorContext&) = delete;
    DetectorContext& operator=(const DetectorContext&) = delete;

    // The daemon's context over the Linux services: the in-memory desktop, /proc, real
    // sleeps, the default thread pool and key strokes through uinput or XTest (recorded
    // where neither can be had).
    static DetectorContext& Default();

    const DetectorPlatform& Platform() const { return platform_; }
    const AppIdentities& Identities() const {
        const AppIdentities* identities =
            pending_ ? pending_->Wait().identities : platform_.identities;
        return identities ? *identities : AppIdentities::Windows();
    }
    // The desktop is chosen: its use does not wait.
    bool DesktopReady() const { return !pending_ || pending_->Made(); }

    // Runs a search loop where the platform runs them; false when that executor takes no
    // more work (the loop is then dropped).
    bool RunSearch(std::function<void()> loop) const;

    // The process watch polls only while a detector it wakes is started: each Start
    // demands it, each Stop releases the demand. The watch attaches itself while it lives.
    void DemandProcessWatch(bool demand);
    void AttachProcessWatch(platform::ProcessWatch* watch);

    // Running flags: the application's meeting was present at the detector's last check.
    RunningFlag zoomRunning;
    RunningFlag teamsRunning;
    RunningFlag skypeRunning;
    RunningFlag meetRunning;
    std::atomic<bool> teamsMinimized{false};

    std::atomic<platform::WindowHandle> zoomWindow{0};
    std::atomic<platform::WindowHandle> teamsWindow{0};
    std::atomic<platform::WindowHandle> skypeWindow{0};
    std::atomic<platform::WindowHandle> meetWindow{0};

    SharedElement skypeVideoButton;
    SharedElement skypeConversationButton;
    SharedElement skypeRecordingButton;
    SharedElement meetTab;

    // The IsRunning of each detector; Skype's and Google Meet's also trace the answer.
    bool ZoomIsRunning() const { return zoomRunning.load(); }
    bool TeamsIsRunning() const { return teamsRunning.load(); }
    bool SkypeIsRunning() const;
    bool GoogleMeetIsRunning() const;

    // Every detector, in construction order (Zoom, Teams, Skype, Google Meet).
    ObserverRegistry<StatusObserver> statusObservers;
    // The detectors the window-open watch wakes (Zoom, Teams, Skype).
    ObserverRegistry<ProcessObserver> windowOpenObservers;
    // The detectors the process watch wakes (Google Meet).
    ObserverRegistry<ProcessObserver> processObservers;

private:
    DetectorPlatform platform_;
    const DesktopChoice* pending_ = nullptr;
    std::mutex processWatchMutex_;
    platform::ProcessWatch* processWatch_ = nullptr;  // guarded by processWatchMutex_
    int processWatchDemand_ = 0;                      // guarded by processWatchMutex_
};

}  // namespace mossfeather
