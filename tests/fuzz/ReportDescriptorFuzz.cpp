// The HID report descriptor parser: never reads past the descriptor, and the keyboard
// test agrees with the list of applications.
#include <algorithm>
#include <span>
#include <vector>

#include "platform/ReportDescriptor.h"
#include "tests/fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A copy of exactly size bytes, so ASan sees any read past its end.
    const std::vector<std::uint8_t> descriptor(data, data + size);
    const std::span<const std::uint8_t> bytes(descriptor);
    const auto applications = mossfeather::platform::TopLevelApplications(bytes);
    const bool keyboard = std::any_of(applications.begin(), applications.end(),
                                      [](auto& a) { return a.usagePage == 1 && a.usage == 6; });
    FUZZ_CHECK(keyboard == mossfeather::platform::HasKeyboardApplication(bytes));
    return 0;
}
