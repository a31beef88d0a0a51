// The patterns, the Automation object over the libatspi thread, and the factory that connects.
#include "platform/atspi/AtspiCore.h"
#include "platform/atspi/AtspiEngine.h"

#include <sdbus-c++/sdbus-c++.h>

namespace mossfeather::platform::atspi_detail {

namespace {

class AtspiPattern : public InvokePattern,
                     public TogglePattern,
                     public LegacyIAccessiblePattern,
                     public ExpandCollapsePattern {
public:
    AtspiPattern(std::shared_ptr<AtspiElement> element, Actions actions)
        : element_(std::move(element)), actions_(actions) {}

    void Invoke() override { Do(actions_.press); }
    void Toggle() override { Do(actions_.toggle >= 0 ? actions_.toggle : actions_.press); }
    void DoDefaultAction() override { Do(0); }

    ExpandCollapseState CurrentState() override {
        return Expanded() ? ExpandCollapseState::Expanded : ExpandCollapseState::Collapsed;
    }
    void Expand() override {
        if (!Expanded()) {
            Do(actions_.expand >= 0 ? actions_.expand : actions_.press);
        }
    }
    void Collapse() override {
        if (Expanded()) {
            Do(actions_.collapse >= 0 ? actions_.collapse : actions_.press);
        }
    }

private:
    bool Expanded() {
        return element_->GetEngine()->Run(
            [engine = element_->GetEngine().get(), id = element_->Handle()] {
                return engine->Expanded(engine->Object(id));
            });
    }

    void Do(int index) {
        element_->GetEngine()->Run([engine = element_->GetEngine().get(), id = element_->Handle(),
                                    index] { engine->DoAction(engine->Object(id), index); });
    }

    std::shared_ptr<AtspiElement> element_;
    Actions actions_;
};

std::shared_ptr<AtspiPattern> PatternOf(AtspiElement& element, bool (*offers)(const Actions&)) {
    if (element.GetLevel() == Level::Root) {
        return nullptr;
    }
    const Actions actions =
        element.GetEngine()->Run([engine = element.GetEngine().get(), id = element.Handle()] {
            return engine->ActionsOf(engine->Object(id));
        });
    if (!offers(actions)) {
        return nullptr;
    }
    // The pattern keeps its own reference to the element's object.
    auto self = element.GetEngine()->Run(
        [engine = element.GetEngine().get(), id = element.Handle(), level = element.GetLevel()] {
            return engine->MakeElement(engine->Object(id), level);
        });
    return std::make_shared<AtspiPattern>(std::static_pointer_cast<AtspiElement>(self), actions);
}

}  // namespace

std::shared_ptr<InvokePattern> AtspiElement::GetInvokePattern() {
    return PatternOf(*this, [](const Actions& a) { return a.press >= 0; });
}

std::shared_ptr<TogglePattern> AtspiElement::GetTogglePattern() {
    return PatternOf(
        *this, [](const Actions& a) { return a.toggle >= 0 || (a.checkable && a.press >= 0); });
}

std::shared_ptr<ExpandCollapsePattern> AtspiElement::GetExpandCollapsePattern() {
    return PatternOf(
        *this, [](const Actions& a) { return a.expandable && (a.expand >= 0 || a.press >= 0); });
}

std::shared_ptr<LegacyIAccessiblePattern> AtspiElement::GetLegacyIAccessiblePattern() {
    return PatternOf(*this, [](const Actions& a) { return a.count > 0; });
}

std::optional<bool> AtspiElement::CurrentHasKeyboardFocus() {
    if (level_ == Level::Root) {
        return false;
    }
    try {
        return engine_->Run([engine = engine_.get(), id = id_]() -> std::optional<bool> {
            AtspiStateSet* states = engine->StatesOf(engine->Object(id));
            if (!states) {
                return std::nullopt;
            }
            const bool focused = atspi_state_set_contains(states, ATSPI_STATE_FOCUSED);
            g_object_unref(states);
            return focused;
        });
    } catch (const AutomationError&) {
        return std::nullopt;
    }
}

namespace {

// The focused elements below accessible, by its application's Collection (a few at most);
// nothing where it has none or does not answer.
std::optional<std::vector<Ref>> FocusedBelow(AtspiAccessible* accessible) {
    AtspiCollection* collection = atspi_accessible_get_collection_iface(accessible);
    if (!collection) {
        return std::nullopt;
    }
    AtspiStateSet* focused = atspi_state_set_new(nullptr);
    atspi_state_set_add(focused, ATSPI_STATE_FOCUSED);
    AtspiMatchRule* rule = atspi_match_rule_new(
        focused, ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_ALL, nullptr,
        ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_ALL, FALSE);
    g_object_unref(focused);
    CallError error;
    constexpr gint kLimit = 8;
    GArray* matches = atspi_collection_get_matches(
        collection, rule, ATSPI_Collection_SORT_ORDER_CANONICAL, kLimit, TRUE, error.Out());
    g_object_unref(rule);
    g_object_unref(collection);
    std::vector<Ref> found;
    for (guint i = 0; matches && i < matches->len; ++i) {
        found.emplace_back(g_array_index(matches, AtspiAccessible*, i));
    }
    if (matches) {
        g_array_free(matches, TRUE);
    }
    if (error) {
        return std::nullopt;
    }
    return found;
}

// accessible and its ancestors up to its top-level window, nearest first.
std::vector<Ref> AncestryToWindow(AtspiAccessible* accessible) {
    std::vector<Ref> chain;
    chain.emplace_back(static_cast<AtspiAccessible*>(g_object_ref(accessible)));
    for (int depth = 0; depth < kMaxDepth; ++depth) {
        CallError error;
        Ref parent(atspi_accessible_get_parent(chain.back().get(), error.Out()));
        if (error || !parent) {
            break;
        }
        const Identity identity = IdentityOf(parent.get());
        if (IsApplication(identity) || IsDesktop(identity)) {
            break;
        }
        chain.push_back(std::move(parent));
    }
    return chain;
}

}  // namespace

// Every focused element of the element's top-level window lies in its subtree. A browser
// may keep the focused state on the element that last had the focus in a page while its
// address bar has the focus: a focused element outside the subtree tells the focus is
// there.
std::optional<bool> AtspiElement::CurrentHasKeyboardFocusWithin() {
    if (level_ == Level::Root) {
        return std::nullopt;
    }
    try {
        return engine_->Run([engine = engine_.get(), id = id_]() -> std::optional<bool> {
            AtspiAccessible* self = engine->Object(id);
            const Identity me = IdentityOf(self);
            const std::vector<Ref> up = AncestryToWindow(self);
            auto focused = FocusedBelow(up.back().get());
            if (!focused) {
                return std::nullopt;
            }
            bool inside = false;
            for (const Ref& element : *focused) {
                bool below = false;
                for (const Ref& at : AncestryToWindow(element.get())) {
                    below = below || IdentityOf(at.get()) == me;
                }
                if (!below) {
                    return false;
                }
                inside = true;
            }
            return inside;
        });
    } catch (const AutomationError&) {
        return std::nullopt;
    }
}

// Component.GrabFocus: browsers move their keyboard focus into the page for a document.
bool AtspiElement::SetFocus() {
    if (level_ == Level::Root) {
        return false;
    }
    return engine_->Run([engine = engine_.get(), id = id_] {
        AtspiComponent* component = atspi_accessible_get_component_iface(engine->Object(id));
        if (!component) {
            return false;
        }
        CallError error;
        const bool granted = atspi_component_grab_focus(component, error.Out());
        g_object_unref(component);
        if (error) {
            Fail(error);
        }
        return granted;
    });
}

}  // namespace mossfeather::platform::atspi_detail

namespace mossfeather::platform {

namespace {

using namespace atspi_detail;

std::shared_ptr<AtspiElement> Own(const ElementRef& element, const Engine& engine) {
    auto own = std::dynamic_pointer_cast<AtspiElement>(element);
    if (!own || own->GetEngine().get() != &engine) {
        throw AutomationError(kErrorPointer, "not an element of this accessibility connection");
    }
    return own;
}

class AtspiAutomation final : public Automation {
public:
    explicit AtspiAutomation(std::shared_ptr<Engine> engine)
        : engine_(std::move(engine)), core_(std::make_shared<AutomationCore>()) {
        core_->Start();
        engine_->Subscribe(core_);
    }
    ~AtspiAutomation() override { core_->Close(); }

    ElementRef GetRootElement() override {
        return engine_->Run([engine = engine_.get()] { return engine->RootElement(); });
    }
    Condition CreateTrueCondition() override { return Condition{}; }
    Condition CreatePropertyCondition(int propertyId, PropertyValue value) override {
        return Condition{false, propertyId, std::move(value)};
    }
    bool CompareElements(const ElementRef& a, const ElementRef& b) override {
        auto* left = dynamic_cast<AtspiElement*>(a.get());
        auto* right = dynamic_cast<AtspiElement*>(b.get());
        if (!left || !right) {
            return a == b;
        }
        return left->Id() == right->Id();
    }
    ElementRef GetControlViewParent(const ElementRef& element) override {
        const auto own = Own(element, *engine_);
        if (own->GetLevel() == Level::Root) {
            return nullptr;
        }
        if (own->GetLevel() == Level::Window) {
            return GetRootElement();
        }
        // Up past the containers the control view sees through.
        return engine_->Run([engine = engine_.get(), id = own->Handle()]() -> ElementRef {
            Ref current(static_cast<AtspiAccessible*>(g_object_ref(engine->Object(id))));
            for (int depth = 0; depth < kMaxDepth; ++depth) {
                CallError error;
                Ref parent(atspi_accessible_get_parent(current.get(), error.Out()));
                if (error) {
                    Fail(error);
                }
                if (!parent) {
                    return nullptr;
                }
                Ref grandparent(atspi_accessible_get_parent(parent.get(), error.Out()));
                const bool window = !grandparent || IsApplication(IdentityOf(grandparent.get()));
                if (window || !engine->SeenThrough(parent.get())) {
                    return engine->MakeElement(parent.get(), window ? Level::Window : Level::Inner);
                }
                current = std::move(parent);
            }
            return nullptr;
        });
    }

    void AddPropertyChangedEventHandler(const ElementRef& element, int scope,
                                        const std::shared_ptr<PropertyChangedEventHandler>& handler,
                                        const std::vector<int>& propertyIds) override {
        if (!handler) {
            throw AutomationError(kErrorPointer, "no handler");
        }
        auto registration = std::make_shared<Registration>();
        registration->element = Own(element, *engine_)->Id();
        registration->scope = scope;
        registration->propertyIds = propertyIds;
        registration->property = handler;
        engine_->Run([] {});  // fails when the bus is gone
        core_->Add(std::move(registration));
    }
    void RemovePropertyChangedEventHandler(
        const ElementRef& element,
        const std::shared_ptr<PropertyChangedEventHandler>& handler) override {
        const Identity identity = Own(element, *engine_)->Id();
        core_->Remove([&](const Registration& r) {
            return r.eventId == 0 && r.property == handler && r.element == identity;
        });
    }
    void AddAutomationEventHandler(
        int eventId, const ElementRef& element, int scope,
        const std::shared_ptr<AutomationEventHandler>& handler) override {
        if (!handler) {
            throw AutomationError(kErrorPointer, "no handler");
        }
        if (eventId != kWindowOpenedEventId && eventId != kWindowClosedEventId &&
            eventId != kStructureChangedEventId) {
            throw AutomationError(
                kErrorFail, "event " + std::to_string(eventId) + " is not raised on this desktop");
        }
        auto registration = std::make_shared<Registration>();
        registration->element = Own(element, *engine_)->Id();
        registration->scope = scope;
        registration->eventId = eventId;
        registration->automation = handler;
        engine_->Run([] {});
        core_->Add(std::move(registration));
    }
    void RemoveAutomationEventHandler(
        int eventId, const ElementRef& element,
        const std::shared_ptr<AutomationEventHandler>& handler) override {
        const Identity identity = Own(element, *engine_)->Id();
        core_->Remove([&](const Registration& r) {
            return r.eventId == eventId && r.automation == handler && r.element == identity;
        });
    }
    void RemoveAllEventHandlers() override {
        core_->Remove([](const Registration&) { return true; });
    }

private:
    std::shared_ptr<Engine> engine_;
    std::shared_ptr<AutomationCore> core_;
};

// Tells toolkits that an assistive client runs (org.a11y.Status.IsEnabled): Chromium
// and Electron read it when they start and join the accessibility bus only if it is set.
void AnnounceClient() {
    try {
        auto connection = sdbus::createSessionBusConnection();
        auto proxy = sdbus::createProxy(*connection, "org.a11y.Bus", "/org/a11y/bus");
        proxy->callMethod("Set")
            .onInterface("org.freedesktop.DBus.Properties")
            .withTimeout(std::chrono::seconds(2))
            .withArguments("org.a11y.Status", "IsEnabled", sdbus::Variant(true));
    } catch (const sdbus::Error& error) {
        Notice(NoticeLevel::Warning,
               "accessibility: org.a11y.Status.IsEnabled not set: " + error.getMessage());
    }
}

// The accessibility bus's address from org.a11y.Bus; throws AutomationError.
void ProbeBus() {
    if (const char* address = std::getenv("AT_SPI_BUS_ADDRESS"); address && *address) {
        return;
    }
    try {
        auto connection = sdbus::createSessionBusConnection();
        auto proxy = sdbus::createProxy(*connection, "org.a11y.Bus", "/org/a11y/bus");
        std::string address;
        proxy->callMethod("GetAddress")
            .onInterface("org.a11y.Bus")
            .withTimeout(std::chrono::seconds(2))
            .storeResultsTo(address);
        if (address.empty()) {
            throw AutomationError(kErrorFail, "no accessibility bus: org.a11y.Bus gave no address");
        }
    } catch (const sdbus::Error& error) {
        throw AutomationError(kErrorFail, "no accessibility bus: " + error.getMessage());
    }
}

// libatspi is process-wide: one connection at a time, made once the bus answers and
// made again once a bus that ended is back.
std::mutex connectionMutex;
std::shared_ptr<Engine> connection;

}  // namespace

AtspiAutomationFactory::AtspiAutomationFactory(AtspiOptions options) : options_(options) {}

std::shared_ptr<Automation> AtspiAutomationFactory::CreateAutomation() {
    std::lock_guard lock(connectionMutex);
    if (connection && !connection->Healthy()) {
        connection->Stop();
        connection.reset();
    }
    if (!connection) {
        ProbeBus();
        AnnounceClient();
        auto engine = std::make_shared<Engine>(options_);
        engine->Start();
        connection = std::move(engine);
    }
    return std::make_shared<AtspiAutomation>(connection);
}

}  // namespace mossfeather::platform
