// The configuration record decoder on arbitrary payloads of both keyboard models.
#include <cstdio>

#include "daemon/core/ConfigurationDecoder.h"
#include "tests/fuzz/FuzzSupport.h"

// The configuration decoder traces its sizes on standard output.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return SilenceStandardOutput();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput input(data, size);
    const int model = input.Byte() & 1;
    auto config = mossfeather::DecodeConfiguration(
        input.Rest(), static_cast<std::uint32_t>(input.RestSize()), model);
    (void)config;
    return 0;
}
