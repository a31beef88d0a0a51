#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mossfeather::testing {

// A program run with pipes on its standard input and output (standard error inherited),
// talked to line by line. The destructor closes its input, then kills it if it lingers.
class PipedChild {
public:
    // argv[0] is the program's path; its environment is this process's with environment
    // added or replaced. Throws std::runtime_error when it cannot be started.
    explicit PipedChild(const std::vector<std::string>& argv,
                        const std::vector<std::pair<std::string, std::string>>& environment = {});
    ~PipedChild();
    PipedChild(const PipedChild&) = delete;
    PipedChild& operator=(const PipedChild&) = delete;

    pid_t Pid() const { return pid_; }
    bool WriteLine(const std::string& line);
    // The next output line; nullopt at end of output or after the timeout, which only
    // guards against a hang.
    std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
    // Reads lines until one equals line; the lines read before it go to skipped.
    bool ReadUntil(const std::string& line, std::chrono::milliseconds timeout,
                   std::vector<std::string>* skipped = nullptr);
    // Closes the input and waits for the exit status; nullopt when it does not end in
    // time or was killed.
    std::optional<int> Wait(std::chrono::milliseconds timeout);
    // Sends it a signal (SIGTERM, SIGINT, ...).
    void Signal(int signal);

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string buffer_;
    std::optional<int> status_;
};

}  // namespace mossfeather::testing
