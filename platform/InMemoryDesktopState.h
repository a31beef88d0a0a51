/*
 * Keeps one tree of DesktopNode under a fixed root, together with the handler registrations, the
 * recorded pattern actions and the focus, all behind the single mutex in State. Reads go through
 * PropertyOf, and condition searches are built on it through Matches. Raise picks the matching
 * registrations while holding the lock, then delivers to them outside it, either inline or posted
 * on the executor, with each delivery entered through the registration's guard. RemoveWhere drops
 * registrations under the lock and closes their guards only after releasing it.
 */
#pragma once

// The in-memory desktop's tree and event registrations, shared by the desktop that tests
// change and the automation objects that read it.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "platform/DeliveryGuard.h"
#include "platform/InMemoryDesktop.h"

namespace mossfeather::platform {

// One element of the tree. Children own their nodes, while the parent is held weakly so that a
// child never keeps its parent alive and no ownership cycle forms.
class DesktopNode {
public:
    explicit DesktopNode(ElementInfo info) : info(std::move(info)) {}

    // All fields are guarded by the desktop's mutex.
    ElementInfo info;
    ElementFaults faults;
    std::weak_ptr<DesktopNode> parent;
    std::vector<NodeRef> children;
    // False once the node has left the tree. From then on PropertyOf gives nothing for it and
    // Covers sends no events to registrations made on it.
    bool attached = true;
    std::function<void(PatternAction::Kind)> hook;
};

namespace memory_desktop {

// One handler registration of one client: a property handler when eventId is 0, otherwise an
// automation event handler.
struct Registration {
    std::uint64_t owner = 0;
    int eventId = 0;  // 0 for a property-changed registration
    std::vector<int> propertyIds;
    NodeRef node;
    // A bit set of TreeScopeElement, TreeScopeChildren and TreeScopeDescendants, tested by Covers.
    int scope = 0;
    std::shared_ptr<PropertyChangedEventHandler> propertyHandler;
    std::shared_ptr<AutomationEventHandler> eventHandler;
    // Each delivery enters through this guard, and RemoveWhere closes it.
    DeliveryGuard guard;
};

[[noreturn]] inline void Fail(std::int32_t code, const char* what) {
    throw AutomationError(code, what);
}

// An automation object of the desktop whose state this is, with its owner id.
std::shared_ptr<Automation> CreateMemoryAutomation(std::shared_ptr<InMemoryDesktop::State> state,
                                                   std::uint64_t owner);
// The node of an element of an in-memory desktop; null for other elements.
NodeRef NodeOfElement(const ElementRef& element);

}  // namespace memory_desktop

struct InMemoryDesktop::State {
    using Registration = memory_desktop::Registration;

    mutable std::mutex mutex;
    NodeRef root = std::make_shared<DesktopNode>(
        ElementInfo{.name = "Desktop", .className = "#32769", .controlType = kPaneControlType});
    DesktopFaults faults;
    std::vector<std::shared_ptr<Registration>> registrations;
    std::vector<PatternAction> actions;
    NodeRef focused;
    // Null delivers events inline on the thread that made the change.
    Executor* executor = nullptr;
    std::uint64_t nextOwner = 1;
    // Bumped by CloseConnections: automation objects and elements of an earlier
    // connection fail.
    std::uint64_t connection = 0;

    // Callers hold mutex.
    PropertyValue PropertyOf(const DesktopNode& node, int propertyId) const {
        // A detached node reads as empty for every property, so a search on a stale element
        // matches nothing.
        if (!node.attached) {
            return {};
        }
        auto text = [](const std::optional<std::string>& value, bool fault) -> PropertyValue {
            if (fault || !value) {
                return {};
            }
            return *value;
        };
        // For example, a node named "Chat" whose faults.name is set reads its name as empty.
        // Unknown property ids also read as empty.
        switch (propertyId) {
            case kNamePropertyId:
                return text(node.info.name, node.faults.name);
            case kClassNamePropertyId:
                return text(node.info.className, node.faults.className);
            case kLegacyIAccessibleDescriptionPropertyId:
                // The description has no fault flag of its own, so only a missing value makes it
                // empty.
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
        // An empty value never matches, even a condition asking for an empty value, so a faulted
        // or missing property is never found by a search.
        return !std::holds_alternative<std::monostate>(value) && value == condition.value;
    }

    static bool IsAncestor(const DesktopNode* ancestor, const DesktopNode& node) {
        // Walks the weak parent links upward and stops at the root or at a parent that no longer
        // exists.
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
        // The scope bits combine. TreeScopeDescendants alone leaves out the registered node
        // itself, because IsAncestor starts from the node's parent.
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
                // Property registrations are matched by their list of property ids, and event
                // registrations by event id alone. A Rename raises eventId 0 with kNamePropertyId,
                // so it reaches only registrations whose propertyIds contain the name id.
                const bool wanted =
                    eventId == 0
                        ? r->eventId == 0 && std::find(r->propertyIds.begin(), r->propertyIds.end(),
                                                       propertyId) != r->propertyIds.end()
                        : r->eventId == eventId;
                if (wanted && Covers(*r, *node)) {
                    targets.push_back(r);
                }
            }
            // The executor is read once under the lock, so a delivery uses the setting that was in
            // force when the event was raised.
            deliverOn = executor;
        }
        if (targets.empty()) {
            return;
        }
        // Capturing self keeps the state alive until a posted delivery has run.
        auto deliver = [self, node, targets = std::move(targets), eventId, propertyId,
                        value = std::move(value)] {
            // The sender is built when delivery runs, as an element of the connection current at
            // that moment.
            const ElementRef sender = MakeElement(self, node);
            for (const auto& r : targets) {
                DeliveryScope scope(r->guard);
                // A registration removed after it was picked has a closed guard and is skipped.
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
            // stable_partition keeps the surviving registrations in their order, so later events
            // still reach handlers in registration order.
            auto keep = std::stable_partition(registrations.begin(), registrations.end(),
                                              [&](const auto& r) { return !pred(*r); });
            removed.assign(keep, registrations.end());
            registrations.erase(keep, registrations.end());
        }
        for (const auto& r : removed) {
            // The guards are closed after the lock is released: closing waits for deliveries under
            // way, and a handler may need the mutex to read the desktop.
            r->guard.Close();
        }
    }

    // An element of the current connection, or of the given one.
    static ElementRef MakeElement(const std::shared_ptr<State>& state, const NodeRef& node,
                                  std::optional<std::uint64_t> connection = std::nullopt);
};

}  // namespace mossfeather::platform
