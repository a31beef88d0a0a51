#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <variant>

#include "daemon/core/LedAnimation.h"

namespace mossfeather {

// Meeting applications by the layer type of their (Windows) keyboard layers.
enum MeetingApp : int32_t {
    MeetingAppNone = 0,
    MeetingAppZoom = 2,
    MeetingAppTeams = 4,
    MeetingAppSkype = 6,
    MeetingAppGoogleMeet = 8,
};

// What a status follows; also the alternative index of MeetingStatus.
enum class MeetingStatusKind : std::size_t {
    Audio = 0,
    Video = 1,
    Share = 2,
    Hand = 3,
    Leave = 4,
    Record = 5,
    Chat = 6,
};

enum class AudioStatus : int32_t { Muted = 0, Unmuted = 1, Undetermined = 2 };
enum class VideoStatus : int32_t { Off = 0, On = 1, Undetermined = 2 };
enum class ShareStatus : int32_t { Sharing = 0, NotSharing = 1, PickerOpen = 2, Undetermined = 3 };
enum class HandStatus : int32_t { Lowered = 0, Raised = 1, Undetermined = 2 };
enum class LeaveStatus : int32_t { NoLeaveWindow = 0, LeaveWindowOpen = 1 };

// One status of one kind; an empty optional is the kind's unset status.
using MeetingStatus =
    std::variant<std::optional<int32_t>, std::optional<int32_t>, std::optional<int32_t>,
                 std::optional<int32_t>, std::optional<int32_t>, std::optional<int32_t>,
                 std::optional<int32_t>>;

MeetingStatus MakeMeetingStatus(MeetingStatusKind kind, std::optional<int32_t> value);
inline MeetingStatusKind KindOf(const MeetingStatus& status) {
    return static_cast<MeetingStatusKind>(status.index());
}

// What a detector tells its observers.
class MeetingStatusChanged {
public:
    virtual void OnMeetingStarted(int32_t meetingApp) = 0;
    virtual void OnMeetingEnded(int32_t meetingApp) = 0;
    virtual void OnMeetingClosed(int32_t meetingApp) = 0;
    virtual void OnLeaveChanged(int32_t leaveStatus) = 0;
    virtual void OnAudioChanged(int32_t audioStatus) = 0;
    virtual void OnShareChanged(int32_t shareStatus) = 0;
    virtual void OnVideoChanged(int32_t videoStatus) = 0;
    virtual void OnHandChanged(int32_t handStatus) = 0;
    virtual void OnChatChanged(int32_t chat) = 0;
    virtual void OnRecordChanged(int32_t record) = 0;

protected:
    ~MeetingStatusChanged() = default;
};

// The LED animation of every status an application's keys show.
using MeetingStatusLedTable = std::unordered_map<MeetingStatus, LedAnimationFactory>;

extern const MeetingStatusLedTable ZoomLedTable;
extern const MeetingStatusLedTable TeamsLedTable;
extern const MeetingStatusLedTable SkypeLedTable;
extern const MeetingStatusLedTable GoogleMeetLedTable;
// For layers that belong to no meeting application.
extern const MeetingStatusLedTable NullLedTable;

}  // namespace mossfeather
