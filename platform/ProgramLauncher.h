#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Launcher.h"
#include "platform/ProcessRunner.h"

namespace mossfeather::platform {

// Starts programs without waiting: each start runs the
// program through runner (posix_spawn, no shell) on a thread of its own, which reaps it
// when it ends. The destructor waits for the programs it started.
class ProgramLauncher final : public Launcher {
public:
    using EndedHandler = std::function<void(const ProcessResult& result)>;

    explicit ProgramLauncher(ProcessRunner& runner) : runner_(runner) {}
    ~ProgramLauncher() override;
    // Starts the program at path.
    void OpenPath(const std::string& path) override;
    void StartProgram(const std::vector<std::string>& argv) override;
    // The same, and ended is called on the reaping thread once the program has ended (or
    // could not be started).
    // started, when set, is told the process id first.
    void StartProgram(const std::vector<std::string>& argv, EndedHandler ended,
                      std::function<void(pid_t pid)> started = nullptr);

private:
    struct Running {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    ProcessRunner& runner_;
    std::mutex mutex_;
    std::vector<Running> running_;
};

}  // namespace mossfeather::platform
