#include "platform/Launcher.h"

#include <vector>

#include "platform/Debug.h"

namespace mossfeather::platform {

std::string OperandForPath(const std::string& path) {
    return path.starts_with('-') ? "./" + path : path;
}

void XdgLauncher::OpenPath(const std::string& path) {
    std::vector<std::string> argv{"xdg-open", OperandForPath(path)};
    ProcessRunner& runner = runner_;
    const bool queued = executor_.Post([&runner, argv = std::move(argv)] {
        const ProcessResult result = runner.Run(argv);
        if (!result.Succeeded()) {
            DebugPrintf("xdg-open failed: start error %d, exit code %d, signal %d\n",
                        result.startError, result.exitCode, result.signal);
        }
    });
    if (!queued) {
        DebugOutput("xdg-open not run: shutting down\n");
    }
}

}  // namespace mossfeather::platform
