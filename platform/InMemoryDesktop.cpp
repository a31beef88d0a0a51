#include "platform/InMemoryDesktop.h"

#include <algorithm>
#include <mutex>

#include "platform/DeliveryGuard.h"

namespace mossfeather::platform {

class DesktopNode {
public:
    explicit DesktopNode(ElementInfo info) : info(std::move(info)) {}

    // All fields are guarded by the desktop's mutex.
    ElementInfo info;
    ElementFaults faults;
    std::weak_ptr<DesktopNode> parent;
    std::vector<NodeRef> children;
    bool attached = true;
    std::function<void(PatternAction::Kind)> hook;
};

namespace {

struct Registration {
    std::uint64_t owner = 0;
    int eventId = 0;  // 0 for a property-changed registration
    std::vector<int> propertyIds;
    NodeRef node;
    int scope = 0;
    std::shared_ptr<PropertyChangedEventHandler> propertyHandler;
    std::shared_ptr<AutomationEventHandler> eventHandler;
    DeliveryGuard guard;
};

[[noreturn]] void Fail(std::int32_t code, const char* what) {
    throw AutomationError(code, what);
}

}  // namespace

struct InMemoryDesktop::State {
    mutable std::mutex mutex;
    NodeRef root = std::make_shared<DesktopNode>(
        ElementInfo{.name = "Desktop", .className = "#32769", .controlType = kPaneControlType});
    DesktopFaults faults;
    std::vector<std::shared_ptr<Registration>> registrations;
    std::vector<PatternAction> actions;
    Executor* executor = nullptr;
    std::uint64_t nextOwner = 1;

    // Callers hold mutex.
    PropertyValue PropertyOf(const DesktopNode& node, int propertyId) const {
        if (!node.attached) {
            return {};
        }
        auto text = [](const std::optional<std::string>& value, bool fault) -> PropertyValue {
            if (fault || !value) {
                return {};
            }
            return *value;
        };
        switch (propertyId) {
            case kNamePropertyId:
                return text(node.info.name, node.faults.name);
            case kClassNamePropertyId:
                return text(node.info.className, node.faults.className);
            case kLegacyIAccessibleDescriptionPropertyId:
                return text(node.info.description, false);
            case kControlTypePropertyId:
                return node.faults.controlType ? PropertyValue{}
                                               : PropertyValue{node.info.controlType};
            case kNativeWindowHandlePropertyId:
                return node.faults.window
                           ? PropertyValue{}
                           : PropertyValue{static_cast<std::int64_t>(node.info.window)};
            default:
                return {};
        }
    }

    bool Matches(const DesktopNode& node, const Condition& condition) const {
        if (condition.matchAll) {
            return true;
        }
        const PropertyValue value = PropertyOf(node, condition.propertyId);
        return !std::holds_alternative<std::monostate>(value) && value == condition.value;
    }

    static bool IsAncestor(const DesktopNode* ancestor, const DesktopNode& node) {
        for (auto p = node.parent.lock(); p; p = p->parent.lock()) {
            if (p.get() == ancestor) {
                return true;
            }
        }
        return false;
    }

    static bool Covers(const Registration& r, const DesktopNode& node) {
        if (!r.node->attached) {
            return false;
        }
        if ((r.scope & TreeScopeElement) && r.node.get() == &node) {
            return true;
        }
        if ((r.scope & TreeScopeChildren) && node.parent.lock() == r.node) {
            return true;
        }
        return (r.scope & TreeScopeDescendants) && IsAncestor(r.node.get(), node);
    }

    // Delivers to every registration that asked for the event, over a copy of them.
    void Raise(const std::shared_ptr<State>& self, const NodeRef& node, int eventId, int propertyId,
               PropertyValue value) {
        std::vector<std::shared_ptr<Registration>> targets;
        Executor* deliverOn = nullptr;
        {
            std::lock_guard lock(mutex);
            for (const auto& r : registrations) {
                const bool wanted =
                    eventId == 0
                        ? r->eventId == 0 && std::find(r->propertyIds.begin(), r->propertyIds.end(),
                                                       propertyId) != r->propertyIds.end()
                        : r->eventId == eventId;
                if (wanted && Covers(*r, *node)) {
                    targets.push_back(r);
                }
            }
            deliverOn = executor;
        }
        if (targets.empty()) {
            return;
        }
        auto deliver = [self, node, targets = std::move(targets), eventId, propertyId,
                        value = std::move(value)] {
            const ElementRef sender = MakeElement(self, node);
            for (const auto& r : targets) {
                DeliveryScope scope(r->guard);
                if (!scope) {
                    continue;
                }
                try {
                    if (eventId == 0) {
                        r->propertyHandler->HandlePropertyChangedEvent(sender, propertyId, value);
                    } else {
                        r->eventHandler->HandleAutomationEvent(sender, eventId);
                    }
                } catch (...) {
                    // A handler's failure does not reach the desktop or other handlers.
                }
            }
        };
        if (deliverOn) {
            deliverOn->Post(std::move(deliver));
        } else {
            deliver();
        }
    }

    // Takes out the registrations that match, then waits for their deliveries.
    template <typename Pred>
    void RemoveWhere(Pred pred) {
        std::vector<std::shared_ptr<Registration>> removed;
        {
            std::lock_guard lock(mutex);
            auto keep = std::stable_partition(registrations.begin(), registrations.end(),
                                              [&](const auto& r) { return !pred(*r); });
            removed.assign(keep, registrations.end());
            registrations.erase(keep, registrations.end());
        }
        for (const auto& r : removed) {
            r->guard.Close();
        }
    }

    static ElementRef MakeElement(const std::shared_ptr<State>& state, const NodeRef& node);
};

namespace {

using State = InMemoryDesktop::State;

class MemoryPatterns final : public InvokePattern,
                             public ExpandCollapsePattern,
                             public TogglePattern,
                             public LegacyIAccessiblePattern {
public:
    MemoryPatterns(std::shared_ptr<State> state, NodeRef node)
        : state_(std::move(state)), node_(std::move(node)) {}

    void Invoke() override { Act(PatternAction::Invoke); }
    ExpandCollapseState CurrentState() override {
        std::lock_guard lock(state_->mutex);
        return node_->info.expandState;
    }
    void Expand() override { Act(PatternAction::Expand); }
    void Collapse() override { Act(PatternAction::Collapse); }
    void Toggle() override { Act(PatternAction::Toggle); }
    void DoDefaultAction() override { Act(PatternAction::DefaultAction); }

private:
    void Act(PatternAction::Kind kind) {
        std::function<void(PatternAction::Kind)> hook;
        {
            std::lock_guard lock(state_->mutex);
            if (!node_->attached) {
                Fail(kErrorElementNotAvailable, "element is gone");
            }
            if (kind == PatternAction::Expand) {
                node_->info.expandState = ExpandCollapseState::Expanded;
            } else if (kind == PatternAction::Collapse) {
                node_->info.expandState = ExpandCollapseState::Collapsed;
            }
            state_->actions.push_back({node_, kind});
            hook = node_->hook;
        }
        if (hook) {
            hook(kind);
        }
    }

    std::shared_ptr<State> state_;
    NodeRef node_;
};

class MemoryElement final : public Element {
public:
    MemoryElement(std::shared_ptr<State> state, NodeRef node)
        : state_(std::move(state)), node_(std::move(node)) {}

    const NodeRef& Node() const { return node_; }

    std::optional<std::string> CurrentName() override { return Text(kNamePropertyId); }
    std::optional<std::string> CurrentClassName() override { return Text(kClassNamePropertyId); }
    std::optional<std::int32_t> CurrentControlType() override {
        std::lock_guard lock(state_->mutex);
        auto value = state_->PropertyOf(*node_, kControlTypePropertyId);
        if (auto* number = std::get_if<std::int32_t>(&value)) {
            return *number;
        }
        return std::nullopt;
    }
    std::optional<WindowHandle> CurrentNativeWindowHandle() override {
        std::lock_guard lock(state_->mutex);
        auto value = state_->PropertyOf(*node_, kNativeWindowHandlePropertyId);
        if (auto* handle = std::get_if<std::int64_t>(&value)) {
            return static_cast<WindowHandle>(*handle);
        }
        return std::nullopt;
    }

    std::vector<ElementRef> FindAll(int scope, const Condition& condition) override {
        std::vector<NodeRef> found;
        {
            std::lock_guard lock(state_->mutex);
            if (!node_->attached) {
                Fail(kErrorElementNotAvailable, "element is gone");
            }
            if (node_->faults.search) {
                Fail(kErrorFail, "search failed");
            }
            if ((scope & TreeScopeElement) && state_->Matches(*node_, condition)) {
                found.push_back(node_);
            }
            if (scope & (TreeScopeChildren | TreeScopeDescendants)) {
                Collect(*node_, scope & TreeScopeDescendants, condition, found);
            }
        }
        std::vector<ElementRef> elements;
        elements.reserve(found.size());
        for (auto& node : found) {
            elements.push_back(std::make_shared<MemoryElement>(state_, std::move(node)));
        }
        return elements;
    }

    ElementRef FindFirst(int scope, const Condition& condition) override {
        auto all = FindAll(scope, condition);
        return all.empty() ? nullptr : all.front();
    }

    std::shared_ptr<InvokePattern> GetInvokePattern() override {
        return Pattern<InvokePattern>(ElementInfo::Invoke);
    }
    std::shared_ptr<ExpandCollapsePattern> GetExpandCollapsePattern() override {
        return Pattern<ExpandCollapsePattern>(ElementInfo::ExpandCollapse);
    }
    std::shared_ptr<TogglePattern> GetTogglePattern() override {
        return Pattern<TogglePattern>(ElementInfo::Toggle);
    }
    std::shared_ptr<LegacyIAccessiblePattern> GetLegacyIAccessiblePattern() override {
        return Pattern<LegacyIAccessiblePattern>(ElementInfo::LegacyIAccessible);
    }

private:
    std::optional<std::string> Text(int propertyId) {
        std::lock_guard lock(state_->mutex);
        auto value = state_->PropertyOf(*node_, propertyId);
        if (auto* text = std::get_if<std::string>(&value)) {
            return std::move(*text);
        }
        return std::nullopt;
    }

    // Pre-order: a child, then its subtree, then the next child.
    void Collect(const DesktopNode& node, bool deep, const Condition& condition,
                 std::vector<NodeRef>& found) const {
        for (const auto& child : node.children) {
            if (state_->Matches(*child, condition)) {
                found.push_back(child);
            }
            if (deep) {
                Collect(*child, deep, condition, found);
            }
        }
    }

    template <typename P>
    std::shared_ptr<P> Pattern(unsigned which) {
        std::lock_guard lock(state_->mutex);
        if (!node_->attached) {
            Fail(kErrorElementNotAvailable, "element is gone");
        }
        if (node_->faults.patterns) {
            Fail(kErrorFail, "pattern query failed");
        }
        if (!(node_->info.patterns & which)) {
            return nullptr;
        }
        return std::make_shared<MemoryPatterns>(state_, node_);
    }

    std::shared_ptr<State> state_;
    NodeRef node_;
};

NodeRef NodeOfElement(const ElementRef& element) {
    auto* memory = dynamic_cast<MemoryElement*>(element.get());
    return memory ? memory->Node() : nullptr;
}

NodeRef RequireNode(const ElementRef& element) {
    NodeRef node = NodeOfElement(element);
    if (!node) {
        Fail(kErrorPointer, "not an element of this desktop");
    }
    return node;
}

class MemoryAutomation final : public Automation {
public:
    MemoryAutomation(std::shared_ptr<State> state, std::uint64_t owner)
        : state_(std::move(state)), owner_(owner) {}
    ~MemoryAutomation() override { RemoveAllEventHandlers(); }

    ElementRef GetRootElement() override {
        NodeRef root;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->faults.rootElement) {
                Fail(kErrorFail, "no root element");
            }
            root = state_->root;
        }
        return State::MakeElement(state_, root);
    }

    Condition CreateTrueCondition() override {
        CheckConditions();
        return Condition{};
    }

    Condition CreatePropertyCondition(int propertyId, PropertyValue value) override {
        CheckConditions();
        return Condition{.matchAll = false, .propertyId = propertyId, .value = std::move(value)};
    }

    bool CompareElements(const ElementRef& a, const ElementRef& b) override {
        NodeRef left = NodeOfElement(a);
        return left && left == NodeOfElement(b);
    }

    ElementRef GetControlViewParent(const ElementRef& element) override {
        NodeRef node = RequireNode(element);
        NodeRef parent;
        {
            std::lock_guard lock(state_->mutex);
            if (!node->attached) {
                Fail(kErrorElementNotAvailable, "element is gone");
            }
            parent = node->parent.lock();
            while (parent && parent != state_->root && !parent->info.inControlView) {
                parent = parent->parent.lock();
            }
        }
        return parent ? State::MakeElement(state_, parent) : nullptr;
    }

    void AddPropertyChangedEventHandler(const ElementRef& element, int scope,
                                        const std::shared_ptr<PropertyChangedEventHandler>& handler,
                                        const std::vector<int>& propertyIds) override {
        auto r = std::make_shared<Registration>();
        r->propertyIds = propertyIds;
        r->propertyHandler = handler;
        Register(element, scope, handler != nullptr, std::move(r));
    }

    void RemovePropertyChangedEventHandler(
        const ElementRef& element,
        const std::shared_ptr<PropertyChangedEventHandler>& handler) override {
        NodeRef node = RequireNode(element);
        state_->RemoveWhere([&](const Registration& r) {
            return r.owner == owner_ && r.eventId == 0 && r.node == node &&
                   r.propertyHandler == handler;
        });
    }

    void AddAutomationEventHandler(
        int eventId, const ElementRef& element, int scope,
        const std::shared_ptr<AutomationEventHandler>& handler) override {
        auto r = std::make_shared<Registration>();
        r->eventId = eventId;
        r->eventHandler = handler;
        Register(element, scope, handler != nullptr && eventId != 0, std::move(r));
    }

    void RemoveAutomationEventHandler(
        int eventId, const ElementRef& element,
        const std::shared_ptr<AutomationEventHandler>& handler) override {
        NodeRef node = RequireNode(element);
        state_->RemoveWhere([&](const Registration& r) {
            return r.owner == owner_ && r.eventId == eventId && r.node == node &&
                   r.eventHandler == handler;
        });
    }

    void RemoveAllEventHandlers() override {
        state_->RemoveWhere([&](const Registration& r) { return r.owner == owner_; });
    }

private:
    void CheckConditions() {
        std::lock_guard lock(state_->mutex);
        if (state_->faults.conditions) {
            Fail(kErrorFail, "cannot create condition");
        }
    }

    void Register(const ElementRef& element, int scope, bool valid,
                  std::shared_ptr<Registration> r) {
        NodeRef node = RequireNode(element);
        if (!valid) {
            Fail(kErrorPointer, "no handler");
        }
        std::lock_guard lock(state_->mutex);
        if (!node->attached) {
            Fail(kErrorElementNotAvailable, "element is gone");
        }
        if (node->faults.registration || state_->faults.registration) {
            Fail(kErrorFail, "registration failed");
        }
        r->owner = owner_;
        r->node = std::move(node);
        r->scope = scope;
        state_->registrations.push_back(std::move(r));
    }

    std::shared_ptr<State> state_;
    std::uint64_t owner_;
};

void Detach(DesktopNode& node) {
    node.attached = false;
    for (auto& child : node.children) {
        Detach(*child);
    }
}

}  // namespace

ElementRef InMemoryDesktop::State::MakeElement(const std::shared_ptr<State>& state,
                                               const NodeRef& node) {
    return std::make_shared<MemoryElement>(state, node);
}

InMemoryDesktop::InMemoryDesktop() : state_(std::make_shared<State>()) {}

InMemoryDesktop::~InMemoryDesktop() {
    // Registrations hold handlers that may hold automation objects that hold the state:
    // drop them so the cycle ends with the desktop.
    std::vector<std::shared_ptr<Registration>> registrations;
    {
        std::lock_guard lock(state_->mutex);
        registrations.swap(state_->registrations);
    }
    for (const auto& r : registrations) {
        r->guard.Close();
    }
}

std::shared_ptr<Automation> InMemoryDesktop::CreateAutomation() {
    std::lock_guard lock(state_->mutex);
    if (state_->faults.creation) {
        Fail(kErrorFail, "cannot create automation");
    }
    return std::make_shared<MemoryAutomation>(state_, state_->nextOwner++);
}

NodeRef InMemoryDesktop::Root() const {
    std::lock_guard lock(state_->mutex);
    return state_->root;
}

NodeRef InMemoryDesktop::Add(const NodeRef& parent, ElementInfo info) {
    auto node = std::make_shared<DesktopNode>(std::move(info));
    std::lock_guard lock(state_->mutex);
    node->parent = parent;
    node->attached = parent->attached;
    parent->children.push_back(node);
    return node;
}

NodeRef InMemoryDesktop::OpenWindow(const NodeRef& parent, ElementInfo info) {
    NodeRef node = Add(parent, std::move(info));
    state_->Raise(state_, node, kWindowOpenedEventId, 0, {});
    return node;
}

void InMemoryDesktop::Close(const NodeRef& node) {
    state_->Raise(state_, node, kWindowClosedEventId, 0, {});
    Remove(node);
}

void InMemoryDesktop::Remove(const NodeRef& node) {
    std::lock_guard lock(state_->mutex);
    if (node == state_->root) {
        return;
    }
    if (auto parent = node->parent.lock()) {
        std::erase(parent->children, node);
    }
    node->parent.reset();
    Detach(*node);
}

void InMemoryDesktop::Rename(const NodeRef& node, std::optional<std::string> name) {
    PropertyValue value;
    {
        std::lock_guard lock(state_->mutex);
        node->info.name = std::move(name);
        value = state_->PropertyOf(*node, kNamePropertyId);
    }
    state_->Raise(state_, node, 0, kNamePropertyId, std::move(value));
}

void InMemoryDesktop::SetDescription(const NodeRef& node, std::optional<std::string> description) {
    PropertyValue value;
    {
        std::lock_guard lock(state_->mutex);
        node->info.description = std::move(description);
        value = state_->PropertyOf(*node, kLegacyIAccessibleDescriptionPropertyId);
    }
    state_->Raise(state_, node, 0, kLegacyIAccessibleDescriptionPropertyId, std::move(value));
}

void InMemoryDesktop::RaisePropertyChanged(const NodeRef& node, int propertyId,
                                           PropertyValue value) {
    state_->Raise(state_, node, 0, propertyId, std::move(value));
}

void InMemoryDesktop::SetClassName(const NodeRef& node, std::optional<std::string> className) {
    std::lock_guard lock(state_->mutex);
    node->info.className = std::move(className);
}

void InMemoryDesktop::SetFaults(const NodeRef& node, ElementFaults faults) {
    std::lock_guard lock(state_->mutex);
    node->faults = faults;
}

void InMemoryDesktop::SetFaults(DesktopFaults faults) {
    std::lock_guard lock(state_->mutex);
    state_->faults = faults;
}

void InMemoryDesktop::OnAction(const NodeRef& node, std::function<void(PatternAction::Kind)> hook) {
    std::lock_guard lock(state_->mutex);
    node->hook = std::move(hook);
}

std::vector<PatternAction> InMemoryDesktop::Actions() const {
    std::lock_guard lock(state_->mutex);
    return state_->actions;
}

ElementRef InMemoryDesktop::ElementOf(const NodeRef& node) const {
    return State::MakeElement(state_, node);
}

NodeRef InMemoryDesktop::NodeOf(const ElementRef& element) {
    return NodeOfElement(element);
}

NodeRef InMemoryDesktop::FindWindow(WindowHandle window) const {
    if (window == 0) {
        return nullptr;
    }
    std::lock_guard lock(state_->mutex);
    std::vector<NodeRef> pending{state_->root};
    while (!pending.empty()) {
        NodeRef node = std::move(pending.back());
        pending.pop_back();
        if (node->info.window == window) {
            return node;
        }
        pending.insert(pending.end(), node->children.rbegin(), node->children.rend());
    }
    return nullptr;
}

std::optional<std::string> InMemoryDesktop::NameOf(const NodeRef& node) const {
    std::lock_guard lock(state_->mutex);
    return node->info.name;
}

void InMemoryDesktop::SetEventExecutor(Executor* executor) {
    std::lock_guard lock(state_->mutex);
    state_->executor = executor;
}

std::size_t InMemoryDesktop::RegistrationCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->registrations.size();
}

}  // namespace mossfeather::platform
