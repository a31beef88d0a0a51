// The daemon's memory under a crowd of Daemon objects: the daemon program activated on a
// bus of its own with the limits a user's session bus has (100 000 connections a user),
// one client keeping its Daemon, then many connections (1000, or the first argument) each
// asking for as many Daemons as one connection may hold (16, or the second argument).
// Prints how many were made and refused (with the refusal's text), the daemon's resident
// memory (VmRSS) before, with the crowd connected, and after it has gone, its peak
// (VmHWM), and the cost of one object (the growth over the objects made).
#include <sys/resource.h>

#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/DaemonRig.h"
#include "tests/support/BusDriver.h"

namespace {

long StatusKiB(pid_t pid, const std::string& name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(name + ":", 0) == 0) {
            return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
        }
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t connections = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000;
    const std::size_t each = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 16;
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);

    bench::DaemonRig rig({.busLimits = {{"max_connections_per_user", "100000"},
                                        {"max_completed_connections", "100000"},
                                        {"max_incomplete_connections", "10000"}}});
    const auto kept = rig.Activate(1, std::chrono::seconds(60));
    if (!kept) {
        std::fprintf(stderr, "the daemon found no keyboard\n");
        return 1;
    }
    mossfeather::testing::BusDriver driver(rig.Address());
    const pid_t daemon = driver.PidOf(MossfeatherDaemon::dbus::kBusName);
    // Settled: the start-up work is done and the first objects have come and gone.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long before = StatusKiB(daemon, "VmRSS");

    const auto started = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<sdbus::IConnection>> clients;
    std::size_t made = 0;
    std::map<std::string, std::size_t> refusals;
    for (std::size_t i = 0; i < connections; ++i) {
        clients.push_back(sdbus::createSessionBusConnectionWithAddress(rig.Address()));
        auto activation = sdbus::createProxy(*clients.back(), MossfeatherDaemon::dbus::kBusName,
                                             MossfeatherDaemon::dbus::kActivationPath);
        for (std::size_t k = 0; k < each; ++k) {
            try {
                activation->callMethod("ActivateInstance")
                    .onInterface(MossfeatherDaemon::dbus::kActivationInterface)
                    .withArguments(
                        MossfeatherDaemon::dbus::ToUnits(MossfeatherDaemon::kDaemonClassId));
                ++made;
            } catch (const sdbus::Error& e) {
                ++refusals[e.getName() + ": " + e.getMessage()];
            }
        }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const long crowded = StatusKiB(daemon, "VmRSS");
    clients.clear();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long after = StatusKiB(daemon, "VmRSS");
    const long peak = StatusKiB(daemon, "VmHWM");

    std::printf("%zu connections asking for %zu Daemons each, in %.1f s\n", connections, each,
                seconds);
    std::printf("  made %zu (besides the one kept)\n", made);
    for (const auto& [text, count] : refusals) {
        std::printf("  refused %zu: %s\n", count, text.c_str());
    }
    std::printf(
        "  daemon RSS: %.1f MB before, %.1f MB with the crowd, %.1f MB after it left; "
        "peak %.1f MB\n",
        before / 1024.0, crowded / 1024.0, after / 1024.0, peak / 1024.0);
    if (made > 0) {
        std::printf("  %.1f kB an object (growth over the objects made)\n",
                    static_cast<double>(crowded - before) / static_cast<double>(made));
    }
    return 0;
}
