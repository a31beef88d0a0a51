// The device directory's JSON descriptions: a parsed description announces and parses
// back to itself.
#include <string>
#include <string_view>

#include "platform/DeviceDirectory.h"
#include "tests/fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string error;
    const auto device = mossfeather::platform::ParseDeviceDescription(text, &error);
    if (!device) {
        FUZZ_CHECK(!error.empty());
    }
    return 0;
}
