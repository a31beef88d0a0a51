#pragma once

// The texts and timings the Teams detector's search and its monitor share.

#include <chrono>
#include <cstdint>
#include <string_view>

#include "daemon/meeting/TeamsDetector.h"
#include "daemon/meeting/UiaHelpers.h"

namespace mossfeather {

namespace teams_detail {

using namespace std::chrono_literals;

inline constexpr std::string_view kTeamsWindow = "Microsoft Teams";
inline constexpr std::string_view kCompactWindow = "| Microsoft Teams";
inline constexpr std::string_view kMeetingControls = "Meeting controls";
inline constexpr std::string_view kCallingControls = "Calling controls";
inline constexpr std::string_view kMicrophone = "Ctrl+Shift+M";
inline constexpr std::string_view kCamera = "Ctrl+Shift+O";

inline constexpr int kSearchAttempts = 15;
inline constexpr auto kSearchInterval = 2s;
inline constexpr auto kMonitorInterval = 1s;

inline bool Contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

inline platform::ElementRef FindChild(const UiaElementCache& cache,
                                      const platform::ElementRef& element, std::string_view text) {
    return UiaFindByName(cache, element, platform::TreeScopeChildren, text);
}

inline platform::WindowHandle WindowOf(const platform::ElementRef& element) {
    return element ? element->CurrentNativeWindowHandle().value_or(0) : 0;
}

}  // namespace teams_detail

// One monitor per found meeting: it runs while its generation is the meeting watched.
struct TeamsDetector::MonitorRun {
    std::uint64_t generation;
    int lastVideo = 0;
    platform::TimerId timer = 0;  // guarded by timersMutex_
};

}  // namespace mossfeather
