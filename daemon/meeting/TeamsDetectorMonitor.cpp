// The Teams detector's monitor: following the meeting between the full and compact
// windows, and the pass that checks it once a second.
#include "daemon/meeting/TeamsDetector.h"

#include <string>
#include <utility>

#include "daemon/meeting/TeamsDetectorShared.h"
#include "daemon/meeting/UiaHelpers.h"
#include "platform/Debug.h"

namespace mossfeather {

using namespace teams_detail;
using platform::ElementRef;

template <typename Fn>
void TeamsDetector::NotifyIfCurrent(std::uint64_t generation, Fn fn) {
    std::lock_guard lock(mutex);
    if (!IsCurrent(generation)) {
        return;
    }
    for (auto* observer : observers) {
        fn(*observer);
    }
}

// The result starts false and stays false when Teams is not running or this generation's cache is
// gone. Otherwise the compact or full search is chosen by context.teamsMinimized. A timeout from
// that search leaves the result false, and then the silence check below may still keep the
// meeting. Any other automation error propagates to the monitor's catch.
bool TeamsDetector::RefindMeeting(std::uint64_t generation) {
    bool running = false;
    const auto cache = Elements(generation);
    if (TeamsProcessRunning() && cache) {
        // While the last check found the window silent, it is probed first, so that the searches
        // do not wait on it again.
        if (unanswered_ && SilentWhileRunning(*cache)) {
            PublishRunning(generation, true);
            return true;  // still no answer: the meeting stays as it was
        }
        // The window answered, so the pass goes back to reading the meeting's buttons.
        unanswered_ = false;
        const bool minimized = context.teamsMinimized;
        platform::DebugOutput(minimized ? "minimized" : "not minimized");
        try {
            running =
                minimized ? RefindCompact(generation, *cache) : RefindFull(generation, *cache);
        } catch (const platform::AutomationError& error) {
            if (error.Code() != platform::kErrorTimeout) {
                throw;
            }
        }
        // A window that does not answer hides the meeting's elements from the searches:
        // its meeting is kept until the window answers again or its process ends.
        if (!running && SilentWhileRunning(*cache)) {
            unanswered_ = true;
            running = true;
        }
    }
    // The result is published even when false, but only for the meeting still watched.
    PublishRunning(generation, running);
    return running;
}

// The window is probed by asking for any child. The result is true only when that probe throws a
// timeout and the process still runs. A missing window or automation object, a successful answer,
// or any other error all count as not silent.
bool TeamsDetector::SilentWhileRunning(const UiaElementCache& cache) {
    if (!cache.automation || !cache.window) {
        return false;
    }
    try {
        cache.window->FindFirst(platform::TreeScopeChildren,
                                cache.automation->CreateTrueCondition());
    } catch (const platform::AutomationError& error) {
        return error.Code() == platform::kErrorTimeout && TeamsProcessRunning();
    }
    return false;
}

void TeamsDetector::PublishRunning(std::uint64_t generation, bool running) {
    // A meeting that was stopped meanwhile keeps the flag Stop cleared.
    std::lock_guard lock(mutex);
    if (IsCurrent(generation)) {
        context.teamsRunning = running;
    }
}

// Tried while the meeting sits in the compact layout, starting from the root's child named like
// Teams. Meeting controls without "Chat" mean it is still compact. Meeting controls with "Chat"
// mean it is back in the full window. No controls but a "Hang up" element means the compact call
// window. Anything else ends the meeting unless the share tray is open.
bool TeamsDetector::RefindCompact(std::uint64_t generation, const UiaElementCache& cache) {
    const auto win = FindChild(cache, cache.root, kTeamsWindow);
    if (!win) {
        return false;
    }
    if (const auto controls = UiaFindDescendantByName(cache, win, kMeetingControls)) {
        // The watched buttons are kept, and only the window handle is refreshed.
        if (!FindChild(cache, controls, "Chat")) {
            context.teamsWindow = WindowOf(win);
            context.teamsMinimized = true;
            return true;
        }
        // Back in the full meeting window.
        context.teamsMinimized = false;
        const auto microphone = FindChild(cache, controls, kMicrophone);
        const auto camera = FindChild(cache, controls, kCamera);
        if (!microphone || !camera) {
            return false;
        }
        // No failure texts are passed, so failed registrations on the full window are not logged.
        MoveWatch(generation, cache, win, microphone, camera, nullptr, nullptr);
        return true;
    }
    if (UiaFindDescendantByName(cache, win, "Hang up")) {
        context.teamsMinimized = true;
        // The compact window's buttons are found by name fragments, and registration failures are
        // logged with the two texts.
        MoveWatch(generation, cache, win, UiaFindDescendantByName(cache, win, "ute"),
                  UiaFindDescendantByName(cache, win, "Turn camera"),
                  "teams mini audio register fail", "teams mini video register fail");
        return true;
    }
    // An open share tray keeps the meeting alive and reports the picker as open. Without the tray,
    // false ends the meeting.
    const bool trayOpen = UiaFindDescendantByName(cache, win, "Share content") != nullptr;
    if (trayOpen) {
        OnShareScreenStatusChanged(static_cast<int>(ShareStatus::PickerOpen));
    }
    return trayOpen;
}

// Decides from the cached window's name. No readable name ends the meeting. A name without Teams
// triggers a fresh search of the root, and a live Teams window means the meeting goes on.
bool TeamsDetector::RefindFull(std::uint64_t generation, const UiaElementCache& cache) {
    const auto name = cache.window ? cache.window->CurrentName() : std::nullopt;
    if (!name) {
        return false;
    }
    if (name->empty() || !Contains(*name, kTeamsWindow)) {
        // The cached window is gone, or no longer holds Teams (a browser that closed the
        // meeting's tab shows another page in it): look for Teams' window again.
        const auto win = FindChild(cache, cache.root, kTeamsWindow);
        if (!win) {
            return false;
        }
        const auto controls = UiaFindDescendantByName(cache, win, kMeetingControls);
        if (!controls) {
            const bool compact = UiaFindDescendantByName(cache, win, "Hang up") != nullptr;
            if (compact) {
                context.teamsMinimized = true;
                context.teamsWindow = WindowOf(win);
            }
            return compact;
        }
        context.teamsWindow = WindowOf(win);
        if (!FindChild(cache, controls, "Chat")) {
            context.teamsMinimized = true;
            return true;
        }
        context.teamsMinimized = false;
        const auto microphone = FindChild(cache, controls, kMicrophone);
        const auto camera = FindChild(cache, controls, kCamera);
        if (!microphone || !camera) {
            return false;
        }
        // The cache is changed only while this generation is watched, so a later meeting's buttons
        // are never overwritten.
        std::lock_guard lock(mutex);
        if (IsCurrent(generation)) {
            elements->window = win;
            elements->audio = microphone;
            elements->video = camera;
        }
        return true;
    }

    // The cached window is alive: the meeting goes on, in the full or the compact window.
    if (!cache.automation || !cache.root) {
        return false;
    }
    const auto win = FindChild(cache, cache.root, kTeamsWindow);
    // The cached window still answers with Teams' name, so the meeting is kept even though no
    // top-level Teams window was found.
    if (!win) {
        return true;
    }
    const auto controls = UiaFindDescendantByName(cache, win, kMeetingControls);
    if (!controls) {
        if (UiaFindDescendantByName(cache, win, "Hang up")) {
            context.teamsMinimized = true;
        }
        return true;
    }
    if (FindChild(cache, controls, "Chat")) {
        context.teamsMinimized = false;
        return true;
    }
    // Meeting controls without "Chat" mean the compact layout. The name-change watch moves to the
    // camera and microphone under the calling controls.
    context.teamsMinimized = true;
    const auto calling = UiaFindDescendantByName(cache, win, kCallingControls);
    const auto microphone = FindChild(cache, calling, kMicrophone);
    const auto camera = FindChild(cache, calling, kCamera);
    // Held from reading the watched buttons through the new registrations. A stale generation
    // yields no cache and changes nothing.
    std::lock_guard watch(watchMutex_);
    const auto watched = Elements(generation);
    if (!watched) {
        return true;
    }
    Unwatch(*cache.automation, watched->audio);
    Unwatch(*cache.automation, watched->video);
    Watch(*cache.automation, microphone, platform::kNamePropertyId);
    Watch(*cache.automation, camera, platform::kNamePropertyId);
    return true;
}

// Returns at once for a stale generation. Otherwise it removes the handlers from the buttons last
// watched before storing the new window and buttons. Then it refreshes context.teamsWindow and
// registers on the new buttons.
void TeamsDetector::MoveWatch(std::uint64_t generation, const UiaElementCache& cache,
                              const ElementRef& window, const ElementRef& microphone,
                              const ElementRef& camera, const char* audioFailure,
                              const char* videoFailure) {
    std::lock_guard watch(watchMutex_);
    UiaElementCache watched;
    {
        std::lock_guard lock(mutex);
        if (!IsCurrent(generation)) {
            return;
        }
        watched = *elements;
    }
    Unwatch(*cache.automation, watched.audio);
    Unwatch(*cache.automation, watched.video);
    {
        std::lock_guard lock(mutex);
        elements->window = window;
        elements->audio = microphone;
        elements->video = camera;
    }
    context.teamsWindow = WindowOf(window);
    if (!Watch(*cache.automation, microphone, platform::kNamePropertyId) && audioFailure) {
        platform::DebugOutput(audioFailure);
    }
    if (!Watch(*cache.automation, camera, platform::kNamePropertyId) && videoFailure) {
        platform::DebugOutput(videoFailure);
    }
}

// Runs on the calling thread. A failed first refind, or any automation error during setup, ends
// the meeting with its end reported. Success reports the initial statuses and then runs the first
// pass at once. MonitorPass handles its own errors.
void TeamsDetector::StartMonitor(const std::shared_ptr<MonitorRun>& run) {
    try {
        if (!RefindMeeting(run->generation)) {
            // Without a monitor nothing would notice the meeting's end: give it up.
            StopWatching(run->generation, true);
            return;
        }
        const auto cache = Elements(run->generation);
        // Stopped meanwhile: no start report and no pass.
        if (!cache) {
            return;
        }
        ReportMonitorStart(*run, *cache);
    } catch (const platform::AutomationError&) {
        StopWatching(run->generation, true);
        return;
    }
    MonitorPass(run);
}

// A missing button or unreadable name reads as empty. The microphone gives 0 when its name
// contains "Unmute", else 1. The camera gives 1 when its name contains "off", else 0. For example,
// an empty camera name gives 0. lastVideo records that start value, so later passes report only
// changes.
void TeamsDetector::ReportMonitorStart(MonitorRun& run, const UiaElementCache& cache) {
    const std::string microphone =
        cache.audio ? cache.audio->CurrentName().value_or("") : std::string();
    const std::string camera =
        cache.video ? cache.video->CurrentName().value_or("") : std::string();
    const int audio = Contains(microphone, "Unmute") ? 0 : 1;
    const int video = Contains(camera, "off") ? 1 : 0;
    run.lastVideo = video;
    NotifyIfCurrent(run.generation, [&](MeetingStatusChanged& o) {
        o.OnMeetingStarted(MeetingAppTeams);
        o.OnAudioChanged(audio);
        o.OnVideoChanged(video);
        o.OnHandChanged(static_cast<int>(HandStatus::Undetermined));
        o.OnShareChanged(static_cast<int>(ShareStatus::Undetermined));
    });
}

// The pass first drops its own fired timer id. It ends the chain without rescheduling when closing
// or when its generation is no longer watched. If the refind fails, a search with a new automation
// object decides between going on and ending the meeting.
void TeamsDetector::MonitorPass(const std::shared_ptr<MonitorRun>& run) {
    {
        std::lock_guard lock(timersMutex_);
        std::erase(pendingPasses_, run->timer);
        run->timer = 0;
    }
    if (closing_) {
        return;
    }
    {
        std::lock_guard lock(mutex);
        if (!IsCurrent(run->generation)) {
            return;  // stopped, or a later meeting has its own monitor
        }
    }
    try {
        if (!RefindMeeting(run->generation)) {
            // A second look through a new automation object and root, independent of the cached
            // elements.
            UiaElementCache fresh;
            fresh.automation = context.Platform().automation->CreateAutomation();
            fresh.root = fresh.automation->GetRootElement();
            if (!UiaFindInNamedChild(fresh, fresh.root, kTeamsWindow, kMeetingControls)) {
                {
                    std::lock_guard lock(mutex);
                    if (IsCurrent(run->generation)) {
                        // Cleared under mutex and only for this generation, before the end is
                        // reported.
                        context.teamsRunning = false;
                    }
                }
                StopWatching(run->generation, true);
                return;
            }
            PublishRunning(run->generation, true);
        } else if (!context.teamsRunning) {
            StopWatching(run->generation, true);
            return;
        }
        const auto cache = Elements(run->generation);
        if (!cache) {
            return;
        }
        // Video is read only from an answering window, and the method is chosen by layout.
        if (unanswered_) {
            // Nothing to read from a window that does not answer.
        } else if (context.teamsMinimized) {
            FollowVideoCompactWindow(*run, *cache);
        } else {
            CheckVideoFullWindow(*run, *cache);
        }
    } catch (const platform::AutomationError& error) {
        // A window that stops answering during the pass keeps its meeting, as above.
        const auto cache = Elements(run->generation);
        if (error.Code() != platform::kErrorTimeout || !cache || !SilentWhileRunning(*cache)) {
            StopWatching(run->generation, true);
            return;
        }
        unanswered_ = true;
    }
    // Each pass that keeps the meeting queues the next one, a second later.
    ScheduleNextPass(run);
}

// When the camera button is gone or unnamed, a new one is looked up in the cached window's meeting
// toolbar and stored. Its name is then read as empty. Example: lastVideo 1 and a replaced button
// give video 0, so OnVideoChanged(0) is sent once.
void TeamsDetector::CheckVideoFullWindow(MonitorRun& run, const UiaElementCache& cache) {
    auto name = cache.video ? cache.video->CurrentName() : std::nullopt;
    if (!name || name->empty()) {
        // The camera button was replaced: watch the one now in the meeting toolbar.
        const auto controls = UiaFindDescendantByName(cache, cache.window, kMeetingControls);
        if (!controls) {
            platform::DebugOutput("no mc");
            return;
        }
        const auto camera = FindChild(cache, controls, kCamera);
        if (!camera) {
            platform::DebugOutput("no cso");
            return;
        }
        platform::DebugOutput("moving");
        {
            std::lock_guard lock(mutex);
            if (IsCurrent(run.generation)) {
                elements->video = camera;
            }
        }
        name = std::string();
    }
    const int video = Contains(*name, "off") ? 1 : 0;
    if (video != run.lastVideo) {
        run.lastVideo = video;
        NotifyIfCurrent(run.generation, [&](MeetingStatusChanged& o) { o.OnVideoChanged(video); });
    }
}

// Only swaps the cached camera for the compact window's calling-controls camera, without
// reporting. No change is made when either lookup fails.
void TeamsDetector::FollowVideoCompactWindow(const MonitorRun& run, const UiaElementCache& cache) {
    const auto compact = FindChild(cache, cache.root, kCompactWindow);
    if (!compact) {
        return;
    }
    const auto camera = UiaFindInNamedChild(cache, compact, kCallingControls, kCamera);
    if (!camera) {
        return;
    }
    std::lock_guard lock(mutex);
    if (IsCurrent(run.generation)) {
        elements->video = camera;
    }
}

// The task holds lifetime_ and run, so the MonitorRun lives across passes. Once the guard is
// closed, DeliveryScope is false and the pass is skipped. An id of 0 means the scheduler refused
// the task.
void TeamsDetector::ScheduleNextPass(const std::shared_ptr<MonitorRun>& run) {
    auto& scheduler = *context.Platform().scheduler;
    {
        std::lock_guard lock(timersMutex_);
        // With closing_ set, no new pass is queued, and the chain ends here.
        if (closing_) {
            return;
        }
        // Held while scheduling, so the pass cannot look for its id before it is kept.
        const platform::TimerId id =
            scheduler.RunAfter(kMonitorInterval, [this, guard = lifetime_, run] {
                platform::DeliveryScope scope(*guard);
                if (scope) {
                    MonitorPass(run);
                }
            });
        if (id != 0) {
            run->timer = id;
            pendingPasses_.push_back(id);
            return;
        }
    }
    // The scheduler takes no more work: a meeting nobody watches is given up.
    StopWatching(run->generation, true);
}

}  // namespace mossfeather
