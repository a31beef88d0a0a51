#include "daemon/meeting/WindowOpenHandler.h"

#include <string>

#include "platform/Debug.h"

namespace mossfeather {

namespace {

const char* ApplicationWord(int type) {
    switch (type) {
        case 2:
        case 3:
            return "Zoom";
        case 4:
        case 5:
            return "Teams";
        case 6:
        case 7:
            return "Skype";
        case 8:
        case 9:
            return "Meet";
        default:
            return nullptr;
    }
}

// How long a wake after a content change waits for a meeting still taken for running to
// end (its monitor checks once a second), in steps.
constexpr auto kChangeSettleStep = std::chrono::seconds(1);
constexpr int kChangeSettleSteps = 5;

const RunningFlag* RunningFlagOf(const DetectorContext& context, int type) {
    switch (type) {
        case 2:
        case 3:
            return &context.zoomRunning;
        case 4:
        case 5:
            return &context.teamsRunning;
        case 6:
        case 7:
            return &context.skypeRunning;
        case 8:
        case 9:
            return &context.meetRunning;
        default:
            return nullptr;
    }
}

bool MeetingRunning(const DetectorContext& context, int type) {
    const auto* flag = RunningFlagOf(context, type);
    return flag && flag->load();
}

std::uint64_t MeetingEnds(const DetectorContext& context, int type) {
    const auto* flag = RunningFlagOf(context, type);
    return flag ? flag->Ends() : 0;
}

bool Contains(const std::string& text, std::string_view part) {
    return text.find(part) != std::string::npos;
}

// Calls fn on the first detector of type in registry; false when there is none.
template <typename Fn>
bool CallFirstOf(const ObserverRegistry<ProcessObserver>& registry, int type, Fn fn) {
    return registry.ForEachUntil([&](ProcessObserver* observer) {
        if (observer->Type() != type) {
            return false;
        }
        fn(*observer);
        return true;
    });
}

}  // namespace

WindowOpenHandler::WindowOpenHandler(DetectorContext& context, KeyboardLayerSource& keyboards)
    : context_(context), keyboards_(keyboards) {
    if (context_.DesktopReady()) {
        Watch();
    } else {
        // The desktop is still being chosen: the watch starts once it is, and the
        // keyboards' core is not held up meanwhile.
        setup_ = std::thread([this] { Watch(); });
    }
}

void WindowOpenHandler::Watch() {
    try {
        automation_ = context_.Platform().automation->CreateAutomation();
        auto root = automation_->GetRootElement();
        auto handler = std::make_shared<EventHandler>(*this, 0, nullptr, automation_);
        automation_->AddAutomationEventHandler(platform::kWindowOpenedEventId, root,
                                               platform::TreeScopeSubtree, handler);
        automation_->AddAutomationEventHandler(platform::kStructureChangedEventId, root,
                                               platform::TreeScopeSubtree, handler);
        root_ = std::move(handler);
        watching_ = true;
    } catch (const platform::AutomationError& error) {
        platform::DebugPrintf("window watch unavailable: 0x%X\n",
                              static_cast<unsigned>(error.Code()));
        automation_.reset();
        return;
    }
    try {
        auto titles = std::make_shared<TitleHandler>(*this);
        automation_->AddPropertyChangedEventHandler(automation_->GetRootElement(),
                                                    platform::TreeScopeChildren, titles,
                                                    {platform::kNamePropertyId});
        titles_ = std::move(titles);
    } catch (const platform::AutomationError& error) {
        platform::DebugPrintf("window titles unwatched: 0x%X\n",
                              static_cast<unsigned>(error.Code()));
    }
}

WindowOpenHandler::~WindowOpenHandler() {
    if (setup_.joinable()) {
        setup_.join();
    }
    // Waits for deliveries in progress. Share-toolbar handlers registered through this
    // automation object go too.
    if (automation_) {
        automation_->RemoveAllEventHandlers();
    }
}

std::vector<int> WindowOpenHandler::Candidates() {
    std::vector<int> registered;
    Registry().ForEach([&](ProcessObserver* observer) { registered.push_back(observer->Type()); });
    std::vector<int> candidates;
    for (const auto& keyboard : keyboards_.ConnectedLayerTypes()) {
        for (int32_t layer : keyboard) {
            for (int type : registered) {
                if (type == layer) {
                    candidates.push_back(type);
                }
            }
        }
    }
    return candidates;
}

template <typename Fn>
bool WindowOpenHandler::CallFirst(int type, Fn fn) {
    return CallFirstOf(Registry(), type, fn);
}

void WindowOpenHandler::WakeSearch(int type) {
    // The search loop sleeps: it runs where the platform runs search loops, not on the
    // thread that delivers window events.
    context_.RunSearch([&registry = Registry(), type] {
        CallFirstOf(registry, type, [](ProcessObserver& o) { o.OnProcessStarted(); });
    });
}

void WindowOpenHandler::WakeSearchOnce(int type) {
    if (type < 0 || static_cast<std::size_t>(type) >= titleSearches_->size() ||
        (*titleSearches_)[static_cast<std::size_t>(type)].exchange(true)) {
        return;
    }
    const bool posted =
        context_.RunSearch([&registry = Registry(), type, running = titleSearches_] {
            CallFirstOf(registry, type, [](ProcessObserver& o) { o.OnProcessStarted(); });
            (*running)[static_cast<std::size_t>(type)] = false;
        });
    if (!posted) {
        (*titleSearches_)[static_cast<std::size_t>(type)] = false;
    }
}

void WindowOpenHandler::WakeSearchAfterChange(int type) {
    if (type < 0 || static_cast<std::size_t>(type) >= changeWakes_->size()) {
        return;
    }
    const auto index = static_cast<std::size_t>(type);
    // Only a meeting that runs, or that ended since the last such wake, is looked for: a
    // page without a meeting (a chat) changes all day.
    if (!MeetingRunning(context_, type) &&
        MeetingEnds(context_, type) == (*changeWakes_)[index].searchedEnds) {
        return;
    }
    if ((*changeWakes_)[index].waking.exchange(true)) {
        return;
    }
    const bool posted = context_.RunSearch([&context = context_, type, wakes = changeWakes_] {
        auto& wake = (*wakes)[static_cast<std::size_t>(type)];
        auto* sleeper = context.Platform().sleeper;
        for (int step = 0; step < kChangeSettleSteps && sleeper && MeetingRunning(context, type);
             ++step) {
            sleeper->SleepFor(kChangeSettleStep);
        }
        if (!MeetingRunning(context, type)) {
            // Taken before the search: an end during it wakes the next change again.
            wake.searchedEnds = MeetingEnds(context, type);
            CallFirstOf(context.windowOpenObservers, type,
                        [](ProcessObserver& o) { o.OnProcessStarted(); });
        }
        wake.waking = false;
    });
    if (!posted) {
        (*changeWakes_)[index].waking = false;
    }
}

int WindowOpenHandler::TitleCandidate(const std::string& title) {
    for (int type : Candidates()) {
        const char* word = ApplicationWord(type);
        if (word && Contains(title, word)) {
            return type;
        }
    }
    return 0;
}

void WindowOpenHandler::TitleHandler::HandlePropertyChangedEvent(
    const platform::ElementRef&, int propertyId, const platform::PropertyValue& newValue) {
    const auto* title = std::get_if<std::string>(&newValue);
    if (propertyId != platform::kNamePropertyId || !title) {
        return;
    }
    const int type = owner_.TitleCandidate(*title);
    if (type == 0 || ((type == 6 || type == 7) && owner_.context_.SkypeIsRunning())) {
        return;
    }
    platform::DebugOutput("\n\nWindow retitled: " + *title + "\n\n");
    owner_.WakeSearchOnce(type);
}

void WindowOpenHandler::EventHandler::HandleAutomationEvent(const platform::ElementRef& sender,
                                                            int eventId) {
    if (eventId == platform::kStructureChangedEventId) {
        if (!element_) {
            ContentChanged(sender);
        }
        return;
    }
    platform::DebugOutput("HandleAutomationEvent start");
    const std::vector<int> candidates = owner_.Candidates();
    if (eventId == platform::kWindowOpenedEventId && !element_) {
        WindowOpened(sender, candidates);
    } else if (eventId == platform::kWindowClosedEventId && element_) {
        WindowClosed(candidates);
    }
}

void WindowOpenHandler::EventHandler::WindowOpened(const platform::ElementRef& sender,
                                                   const std::vector<int>& candidates) {
    if (!sender) {
        return;
    }
    const auto window = sender->CurrentNativeWindowHandle();
    const auto name = sender->CurrentName();
    if (!window || !name) {
        return;
    }
    const std::string className = sender->CurrentClassName().value_or("");
    platform::DebugOutput("\n\nWindow name opened: " + *name + "\n\n");
    platform::DebugOutput("\n\nWindow class name opened: " + className + "\n\n");

    for (int type : candidates) {
        const char* word = ApplicationWord(type);
        if (!word) {
            continue;
        }
        const bool zoom = type == 2 || type == 3;
        if (Contains(className, word)) {
            owner_.WakeSearch(type);
            return;
        }
        if (Contains(*name, word)) {
            if (type == 6 && owner_.context_.SkypeIsRunning()) {
                return;
            }
            platform::DebugOutput("registering meeting");
            owner_.WakeSearch(type);
            return;
        }
        if (zoom && Contains(*name, "Screen Sharing Meeting Controls")) {
            platform::DebugOutput("registering sharing");
            owner_.CallFirst(type, [](ProcessObserver& o) { o.OnShareToolbarOpened(); });
            try {
                auto closed = std::make_shared<EventHandler>(owner_, *window, sender, automation_);
                automation_->AddAutomationEventHandler(platform::kWindowClosedEventId, sender,
                                                       platform::TreeScopeElement, closed);
            } catch (const platform::AutomationError&) {
                // The toolbar is already gone or cannot be watched: no closed report.
            }
            return;
        }
        if (zoom && Contains(*name, "Select a window or an application that you want to share")) {
            platform::DebugOutput("pre share window detected");
            owner_.CallFirst(type, [](ProcessObserver& o) { o.OnSharePickerOpened(); });
            return;
        }
    }
}

void WindowOpenHandler::EventHandler::ContentChanged(const platform::ElementRef& sender) {
    const auto title = sender ? sender->CurrentName() : std::nullopt;
    if (!title) {
        return;
    }
    const int type = owner_.TitleCandidate(*title);
    if (type == 0 || ((type == 6 || type == 7) && owner_.context_.SkypeIsRunning())) {
        return;
    }
    platform::DebugOutput("\n\nWindow content changed: " + *title + "\n\n");
    owner_.WakeSearchAfterChange(type);
}

void WindowOpenHandler::EventHandler::WindowClosed(const std::vector<int>& candidates) {
    platform::DebugOutput("\n\nWindow closed\n\n");
    for (int type : candidates) {
        owner_.CallFirst(type, [](ProcessObserver& o) { o.OnShareToolbarClosed(); });
    }
    // Unregistered before the last reference to this handler can go.
    auto self = shared_from_this();
    try {
        automation_->RemoveAutomationEventHandler(platform::kWindowClosedEventId, element_, self);
    } catch (const platform::AutomationError&) {
    }
}

}  // namespace mossfeather
