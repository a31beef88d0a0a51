#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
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

// Reads /proc (or another folder laid out like it). A listing reads each process's
// executable link (a process may exec without changing its pid: Debian's chromium is a
// script that execs the browser); the start time only of processes it has not seen
// before with that executable. A pid reused by a process of the same executable between
// two listings is taken for the same process: pids are handed out in increasing order,
// so that needs the whole pid range to wrap in between.
class ProcProcessTable final : public ProcessTable {
public:
    explicit ProcProcessTable(std::string root = "/proc") : root_(std::move(root)) {}
    std::vector<ProcessEntry> List() override;

private:
    std::string root_;
    std::mutex mutex_;
    std::unordered_map<int, ProcessEntry> seen_;  // the previous listing, by pid
};

}  // namespace mossfeather::platform
