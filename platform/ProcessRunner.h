#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace mossfeather::platform {

struct ProcessResult {
    enum class Outcome {
        NotStarted,  // the program could not be started; startError holds the errno value
        Exited,      // it ran and ended; exitCode holds its status
        Signalled,   // it ran and was killed; signal holds the signal number
    };
    Outcome outcome = Outcome::NotStarted;
    int startError = 0;
    int exitCode = -1;
    int signal = 0;
    std::string output;  // captured output, when asked for

    bool Started() const { return outcome != Outcome::NotStarted; }
    bool Succeeded() const { return outcome == Outcome::Exited && exitCode == 0; }
};

struct ProcessOptions {
    enum class Capture { None, Stdout, StdoutAndStderr };
    // Streams not captured are inherited from this process.
    Capture capture = Capture::None;
    // Captured output beyond this is read and dropped, so the child never blocks on it.
    std::size_t maxOutputBytes = 1u << 20;
    // Starts the program in a session of its own, outside this process's process group
    // (a terminal's Ctrl-C does not reach it), and returns once it has started: nobody
    // waits for it or ends it; its standard streams are /dev/null. The result is Exited
    // with 0 once the program runs, or NotStarted with the reason (a missing program:
    // ENOENT).
    bool detached = false;
    // Told the child's process id once it runs (before it is waited for).
    std::function<void(pid_t pid)> started;
};

// Runs a program and waits for its end. The argument vector goes to the program as it is:
// no shell, no quoting. argv[0] names the program: a path, or a name looked up in PATH.
class ProcessRunner {
public:
    virtual ~ProcessRunner() = default;
    virtual ProcessResult Run(const std::vector<std::string>& argv,
                              const ProcessOptions& options = {}) = 0;
};

// posix_spawn: stdin from /dev/null, every descriptor above 2 closed in the child, signal
// mask and dispositions reset. A detached program is started the same way by a short-lived
// intermediate child that leaves this process's session.
class SpawnProcessRunner final : public ProcessRunner {
public:
    ProcessResult Run(const std::vector<std::string>& argv,
                      const ProcessOptions& options = {}) override;
};

}  // namespace mossfeather::platform
