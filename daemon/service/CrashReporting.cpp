/*
 * Connects the daemon to the crash reporter. It starts and closes the reporter with the daemon's
 * options and routes the reporter's log lines to the debug output. It also builds single-exception
 * events by hand. Start and close failures both go through SentryLogger at level -1, so they
 * appear as "[-1] ..." lines beside the reporter's own logs.
 */
#include "daemon/service/CrashReporting.h"

#include "platform/Debug.h"
#include "platform/PackageIdentity.h"
#include "platform/Settings.h"

namespace mossfeather {

void SentryLogger(int level, const char* message, va_list, void*) {
    std::string text = "[";
    text += std::to_string(level);
    text += "] ";
    // A null message still produces the "[level] " prefix and the newline.
    if (message) {
        text += message;
    }
    text += "\n";
    platform::DebugOutput(text);
}

void ReportException(const std::string& type, const std::string& message,
                     platform::CrashReporter& reporter) {
    using platform::CrashReporter;
    // The event nests as event.exception.values[0] = {type, value}; each child is moved into its
    // parent once it is complete.
    platform::SentryValue exception = CrashReporter::NewObject();
    platform::SentryValue values = CrashReporter::NewList();
    platform::SentryValue value = CrashReporter::NewObject();
    CrashReporter::SetByKey(value, "type", CrashReporter::NewString(type));
    CrashReporter::SetByKey(value, "value", CrashReporter::NewString(message));
    CrashReporter::Append(values, std::move(value));
    CrashReporter::SetByKey(exception, "values", std::move(values));
    platform::SentryValue event = CrashReporter::NewEvent();
    CrashReporter::SetByKey(event, "exception", std::move(exception));
    reporter.CaptureEvent(std::move(event));
}

int StartCrashReporting(platform::CrashReporter& reporter) {
    platform::CrashReporter::Options options;
    options.dsn = settings::CrashReportDsn();
    options.release = platform::PackageFullName();
    options.debug = false;
    options.logger = &SentryLogger;
    options.loggerData = nullptr;
    options.databasePath = settings::AppDataDirectory() / "sentry-native";
    const int result = reporter.Init(std::move(options));
    if (result != 0) {
        // The result code is appended here because SentryLogger prints the message as it arrives
        // and ignores its arguments.
        const std::string message = "Failed to initialize sentry: " + std::to_string(result) + "\n";
        platform::CallLogger(&SentryLogger, -1, nullptr, message.c_str());
    }
    return result;
}

int CloseCrashReporting(platform::CrashReporter& reporter) {
    const int result = reporter.Close();
    if (result != 0) {
        // Same pattern as the start failure: the code is already in the text before it reaches the
        // logger.
        const std::string message = "Failed to close sentry: " + std::to_string(result) + "\n";
        platform::CallLogger(&SentryLogger, -1, nullptr, message.c_str());
    }
    return result;
}

}  // namespace mossfeather
