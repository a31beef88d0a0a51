#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace mossfeather::testing {

struct ProcessEntry {
    pid_t pid = -1;
    std::string name;  // the kernel's short name of its program
};

// The processes whose parent is parent, from /proc (zombies included).
std::vector<ProcessEntry> ChildrenOf(pid_t parent);

// The path of program in PATH; empty when it is not installed.
std::string FindProgram(const std::string& name);

// Whether pid has left the process table: it ended and its parent has reaped it.
bool Reaped(pid_t pid);

}  // namespace mossfeather::testing
