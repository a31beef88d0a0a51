/*
 * Hands out answers queued by Answer in first-in, first-out order and counts every ChooseFile
 * call. An empty queue answers nullopt, as a cancelled dialog would.
 */
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "platform/FileChooser.h"

namespace mossfeather::platform::testing {

// Gives scripted answers in order; once they are used up it answers as if cancelled.
class ScriptedFileChooser final : public FileChooser {
public:
    std::optional<std::string> ChooseFile() override {
        std::lock_guard lock(mutex_);
        // Counted even when no scripted answer is left.
        ++asked_;
        if (answers_.empty()) {
            return std::nullopt;
        }
        std::optional<std::string> answer = std::move(answers_.front());
        answers_.pop_front();
        return answer;
    }

    // A nullopt may be queued on purpose, to script a cancel between real answers.
    void Answer(std::optional<std::string> path) {
        std::lock_guard lock(mutex_);
        answers_.push_back(std::move(path));
    }
    int Asked() const {
        std::lock_guard lock(mutex_);
        return asked_;
    }

private:
    mutable std::mutex mutex_;
    std::deque<std::optional<std::string>> answers_;
    int asked_ = 0;
};

}  // namespace mossfeather::platform::testing
