#pragma once

#include <string>
#include <string_view>

#include "daemon/meeting/MeetingStatusDetector.h"
#include "platform/Automation.h"
#include "platform/ProcessTable.h"

// Searches and presses on the desktop shared by the detectors and the key actions.
// Each search uses the cache's automation object for its condition, returns the first
// match or null, and throws platform::AutomationError when the elements cannot be
// listed. Elements whose name cannot be read are skipped. All name tests are
// case-sensitive substring tests.
namespace mossfeather {

// The first element in scope (children or descendants) whose name contains text.
platform::ElementRef UiaFindByName(const UiaElementCache& cache,
                                   const platform::ElementRef& element, int scope,
                                   std::string_view text);
platform::ElementRef UiaFindDescendantByName(const UiaElementCache& cache,
                                             const platform::ElementRef& element,
                                             std::string_view text);
// The first child whose name begins with the first 6 characters of text.
platform::ElementRef UiaFindChildByNamePrefix(const UiaElementCache& cache,
                                              const platform::ElementRef& element,
                                              std::string_view text);
// The first child whose class name is className exactly; null also when that search
// fails.
platform::ElementRef UiaFindChildByClassName(const UiaElementCache& cache,
                                             const platform::ElementRef& element,
                                             const std::string& className);
// In the children whose name contains childText, in order: the first descendant whose
// name contains descendantText.
platform::ElementRef UiaFindInNamedChild(const UiaElementCache& cache,
                                         const platform::ElementRef& element,
                                         std::string_view childText,
                                         std::string_view descendantText);
int UiaChildCount(const UiaElementCache& cache, const platform::ElementRef& element);
// Presses through the first pattern the element has: Invoke, ExpandCollapse (collapse
// unless collapsed, else expand), Toggle, LegacyIAccessible's default action.
void UiaInvoke(const platform::ElementRef& element);

// A process FindProcess found (Linux has no handle to close: the pid is enough).
struct ProcessInfo {
    int process = 0;
    bool found = false;
};

// The first process, in pid order, whose executable's full path contains name.
ProcessInfo FindProcess(platform::ProcessTable& table, std::string_view name);

}  // namespace mossfeather
