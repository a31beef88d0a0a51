#pragma once

#include <array>
#include <cstdint>

namespace mossfeather {

// USB HID usages (Keyboard/Keypad page) of the Windows virtual keys 0..222; 0 is no usage.
extern const std::array<std::int32_t, 223> VirtualKeyToHid;

// The usage of a virtual key; keys outside the table give 0.
std::int32_t HidUsageForVirtualKey(std::int64_t virtualKey);

}  // namespace mossfeather
