#pragma once

#include "daemon/core/MossfeatherWindows.h"
#include "daemon/meeting/MeetingStatusHandler.h"

namespace mossfeather {

extern template class MeetingStatusHandler<MossfeatherWindows>;

// Ties meeting detection and key actions into the keyboard core: MossfeatherWindows::Instance
// builds the meeting status handler with its detectors, and key presses run through
// KeyActions::Default(). Call once at program start, before the first Instance call.
void InstallMeetingIntegration();

}  // namespace mossfeather
