#include "platform/ProgramLauncher.h"

#include "platform/Debug.h"

namespace mossfeather::platform {

ProgramLauncher::~ProgramLauncher() {
    std::vector<std::thread> running;
    {
        std::lock_guard lock(mutex_);
        running.swap(running_);
    }
    for (std::thread& thread : running) {
        thread.join();
    }
}

void ProgramLauncher::OpenPath(const std::string& path) {
    StartProgram({path});
}

void ProgramLauncher::StartProgram(const std::vector<std::string>& argv) {
    if (argv.empty()) {
        return;
    }
    std::lock_guard lock(mutex_);
    running_.emplace_back([this, argv] {
        const ProcessResult result = runner_.Run(argv);
        if (!result.Started()) {
            DebugPrintf("%s not started: error %d\n", argv[0].c_str(), result.startError);
        } else if (!result.Succeeded()) {
            DebugPrintf("%s ended: exit code %d, signal %d\n", argv[0].c_str(), result.exitCode,
                        result.signal);
        }
    });
}

}  // namespace mossfeather::platform
