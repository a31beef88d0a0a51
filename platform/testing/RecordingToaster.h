/*
 * Stores each title and message pair in the order shown, under a mutex. Toasts returns a copy, so
 * a test reads a snapshot while other threads keep showing toasts.
 */
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/Toaster.h"

namespace mossfeather::platform::testing {

// Records every toast it is asked to show.
class RecordingToaster final : public Toaster {
public:
    struct Toast {
        std::string title;
        std::string message;
        // The defaulted comparison lets a test compare a whole vector of toasts at once.
        bool operator==(const Toast&) const = default;
    };

    void Show(const std::string& title, const std::string& message) override {
        std::lock_guard lock(mutex_);
        toasts_.push_back({title, message});
    }
    std::vector<Toast> Toasts() const {
        std::lock_guard lock(mutex_);
        return toasts_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Toast> toasts_;
};

}  // namespace mossfeather::platform::testing
