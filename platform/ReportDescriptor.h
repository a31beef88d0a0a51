#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace mossfeather::platform {

// Usage of a top-level application collection of a HID report descriptor.
struct HidApplication {
    std::uint16_t usagePage = 0;
    std::uint16_t usage = 0;
    bool operator==(const HidApplication&) const = default;
};

// The top-level application collections of a report descriptor, in order. Long items
// are skipped; parsing stops at a truncated or malformed item, keeping what it found.
std::vector<HidApplication> TopLevelApplications(std::span<const std::uint8_t> descriptor);

// True when a top-level application collection is a keyboard (usage page 1, usage 6).
bool HasKeyboardApplication(std::span<const std::uint8_t> descriptor);

}  // namespace mossfeather::platform
