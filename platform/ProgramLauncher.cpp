/*
 * Starts programs through runner_, each on a thread of its own that waits for the program, logs a
 * failure to start or a nonzero end, and then calls the ended handler. running_ holds every thread
 * with a shared done flag. Threads that are done are joined at the next start, and the rest are
 * joined on destruction.
 */
#include "platform/ProgramLauncher.h"

#include <algorithm>
#include <cstring>

#include "platform/Debug.h"

namespace mossfeather::platform {

ProgramLauncher::~ProgramLauncher() {
    // Threads are joined after the lock is released, so an ended handler that calls StartProgram
    // and takes the lock does not block the join.
    std::vector<Running> running;
    {
        std::lock_guard lock(mutex_);
        running.swap(running_);
    }
    for (Running& entry : running) {
        entry.thread.join();
    }
}

void ProgramLauncher::OpenPath(const std::string& path) {
    StartProgram({path});
}

void ProgramLauncher::StartProgram(const std::vector<std::string>& argv) {
    StartProgram(argv, nullptr);
}

void ProgramLauncher::StartProgram(const std::vector<std::string>& argv, EndedHandler ended,
                                   std::function<void(pid_t pid)> started) {
    if (argv.empty()) {
        // An empty argv runs the handler at once, on the caller's thread, with a default result:
        // NotStarted with startError 0.
        if (ended) {
            ended(ProcessResult{});  // nothing to start
        }
        return;
    }
    std::lock_guard lock(mutex_);
    // The threads of programs that have ended are joined here, so a launcher that starts
    // programs again and again keeps no more threads than programs running.
    const auto finished = std::partition(running_.begin(), running_.end(),
                                         [](const Running& entry) { return !entry.done->load(); });
    for (auto it = finished; it != running_.end(); ++it) {
        it->thread.join();
    }
    running_.erase(finished, running_.end());

    auto done = std::make_shared<std::atomic<bool>>(false);
    running_.push_back(
        {std::thread([this, argv, ended = std::move(ended), started = std::move(started), done] {
             ProcessOptions options;
             options.started = started;
             const ProcessResult result = runner_.Run(argv, options);
             if (!result.Started()) {
                 NoticePrintf(NoticeLevel::Error, "%s not started: %s", argv[0].c_str(),
                              std::strerror(result.startError));
             } else if (!result.Succeeded()) {
                 NoticePrintf(NoticeLevel::Error, "%s ended: exit code %d, signal %d",
                              argv[0].c_str(), result.exitCode, result.signal);
             }
             if (ended) {
                 ended(result);
             }
             // done is set only after the handler returns, so a thread is never joined while its
             // handler is still running.
             done->store(true);
         }),
         done});
}

}  // namespace mossfeather::platform
