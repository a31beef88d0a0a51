/*
 * Every launch goes through StartOn, which queues a detached run of an argument vector on the
 * executor, so callers return at once. A run that fails to start becomes an error notice, and a
 * task the executor refuses becomes a debug line.
 */
#include "platform/Launcher.h"

#include <cstring>
#include <vector>

#include "platform/Debug.h"

namespace mossfeather::platform {

std::string OperandForPath(const std::string& path) {
    // For example, "-x.pdf" becomes "./-x.pdf", while absolute paths pass unchanged.
    return path.starts_with('-') ? "./" + path : path;
}

namespace {

// Starts argv detached on executor; a start that fails is noticed with its reason.
void StartOn(Executor& executor, ProcessRunner& runner, std::vector<std::string> argv) {
    // The runner is captured by reference, so it must outlive every queued task.
    const bool queued = executor.Post([&runner, argv = std::move(argv)] {
        const ProcessResult result = runner.Run(argv, {.detached = true});
        if (!result.Started()) {
            NoticePrintf(NoticeLevel::Error, "%s not started: %s", argv[0].c_str(),
                         std::strerror(result.startError));
        }
    });
    if (!queued) {
        DebugOutput("launch not run: shutting down\n");
    }
}

}  // namespace

void XdgLauncher::OpenPath(const std::string& path) {
    StartOn(executor_, runner_, {"xdg-open", OperandForPath(path)});
}

void XdgLauncher::StartProgram(const std::vector<std::string>& argv) {
    // An empty argv or an empty program name queues nothing and gives no notice.
    if (argv.empty() || argv[0].empty()) {
        return;
    }
    StartOn(executor_, runner_, argv);
}

}  // namespace mossfeather::platform
