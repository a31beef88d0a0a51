// A client's Keyboard::SetLed through the daemon's API on D-Bus until its frame reaches the
// emulated keyboard: the daemon program (activated on a private bus) drives an emulator
// plugged into a device directory. Beside it, in the same run, a bare sdbus-c++ method
// round trip on the same kind of bus and a bare one-byte pseudo-terminal echo.
#include <benchmark/benchmark.h>

#include "bench/DaemonRig.h"
#include "bench/RoundTrips.h"

namespace {

using bench::Clock;
using bench::kPatience;

void BM_ApiSetLedToFrame(benchmark::State& state) {
    bench::FrameWatch frames(bench::IsSetLedAtTwoOne);
    bench::DaemonRig rig({.listener = frames.Listener()});
    auto daemon = rig.ActivateOneOrSkip(state, kPatience);
    if (!daemon) {
        return;
    }
    auto keyboard = daemon->Keyboards()[0];

    int red = 0;
    bench::TimeRoundTrips(state, "no frame", [&](Clock::time_point) {
        red = red % 250 + 1;
        keyboard->SetLed(4, 2, red, 0, 0, 1, 0);
        return bench::WaitForRed(frames, red);
    });
    daemon.reset();
    rig.Quit();
}
MOSSFEATHER_ROUND_TRIP_BENCHMARK(BM_ApiSetLedToFrame);

using bench::BM_SdbusMethodRoundTrip;
MOSSFEATHER_ROUND_TRIP_BENCHMARK(BM_SdbusMethodRoundTrip);

using bench::BM_PseudoTerminalEcho;
MOSSFEATHER_ROUND_TRIP_BENCHMARK(BM_PseudoTerminalEcho);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    bench::KeepingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    bench::PrintRow(reporter, "API SetLed over D-Bus -> frame", "BM_ApiSetLedToFrame",
                    {"BM_SdbusMethodRoundTrip"}, "D-Bus round trip", "<= 1.2x");
    return 0;
}
