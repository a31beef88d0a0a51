#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace mossfeather::testing {

// What a program run to its end left: its two output streams apart, and how it ended.
struct CapturedRun {
    std::string out;
    std::string err;
    int exitCode = -1;  // -1 when it was killed or could not be started
};

// This process's environment ("NAME=value") with the given variables added or replaced.
std::vector<std::string> EnvironmentWith(
    const std::vector<std::pair<std::string, std::string>>& changes);

// The texts as the null-ended pointer array that posix_spawn takes for argv or envp; it
// points into texts, which must outlive it.
std::vector<char*> SpawnPointers(std::vector<std::string>& texts);

// Runs argv (argv[0] a path; no shell) with this process's environment plus the given
// variables (replacing ones of the same name), standard input from /dev/null, and waits
// for its end. The timeout only guards against a hang: the program is killed then.
CapturedRun RunCaptured(const std::vector<std::string>& argv,
                        const std::vector<std::pair<std::string, std::string>>& environment = {},
                        std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace mossfeather::testing
