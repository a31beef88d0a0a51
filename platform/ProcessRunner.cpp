/*
 * Runs programs through posix_spawn and waits for them, optionally capturing their output through
 * a pipe, or starts them detached through a double fork. Run checks argv, then either hands off to
 * StartDetached or builds the file actions and attributes, spawns the child, drains the pipe and
 * reaps the child. SpawnObject and Fd release spawn objects and descriptors on every early return.
 * A failure before the program runs comes back as NotStarted with an errno value; once it has run,
 * the wait status gives Exited or Signalled.
 */
#include "platform/ProcessRunner.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/close_range.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>

// The current environment, passed unchanged to every program this file starts.
extern char** environ;

namespace mossfeather::platform {

namespace {

// Owns one posix_spawn object: initialised on construction, destroyed with it.
template <typename T, int (*Init)(T*), int (*Destroy)(T*)>
class SpawnObject {
public:
    // Destroy is only valid on an object whose Init succeeded, so ok_ records that and the
    // destructor checks it.
    SpawnObject() { ok_ = Init(&object_) == 0; }
    ~SpawnObject() {
        if (ok_) {
            Destroy(&object_);
        }
    }
    // A copy would destroy the same spawn object twice.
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

// Sole owner of one descriptor; -1 means none.
class Fd {
public:
    Fd() = default;
    ~Fd() { Reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Closes the descriptor held now, if any, before taking fd.
    void Reset(int fd = -1) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// Every other field keeps its default, so outcome stays NotStarted.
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
        // End of file (0) or a read error other than EINTR ends the drain.
        if (got <= 0) {
            return;
        }
        // Room left is limit minus what is held, floored at zero. With limit 10 and 8 bytes held,
        // a 4096-byte read appends 2; later reads append nothing but still consume the pipe.
        const std::size_t room = limit - std::min(limit, out.size());
        out.append(buffer, std::min(room, static_cast<std::size_t>(got)));
    }
}

// The file a program name stands for: a name with a slash as it is, else the first
// executable file of that name in PATH; empty when there is none.
std::string ProgramFile(const std::string& name) {
    if (name.find('/') != std::string::npos) {
        return name;
    }
    const char* path = std::getenv("PATH");
    // An unset or empty PATH falls back to this fixed list.
    std::string_view dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
    for (;;) {
        const std::size_t end = dirs.find(':');
        std::string dir(dirs.substr(0, end));
        // An empty PATH entry stands for the current folder. With PATH "/a::/b" the candidates are
        // /a/name, ./name and /b/name, in that order.
        std::string file = (dir.empty() ? std::string(".") : dir) + "/" + name;
        struct stat info {};
        // Only a regular file that this process may execute counts as a match.
        if (::stat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
            ::access(file.c_str(), X_OK) == 0) {
            return file;
        }
        if (end == std::string_view::npos) {
            return "";
        }
        dirs.remove_prefix(end + 1);
    }
}

// Double fork: the intermediate child leaves the session and forks the program, which init
// adopts when the intermediate ends at once. Only async-signal-safe calls run after fork.
// The program's exec failure comes back through a close-on-exec pipe.
ProcessResult StartDetached(const std::vector<std::string>& argv) {
    // The path lookup, the argument array and maxFd are all prepared before fork, because the
    // child may only make async-signal-safe calls.
    const std::string file = ProgramFile(argv[0]);
    if (file.empty()) {
        return NotStarted(ENOENT);
    }
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    const long maxFd = std::max(::sysconf(_SC_OPEN_MAX), 1024L);
    int fds[2];
    // Close-on-exec lets a successful execve close the program's copy of the write end, so the
    // parent reads end of file instead of an error number.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return NotStarted(errno);
    }
    Fd readEnd;
    Fd writeEnd;
    readEnd.Reset(fds[0]);
    writeEnd.Reset(fds[1]);
    const int report = writeEnd.get();
    // Each failure in either child writes its errno value to the pipe and exits with 127; the
    // parent takes the first full value it reads.
    const auto fail = [report](int error) {
        [[maybe_unused]] const ssize_t put = ::write(report, &error, sizeof error);
        ::_exit(127);
    };

    const pid_t intermediate = ::fork();
    if (intermediate < 0) {
        return NotStarted(errno);
    }
    if (intermediate == 0) {
        // The intermediate child starts a new session, so the program forked from it has no
        // controlling terminal.
        if (::setsid() < 0) {
            fail(errno);
        }
        const pid_t program = ::fork();
        if (program < 0) {
            fail(errno);
        }
        // The intermediate child exits at once, and the original process reaps it below.
        if (program > 0) {
            ::_exit(0);
        }
        // The forked program inherits this process's signal mask and dispositions, and exec keeps
        // ignored signals ignored, so all are reset. sigaction fails for SIGKILL and SIGSTOP, and
        // that result is not checked.
        sigset_t empty;
        sigemptyset(&empty);
        ::sigprocmask(SIG_SETMASK, &empty, nullptr);
        struct sigaction standard {};
        standard.sa_handler = SIG_DFL;
        for (int sig = 1; sig < NSIG; ++sig) {
            ::sigaction(sig, &standard, nullptr);
        }
        // It keeps none of our streams: a pipe that reads our output would never end.
        const int null = ::open("/dev/null", O_RDWR);
        if (null < 0 || ::dup2(null, STDIN_FILENO) < 0 || ::dup2(null, STDOUT_FILENO) < 0) {
            fail(errno);
        }
        if (::dup2(null, STDERR_FILENO) < 0) {
            fail(errno);
        }
        // Every other descriptor closes with the exec, the report pipe among them.
        if (::syscall(SYS_close_range, STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
            // Fallback for when close_range is unavailable: marks each descriptor up to maxFd one
            // at a time.
            for (int fd = STDERR_FILENO + 1; fd < maxFd; ++fd) {
                ::fcntl(fd, F_SETFD, FD_CLOEXEC);
            }
        }
        ::execve(file.c_str(), args.data(), environ);
        // execve returns only on failure.
        fail(errno);
    }
    // The parent's own write end must close, or the read below would never see end of file.
    writeEnd.Reset();
    int status = 0;
    // Reaping the intermediate child leaves no zombie behind.
    while (::waitpid(intermediate, &status, 0) < 0 && errno == EINTR) {
    }
    int error = 0;
    ssize_t got = 0;
    do {
        got = ::read(readEnd.get(), &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    // A full int means one of the children reported an errno value. Zero bytes means the exec
    // succeeded.
    if (got == static_cast<ssize_t>(sizeof error)) {
        return NotStarted(error);
    }
    // Without a report, a nonzero exit or a signal from the intermediate child is still reported
    // as a failure to start.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return NotStarted(ECHILD);
    }
    ProcessResult result;
    result.outcome = ProcessResult::Outcome::Exited;
    result.exitCode = 0;
    return result;
}

}  // namespace

ProcessResult SpawnProcessRunner::Run(const std::vector<std::string>& argv,
                                      const ProcessOptions& options) {
    // An empty argv, or an empty argv[0], leaves nothing to run.
    if (argv.empty() || argv[0].empty()) {
        return NotStarted(EINVAL);
    }
    if (options.detached) {
        return StartDetached(argv);
    }
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);

    FileActions actions;
    Attributes attributes;
    // posix_spawn object initialisation can fail, and that failure is reported as ENOMEM.
    if (!actions.ok() || !attributes.ok()) {
        return NotStarted(ENOMEM);
    }

    const bool capture = options.capture != ProcessOptions::Capture::None;
    Fd readEnd;
    Fd writeEnd;
    if (capture) {
        int fds[2];
        // The parent's ends are close-on-exec. The dup2 file actions below give the child copies
        // on 1 and 2 without that flag.
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            return NotStarted(errno);
        }
        readEnd.Reset(fds[0]);
        writeEnd.Reset(fds[1]);
    }

    // Each step runs only while rc is 0; the first error code skips the rest and becomes
    // startError.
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
        // Every signal gets its default disposition in the child, which matches the reset done for
        // detached programs.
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
    // Without a slash, posix_spawnp searches PATH; with one, argv[0] is used as a path.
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
        // With its write end still open in the parent, the pipe would never reach end of file.
        writeEnd.Reset();
        // Draining comes before waiting, because a child that filled the pipe would otherwise
        // block and never end.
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
    // waitpid is called without WUNTRACED, so any other status is a normal exit.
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
