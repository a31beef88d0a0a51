#pragma once

#include <string>

namespace MossfeatherDaemon::dbus {

// Where the bus adaptor's and proxy's error lines go: standard error, unless the program
// hands them to its own notices (with a level the journal reads).
using BusErrorReporter = void (*)(const std::string& line);
void SetBusErrorReporter(BusErrorReporter reporter);

// One error line of the bus code; never called with outside text as the format.
void ReportBusError(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace MossfeatherDaemon::dbus
