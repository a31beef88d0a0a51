/*
 * Reads the process table and PATH directly. ChildrenOf scans the stat line of every /proc entry,
 * FindProgram tries each PATH directory in order, and Reaped checks whether the pid's /proc
 * directory is gone.
 */
#include "tests/support/ProcessTree.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace mossfeather::testing {

std::vector<ProcessEntry> ChildrenOf(pid_t parent) {
    std::vector<ProcessEntry> children;
    std::error_code error;
    // With the error_code form, a /proc that cannot be opened yields no entries and an empty
    // result.
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) {
            continue;  // not a process, or gone meanwhile
        }
        // pid (name) state ppid ...; the name may hold blanks and parentheses.
        const auto open = line.find('(');
        // The last ')' ends the name, so "42 (a) b) S 7" gives name "a) b", state S and ppid 7.
        const auto close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open) {
            continue;
        }
        std::istringstream rest(line.substr(close + 1));
        std::string state;
        long ppid = -1;
        rest >> state >> ppid;
        if (ppid == parent) {
            // stol reads the leading digits and stops at the blank before '('.
            children.push_back({static_cast<pid_t>(std::stol(line.substr(0, open))),
                                line.substr(open + 1, close - open - 1)});
        }
    }
    return children;
}

std::string FindProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    // An unset PATH falls back to these two directories.
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        const auto candidate = std::filesystem::path(dir) / name;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate.string();
        }
    }
    return {};
}

bool Reaped(pid_t pid) {
    std::error_code error;
    return !std::filesystem::exists("/proc/" + std::to_string(pid), error);
}

}  // namespace mossfeather::testing
