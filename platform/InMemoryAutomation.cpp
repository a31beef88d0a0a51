// The in-memory desktop seen through the automation interface: elements, their patterns,
// searches and event registrations.

#include <algorithm>
#include <mutex>
#include <utility>

#include "platform/InMemoryDesktopState.h"

namespace mossfeather::platform {

using memory_desktop::Fail;
using memory_desktop::NodeOfElement;
using memory_desktop::Registration;

namespace {

using State = InMemoryDesktop::State;

// One object serves all four pattern interfaces for a node. MemoryElement hands it out under
// whichever interface was asked for, once the node's pattern bits allow it.
class MemoryPatterns final : public InvokePattern,
                             public ExpandCollapsePattern,
                             public TogglePattern,
                             public LegacyIAccessiblePattern {
public:
    MemoryPatterns(std::shared_ptr<State> state, NodeRef node)
        : state_(std::move(state)), node_(std::move(node)) {}

    void Invoke() override { Act(PatternAction::Invoke); }
    // Reads the state without checking whether the node is still attached or the connection still
    // open.
    ExpandCollapseState CurrentState() override {
        std::lock_guard lock(state_->mutex);
        return node_->info.expandState;
    }
    void Expand() override { Act(PatternAction::Expand); }
    void Collapse() override { Act(PatternAction::Collapse); }
    void Toggle() override { Act(PatternAction::Toggle); }
    void DoDefaultAction() override { Act(PatternAction::DefaultAction); }

private:
    // Every action is appended to the desktop's action log, which InMemoryDesktop::Actions
    // returns. Expand and Collapse also change the node's expand state; Invoke, Toggle and
    // DefaultAction only add the log entry. The node's hook is copied under the lock and called
    // after the lock is released, so a hook may call desktop methods that lock the same mutex.
    void Act(PatternAction::Kind kind) {
        std::function<void(PatternAction::Kind)> hook;
        {
            std::lock_guard lock(state_->mutex);
            // A removed node reports kErrorElementNotAvailable. The connection is not checked
            // here.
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

// A handle onto one node, bound to the value of the desktop's connection counter when the handle
// was made. Once CloseConnections advances the counter, property reads return nothing, and
// searches and pattern queries report a closed connection.
class MemoryElement final : public Element {
public:
    MemoryElement(std::shared_ptr<State> state, NodeRef node, std::uint64_t connection)
        : state_(std::move(state)), node_(std::move(node)), connection_(connection) {}

    const NodeRef& Node() const { return node_; }

    std::optional<std::string> CurrentName() override { return Text(kNamePropertyId); }
    std::optional<std::string> CurrentClassName() override { return Text(kClassNamePropertyId); }
    // Gives nothing when the stored property is not an int32, as well as when the connection is
    // closed.
    std::optional<std::int32_t> CurrentControlType() override {
        std::lock_guard lock(state_->mutex);
        if (Closed()) {
            return std::nullopt;
        }
        auto value = state_->PropertyOf(*node_, kControlTypePropertyId);
        if (auto* number = std::get_if<std::int32_t>(&value)) {
            return *number;
        }
        return std::nullopt;
    }
    std::optional<WindowHandle> CurrentNativeWindowHandle() override {
        std::lock_guard lock(state_->mutex);
        if (Closed()) {
            return std::nullopt;
        }
        auto value = state_->PropertyOf(*node_, kNativeWindowHandlePropertyId);
        if (auto* handle = std::get_if<std::int64_t>(&value)) {
            // The stored value is an int64 and is converted to WindowHandle.
            return static_cast<WindowHandle>(*handle);
        }
        return std::nullopt;
    }
    // Checks only attachment, not the connection, unlike the property readers.
    std::optional<bool> CurrentHasKeyboardFocus() override {
        std::lock_guard lock(state_->mutex);
        if (!node_->attached) {
            return std::nullopt;
        }
        return state_->focused == node_;
    }
    std::optional<bool> CurrentHasKeyboardFocusWithin() override {
        std::lock_guard lock(state_->mutex);
        if (!node_->attached) {
            return std::nullopt;
        }
        // Walks from the focused node up through its parents. Each removed node has its parent
        // reset, so the walk stops there. Example: in the chain A > B > C with C focused, asking
        // on A visits C, B, A and returns true.
        for (NodeRef at = state_->focused; at; at = at->parent.lock()) {
            if (at == node_) {
                return true;
            }
        }
        return false;
    }
    // A non-focusable node gives false and leaves focus unchanged.
    bool SetFocus() override {
        std::lock_guard lock(state_->mutex);
        if (!node_->attached) {
            Fail(kErrorElementNotAvailable, "element is gone");
        }
        if (!node_->info.focusable) {
            return false;
        }
        state_->focused = node_;
        return true;
    }

    std::vector<ElementRef> FindAll(int scope, const Condition& condition) override {
        std::vector<NodeRef> found;
        {
            std::lock_guard lock(state_->mutex);
            // The checks run in a fixed order: closed connection, removed node, search fault,
            // unanswered fault. The first one that applies is the one reported.
            if (Closed()) {
                Fail(kErrorFail, "the connection is closed");
            }
            if (!node_->attached) {
                Fail(kErrorElementNotAvailable, "element is gone");
            }
            if (node_->faults.search) {
                Fail(kErrorFail, "search failed");
            }
            if (node_->faults.unanswered) {
                Fail(kErrorTimeout, "the application did not answer in time");
            }
            // scope is a bit set. The element bit tests this node; the children and descendants
            // bits add nodes below it, and descendants wins when both are set.
            if ((scope & TreeScopeElement) && state_->Matches(*node_, condition)) {
                found.push_back(node_);
            }
            if (scope & (TreeScopeChildren | TreeScopeDescendants)) {
                Collect(*node_, scope & TreeScopeDescendants, condition, found);
            }
        }
        // The new elements are built after the lock is released and carry this element's
        // connection value, so they close together with it.
        std::vector<ElementRef> elements;
        elements.reserve(found.size());
        for (auto& node : found) {
            elements.push_back(
                std::make_shared<MemoryElement>(state_, std::move(node), connection_));
        }
        return elements;
    }

    // Runs the whole search and keeps the first hit in pre-order, so every fault that FindAll
    // reports applies here too.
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
    // Callers hold the desktop's mutex.
    bool Closed() const { return connection_ != state_->connection; }

    // Gives nothing for a closed connection or for a property that is not a string. A removed node
    // is not checked.
    std::optional<std::string> Text(int propertyId) {
        std::lock_guard lock(state_->mutex);
        if (Closed()) {
            return std::nullopt;
        }
        auto value = state_->PropertyOf(*node_, propertyId);
        if (auto* text = std::get_if<std::string>(&value)) {
            return std::move(*text);
        }
        return std::nullopt;
    }

    // Pre-order: a child, then its subtree, then the next child. Without deep, the
    // children of the control view: one outside it is replaced by its own children.
    void Collect(const DesktopNode& node, bool deep, const Condition& condition,
                 std::vector<NodeRef>& found) const {
        // Example: a node has children A (in the control view) and B (not), and B has child C.
        // Without deep, A and C are tested and B is not. With deep, A, B and C are all tested,
        // since every node is then tested regardless of inControlView.
        for (const auto& child : node.children) {
            if (!deep && !child->info.inControlView) {
                Collect(*child, deep, condition, found);
                continue;
            }
            if (state_->Matches(*child, condition)) {
                found.push_back(child);
            }
            if (deep) {
                Collect(*child, deep, condition, found);
            }
        }
    }

    // which is one ElementInfo pattern bit. A node without that bit gives nullptr, but a closed
    // connection, a removed node or a pattern fault is reported first.
    template <typename P>
    std::shared_ptr<P> Pattern(unsigned which) {
        std::lock_guard lock(state_->mutex);
        if (Closed()) {
            Fail(kErrorFail, "the connection is closed");
        }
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
    std::uint64_t connection_;
};

}  // namespace

// dynamic_cast yields null for a null element or one from another Automation implementation, so
// callers get a null NodeRef instead of a wrong cast.
NodeRef memory_desktop::NodeOfElement(const ElementRef& element) {
    auto* memory = dynamic_cast<MemoryElement*>(element.get());
    return memory ? memory->Node() : nullptr;
}

namespace {

// Turns any element this desktop did not make into a kErrorPointer failure.
NodeRef RequireNode(const ElementRef& element) {
    NodeRef node = NodeOfElement(element);
    if (!node) {
        Fail(kErrorPointer, "not an element of this desktop");
    }
    return node;
}

// owner_ tags every registration this object makes, so removal only touches its own registrations.
// connection_ is the counter value when this object was made, and CheckConnection compares it with
// the current value. Destruction removes all of this object's registrations.
class MemoryAutomation final : public Automation {
public:
    // Made under the desktop's mutex.
    MemoryAutomation(std::shared_ptr<State> state, std::uint64_t owner)
        : state_(std::move(state)), owner_(owner), connection_(state_->connection) {}
    ~MemoryAutomation() override { RemoveAllEventHandlers(); }

    ElementRef GetRootElement() override {
        NodeRef root;
        {
            std::lock_guard lock(state_->mutex);
            CheckConnection();
            if (state_->faults.rootElement) {
                Fail(kErrorFail, "no root element");
            }
            root = state_->root;
        }
        // The connection is passed in, so MakeElement does not lock again; the lock was already
        // released before this call.
        return State::MakeElement(state_, root, connection_);
    }

    Condition CreateTrueCondition() override {
        CheckConditions();
        return Condition{};
    }

    Condition CreatePropertyCondition(int propertyId, PropertyValue value) override {
        CheckConditions();
        return Condition{.matchAll = false, .propertyId = propertyId, .value = std::move(value)};
    }

    // Both must be elements of this desktop on the same node. Two null or foreign elements compare
    // unequal. Neither attachment nor connection is checked.
    bool CompareElements(const ElementRef& a, const ElementRef& b) override {
        NodeRef left = NodeOfElement(a);
        return left && left == NodeOfElement(b);
    }

    ElementRef GetControlViewParent(const ElementRef& element) override {
        NodeRef node = RequireNode(element);
        NodeRef parent;
        {
            std::lock_guard lock(state_->mutex);
            CheckConnection();
            if (!node->attached) {
                Fail(kErrorElementNotAvailable, "element is gone");
            }
            parent = node->parent.lock();
            // Skips ancestors outside the control view, but stops at the root even when the root
            // is outside it. Example: for C under B (not in the control view) under the root, the
            // root is returned. Only a node without a parent gives nullptr.
            while (parent && parent != state_->root && !parent->info.inControlView) {
                parent = parent->parent.lock();
            }
        }
        return parent ? State::MakeElement(state_, parent, connection_) : nullptr;
    }

    void AddPropertyChangedEventHandler(const ElementRef& element, int scope,
                                        const std::shared_ptr<PropertyChangedEventHandler>& handler,
                                        const std::vector<int>& propertyIds) override {
        auto r = std::make_shared<Registration>();
        r->propertyIds = propertyIds;
        r->propertyHandler = handler;
        // Property registrations keep eventId at the Registration default, and removal picks them
        // out by eventId 0.
        Register(element, scope, handler != nullptr, std::move(r));
    }

    void RemovePropertyChangedEventHandler(
        const ElementRef& element,
        const std::shared_ptr<PropertyChangedEventHandler>& handler) override {
        // Removal checks neither the connection nor attachment, so handlers can be removed after
        // CloseConnections or after the node was removed. A handler that was never added matches
        // nothing and is not an error.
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
        // eventId 0 is refused because the property-handler removal matches registrations with
        // eventId 0.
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
    // Callers hold the desktop's mutex.
    void CheckConnection() const {
        if (connection_ != state_->connection) {
            Fail(kErrorFail, "the connection is closed");
        }
    }

    void CheckConditions() {
        std::lock_guard lock(state_->mutex);
        CheckConnection();
        if (state_->faults.conditions) {
            Fail(kErrorFail, "cannot create condition");
        }
    }

    // Checks run in this order: foreign element, missing handler (before the lock), closed
    // connection, removed node, then a node or desktop registration fault. Adding the same handler
    // twice appends two registrations.
    void Register(const ElementRef& element, int scope, bool valid,
                  std::shared_ptr<Registration> r) {
        NodeRef node = RequireNode(element);
        if (!valid) {
            Fail(kErrorPointer, "no handler");
        }
        std::lock_guard lock(state_->mutex);
        CheckConnection();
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
    std::uint64_t connection_;
};
}  // namespace

// Without a connection argument, the current counter value is read under the lock. Callers that
// already checked a connection pass theirs, so the element matches it.
ElementRef InMemoryDesktop::State::MakeElement(const std::shared_ptr<State>& state,
                                               const NodeRef& node,
                                               std::optional<std::uint64_t> connection) {
    if (!connection) {
        std::lock_guard lock(state->mutex);
        connection = state->connection;
    }
    return std::make_shared<MemoryElement>(state, node, *connection);
}

std::shared_ptr<Automation> memory_desktop::CreateMemoryAutomation(
    std::shared_ptr<InMemoryDesktop::State> state, std::uint64_t owner) {
    return std::make_shared<MemoryAutomation>(std::move(state), owner);
}

}  // namespace mossfeather::platform
