/*
 * Starts a program with posix_spawn, with one pipe feeding its standard input and another carrying
 * its standard output, and exchanges newline-terminated text with it. Output is read in chunks
 * into buffer_, from which ReadLine hands out whole lines; ReadUntil runs ReadLine under one
 * overall deadline. Wait closes the input end and polls waitpid, caching the outcome in status_ so
 * that Signal and the destructor skip a child that is already reaped.
 */
#include "tests/support/PipedChild.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "tests/support/CapturedRun.h"

namespace mossfeather::testing {

PipedChild::PipedChild(const std::vector<std::string>& argv,
                       const std::vector<std::pair<std::string, std::string>>& environment) {
    int in[2];
    int out[2];
    // With O_CLOEXEC these ends stay out of other spawned programs; the dup2 actions give the
    // child plain copies on its standard descriptors.
    if (pipe2(in, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<std::string> argTexts = argv;
    const std::vector<char*> args = SpawnPointers(argTexts);
    std::vector<std::string> env = EnvironmentWith(environment);
    const std::vector<char*> envp = SpawnPointers(env);
    const int error = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops the child's ends, so that closing input_ gives the child end of input and
    // the child's exit gives end of file on output_.
    close(in[0]);
    close(out[1]);
    input_ = in[1];
    output_ = out[0];
    if (error != 0) {
        close(input_);
        close(output_);
        throw std::runtime_error("cannot start " + argv[0]);
    }
    signal(SIGPIPE, SIG_IGN);  // a child that is gone shows as a failed write
}

PipedChild::~PipedChild() {
    // A cached status means the child is already reaped; otherwise Wait closes its input and gives
    // it 5 seconds before SIGKILL.
    if (!status_ && !Wait(std::chrono::seconds(5))) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    close(output_);
}

bool PipedChild::WriteLine(const std::string& line) {
    const std::string text = line + "\n";
    // After Wait, input_ is -1, so writes return false instead of using a closed descriptor.
    return input_ >= 0 &&
           write(input_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

std::optional<std::string> PipedChild::ReadLine(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Buffered lines come out before any poll, so several lines taken in one read are returned
        // one per call.
        if (const auto end = buffer_.find('\n'); end != std::string::npos) {
            std::string line = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd ready{output_, POLLIN, 0};
        // A spent deadline, a poll timeout or a poll error all give nullopt, and partial text
        // stays in buffer_ for the next call.
        if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
            return std::nullopt;
        }
        char chunk[512];
        const ssize_t n = read(output_, chunk, sizeof chunk);
        // n of 0 means the child closed its output; an unterminated tail is never returned as a
        // line.
        if (n <= 0) {
            return std::nullopt;
        }
        buffer_.append(chunk, static_cast<size_t>(n));
    }
}

bool PipedChild::ReadUntil(const std::string& line, std::chrono::milliseconds timeout,
                           std::vector<std::string>* skipped) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Each ReadLine gets only what is left of the single deadline, so a stream of non-matching
    // lines cannot stretch the total wait.
    while (auto next = ReadLine(std::chrono::duration_cast<std::chrono::milliseconds>(
               deadline - std::chrono::steady_clock::now()))) {
        if (*next == line) {
            return true;
        }
        if (skipped) {
            skipped->push_back(*next);
        }
    }
    return false;
}

void PipedChild::Signal(int signal) {
    if (!status_) {
        kill(pid_, signal);
    }
}

std::optional<int> PipedChild::Wait(std::chrono::milliseconds timeout) {
    if (input_ >= 0) {
        close(input_);
        input_ = -1;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
        int status = 0;
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            // A child ended by a signal is cached as -1, so later calls return nullopt at once
            // without calling waitpid again.
            if (!WIFEXITED(status)) {
                status_ = -1;
                return std::nullopt;
            }
            status_ = WEXITSTATUS(status);
        } else if (done < 0 || std::chrono::steady_clock::now() > deadline) {
            return std::nullopt;
        } else {
            // Polling with WNOHANG and a 5 ms sleep lets the timeout be honoured.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // For example, an exit code of 3 returns 3, while the cached -1 of a killed child returns
    // nullopt.
    return *status_ < 0 ? std::nullopt : status_;
}

}  // namespace mossfeather::testing
