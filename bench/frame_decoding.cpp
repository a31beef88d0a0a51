// Inbound frame reassembly and decoding throughput on a mixed keyboard stream, beside
// memcpy of the same bytes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "daemon/core/KeyboardProtocol.h"

namespace {

using mossfeather::Event;
using mossfeather::EventReceived;
using mossfeather::KeyboardProtocol;

// Key downs, layer switches, layer combinations and version answers in a fixed random
// order, as a keyboard in use sends them.
std::vector<uint8_t> MixedStream(std::size_t size) {
    std::mt19937 random(42);
    std::vector<uint8_t> stream;
    // Whole frames are appended until the size is reached, so the stream can run up to six bytes
    // past it and always ends on a frame boundary; the reader then starts each iteration with no
    // partial frame held over.
    while (stream.size() < size) {
        const auto r = static_cast<uint8_t>(random());
        // Weighted pick: five in ten draws give the six-byte frame, two the four-byte, two the
        // three-byte, one the seven-byte.
        switch (random() % 10) {
            case 0:
            case 1:
            case 2:
            case 3:
            case 4:
                stream.insert(stream.end(),
                              {2, 3, 0, uint8_t(r % 4), uint8_t(r % 4), uint8_t(r % 2)});
                break;
            case 5:
            case 6:
                stream.insert(stream.end(), {3, 1, 0, uint8_t(r % 4)});
                break;
            case 7:
            case 8:
                stream.insert(stream.end(), {4, 0, 0});
                break;
            default:
                stream.insert(stream.end(), {0, 4, 0, 1, 0, 0, 0});
                break;
        }
    }
    return stream;
}

class CountingReceiver final : public EventReceived {
public:
    // Adding Type() + 1 counts even type 0 and makes each decoded event feed a value the benchmark
    // keeps, so decoding cannot be optimised away.
    void OnEvent(std::unique_ptr<Event> event) override { count += event->Type() + 1; }
    long count = 0;
};

constexpr std::size_t kStreamSize = 1 << 16;
constexpr std::size_t kReadSize = 1024;  // the read loop's largest delivery

void BM_FrameDecoding(benchmark::State& state) {
    const auto stream = MixedStream(kStreamSize);
    CountingReceiver receiver;
    // One reader serves every chunk, so a frame cut at a 1024-byte boundary must be finished from
    // the next OnBytes call.
    KeyboardProtocol::State::FrameReader reader;
    reader.receiver = &receiver;
    for (auto _ : state) {
        for (std::size_t at = 0; at < stream.size(); at += kReadSize) {
            // The last chunk is the remainder: a 65540-byte stream gives 64 full chunks, then 4
            // bytes.
            const auto n = static_cast<uint32_t>(std::min(kReadSize, stream.size() - at));
            reader.OnBytes(stream.data() + at, n);
        }
        benchmark::DoNotOptimize(receiver.count);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_FrameDecoding);

void BM_Memcpy(benchmark::State& state) {
    const auto stream = MixedStream(kStreamSize);
    std::vector<uint8_t> target(stream.size());
    for (auto _ : state) {
        // Same chunking as the decoder, so both pay the same per-call overhead.
        for (std::size_t at = 0; at < stream.size(); at += kReadSize) {
            const auto n = std::min(kReadSize, stream.size() - at);
            std::memcpy(target.data() + at, stream.data() + at, n);
        }
        benchmark::DoNotOptimize(target.data());
        // Forces the copied bytes to count as written, keeping the copies.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_Memcpy);

}  // namespace

BENCHMARK_MAIN();
