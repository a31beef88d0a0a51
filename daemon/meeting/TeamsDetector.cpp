#include "daemon/meeting/TeamsDetector.h"

#include <utility>

#include "daemon/meeting/TeamsDetectorShared.h"
#include "daemon/meeting/UiaHelpers.h"
#include "platform/Debug.h"

namespace mossfeather {

using namespace teams_detail;
using platform::ElementRef;

TeamsDetector::TeamsDetector(DetectorContext& context)
    : MeetingDetectorBase(context, MeetingAppTeams, Watcher::WindowOpen) {
    Join();
}

TeamsDetector::~TeamsDetector() {
    closing_ = true;
    Leave();
    lifetime_->Close();
    std::vector<platform::TimerId> pending;
    {
        std::lock_guard lock(timersMutex_);
        pending.swap(pendingPasses_);
    }
    if (auto* scheduler = context.Platform().scheduler) {
        for (auto id : pending) {
            scheduler->Cancel(id);
        }
    }
    std::optional<UiaElementCache> dropped;
    {
        std::lock_guard lock(mutex);
        dropped = std::exchange(elements, std::nullopt);
    }
    if (dropped && dropped->automation) {
        dropped->automation->RemoveAllEventHandlers();
    }
}

bool TeamsDetector::IsRunning() {
    return DetectorContext::Default().TeamsIsRunning();
}

bool TeamsDetector::IsRunning(DetectorContext& context) {
    return context.TeamsIsRunning();
}

void TeamsDetector::Start() {
    platform::DeliveryScope scope(*lifetime_);
    if (!scope) {
        return;
    }
    bool expected = false;
    if (started.compare_exchange_strong(expected, true)) {
        FindMeeting();
    }
}

void TeamsDetector::Stop() {
    // Cleared first, so that a search under way cannot take up a meeting after Stop.
    started = false;
    StopWatching();
}

void TeamsDetector::OnProcessStarted() {
    platform::DeliveryScope scope(*lifetime_);
    if (!scope) {
        return;
    }
    auto& sleeper = *context.Platform().sleeper;
    for (int attempt = 0; attempt < kSearchAttempts && !closing_; ++attempt) {
        if (found || !TeamsProcessRunning()) {
            return;
        }
        FindMeeting();
        sleeper.SleepFor(kSearchInterval);
    }
}

void TeamsDetector::OnProcessStopped() {
    platform::DeliveryScope scope(*lifetime_);
    if (!scope) {
        return;
    }
    std::uint64_t generation = 0;
    {
        std::lock_guard watch(watchMutex_);
        auto cache = Elements();
        if (cache && cache->automation) {
            cache->automation->RemoveAllEventHandlers();
        }
        std::lock_guard lock(mutex);
        generation = generation_;
    }
    try {
        if (found && !RefindMeeting(generation)) {
            StopWatching();
        }
    } catch (const platform::AutomationError&) {
    }
}

bool TeamsDetector::TeamsProcessRunning() {
    auto& processes = *context.Platform().processes;
    return IsProcessRunning(processes, context.Identities().teams);
}

std::optional<UiaElementCache> TeamsDetector::Elements() {
    std::lock_guard lock(mutex);
    return elements;
}

std::optional<UiaElementCache> TeamsDetector::Elements(std::uint64_t generation) {
    std::lock_guard lock(mutex);
    if (!IsCurrent(generation)) {
        return std::nullopt;
    }
    return elements;
}

bool TeamsDetector::IsCurrent(std::uint64_t generation) const {
    return found && generation_ == generation && elements.has_value();
}

bool TeamsDetector::Watch(platform::Automation& automation, const ElementRef& element,
                          int propertyId) {
    if (!element) {
        return false;
    }
    try {
        automation.AddPropertyChangedEventHandler(element, platform::TreeScopeSubtree,
                                                  statusEventHandler, {propertyId});
        return true;
    } catch (const platform::AutomationError&) {
        return false;
    }
}

void TeamsDetector::Unwatch(platform::Automation& automation, const ElementRef& element) {
    if (!element) {
        return;
    }
    try {
        automation.RemovePropertyChangedEventHandler(element, statusEventHandler);
    } catch (const platform::AutomationError&) {
        // A button that is gone has nothing left to remove.
    }
}

void TeamsDetector::FindMeeting() {
    if (!started || found || !TeamsProcessRunning()) {
        return;
    }
    // Searched into locals: a search that loses the claim below leaves the winner's
    // cache and automation object alone.
    UiaElementCache local;
    try {
        local.automation = context.Platform().automation->CreateAutomation();
        local.root = local.automation->GetRootElement();
        local.window = FindChild(local, local.root, kTeamsWindow);
        if (!local.window ||
            !UiaFindInNamedChild(local, local.root, kTeamsWindow, kMeetingControls)) {
            return;
        }
        if (!UiaFindInNamedChild(local, local.root, kTeamsWindow, "Chat")) {
            // Only the compact call window shows the meeting: take it up later, in full.
            context.teamsMinimized = true;
            return;
        }
        local.audio = UiaFindInNamedChild(local, local.root, kTeamsWindow, kMicrophone);
        local.video = UiaFindInNamedChild(local, local.root, kTeamsWindow, kCamera);
        local.hand = UiaFindInNamedChild(local, local.root, kTeamsWindow, "Raise");
        local.share = UiaFindInNamedChild(local, local.root, kTeamsWindow, "Ctrl+Shift+E");
        if (!local.audio || !local.video || !local.hand) {
            return;
        }
    } catch (const platform::AutomationError&) {
        return;
    }

    std::uint64_t generation = 0;
    {
        std::lock_guard lock(mutex);
        if (!started || found) {
            return;
        }
        found = true;
        generation = ++generation_;
        elements = local;
        unanswered_ = false;
    }

    const platform::WindowHandle window = WindowOf(local.window);
    {
        std::lock_guard watch(watchMutex_);
        {
            std::lock_guard lock(mutex);
            if (!IsCurrent(generation)) {
                return;  // stopped meanwhile
            }
        }
        context.teamsWindow = window;
        auto& automation = *local.automation;
        if (!Watch(automation, local.audio, platform::kNamePropertyId)) {
            platform::DebugOutput("failed audio register");
        }
        if (!Watch(automation, local.video, platform::kNamePropertyId)) {
            platform::DebugOutput("failed video register");
        }
        if (!Watch(automation, local.hand, platform::kLegacyIAccessibleDescriptionPropertyId)) {
            platform::DebugOutput("failed raise register");
        }
        if (!Watch(automation, local.share, platform::kNamePropertyId)) {
            platform::DebugOutput("failed share register");
        }
    }
    {
        std::lock_guard lock(mutex);
        if (!IsCurrent(generation)) {
            return;
        }
        context.teamsRunning = true;
        for (auto* observer : observers) {
            observer->OnMeetingStarted(MeetingAppTeams);
        }
    }
    StartMonitor(std::make_shared<MonitorRun>(MonitorRun{generation}));
}

void TeamsDetector::StopWatching() {
    StopWatching(std::nullopt, true);
}

void TeamsDetector::StopWatching(std::optional<std::uint64_t> generation, bool reportEnd) {
    std::optional<UiaElementCache> dropped;
    {
        std::lock_guard watch(watchMutex_);
        std::shared_ptr<platform::Automation> automation;
        {
            std::lock_guard lock(mutex);
            if (generation && !IsCurrent(*generation)) {
                return;
            }
            if (elements) {
                automation = elements->automation;
            }
        }
        context.teamsWindow = 0;
        if (automation) {
            automation->RemoveAllEventHandlers();
        }
        std::lock_guard lock(mutex);
        // Not watched means not running: no later button change or key press is charged
        // to Teams.
        context.teamsRunning = false;
        bool released = false;
        if (found) {
            found = false;
            released = true;
            dropped = std::exchange(elements, std::nullopt);
        }
        // Reported in the same hold of mutex, so no later start report can precede it.
        if (reportEnd && (!generation || released)) {
            for (auto* observer : observers) {
                observer->OnMeetingEnded(MeetingAppTeams);
            }
        }
    }
    // dropped goes here, outside the locks: releasing an automation object waits for
    // its deliveries, which take mutex.
}

}  // namespace mossfeather
