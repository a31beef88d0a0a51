#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/Launcher.h"

namespace mossfeather::platform::testing {

// Records every path it is asked to open.
class RecordingLauncher final : public Launcher {
public:
    void OpenPath(const std::string& path) override {
        std::lock_guard lock(mutex_);
        paths_.push_back(path);
    }
    std::vector<std::string> Paths() const {
        std::lock_guard lock(mutex_);
        return paths_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> paths_;
};

}  // namespace mossfeather::platform::testing
