// Frame reassembly and event decoding fed the same byte stream whole and in random
// splits: nothing may crash, and both must yield the same events.
#include <cstdio>
#include <memory>
#include <vector>

#include "daemon/core/KeyboardProtocol.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

class Recorder final : public mossfeather::EventReceived {
public:
    void OnEvent(std::unique_ptr<mossfeather::Event> event) override {
        types.push_back(event->Type());
    }
    std::vector<int> types;
};

std::vector<int> Feed(int model, const std::uint8_t* data, std::size_t size, std::uint32_t seed) {
    Recorder recorder;
    mossfeather::KeyboardProtocol::State::FrameReader reader;
    reader.receiver = &recorder;
    reader.model = model;
    std::size_t pos = 0;
    while (pos < size) {
        std::size_t chunk = size - pos;
        if (seed != 0) {
            seed = seed * 1103515245u + 12345u;
            chunk = std::min<std::size_t>(chunk, 1 + (seed >> 16) % 64);
        }
        reader.OnBytes(data + pos, static_cast<std::uint32_t>(chunk));
        pos += chunk;
    }
    return recorder.types;
}

}  // namespace

// The configuration decoder traces its sizes on standard output.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return SilenceStandardOutput();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput input(data, size);
    const int model = input.Byte() & 1;
    std::uint32_t seed = 0;
    for (int i = 0; i < 4; ++i)
        seed = (seed << 8) | input.Byte();
    const auto whole = Feed(model, input.Rest(), input.RestSize(), 0);
    const auto split = Feed(model, input.Rest(), input.RestSize(), seed | 1u);
    FUZZ_CHECK(whole == split);
    return 0;
}
