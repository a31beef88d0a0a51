// Round trip over a pseudo-terminal: the emulated keyboard sends a key press and the
// daemon's keyboard answers with its feedback LED, once with the keyboard classes in this
// process and once through the daemon program (activated on a private bus, the emulator
// plugged into its device directory); beside them, a bare one-byte echo over a
// pseudo-terminal. Each reports the median and 99th percentile of its round trips.
#include <poll.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/DaemonRig.h"
#include "bench/RoundTrips.h"
#include "daemon/core/Keyboard.h"
#include "daemon/core/KeyboardConnectionSerialWindows.h"
#include "daemon/core/KeyboardProtocol.h"
#include "platform/Debug.h"
#include "platform/SerialPort.h"
#include "platform/ThreadPool.h"
#include "tools/kbemu/Emulator.h"
#include "tools/kbemu/PseudoTerminal.h"

namespace {

using namespace mossfeather;
using Clock = std::chrono::steady_clock;

using bench::kPatience;
using bench::kRoundTrips;
using bench::ReportPercentiles;

// The decoder's traces would drown the report.
class SilentSink final : public platform::DebugSink {
public:
    void Write(std::string_view) override {}
};

nlohmann::json Layout() {
    return nlohmann::json::parse(R"({
      "model": "lumen", "currentLayer": 0,
      "layers": [ { "type": 0, "keys": [
        { "row": 1, "position": 2, "shape": 0, "slot": 3, "action": 0 } ] } ]
    })");
}

void BM_KeyPressToFeedbackLed(benchmark::State& state) {
    SilentSink silent;
    platform::DebugSink* previousSink = platform::SetDebugSink(&silent);
    platform::ThreadPool pool(2);
    // Declared before the emulator, whose reader thread uses them until it is gone.
    std::mutex mutex;
    std::condition_variable arrived;
    int leds = 0;
    Clock::time_point ledTime;
    kbemu::Emulator emulator(Layout());
    emulator.SetCommandListener([&](const kbemu::ReceivedCommand& command) {
        if (command.code != kbemu::kSetLed) {
            return;
        }
        std::lock_guard lock(mutex);
        ++leds;
        ledTime = command.time;
        arrived.notify_all();
    });

    auto port = platform::OpenSerialPort(emulator.SlavePath());
    if (!port) {
        state.SkipWithError("cannot open the pseudo-terminal");
        platform::SetDebugSink(previousSink);
        return;
    }
    auto serial = std::make_unique<KeyboardConnectionSerialWindows>(std::move(port), pool);
    serial->StartReading();
    KeyboardProtocol handshake(std::move(serial), 0, pool);
    std::promise<KeyboardValidationResult> done;
    handshake.Connect([&](KeyboardValidationResult r) { done.set_value(std::move(r)); });
    auto future = done.get_future();
    if (future.wait_for(kPatience) != std::future_status::ready) {
        state.SkipWithError("no handshake");
        platform::SetDebugSink(previousSink);
        return;
    }
    KeyboardValidationResult result = future.get();
    Keyboard keyboard("Lumen", emulator.SlavePath(), handshake.TakeConnection(), 0,
                      static_cast<int32_t>(result.firmwareVersion), std::move(result.layers),
                      result.currentLayer, std::move(result.appPaths), pool);

    std::vector<double> samples;
    samples.reserve(kRoundTrips);
    for (auto _ : state) {
        std::unique_lock lock(mutex);
        const int expected = leds + 1;
        lock.unlock();
        const Clock::time_point start = Clock::now();
        emulator.SendKeyDown(0, 2, 1);
        lock.lock();
        if (!arrived.wait_for(lock, kPatience, [&] { return leds >= expected; })) {
            state.SkipWithError("no feedback LED");
            break;
        }
        const double seconds = std::chrono::duration<double>(ledTime - start).count();
        state.SetIterationTime(seconds);
        samples.push_back(seconds);
    }
    ReportPercentiles(state, std::move(samples));
    platform::SetDebugSink(previousSink);
}
BENCHMARK(BM_KeyPressToFeedbackLed)
    ->Iterations(kRoundTrips)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

void BM_DaemonKeyPressToFeedbackLed(benchmark::State& state) {
    std::mutex mutex;
    std::condition_variable arrived;
    int leds = 0;
    Clock::time_point ledTime;
    bench::DaemonRig rig({.listener = [&](const kbemu::ReceivedCommand& command) {
        if (command.code != kbemu::kSetLed) {
            return;
        }
        std::lock_guard lock(mutex);
        ++leds;
        ledTime = command.time;
        arrived.notify_all();
    }});
    if (!rig.Activate(1, kPatience)) {
        state.SkipWithError("the daemon found no keyboard");
        return;
    }
    // Frames of the handshake and of the first snapshot settle first.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    std::vector<double> samples;
    samples.reserve(kRoundTrips);
    for (auto _ : state) {
        std::unique_lock lock(mutex);
        const int expected = leds + 1;
        lock.unlock();
        const Clock::time_point start = Clock::now();
        rig.Emulator().SendKeyDown(0, 2, 1);
        lock.lock();
        if (!arrived.wait_for(lock, kPatience, [&] { return leds >= expected; })) {
            state.SkipWithError("no feedback LED");
            break;
        }
        const double seconds = std::chrono::duration<double>(ledTime - start).count();
        state.SetIterationTime(seconds);
        samples.push_back(seconds);
    }
    ReportPercentiles(state, std::move(samples));
}
BENCHMARK(BM_DaemonKeyPressToFeedbackLed)
    ->Iterations(kRoundTrips)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

void BM_PseudoTerminalEcho(benchmark::State& state) {
    bench::PseudoTerminalEcho(state);
}
BENCHMARK(BM_PseudoTerminalEcho)
    ->Iterations(kRoundTrips)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
