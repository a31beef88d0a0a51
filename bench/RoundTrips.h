#pragma once

// Pieces the round-trip benchmarks share: percentiles as counters, and the bare
// pseudo-terminal echo they are measured beside.
#include <poll.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

#include "platform/SerialPort.h"
#include "tests/support/PrivateBus.h"
#include "tools/kbemu/PseudoTerminal.h"

namespace bench {

using Clock = std::chrono::steady_clock;

constexpr int kRoundTrips = 2000;
constexpr auto kPatience = std::chrono::seconds(10);

// Median and 99th percentile in microseconds, as counters of the run.
inline void ReportPercentiles(benchmark::State& state, std::vector<double> seconds) {
    if (seconds.empty()) {
        return;
    }
    std::sort(seconds.begin(), seconds.end());
    auto at = [&](double q) {
        return seconds[std::min(seconds.size() - 1, static_cast<size_t>(q * seconds.size()))];
    };
    state.counters["median_us"] = at(0.5) * 1e6;
    state.counters["p99_us"] = at(0.99) * 1e6;
}

// One byte from the master to a thread on the slave side that echoes it back.
inline void PseudoTerminalEcho(benchmark::State& state) {
    kbemu::PseudoTerminal pty;
    std::unique_ptr<mossfeather::platform::SerialPort> port =
        mossfeather::platform::OpenSerialPort(pty.SlavePath());
    if (!port) {
        state.SkipWithError("cannot open the pseudo-terminal");
        return;
    }
    std::thread echo([&] {
        uint8_t buffer[64];
        for (;;) {
            const auto read = port->Read(buffer, sizeof buffer);
            if (read.status != mossfeather::platform::SerialPort::ReadResult::Status::Data ||
                !port->WriteAll(buffer, read.count)) {
                return;
            }
        }
    });

    const int master = pty.MasterFd();
    std::vector<double> samples;
    samples.reserve(kRoundTrips);
    for (auto _ : state) {
        uint8_t byte = 0x5A;
        const Clock::time_point start = Clock::now();
        if (::write(master, &byte, 1) != 1) {
            state.SkipWithError("write failed");
            break;
        }
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(kPatience.count() * 1000)) != 1 ||
            ::read(master, &byte, 1) != 1) {
            state.SkipWithError("no echo");
            break;
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        samples.push_back(seconds);
    }
    port->Close();
    echo.join();
    ReportPercentiles(state, std::move(samples));
}

// A method with one argument and no result, served by an object on its own connection and
// event-loop thread, called synchronously from another connection.
inline void SdbusMethodRoundTrip(benchmark::State& state) {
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
    ReportPercentiles(state, std::move(samples));
    serverConnection->leaveEventLoop();
    loop.join();
}

}  // namespace bench
