#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Automation.h"
#include "platform/Executor.h"

namespace mossfeather::platform {

// What an element of the in-memory desktop is.
struct ElementInfo {
    enum Pattern : unsigned {
        Invoke = 1,
        ExpandCollapse = 2,
        Toggle = 4,
        LegacyIAccessible = 8,
    };

    std::optional<std::string> name;  // no value: a null name
    std::optional<std::string> className;
    std::int32_t controlType = kPaneControlType;
    WindowHandle window = 0;
    std::optional<std::string> description;  // the LegacyIAccessible description
    unsigned patterns = 0;
    ExpandCollapseState expandState = ExpandCollapseState::Collapsed;
    // False: the control view sees through the element (its parent's children show its
    // children in its place).
    bool inControlView = true;
    bool focusable = false;  // takes the keyboard focus when asked
};

// Reads, searches and calls that fail on one element.
struct ElementFaults {
    bool name = false;
    bool className = false;
    bool controlType = false;
    bool window = false;
    bool search = false;
    // Searches time out, as in an application that does not answer.
    bool unanswered = false;
    bool registration = false;
    bool patterns = false;
};

// Calls that fail for every client.
struct DesktopFaults {
    bool creation = false;
    bool rootElement = false;
    bool conditions = false;
    bool registration = false;
};

class DesktopNode;
using NodeRef = std::shared_ptr<DesktopNode>;

// A button press made through a pattern.
struct PatternAction {
    enum Kind { Invoke, Expand, Collapse, Toggle, DefaultAction };
    NodeRef node;
    Kind kind;
};

// The desktop as a tree in memory. Linux has nothing that reaches the meeting
// applications' windows, so this tree is the desktop the daemon sees; tests build and
// change it. Changes raise the events that registered handlers asked for: a rename
// raises a name change, a description change a LegacyIAccessible description change,
// opening a window raises window-opened, closing one raises window-closed before the
// window leaves the tree. Elements of a removed node are stale: their reads give
// nothing and their searches throw.
class InMemoryDesktop final : public AutomationFactory {
public:
    InMemoryDesktop();
    ~InMemoryDesktop() override;
    InMemoryDesktop(const InMemoryDesktop&) = delete;
    InMemoryDesktop& operator=(const InMemoryDesktop&) = delete;

    std::shared_ptr<Automation> CreateAutomation() override;

    NodeRef Root() const;
    // Attaches a new element as parent's last child, silently.
    NodeRef Add(const NodeRef& parent, ElementInfo info);
    // Attaches a new element and raises window-opened on it.
    NodeRef OpenWindow(const NodeRef& parent, ElementInfo info);
    // Raises window-closed on the element, then detaches it.
    void Close(const NodeRef& node);
    // Detaches the element and its subtree silently.
    void Remove(const NodeRef& node);

    void Rename(const NodeRef& node, std::optional<std::string> name);
    void SetDescription(const NodeRef& node, std::optional<std::string> description);
    // Raises a property change with any value without changing the element.
    void RaisePropertyChanged(const NodeRef& node, int propertyId, PropertyValue value);
    // Raises an automation event (a structure change, say) on the element.
    void RaiseAutomationEvent(const NodeRef& node, int eventId);
    void SetClassName(const NodeRef& node, std::optional<std::string> className);

    // The application moves its keyboard focus to node (null: nowhere), as a user or
    // the application itself does.
    void Focus(const NodeRef& node);
    NodeRef Focused() const;

    void SetFaults(const NodeRef& node, ElementFaults faults);
    void SetFaults(DesktopFaults faults);
    // Closes every client's connection, as an accessibility bus that ends does: automation
    // objects and elements made so far fail from now on; those made later work.
    void CloseConnections();

    // Runs hook after each pattern action on node (the hook may change the desktop).
    void OnAction(const NodeRef& node, std::function<void(PatternAction::Kind)> hook);
    std::vector<PatternAction> Actions() const;

    // The element a client would get for node, through automation.
    ElementRef ElementOf(const NodeRef& node) const;
    // The node behind an element of this desktop; null for a foreign element.
    static NodeRef NodeOf(const ElementRef& element);
    // The attached element whose native window handle is window, or null.
    NodeRef FindWindow(WindowHandle window) const;
    std::optional<std::string> NameOf(const NodeRef& node) const;

    // Delivers events on executor instead of on the changing thread (nullptr: inline).
    void SetEventExecutor(Executor* executor);
    // Number of handler registrations of all clients.
    std::size_t RegistrationCount() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace mossfeather::platform
