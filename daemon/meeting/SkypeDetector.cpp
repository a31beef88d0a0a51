#include "daemon/meeting/SkypeDetector.h"

#include <array>

#include "daemon/meeting/UiaHelpers.h"
#include "platform/Debug.h"

namespace mossfeather {

namespace {

using namespace std::chrono_literals;
using platform::DebugOutput;
using platform::ElementRef;
using platform::TreeScopeChildren;

constexpr std::uint16_t kLeftWindowsKey = 0x5B;
constexpr std::uint16_t kUpKey = 0x26;
constexpr std::uint16_t kDownKey = 0x28;

constexpr platform::Duration kNudgePause = 100ms;

}  // namespace

// --- PassChain ---

std::uint64_t SkypeDetector::PassChain::Begin() {
    std::lock_guard lock(mutex_);
    return ++generation_;
}

std::vector<platform::TimerId> SkypeDetector::PassChain::End() {
    std::lock_guard lock(mutex_);
    ++generation_;
    std::vector<platform::TimerId> timers;
    for (const auto& [key, timer] : pending_) {
        timers.push_back(timer);
    }
    return timers;
}

bool SkypeDetector::PassChain::Current(std::uint64_t generation) {
    std::lock_guard lock(mutex_);
    return !closed_ && generation == generation_;
}

void SkypeDetector::PassChain::After(std::uint64_t generation, platform::Duration delay,
                                     std::function<void()> pass) {
    std::lock_guard lock(mutex_);
    if (closed_ || generation != generation_) {
        return;
    }
    const std::uint64_t key = nextKey_++;
    // The timer leaves pending_ only when its pass has returned, so Close waits for it.
    const platform::TimerId timer =
        scheduler_.RunAfter(delay, [this, key, generation, pass = std::move(pass)] {
            if (Current(generation)) {
                pass();
            }
            std::lock_guard done(mutex_);
            pending_.erase(key);
        });
    if (timer != 0) {
        pending_.emplace(key, timer);
    }
}

void SkypeDetector::PassChain::Cancel(const std::vector<platform::TimerId>& timers) {
    for (const auto timer : timers) {
        scheduler_.Cancel(timer);
    }
}

void SkypeDetector::PassChain::Close() {
    std::vector<platform::TimerId> timers;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        ++generation_;
        for (const auto& [key, timer] : pending_) {
            timers.push_back(timer);
        }
    }
    Cancel(timers);
}

// --- SkypeDetector ---

SkypeDetector::SkypeDetector(DetectorContext& context)
    : MeetingDetectorBase(context, MeetingAppSkype, Watcher::WindowOpen),
      chain_(*context.Platform().scheduler) {
    Join();
}

SkypeDetector::~SkypeDetector() {
    closing_ = true;
    chain_.Close();
    Leave();
    {
        std::unique_lock lock(loopsMutex_);
        loopsDone_.wait(lock, [&] { return loops_ == 0; });
    }
    DropCache();
}

bool SkypeDetector::IsFound() {
    return context.skypeRunning.load();
}

bool SkypeDetector::IsRunning(DetectorContext& context) {
    return context.SkypeIsRunning();
}

void SkypeDetector::Start() {
    bool expected = false;
    started.compare_exchange_strong(expected, true);
}

void SkypeDetector::Stop() {
    {
        // A search that claims the call after this sees started false and lets it go.
        std::lock_guard watch(watchMutex_);
        started = false;
    }
    StopWatching();
}

void SkypeDetector::OnProcessStopped() {
    if (found) {
        StopWatching();
    }
}

void SkypeDetector::StopWatching() {
    std::vector<platform::TimerId> timers;
    {
        std::lock_guard watch(watchMutex_);
        {
            // Waits for a monitor step in progress; later steps see their generation over.
            std::lock_guard pass(passMutex_);
            timers = chain_.End();
        }
        context.skypeRunning = false;
        context.skypeWindow = 0;
        // Removing the handlers first waits for a button change being reported, so
        // nothing reaches the observers after the end.
        Release();
        ReportEnded();
    }
    // Outside the locks: a pass that waited for them may still be running.
    chain_.Cancel(timers);
}

void SkypeDetector::Release() {
    bool expected = true;
    if (found.compare_exchange_strong(expected, false)) {
        DropCache();
    }
}

void SkypeDetector::DropCache() {
    std::optional<UiaElementCache> dropped;
    {
        std::lock_guard lock(mutex);
        dropped.swap(elements);
    }
    // Outside mutex: removal waits for property events in progress, which report under it.
    if (dropped && dropped->automation) {
        dropped->automation->RemoveAllEventHandlers();
    }
}

std::optional<UiaElementCache> SkypeDetector::Cached() {
    std::lock_guard lock(mutex);
    return elements;
}

void SkypeDetector::ReportEnded() {
    Notify([](MeetingStatusChanged& o) { o.OnMeetingEnded(MeetingAppSkype); });
}

// --- Search ---

bool SkypeDetector::BeginLoop() {
    std::lock_guard lock(loopsMutex_);
    if (closing_) {
        return false;
    }
    ++loops_;
    return true;
}

void SkypeDetector::EndLoop() {
    std::lock_guard lock(loopsMutex_);
    --loops_;
    loopsDone_.notify_all();
}

void SkypeDetector::OnProcessStarted() {
    if (!BeginLoop()) {
        return;
    }
    DebugOutput("trying to find Skype");
    while (!closing_ && SearchOnce()) {
        context.Platform().sleeper->SleepFor(kSearchInterval);
    }
    EndLoop();
}

bool SkypeDetector::SearchOnce() {
    if (found || !IsProcessRunning(*context.Platform().processes, context.Identities().skype)) {
        return false;
    }
    FindMeeting();
    return true;
}

void SkypeDetector::SearchPass(std::uint64_t generation) {
    // An attempt may pause to nudge the window: it runs where search loops run, off the
    // scheduler, and the destructor waits for it as for a loop.
    if (!BeginLoop()) {
        return;
    }
    const bool posted = context.RunSearch([this, generation] {
        if (chain_.Current(generation) && SearchOnce()) {
            chain_.After(generation, kSearchInterval,
                         [this, generation] { SearchPass(generation); });
        }
        EndLoop();
    });
    if (!posted) {
        EndLoop();
    }
}

void SkypeDetector::Nudge(platform::WindowHandle window, bool pauseBetween) {
    auto& windows = *context.Platform().windows;
    auto& input = *context.Platform().input;
    // Searches run in the background: they never take the focus from the window the user
    // works in, and keys sent to another window would act on that window instead. So the
    // window is nudged only while it is in front already.
    auto send = [&](std::uint16_t arrow) {
        if (windows.GetForegroundWindow() != window) {
            DebugOutput("Skype window is not in front");
            return false;
        }
        const std::array<platform::KeyStroke, 4> strokes{{
            {.virtualKey = kLeftWindowsKey},
            {.virtualKey = arrow},
            {.virtualKey = arrow, .keyUp = true},
            {.virtualKey = kLeftWindowsKey, .keyUp = true},
        }};
        if (input.Send(strokes) != strokes.size()) {
            DebugOutput("SendInput failed");
        }
        return true;
    };
    if (!send(kUpKey)) {
        return;
    }
    if (pauseBetween) {
        input.Pause(kNudgePause);
    }
    send(kDownKey);
}

void SkypeDetector::FindMeeting() {
    if (!started || found) {
        return;
    }
    DebugOutput("\n\nfindSkype started\n\n");
    // Everything goes into locals: a search that loses the claim leaves no trace.
    UiaElementCache local;
    try {
        local.automation = context.Platform().automation->CreateAutomation();
        local.root = local.automation->GetRootElement();
        ElementRef win = UiaFindByName(local, local.root, TreeScopeChildren, "Skype");
        if (!win) {
            return;
        }
        if (UiaFindDescendantByName(local, win, "Find")) {
            DebugOutput("find");
            return;
        }
        if (UiaFindDescendantByName(local, win, "Share profile")) {
            DebugOutput("shareprofile");
            return;
        }
        UiaChildCount(local, win);
        const auto handle = win->CurrentNativeWindowHandle();
        if (!handle) {
            return;
        }
        Nudge(*handle, true);

        local.audio = UiaFindDescendantByName(local, win, "ute");
        if (!local.audio) {
            DebugOutput("no audio");
            context.skypeRunning = false;
            return;
        }
        local.video = UiaFindDescendantByName(local, win, "Turn video");
        if (!local.video) {
            DebugOutput("no video");
            context.skypeRunning = false;
            return;
        }
        local.hand = UiaFindDescendantByName(local, win, "your hand");
        if (!local.hand) {
            DebugOutput("no raise");
        }
        local.share = UiaFindDescendantByName(local, win, "Share screen");
        if (!local.share) {
            DebugOutput("no share");
        }
        local.window = std::move(win);
    } catch (const platform::AutomationError&) {
        return;
    }
    if (callFoundHook_) {
        callFoundHook_();
    }
    Watch(std::move(local));
}

void SkypeDetector::Watch(UiaElementCache cache) {
    std::uint64_t generation = 0;
    {
        // The claim is taken under the same lock as Stop's release, so a Stop cannot
        // release a claim whose search has yet to register its handlers.
        std::lock_guard watch(watchMutex_);
        bool unclaimed = false;
        if (!started || closing_ || !found.compare_exchange_strong(unclaimed, true)) {
            return;  // stopped while this search ran, or another search has the call
        }
        {
            std::lock_guard lock(mutex);
            elements = cache;
        }
        DebugOutput("registering handlers");
        if (!WatchButton(cache, cache.audio) || !WatchButton(cache, cache.video)) {
            // Nothing reported yet: let the call go so the next search can take it up.
            context.skypeRunning = false;
            Release();
            return;
        }
        if (cache.share && !WatchButton(cache, cache.share)) {
            DebugOutput("failed share register");
        }
        if (cache.hand && !WatchButton(cache, cache.hand)) {
            DebugOutput("failed raise register");
        }
        context.skypeRunning = true;
        generation = chain_.Begin();
    }
    RunPass(generation, &SkypeDetector::MonitorMeeting);
}

bool SkypeDetector::WatchButton(const UiaElementCache& cache, const ElementRef& button,
                                bool removeFirst) {
    if (!button) {
        return false;
    }
    try {
        if (removeFirst) {
            cache.automation->RemovePropertyChangedEventHandler(button, statusEventHandler);
        }
        cache.automation->AddPropertyChangedEventHandler(
            button, platform::TreeScopeSubtree, statusEventHandler, {platform::kNamePropertyId});
        return true;
    } catch (const platform::AutomationError&) {
        return false;
    }
}

}  // namespace mossfeather
