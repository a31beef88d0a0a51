#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Executor.h"
#include "platform/ProcessTable.h"

namespace mossfeather::platform {

// Polls a process table and reports processes of the watched executable names that
// started or ended since the previous poll: one callback per poll and direction,
// carrying the whole batch. The processes running at Start are the baseline and are
// not reported. Callbacks run on the scheduler; none runs after Stop returns, unless
// Stop is called from inside one.
class ProcessWatch {
public:
    using Batch = std::vector<ProcessEntry>;
    using Callback = std::function<void(const Batch&)>;

    ProcessWatch(ProcessTable& table, Scheduler& scheduler, std::vector<std::string> names,
                 Callback started, Callback ended, Duration interval = std::chrono::seconds(1));
    // The names are asked for at the first Start, where what they depend on may be
    // chosen after the watch is made.
    ProcessWatch(ProcessTable& table, Scheduler& scheduler,
                 std::function<std::vector<std::string>()> names, Callback started, Callback ended,
                 Duration interval = std::chrono::seconds(1));
    ~ProcessWatch();
    ProcessWatch(const ProcessWatch&) = delete;
    ProcessWatch& operator=(const ProcessWatch&) = delete;

    void Start();
    void Stop();

private:
    std::vector<ProcessEntry> Scan();
    void Poll();

    ProcessTable& table_;
    Scheduler& scheduler_;
    std::function<std::vector<std::string>()> namesSource_;  // guarded by mutex_; once
    std::vector<std::string> names_;  // set before the first scan, then read only
    const Callback started_;
    const Callback ended_;
    const Duration interval_;

    std::mutex mutex_;
    bool running_ = false;
    TimerId timer_ = 0;
    std::vector<ProcessEntry> known_;
};

}  // namespace mossfeather::platform
