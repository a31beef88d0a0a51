// The Intel HEX check: never crashes, and its verdict is consistent.
#include <string_view>

#include "daemon/core/IntelHex.h"
#include "tests/fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const mossfeather::IntelHexVerdict verdict = mossfeather::CheckIntelHex(text);
    // A verdict is either valid with no fault named, or invalid with its reason.
    FUZZ_CHECK(verdict.valid == verdict.reason.empty());
    if (verdict.valid) {
        FUZZ_CHECK(verdict.line == 0);
    }
    return 0;
}
