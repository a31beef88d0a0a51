// A client's Keyboard::SetLed through the daemon's API on D-Bus until its frame reaches the
// emulated keyboard: the daemon program (activated on a private bus) drives an emulator
// plugged into a device directory. Beside it, in the same run, a bare sdbus-c++ method
// round trip on the same kind of bus and a bare one-byte pseudo-terminal echo.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "bench/DaemonRig.h"
#include "bench/RoundTrips.h"

namespace {

using bench::Clock;
using bench::kPatience;
using bench::kRoundTrips;

void BM_ApiSetLedToFrame(benchmark::State& state) {
    // The frames of SetLed at matrix (2, 1), by their red byte.
    std::mutex mutex;
    std::condition_variable arrived;
    int lastRed = -1;
    Clock::time_point frameTime;
    bench::DaemonRig rig({.listener = [&](const kbemu::ReceivedCommand& command) {
        const auto& p = command.payload;
        if (command.code != kbemu::kSetLed || p.size() < 6 || p[1] != 2 || p[2] != 1) {
            return;
        }
        std::lock_guard lock(mutex);
        lastRed = p[3];
        frameTime = command.time;
        arrived.notify_all();
    }});
    auto daemon = rig.Activate(1, kPatience);
    if (!daemon) {
        state.SkipWithError("the daemon found no keyboard");
        return;
    }
    auto keyboard = daemon->Keyboards()[0];

    std::vector<double> samples;
    samples.reserve(kRoundTrips);
    int red = 0;
    for (auto _ : state) {
        red = red % 250 + 1;
        const Clock::time_point start = Clock::now();
        keyboard->SetLed(4, 2, red, 0, 0, 1, 0);
        std::unique_lock lock(mutex);
        if (!arrived.wait_for(lock, kPatience, [&] { return lastRed == red; })) {
            state.SkipWithError("no frame");
            break;
        }
        const double seconds = std::chrono::duration<double>(frameTime - start).count();
        state.SetIterationTime(seconds);
        samples.push_back(seconds);
    }
    bench::ReportPercentiles(state, std::move(samples));
    daemon.reset();
    rig.Quit();
}
BENCHMARK(BM_ApiSetLedToFrame)
    ->Iterations(kRoundTrips)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

void BM_SdbusMethodRoundTrip(benchmark::State& state) {
    bench::SdbusMethodRoundTrip(state);
}
BENCHMARK(BM_SdbusMethodRoundTrip)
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
