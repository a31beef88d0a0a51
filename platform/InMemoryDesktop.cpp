/*
 * Builds and drives the in-memory desktop that tests use in place of a real accessibility tree.
 * Nodes form a tree under one shared State guarded by its mutex. Builder methods change the tree
 * or node data under that mutex, then raise window and property events through State::Raise once
 * it is released. A connection counter and fault settings let tests make automation objects fail,
 * while the action log and the focused node record what the code under test did.
 */
#include "platform/InMemoryDesktop.h"

#include <mutex>

#include "platform/InMemoryDesktopState.h"

namespace mossfeather::platform {

using memory_desktop::Fail;
using memory_desktop::NodeOfElement;
using memory_desktop::Registration;

namespace {

// Marks the whole subtree so that elements still holding these nodes report them as gone. The
// nodes themselves stay alive while anything references them.
void Detach(DesktopNode& node) {
    node.attached = false;
    for (auto& child : node.children) {
        Detach(*child);
    }
}

}  // namespace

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
    // nextOwner gives each automation its own owner number.
    return memory_desktop::CreateMemoryAutomation(state_, state_->nextOwner++);
}

NodeRef InMemoryDesktop::Root() const {
    std::lock_guard lock(state_->mutex);
    return state_->root;
}

NodeRef InMemoryDesktop::Add(const NodeRef& parent, ElementInfo info) {
    auto node = std::make_shared<DesktopNode>(std::move(info));
    std::lock_guard lock(state_->mutex);
    node->parent = parent;
    // A node added under a removed parent starts out detached. parent must not be null.
    node->attached = parent->attached;
    parent->children.push_back(node);
    return node;
}

NodeRef InMemoryDesktop::OpenWindow(const NodeRef& parent, ElementInfo info) {
    NodeRef node = Add(parent, std::move(info));
    // Add has already released the lock, so Raise runs with the new node in the tree.
    state_->Raise(state_, node, kWindowOpenedEventId, 0, {});
    return node;
}

void InMemoryDesktop::Close(const NodeRef& node) {
    // The event is raised first, so the node is still attached and in the tree when it is
    // delivered; only then is the node removed.
    state_->Raise(state_, node, kWindowClosedEventId, 0, {});
    Remove(node);
}

void InMemoryDesktop::Remove(const NodeRef& node) {
    std::lock_guard lock(state_->mutex);
    // The root is never removed.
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
        // The raised value is read back through PropertyOf under the lock, so handlers see what
        // the element's readers would return.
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

void InMemoryDesktop::RaiseAutomationEvent(const NodeRef& node, int eventId) {
    state_->Raise(state_, node, eventId, 0, {});
}

void InMemoryDesktop::SetClassName(const NodeRef& node, std::optional<std::string> className) {
    std::lock_guard lock(state_->mutex);
    // Unlike Rename, this raises no property-changed event.
    node->info.className = std::move(className);
}

void InMemoryDesktop::SetFaults(const NodeRef& node, ElementFaults faults) {
    std::lock_guard lock(state_->mutex);
    node->faults = faults;
}

void InMemoryDesktop::CloseConnections() {
    std::lock_guard lock(state_->mutex);
    // Every element and automation made before this call now counts as closed; ones made
    // afterwards capture the new value. Existing registrations are not removed.
    ++state_->connection;
}

void InMemoryDesktop::SetFaults(DesktopFaults faults) {
    std::lock_guard lock(state_->mutex);
    state_->faults = faults;
}

void InMemoryDesktop::OnAction(const NodeRef& node, std::function<void(PatternAction::Kind)> hook) {
    std::lock_guard lock(state_->mutex);
    node->hook = std::move(hook);
}

void InMemoryDesktop::Focus(const NodeRef& node) {
    std::lock_guard lock(state_->mutex);
    // Sets focus directly, without the focusable check that SetFocus applies.
    state_->focused = node;
}

NodeRef InMemoryDesktop::Focused() const {
    std::lock_guard lock(state_->mutex);
    return state_->focused;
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
    // A zero handle never matches.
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
        // Children are pushed in reverse so the first child is popped next. The search is
        // therefore pre-order, and the first match in that order wins. Only nodes reachable from
        // the root are searched.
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
