// Accessibility events on the libatspi thread: name changes, windows opening and closing.
#include "platform/atspi/AtspiCore.h"
#include "platform/atspi/AtspiEngine.h"

namespace mossfeather::platform::atspi_detail {

// Events may arrive inside a call of ours: they are kept and handled as a task.
void Engine::Queue(AtspiEvent* event) {
    events_.push_back(event);
    if (events_.size() == 1) {
        Post([this] { HandleEvents(); });
    }
}

void Engine::HandleEvents() {
    while (!events_.empty()) {
        AtspiEvent* event = events_.front();
        events_.pop_front();
        try {
            Handle(event);
        } catch (const AutomationError& error) {
            DebugOutput(std::string("accessibility: an event is dropped: ") + error.what() + "\n");
        }
        g_boxed_free(ATSPI_TYPE_EVENT, event);
    }
}

std::vector<std::shared_ptr<AutomationCore>> Engine::Cores(int propertyId, int eventId) {
    std::vector<std::shared_ptr<AutomationCore>> cores;
    std::lock_guard lock(coresMutex_);
    for (const auto& weak : cores_) {
        if (auto core = weak.lock(); core && core->Wants(propertyId, eventId)) {
            cores.push_back(std::move(core));
        }
    }
    return cores;
}

// The identities from accessible up to the root, the application level left out.
std::vector<Identity> Engine::Chain(AtspiAccessible* accessible) {
    std::vector<Identity> chain{IdentityOf(accessible)};
    Ref current(static_cast<AtspiAccessible*>(g_object_ref(accessible)));
    for (int depth = 0; depth < kMaxDepth; ++depth) {
        CallError error;
        Ref parent(atspi_accessible_get_parent(current.get(), error.Out()));
        if (error || !parent) {
            break;
        }
        const Identity identity = IdentityOf(parent.get());
        if (IsApplication(identity) || IsDesktop(identity)) {
            break;
        }
        chain.push_back(identity);
        current = std::move(parent);
    }
    chain.push_back(kDesktopIdentity);
    return chain;
}

void Engine::Handle(AtspiEvent* event) {
    const std::string_view type = event->type ? event->type : "";
    // A resting application is not asked: its events may have waited since before it
    // stopped. Its windows are looked at again once it answers.
    if (!event->source || Resting(IdentityOf(event->source).bus)) {
        return;
    }
    int propertyId = 0;
    if (type == "object:property-change:accessible-name") {
        propertyId = kNamePropertyId;
    } else if (type == "object:property-change:accessible-description") {
        propertyId = kLegacyIAccessibleDescriptionPropertyId;
    }
    if (propertyId != 0) {
        const auto cores = Cores(propertyId);
        if (cores.empty()) {
            return;
        }
        // Toolkits announce names they did not change (a browser settling its window's
        // title): a value equal to the last one delivered of the element wakes no handler.
        const auto value = Property(event->source, Level::Inner, propertyId);
        if (value) {
            const auto key = std::make_pair(IdentityOf(event->source), propertyId);
            if (const auto last = delivered_.find(key);
                last != delivered_.end() && last->second == *value) {
                return;
            }
            if (delivered_.size() >= kMaxDeliveredValues) {
                delivered_.clear();  // forgetting costs one repeat per element, no more
            }
            delivered_[key] = *value;
        }
        Delivery delivery;
        delivery.chain = Chain(event->source);
        delivery.propertyId = propertyId;
        const Level level = delivery.chain.size() == 2 ? Level::Window : Level::Inner;
        if (value) {
            delivery.value = *value;
        }
        delivery.sender = MakeElement(event->source, level);
        for (const auto& core : cores) {
            core->Offer(delivery);
        }
        return;
    }
    const Identity source = IdentityOf(event->source);
    AtspiAccessible* child = nullptr;
    if (G_VALUE_HOLDS(&event->any_data, ATSPI_TYPE_ACCESSIBLE)) {
        child = static_cast<AtspiAccessible*>(g_value_get_object(&event->any_data));
    }
    if (type == "window:create") {
        Opened(event->source);
    } else if (type == "window:destroy") {
        Closed(event->source);
    } else if (type.starts_with("window:")) {
        // Activation and the like: the application's windows may have changed.
        CallError error;
        if (Ref application{atspi_accessible_get_application(event->source, error.Out())}) {
            Reconcile(application.get());
        }
    } else if (type.starts_with("object:children-changed")) {
        const bool added = type.starts_with("object:children-changed:add");
        if (IsDesktop(source)) {
            if (!added) {
                CloseAllBut(child ? IdentityOf(child).bus : "", {});
            } else if (child) {
                Reconcile(child);  // a new application: its windows so far
            }
        } else if (IsApplication(source)) {
            if (child) {
                added ? Opened(child) : Closed(child);
            }
        } else {
            Changed(event->source);
        }
    }
}

void Engine::Changed(AtspiAccessible* source) {
    if (Cores(0, kStructureChangedEventId).empty()) {
        return;
    }
    changed_.try_emplace(IdentityOf(source),
                         Ref(static_cast<AtspiAccessible*>(g_object_ref(source))));
    if (changeTimer_) {
        return;
    }
    changeTimer_ = g_timeout_source_new(kChangeGatherMilliseconds);
    g_source_set_callback(
        changeTimer_,
        [](gpointer data) -> gboolean {
            auto* engine = static_cast<Engine*>(data);
            g_source_unref(engine->changeTimer_);
            engine->changeTimer_ = nullptr;
            engine->Post([engine] { engine->AnnounceChanged(); });
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(changeTimer_, context_);
}

// Each source's top-level window, announced once. A resting application is not asked.
void Engine::AnnounceChanged() {
    std::map<Identity, Ref> sources;
    sources.swap(changed_);
    std::map<Identity, Identity> windowOf;  // what this round has walked, and its window
    std::set<Identity> announced;
    for (auto& [identity, source] : sources) {
        if (Resting(identity.bus)) {
            continue;
        }
        std::vector<Identity> walked;
        Ref current = std::move(source);
        std::optional<Identity> window;
        for (int depth = 0; depth < kMaxDepth && current && !window; ++depth) {
            const Identity here = IdentityOf(current.get());
            if (const auto seen = windowOf.find(here); seen != windowOf.end()) {
                window = seen->second;
                break;
            }
            walked.push_back(here);
            CallError error;
            Ref parent(atspi_accessible_get_parent(current.get(), error.Out()));
            if (error || !parent || IsDesktop(IdentityOf(parent.get()))) {
                break;
            }
            if (IsApplication(IdentityOf(parent.get()))) {
                window = here;
                if (announced.insert(here).second) {
                    Announce(current.get(), kStructureChangedEventId);
                }
                break;
            }
            current = std::move(parent);
        }
        for (const auto& step : walked) {
            windowOf.emplace(step, window.value_or(Identity{}));
        }
    }
}

// Announces the windows of application opened or closed since it was last seen. A resting
// application is not asked (its events may have waited in the queue since before it
// stopped): the look once a second asks it when its rest is over.
void Engine::Reconcile(AtspiAccessible* application) {
    const std::string bus = IdentityOf(application).bus;
    if (Resting(bus)) {
        return;
    }
    std::vector<Ref> windows;
    try {
        windows = Children(application);
    } catch (const AutomationError& error) {
        if (error.Code() == kErrorTimeout) {
            Unanswered(application);
        }
        return;
    }
    std::set<Identity> present;
    for (auto& window : windows) {
        present.insert(IdentityOf(window.get()));
        Opened(window.get());
    }
    CloseAllBut(bus, present);
    Answered(application, windows);
}

void Engine::ReconcileAll() {
    if (Cores(0).empty()) {
        return;
    }
    std::vector<Ref> applications;
    try {
        applications = Children(desktop_.get());
    } catch (const AutomationError&) {
        return;
    }
    std::set<std::string> running;
    for (auto& application : applications) {
        const std::string bus = IdentityOf(application.get()).bus;
        running.insert(bus);
        Reconcile(application.get());
    }
    std::set<std::string> gone;
    for (const auto& [identity, window] : known_) {
        if (!running.contains(identity.bus)) {
            gone.insert(identity.bus);
        }
    }
    for (const auto& bus : gone) {
        CloseAllBut(bus, {});
    }
}

// Announces the closing of the known windows of bus that are not in present.
void Engine::CloseAllBut(const std::string& bus, const std::set<Identity>& present) {
    std::vector<Identity> gone;
    for (const auto& [identity, window] : known_) {
        if (identity.bus == bus && !present.contains(identity)) {
            gone.push_back(identity);
        }
    }
    for (const auto& identity : gone) {
        ClosedIdentity(identity);
    }
}

void Engine::Opened(AtspiAccessible* window) {
    if (Resting(IdentityOf(window).bus)) {
        return;  // its windows are looked at again once it answers
    }
    if (!known_
             .emplace(IdentityOf(window), Ref(static_cast<AtspiAccessible*>(g_object_ref(window))))
             .second) {
        return;
    }
    CallError error;
    if (Ref application{atspi_accessible_get_application(window, error.Out())}) {
        if (IsChromium(application.get())) {
            Wake(window);
        }
    }
    Announce(window, kWindowOpenedEventId);
}

void Engine::ClosedIdentity(const Identity& identity) {
    const auto known = known_.find(identity);
    if (known == known_.end()) {
        return;
    }
    Ref window = std::move(known->second);
    known_.erase(known);
    woken_.erase(identity);
    Announce(window.get(), kWindowClosedEventId);
}

void Engine::Announce(AtspiAccessible* window, int eventId) {
    const auto cores = Cores(0);
    if (cores.empty()) {
        return;
    }
    Delivery delivery;
    delivery.chain = {IdentityOf(window), kDesktopIdentity};
    delivery.eventId = eventId;
    delivery.sender = MakeElement(window, Level::Window);
    for (const auto& core : cores) {
        core->Offer(delivery);
    }
}

}  // namespace mossfeather::platform::atspi_detail
