#pragma once

// Pieces the round-trip benchmarks share: percentiles as counters, and the bare
// pseudo-terminal echo they are measured beside.
#include <poll.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

#include "platform/SerialPort.h"
#include "tests/support/PrivateBus.h"
#include "tools/kbemu/Emulator.h"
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

// Times state's iterations: roundTrip(start) does one round trip begun at start and gives
// the time it ended, or nullopt when it failed (the run ends with failure then).
template <class RoundTrip>
void TimeRoundTrips(benchmark::State& state, const char* failure, RoundTrip roundTrip) {
    std::vector<double> samples;
    samples.reserve(kRoundTrips);
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        const std::optional<Clock::time_point> end = roundTrip(start);
        if (!end) {
            state.SkipWithError(failure);
            break;
        }
        const double seconds = std::chrono::duration<double>(*end - start).count();
        state.SetIterationTime(seconds);
        samples.push_back(seconds);
    }
    ReportPercentiles(state, std::move(samples));
}

// A round-trip benchmark: a fixed number of iterations, each timed by the program.
#define MOSSFEATHER_ROUND_TRIP_BENCHMARK(function) \
    BENCHMARK(function)                            \
        ->Iterations(bench::kRoundTrips)           \
        ->UseManualTime()                          \
        ->Unit(benchmark::kMicrosecond)

// The frames an emulated keyboard receives that a filter picks: how many came, and the
// last one. Listener() goes to the emulator, which calls it on its reader thread.
class FrameWatch {
public:
    explicit FrameWatch(std::function<bool(const kbemu::ReceivedCommand&)> picks)
        : picks_(std::move(picks)) {}

    std::function<void(const kbemu::ReceivedCommand&)> Listener() {
        return [this](const kbemu::ReceivedCommand& command) {
            if (!picks_(command)) {
                return;
            }
            std::lock_guard lock(mutex_);
            ++count_;
            last_ = command;
            arrived_.notify_all();
        };
    }

    int Count() const {
        std::lock_guard lock(mutex_);
        return count_;
    }

    // Waits until done(count, last frame) holds; the last frame's time, or nullopt when
    // it does not come within kPatience.
    template <class Done>
    std::optional<Clock::time_point> WaitFor(Done done) {
        std::unique_lock lock(mutex_);
        if (!arrived_.wait_for(lock, kPatience, [&] { return done(count_, last_); })) {
            return std::nullopt;
        }
        return last_.time;
    }

    // Sends with send() and waits for the next picked frame.
    template <class Send>
    std::optional<Clock::time_point> Next(Send send) {
        const int before = Count();
        send();
        return WaitFor([&](int count, const kbemu::ReceivedCommand&) { return count > before; });
    }

private:
    std::function<bool(const kbemu::ReceivedCommand&)> picks_;
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    int count_ = 0;
    kbemu::ReceivedCommand last_;
};

// SetLed frames for matrix (2, 1); their red byte tells the calls apart.
inline bool IsSetLedAtTwoOne(const kbemu::ReceivedCommand& command) {
    const auto& p = command.payload;
    return command.code == kbemu::kSetLed && p.size() >= 6 && p[1] == 2 && p[2] == 1;
}

// Waits for the SetLed frame at (2, 1) with this red byte.
inline std::optional<Clock::time_point> WaitForRed(FrameWatch& frames, int red) {
    return frames.WaitFor([red](int, const kbemu::ReceivedCommand& last) {
        return last.payload.size() >= 6 && last.payload[3] == red;
    });
}

// Prints the runs as usual and keeps each run's percentiles (by function name) for the
// rows printed after them.
class KeepingReporter : public benchmark::ConsoleReporter {
public:
    KeepingReporter() : ConsoleReporter(OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            auto& kept = figures[run.run_name.function_name];
            for (const char* name : {"median_us", "p99_us"}) {
                if (auto it = run.counters.find(name); it != run.counters.end()) {
                    kept[name] = it->second.value;
                }
            }
        }
    }
    std::map<std::string, std::map<std::string, double>> figures;
};

// One line of the summary scripts/bench gathers ("ROW ..."): the measured run beside the
// sum of its bare baselines from the same run, p50 and p99, and their ratios. Nothing when
// a run is missing.
inline void PrintRow(const KeepingReporter& reporter, const char* what, const char* measured,
                     const std::vector<const char*>& bare, const char* baseline, const char* goal) {
    const auto& f = reporter.figures;
    auto figure = [&](const char* name, const char* which) -> std::optional<double> {
        const auto run = f.find(name);
        if (run == f.end()) {
            return std::nullopt;
        }
        const auto value = run->second.find(which);
        return value == run->second.end() ? std::nullopt : std::optional(value->second);
    };
    double sum[2] = {0, 0};
    double own[2] = {0, 0};
    const char* which[2] = {"median_us", "p99_us"};
    for (int i = 0; i < 2; ++i) {
        const auto m = figure(measured, which[i]);
        if (!m) {
            return;
        }
        own[i] = *m;
        for (const char* name : bare) {
            const auto b = figure(name, which[i]);
            if (!b) {
                return;
            }
            sum[i] += *b;
        }
    }
    std::printf("ROW %s | %.1f / %.1f us | %s %.1f / %.1f us | %.2fx (p99 %.2fx) | goal %s\n", what,
                own[0], own[1], baseline, sum[0], sum[1], own[0] / sum[0], own[1] / sum[1], goal);
}

// One byte from the master to a thread on the slave side that echoes it back.
inline void BM_PseudoTerminalEcho(benchmark::State& state) {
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
    TimeRoundTrips(state, "no echo", [&](Clock::time_point) -> std::optional<Clock::time_point> {
        uint8_t byte = 0x5A;
        if (::write(master, &byte, 1) != 1) {
            return std::nullopt;
        }
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(kPatience.count() * 1000)) != 1 ||
            ::read(master, &byte, 1) != 1) {
            return std::nullopt;
        }
        return Clock::now();
    });
    port->Close();
    echo.join();
}

// A method with one argument and no result, served by an object on its own connection and
// event-loop thread, called synchronously from another connection.
inline void BM_SdbusMethodRoundTrip(benchmark::State& state) {
    mossfeather::testing::PrivateBus bus;
    auto serverConnection = sdbus::createSessionBusConnectionWithAddress(bus.Address());
    serverConnection->requestName("bench.Echo");
    auto object = sdbus::createObject(*serverConnection, "/bench");
    object->registerMethod("Ping").onInterface("bench.Echo").implementedAs([](std::int32_t) {});
    object->finishRegistration();
    std::thread loop([&] { serverConnection->enterEventLoop(); });

    auto clientConnection = sdbus::createSessionBusConnectionWithAddress(bus.Address());
    auto proxy = sdbus::createProxy(*clientConnection, "bench.Echo", "/bench");
    std::int32_t i = 0;
    TimeRoundTrips(state, "no answer", [&](Clock::time_point) {
        proxy->callMethod("Ping").onInterface("bench.Echo").withArguments(++i);
        return std::optional(Clock::now());
    });
    serverConnection->leaveEventLoop();
    loop.join();
}

}  // namespace bench
