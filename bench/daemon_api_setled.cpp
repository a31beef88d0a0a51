// A client's Keyboard::SetLed through the daemon's API on D-Bus until its frame reaches the
// emulated keyboard: the daemon program (activated on a private bus) drives an emulator
// plugged into a device directory. Beside it, in the same run, a bare sdbus-c++ method
// round trip on the same kind of bus and a bare one-byte pseudo-terminal echo.
#include <benchmark/benchmark.h>

#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/DaemonBusProxy.h"
#include "api/DbusWire.h"
#include "bench/RoundTrips.h"
#include "platform/Settings.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/TemporaryFolder.h"
#include "tools/kbemu/DevicePlug.h"
#include "tools/kbemu/Emulator.h"

namespace {

using bench::Clock;
using bench::kPatience;
using bench::kRoundTrips;
using namespace MossfeatherDaemon;

nlohmann::json Layout() {
    return nlohmann::json::parse(R"({
      "model": "lumen", "currentLayer": 0,
      "layers": [ { "type": 0, "keys": [
        { "row": 1, "position": 2, "shape": 0, "slot": 3, "action": 0 } ] } ]
    })");
}

void BM_ApiSetLedToFrame(benchmark::State& state) {
    mossfeather::testing::TemporaryFolder folder;
    const auto devices = folder.Path() / "devices";
    std::filesystem::create_directories(devices);

    // The frames of SetLed at matrix (2, 1), by their red byte.
    std::mutex mutex;
    std::condition_variable arrived;
    int lastRed = -1;
    Clock::time_point frameTime;
    kbemu::Emulator emulator(Layout());
    emulator.SetCommandListener([&](const kbemu::ReceivedCommand& command) {
        const auto& p = command.payload;
        if (command.code != kbemu::kSetLed || p.size() < 6 || p[1] != 2 || p[2] != 1) {
            return;
        }
        std::lock_guard lock(mutex);
        lastRed = p[3];
        frameTime = command.time;
        arrived.notify_all();
    });
    kbemu::DevicePlug plug(
        devices,
        {.id = "kb1", .name = "Bench Keyboard", .vendorId = mossfeather::settings::UsbVendorId()});
    plug.PlugKeyboard(emulator.SlavePath());

    mossfeather::testing::PrivateBus bus(
        {.services = {{dbus::kBusName, {MOSSFEATHER_DAEMON_PATH}}},
         .environment = {{"MOSSFEATHER_DEVICE_DIR", devices.string()},
                         {"XDG_DATA_HOME", (folder.Path() / "data").string()}}});
    auto client = dbus::ConnectBus(bus.Address());
    auto factory = client->GetActivationFactory(kDaemonClassId);
    auto daemon = factory->ActivateInstance();
    const auto deadline = Clock::now() + kPatience;
    while (daemon->Keyboards().empty() && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const auto keyboards = daemon->Keyboards();
    if (keyboards.size() != 1) {
        state.SkipWithError("the daemon found no keyboard");
        factory->Quit();
        return;
    }
    auto keyboard = keyboards[0];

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
    factory->Quit();
}
BENCHMARK(BM_ApiSetLedToFrame)
    ->Iterations(kRoundTrips)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// A method with one argument and no result, served by an object on its own connection and
// event-loop thread, called synchronously from another connection.
void BM_SdbusMethodRoundTrip(benchmark::State& state) {
    mossfeather::testing::PrivateBus bus;
    auto serverConnection = sdbus::createSessionBusConnectionWithAddress(bus.Address());
    serverConnection->requestName("bench.Echo");
    auto object = sdbus::createObject(*serverConnection, "/bench");
    object->registerMethod("Ping").onInterface("bench.Echo").implementedAs([](std::int32_t) {});
    object->finishRegistration();
    std::thread loop([&] { serverConnection->enterEventLoop(); });

    auto clientConnection = sdbus::createSessionBusConnectionWithAddress(bus.Address());
    auto proxy = sdbus::createProxy(*clientConnection, "bench.Echo", "/bench");
    std::vector<double> samples;
    samples.reserve(kRoundTrips);
    std::int32_t i = 0;
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        proxy->callMethod("Ping").onInterface("bench.Echo").withArguments(++i);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        samples.push_back(seconds);
    }
    bench::ReportPercentiles(state, std::move(samples));
    serverConnection->leaveEventLoop();
    loop.join();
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
