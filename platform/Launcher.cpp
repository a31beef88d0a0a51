#include "platform/Launcher.h"

#include <vector>

#include "platform/Debug.h"

namespace mossfeather::platform {

std::string OperandForPath(const std::string& path) {
    return path.starts_with('-') ? "./" + path : path;
}

namespace {

void RunOn(Executor& executor, ProcessRunner& runner, std::vector<std::string> argv) {
    const bool queued = executor.Post([&runner, argv = std::move(argv)] {
        const ProcessResult result = runner.Run(argv);
        if (!result.Succeeded()) {
            DebugPrintf("%s failed: start error %d, exit code %d, signal %d\n", argv[0].c_str(),
                        result.startError, result.exitCode, result.signal);
        }
    });
    if (!queued) {
        DebugOutput("launch not run: shutting down\n");
    }
}

}  // namespace

void XdgLauncher::OpenPath(const std::string& path) {
    RunOn(executor_, runner_, {"xdg-open", OperandForPath(path)});
}

void XdgLauncher::StartProgram(const std::vector<std::string>& argv) {
    if (argv.empty() || argv[0].empty()) {
        return;
    }
    std::vector<std::string> detached{"setsid", "--fork", "--"};
    detached.insert(detached.end(), argv.begin(), argv.end());
    RunOn(executor_, runner_, std::move(detached));
}

}  // namespace mossfeather::platform
