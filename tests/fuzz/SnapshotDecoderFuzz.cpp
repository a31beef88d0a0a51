// The UI host's keyboard snapshot decoder on any value set the AppService decoder accepts:
// it either decodes or refuses with its error, and a hostile count costs no more than the
// set holds.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "app/KeyboardDecoder.h"
#include "appservice/AppServiceCodec.h"
#include "tests/fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string error;
    const auto set = mossfeather::platform::DecodeValueSet(std::span(data, size), error, {});
    if (!set) {
        return 0;
    }
    try {
        const auto keyboards = mossfeather::KeyboardDecoder::DecodeKeyboards(*set);
        if (keyboards) {
            FUZZ_CHECK(keyboards->TryGetArray() != nullptr);
        }
    } catch (const mossfeather::KeyboardDecodeError&) {
    }
    return 0;
}
