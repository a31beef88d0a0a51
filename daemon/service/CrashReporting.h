#pragma once

#include <cstdarg>
#include <string>

#include "platform/CrashReporter.h"

namespace mossfeather {

// The crash reporter's logger: "[" level "] " message "\n" on the debug output. The
// message is written as it arrives, never used as a format; args and userData are unused.
void SentryLogger(int level, const char* message, va_list args, void* userData);

// Captures an event whose exception has one value with this type and message.
void ReportException(const std::string& type, const std::string& message,
                     platform::CrashReporter& reporter = platform::CrashReporter::Instance());

// Starts crash reporting with the daemon's options: the DSN setting, the package's full
// name as release, debug off, SentryLogger, and "<data folder>/sentry-native". A failure is
// logged as "Failed to initialize sentry: <code>" at level -1 and the daemon goes on
// without reports. Returns the init result.
int StartCrashReporting(platform::CrashReporter& reporter = platform::CrashReporter::Instance());
// Closes crash reporting; a failure is logged as "Failed to close sentry: <code>".
int CloseCrashReporting(platform::CrashReporter& reporter = platform::CrashReporter::Instance());

}  // namespace mossfeather
