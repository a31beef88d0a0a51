#pragma once

// The daemon program started by hand for the process tests, its standard error in a file.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/CapturedRun.h"
#include "tests/support/WaitUntil.h"

namespace mossfeather::testing {

class DaemonProgram {
public:
    using Environment = std::vector<std::pair<std::string, std::string>>;

#ifdef MOSSFEATHER_DAEMON_PATH
    // Its environment is this process's with environment added or replaced.
    DaemonProgram(const Environment& environment, const std::string& logPath)
        : DaemonProgram(MOSSFEATHER_DAEMON_PATH, environment, logPath) {}
#endif
    DaemonProgram(const std::string& program, const Environment& environment,
                  const std::string& logPath, std::vector<std::string> arguments = {}) {
        std::vector<std::string> env = EnvironmentWith(environment);
        const std::vector<char*> envp = SpawnPointers(env);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, logPath.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        arguments.insert(arguments.begin(), program);
        const std::vector<char*> argv = SpawnPointers(arguments);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    ~DaemonProgram() {
        Kill();
    }
    DaemonProgram(const DaemonProgram&) = delete;
    DaemonProgram& operator=(const DaemonProgram&) = delete;

    bool Running() const {
        return pid_ > 0;
    }
    pid_t Pid() const {
        return pid_;
    }
    void Kill() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    // Waits for its end (after Quit, or a signal); its exit code, or -1.
    int Wait(std::chrono::steady_clock::duration patience = std::chrono::seconds(20)) {
        int status = 0;
        const bool ended =
            WaitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, patience);
        if (!ended) {
            return -1;
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Sends the signal and waits for the end; the exit code, or -1.
    int Stop(int signal) {
        ::kill(pid_, signal);
        return Wait();
    }

private:
    pid_t pid_ = -1;
};

}  // namespace mossfeather::testing
