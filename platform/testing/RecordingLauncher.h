#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/Launcher.h"

namespace mossfeather::platform::testing {

// Records every path it is asked to open and every program it is asked to start.
class RecordingLauncher final : public Launcher {
public:
    void OpenPath(const std::string& path) override {
        std::lock_guard lock(mutex_);
        paths_.push_back(path);
    }
    void StartProgram(const std::vector<std::string>& argv) override {
        std::lock_guard lock(mutex_);
        programs_.push_back(argv);
    }
    std::vector<std::string> Paths() const {
        std::lock_guard lock(mutex_);
        return paths_;
    }
    std::vector<std::vector<std::string>> Programs() const {
        std::lock_guard lock(mutex_);
        return programs_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> paths_;
    std::vector<std::vector<std::string>> programs_;
};

}  // namespace mossfeather::platform::testing
