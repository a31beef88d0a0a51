#pragma once

#include <string>

#include "platform/Executor.h"
#include "platform/ProcessRunner.h"

namespace mossfeather::platform {

// Opens a file, folder or address with the user's default application, without
// waiting for that application.
class Launcher {
public:
    virtual ~Launcher() = default;
    virtual void OpenPath(const std::string& path) = 0;
};

// The argument that hands path to an opener as one operand: a path that begins with
// "-" is relative, so "./" in front names the same file and cannot read as an option.
std::string OperandForPath(const std::string& path);

// Opens through xdg-open, run on executor so the caller never waits for it. The path
// is one argument of the vector (no shell); a failed open goes to the debug output.
class XdgLauncher final : public Launcher {
public:
    XdgLauncher(ProcessRunner& runner, Executor& executor) : runner_(runner), executor_(executor) {}
    void OpenPath(const std::string& path) override;

private:
    ProcessRunner& runner_;
    Executor& executor_;
};

}  // namespace mossfeather::platform
