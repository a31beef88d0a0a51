// Cold start: `MossfeatherCli --boot-loader x` with no daemon running until the tool ends,
// on a fresh private bus each time with the emulated keyboard plugged into the device
// directory (the name matches no keyboard, so the tool activates the daemon, which starts
// watching, lists the keyboards and ends). Each run is split by what this program sees:
//   activation: the tool's start -> the daemon process starts (this program stands in the
//               .service file, notes the time and executes the daemon in the same process)
//   start:      the daemon process starts -> its bus name is owned (NameOwnerChanged)
//   watcher:    the name is owned -> the daemon first opens the device directory (inotify)
//   open:       the directory is opened -> the keyboard's first frame (its serial port open)
//   handshake:  the keyboard's first frame -> the last frame of that burst
//   answer:     the tool's start -> the tool's end
// Repeated 10 times (or the count given as the argument); p50 and maximum of each. Beside
// them, in the same run, the bare cost of starting a process (/bin/true spawned and
// reaped) and of a cold D-Bus call (the smallest sdbus-c++ client calling the smallest
// sdbus-c++ service, which the bus activates through its .service file).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/DaemonRig.h"
#include "tests/support/CapturedRun.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr char kExecTimed[] = "--exec-timed";

// steady_clock is CLOCK_MONOTONIC, the same clock in every process.
long long Nanoseconds(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The stand-in for the .service file's program: notes when the bus started it, then
// becomes the daemon.
int ExecTimed(const char* stamp, char** argv) {
    {
        std::ofstream out(stamp);
        out << Nanoseconds(Clock::now()) << ' ' << getpid() << '\n';
    }
    ::execv(argv[0], argv);
    std::perror("execv");
    return 127;
}

double Ms(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

constexpr int kNotSpawned = -2;

// Runs argv on the bus at address (output to /dev/null) and waits for it; its exit code
// (-1 when it did not exit normally, kNotSpawned when it did not start). start is set
// just before the spawn.
int RunOnBus(const std::string& address, std::vector<std::string> argv, Clock::time_point& start) {
    auto variables = mossfeather::testing::EnvironmentWith({{"DBUS_SESSION_BUS_ADDRESS", address}});
    const std::vector<char*> env = mossfeather::testing::SpawnPointers(variables);
    const std::vector<char*> args = mossfeather::testing::SpawnPointers(argv);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    start = Clock::now();
    const bool spawned =
        posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data()) == 0;
    posix_spawn_file_actions_destroy(&actions);
    if (!spawned) {
        return kNotSpawned;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The floor: the bare sdbus-c++ client calling the bare service, which the bus activates
// through its .service file, on a fresh private bus. Milliseconds from the client's start
// to its end; nullopt when the call failed.
std::optional<double> BareActivatedCallMs() {
    mossfeather::testing::PrivateBus bus(
        {.services = {{"MossfeatherBench.Bare", {MOSSFEATHER_BARE_SERVICE_PATH, "--serve"}}}});
    Clock::time_point start;
    const int code = RunOnBus(bus.Address(), {MOSSFEATHER_BARE_SERVICE_PATH}, start);
    const auto end = Clock::now();
    if (code != 0) {
        std::printf("bare activated call failed (exit %d)\n", code);
        return std::nullopt;
    }
    return Ms(start, end);
}

struct Run {
    std::map<std::string, double> ms;
    int exitCode = -1;
};

std::optional<Run> OneRun(const std::string& self) {
    std::mutex mutex;
    std::vector<Clock::time_point> frames;
    const auto stampPath = std::filesystem::temp_directory_path() /
                           ("mossfeather-cold-start-" + std::to_string(getpid()));
    bench::DaemonRig rig(
        {.listener =
             [&](const kbemu::ReceivedCommand& c) {
                 std::lock_guard lock(mutex);
                 frames.push_back(c.time);
             },
         .daemonCommand = {self, kExecTimed, stampPath.string(), MOSSFEATHER_DAEMON_PATH}});

    // The name's new owner, seen from a connection of this program.
    std::optional<Clock::time_point> owned;
    auto connection = sdbus::createSessionBusConnectionWithAddress(rig.Address());
    auto bus = sdbus::createProxy(*connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    bus->uponSignal("NameOwnerChanged")
        .onInterface("org.freedesktop.DBus")
        .call([&](const std::string& name, const std::string&, const std::string& owner) {
            if (name == MossfeatherDaemon::dbus::kBusName && !owner.empty()) {
                std::lock_guard lock(mutex);
                owned = owned.value_or(Clock::now());
            }
        });
    bus->finishRegistration();
    connection->enterEventLoopAsync();

    // The daemon's first opening of the device directory.
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    inotify_add_watch(watch, rig.Devices().c_str(), IN_OPEN);
    std::optional<Clock::time_point> directoryOpened;
    std::atomic<bool> watching{true};
    Clock::time_point cliStart;
    std::thread watcher([&] {
        alignas(inotify_event) char buffer[4096];
        while (watching) {
            pollfd p{watch, POLLIN, 0};
            if (::poll(&p, 1, 20) != 1) {
                continue;
            }
            const auto now = Clock::now();
            while (::read(watch, buffer, sizeof buffer) > 0) {
            }
            std::lock_guard lock(mutex);
            if (!directoryOpened && now > cliStart) {
                directoryOpened = now;
            }
        }
    });

    {
        std::lock_guard lock(mutex);
        cliStart = Clock::now();
    }
    Clock::time_point spawnedAt;
    const int status =
        RunOnBus(rig.Address(), {MOSSFEATHER_CLI_PATH, "--boot-loader", "x"}, spawnedAt);
    const bool spawned = status != kNotSpawned;
    const auto cliEnd = Clock::now();

    // The handshake runs on after the tool's answer: wait for its burst to end.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    watching = false;
    watcher.join();
    ::close(watch);
    connection->leaveEventLoop();

    long long startedNs = 0;
    pid_t daemonPid = -1;
    {
        std::ifstream in(stampPath);
        in >> startedNs >> daemonPid;
    }
    std::filesystem::remove(stampPath);
    try {
        MossfeatherDaemon::dbus::ConnectBus(rig.Address())
            ->GetActivationFactory(MossfeatherDaemon::kDaemonClassId)
            ->Quit();
    } catch (...) {
    }
    for (int i = 0; daemonPid > 0 && i < 400 && ::kill(daemonPid, 0) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    std::lock_guard lock(mutex);
    if (!spawned || startedNs == 0 || !owned || !directoryOpened || frames.empty()) {
        std::printf(
            "incomplete run: spawned %d, daemon started %d, name owned %d, "
            "directory opened %d, frames %zu\n",
            spawned, startedNs != 0, owned.has_value(), directoryOpened.has_value(), frames.size());
        return std::nullopt;
    }
    const Clock::time_point started{std::chrono::nanoseconds(startedNs)};
    // The burst: frames until the first gap of more than 200 ms.
    std::sort(frames.begin(), frames.end());
    Clock::time_point last = frames.front();
    for (const auto& f : frames) {
        if (f - last > std::chrono::milliseconds(200)) {
            break;
        }
        last = f;
    }
    Run run;
    run.exitCode = status;
    run.ms["activation"] = Ms(cliStart, started);
    run.ms["start"] = Ms(started, *owned);
    run.ms["watcher"] = Ms(*owned, *directoryOpened);
    run.ms["open"] = Ms(*directoryOpened, frames.front());
    run.ms["handshake"] = Ms(frames.front(), last);
    run.ms["answer"] = Ms(cliStart, cliEnd);
    run.ms["answer-to-handshake-end"] = Ms(cliEnd, last);
    return run;
}

// Spawns /bin/true and reaps it: what any process start costs on this machine.
double BareProcessStartMs() {
    char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
    const auto start = Clock::now();
    pid_t pid = -1;
    if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) {
        return 0;
    }
    ::waitpid(pid, nullptr, 0);
    return Ms(start, Clock::now());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 3 && std::strcmp(argv[1], kExecTimed) == 0) {
        return ExecTimed(argv[2], argv + 3);
    }
    const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    const std::string self = std::filesystem::canonical("/proc/self/exe").string();
    std::vector<Run> runs;
    std::vector<double> bare;
    std::vector<double> bareService;
    for (int i = 0; i < repeats; ++i) {
        bare.push_back(BareProcessStartMs());
        if (auto ms = BareActivatedCallMs()) {
            bareService.push_back(*ms);
        }
        if (auto run = OneRun(self)) {
            std::printf("run %2d: exit %d", i + 1, run->exitCode);
            for (const auto& [name, ms] : run->ms) {
                std::printf("  %s %.1f", name.c_str(), ms);
            }
            std::printf(" ms\n");
            runs.push_back(*run);
        }
    }
    if (runs.empty()) {
        return 1;
    }
    std::printf("\n%zu runs (ms)          p50      max\n", runs.size());
    for (const auto& [name, unused] : runs.front().ms) {
        std::vector<double> values;
        for (const auto& run : runs) {
            values.push_back(run.ms.at(name));
        }
        std::sort(values.begin(), values.end());
        std::printf("  %-24s %8.1f %8.1f\n", name.c_str(), values[values.size() / 2],
                    values.back());
    }
    std::sort(bare.begin(), bare.end());
    std::printf("  %-24s %8.1f %8.1f\n", "bare process start", bare[bare.size() / 2], bare.back());
    if (bareService.empty()) {
        return 1;
    }
    std::sort(bareService.begin(), bareService.end());
    const double bareP50 = bareService[bareService.size() / 2];
    std::printf("  %-24s %8.1f %8.1f\n", "bare activated call", bareP50, bareService.back());
    std::vector<double> answers;
    for (const auto& run : runs) {
        answers.push_back(run.ms.at("answer"));
    }
    std::sort(answers.begin(), answers.end());
    const double answerP50 = answers[answers.size() / 2];
    std::printf(
        "\nROW cold start: MossfeatherCli call -> answer | %.1f ms | bare sdbus-c++ service "
        "activated and answering %.1f ms | %.2fx | goal <= 2x\n",
        answerP50, bareP50, answerP50 / bareP50);
    return 0;
}
