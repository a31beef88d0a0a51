#pragma once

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
    explicit ProgramLauncher(ProcessRunner& runner) : runner_(runner) {}
    ~ProgramLauncher() override;
    // Starts the program at path.
    void OpenPath(const std::string& path) override;
    void StartProgram(const std::vector<std::string>& argv) override;

private:
    ProcessRunner& runner_;
    std::mutex mutex_;
    std::vector<std::thread> running_;
};

}  // namespace mossfeather::platform
