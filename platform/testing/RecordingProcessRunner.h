#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ProcessRunner.h"

namespace mossfeather::platform::testing {

// Records every argument vector it is asked to run and answers with scripted results in
// order; once the script is used up it answers "exited with 0".
class RecordingProcessRunner final : public ProcessRunner {
public:
    ProcessResult Run(const std::vector<std::string>& argv,
                      const ProcessOptions& options = {}) override {
        std::lock_guard lock(mutex_);
        calls_.push_back(argv);
        detached_.push_back(options.detached);
        if (script_.empty()) {
            ProcessResult result;
            result.outcome = ProcessResult::Outcome::Exited;
            result.exitCode = 0;
            return result;
        }
        ProcessResult result = std::move(script_.front());
        script_.pop_front();
        return result;
    }

    void Answer(ProcessResult result) {
        std::lock_guard lock(mutex_);
        script_.push_back(std::move(result));
    }
    static ProcessResult Exited(int code, std::string output = {}) {
        ProcessResult result;
        result.outcome = ProcessResult::Outcome::Exited;
        result.exitCode = code;
        result.output = std::move(output);
        return result;
    }
    static ProcessResult NotStarted(int error) {
        ProcessResult result;
        result.startError = error;
        return result;
    }

    std::vector<std::vector<std::string>> Calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    // Whether each call asked for a detached start.
    std::vector<bool> Detached() const {
        std::lock_guard lock(mutex_);
        return detached_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<bool> detached_;
    std::deque<ProcessResult> script_;
    std::vector<std::vector<std::string>> calls_;
};

}  // namespace mossfeather::platform::testing
