#pragma once

#include <string_view>

namespace mossfeather::platform {

// Where the daemon's debug traces go: standard error unless a test installs its own.
class DebugSink {
public:
    virtual ~DebugSink() = default;
    virtual void Write(std::string_view text) = 0;
};

// Installs sink (nullptr restores standard error); returns the previous one.
DebugSink* SetDebugSink(DebugSink* sink);

void DebugOutput(std::string_view text);

// Only ever called with a literal format: outside text goes in as an argument.
void DebugPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace mossfeather::platform
