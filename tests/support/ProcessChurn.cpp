/*
 * Runs a background thread that, once per period, spawns one copy of /bin/sleep per given name,
 * with the lifetime as its argument, and counts the starts. The constructor copies the binary
 * under each name into the temporary folder before the thread starts, so the thread only reads
 * programs_. Each round reaps ended children without blocking. The destructor raises stopping_
 * under the mutex, wakes the thread and joins it; the thread then kills and waits for every child
 * still in its list.
 */
#include "tests/support/ProcessChurn.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <deque>
#include <filesystem>

extern char** environ;

namespace mossfeather::testing {

ProcessChurn::ProcessChurn(std::vector<std::string> names, std::chrono::milliseconds period,
                           std::chrono::milliseconds lifetime) {
    for (const auto& name : names) {
        const auto program = folder_.Path() / name;
        std::filesystem::copy_file("/bin/sleep", program);
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);
        programs_.push_back(program.string());
    }
    // Fractional seconds, as to_string prints a double: 1500 ms gives "1.500000".
    const std::string seconds = std::to_string(lifetime.count() / 1000.0);
    thread_ = std::thread([this, period, seconds] { Run(period, seconds); });
}

ProcessChurn::~ProcessChurn() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

int ProcessChurn::Started() {
    std::lock_guard lock(mutex_);
    return started_;
}

void ProcessChurn::Run(std::chrono::milliseconds period, const std::string& lifetime) {
    std::deque<pid_t> running;
    std::unique_lock lock(mutex_);
    auto next = std::chrono::steady_clock::now();
    while (!stopping_) {
        // Spawning and reaping run unlocked, so Started is not held up by a slow round.
        lock.unlock();
        for (const auto& program : programs_) {
            std::vector<std::string> texts{program, lifetime};
            std::vector<char*> argv{texts[0].data(), texts[1].data(), nullptr};
            pid_t pid = -1;
            if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) == 0) {
                running.push_back(pid);
            }
        }
        // Reaps those that have ended.
        for (auto it = running.begin(); it != running.end();) {
            // waitpid gives 0 while the child still runs; a reaped child or an error drops it from
            // the list.
            it = waitpid(*it, nullptr, WNOHANG) == 0 ? std::next(it) : running.erase(it);
        }
        lock.lock();
        started_ += static_cast<int>(programs_.size());
        // Deadlines advance from the first one rather than from now, so a slow round shortens the
        // next wait instead of shifting the schedule.
        next += period;
        wake_.wait_until(lock, next, [this] { return stopping_; });
    }
    lock.unlock();
    for (const pid_t pid : running) {
        ::kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

}  // namespace mossfeather::testing
