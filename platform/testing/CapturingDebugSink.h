#pragma once

#include <mutex>
#include <string>

#include "platform/Debug.h"

namespace mossfeather::platform::testing {

// Collects debug traces while it lives, then restores the previous sink.
class CapturingDebugSink final : public DebugSink {
public:
    CapturingDebugSink() : previous_(SetDebugSink(this)) {}
    ~CapturingDebugSink() override { SetDebugSink(previous_); }
    CapturingDebugSink(const CapturingDebugSink&) = delete;
    CapturingDebugSink& operator=(const CapturingDebugSink&) = delete;

    void Write(std::string_view text) override {
        std::lock_guard lock(mutex_);
        text_.append(text);
    }
    std::string Text() const {
        std::lock_guard lock(mutex_);
        return text_;
    }

private:
    DebugSink* previous_;
    mutable std::mutex mutex_;
    std::string text_;
};

}  // namespace mossfeather::platform::testing
