#include "daemon/meeting/ZoomDetector.h"

#include <chrono>
#include <string>
#include <utility>

#include "daemon/meeting/UiaHelpers.h"
#include "platform/Debug.h"

namespace mossfeather {

namespace {

using namespace std::chrono_literals;
using platform::AutomationError;
using platform::ElementRef;

constexpr int kSearchAttempts = 15;
constexpr auto kSearchPause = 2s;
constexpr auto kPollInterval = 500ms;

constexpr std::uint16_t kAltKey = 0x12;  // VK_MENU
constexpr std::uint32_t kAltKeyParam = 0x203E0001;

bool Contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

platform::WindowHandle HandleOf(const ElementRef& element) {
    return element->CurrentNativeWindowHandle().value_or(0);
}

}  // namespace

ZoomDetector::ZoomDetector(DetectorContext& context)
    : MeetingDetectorBase(context, MeetingAppZoom, Watcher::WindowOpen) {
    Join();
}

ZoomDetector::~ZoomDetector() {
    // Set first: leaving the registry waits for a search loop the window watch runs,
    // which then ends after its current pause instead of trying on for 30 seconds.
    closing_ = true;
    Leave();
    searchLoops_.Close();
    platform::TimerId timer = 0;
    {
        std::lock_guard watch(watchMutex_);
        timer = std::exchange(timer_, 0);
    }
    if (timer != 0) {
        // Waits for the pass if it is running; it schedules no further one.
        context.Platform().scheduler->Cancel(timer);
    }
}

bool ZoomDetector::IsRunning() {
    return DetectorContext::Default().ZoomIsRunning();
}

void ZoomDetector::Start() {
    bool idle = false;
    if (started.compare_exchange_strong(idle, true)) {
        FindMeeting();
    }
}

void ZoomDetector::Stop() {
    std::lock_guard watch(watchMutex_);
    StopWatching();
    // Not watched means not running: no later button change or key press is charged to
    // Zoom. The monitor's next pass reports the end.
    context.zoomRunning = false;
    started = false;
}

void ZoomDetector::OnProcessStarted() {
    platform::DeliveryScope scope(searchLoops_);
    if (!scope) {
        return;
    }
    auto& processes = *context.Platform().processes;
    for (int attempt = 0; attempt < kSearchAttempts && !closing_; ++attempt) {
        if (found || !IsProcessRunning(processes, context.Identities().zoom)) {
            return;
        }
        FindMeeting();
        context.Platform().sleeper->SleepFor(kSearchPause);
    }
}

void ZoomDetector::OnProcessStopped() {
    std::lock_guard watch(watchMutex_);
    if (auto cache = CachedElements(); cache && cache->automation) {
        try {
            cache->automation->RemoveAllEventHandlers();
        } catch (const AutomationError&) {
        }
    }
    if (found) {
        StopWatching();
    }
}

void ZoomDetector::OnVideoStatusChanged(int videoStatus) {
    MeetingDetectorBase::OnVideoStatusChanged(videoStatus);
    if (videoStatus == 1) {
        platform::DebugOutput("on");
    } else if (videoStatus == 0) {
        platform::DebugOutput("off");
    }
}

void ZoomDetector::FindMeeting() {
    const auto& identities = context.Identities();
    if (!started || found || !IsProcessRunning(*context.Platform().processes, identities.zoom)) {
        return;
    }
    // The search fills locals: a search that loses the claim leaves the winner's cache
    // and automation object alone.
    UiaElementCache cache;
    try {
        cache.automation = context.Platform().automation->CreateAutomation();
        cache.root = cache.automation->GetRootElement();
        cache.window = UiaFindChildWindow(cache, cache.root, identities.zoomMeetingWindow);
        if (!cache.window) {
            return;
        }
        const auto panel =
            UiaFindByName(cache, cache.window, platform::TreeScopeChildren, "ContentLeftPanel");
        if (!panel) {
            return;
        }
        cache.audio = UiaFindDescendantByName(cache, panel, "Alt+A");
        if (!cache.audio) {
            // Zoom hides its meeting controls until Alt is pressed in its window.
            auto& input = *context.Platform().input;
            const auto window = HandleOf(cache.window);
            input.PostKeyMessage(window, platform::KeyMessage::SysKeyDown, kAltKey, kAltKeyParam);
            input.PostKeyMessage(window, platform::KeyMessage::SysKeyUp, kAltKey, kAltKeyParam);
            cache.audio = UiaFindDescendantByName(cache, panel, "Alt+A");
        }
        cache.video = UiaFindDescendantByName(cache, panel, "Alt+V");
        if (!cache.audio || !cache.video) {
            return;
        }
    } catch (const AutomationError&) {
        return;
    }
    if (const auto generation = Claim(cache)) {
        MonitorMeeting(generation);
    }
}

std::uint64_t ZoomDetector::Claim(const UiaElementCache& cache) {
    std::uint64_t generation = 0;
    platform::TimerId stale = 0;
    {
        std::lock_guard watch(watchMutex_);
        bool unclaimed = false;
        if (closing_ || !started || !found.compare_exchange_strong(unclaimed, true)) {
            return 0;
        }
        // A meeting stopped less than a pass ago still owes its end report.
        EndMonitor();
        stale = std::exchange(timer_, 0);
        generation = ++generation_;
        try {
            std::lock_guard lock(mutex);
            elements = cache;
            context.zoomWindow = HandleOf(cache.window);
            for (const auto& button : {cache.audio, cache.video}) {
                cache.automation->AddPropertyChangedEventHandler(button, platform::TreeScopeSubtree,
                                                                 statusEventHandler,
                                                                 {platform::kNamePropertyId});
            }
            context.zoomRunning = true;
        } catch (const AutomationError&) {
            // Not watched means not found.
            context.zoomRunning = false;
            StopWatching();
            generation = 0;
        }
    }
    if (stale != 0) {
        context.Platform().scheduler->Cancel(stale);
    }
    return generation;
}

void ZoomDetector::StopWatching() {
    context.zoomWindow = 0;
    if (auto cache = CachedElements(); cache && cache->automation) {
        try {
            cache->automation->RemoveAllEventHandlers();
        } catch (const AutomationError&) {
        }
    }
    bool watching = true;
    if (found.compare_exchange_strong(watching, false)) {
        std::optional<UiaElementCache> dropped;
        {
            std::lock_guard lock(mutex);
            dropped.swap(elements);
        }
        // dropped releases its references outside the lock
    }
}

void ZoomDetector::MonitorMeeting(std::uint64_t generation) {
    std::lock_guard watch(watchMutex_);
    if (closing_ || generation != generation_) {
        return;
    }
    if (!found) {
        platform::DebugOutput("zoom die");
        return;
    }
    Notify([](MeetingStatusChanged& o) { o.OnMeetingStarted(MeetingAppZoom); });
    startReported_ = true;
    try {
        if (const auto cache = CachedElements()) {
            const auto audio = cache->audio->CurrentName().value_or("");
            const int muted = Contains(audio, "currently muted") ? 0 : 1;
            Notify([&](MeetingStatusChanged& o) { o.OnAudioChanged(muted); });

            const auto video = cache->video->CurrentName().value_or("");
            const int on = Contains(video, "stop") ? 1 : 0;
            Notify([&](MeetingStatusChanged& o) { o.OnVideoChanged(on); });

            int hand = 0;
            if (cache->window) {
                if (const auto self = UiaFindDescendantByName(*cache, cache->window, "me)")) {
                    auto name = self->CurrentName().value_or("");
                    if (name.empty()) {
                        name = "unknown name";
                    }
                    hand = Contains(name, "Hand raised") ? 1 : 0;
                }
            }
            Notify([&](MeetingStatusChanged& o) { o.OnHandChanged(hand); });
        }
    } catch (const AutomationError&) {
        EndMeeting();
        return;
    }
    Poll(generation);
}

void ZoomDetector::MonitorPass(std::uint64_t generation) {
    std::lock_guard watch(watchMutex_);
    if (closing_ || generation != generation_) {
        return;
    }
    Poll(generation);
}

void ZoomDetector::Poll(std::uint64_t generation) {
    if (!found || !CachedElements()) {
        EndMonitor();  // stopped: the end goes out now
        return;
    }
    try {
        if (!RefindMeetingWindow() && !RefindMeetingWindow()) {
            EndMeeting();  // every Zoom window is gone, or Zoom is
            return;
        }
        CheckReactionsAndLeave();
    } catch (const AutomationError&) {
        EndMeeting();
        return;
    }
    timer_ = context.Platform().scheduler->RunAfter(
        kPollInterval, [this, generation] { MonitorPass(generation); });
    if (timer_ == 0) {
        EndMeeting();  // no more passes: nothing would notice the meeting's end
    }
}

void ZoomDetector::EndMonitor() {
    if (startReported_) {
        startReported_ = false;
        Notify([](MeetingStatusChanged& o) { o.OnMeetingEnded(MeetingAppZoom); });
    }
}

void ZoomDetector::EndMeeting() {
    context.zoomRunning = false;
    context.zoomWindow = 0;
    StopWatching();
    EndMonitor();
}

bool ZoomDetector::RefindMeetingWindow() {
    const auto& identities = context.Identities();
    if (!IsProcessRunning(*context.Platform().processes, identities.zoom)) {
        context.zoomRunning = false;
        return false;
    }
    const auto cache = CachedElements();
    if (!cache) {
        return false;
    }
    if (const auto toolbar = UiaFindChildWindow(*cache, cache->root, identities.zoomShareToolbar)) {
        OnShareToolbarOpened();
        context.zoomWindow = HandleOf(toolbar);
        context.zoomRunning = true;
        return true;
    }
    OnShareToolbarClosed();
    for (const auto* form : {&identities.zoomMeetingWindow, &identities.zoomFloatVideoWindow,
                             &identities.zoomActiveSpeakerWindow}) {
        if (const auto window = UiaFindChildWindow(*cache, cache->root, *form)) {
            context.zoomWindow = HandleOf(window);
            context.zoomRunning = true;
            return true;
        }
    }
    context.zoomRunning = false;
    return false;
}

void ZoomDetector::CheckReactionsAndLeave() {
    const auto cache = CachedElements();
    if (!found || !cache) {
        return;
    }
    try {
        const int hand =
            UiaFindInNamedChild(*cache, cache->root, "Reactions", "Lower Hand") ? 1 : 0;
        Notify([&](MeetingStatusChanged& o) { o.OnHandChanged(hand); });
        const int leave =
            UiaFindChildWindow(*cache, cache->root, context.Identities().zoomLeaveWindow) ? 1 : 0;
        Notify([&](MeetingStatusChanged& o) { o.OnLeaveChanged(leave); });
    } catch (const AutomationError&) {
        // This pass reports nothing more; the next one tries again.
    }
}

std::optional<UiaElementCache> ZoomDetector::CachedElements() {
    std::lock_guard lock(mutex);
    return elements;
}

}  // namespace mossfeather
