#include "platform/Debug.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

namespace mossfeather::platform {

namespace {

std::atomic<DebugSink*> currentSink{nullptr};
std::mutex stderrMutex;

}  // namespace

DebugSink* SetDebugSink(DebugSink* sink) {
    return currentSink.exchange(sink);
}

void DebugOutput(std::string_view text) {
    if (DebugSink* sink = currentSink.load()) {
        sink->Write(text);
        return;
    }
    std::lock_guard lock(stderrMutex);
    std::fwrite(text.data(), 1, text.size(), stderr);
}

void DebugPrintf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    const int size = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (size > 0) {
        std::string text(static_cast<std::size_t>(size), '\0');
        std::vsnprintf(text.data(), text.size() + 1, format, args);
        DebugOutput(text);
    }
    va_end(args);
}

}  // namespace mossfeather::platform
