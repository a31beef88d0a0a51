#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mossfeather::platform {

// One running process as the process table sees it.
struct ProcessEntry {
    int pid = 0;
    std::string path;  // full path of the executable
    std::string name;  // its last component
    // Start time in clock ticks since boot: with pid, it tells a new process that
    // reuses a pid from the one that had it before.
    std::uint64_t startTime = 0;
    bool operator==(const ProcessEntry&) const = default;
};

// Lists the running processes.
class ProcessTable {
public:
    virtual ~ProcessTable() = default;
    // Processes whose executable can be read, in ascending pid order. Empty when the
    // table cannot be read.
    virtual std::vector<ProcessEntry> List() = 0;
};

// Reads /proc (or another folder laid out like it).
class ProcProcessTable final : public ProcessTable {
public:
    explicit ProcProcessTable(std::string root = "/proc") : root_(std::move(root)) {}
    std::vector<ProcessEntry> List() override;

private:
    std::string root_;
};

}  // namespace mossfeather::platform
