#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TemporaryFolder.h"

namespace mossfeather::testing {

// Short-lived processes named like other programs, as a busy desktop has them: every
// period, one copy of /bin/sleep per name starts (under that program name, as the kernel
// and a /proc scan see it) and ends after lifetime. Every process is reaped, and the
// last ones are ended by their pid when the churn stops.
class ProcessChurn {
public:
    ProcessChurn(std::vector<std::string> names, std::chrono::milliseconds period,
                 std::chrono::milliseconds lifetime);
    ~ProcessChurn();
    ProcessChurn(const ProcessChurn&) = delete;
    ProcessChurn& operator=(const ProcessChurn&) = delete;

    // Processes started so far.
    int Started();

private:
    void Run(std::chrono::milliseconds period, const std::string& lifetime);

    TemporaryFolder folder_;
    std::vector<std::string> programs_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    int started_ = 0;
    std::thread thread_;
};

}  // namespace mossfeather::testing
