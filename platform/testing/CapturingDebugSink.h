#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/Debug.h"

namespace mossfeather::platform::testing {

// Collects debug traces and notices while it lives, then restores the previous sink.
class CapturingDebugSink final : public DebugSink {
public:
    struct Captured {
        NoticeLevel level;
        std::string line;  // as the console writes it, without the line end
        bool operator==(const Captured&) const = default;
    };

    CapturingDebugSink() : previous_(SetDebugSink(this)) {}
    ~CapturingDebugSink() override { SetDebugSink(previous_); }
    CapturingDebugSink(const CapturingDebugSink&) = delete;
    CapturingDebugSink& operator=(const CapturingDebugSink&) = delete;

    void Write(std::string_view text) override {
        std::lock_guard lock(mutex_);
        text_.append(text);
    }
    void Notice(NoticeLevel level, std::string_view text) override {
        std::lock_guard lock(mutex_);
        text_.append(text);
        notices_.push_back({level, ConsoleLine(text)});
    }
    // The traces and notices, each as written, in order.
    std::string Text() const {
        std::lock_guard lock(mutex_);
        return text_;
    }
    std::vector<Captured> Notices() const {
        std::lock_guard lock(mutex_);
        return notices_;
    }

private:
    DebugSink* previous_;
    mutable std::mutex mutex_;
    std::string text_;
    std::vector<Captured> notices_;
};

// Turns the console's traces on (or off) for a scope.
class DebugSwitch {
public:
    explicit DebugSwitch(bool on = true) : previous_(SetDebugEnabled(on)) {}
    ~DebugSwitch() { SetDebugEnabled(previous_); }
    DebugSwitch(const DebugSwitch&) = delete;
    DebugSwitch& operator=(const DebugSwitch&) = delete;

private:
    bool previous_;
};

}  // namespace mossfeather::platform::testing
