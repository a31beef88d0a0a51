#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

// The desktop's accessibility tree as the meeting detectors and key actions see it:
// elements with a few properties and patterns, searches, and change events.
namespace mossfeather::platform {

// Native handle of a top-level window; 0 is no window.
using WindowHandle = std::uint64_t;

// Which part of the tree around an element a search or a registration covers.
enum TreeScope : int {
    TreeScopeElement = 1,
    TreeScopeChildren = 2,
    TreeScopeDescendants = 4,
    TreeScopeSubtree = 7,
};

inline constexpr int kControlTypePropertyId = 30003;
inline constexpr int kNamePropertyId = 30005;
inline constexpr int kClassNamePropertyId = 30012;
inline constexpr int kNativeWindowHandlePropertyId = 30020;
inline constexpr int kLegacyIAccessibleDescriptionPropertyId = 30094;

inline constexpr int kWindowOpenedEventId = 20016;
inline constexpr int kWindowClosedEventId = 20017;
// Raised on a top-level window whose content can be found anew: its subtree was replaced,
// or its application answers again after it stopped answering.
inline constexpr int kStructureChangedEventId = 20002;

inline constexpr int kButtonControlType = 50000;
inline constexpr int kTabItemControlType = 50019;
inline constexpr int kDocumentControlType = 50030;
inline constexpr int kWindowControlType = 50032;
inline constexpr int kPaneControlType = 50033;

// Result codes carried by AutomationError. kErrorTimeout is an application (or the
// accessibility thread held by one) that did not answer within its bound; kErrorFail is
// any other failure: a closed connection, a lost accessibility bus, a search past its
// bound.
inline constexpr std::int32_t kErrorFail = static_cast<std::int32_t>(0x80004005);
inline constexpr std::int32_t kErrorTimeout = static_cast<std::int32_t>(0x80131505);
inline constexpr std::int32_t kErrorPointer = static_cast<std::int32_t>(0x80004003);
inline constexpr std::int32_t kErrorElementNotAvailable = static_cast<std::int32_t>(0x80040201);

// Thrown when the automation layer cannot do what was asked (create an object, list
// elements, register a handler, query a pattern).
class AutomationError : public std::runtime_error {
public:
    AutomationError(std::int32_t code, const std::string& what)
        : std::runtime_error(what), code_(code) {}
    std::int32_t Code() const { return code_; }

private:
    std::int32_t code_;
};

// A property value: empty when unreadable or null, text, number or flag.
using PropertyValue = std::variant<std::monostate, bool, std::int32_t, std::int64_t, std::string>;

// Matches every element, or the elements whose property equals a value exactly.
struct Condition {
    bool matchAll = true;
    int propertyId = 0;
    PropertyValue value;
};

class InvokePattern {
public:
    virtual ~InvokePattern() = default;
    virtual void Invoke() = 0;
};

enum class ExpandCollapseState { Collapsed = 0, Expanded = 1, PartiallyExpanded = 2, LeafNode = 3 };

class ExpandCollapsePattern {
public:
    virtual ~ExpandCollapsePattern() = default;
    virtual ExpandCollapseState CurrentState() = 0;
    virtual void Expand() = 0;
    virtual void Collapse() = 0;
};

class TogglePattern {
public:
    virtual ~TogglePattern() = default;
    virtual void Toggle() = 0;
};

class LegacyIAccessiblePattern {
public:
    virtual ~LegacyIAccessiblePattern() = default;
    virtual void DoDefaultAction() = 0;
};

class Element;
using ElementRef = std::shared_ptr<Element>;

// One element of the tree. Reads give nothing when the value cannot be read (or the
// element is gone); searches and pattern queries throw AutomationError instead.
class Element {
public:
    virtual ~Element() = default;

    virtual std::optional<std::string> CurrentName() = 0;
    virtual std::optional<std::string> CurrentClassName() = 0;
    virtual std::optional<std::int32_t> CurrentControlType() = 0;
    virtual std::optional<WindowHandle> CurrentNativeWindowHandle() = 0;
    // Whether the element has the keyboard focus; nothing when that cannot be read.
    virtual std::optional<bool> CurrentHasKeyboardFocus() = 0;
    // Whether the element or an element below it has the keyboard focus; nothing when that
    // cannot be read.
    virtual std::optional<bool> CurrentHasKeyboardFocusWithin() = 0;
    // Asks the element's application to give it the keyboard focus; false when it
    // declines. The focus may follow later: CurrentHasKeyboardFocus tells.
    virtual bool SetFocus() = 0;

    // Matching elements within scope, in document order.
    // The children are those of the control view: where an element's child is an unnamed
    // container without actions, that container's children stand in its place.
    virtual std::vector<ElementRef> FindAll(int scope, const Condition& condition) = 0;
    // The first of FindAll, or null.
    virtual ElementRef FindFirst(int scope, const Condition& condition) = 0;
    // The first of FindAll whose readable name passes test, or null. A desktop whose reads
    // are round trips reads the names where it searches.
    virtual ElementRef FindFirstNamed(int scope, const Condition& condition,
                                      const std::function<bool(const std::string&)>& test) {
        for (auto& candidate : FindAll(scope, condition)) {
            const auto name = candidate->CurrentName();
            if (name && test(*name)) {
                return candidate;
            }
        }
        return nullptr;
    }

    // Null when the element lacks the pattern.
    virtual std::shared_ptr<InvokePattern> GetInvokePattern() = 0;
    virtual std::shared_ptr<ExpandCollapsePattern> GetExpandCollapsePattern() = 0;
    virtual std::shared_ptr<TogglePattern> GetTogglePattern() = 0;
    virtual std::shared_ptr<LegacyIAccessiblePattern> GetLegacyIAccessiblePattern() = 0;
};

class PropertyChangedEventHandler {
public:
    virtual ~PropertyChangedEventHandler() = default;
    virtual void HandlePropertyChangedEvent(const ElementRef& sender, int propertyId,
                                            const PropertyValue& newValue) = 0;
};

class AutomationEventHandler {
public:
    virtual ~AutomationEventHandler() = default;
    virtual void HandleAutomationEvent(const ElementRef& sender, int eventId) = 0;
};

// One client's view of the desktop. It owns the handlers registered through it: they
// stay until removed or until the object is destroyed. Once a removal returns, the
// handler is not called again, except by a delivery already running on the calling
// thread. Handlers may search, register and remove handlers while they are called.
class Automation {
public:
    virtual ~Automation() = default;

    virtual ElementRef GetRootElement() = 0;
    virtual Condition CreateTrueCondition() = 0;
    virtual Condition CreatePropertyCondition(int propertyId, PropertyValue value) = 0;
    virtual bool CompareElements(const ElementRef& a, const ElementRef& b) = 0;
    // The nearest ancestor in the control view; null above the root.
    virtual ElementRef GetControlViewParent(const ElementRef& element) = 0;

    virtual void AddPropertyChangedEventHandler(
        const ElementRef& element, int scope,
        const std::shared_ptr<PropertyChangedEventHandler>& handler,
        const std::vector<int>& propertyIds) = 0;
    virtual void RemovePropertyChangedEventHandler(
        const ElementRef& element, const std::shared_ptr<PropertyChangedEventHandler>& handler) = 0;
    virtual void AddAutomationEventHandler(
        int eventId, const ElementRef& element, int scope,
        const std::shared_ptr<AutomationEventHandler>& handler) = 0;
    virtual void RemoveAutomationEventHandler(
        int eventId, const ElementRef& element,
        const std::shared_ptr<AutomationEventHandler>& handler) = 0;
    virtual void RemoveAllEventHandlers() = 0;
};

// Makes one Automation object per call; throws AutomationError when it cannot.
class AutomationFactory {
public:
    virtual ~AutomationFactory() = default;
    virtual std::shared_ptr<Automation> CreateAutomation() = 0;
};

}  // namespace mossfeather::platform
