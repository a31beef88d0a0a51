#include "app/VirtualKeyToHid.h"

namespace mossfeather {

// Sixteen virtual keys a line, the first one's value at the end of each line.
// clang-format off
const std::array<std::int32_t, 223> VirtualKeyToHid = {
    0, 0, 0, 41, 0, 0, 0, 0, 42, 43, 0, 0, 156, 40, 0, 0,  // 0x00
    225, 224, 226, 72, 57, 0, 0, 0, 0, 0, 0, 41, 0, 0, 0, 0,  // 0x10
    44, 75, 78, 77, 74, 80, 82, 79, 81, 119, 70, 116, 0, 73, 76, 117,  // 0x20
    39, 30, 31, 32, 33, 34, 35, 36, 37, 38, 0, 0, 0, 0, 0, 0,  // 0x30
    0, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18,  // 0x40
    19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 227, 231, 101, 0, 0,  // 0x50
    98, 89, 90, 91, 92, 93, 94, 95, 96, 97, 85, 87, 159, 45, 219, 84,  // 0x60
    58, 59, 60, 61, 62, 63, 64, 65, 66, 67, 68, 69, 104, 105, 106, 107,  // 0x70
    108, 109, 110, 111, 112, 113, 114, 115, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x80
    83, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x90
    225, 229, 224, 228, 226, 230, 0, 0, 0, 120, 0, 0, 74, 0, 0, 0,  // 0xA0
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 51, 46, 54, 45, 55, 56,  // 0xB0
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0xC0
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 47, 49, 48, 52,  // 0xD0
};
// clang-format on

std::int32_t HidUsageForVirtualKey(std::int64_t virtualKey) {
    if (virtualKey < 0 || virtualKey >= static_cast<std::int64_t>(VirtualKeyToHid.size())) {
        return 0;
    }
    return VirtualKeyToHid[static_cast<std::size_t>(virtualKey)];
}

}  // namespace mossfeather
