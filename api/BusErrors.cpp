/*
 * Formats one bus error line and hands it to the reporter set last; with none set, the line goes
 * to standard error.
 */
#include "api/BusErrors.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace MossfeatherDaemon::dbus {

namespace {

std::atomic<BusErrorReporter> reporter{nullptr};

}  // namespace

void SetBusErrorReporter(BusErrorReporter next) {
    reporter.store(next);
}

void ReportBusError(const char* format, ...) {
    va_list args;
    va_start(args, format);
    char line[512];
    // Text past 511 characters is cut off.
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (const BusErrorReporter report = reporter.load()) {
        report(line);
    } else {
        std::fprintf(stderr, "%s\n", line);
    }
}

}  // namespace MossfeatherDaemon::dbus
