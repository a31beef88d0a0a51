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
#include <future>
#include <memory>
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

// The decoder's traces would drown the report.
class SilentSink final : public platform::DebugSink {
public:
    void Write(std::string_view) override {}
};

bool IsSetLed(const kbemu::ReceivedCommand& command) {
    return command.code == kbemu::kSetLed;
}

void BM_KeyPressToFeedbackLed(benchmark::State& state) {
    SilentSink silent;
    platform::DebugSink* previousSink = platform::SetDebugSink(&silent);
    platform::ThreadPool pool(2);
    // Declared before the emulator, whose reader thread uses it until it is gone.
    bench::FrameWatch leds(IsSetLed);
    kbemu::Emulator emulator(bench::OneKeyLayout());
    emulator.SetCommandListener(leds.Listener());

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

    bench::TimeRoundTrips(state, "no feedback LED", [&](Clock::time_point) {
        return leds.Next([&] { emulator.SendKeyDown(0, 2, 1); });
    });
    platform::SetDebugSink(previousSink);
}
MOSSFEATHER_ROUND_TRIP_BENCHMARK(BM_KeyPressToFeedbackLed);

void BM_DaemonKeyPressToFeedbackLed(benchmark::State& state) {
    bench::FrameWatch leds(IsSetLed);
    bench::DaemonRig rig({.listener = leds.Listener()});
    if (!rig.Activate(1, kPatience)) {
        state.SkipWithError("the daemon found no keyboard");
        return;
    }
    // Frames of the handshake and of the first snapshot settle first.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    bench::TimeRoundTrips(state, "no feedback LED", [&](Clock::time_point) {
        return leds.Next([&] { rig.Emulator().SendKeyDown(0, 2, 1); });
    });
}
MOSSFEATHER_ROUND_TRIP_BENCHMARK(BM_DaemonKeyPressToFeedbackLed);

using bench::BM_PseudoTerminalEcho;
MOSSFEATHER_ROUND_TRIP_BENCHMARK(BM_PseudoTerminalEcho);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    bench::KeepingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    bench::PrintRow(reporter, "key press at kbemu -> feedback frame, through the daemon program",
                    "BM_DaemonKeyPressToFeedbackLed", {"BM_PseudoTerminalEcho"}, "pty echo",
                    "<= 1.2x");
    return 0;
}
