#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ProcessTable.h"

namespace mossfeather::platform::testing {

// A process table that a test fills: processes start and end when the test says so.
class ScriptedProcessTable final : public ProcessTable {
public:
    // Adds a process; pid 0 picks the next free one. Returns the pid.
    int Start(const std::string& path, int pid = 0) {
        std::lock_guard lock(mutex_);
        if (pid == 0) {
            pid = nextPid_++;
        }
        const auto slash = path.rfind('/');
        const auto backslash = path.rfind('\\');
        const auto cut = slash == std::string::npos                            ? backslash
                         : backslash == std::string::npos || slash > backslash ? slash
                                                                               : backslash;
        processes_.push_back(
            {pid, path, cut == std::string::npos ? path : path.substr(cut + 1), ++startTicks_});
        std::sort(processes_.begin(), processes_.end(),
                  [](const auto& a, const auto& b) { return a.pid < b.pid; });
        return pid;
    }
    void End(int pid) {
        std::lock_guard lock(mutex_);
        std::erase_if(processes_, [&](const auto& p) { return p.pid == pid; });
    }
    // An unreadable table lists nothing.
    void SetUnreadable(bool unreadable) {
        std::lock_guard lock(mutex_);
        unreadable_ = unreadable;
    }
    std::vector<ProcessEntry> List() override {
        std::lock_guard lock(mutex_);
        return unreadable_ ? std::vector<ProcessEntry>{} : processes_;
    }

private:
    std::mutex mutex_;
    std::vector<ProcessEntry> processes_;
    int nextPid_ = 1000;
    std::uint64_t startTicks_ = 0;
    bool unreadable_ = false;
};

}  // namespace mossfeather::platform::testing
