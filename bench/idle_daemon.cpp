// The idle cost of the daemon program: activated on a private bus with a client that keeps
// its Daemon, once with the emulated keyboard plugged into its device directory and once
// with none, then, once its start-up work is done (the first update check among it), left
// alone for a window (60 s, or the seconds given as the argument).
// Over the window: CPU time (utime + stime of /proc/<pid>/stat), wake-ups per second
// (voluntary context switches summed over /proc/<pid>/task/*/status: a thread that slept
// and was woken; the involuntary ones, preemptions that grow with the machine's load, are
// shown beside them), the
// resident memory (VmRSS) at its end, the frames the keyboard received; then each thread's
// share of the wake-ups with its name, the kernel function it sleeps in and its system call.
// The floor is the keyboard's heartbeat: one frame every 5 s.
#include <sys/types.h>
#include <unistd.h>

#include <sdbus-c++/sdbus-c++.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "bench/DaemonRig.h"
#include "daemon/service/UpdateCheck.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

long StatusField(const std::string& status, const std::string& name) {
    const auto at = status.find("\n" + name + ":");
    return at == std::string::npos
               ? 0
               : std::strtol(status.c_str() + at + name.size() + 2, nullptr, 10);
}

struct ThreadSample {
    std::string name;
    long switches = 0;     // voluntary: wake-ups
    long preemptions = 0;  // involuntary
};

struct Sample {
    Clock::time_point time;
    double cpuSeconds = 0;
    long rssKiB = 0;
    std::map<int, ThreadSample> threads;
};

Sample Take(pid_t pid) {
    Sample s;
    s.time = Clock::now();
    const std::filesystem::path proc = "/proc/" + std::to_string(pid);
    // utime and stime are fields 14 and 15; the name in parentheses may hold blanks.
    const std::string stat = ReadFile(proc / "stat");
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) {
            utime = std::stoull(field);
        } else if (i == 15) {
            stime = std::stoull(field);
        }
    }
    s.cpuSeconds = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    s.rssKiB = StatusField(ReadFile(proc / "status"), "VmRSS");
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(proc / "task", error)) {
        const std::string status = ReadFile(task.path() / "status");
        ThreadSample t;
        t.name = ReadFile(task.path() / "comm");
        if (!t.name.empty() && t.name.back() == '\n') {
            t.name.pop_back();
        }
        t.switches = StatusField(status, "voluntary_ctxt_switches");
        t.preemptions = StatusField(status, "nonvoluntary_ctxt_switches");
        s.threads[std::stoi(task.path().filename())] = t;
    }
    return s;
}

pid_t DaemonPid(const std::string& address) {
    auto connection = sdbus::createSessionBusConnectionWithAddress(address);
    auto bus = sdbus::createProxy(*connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    std::uint32_t pid = 0;
    bus->callMethod("GetConnectionUnixProcessID")
        .onInterface("org.freedesktop.DBus")
        .withArguments(std::string(MossfeatherDaemon::dbus::kBusName))
        .storeResultsTo(pid);
    return static_cast<pid_t>(pid);
}

std::string FirstLine(const std::filesystem::path& path) {
    std::string text = ReadFile(path);
    return text.substr(0, text.find('\n'));
}

void Measure(bool keyboard, int seconds) {
    std::atomic<int> frames{0};
    std::atomic<int> heartbeats{0};
    std::atomic<bool> counting{false};
    bench::DaemonRig rig({.keyboard = keyboard, .listener = [&](const kbemu::ReceivedCommand& c) {
                              if (counting) {
                                  ++frames;
                                  heartbeats += c.code == kbemu::kHeartBeat ? 1 : 0;
                              }
                          }});
    auto daemon = rig.Activate(keyboard ? 1 : 0, std::chrono::seconds(10));
    if (!daemon) {
        std::printf("%s: the daemon did not list the keyboard\n",
                    keyboard ? "one keyboard" : "none");
        return;
    }
    const pid_t pid = DaemonPid(rig.Address());
    // The handshake's and the first activation's work settle first, and the first update
    // check (once, a while after start) is done: the window is the daemon left alone.
    std::this_thread::sleep_for(std::chrono::milliseconds(mossfeather::kUpdateCheckStartDelay) +
                                std::chrono::seconds(3));

    counting = true;
    const Sample a = Take(pid);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const Sample b = Take(pid);
    counting = false;

    const double window = std::chrono::duration<double>(b.time - a.time).count();
    long switches = 0;
    long preemptions = 0;
    for (const auto& [tid, t] : b.threads) {
        const auto before = a.threads.find(tid);
        const bool seen = before != a.threads.end();
        switches += t.switches - (seen ? before->second.switches : 0);
        preemptions += t.preemptions - (seen ? before->second.preemptions : 0);
    }
    std::printf("\n%s, daemon pid %d, %.1f s idle, %zu threads:\n",
                keyboard ? "one keyboard" : "no keyboard", pid, window, b.threads.size());
    std::printf("  CPU time   %.3f s (%.3f %% of one core)\n", b.cpuSeconds - a.cpuSeconds,
                100.0 * (b.cpuSeconds - a.cpuSeconds) / window);
    std::printf("  wake-ups   %ld (%.2f per second); heartbeat floor 0.20 per second\n", switches,
                static_cast<double>(switches) / window);
    std::printf("  preempted  %ld times (%.2f per second)\n", preemptions,
                static_cast<double>(preemptions) / window);
    std::printf("  VmRSS      %ld KiB\n", b.rssKiB);
    std::printf("  frames at the keyboard %d (heartbeats %d)\n", frames.load(), heartbeats.load());
    std::printf("  %-7s %-16s %9s %8s  %-28s %s\n", "tid", "thread", "wake-ups", "per s",
                "sleeps in", "system call");
    const double cpuPercent = 100.0 * (b.cpuSeconds - a.cpuSeconds) / window;
    const double perSecond = static_cast<double>(switches) / window;
    const double floor = keyboard ? 0.2 : 0.0;
    std::printf(
        "ROW idle daemon, %s, %.0f s | %.2f wake-ups/s (and %.2f preemptions/s), %.3f %% CPU, "
        "%.1f MB | heartbeat %.2f wake-ups/s | %.2f wake-ups/s beyond | goal %s\n",
        keyboard ? "one keyboard" : "no keyboard", window, perSecond,
        static_cast<double>(preemptions) / window, cpuPercent,
        static_cast<double>(b.rssKiB) / 1024.0, floor, perSecond - floor,
        keyboard ? "<= 0.5 wake-ups/s beyond the heartbeat, <= 0.05 % CPU, <= 12 MB"
                 : "<= 0.1 wake-ups/s");
    const std::filesystem::path proc = "/proc/" + std::to_string(pid);
    for (const auto& [tid, t] : b.threads) {
        const auto before = a.threads.find(tid);
        const long n = t.switches - (before == a.threads.end() ? 0 : before->second.switches);
        const auto task = proc / "task" / std::to_string(tid);
        std::string call = FirstLine(task / "syscall");
        call = call.substr(0, call.find(' '));
        std::printf("  %-7d %-16s %9ld %8.2f  %-28s %s\n", tid, t.name.c_str(), n,
                    static_cast<double>(n) / window, FirstLine(task / "wchan").c_str(),
                    call.c_str());
    }
    daemon.reset();
    rig.Quit();
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
    Measure(true, seconds);
    Measure(false, seconds);
    return 0;
}
