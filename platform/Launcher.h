#pragma once

#include <string>
#include <vector>

#include "platform/Executor.h"
#include "platform/ProcessRunner.h"

namespace mossfeather::platform {

// Opens a file, folder or address with the user's default application, without
// waiting for that application.
class Launcher {
public:
    virtual ~Launcher() = default;
    virtual void OpenPath(const std::string& path) = 0;
    // Starts a program (argv[0] a path or a name looked up in PATH) and lets it run on its
    // own: the caller neither waits for it nor reaps it.
    virtual void StartProgram(const std::vector<std::string>& argv) = 0;
};

// The argument that hands path to an opener as one operand: a path that begins with
// "-" is relative, so "./" in front names the same file and cannot read as an option.
std::string OperandForPath(const std::string& path);

// Opens through xdg-open and starts programs detached (a session of their own, adopted by
// init, never waited for or ended: a browser the opener starts outlives us), on executor so
// the caller never waits. The path is one argument of the vector (no shell); a program that
// cannot be started is traced with its reason.
class XdgLauncher final : public Launcher {
public:
    XdgLauncher(ProcessRunner& runner, Executor& executor) : runner_(runner), executor_(executor) {}
    void OpenPath(const std::string& path) override;
    void StartProgram(const std::vector<std::string>& argv) override;

private:
    ProcessRunner& runner_;
    Executor& executor_;
};

}  // namespace mossfeather::platform
