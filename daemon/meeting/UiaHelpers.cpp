/*
 * Name-based searches over a UI Automation tree, plus invoking an element and finding a process by
 * its path. Each search takes its automation object from a UiaElementCache, and a missing one
 * becomes an AutomationError. Most searches return null for a null starting element. Names match
 * by substring, or by a prefix cut to six code points. Automation errors from searches propagate,
 * except in the class-name search.
 */
#include "daemon/meeting/UiaHelpers.h"

#include "platform/Debug.h"

namespace mossfeather {

namespace {

using platform::ElementRef;

// Throws kErrorPointer rather than returning null, so callers fail through their automation-error
// handling.
platform::Automation& AutomationOf(const UiaElementCache& cache) {
    if (!cache.automation) {
        throw platform::AutomationError(platform::kErrorPointer, "no automation object");
    }
    return *cache.automation;
}

// Does no null check on element; its callers check first.
std::vector<ElementRef> All(const UiaElementCache& cache, const ElementRef& element, int scope) {
    return element->FindAll(scope, AutomationOf(cache).CreateTrueCondition());
}

// The first element of the scope whose readable name satisfies test.
template <typename Test>
ElementRef FirstNamed(const UiaElementCache& cache, const ElementRef& element, int scope,
                      Test test) {
    if (!element) {
        return nullptr;
    }
    // The test sees each element's name as a std::string.
    return element->FindFirstNamed(scope, AutomationOf(cache).CreateTrueCondition(), test);
}

// The first count code points of UTF-8 text.
std::string_view LeadingCharacters(std::string_view text, std::size_t count) {
    // Counts UTF-8 lead bytes and skips continuation bytes (10xxxxxx). Example: "héllo" with count
    // 2 moves past 'h' to 1, past é's lead byte to 2, and past its continuation byte to 3, giving
    // "hé" in 3 bytes. A count of 0 or empty text gives "".
    std::size_t end = 0;
    while (end < text.size() && count > 0) {
        ++end;
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
            ++end;
        }
        --count;
    }
    return text.substr(0, end);
}

}  // namespace

ElementRef UiaFindByName(const UiaElementCache& cache, const ElementRef& element, int scope,
                         std::string_view text) {
    return FirstNamed(cache, element, scope, [&](const std::string& name) {
        return name.find(text) != std::string::npos;
    });
}

ElementRef UiaFindDescendantByName(const UiaElementCache& cache, const ElementRef& element,
                                   std::string_view text) {
    return UiaFindByName(cache, element, platform::TreeScopeDescendants, text);
}

ElementRef UiaFindChildByNamePrefix(const UiaElementCache& cache, const ElementRef& element,
                                    std::string_view text) {
    // Only the first six code points must start the child's name. For example, "Meeting controls"
    // matches any child starting "Meetin".
    const std::string_view prefix = LeadingCharacters(text, 6);
    return FirstNamed(cache, element, platform::TreeScopeChildren,
                      [&](const std::string& name) { return name.starts_with(prefix); });
}

ElementRef UiaFindChildByClassName(const UiaElementCache& cache, const ElementRef& element,
                                   const std::string& className) {
    if (!element) {
        return nullptr;
    }
    const auto condition =
        AutomationOf(cache).CreatePropertyCondition(platform::kClassNamePropertyId, className);
    // A failed search here returns null instead of throwing.
    try {
        return element->FindFirst(platform::TreeScopeChildren, condition);
    } catch (const platform::AutomationError&) {
        return nullptr;
    }
}

ElementRef UiaFindInNamedChild(const UiaElementCache& cache, const ElementRef& element,
                               std::string_view childText, std::string_view descendantText) {
    if (!element) {
        return nullptr;
    }
    // A child whose name cannot be read or lacks childText is skipped. The first match found under
    // any matching child wins, and errors from listing the children propagate.
    for (auto& child : All(cache, element, platform::TreeScopeChildren)) {
        const auto name = child->CurrentName();
        if (!name || name->find(childText) == std::string::npos) {
            continue;
        }
        if (auto found = UiaFindDescendantByName(cache, child, descendantText)) {
            return found;
        }
    }
    return nullptr;
}

int UiaChildCount(const UiaElementCache& cache, const ElementRef& element) {
    const int count =
        element ? static_cast<int>(All(cache, element, platform::TreeScopeChildren).size()) : 0;
    // Also logs 0 for a null element.
    platform::DebugPrintf("childCount=%d\n", count);
    return count;
}

void UiaInvoke(const ElementRef& element) {
    if (!element) {
        return;
    }
    // Patterns are tried in order: invoke, expand/collapse, toggle, then the legacy default
    // action. Any state other than collapsed is collapsed. An element with none of these patterns
    // is left alone.
    if (auto invoke = element->GetInvokePattern()) {
        invoke->Invoke();
    } else if (auto expander = element->GetExpandCollapsePattern()) {
        if (expander->CurrentState() != platform::ExpandCollapseState::Collapsed) {
            expander->Collapse();
        } else {
            expander->Expand();
        }
    } else if (auto toggle = element->GetTogglePattern()) {
        toggle->Toggle();
    } else if (auto legacy = element->GetLegacyIAccessiblePattern()) {
        legacy->DoDefaultAction();
    }
}

ProcessInfo FindProcess(platform::ProcessTable& table, std::string_view name) {
    for (const auto& process : table.List()) {
        // Entries with pid 0 are skipped, and the first path containing name wins. No match
        // returns a default ProcessInfo.
        if (process.pid != 0 && process.path.find(name) != std::string::npos) {
            return {process.pid, true};
        }
    }
    return {};
}

}  // namespace mossfeather
