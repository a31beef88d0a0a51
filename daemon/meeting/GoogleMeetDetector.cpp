#include "daemon/meeting/GoogleMeetDetector.h"

#include <chrono>
#include <utility>

#include "daemon/meeting/UiaHelpers.h"
#include "platform/Debug.h"

namespace mossfeather {

namespace {

using namespace std::chrono_literals;
using platform::ElementRef;

constexpr const char* kMeetTitle = "Meet - ";
constexpr int kSearchAttempts = 10;

// The top-level window that holds element: the last ancestor below the root in the
// control view. Null when the walk reaches an element without a parent before the
// root; throws when an element on the way is gone.
ElementRef TopLevelWindowOf(platform::Automation& automation, const ElementRef& root,
                            const ElementRef& element) {
    ElementRef current = element;
    for (;;) {
        ElementRef parent = automation.GetControlViewParent(current);
        if (!parent) {
            return nullptr;
        }
        if (automation.CompareElements(parent, root)) {
            return current;
        }
        current = std::move(parent);
    }
}

// Whether window answers a search: false only when its application does not answer in
// time (hung or stopped); a window that is gone, or a connection that is, answers with
// an error of another kind.
bool Answers(platform::Automation& automation, const ElementRef& window) {
    if (!window) {
        return true;
    }
    try {
        window->FindFirst(platform::TreeScopeDescendants,
                          automation.CreatePropertyCondition(platform::kControlTypePropertyId,
                                                             platform::kTabItemControlType));
    } catch (const platform::AutomationError& error) {
        return error.Code() != platform::kErrorTimeout;
    }
    return true;
}

}  // namespace

GoogleMeetDetector::GoogleMeetDetector(DetectorContext& context)
    : MeetingDetectorBase(context, MeetingAppGoogleMeet, Watcher::Process) {
    Join();
}

GoogleMeetDetector::~GoogleMeetDetector() {
    closing_ = true;
    if (started.exchange(false)) {
        context.DemandProcessWatch(false);
    }
    // Waits for a search loop or process callback in progress; the loop sees closing_.
    Leave();
    platform::TimerId timer = 0;
    {
        std::lock_guard watch(watchMutex_);
        ++generation_;  // a pass already running finds itself outdated and stops
        timer = std::exchange(timer_, 0);
    }
    if (timer != 0) {
        context.Platform().scheduler->Cancel(timer);
    }
}

void GoogleMeetDetector::Start() {
    bool expected = false;
    if (started.compare_exchange_strong(expected, true)) {
        context.DemandProcessWatch(true);
        FindMeeting();
    }
}

void GoogleMeetDetector::Stop() {
    bool wasStarted = false;
    {
        std::lock_guard watch(watchMutex_);
        StopWatching();
        wasStarted = started.exchange(false);
    }
    // Outside watchMutex_: stopping the watch waits for a poll that may be calling
    // OnProcessStopped, which takes it.
    if (wasStarted) {
        context.DemandProcessWatch(false);
    }
}

void GoogleMeetDetector::OnProcessStarted() {
    auto& sleeper = *context.Platform().sleeper;
    sleeper.SleepFor(200ms);
    for (int attempt = 0; attempt < kSearchAttempts && !closing_; ++attempt) {
        platform::DebugPrintf("finding meet try %d", attempt);
        if (found) {
            break;
        }
        FindMeeting();
        sleeper.SleepFor(1s);
    }
}

void GoogleMeetDetector::OnProcessStopped() {
    std::uint64_t generation = 0;
    {
        std::lock_guard watch(watchMutex_);
        generation = generation_;
    }
    if (!found || IsMeetingWindowPresent()) {
        return;
    }
    std::lock_guard watch(watchMutex_);
    if (generation == generation_) {  // still the meeting that was checked
        StopWatching();
    }
}

void GoogleMeetDetector::FindMeeting() {
    if (!started || found) {
        return;
    }
    // Search into locals: a search that loses the claim leaves the winner's cache alone.
    UiaElementCache search;
    ElementRef window;
    try {
        search.automation = context.Platform().automation->CreateAutomation();
        search.root = search.automation->GetRootElement();
        window = UiaFindChildByNamePrefix(search, search.root, kMeetTitle);
    } catch (const platform::AutomationError&) {
        return;
    }
    if (!window) {
        return;
    }
    const platform::WindowHandle handle = window->CurrentNativeWindowHandle().value_or(0);

    std::unique_lock watch(watchMutex_);
    bool expected = false;
    if (!started || !found.compare_exchange_strong(expected, true)) {
        return;
    }
    {
        std::lock_guard lock(mutex);
        search.window = std::move(window);
        elements = std::move(search);
    }
    const std::uint64_t generation = ++generation_;
    const platform::TimerId previous = std::exchange(timer_, 0);
    if (std::exchange(endOwed_, false)) {
        // A meeting stopped since the last pass: its end comes before the new start.
        platform::DebugOutput("meet ending");
        ReportEnded();
    }
    endOwed_ = true;
    bool reported = true;
    try {
        Notify([](MeetingStatusChanged& o) { o.OnMeetingStarted(MeetingAppGoogleMeet); });
        Notify([](MeetingStatusChanged& o) {
            o.OnHandChanged(static_cast<int32_t>(HandStatus::Undetermined));
        });
        Notify([](MeetingStatusChanged& o) {
            o.OnAudioChanged(static_cast<int32_t>(AudioStatus::Undetermined));
        });
        Notify([](MeetingStatusChanged& o) {
            o.OnVideoChanged(static_cast<int32_t>(VideoStatus::Undetermined));
        });
        Notify([](MeetingStatusChanged& o) {
            o.OnShareChanged(static_cast<int32_t>(ShareStatus::Undetermined));
        });
        Notify([](MeetingStatusChanged& o) {
            o.OnLeaveChanged(static_cast<int32_t>(LeaveStatus::NoLeaveWindow));
        });
    } catch (...) {
        // Found without a monitor would stay found for good: roll back instead.
        EndMeetingLocked();
        reported = false;
    }
    if (reported) {
        context.meetWindow = handle;
    }
    watch.unlock();
    if (previous != 0) {
        context.Platform().scheduler->Cancel(previous);
    }
    if (reported) {
        MonitorMeeting(generation);
    }
}

bool GoogleMeetDetector::IsMeetingWindowPresent() {
    UiaElementCache cache;
    {
        std::lock_guard lock(mutex);
        if (elements) {
            cache = *elements;
        }
    }
    if (!cache.automation) {
        context.meetRunning = false;
        return false;
    }
    if (unanswered_ && BrowserHoldsMeeting(cache)) {
        return true;  // still no answer: the meeting stays as it was
    }
    unanswered_ = false;
    auto present = SearchMeeting(cache);
    if (!present && Reconnect(cache)) {
        // The search failed for another reason than a browser slow to answer (a closed
        // connection, an accessibility bus that restarted): once more on a new one.
        present = SearchMeeting(cache);
    }
    if (present.value_or(false)) {
        return true;
    }
    // A browser that does not answer leaves its windows out of the search: its meeting
    // is kept as it was until the browser answers again or ends.
    if (BrowserHoldsMeeting(cache)) {
        unanswered_ = true;
        return true;
    }
    context.meetTab.Set(nullptr);
    context.meetWindow = 0;
    context.meetRunning = false;
    return false;
}

std::optional<bool> GoogleMeetDetector::SearchMeeting(const UiaElementCache& cache) {
    try {
        if (auto window =
                UiaFindByName(cache, cache.root, platform::TreeScopeChildren, kMeetTitle)) {
            context.meetRunning = true;
            context.meetWindow = window->CurrentNativeWindowHandle().value_or(0);
            KeepWindow(cache, std::move(window));
            return true;
        }
        const auto tabItems = cache.automation->CreatePropertyCondition(
            platform::kControlTypePropertyId, platform::kTabItemControlType);
        for (const auto& tab : cache.root->FindAll(platform::TreeScopeDescendants, tabItems)) {
            const auto name = tab->CurrentName();
            if (!name || name->find(kMeetTitle) == std::string::npos) {
                continue;
            }
            platform::DebugOutput(*name);
            ElementRef top;
            try {
                top = TopLevelWindowOf(*cache.automation, cache.root, tab);
            } catch (const platform::AutomationError&) {
                continue;  // the tab closed meanwhile
            }
            context.meetWindow = top ? top->CurrentNativeWindowHandle().value_or(0) : 0;
            context.meetTab.Set(tab);
            context.meetRunning = true;
            KeepWindow(cache, std::move(top));
            return true;
        }
    } catch (const platform::AutomationError& error) {
        if (error.Code() != platform::kErrorTimeout) {
            return std::nullopt;
        }
        // An application that does not answer: no meeting seen.
    }
    return false;
}

bool GoogleMeetDetector::Reconnect(UiaElementCache& cache) {
    UiaElementCache fresh = cache;
    try {
        fresh.automation = context.Platform().automation->CreateAutomation();
        fresh.root = fresh.automation->GetRootElement();
    } catch (const platform::AutomationError&) {
        return false;  // no accessibility bus: the meeting cannot be seen
    }
    if (!fresh.root) {
        return false;
    }
    std::lock_guard lock(mutex);
    if (!elements || elements->automation != cache.automation) {
        return false;  // the meeting was ended or taken up again meanwhile
    }
    elements->automation = fresh.automation;
    elements->root = fresh.root;
    cache = std::move(fresh);
    return true;
}

void GoogleMeetDetector::KeepWindow(const UiaElementCache& cache, ElementRef window) {
    // The window that holds the meeting now is the one whose answers tell a hung browser.
    if (!window) {
        return;
    }
    std::lock_guard lock(mutex);
    if (elements && elements->automation == cache.automation) {
        elements->window = std::move(window);
    }
}

bool GoogleMeetDetector::BrowserHoldsMeeting(const UiaElementCache& cache) {
    return !Answers(*cache.automation, cache.window) &&
           IsProcessRunning(*context.Platform().processes, context.Identities().browsers);
}

void GoogleMeetDetector::StopWatching() {
    context.meetWindow = 0;
    std::shared_ptr<platform::Automation> automation;
    {
        std::lock_guard lock(mutex);
        if (elements) {
            automation = elements->automation;
        }
    }
    if (automation) {
        automation->RemoveAllEventHandlers();
    }
    bool expected = true;
    if (found.compare_exchange_strong(expected, false)) {
        UiaElementCache released;
        {
            std::lock_guard lock(mutex);
            if (elements) {
                released = std::move(*elements);
            }
            elements.reset();
        }
        // released drops its references outside the lock
    }
}

void GoogleMeetDetector::EndMeetingLocked() {
    platform::DebugOutput("meet ending");
    StopWatching();
    if (std::exchange(endOwed_, false)) {
        ReportEnded();
    }
}

void GoogleMeetDetector::ReportEnded() {
    try {
        Notify([](MeetingStatusChanged& o) { o.OnMeetingEnded(MeetingAppGoogleMeet); });
    } catch (...) {
        // An observer's failure must not keep the detector from ending the meeting.
    }
}

void GoogleMeetDetector::MonitorMeeting(std::uint64_t generation) {
    const bool present = found && IsMeetingWindowPresent();
    std::lock_guard watch(watchMutex_);
    if (generation != generation_) {
        return;  // a newer meeting, or the detector's end, took over
    }
    timer_ = 0;
    if (present && found) {
        context.meetRunning = true;
        timer_ = context.Platform().scheduler->RunAfter(
            1s, [this, generation] { MonitorMeeting(generation); });
        if (timer_ != 0) {
            return;
        }
    }
    context.meetRunning = false;
    EndMeetingLocked();
}

}  // namespace mossfeather
