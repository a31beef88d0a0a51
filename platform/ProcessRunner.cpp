#include "platform/ProcessRunner.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

extern char** environ;

namespace mossfeather::platform {

namespace {

// Owns one posix_spawn object: initialised on construction, destroyed with it.
template <typename T, int (*Init)(T*), int (*Destroy)(T*)>
class SpawnObject {
public:
    SpawnObject() { ok_ = Init(&object_) == 0; }
    ~SpawnObject() {
        if (ok_) {
            Destroy(&object_);
        }
    }
    SpawnObject(const SpawnObject&) = delete;
    SpawnObject& operator=(const SpawnObject&) = delete;
    bool ok() const { return ok_; }
    T* get() { return &object_; }

private:
    T object_;
    bool ok_;
};

using FileActions = SpawnObject<posix_spawn_file_actions_t, posix_spawn_file_actions_init,
                                posix_spawn_file_actions_destroy>;
using Attributes = SpawnObject<posix_spawnattr_t, posix_spawnattr_init, posix_spawnattr_destroy>;

class Fd {
public:
    Fd() = default;
    ~Fd() { Reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void Reset(int fd = -1) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

ProcessResult NotStarted(int error) {
    ProcessResult result;
    result.startError = error;
    return result;
}

// Reads until end of file, keeping at most limit bytes.
void Drain(int fd, std::size_t limit, std::string& out) {
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return;
        }
        const std::size_t room = limit - std::min(limit, out.size());
        out.append(buffer, std::min(room, static_cast<std::size_t>(got)));
    }
}

}  // namespace

ProcessResult SpawnProcessRunner::Run(const std::vector<std::string>& argv,
                                      const ProcessOptions& options) {
    if (argv.empty() || argv[0].empty()) {
        return NotStarted(EINVAL);
    }
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);

    FileActions actions;
    Attributes attributes;
    if (!actions.ok() || !attributes.ok()) {
        return NotStarted(ENOMEM);
    }

    const bool capture = options.capture != ProcessOptions::Capture::None;
    Fd readEnd;
    Fd writeEnd;
    if (capture) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            return NotStarted(errno);
        }
        readEnd.Reset(fds[0]);
        writeEnd.Reset(fds[1]);
    }

    int rc =
        posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (rc == 0 && capture) {
        rc = posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), STDOUT_FILENO);
        if (rc == 0 && options.capture == ProcessOptions::Capture::StdoutAndStderr) {
            rc = posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), STDERR_FILENO);
        }
    }
    // Descriptors this process did not mark close-on-exec must not reach the child.
    if (rc == 0) {
        rc = posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);
    }

    sigset_t empty;
    sigset_t all;
    sigemptyset(&empty);
    sigfillset(&all);
    if (rc == 0) {
        rc = posix_spawnattr_setsigmask(attributes.get(), &empty);
    }
    if (rc == 0) {
        rc = posix_spawnattr_setsigdefault(attributes.get(), &all);
    }
    if (rc == 0) {
        rc = posix_spawnattr_setflags(attributes.get(),
                                      POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    if (rc != 0) {
        return NotStarted(rc);
    }

    pid_t pid = -1;
    const bool searchPath = argv[0].find('/') == std::string::npos;
    rc = searchPath
             ? posix_spawnp(&pid, args[0], actions.get(), attributes.get(), args.data(), environ)
             : posix_spawn(&pid, args[0], actions.get(), attributes.get(), args.data(), environ);
    if (rc != 0) {
        return NotStarted(rc);
    }
    if (options.started) {
        options.started(pid);
    }

    ProcessResult result;
    if (capture) {
        writeEnd.Reset();
        Drain(readEnd.get(), options.maxOutputBytes, result.output);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            // Only possible if someone else reaped the child: it ran, its status is lost.
            result.outcome = ProcessResult::Outcome::Exited;
            return result;
        }
    }
    if (WIFSIGNALED(status)) {
        result.outcome = ProcessResult::Outcome::Signalled;
        result.signal = WTERMSIG(status);
    } else {
        result.outcome = ProcessResult::Outcome::Exited;
        result.exitCode = WEXITSTATUS(status);
    }
    return result;
}

}  // namespace mossfeather::platform
