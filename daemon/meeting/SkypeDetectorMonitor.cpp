// The Skype detector's monitor: the passes that follow a found call until it ends.
#include "daemon/meeting/SkypeDetector.h"

#include "daemon/meeting/UiaHelpers.h"
#include "platform/Debug.h"

namespace mossfeather {

namespace {

using namespace std::chrono_literals;
using platform::DebugOutput;
using platform::ElementRef;
using platform::TreeScopeChildren;

constexpr platform::Duration kMonitorWait = 1s;
constexpr platform::Duration kShortWait = 300ms;

bool Contains(const std::optional<std::string>& text, std::string_view part) {
    return text && text->find(part) != std::string::npos;
}

ElementRef SkypeWindowOf(const UiaElementCache& cache) {
    return UiaFindByName(cache, cache.root, TreeScopeChildren, "Skype");
}

}  // namespace

// --- Monitor ---

void SkypeDetector::RunPass(std::uint64_t generation, void (SkypeDetector::*step)(std::uint64_t)) {
    std::lock_guard pass(passMutex_);
    if (!chain_.Current(generation)) {
        return;
    }
    try {
        (this->*step)(generation);
    } catch (const platform::AutomationError&) {
        // The call can no longer be watched: end it rather than stay found unwatched.
        context.skypeRunning = false;
        context.skypeWindow = 0;
        AfterLoop(generation);
    }
}

void SkypeDetector::Then(std::uint64_t generation, platform::Duration delay,
                         void (SkypeDetector::*step)(std::uint64_t)) {
    chain_.After(generation, delay, [this, generation, step] { RunPass(generation, step); });
}

void SkypeDetector::MonitorMeeting(std::uint64_t generation) {
    DebugOutput("running detection loop");
    if (!found) {
        return;
    }
    Notify([](MeetingStatusChanged& o) { o.OnMeetingStarted(MeetingAppSkype); });
    const auto cache = Cached();
    if (cache && cache->audio) {
        if (const auto name = cache->audio->CurrentName()) {
            const int audio = Contains(name, "Unmute") ? 0 : 1;
            Notify([&](MeetingStatusChanged& o) { o.OnAudioChanged(audio); });
        }
    }
    DebugOutput("audio init");
    if (cache && cache->video) {
        if (const auto name = cache->video->CurrentName()) {
            const int video = Contains(name, "Turn video off") ? 1 : 0;
            Notify([&](MeetingStatusChanged& o) { o.OnVideoChanged(video); });
        }
    }
    DebugOutput("video init");
    LoopPass(generation);
}

void SkypeDetector::LoopPass(std::uint64_t generation) {
    std::optional<UiaElementCache> cache;
    if (found) {
        DebugOutput("skype searching");
        cache = Cached();
    }
    if (!cache) {
        AfterLoop(generation);
        return;
    }
    if (!RefindMeeting(*cache)) {
        Then(generation, kShortWait, &SkypeDetector::RefreshPass);
        return;
    }
    if (!context.skypeRunning) {
        AfterLoop(generation);
        return;
    }
    Then(generation, kMonitorWait, &SkypeDetector::CallWindowPass);
}

void SkypeDetector::RefreshPass(std::uint64_t generation) {
    const auto cache = Cached();
    if (cache && RefreshVideoButton(*cache)) {
        context.skypeRunning = true;
        Then(generation, kMonitorWait, &SkypeDetector::CallWindowPass);
        return;
    }
    // The call is over.
    context.skypeRunning = false;
    if (cache && cache->automation) {
        cache->automation->RemoveAllEventHandlers();
    }
    ReportEnded();
    AfterLoop(generation);
}

void SkypeDetector::CallWindowPass(std::uint64_t generation) {
    if (const auto cache = Cached()) {
        FindCallWindow(*cache);
    }
    Then(generation, kShortWait, &SkypeDetector::LoopPass);
}

void SkypeDetector::AfterLoop(std::uint64_t generation) {
    // Let go of the call and search on, so the next call is found.
    Release();
    ReportEnded();
    DebugOutput("trying to find Skype");
    chain_.After(generation, platform::Duration::zero(),
                 [this, generation] { SearchPass(generation); });
}

bool SkypeDetector::RefindMeeting(const UiaElementCache& cache) {
    auto& running = context.skypeRunning;
    running = true;
    const ElementRef s1 = SkypeWindowOf(cache);
    if (!s1) {
        DebugOutput("no s1");
        context.skypeWindow = 0;
        running = false;
        return false;
    }
    const auto handle = s1->CurrentNativeWindowHandle();
    if (!handle) {
        DebugOutput("failed s1 hwnd");
        running = false;
        return false;
    }
    const ElementRef s21 = UiaFindByName(cache, s1, TreeScopeChildren, "Skype");
    if (!s21) {
        const ElementRef video = UiaFindDescendantByName(cache, s1, "Turn video");
        if (!video) {
            DebugOutput("no s21");
            context.skypeVideoButton.Set(nullptr);
            context.skypeConversationButton.Set(nullptr);
            context.skypeWindow = 0;
            running = false;
        } else {
            DebugOutput("s21");
            context.skypeVideoButton.Set(video);
            context.skypeWindow = *handle;
            running = true;
        }
        return running;
    }
    const ElementRef video = UiaFindDescendantByName(cache, s21, "Turn video");
    if (!video) {
        DebugOutput("no s4");
        context.skypeWindow = 0;
        running = false;
        return false;
    }
    context.skypeVideoButton.Set(video);
    if (auto conversation = UiaFindDescendantByName(cache, s21, "Open Conversation")) {
        context.skypeConversationButton.Set(std::move(conversation));
    }
    if (auto recording = UiaFindDescendantByName(cache, s21, "recording")) {
        context.skypeRecordingButton.Set(std::move(recording));
    }
    context.skypeWindow = *handle;
    running = true;
    return true;
}

bool SkypeDetector::RefreshVideoButton(const UiaElementCache& cache) {
    const ElementRef s = SkypeWindowOf(cache);
    if (!s) {
        return false;
    }
    if (UiaFindDescendantByName(cache, s, "Manage group settings") ||
        UiaFindDescendantByName(cache, s, "Share profile")) {
        return false;
    }
    if (!UiaFindDescendantByName(cache, s, "Turn video ")) {
        DebugOutput("no video");
        const auto handle = s->CurrentNativeWindowHandle();
        if (!handle) {
            return false;
        }
        Nudge(*handle, false);
    }
    const bool present = UiaFindDescendantByName(cache, s, "Turn video ") != nullptr;
    context.skypeRunning = present;
    return present;
}

void SkypeDetector::FindCallWindow(const UiaElementCache& cache) {
    const ElementRef s = SkypeWindowOf(cache);
    if (!s) {
        return;
    }
    if (UiaFindDescendantByName(cache, cache.root, "Call layout")) {
        if (const auto handle = s->CurrentNativeWindowHandle()) {
            context.skypeWindow = *handle;
            context.skypeRunning = true;
        }
        return;
    }
    const ElementRef view = UiaFindChildWindow(cache, s, context.Identities().skypeWebView);
    if (!view || !UiaFindByName(cache, view, TreeScopeChildren, "End Call")) {
        context.skypeWindow = 0;
        context.skypeRunning = false;
        return;
    }
    const auto handle = view->CurrentNativeWindowHandle();
    if (!handle) {
        return;
    }
    context.skypeWindow = *handle;
    context.skypeRunning = true;

    const ElementRef audio = UiaFindDescendantByName(cache, view, "ute");
    if (!audio) {
        DebugOutput("no audio");
        return;
    }
    const ElementRef video = UiaFindDescendantByName(cache, view, "Turn video");
    if (!video) {
        DebugOutput("no video");
        return;
    }
    const ElementRef share = UiaFindDescendantByName(cache, view, "Share screen");
    if (!share) {
        DebugOutput("no share");
    }
    // Remove before adding, so a button carries one registration however many passes
    // find it.
    if (!WatchButton(cache, audio, true) || !WatchButton(cache, video, true)) {
        return;
    }
    if (share && !WatchButton(cache, share, true)) {
        DebugOutput("failed share register");
    }
}

}  // namespace mossfeather
