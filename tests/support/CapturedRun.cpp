/*
 * Runs a program to its end with posix_spawn and collects its standard output and standard error
 * separately. EnvironmentWith builds the child's environment from this process's, and
 * SpawnPointers turns string vectors into the null-ended arrays posix_spawn needs. RunCaptured
 * ties them together: one pipe per stream, a poll loop that drains both until each reaches end of
 * file or a deadline passes, then a wait that reaps the child.
 */
#include "tests/support/CapturedRun.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

extern char** environ;

namespace mossfeather::testing {

std::vector<std::string> EnvironmentWith(
    const std::vector<std::pair<std::string, std::string>>& changes) {
    std::vector<std::string> result;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        // The name is the text up to the first '='; an entry without one is taken whole.
        const std::string name = text.substr(0, text.find('='));
        bool replaced = false;
        for (const auto& change : changes) {
            // Any change of the same name drops the inherited entry: with changes {HOME, /x}, the
            // inherited HOME is skipped and HOME=/x is appended below.
            replaced = replaced || change.first == name;
        }
        if (!replaced) {
            result.push_back(text);
        }
    }
    for (const auto& [name, value] : changes) {
        result.push_back(name + "=" + value);
    }
    return result;
}

std::vector<char*> SpawnPointers(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (auto& text : texts) {
        pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

CapturedRun RunCaptured(const std::vector<std::string>& argv,
                        const std::vector<std::pair<std::string, std::string>>& environment,
                        std::chrono::milliseconds timeout) {
    CapturedRun run;
    int out[2];
    int err[2];
    // O_CLOEXEC keeps the pipe ends out of the child except the two dup2 copies on descriptors 1
    // and 2, so each read end sees end of file once the child's copy closes.
    if (pipe2(out, O_CLOEXEC) != 0) {
        return run;
    }
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return run;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    std::vector<std::string> args = argv;
    std::vector<std::string> env = EnvironmentWith(environment);
    auto argPointers = SpawnPointers(args);
    auto envPointers = SpawnPointers(env);
    pid_t pid = -1;
    const int error = posix_spawn(&pid, argPointers[0], &actions, nullptr, argPointers.data(),
                                  envPointers.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write ends are closed so that end of file can arrive.
    close(out[1]);
    close(err[1]);
    if (error != 0) {
        close(out[0]);
        close(err[0]);
        run.err = "cannot start " + argv[0] + ": " + std::strerror(error);
        return run;
    }

    const auto deadline = std::chrono::steady_clock::now() + timeout;
    pollfd streams[2] = {{.fd = out[0], .events = POLLIN, .revents = 0},
                         {.fd = err[0], .events = POLLIN, .revents = 0}};
    std::string* texts[2] = {&run.out, &run.err};
    int open = 2;
    bool killed = false;
    while (open > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            kill(pid, SIGKILL);
            killed = true;
            break;
        }
        // A timeout or an interrupted poll goes round again, where the deadline check decides.
        if (poll(streams, 2, static_cast<int>(left.count())) <= 0) {
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            if (streams[i].fd < 0 || streams[i].revents == 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t got = read(streams[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                texts[i]->append(buffer, static_cast<std::size_t>(got));
            } else {
                close(streams[i].fd);
                streams[i].fd = -1;
                --open;
            }
        }
    }
    for (const auto& stream : streams) {
        if (stream.fd >= 0) {
            close(stream.fd);
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A killed child or a death by signal leaves exitCode at -1.
    if (!killed && WIFEXITED(status)) {
        run.exitCode = WEXITSTATUS(status);
    }
    return run;
}

}  // namespace mossfeather::testing
