/*
 * Defines the one explicit instantiation of MeetingStatusHandler over MossfeatherWindows, and
 * installs its factory and the key action runner.
 */
#include "daemon/meeting/MeetingIntegration.h"

#include "daemon/meeting/KeyActions.h"

namespace mossfeather {

template class MeetingStatusHandler<MossfeatherWindows>;

void InstallMeetingIntegration() {
    MossfeatherWindows::SetInstanceMeetingStatusHandler(
        MakeMeetingStatusHandlerFactory<MeetingStatusHandler<MossfeatherWindows>>());
    SetKeyActionRunner(&KeyActions::Default());
}

}  // namespace mossfeather
