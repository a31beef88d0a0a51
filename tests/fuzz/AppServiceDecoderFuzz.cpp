// libFuzzer target: the AppService frame decoder on arbitrary bytes. Whatever it accepts
// must encode again, and decode from that to the same message.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "appservice/AppServiceCodec.h"
#include "tests/fuzz/FuzzSupport.h"

using namespace mossfeather::platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    CodecLimits limits;
    limits.maxFrameBytes = 1u << 20;
    const std::span<const std::uint8_t> bytes(data, size);
    std::string error;
    if (auto frame = DecodeFrame(bytes, error, limits)) {
        const auto again = EncodeFrame(*frame, limits);
        const auto back = again ? DecodeFrame(*again, error, limits) : std::nullopt;
        FUZZ_CHECK(back && *back == *frame);
    } else {
        FUZZ_CHECK(!error.empty());  // every rejection names its reason
    }
    if (auto set = DecodeValueSet(bytes, error, limits)) {
        const auto again = EncodeValueSet(*set, limits);
        const auto back = again ? DecodeValueSet(*again, error, limits) : std::nullopt;
        FUZZ_CHECK(back && *back == *set);
    }
    return 0;
}
